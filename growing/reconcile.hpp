// Reconciliation helpers of chunk results: the merge options, the pairs of regions that share a
// point and the coplanarity test that decides whether such a pair merges (reconcile_chunks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/parallel_ranges.hpp"
#include "growing/chunking.hpp"
#include "growing/extraction.hpp"
#include "growing/grow_params.hpp"

namespace planeseg {

struct ChunkMergeOptions {
  bool enabled = true;
  float angle_deg = 5.0f;        ///< largest angle between merged region normals, in [0, 90]
  float distance_factor = 3.0f;  ///< largest centroid offset along the normals = distance_factor * epsilon
};

/// Calls visit(key, field) for every key of the merge dictionary, in reading order.
template <class Visitor>
void visit_chunk_merge_options(ChunkMergeOptions& o, Visitor&& visit) {
  visit("enabled", o.enabled);
  visit("angle_deg", o.angle_deg);
  visit("distance_factor", o.distance_factor);
}

/// Clamps angle_deg to [0, 90] and distance_factor to at least 0 (NaN takes the lower bound).
void clamp_chunk_merge_options(ChunkMergeOptions& options);

/// Pairs (a << 32 | b, a < b) of regions that hold a common point, each pair once, from
/// (point, region) claims (sorted in place, on up to threads threads).
template <class Point>
std::vector<uint64_t> shared_point_pairs(std::vector<std::pair<Point, uint32_t>>& claims, std::size_t threads = 1) {
  parallel_sort(claims.begin(), claims.end(), threads);
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> ids;
  for (std::size_t i = 0; i < claims.size();) {
    std::size_t j = i;
    ids.clear();
    while (j < claims.size() && claims[j].first == claims[i].first) ids.push_back(claims[j++].second);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t a = 0; a < ids.size(); ++a)
      for (std::size_t b = a + 1; b < ids.size(); ++b) pairs.push_back((uint64_t{ids[a]} << 32) | ids[b]);
    i = j;
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

/// Whether two region planes are within angle_deg of each other (sign ignored) and each
/// centroid lies within threshold of the other's plane.
bool regions_coplanar(const PlaneRegion& a, const PlaneRegion& b, float angle_deg, float threshold);

}  // namespace planeseg
