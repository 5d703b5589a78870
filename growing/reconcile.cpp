/*
 * Clamps the chunk merge options into their ranges and tests two regions for coplanarity on
 * unit-length normals.
 */
#include "growing/reconcile.hpp"

#include <algorithm>
#include <cmath>

#include "common/geometry.hpp"

namespace planeseg {

void clamp_chunk_merge_options(ChunkMergeOptions& o) {
  // A NaN angle fails the comparison and becomes 0, as a negative one does.
  o.angle_deg = o.angle_deg >= 0.0f ? std::min(o.angle_deg, 90.0f) : 0.0f;
  if (!(o.distance_factor >= 0.0f)) o.distance_factor = 0.0f;
}

bool regions_coplanar(const PlaneRegion& a, const PlaneRegion& b, float angle_deg, float threshold) {
  Vec3f ua = a.normal, ub = b.normal;
  to_unit(ua, ua);
  to_unit(ub, ub);
  return planes_coplanar(a.centroid, ua, b.centroid, ub, angle_deg, threshold);
}

}  // namespace planeseg
