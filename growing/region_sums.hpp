// Moments of a point set that add up across sets: the plane of a region split over chunks (or
// tiles) is the plane of the sum of its parts' moments, whatever machine holds each part.
#pragma once

#include <cstddef>

#include "common/geometry.hpp"
#include "common/point_cloud.hpp"

namespace planeseg {

/// Doubles per moment record: count, sums of x, y, z, then of xx, xy, xz, yy, yz, zz.
constexpr std::size_t kSumsWidth = 10;

/// Adds p to the moment record at sums.
inline void add_to_sums(double* sums, const Vec3f& p) {
  const double x = p.x, y = p.y, z = p.z;
  sums[0] += 1.0;
  sums[1] += x, sums[2] += y, sums[3] += z;
  sums[4] += x * x, sums[5] += x * y, sums[6] += x * z;
  sums[7] += y * y, sums[8] += y * z, sums[9] += z * z;
}

/// Least-squares plane of a moment record (the empty record gives fit_plane's empty plane).
Plane plane_from_sums(const double* sums);

}  // namespace planeseg
