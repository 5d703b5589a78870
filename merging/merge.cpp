/*
 * Merges regions of an existing label field that are planar and lie on a common plane. Each
 * nonnegative label gets a dense index, and per index a centroid, normal and eigenvalue planarity;
 * contacts between differently labelled points within neighbor_radius are then counted per
 * unordered label pair. Pairs with enough contacts whose regions are both planar and coplanar are
 * united, and the sets are written back as dense labels. merge_label_field runs these as four
 * stages, reporting progress 0 to 4; a cancel between them returns the input labels unchanged with
 * cancelled set.
 */
#include "merging/merge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "common/angles.hpp"
#include "common/elapsed.hpp"
#include "common/geometry.hpp"
#include "common/spatial_index.hpp"
#include "common/union_find.hpp"

namespace planeseg {

// Examples: a radius of 0 or NaN becomes 1e-6; planarity 1.5 becomes 1, while -0.2 and NaN become
// 0; an angle of 120 becomes 90.
void clamp_merge_params(MergeParams& p) {
  if (!(p.neighbor_radius > 1e-6f)) p.neighbor_radius = 1e-6f;
  p.min_contact_points = std::max(p.min_contact_points, 1);
  p.planarity_threshold = p.planarity_threshold >= 0.0f ? std::min(p.planarity_threshold, 1.0f) : 0.0f;
  p.normal_angle_deg = p.normal_angle_deg >= 0.0f ? std::min(p.normal_angle_deg, 90.0f) : 0.0f;
  if (!(p.plane_distance_threshold >= 0.0f)) p.plane_distance_threshold = 0.0f;
  p.min_region_size = std::max(p.min_region_size, 1);
}

// Example: labels {5, -1, 2, 5} give labels {2, 5} and index_of {2: 0, 5: 1}.
LabelRegions distinct_labels(const std::vector<int32_t>& labels) {
  LabelRegions out;
  std::unordered_set<int32_t> seen;
  for (int32_t l : labels)
    if (l >= 0 && seen.insert(l).second) out.labels.push_back(l);
  std::sort(out.labels.begin(), out.labels.end());
  out.index_of.reserve(out.labels.size());
  for (std::size_t k = 0; k < out.labels.size(); ++k) out.index_of[out.labels[k]] = static_cast<int32_t>(k);
  return out;
}

std::vector<RegionGeometry> compute_region_geometry(const PointCloud& cloud, const std::vector<int32_t>& labels,
                                                    const LabelRegions& regions) {
  const std::size_t k = regions.labels.size();
  // Rows without finite coordinates keep their label but take no part in their region's shape.
  std::vector<std::vector<uint32_t>> members(k);
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] >= 0 && is_finite(cloud.coords[i]))
      members[regions.index_of.at(labels[i])].push_back(static_cast<uint32_t>(i));
  std::vector<RegionGeometry> out(k);
  for (std::size_t r = 0; r < k; ++r) {
    RegionGeometry& g = out[r];
    g.label = regions.labels[r];
    g.count = static_cast<int32_t>(members[r].size());
    if (members[r].empty()) continue;
    const PointMoments moments = point_moments(cloud.coords, members[r]);
    g.centroid = {static_cast<float>(moments.centroid.x()), static_cast<float>(moments.centroid.y()),
                  static_cast<float>(moments.centroid.z())};
    // Scatter divided by the count gives the covariance, formed in double before the cast to
    // float.
    const Eigen::Matrix3f cov = (moments.scatter / static_cast<double>(members[r].size())).cast<float>();
    const EigenDecomposition eig = decompose_symmetric(cov);
    // An unconverged decomposition leaves the region without eigenvalues, normal or planarity and
    // does not set valid.
    if (!eig.converged) continue;
    g.eigenvalues = {eig.values[0], eig.values[1], eig.values[2]};
    g.normal = {eig.vectors(0, 0), eig.vectors(1, 0), eig.vectors(2, 0)};
    to_unit(g.normal, g.normal);
    const float s = (eig.values[0] + eig.values[1]) + eig.values[2];
    // Example: eigenvalues 0.01, 1 and 2 give s = 3.01 and planarity 1 - 0.01/3.01, about 0.997; a
    // sum under 1e-8, as for coincident points, gives 0.
    g.planarity = s > 1e-8f ? std::max(1.0f - eig.values[0] / s, 0.0f) : 0.0f;
    g.valid = std::isfinite(g.planarity) && is_finite(g.normal) && g.count != 0;
  }
  return out;
}

bool is_planar_region(const RegionGeometry& g, const MergeParams& p) {
  return g.valid && g.count >= p.min_region_size && g.planarity >= p.planarity_threshold;
}

bool regions_compatible(const RegionGeometry& a, const RegionGeometry& b, const MergeParams& p) {
  if (!is_planar_region(a, p) || !is_planar_region(b, p)) return false;
  return planes_coplanar(a.centroid, a.normal, b.centroid, b.normal, p.normal_angle_deg, p.plane_distance_threshold);
}

namespace {

// Orders the pair so (3, 7) and (7, 3) share the key 3<<32 | 7; the labels are nonnegative here.
uint64_t pair_key(int32_t a, int32_t b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b))) << 32) | static_cast<uint32_t>(std::max(a, b));
}

void report(MendolinProgressState* progress, int64_t done, const char* stage) {
  if (!progress) return;
  progress->store(done);
  progress->set_stage(stage);
}

bool cancel_requested(MendolinProgressState* progress) { return progress && progress->cancelled(); }

}  // namespace

MergeResult merge_label_field(const PointCloud& cloud, const std::vector<int32_t>& labels, const MergeParams& params,
                              MendolinProgressState* progress) {
  const auto start = std::chrono::steady_clock::now();
  if (labels.size() != cloud.size()) throw std::runtime_error("labels length must match coords row count");
  MergeResult out;
  // The output starts as the input so that each cancelled return hands back the input labels.
  out.labels = labels;
  out.num_points = static_cast<int64_t>(cloud.size());
  if (progress) progress->reset(4);
  report(progress, 0, "Computing region geometry...");

  const LabelRegions regions = distinct_labels(labels);
  out.num_input_regions = static_cast<int64_t>(regions.labels.size());
  const std::vector<RegionGeometry> geometry = compute_region_geometry(cloud, labels, regions);
  out.num_planar_regions = std::count_if(geometry.begin(), geometry.end(),
                                         [&](const RegionGeometry& g) { return is_planar_region(g, params); });
  // The comma expression sets cancelled and then returns out.
  if (cancel_requested(progress)) return out.cancelled = true, out;
  report(progress, 1, "Building adjacency graph...");

  // Contact counts are 64-bit: a long dense seam with a large radius cannot overflow them.
  const SpatialIndex index(cloud);
  std::unordered_map<uint64_t, int64_t> contacts;
  const float r2 = params.neighbor_radius * params.neighbor_radius;
  NeighborList neighbours;
  // Points are visited in the index's spatial order (the counts do not depend on the order);
  // rows without finite coordinates touch nothing.
  const std::vector<uint32_t> order = index.spatial_order();
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Cancel is checked every 10000 points, not on every point.
    if (k % 10000 == 0 && cancel_requested(progress)) return out.cancelled = true, out;
    const uint32_t p = order[k];
    const int32_t lp = labels[p];
    if (lp < 0) continue;
    index.radius_neighbors(cloud.coords[p], r2, 0.0f, false, neighbours);
    for (const Neighbor& n : neighbours) {
      const int32_t lq = labels[n.index];
      // Each ordered pair is counted, so a close pair adds 2 when each point finds the other.
      if (n.index != p && lq >= 0 && lq != lp) ++contacts[pair_key(lp, lq)];
    }
  }
  out.num_adjacency_pairs = static_cast<int64_t>(contacts.size());
  if (cancel_requested(progress)) return out.cancelled = true, out;
  report(progress, 2, "Merging compatible planar regions...");

  UnionFind sets(geometry.size());
  for (const auto& [key, count] : contacts) {
    // Contact counts below min_contact_points never merge, however compatible the planes.
    if (count < params.min_contact_points) continue;
    const int32_t a = regions.index_of.at(static_cast<int32_t>(key >> 32));
    const int32_t b = regions.index_of.at(static_cast<int32_t>(key & 0xffffffffu));
    if (!regions_compatible(geometry[a], geometry[b], params)) continue;
    sets.unite(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    // Counts every compatible pair united, including pairs already joined through others.
    ++out.num_merge_candidates;
  }
  if (cancel_requested(progress)) return out.cancelled = true, out;
  report(progress, 3, "Writing merged labels...");

  DenseSetIds dense(sets);  // output labels in order of first appearance
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0) {
      out.labels[i] = -1;
      continue;
    }
    // Each label goes through its dense index to its set, so merged labels share one output id.
    out.labels[i] = dense(static_cast<uint32_t>(regions.index_of.at(labels[i])));
  }
  out.num_output_regions = dense.count();
  out.elapsed_seconds = seconds_since(start);
  report(progress, 4, "Done");
  return out;
}

}  // namespace planeseg
