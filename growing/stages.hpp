// The stages of segment_planar_regions as separate calls, for callers that never hold the whole
// cloud: plan the chunk grid from a box and a count, segment one chunk from its own points,
// reconcile the chunks' region summaries into global ids, and reassign the leftovers from a
// neighbourhood of them. The one-call pipeline runs through the same functions.
//
// Every stage puts its points in the cloud's canonical order first (Morton code over the planned
// box, ties by coordinates, then by point id), so that a chunk cut from tiles holds exactly the
// array the whole cloud's run gives it and the results agree to the bit.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "common/spatial_index.hpp"
#include "growing/chunking.hpp"
#include "growing/extraction.hpp"
#include "growing/grow_params.hpp"
#include "growing/pipeline.hpp"
#include "growing/reconcile.hpp"
#include "growing/region_sums.hpp"

namespace planeseg {

/// Distance beyond the margin that a chunk's local cloud reaches: the neighbour radius and a
/// little more, so that every neighbour a member's query finds is in the local cloud.
float ring_distance(const GrowParams& params);

/// Role flags of point p in the chunk of cell; 0 when p is outside its local cloud or not finite.
uint8_t chunk_role(const ChunkGrid& grid, const GridCell& cell, const Vec3f& p, float ring);

/// order[k] = the input row that goes to position k of the canonical order over box.
std::vector<uint32_t> canonical_order(const std::vector<Vec3f>& coords, const std::vector<int64_t>& ids,
                                      const BoundingBox& box);

/// One chunk's segmentation, over its local cloud in canonical order.
struct ChunkSegment {
  std::vector<int32_t> labels;       ///< per local point: its region, or -1
  std::vector<PlaneRegion> regions;  ///< planes as the chunk found them, members in local numbering
  std::vector<double> home_sums;     ///< regions x kSumsWidth moments of each region's home points
  std::vector<uint8_t>
      near_leftover;  ///< with mark_near: 1 for points within the neighbour radius of an unlabelled home point
  uint32_t attempts = 0;
  uint32_t failed = 0;
};

/// Segments a chunk's local cloud (roles as chunk_role gives them): normals of the members from the
/// local cloud (unless options.provided_normals), extraction over the members with the engine of
/// chunk_id, then the local leftover hand-over when enabled.
ChunkSegment segment_chunk_points(const PointCloud& local, const std::vector<uint8_t>& roles,
                                  const SegmentOptions& options, uint64_t chunk_id, std::size_t normal_threads,
                                  const CancelToken& cancel, const ExtractionProgress& report, bool mark_near = false);

/// The grid of a cloud whose finite points lie in [lo, hi] (n of them), as plan_chunks cuts it.
ChunkGrid plan_chunk_grid(const Vec3f& lo, const Vec3f& hi, std::size_t n, float epsilon,
                          const ChunkingOptions& options);

/// What reconciliation needs of a chunk: its region planes, the moments of their home points and
/// the claims (point id, region) of its labelled overlap points.
struct ChunkSummary {
  std::vector<Vec3f> centroid;
  std::vector<Vec3f> normal;
  std::vector<double> home_sums;
  std::vector<std::pair<int64_t, uint32_t>> claims;
};

struct Reconciled {
  std::vector<int32_t> first;        ///< per chunk: the global id of its region 0
  std::vector<int32_t> merged;       ///< global id -> merged region id
  std::vector<double> sums;          ///< merged regions x kSumsWidth
  std::vector<PlaneRegion> regions;  ///< merged planes fitted from sums (no member lists)
};

/// Coplanar regions of different chunks that share points merge (when enabled); merged ids are
/// dense in the order of the chunks' regions, planes come from the added home moments.
Reconciled reconcile_chunks(std::vector<ChunkSummary>& chunks, const ChunkMergeOptions& options, float epsilon,
                            std::size_t threads = 1);

/// The global leftover reassignment over a neighbourhood (every point with a negative label and at
/// least every point within the neighbour radius of one) in canonical order: labels are merged
/// region ids or negative; regions and sums are the reconciled ones (sums grow by the points
/// taken). Remaining points become clusters labelled first_cluster_label, first_cluster_label + 1, ...
void reassign_neighbourhood(const PointCloud& cloud, const SpatialIndex& index, std::vector<int32_t>& labels,
                            std::vector<PlaneRegion>& regions, std::vector<double>& sums, const GrowParams& params,
                            int32_t first_cluster_label, const CancelToken& cancel = CancelToken(),
                            std::size_t threads = 1);

}  // namespace planeseg
