#include "common/spatial_order.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/geometry.hpp"

namespace planeseg {
namespace {

/// Spreads the low 21 bits of v so that two zero bits follow each bit.
uint64_t spread_bits(uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffull;
  v = (v | v << 16) & 0x1f0000ff0000ffull;
  v = (v | v << 8) & 0x100f00f00f00f00full;
  v = (v | v << 4) & 0x10c30c30c30c30c3ull;
  v = (v | v << 2) & 0x1249249249249249ull;
  return v;
}

}  // namespace

uint64_t morton_code(uint64_t x, uint64_t y, uint64_t z) {
  return spread_bits(x) << 2 | spread_bits(y) << 1 | spread_bits(z);
}

std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords) {
  // The box of the finite points as they are (no absolute widening), so that the order of a
  // cloud does not change when it is scaled to another unit.
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const Vec3f& p : coords) {
    if (!is_finite(p)) continue;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
  }
  const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 0.0});
  const double scale = span > 0 ? 2097151.0 / span : 0.0;
  std::vector<uint64_t> codes(coords.size(), UINT64_MAX);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const Vec3f& p = coords[i];
    if (!is_finite(p)) continue;
    const double q[3] = {(p.x - lo[0]) * scale, (p.y - lo[1]) * scale, (p.z - lo[2]) * scale};
    uint64_t c[3];
    for (int a = 0; a < 3; ++a) c[a] = static_cast<uint64_t>(std::clamp(q[a], 0.0, 2097151.0));
    codes[i] = morton_code(c[0], c[1], c[2]);
  }
  return codes;
}

std::vector<uint32_t> morton_order(const std::vector<Vec3f>& coords) {
  const std::vector<uint64_t> codes = morton_codes(coords);
  std::vector<std::pair<uint64_t, uint32_t>> keyed(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) keyed[i] = {codes[i], static_cast<uint32_t>(i)};  // non-finite last
  // Already in order (a cloud this function ordered before): no sort needed.
  if (!std::is_sorted(keyed.begin(), keyed.end())) std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(coords.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) order[k] = keyed[k].second;
  return order;
}

}  // namespace planeseg
