#include "growing/reconcile.hpp"

#include <algorithm>
#include <cmath>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"
#include "common/union_find.hpp"

namespace planeseg {

void clamp_chunk_merge_options(ChunkMergeOptions& o) {
  o.angle_deg = o.angle_deg >= 0.0f ? std::min(o.angle_deg, 90.0f) : 0.0f;
  if (!(o.distance_factor >= 0.0f)) o.distance_factor = 0.0f;
}

CollectedRegions collect_regions(const std::vector<Chunk>& chunks, std::vector<ExtractionResult>& results,
                                 std::vector<int32_t>& labels) {
  CollectedRegions out;
  // Only points in more than one chunk (in some chunk's margin) can make two regions share a
  // point: only their claims are kept.
  std::vector<uint8_t> shared(labels.size(), 0);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::size_t h = 0;
    const std::vector<uint32_t>& home = chunks[c].home;
    for (uint32_t p : results[c].points) {
      while (h < home.size() && home[h] < p) ++h;
      if (h == home.size() || home[h] != p) shared[p] = 1;
    }
  }
  std::size_t claims = 0;
  for (const auto& r : results)
    for (std::size_t k = 0; k < r.points.size(); ++k) claims += r.labels[k] >= 0 && shared[r.points[k]];
  out.claims.reserve(claims);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    ExtractionResult& result = results[c];
    const uint32_t first = static_cast<uint32_t>(out.regions.size());
    for (auto& region : result.regions) out.regions.push_back(std::move(region));
    result.regions.clear();
    for (std::size_t k = 0; k < result.points.size(); ++k)
      if (result.labels[k] >= 0 && shared[result.points[k]])
        out.claims.emplace_back(result.points[k], first + static_cast<uint32_t>(result.labels[k]));
    // Home points in ascending order; so are the chunk's points: walk both together.
    std::size_t k = 0;
    for (uint32_t p : chunks[c].home) {
      while (k < result.points.size() && result.points[k] < p) ++k;
      const bool labelled = k < result.points.size() && result.points[k] == p && result.labels[k] >= 0;
      labels[p] = labelled ? static_cast<int32_t>(first) + result.labels[k] : -1;
    }
  }
  return out;
}

bool regions_coplanar(const PlaneRegion& a, const PlaneRegion& b, float angle_deg, float threshold) {
  Vec3f ua = a.normal, ub = b.normal;
  to_unit(ua, ua);
  to_unit(ub, ub);
  return planes_coplanar(a.centroid, ua, b.centroid, ub, angle_deg, threshold);
}

std::vector<PlaneRegion> merge_chunk_regions(const std::vector<Vec3f>& coords, CollectedRegions& collected,
                                             const ChunkMergeOptions& options, float epsilon,
                                             std::vector<int32_t>& labels, std::size_t threads) {
  const std::size_t count = collected.regions.size();
  UnionFind groups(count);
  if (options.enabled) {
    const float threshold = options.distance_factor * epsilon;
    for (uint64_t pair : shared_point_pairs(collected.claims, threads)) {
      const uint32_t a = static_cast<uint32_t>(pair >> 32), b = static_cast<uint32_t>(pair & 0xffffffffu);
      if (regions_coplanar(collected.regions[a], collected.regions[b], options.angle_deg, threshold))
        groups.unite(a, b);
    }
  }
  collected.claims.clear();
  collected.claims.shrink_to_fit();

  std::vector<int32_t> merged_id(count, -1);
  DenseSetIds dense(groups);
  for (uint32_t g = 0; g < count; ++g) merged_id[g] = dense(g);
  std::vector<PlaneRegion> merged(static_cast<std::size_t>(dense.count()));
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] < 0) continue;
    labels[p] = merged_id[labels[p]];
    merged[labels[p]].members.push_back(static_cast<uint32_t>(p));
  }
  parallel_ranges(merged.size(), threads, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const Plane plane = fit_plane(coords, merged[r].members);
      merged[r].centroid = plane.centroid;
      merged[r].normal = plane.normal;
    }
  });
  collected.regions.clear();
  return merged;
}

}  // namespace planeseg
