// A grid of cubic cells for radius queries at one fixed radius: the points sorted by column
// (x, y cell) and, inside a column, by z cell, so that a query reads a few contiguous runs of
// coordinates instead of walking a tree. Answers the same strict-bound neighbour sets as a
// KD-tree search with the same squared-distance arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/point_cloud.hpp"
#include "common/scatter_sums.hpp"
#include "common/spatial_order.hpp"

namespace planeseg {

class RadiusGrid {
 public:
  /// Grids points[0..count) (all finite) for queries of squared radius radius2; ids[k] is the
  /// index reported for points[k] (k itself when ids is null). Inside a cell the points go by
  /// their Z-order code in frame (ties by coordinates, then k) when frame is given, else by k.
  /// Built on up to threads threads; the grid is the same for any count.
  RadiusGrid(const Vec3f* points, const uint32_t* ids, std::size_t count, float radius2, std::size_t threads,
             const MortonFrame* frame = nullptr);

  float radius2() const { return radius2_; }

  /// The reported indices of the gridded points, in the grid's order (cell by cell).
  const std::vector<uint32_t>& ids() const { return ids_; }

  /// Calls visit(id, dist2, p) for every point p with dist2 = |q - p|^2 < radius2 (the sum of
  /// squares formed x, y, then z in float), column by column.
  template <class Visit>
  void for_each_neighbor(const Vec3f& q, Visit&& visit) const {
    int64_t lo[3], hi[3];
    if (!query_box(q, lo, hi)) return;
    for (int64_t ix = lo[0]; ix <= hi[0]; ++ix) {
      const std::size_t row = static_cast<std::size_t>(ix) * static_cast<std::size_t>(extent_[1]);
      const double gap_x = axis_gap(q.x, ix, 0);
      for (int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
        const double gap_y = axis_gap(q.y, iy, 1);
        if (gap_x * gap_x + gap_y * gap_y > reach2_) continue;  // a corner column out of reach
        uint32_t begin, end;
        if (!column_run(row + static_cast<std::size_t>(iy), lo[2], hi[2], begin, end)) continue;
        visit_run(q, begin, end, visit);
      }
    }
  }

  /// Number of columns; neighbourhood_scatters splits its work by them.
  std::size_t column_count() const { return column_first_.size() - 1; }

  /// For every gridded point of columns [first_column, last_column), in grid order, for which
  /// want(id) holds: emit(id, sums) with the scatter sums (and count) of its neighbours about the
  /// point itself, the same neighbours added in the same order as for_each_neighbor from the
  /// point would visit them. The column runs around a cell are looked up once for all its points.
  template <class Want, class Emit>
  void neighbourhood_scatters(std::size_t first_column, std::size_t last_column, Want&& want, Emit&& emit) const {
    for (std::size_t c = first_column; c < last_column; ++c) {
      for (uint32_t cell = column_first_[c]; cell < column_first_[c + 1]; ++cell) {
        const uint32_t begin = cells_[cell].first, end = cells_[cell + 1].first;
        bool any = false;
        for (uint32_t k = begin; k < end && !any; ++k) any = want(ids_[k]);
        if (!any) continue;
        // The union of the query boxes of the cell's points, from the corners of their bounds
        // (a box's ends grow with the coordinates).
        Vec3f low{xs_[begin], ys_[begin], zs_[begin]}, high = low;
        for (uint32_t k = begin + 1; k < end; ++k) {
          low = {std::min(low.x, xs_[k]), std::min(low.y, ys_[k]), std::min(low.z, zs_[k])};
          high = {std::max(high.x, xs_[k]), std::max(high.y, ys_[k]), std::max(high.z, zs_[k])};
        }
        int64_t lo[3], hi[3], unused[3];
        query_box(low, lo, unused);
        query_box(high, unused, hi);
        const int64_t wide = hi[1] - lo[1] + 1;
        if ((hi[0] - lo[0] + 1) * wide > kMaxAround) {  // not expected with cells one radius wide
          for (uint32_t k = begin; k < end; ++k) {
            if (!want(ids_[k])) continue;
            const Vec3f q{xs_[k], ys_[k], zs_[k]};
            ScatterSums sums;
            for_each_neighbor(q, [&](uint32_t, float, const Vec3f& p) { sums.add(p - q); });
            emit(ids_[k], sums);
          }
          continue;
        }
        // Per column around: its cells from z lo[2] on, up to the first above hi[2].
        const Cell* from[kMaxAround];
        const Cell* to[kMaxAround];
        for (int64_t ix = lo[0]; ix <= hi[0]; ++ix)
          for (int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
            const std::size_t slot = static_cast<std::size_t>((ix - lo[0]) * wide + (iy - lo[1]));
            column_cells(static_cast<std::size_t>(ix * extent_[1] + iy), lo[2], hi[2], from[slot], to[slot]);
          }
#if defined(__SSE2__)
        // Four points at a time, one per lane, over every point around the cell. Each lane adds
        // its hits in its own query's order (its columns and cells are a part of the cell's, in
        // the same order) and +0 for every other point, which leaves a sum unchanged: the sums
        // are bit for bit those of one query at a time.
        uint32_t group[4];
        int lanes = 0;
        for (uint32_t k = begin; k < end; ++k) {
          if (!want(ids_[k])) continue;
          group[lanes++] = k;
          if (lanes == 4) {
            scatter_four(group, lanes, lo, hi, wide, from, to, emit);
            lanes = 0;
          }
        }
        if (lanes > 0) scatter_four(group, lanes, lo, hi, wide, from, to, emit);
#else
        for (uint32_t k = begin; k < end; ++k) {
          const uint32_t id = ids_[k];
          if (!want(id)) continue;
          const Vec3f q{xs_[k], ys_[k], zs_[k]};
          int64_t plo[3], phi[3];
          query_box(q, plo, phi);
          ScatterSums sums;
          const auto add = [&](uint32_t, float, const Vec3f& p) { sums.add(p - q); };
          for (int64_t ix = plo[0]; ix <= phi[0]; ++ix) {
            const double gap_x = axis_gap(q.x, ix, 0);
            for (int64_t iy = plo[1]; iy <= phi[1]; ++iy) {
              const double gap_y = axis_gap(q.y, iy, 1);
              if (gap_x * gap_x + gap_y * gap_y > reach2_) continue;
              const std::size_t slot = static_cast<std::size_t>((ix - lo[0]) * wide + (iy - lo[1]));
              const Cell* first = from[slot];
              const Cell* last = to[slot];
              while (first < last && first->z < plo[2]) ++first;
              const Cell* stop = first;
              while (stop < last && stop->z <= phi[2]) ++stop;
              if (stop == first) continue;
              visit_run(q, first->first, stop->first, add);
            }
          }
          emit(id, sums);
        }
#endif
      }
    }
  }

 private:
  struct Cell {
    int32_t z;       ///< z cell
    uint32_t first;  ///< position of its first point; the next cell's first ends it
  };

#if defined(__SSE2__)
  /// The scatter sums of the points at positions ks[0..lanes) (lanes <= 4) from every point in
  /// the columns lo..hi around them (runs [from, to) per column), each emitted.
  template <class Emit>
  void scatter_four(const uint32_t* ks, int lanes, const int64_t lo[3], const int64_t hi[3], int64_t wide,
                    const Cell* const* from, const Cell* const* to, Emit& emit) const {
    alignas(16) float q[3][4];
    for (int l = 0; l < 4; ++l) {
      const bool used = l < lanes;  // an unused lane queries NaN, which hits nothing
      q[0][l] = used ? xs_[ks[l]] : std::numeric_limits<float>::quiet_NaN();
      q[1][l] = used ? ys_[ks[l]] : std::numeric_limits<float>::quiet_NaN();
      q[2][l] = used ? zs_[ks[l]] : std::numeric_limits<float>::quiet_NaN();
    }
    const __m128 qx = _mm_load_ps(q[0]), qy = _mm_load_ps(q[1]), qz = _mm_load_ps(q[2]);
    const __m128 bound = _mm_set1_ps(radius2_);
    __m128 xx = _mm_setzero_ps(), xy = xx, xz = xx, yy = xx, yz = xx, zz = xx;
    __m128i count = _mm_setzero_si128();
    for (int64_t ix = lo[0]; ix <= hi[0]; ++ix)
      for (int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
        const std::size_t slot = static_cast<std::size_t>((ix - lo[0]) * wide + (iy - lo[1]));
        if (from[slot] == to[slot]) continue;
        for (uint32_t j = from[slot]->first, stop = to[slot]->first; j < stop; ++j) {
          // p - q, whose squares are those of q - p: the same distance as for_each_neighbor's.
          const __m128 dx = _mm_sub_ps(_mm_set1_ps(xs_[j]), qx);
          const __m128 dy = _mm_sub_ps(_mm_set1_ps(ys_[j]), qy);
          const __m128 dz = _mm_sub_ps(_mm_set1_ps(zs_[j]), qz);
          const __m128 sx = _mm_mul_ps(dx, dx), sy = _mm_mul_ps(dy, dy), sz = _mm_mul_ps(dz, dz);
          const __m128 hit = _mm_cmplt_ps(_mm_add_ps(_mm_add_ps(sx, sy), sz), bound);
          xx = _mm_add_ps(xx, _mm_and_ps(hit, sx));
          xy = _mm_add_ps(xy, _mm_and_ps(hit, _mm_mul_ps(dx, dy)));
          xz = _mm_add_ps(xz, _mm_and_ps(hit, _mm_mul_ps(dx, dz)));
          yy = _mm_add_ps(yy, _mm_and_ps(hit, sy));
          yz = _mm_add_ps(yz, _mm_and_ps(hit, _mm_mul_ps(dy, dz)));
          zz = _mm_add_ps(zz, _mm_and_ps(hit, sz));
          count = _mm_sub_epi32(count, _mm_castps_si128(hit));  // a hit's lane is all ones: -1
        }
      }
    alignas(16) float out[6][4];
    alignas(16) int32_t counts[4];
    _mm_store_ps(out[0], xx), _mm_store_ps(out[1], xy), _mm_store_ps(out[2], xz);
    _mm_store_ps(out[3], yy), _mm_store_ps(out[4], yz), _mm_store_ps(out[5], zz);
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), count);
    for (int l = 0; l < lanes; ++l) {
      ScatterSums sums;
      sums.xx = out[0][l], sums.xy = out[1][l], sums.xz = out[2][l];
      sums.yy = out[3][l], sums.yz = out[4][l], sums.zz = out[5][l];
      sums.count = static_cast<std::size_t>(counts[l]);
      emit(ids_[ks[l]], sums);
    }
  }
#endif

  bool query_box(const Vec3f& q, int64_t lo[3], int64_t hi[3]) const;

  /// Visits the points at positions [begin, end) closer to q than the radius.
  template <class Visit>
  void visit_run(const Vec3f& q, uint32_t begin, uint32_t end, Visit& visit) const {
    const float r2 = radius2_;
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
      // The hits as bits, four compares at a time and without a branch per point (a third
      // of them hit, which no branch predictor guesses), then visited in order.
      uint64_t hits = 0;
      uint32_t j = 0;
#if defined(__SSE2__)
      const __m128 bound = _mm_set1_ps(r2);
      for (; j + 4 <= n; j += 4)
        hits |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(d2 + j), bound))) << j;
#endif
      for (; j < n; ++j) hits |= static_cast<uint64_t>(d2[j] < r2 ? 1u : 0u) << j;
      while (hits != 0) {
        const uint32_t h = static_cast<uint32_t>(__builtin_ctzll(hits));
        hits &= hits - 1;
        visit(ids_[block + h], d2[h], Vec3f{xs[h], ys[h], zs[h]});
      }
    }
  }

  /// Distance along axis a from v to the slab of cell i (0 inside it). Cells at the grid's ends
  /// also hold the points clamped into them, so no gap is claimed on their outer side.
  double axis_gap(float v, int64_t i, int a) const {
    const double low = origin_[a] + static_cast<double>(i) * side_[a];
    if (i > 0 && v < low) return low - v;
    const double high = low + side_[a];
    if (i + 1 < extent_[a] && v > high) return v - high;
    return 0.0;
  }

  /// The cells [from, to) of column c from the first at or above z cell lo_z to the first
  /// above hi_z (to->first ends the run of their points).
  void column_cells(std::size_t c, int64_t lo_z, int64_t hi_z, const Cell*& from, const Cell*& to) const {
    const Cell* first = cells_.data() + column_first_[c];
    const Cell* last = cells_.data() + column_first_[c + 1];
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
    const Cell* stop = first;
    while (stop < last && stop->z <= hi_z) ++stop;
    from = first;
    to = stop;
  }

  /// The positions [begin, end) of the points of column c in z cells lo_z..hi_z.
  bool column_run(std::size_t c, int64_t lo_z, int64_t hi_z, uint32_t& begin, uint32_t& end) const {
    const Cell *first, *stop;
    column_cells(c, lo_z, hi_z, first, stop);
    if (first == stop) return false;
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
  int64_t extent_[3] = {0, 0, 0};            ///< cells per axis
  static constexpr uint32_t kBlock = 64;     ///< one bit per point of a block
  static constexpr int64_t kMaxAround = 16;  ///< columns around a cell read from one lookup each
  std::vector<float> xs_, ys_, zs_;          ///< the points' coordinates in column, z cell, then input order
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> column_first_;  ///< first cell of column (x * ny + y); one more entry at the end
  std::vector<Cell> cells_;             ///< occupied cells, plus an end mark
};

}  // namespace planeseg
