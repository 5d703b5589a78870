// A grid of cubic cells for radius queries at one fixed radius: the points sorted by column
// (x, y cell) and, inside a column, by z cell, so that a query reads a few contiguous runs of
// coordinates instead of walking a tree. Answers the same strict-bound neighbour sets as a
// KD-tree search with the same squared-distance arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace planeseg {

class RadiusGrid {
 public:
  /// Grids points[0..count) (all finite) for queries of squared radius radius2; ids[k] is the
  /// index reported for points[k] (k itself when ids is null). Built on up to threads threads;
  /// the grid is the same for any count.
  RadiusGrid(const Vec3f* points, const uint32_t* ids, std::size_t count, float radius2, std::size_t threads);

  float radius2() const { return radius2_; }

  /// Calls visit(id, dist2, p) for every point p with dist2 = |q - p|^2 < radius2 (the sum of
  /// squares formed x, y, then z in float), column by column.
  template <class Visit>
  void for_each_neighbor(const Vec3f& q, Visit&& visit) const {
    int64_t lo[3], hi[3];
    if (!query_box(q, lo, hi)) return;
    const float r2 = radius2_;
    for (int64_t ix = lo[0]; ix <= hi[0]; ++ix) {
      const std::size_t row = static_cast<std::size_t>(ix) * static_cast<std::size_t>(extent_[1]);
      const double gap_x = axis_gap(q.x, ix, 0);
      for (int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
        const double gap_y = axis_gap(q.y, iy, 1);
        if (gap_x * gap_x + gap_y * gap_y > reach2_) continue;  // a corner column out of reach
        uint32_t begin, end;
        if (!column_run(row + static_cast<std::size_t>(iy), lo[2], hi[2], begin, end)) continue;
        // Distances of a block first (a loop the compiler vectorises), then the hits.
        for (uint32_t block = begin; block < end; block += kBlock) {
          const uint32_t n = std::min<uint32_t>(kBlock, end - block);
          const float* xs = xs_.data() + block;
          const float* ys = ys_.data() + block;
          const float* zs = zs_.data() + block;
          float d2[kBlock];
          for (uint32_t j = 0; j < n; ++j) {
            const float dx = q.x - xs[j], dy = q.y - ys[j], dz = q.z - zs[j];
            d2[j] = (dx * dx + dy * dy) + dz * dz;
          }
          // The hits' positions gathered without a branch per point (a third of them hit, which
          // no branch predictor guesses), then visited.
          uint32_t hits[kBlock];
          uint32_t m = 0;
          for (uint32_t j = 0; j < n; ++j) {
            hits[m] = j;
            m += d2[j] < r2 ? 1u : 0u;
          }
          for (uint32_t h = 0; h < m; ++h) {
            const uint32_t j = hits[h];
            visit(ids_[block + j], d2[j], Vec3f{xs[j], ys[j], zs[j]});
          }
        }
      }
    }
  }

 private:
  struct Cell {
    int32_t z;       ///< z cell
    uint32_t first;  ///< position of its first point; the next cell's first ends it
  };

  bool query_box(const Vec3f& q, int64_t lo[3], int64_t hi[3]) const;

  /// Distance along axis a from v to the slab of cell i (0 inside it). Cells at the grid's ends
  /// also hold the points clamped into them, so no gap is claimed on their outer side.
  double axis_gap(float v, int64_t i, int a) const {
    const double low = origin_[a] + static_cast<double>(i) * side_[a];
    if (i > 0 && v < low) return low - v;
    const double high = low + side_[a];
    if (i + 1 < extent_[a] && v > high) return v - high;
    return 0.0;
  }

  /// The positions [begin, end) of the points of column c in z cells lo_z..hi_z.
  bool column_run(std::size_t c, int64_t lo_z, int64_t hi_z, uint32_t& begin, uint32_t& end) const {
    const Cell* first = cells_.data() + column_first_[c];
    const Cell* last = cells_.data() + column_first_[c + 1];
    if (first == last) return false;
    if (last - first > 8) {  // tall columns: binary search for the first cell at or above lo_z
      std::size_t n = static_cast<std::size_t>(last - first);
      while (n > 0) {
        const std::size_t half = n / 2;
        if (first[half].z < lo_z) {
          first += half + 1;
          n -= half + 1;
        } else {
          n = half;
        }
      }
    } else {
      while (first < last && first->z < lo_z) ++first;
    }
    if (first == last || first->z > hi_z) return false;
    const Cell* stop = first;
    while (stop < last && stop->z <= hi_z) ++stop;
    begin = first->first;
    end = stop->first;  // the cell after the column's last is the next column's (or the end mark)
    return true;
  }

  float radius2_ = 0.0f;
  double reach_ = 0.0;  ///< radius with a margin for the rounding of float squared distances
  double origin_[3] = {0, 0, 0};
  double inv_side_[3] = {0, 0, 0};
  double side_[3] = {0, 0, 0};
  double reach2_ = 0.0;
  int64_t extent_[3] = {0, 0, 0};  ///< cells per axis
  static constexpr uint32_t kBlock = 64;
  std::vector<float> xs_, ys_, zs_;  ///< the points' coordinates in column, z cell, then input order
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> column_first_;  ///< first cell of column (x * ny + y); one more entry at the end
  std::vector<Cell> cells_;             ///< occupied cells, plus an end mark
};

}  // namespace planeseg
