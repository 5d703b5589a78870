#include "common/spatial_order.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"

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

std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, std::size_t threads) {
  return morton_codes(coords, bounding_box(coords), threads);
}

MortonFrame::MortonFrame(const BoundingBox& box) : lo_{box.min.x, box.min.y, box.min.z} {
  const double span = std::max({static_cast<double>(box.max.x) - box.min.x, static_cast<double>(box.max.y) - box.min.y,
                                static_cast<double>(box.max.z) - box.min.z, 0.0});
  scale_ = span > 0 ? 2097151.0 / span : 0.0;
}

uint64_t MortonFrame::code(const Vec3f& p) const {
  if (!is_finite(p)) return UINT64_MAX;
  const double q[3] = {(p.x - lo_[0]) * scale_, (p.y - lo_[1]) * scale_, (p.z - lo_[2]) * scale_};
  uint64_t c[3];
  for (int a = 0; a < 3; ++a) c[a] = static_cast<uint64_t>(std::clamp(q[a], 0.0, 2097151.0));
  return morton_code(c[0], c[1], c[2]);
}

std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, const BoundingBox& box, std::size_t threads) {
  const MortonFrame frame(box);
  std::vector<uint64_t> codes(coords.size());
  parallel_ranges(coords.size(), threads, 100000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) codes[i] = frame.code(coords[i]);
  });
  return codes;
}

bool coordinates_before(const Vec3f& a, const Vec3f& b) {
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  return a.z < b.z;
}

std::vector<uint32_t> morton_order(const std::vector<Vec3f>& coords, std::size_t threads) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed(coords.size());
  {
    const std::vector<uint64_t> codes = morton_codes(coords, threads);
    for (std::size_t i = 0; i < coords.size(); ++i) keyed[i] = {codes[i], static_cast<uint32_t>(i)};  // non-finite last
  }
  // Ties of the code go by the coordinates, so the order of distinct points does not depend on
  // the order they came in; only exact duplicates (and non-finite points) keep their input order.
  const auto before = [&coords](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.first != UINT64_MAX) {
      const Vec3f &pa = coords[a.second], &pb = coords[b.second];
      if (coordinates_before(pa, pb)) return true;
      if (coordinates_before(pb, pa)) return false;
    }
    return a.second < b.second;
  };
  // Already in order (a cloud this function ordered before): no sort needed.
  if (!std::is_sorted(keyed.begin(), keyed.end(), before)) parallel_sort(keyed.begin(), keyed.end(), threads, before);
  std::vector<uint32_t> order(coords.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) order[k] = keyed[k].second;
  return order;
}

}  // namespace planeseg
