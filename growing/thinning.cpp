#include "growing/thinning.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/radix_sort.hpp"
#include "common/spatial_order.hpp"

namespace planeseg {

ThinnedCloud thin_to_cubes(const std::vector<Vec3f>& coords, double side, double max_kept_share) {
  ThinnedCloud out;
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  std::size_t finite = 0;
  for (const Vec3f& p : coords) {
    if (!is_finite(p)) continue;
    ++finite;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
  }
  if (finite == 0) {
    out.rep_of.assign(coords.size(), ThinnedCloud::kNone);
    return out;
  }
  constexpr uint64_t kMask = (uint64_t{1} << 21) - 1;
  double cube = side;
  for (int a = 0; a < 3; ++a) cube = std::max(cube, (hi[a] - lo[a]) / static_cast<double>(kMask));
  if (!(cube > 0.0)) cube = 1.0;  // every finite point at one place: one cube
  // Cube keys sorted with their point index: each run of equal keys is one cube (a sort beats a
  // hash map on large clouds). The representative of a cube is its first point by coordinates,
  // so that it does not depend on the order of the rows; only exact duplicates go by index.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(finite);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const Vec3f& p = coords[i];
    if (!is_finite(p)) continue;
    const double c[3] = {p.x, p.y, p.z};
    uint64_t key = 0;
    for (int a = 0; a < 3; ++a)
      key = (key << 21) | std::min(kMask, static_cast<uint64_t>(std::floor((c[a] - lo[a]) / cube)));
    keyed.emplace_back(key, static_cast<uint32_t>(i));
  }
  radix_sort_by_key(keyed);
  std::vector<uint32_t> firsts;
  for (std::size_t first = 0, last = 0; first < keyed.size(); first = last) {
    uint32_t rep = keyed[first].second;
    for (last = first + 1; last < keyed.size() && keyed[last].first == keyed[first].first; ++last)
      if (coordinates_before(coords[keyed[last].second], coords[rep])) rep = keyed[last].second;
    firsts.push_back(rep);
  }
  if (static_cast<double>(firsts.size()) > max_kept_share * static_cast<double>(finite)) return out;
  out.rep_of.assign(coords.size(), ThinnedCloud::kNone);
  // Representatives in ascending index order, so the thinned cloud keeps the input's order.
  std::vector<uint32_t> position(coords.size(), ThinnedCloud::kNone);
  for (uint32_t rep : firsts) position[rep] = 0;
  out.kept.reserve(firsts.size());
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (position[i] == ThinnedCloud::kNone) continue;
    position[i] = static_cast<uint32_t>(out.kept.size());
    out.kept.push_back(static_cast<uint32_t>(i));
  }
  for (std::size_t first = 0, last = 0, cube_number = 0; first < keyed.size(); first = last, ++cube_number) {
    const uint32_t rep = position[firsts[cube_number]];
    for (last = first; last < keyed.size() && keyed[last].first == keyed[first].first; ++last)
      out.rep_of[keyed[last].second] = rep;
  }
  return out;
}

SegmentResult segment_planar_regions_thinned(PointCloud cloud, const SegmentOptions& options,
                                             TesselProgressState* progress) {
  if (!(options.thinning_voxel > 0.0f)) return segment_planar_regions_core(std::move(cloud), options, progress);
  // Thinning that would leave nine points in ten saves less than it costs: every point is
  // segmented then.
  const ThinnedCloud thinned = thin_to_cubes(cloud.coords, options.thinning_voxel, 0.9);
  if (thinned.rep_of.empty()) return segment_planar_regions_core(std::move(cloud), options, progress);
  PointCloud kept;
  kept.coords.reserve(thinned.kept.size());
  for (uint32_t i : thinned.kept) kept.coords.push_back(cloud.coords[i]);
  if (options.provided_normals) {
    kept.normals.reserve(thinned.kept.size());
    for (uint32_t i : thinned.kept) kept.normals.push_back(cloud.normals[i]);
  }
  SegmentResult result = segment_planar_regions_core(std::move(kept), options, progress);

  const double tolerance = options.grow.plane_tolerance();
  const PlaneTable& planes = result.planes;
  std::vector<int32_t> labels(cloud.size(), -1);
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const uint32_t rep = thinned.rep_of[i];
    if (rep == ThinnedCloud::kNone) continue;
    const int32_t l = result.labels[rep];
    if (l < 0) continue;
    if (thinned.kept[rep] != i) {
      const Vec3f& p = cloud.coords[i];
      const double* n = &planes.normal[3 * static_cast<std::size_t>(l)];
      const double h = std::fabs(n[0] * p.x + n[1] * p.y + n[2] * p.z + planes.offset[static_cast<std::size_t>(l)]);
      if (!(h <= tolerance)) continue;
    }
    labels[i] = l;
  }
  result.labels.swap(labels);
  // Points that joined on the tolerance may lift a plane's RMS over the bound of planes_only.
  if (options.planes_only && options.noise && *options.noise > 0.0f)
    limit_plane_rms(cloud.coords, result.labels, PlaneCheckOptions().cloud_noise_factor * *options.noise,
                    options.grow.tau, options.min_plane_rms);
  result.planes = plane_table(cloud.coords, result.labels);
  result.num_unassigned = static_cast<std::size_t>(
      std::count_if(result.labels.begin(), result.labels.end(), [](int32_t l) { return l < 0; }));
  return result;
}

}  // namespace planeseg
