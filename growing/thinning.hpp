// Segmentation of a cloud thinned to one point per small cube: where a scan is far denser than
// its neighbourhood radius needs (the rings next to a terrestrial scanner, the near field of a
// stereo camera, overlapping flight strips), every neighbour query would return thousands of
// points that add nothing to a plane. The representatives are segmented and every other point
// takes the label of its cube's representative when it lies on that label's plane.
#pragma once

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "growing/pipeline.hpp"

namespace planeseg {

struct ThinnedCloud {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> kept;    ///< one point of every occupied cube (its lowest by x, y, z), ascending
  std::vector<uint32_t> rep_of;  ///< per point: position in kept of its cube's representative, kNone if not finite
};

/// One representative per cube of the given side, the cubes anchored at the minimum corner of
/// the finite points (so the thinning follows the cloud when it is moved or scaled). A side
/// that would make more than 2^21 cubes along an axis is widened to keep them at that. When
/// the representatives would be more than max_kept_share of the finite points, kept and
/// rep_of are left empty (the cloud is not worth thinning).
ThinnedCloud thin_to_cubes(const std::vector<Vec3f>& coords, double side, double max_kept_share = 1.0);

/// segment_planar_regions_core, over the cloud thinned to cubes of options.thinning_voxel when
/// that is positive and leaves at most nine finite points in ten (otherwise every point is
/// segmented): the result has one label per point of cloud, a point other than a
/// representative keeps its representative's label only within the plane tolerance of that
/// label's plane (otherwise -1), and the planes and counts are those of the full cloud.
SegmentResult segment_planar_regions_thinned(PointCloud cloud, const SegmentOptions& options,
                                             TesselProgressState* progress);

}  // namespace planeseg
