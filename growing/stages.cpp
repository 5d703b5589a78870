/*
 * Runs the segmentation as separate stages that share additive moment records of kSumsWidth
 * doubles. canonical_order fixes the point order, chunk_role tags each point of a chunk's local
 * cloud, and segment_chunk_points segments that cloud, returning labels and the moments of each
 * region's home points. reconcile_chunks then unites coplanar regions of different chunks that
 * claim the same points, adds their moments and refits the planes. reassign_neighbourhood last
 * hands leftovers to those merged regions and grows the same sums.
 */
#include "growing/stages.hpp"

#include <algorithm>
#include <cmath>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"
#include "common/spatial_order.hpp"
#include "common/union_find.hpp"
#include "growing/reassign.hpp"

namespace planeseg {

// Fits the plane from raw moments alone, so records from many chunks can be added first and fitted
// once. The centroid and scatter are formed in double and cast to float only for the eigen
// decomposition; column 0 of the eigenvectors becomes the normal, and the converged flag is passed
// on.
Plane plane_from_sums(const double* s) {
  // The negated test also catches a NaN count; an empty record gives a centroid at the origin with
  // normal +z.
  if (!(s[0] > 0.0)) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  const double n = s[0];
  const Eigen::Vector3d c(s[1] / n, s[2] / n, s[3] / n);
  Eigen::Matrix3d scatter;
  scatter << s[4], s[5], s[6], s[5], s[7], s[8], s[6], s[8], s[9];
  // Sum of p p^T minus n c c^T is the scatter about the centroid. Example: points (0,0,0) and
  // (2,0,0) give n=2, c=(1,0,0) and s[4]=4, so the xx entry is 4 - 2*1 = 2.
  scatter -= n * c * c.transpose();
  const EigenDecomposition eig = decompose_symmetric(scatter.cast<float>());
  return {{static_cast<float>(c.x()), static_cast<float>(c.y()), static_cast<float>(c.z())},
          {eig.vectors(0, 0), eig.vectors(1, 0), eig.vectors(2, 0)},
          eig.converged};
}

ChunkGrid plan_chunk_grid(const Vec3f& lo, const Vec3f& hi, std::size_t n, float epsilon,
                          const ChunkingOptions& options) {
  // The box of the two corners is the box of the cloud itself, widened the same way.
  return chunk_grid(bounding_box({lo, hi}), n, epsilon, options);
}

// Example: neighbor_radius2 = 0.04 gives r = 0.2 and a ring of 0.202 + 0.0001 = 0.2021.
float ring_distance(const GrowParams& params) {
  const float r = std::sqrt(params.neighbor_radius2());
  return r * 1.01f + 1e-4f;
}

// The tests are nested: outside margin plus ring means not in the local cloud (0); inside it the
// point is present, within the margin it is a member, in its home cell it is home, and a margin
// reach spanning several cells marks it as overlap.
uint8_t chunk_role(const ChunkGrid& grid, const GridCell& cell, const Vec3f& p, float ring) {
  if (!is_finite(p)) return 0;
  if (!grid.reach(p, grid.margin + ring).contains(cell)) return 0;
  uint8_t role = kRolePresent;
  const CellRange members = grid.reach(p, grid.margin);
  if (members.contains(cell)) {
    role |= kRoleMember;
    if (grid.home_cell(p) == cell) role |= kRoleHome;
    if (members.cells() > 1) role |= kRoleOverlap;
  }
  return role;
}

// Sorts row indices by Morton code, then by coordinates in both directions so equal coordinates
// fall through, then by id. Example: two rows with the same code and coordinates, ids 9 and 7, put
// the row of id 7 first.
std::vector<uint32_t> canonical_order(const std::vector<Vec3f>& coords, const std::vector<int64_t>& ids,
                                      const BoundingBox& box) {
  const std::vector<uint64_t> codes = morton_codes(coords, box);
  std::vector<uint32_t> order(coords.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto before = [&](uint32_t a, uint32_t b) {
    if (codes[a] != codes[b]) return codes[a] < codes[b];
    if (coordinates_before(coords[a], coords[b])) return true;
    if (coordinates_before(coords[b], coords[a])) return false;
    return ids[a] < ids[b];
  };
  // The sort runs only when the rows are not already in this order.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  return order;
}

namespace {

/// The label map of one chunk's extraction for its local leftover hand-over.
struct ChunkLabels {
  // Reads a cloud point's label through the subset; points outside it read as -1. cluster does
  // nothing, so no clusters are written into a chunk's labels.
  const PointSubset& subset;
  ExtractionResult& result;
  int32_t label(uint32_t p) const {
    const uint32_t l = subset.local(p);
    return l == PointSubset::kNotInSet ? -1 : result.labels[l];
  }
  void assign(uint32_t p, int32_t r) { result.labels[subset.local(p)] = r; }
  void cluster(uint32_t, int32_t) {}
};

/// A label per point of the cloud.
struct CloudLabels {
  // Labels indexed directly by cloud point; cluster writes the cluster label into the same vector.
  std::vector<int32_t>& labels;
  int32_t label(uint32_t p) const { return labels[p]; }
  void assign(uint32_t p, int32_t r) { labels[p] = r; }
  void cluster(uint32_t p, int32_t k) { labels[p] = k; }
};

// The seed and both halves of the chunk id form the seed sequence, so each chunk gets its own
// stream whatever order or machine runs it. Without a seed the engine comes from random_device and
// runs are not repeatable.
std::mt19937 chunk_engine(const std::optional<uint32_t>& seed, uint64_t chunk_id) {
  if (seed) {
    std::seed_seq seq{*seed, static_cast<uint32_t>(chunk_id), static_cast<uint32_t>(chunk_id >> 32)};
    return std::mt19937(seq);
  }
  std::random_device device;
  return std::mt19937(device());
}

}  // namespace

ChunkSegment segment_chunk_points(const PointCloud& local, const std::vector<uint8_t>& roles,
                                  const SegmentOptions& options, uint64_t chunk_id, std::size_t normal_threads,
                                  const CancelToken& cancel, const ExtractionProgress& report, bool mark_near) {
  ChunkSegment out;
  const std::size_t n = local.size();
  out.labels.assign(n, -1);
  std::vector<uint32_t> members;
  for (std::size_t k = 0; k < n; ++k)
    if (roles[k] & kRoleMember) members.push_back(static_cast<uint32_t>(k));
  // No members: labels all -1, no regions and empty home_sums.
  if (members.empty()) return out;
  const GrowParams& params = options.grow;
  // Every query of the chunk is at the neighbour radius: the index grids the points for it.
  const SpatialIndex index(local, params.neighbor_radius2(), normal_threads);
  PointSubset subset(std::move(members));

  std::vector<Vec3f> normals;
  if (!options.provided_normals) {
    estimate_normals(local, index, subset.points(), params.neighbor_radius2(), normals, normal_threads, cancel);
    // A cancel here returns all labels -1 and no regions.
    if (cancel.requested()) return out;
  }

  // Keeps the last attempt and failure counts in out even when the caller passes no report.
  const ExtractionProgress counted = [&out, &report](const TesselRuntime& r) {
    out.attempts = r.attempts;
    out.failed = r.failed;
    if (report) report(r);
  };
  std::mt19937 engine = chunk_engine(options.seed, chunk_id);
  ExtractionResult result =
      extract_regions(local, index, subset, params, engine, counted, options.provided_normals ? nullptr : &normals,
                      cancel, options.stable_seeds);
  // Only points extraction left as kRemaining are offered; ChunkLabels writes their new labels
  // back into result.labels.
  if (options.local_reassign && !cancel.requested()) {
    std::vector<uint32_t> remaining;
    for (std::size_t k = 0; k < result.points.size(); ++k)
      if (result.labels[k] == kRemaining) remaining.push_back(result.points[k]);
    ChunkLabels labels{subset, result};
    reassign_leftovers(local, index, remaining, result.regions, params, labels, false, 0, cancel);
  }

  // Only home points add to the moments, so a point that is a member of several chunks counts in
  // one chunk only and the sums across chunks count it once.
  out.home_sums.assign(result.regions.size() * kSumsWidth, 0.0);
  for (std::size_t k = 0; k < result.points.size(); ++k) {
    const uint32_t p = result.points[k];
    const int32_t l = result.labels[k];
    if (l < 0) continue;
    out.labels[p] = l;
    if (roles[p] & kRoleHome)
      add_to_sums(out.home_sums.data() + kSumsWidth * static_cast<std::size_t>(l), local.coords[p]);
  }
  out.regions = std::move(result.regions);
  // Marks each unlabelled home point and its radius neighbours: the neighbourhood the later global
  // reassignment needs.
  if (mark_near) {
    out.near_leftover.assign(n, 0);
    NeighborList neighbours;
    for (std::size_t p = 0; p < n; ++p) {
      if (!(roles[p] & kRoleHome) || out.labels[p] >= 0) continue;
      out.near_leftover[p] = 1;
      index.radius_neighbors(local.coords[p], params.neighbor_radius2(), 0.0f, false, neighbours);
      for (const Neighbor& q : neighbours) out.near_leftover[q.index] = 1;
    }
  }
  return out;
}

// first is the prefix sum of region counts. Example: chunks with 3, 0 and 2 regions give first =
// {0, 3, 3} and 5 global ids.
Reconciled reconcile_chunks(std::vector<ChunkSummary>& chunks, const ChunkMergeOptions& options, float epsilon,
                            std::size_t threads) {
  Reconciled out;
  std::size_t count = 0;
  out.first.reserve(chunks.size());
  for (const auto& c : chunks) {
    out.first.push_back(static_cast<int32_t>(count));
    count += c.centroid.size();
  }
  UnionFind groups(count);
  if (options.enabled) {
    std::vector<std::pair<int64_t, uint32_t>> claims;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (const auto& [point, region] : chunks[c].claims)
        claims.emplace_back(point, static_cast<uint32_t>(out.first[c]) + region);
      // The claims are dropped once copied, so the chunks passed in come back with empty claims.
      chunks[c].claims.clear();
      chunks[c].claims.shrink_to_fit();
    }
    std::vector<PlaneRegion> planes(count);
    for (std::size_t c = 0; c < chunks.size(); ++c)
      for (std::size_t r = 0; r < chunks[c].centroid.size(); ++r) {
        Vec3f unit = chunks[c].normal[r];
        planes[out.first[c] + r].centroid = chunks[c].centroid[r];
        planes[out.first[c] + r].normal = unit;
      }
    // Example: distance_factor 2 and epsilon 0.01 give a threshold of 0.02.
    const float threshold = options.distance_factor * epsilon;
    for (uint64_t pair : shared_point_pairs(claims, threads)) {
      // Each pair holds two global ids, one in the high and one in the low 32 bits.
      const uint32_t a = static_cast<uint32_t>(pair >> 32), b = static_cast<uint32_t>(pair & 0xffffffffu);
      if (regions_coplanar(planes[a], planes[b], options.angle_deg, threshold)) groups.unite(a, b);
    }
  }
  out.merged.resize(count);
  DenseSetIds dense(groups);
  for (uint32_t g = 0; g < count; ++g) out.merged[g] = dense(g);
  // A merged region's moments are the sum of the home moments of every region in its group.
  out.sums.assign(static_cast<std::size_t>(dense.count()) * kSumsWidth, 0.0);
  for (std::size_t c = 0; c < chunks.size(); ++c)
    for (std::size_t r = 0; r < chunks[c].centroid.size(); ++r) {
      double* into = out.sums.data() + kSumsWidth * static_cast<std::size_t>(out.merged[out.first[c] + r]);
      const double* from = chunks[c].home_sums.data() + kSumsWidth * r;
      for (std::size_t k = 0; k < kSumsWidth; ++k) into[k] += from[k];
    }
  out.regions.resize(static_cast<std::size_t>(dense.count()));
  for (std::size_t m = 0; m < out.regions.size(); ++m) {
    // A merged region whose home points total zero gets the empty plane.
    const Plane plane = plane_from_sums(out.sums.data() + kSumsWidth * m);
    out.regions[m].centroid = plane.centroid;
    out.regions[m].normal = plane.normal;
  }
  return out;
}

void reassign_neighbourhood(const PointCloud& cloud, const SpatialIndex& index, std::vector<int32_t>& labels,
                            std::vector<PlaneRegion>& regions, std::vector<double>& sums, const GrowParams& params,
                            int32_t first_cluster_label, const CancelToken& cancel, std::size_t threads) {
  // Points without finite coordinates are in no neighbourhood and keep -1.
  std::vector<uint32_t> unassigned;
  for (std::size_t p = 0; p < labels.size(); ++p)
    if (labels[p] < 0 && is_finite(cloud.coords[p])) unassigned.push_back(static_cast<uint32_t>(p));
  CloudLabels map{labels};
  // Passing true and first_cluster_label lets leftover clusters be formed here, and sums grows
  // with the points the regions take.
  reassign_leftovers(cloud, index, unassigned, regions, params, map, true, first_cluster_label, cancel, threads, &sums);
}

}  // namespace planeseg
