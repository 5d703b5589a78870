// What the labels of a segmentation are as planes: one least-squares plane per label, and the
// "planes only" verdict that keeps a label only when its points lie on one plane within the
// noise of the cloud, splitting regions that bend into planar pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "growing/grow_params.hpp"

namespace planeseg {

/// One row per label 0..K-1 (K = largest label + 1), each array row-major. A label with no
/// point has normal (0, 0, 1), offset, centroid and rms 0, and a NaN box.
struct PlaneTable {
  std::vector<double> normal;    ///< K x 3, unit length, n . x + d = 0 on the plane
  std::vector<double> offset;    ///< K, the d of the plane equation
  std::vector<double> centroid;  ///< K x 3
  std::vector<int64_t> num_points;
  std::vector<double> rms;      ///< K, RMS point-to-plane distance
  std::vector<double> box_min;  ///< K x 3, axis-aligned bounding box of the points
  std::vector<double> box_max;  ///< K x 3
  std::size_t size() const { return offset.size(); }
};

/// Least-squares plane of every label's points (two passes in double: centroid, then scatter),
/// on up to threads threads; every row is summed in point order, so it is the same for any count.
PlaneTable plane_table(const std::vector<Vec3f>& coords, const std::vector<int32_t>& labels, std::size_t threads = 1);

/// Tuning of the planes-only verdict; the defaults are the documented behaviour.
struct PlaneCheckOptions {
  float rms_factor = 1.5f;             ///< a plane's RMS may be this many times its local noise
  float cloud_noise_factor = 2.0f;     ///< ... and this many times the cloud's noise
  float tilt_factor2 = 4.0f;           ///< bound of the median squared cell tilt over its expected value
  float tilt_floor_deg = 2.0f;         ///< cell tilts below this never count as a bend
  float keep_band = 2.5f;              ///< points farther than this many local noises leave a plane
  float min_width_cells = 2.0f;        ///< a kept region is at least this many cells wide
  float min_piece_width_cells = 2.5f;  ///< a piece split off a bent region, at least this wide
  float min_share = 0.8f;              ///< share of a plane's points that must lie within the band
  double scan_noise = 0.0;             ///< the scan's noise when known; 0: the regions' cells tell it
  double min_plane_rms = 0.0;          ///< labels with an RMS under this are depth layers, not planes
};

struct PlaneCheckResult {
  std::size_t num_planes = 0;  ///< labels kept (0..num_planes-1 after dense renumbering)
  std::size_t num_split = 0;   ///< regions that bent and were split into pieces
  double cloud_noise = 0.0;    ///< scan_noise, or else the median local plane-fit noise over the regions' cells
};

/// Keeps only the labels below num_regions (the reconciled regions; higher labels are
/// leftover clusters and go to -1) whose points fit one plane, and renumbers them densely in
/// order (pieces of a split region take consecutive labels in its place). Cells of side
/// 2 * neighbour radius give each region its local noise and its cell normals: a region
/// passes whole when its RMS is within rms_factor of its local noise and cloud_noise_factor
/// of the cloud's noise, its cell normals do not turn, and it has tau points; a region whose
/// cells are flat but which bends is split by growing pieces over its cells against their
/// own refitted plane; everything else becomes -1.
PlaneCheckResult keep_planes_only(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels,
                                  std::size_t num_regions, const GrowParams& params,
                                  const PlaneCheckOptions& options = PlaneCheckOptions());

/// Holds every label's RMS distance to its least-squares plane at or under max_rms: a label
/// above it gives up its points farthest from its plane (they become -1) until its refitted
/// plane is within it; a label left with fewer than min_points points becomes -1 whole. The
/// labels are then renumbered densely in order. A label whose RMS is under min_rms becomes -1
/// too (a layer of identical depth that a camera's quantisation made, not a surface). Returns
/// the number of labels left.
std::size_t limit_plane_rms(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels, double max_rms,
                            std::size_t min_points, double min_rms = 0.0);

}  // namespace planeseg
