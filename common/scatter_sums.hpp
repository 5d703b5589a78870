// The unnormalised scatter of difference vectors d: the six sums of d d^T, accumulated in
// float in the order the vectors come. Every neighbourhood scatter of the kernel and of the
// features pass adds its vectors through here.
#pragma once

#include <cstddef>

#include "common/point_cloud.hpp"

namespace planeseg {

struct ScatterSums {
  float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  std::size_t count = 0;

  void add(const Vec3f& d) {
    xx += d.x * d.x;
    xy += d.x * d.y;
    xz += d.x * d.z;
    yy += d.y * d.y;
    yz += d.y * d.z;
    zz += d.z * d.z;
    ++count;
  }
  /// Writes xx, xy, xz, yy, yz, zz.
  void write(float out[6]) const { out[0] = xx, out[1] = xy, out[2] = xz, out[3] = yy, out[4] = yz, out[5] = zz; }
};

}  // namespace planeseg
