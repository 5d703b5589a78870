#include "common/radius_grid.hpp"

#include <algorithm>
#include <limits>

#include "common/parallel_ranges.hpp"
#include "common/spatial_order.hpp"

namespace planeseg {
namespace {

/// Cells of side 1 / inv from origin: the cell of v, limited to [0, n - 1]. Monotonic in v.
int64_t cell_of(double v, double origin, double inv, int64_t n) {
  const double t = (v - origin) * inv;
  if (!(t > 0.0)) return 0;
  if (t >= static_cast<double>(n)) return n - 1;
  return std::min<int64_t>(static_cast<int64_t>(t), n - 1);
}

/// Counted in double: a span of 1e30 over a small side does not fit an integer.
double cells_over(double span, double side) { return std::floor(span / side) + 1.0; }

// Cells of one radius: a query box spans three cells per axis. Smaller cells read fewer points
// but look up more columns, which cost more on the benchmark rooms (half a radius: +20 %).
constexpr double kCellsPerRadius = 1.0;
constexpr double kMaxTallCells = 1073741824.0;  // 2^30 z cells at most

}  // namespace

RadiusGrid::RadiusGrid(const Vec3f* points, const uint32_t* ids, std::size_t count, float radius2, std::size_t threads,
                       const MortonFrame* frame)
    : radius2_(radius2) {
  column_first_.assign(1, 0);
  cells_.push_back({0, 0});
  if (count == 0 || !(radius2 > 0.0f) || !std::isfinite(radius2)) return;

  double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  double hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (std::size_t k = 0; k < count; ++k) {
    const double c[3] = {points[k].x, points[k].y, points[k].z};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
  }
  const double radius = std::sqrt(static_cast<double>(radius2));
  // A float squared distance below radius2 may belong to a true distance a few ulps above the
  // radius: the cells a query reads reach a little further.
  reach_ = radius * (1.0 + 1e-5);
  reach2_ = reach_ * reach_;
  // Columns are a dense table: a cloud spread thinly over a wide area gets wider columns, so
  // that the table stays within a few entries per point.
  double side_xy = radius / kCellsPerRadius;
  const double budget = static_cast<double>(std::max<std::size_t>(2 * count, 4096));
  while (cells_over(hi[0] - lo[0], side_xy) * cells_over(hi[1] - lo[1], side_xy) > budget) side_xy *= 1.25;
  double side_z = radius / kCellsPerRadius;
  while ((hi[2] - lo[2]) / side_z >= kMaxTallCells) side_z *= 2.0;
  const double side[3] = {side_xy, side_xy, side_z};
  for (int a = 0; a < 3; ++a) {
    origin_[a] = lo[a];
    inv_side_[a] = 1.0 / side[a];
    side_[a] = side[a];
    extent_[a] = static_cast<int64_t>(cells_over(hi[a] - lo[a], side[a]));
  }

  const std::size_t columns = static_cast<std::size_t>(extent_[0] * extent_[1]);
  std::vector<uint32_t> column_of(count);
  std::vector<int32_t> z_of(count);
  parallel_ranges(count, threads, 50000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Vec3f& p = points[k];
      const int64_t ix = cell_of(p.x, origin_[0], inv_side_[0], extent_[0]);
      const int64_t iy = cell_of(p.y, origin_[1], inv_side_[1], extent_[1]);
      column_of[k] = static_cast<uint32_t>(ix * extent_[1] + iy);
      z_of[k] = static_cast<int32_t>(cell_of(p.z, origin_[2], inv_side_[2], extent_[2]));
    }
  });

  // Counting sort by column (stable), then by z cell inside each column.
  std::vector<uint32_t> column_start(columns + 1, 0);
  for (std::size_t k = 0; k < count; ++k) ++column_start[column_of[k] + 1];
  for (std::size_t c = 0; c < columns; ++c) column_start[c + 1] += column_start[c];
  std::vector<uint32_t> order(count);
  {
    std::vector<uint32_t> fill(column_start.begin(), column_start.end() - 1);
    for (std::size_t k = 0; k < count; ++k) order[fill[column_of[k]]++] = static_cast<uint32_t>(k);
  }
  column_of = std::vector<uint32_t>();
  parallel_ranges(columns, threads, 4096, [&](std::size_t begin, std::size_t end) {
    struct Keyed {
      int32_t z;
      uint64_t code;
      uint32_t k;
    };
    std::vector<Keyed> keyed;  // one column's points, reused
    for (std::size_t c = begin; c < end; ++c) {
      auto first = order.begin() + column_start[c], last = order.begin() + column_start[c + 1];
      if (last - first < 2) continue;
      if (!frame) {
        std::sort(first, last,
                  [&](uint32_t a, uint32_t b) { return z_of[a] < z_of[b] || (z_of[a] == z_of[b] && a < b); });
        continue;
      }
      // The codes of one column at a time: no code array over the whole cloud.
      keyed.clear();
      for (auto it = first; it != last; ++it) keyed.push_back({z_of[*it], frame->code(points[*it]), *it});
      std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.z != b.z) return a.z < b.z;
        if (a.code != b.code) return a.code < b.code;
        if (coordinates_before(points[a.k], points[b.k])) return true;
        if (coordinates_before(points[b.k], points[a.k])) return false;
        return a.k < b.k;
      });
      for (std::size_t j = 0; j < keyed.size(); ++j) first[static_cast<std::ptrdiff_t>(j)] = keyed[j].k;
    }
  });

  column_first_.assign(columns + 1, 0);
  cells_.clear();
  for (std::size_t c = 0; c < columns; ++c) {
    column_first_[c] = static_cast<uint32_t>(cells_.size());
    for (uint32_t k = column_start[c]; k < column_start[c + 1]; ++k)
      if (k == column_start[c] || z_of[order[k]] != z_of[order[k - 1]]) cells_.push_back({z_of[order[k]], k});
  }
  column_first_[columns] = static_cast<uint32_t>(cells_.size());
  cells_.push_back({0, static_cast<uint32_t>(count)});
  cells_.shrink_to_fit();
  z_of = std::vector<int32_t>();

  xs_.resize(count);
  ys_.resize(count);
  zs_.resize(count);
  ids_.resize(count);
  parallel_ranges(count, threads, 50000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Vec3f& p = points[order[k]];
      xs_[k] = p.x, ys_[k] = p.y, zs_[k] = p.z;
      ids_[k] = ids ? ids[order[k]] : order[k];
    }
  });
}

bool RadiusGrid::query_box(const Vec3f& q, int64_t lo[3], int64_t hi[3]) const {
  if (cells_.size() < 2 || !is_finite(q)) return false;
  const double c[3] = {q.x, q.y, q.z};
  for (int a = 0; a < 3; ++a) {
    const double low = (c[a] - reach_ - origin_[a]) * inv_side_[a];
    const double high = (c[a] + reach_ - origin_[a]) * inv_side_[a];
    if (high < 0.0 || low >= static_cast<double>(extent_[a])) return false;
    lo[a] = low > 0.0 ? static_cast<int64_t>(low) : 0;
    hi[a] = std::min<int64_t>(static_cast<int64_t>(high), extent_[a] - 1);
  }
  return true;
}

}  // namespace planeseg
