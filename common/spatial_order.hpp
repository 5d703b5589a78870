// A cache-friendly order of a cloud's points: finite points along a Morton (Z-order) curve,
// non-finite points last; points whose codes tie go by their coordinates (x, then y, then z),
// exact duplicates and non-finite points in their original order.
#pragma once

#include <cstdint>
#include <vector>

#include "common/parallel_ranges.hpp"
#include "common/point_cloud.hpp"

namespace planeseg {

struct BoundingBox;

/// Interleaves the low 21 bits of x, y and z (x highest) into one Z-order code.
uint64_t morton_code(uint64_t x, uint64_t y, uint64_t z);

/// Z-order codes over a box, one point at a time: its smallest corner maps to 0 and its largest
/// side to 2^21 - 1 on every axis; points outside are clamped to its faces, non-finite points
/// get UINT64_MAX.
class MortonFrame {
 public:
  explicit MortonFrame(const BoundingBox& box);
  uint64_t code(const Vec3f& p) const;

 private:
  double lo_[3];
  double scale_;
};

/// Z-order code of every point over the cube that holds the finite points (21 bits per axis);
/// non-finite points get UINT64_MAX. Computed on up to threads threads.
std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, std::size_t threads = 1);
/// The same over a given box (codes of points outside it are clamped to its faces).
std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, const BoundingBox& box, std::size_t threads = 1);

/// Whether a comes before b in the order of x, then y, then z.
bool coordinates_before(const Vec3f& a, const Vec3f& b);

/// order[k] is the original index of the point that goes to position k. Sorted on up to
/// threads threads; the order is the same for any count.
std::vector<uint32_t> morton_order(const std::vector<Vec3f>& coords, std::size_t threads = 1);

/// out[k] = in[order[k]], on up to threads threads.
template <class T>
std::vector<T> gather(const std::vector<T>& in, const std::vector<uint32_t>& order, std::size_t threads = 1) {
  std::vector<T> out(order.size());
  parallel_ranges(order.size(), threads, 100000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) out[k] = in[order[k]];
  });
  return out;
}

/// out[order[k]] = in[k]: undoes gather.
template <class T>
std::vector<T> scatter_back(const std::vector<T>& in, const std::vector<uint32_t>& order, std::size_t threads = 1) {
  std::vector<T> out(order.size());
  parallel_ranges(order.size(), threads, 100000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) out[order[k]] = in[k];
  });
  return out;
}

}  // namespace planeseg
