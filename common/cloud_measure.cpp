#include "common/cloud_measure.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <unordered_map>

#include "common/angles.hpp"
#include "common/parallel_ranges.hpp"
#include "common/random_draw.hpp"

namespace planeseg {

std::vector<uint32_t> seeded_sample(const std::vector<Vec3f>& coords, uint32_t sample_size, uint32_t seed) {
  const std::size_t n = coords.size();
  std::size_t finite = 0;
  for (const Vec3f& p : coords) finite += is_finite(p);
  std::vector<uint32_t> sample;
  if (finite == 0) return sample;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937 engine(seed);
  for (uint32_t i = 1; i < n; ++i) {
    const uint32_t j = uniform_below(engine, i + 1);
    if (j != i) std::swap(order[i], order[j]);
  }
  const std::size_t wanted = std::max<std::size_t>(std::min<std::size_t>(finite, sample_size), 1);
  sample.reserve(wanted);
  for (uint32_t i : order) {
    if (sample.size() == wanted) break;
    if (is_finite(coords[i])) sample.push_back(i);
  }
  return sample;
}

float quantile_in_place(std::vector<float>& values, double q) {
  if (values.empty()) return 0.0f;
  const double clamped = std::clamp(q, 0.0, 1.0);
  const auto rank = static_cast<std::size_t>(std::llround(clamped * static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

namespace {

constexpr std::size_t kNeighbours = 16;  // the point itself included
constexpr double kLinearSpread = 0.1;    // second spread below this share of the first: a line
// Neighbours searched when the 16 nearest repeat positions (a scan that stores every return twice).
constexpr std::size_t kDuplicateReach = 64;

/// Squared radius holding the kNeighbours nearest distinct positions among the n found (sorted
/// by distance): a point repeated at one position counts once, since the repeats would make
/// the spacing look finer than the surface is sampled. With fewer distinct positions it is the
/// radius of those found, scaled to what kNeighbours would take on an even plane; the count
/// of distinct positions goes to distinct.
float distinct_radius2(const std::vector<Vec3f>& coords, const uint32_t* ids, const float* dist2, std::size_t n,
                       std::size_t& distinct) {
  distinct = 0;
  for (std::size_t j = 0; j < n; ++j) {
    bool repeat = false;
    // Repeats of one position lie at exactly the same distance, right before j.
    for (std::size_t i = j; i-- > 0 && dist2[i] == dist2[j];) {
      const Vec3f& a = coords[ids[i]];
      const Vec3f& b = coords[ids[j]];
      if (a.x == b.x && a.y == b.y && a.z == b.z) {
        repeat = true;
        break;
      }
    }
    if (!repeat && ++distinct == kNeighbours) return dist2[j];
  }
  if (distinct < 2 || n == 0) return 0.0f;
  return dist2[n - 1] * static_cast<float>(kNeighbours) / static_cast<float>(distinct);
}

}  // namespace

namespace {

/// What one sampled point tells: the radius of its kNeighbours nearest distinct positions (0:
/// none) and the scatter about their plane (negative: not measured).
struct PointMeasure {
  float radius = 0.0f;
  float scatter = -1.0f;
};

/// Measures the sampled point p from its nearest points: knn(k, ids, dist2) fills up to k
/// (at most kDuplicateReach) nearest points of p in ascending distance and returns how many.
template <class Knn>
PointMeasure measure_point(const std::vector<Vec3f>& coords, const Vec3f& p, const Knn& knn) {
  PointMeasure out;
  uint32_t ids[kDuplicateReach];
  float dist2[kDuplicateReach];
  if (knn(kNeighbours, ids, dist2) != kNeighbours) return out;
  std::size_t distinct = 0;
  float radius2 = distinct_radius2(coords, ids, dist2, kNeighbours, distinct);
  if (distinct < kNeighbours) {
    const std::size_t found = knn(kDuplicateReach, ids, dist2);
    radius2 = distinct_radius2(coords, ids, dist2, found, distinct);
  }
  const float radius = std::sqrt(radius2);
  if (!(radius > 0.0f)) return out;  // a stack of duplicates says nothing about the spacing
  out.radius = radius;
  // Offsets from p in double keep far-from-origin clouds exact; the plane fit is about their mean.
  Eigen::Matrix<double, kNeighbours, 3> d;
  for (std::size_t k = 0; k < kNeighbours; ++k) {
    const Vec3f& q = coords[ids[k]];
    d(static_cast<Eigen::Index>(k), 0) = static_cast<double>(q.x) - p.x;
    d(static_cast<Eigen::Index>(k), 1) = static_cast<double>(q.y) - p.y;
    d(static_cast<Eigen::Index>(k), 2) = static_cast<double>(q.z) - p.z;
  }
  const Eigen::RowVector3d mean = d.colwise().mean();
  d.rowwise() -= mean;
  const Eigen::Matrix3d cov = d.transpose() * d;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov, Eigen::EigenvaluesOnly);
  const Eigen::Vector3d& spread = solver.eigenvalues();
  // Neighbours along one scan line (the dense rings of a terrestrial scanner) fit every
  // plane through that line: they say nothing about the noise.
  if (!(spread[1] >= kLinearSpread * spread[2])) return out;
  const double smallest = std::max(spread[0], 0.0);
  // A plane fitted to k points takes three degrees of freedom from their scatter.
  out.scatter = static_cast<float>(std::sqrt(smallest / static_cast<double>(kNeighbours - 3)));
  return out;
}

/// The finite points' count and bounds (lowest corner and largest side) into out.extent.
struct FiniteBounds {
  std::size_t finite = 0;
  double lo[3] = {INFINITY, INFINITY, INFINITY};
  double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
};

FiniteBounds finite_bounds(const std::vector<Vec3f>& coords) {
  FiniteBounds b;
  for (const Vec3f& p : coords) {
    if (!is_finite(p)) continue;
    ++b.finite;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = std::min(b.lo[a], c[a]);
      b.hi[a] = std::max(b.hi[a], c[a]);
    }
  }
  return b;
}

/// The measure of the cloud from the measures of its sampled points.
CloudMeasure summarise(const FiniteBounds& b, std::size_t sampled, const std::vector<PointMeasure>& measures) {
  CloudMeasure out;
  out.finite_points = b.finite;
  if (b.finite > 0) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) sum += (b.hi[a] - b.lo[a]) * (b.hi[a] - b.lo[a]);
    out.extent = static_cast<float>(std::sqrt(sum));
  }
  out.sample_size_used = static_cast<uint32_t>(sampled);
  std::vector<float> radii, scatter;
  radii.reserve(measures.size());
  scatter.reserve(measures.size());
  for (const PointMeasure& m : measures) {
    if (!(m.radius > 0.0f)) continue;
    radii.push_back(m.radius);
    if (m.scatter >= 0.0f) scatter.push_back(m.scatter);
  }
  // On an even planar grid the radius of k points covers k spacings squared: pi r^2 = k s^2.
  const double to_spacing = std::sqrt(kPi / static_cast<double>(kNeighbours));
  out.spacing = static_cast<float>(quantile_in_place(radii, 0.5) * to_spacing);
  out.spacing_upper = static_cast<float>(quantile_in_place(radii, 0.9) * to_spacing);
  out.noise = quantile_in_place(scatter, 0.25);
  return out;
}

/// First cube side of the local search, in radii of 16 points estimated from the sample alone.
constexpr double kFirstSideMargin = 1.5;
/// How much farther a search that found no point within reach looks in the next round.
constexpr double kWidening = 4.0;

/// The finite points of the 27 cubes of the given side around each of some centres (cubes
/// anchored at the lowest corner), bucketed by a hash of their cube. A bucket may hold points
/// of other cubes too (a search sorts them out by distance); the points of no centre's cubes
/// are left out, so that the buckets cost in proportion to what the centres need.
class CubeBuckets {
 public:
  CubeBuckets(const std::vector<Vec3f>& coords, const double lo[3], double side, const std::vector<Vec3f>& centres,
              std::size_t threads)
      : side_(side), inverse_(1.0 / side) {
    for (int a = 0; a < 3; ++a) lo_[a] = lo[a];
    // About one bucket in eight marked: few points of other cubes share the marked ones.
    int bits = 10;
    while ((std::size_t{1} << bits) < 8 * 27 * centres.size() && bits < 30) ++bits;
    mask_ = (uint64_t{1} << bits) - 1;
    marked_.assign((std::size_t{1} << bits) / 64, 0);
    for (const Vec3f& c : centres) {
      int64_t g[3];
      cube_of(c, g);
      uint64_t around[27];
      buckets_around(g, around);
      for (uint64_t b : around) marked_[b / 64] |= uint64_t{1} << (b % 64);
    }
    rank_.resize(marked_.size());
    uint32_t slots = 0;
    for (std::size_t w = 0; w < marked_.size(); ++w) {
      rank_[w] = slots;
      slots += static_cast<uint32_t>(__builtin_popcountll(marked_[w]));
    }
    const std::size_t n = coords.size();
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> slot_of(n);
    parallel_ranges(n, threads, 50000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        slot_of[i] = kNone;
        if (!is_finite(coords[i])) continue;
        int64_t g[3];
        cube_of(coords[i], g);
        slot_of[i] = slot(bucket(g[0], g[1], g[2]));
      }
    });
    start_.assign(static_cast<std::size_t>(slots) + 1, 0);
    for (uint32_t b : slot_of)
      if (b != kNone) ++start_[b + 1];
    for (std::size_t b = 0; b < slots; ++b) start_[b + 1] += start_[b];
    rows_.resize(start_.back());
    points_.resize(start_.back());
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (slot_of[i] == kNone) continue;
      const uint32_t at = fill[slot_of[i]]++;
      rows_[at] = static_cast<uint32_t>(i);
      points_[at] = coords[i];
    }
  }

  double side() const { return side_; }

  /// The cube of a finite point of the cloud (never below the lowest corner, so truncation floors).
  void cube_of(const Vec3f& p, int64_t g[3]) const {
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) g[a] = static_cast<int64_t>((c[a] - lo_[a]) * inverse_);
  }

  /// Distance from p in cube g to the nearest face of the 27 cubes around g.
  double reach(const Vec3f& p, const int64_t g[3]) const {
    const double c[3] = {p.x, p.y, p.z};
    double out = INFINITY;
    for (int a = 0; a < 3; ++a) {
      const double low = lo_[a] + static_cast<double>(g[a] - 1) * side_;
      out = std::min({out, c[a] - low, low + 3.0 * side_ - c[a]});
    }
    return out;
  }

  /// Calls visit(row, point) for every point of the 27 cubes around the cube g of a centre,
  /// each once (and for some points of other cubes).
  template <class Visit>
  void for_each_around(const int64_t g[3], const Visit& visit) const {
    uint64_t around[27];
    buckets_around(g, around);
    std::sort(around, around + 27);
    for (int k = 0; k < 27; ++k) {
      if (k > 0 && around[k] == around[k - 1]) continue;
      const uint32_t b = slot(around[k]);
      for (uint32_t j = start_[b]; j < start_[b + 1]; ++j) visit(rows_[j], points_[j]);
    }
  }

 private:
  uint64_t bucket(int64_t x, int64_t y, int64_t z) const {
    const uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                       static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                       static_cast<uint64_t>(z) * 0x165667B19E3779F9ull;
    return splitmix64_finalise(h) & mask_;
  }
  void buckets_around(const int64_t g[3], uint64_t out[27]) const {
    int k = 0;
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dz = -1; dz <= 1; ++dz) out[k++] = bucket(g[0] + dx, g[1] + dy, g[2] + dz);
  }
  /// The slot of a marked bucket (its rank among them), or UINT32_MAX.
  uint32_t slot(uint64_t b) const {
    const uint64_t word = marked_[b / 64], bit = uint64_t{1} << (b % 64);
    if (!(word & bit)) return UINT32_MAX;
    return rank_[b / 64] + static_cast<uint32_t>(__builtin_popcountll(word & (bit - 1)));
  }

  double lo_[3] = {0, 0, 0};
  double side_ = 1.0;
  double inverse_ = 1.0;
  uint64_t mask_ = 0;
  std::vector<uint64_t> marked_;  ///< one bit per bucket: around a centre
  std::vector<uint32_t> rank_;    ///< marked buckets in the words before each
  std::vector<uint32_t> start_;   ///< first position in rows_ of each marked bucket, and the end
  std::vector<uint32_t> rows_;    ///< row indices bucket by bucket, ascending inside each
  std::vector<Vec3f> points_;     ///< their coordinates, read in order by a search
};

}  // namespace

CloudMeasure measure_cloud(const PointCloud& cloud, const SpatialIndex& index, uint32_t sample_size, uint32_t seed) {
  return measure_sample(cloud, index, seeded_sample(cloud.coords, sample_size, seed));
}

CloudMeasure measure_sample(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& sample) {
  // Each sampled point is measured on its own into its slot, in the tree's spatial order so
  // that consecutive searches stay in nearby memory, on every core: the slots, and so the
  // quantiles, are the same for any order and thread count.
  std::vector<uint32_t> rank(cloud.size(), 0);
  {
    const std::vector<uint32_t> order = index.spatial_order();
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<uint32_t>(k);
  }
  std::vector<uint32_t> visit(sample);
  std::sort(visit.begin(), visit.end(), [&rank](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
  std::vector<PointMeasure> measures(visit.size());
  parallel_ranges(visit.size(), hardware_threads(), 2000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) {
      const Vec3f& p = cloud.coords[visit[v]];
      measures[v] = measure_point(
          cloud.coords, p, [&](std::size_t k, uint32_t* ids, float* dist2) { return index.knn(p, k, ids, dist2); });
    }
  });
  return summarise(finite_bounds(cloud.coords), sample.size(), measures);
}

CloudMeasure measure_sample_locally(const PointCloud& cloud, const std::vector<uint32_t>& sample) {
  const std::vector<Vec3f>& coords = cloud.coords;
  const FiniteBounds bounds = finite_bounds(coords);
  const std::size_t m = sample.size();
  std::vector<PointMeasure> measures(m);
  if (m == 0) return summarise(bounds, m, measures);
  const std::size_t threads = hardware_threads();
  const double span = std::max({bounds.hi[0] - bounds.lo[0], bounds.hi[1] - bounds.lo[1], bounds.hi[2] - bounds.lo[2]});

  // The first cubes from the sample itself: its 16 nearest sampled points lie sqrt(rows /
  // sample) times as far as the cloud's 16 nearest points on a surface.
  std::vector<double> wanted(m, 0.0);  // cube side each pending sampled point wants
  {
    PointCloud sampled;
    sampled.coords.reserve(m);
    for (uint32_t i : sample) sampled.coords.push_back(coords[i]);
    const SpatialIndex index(sampled);
    const std::size_t k = std::min(kNeighbours, m);
    const double share = kFirstSideMargin * std::sqrt(static_cast<double>(m) /
                                                      static_cast<double>(std::max<std::size_t>(bounds.finite, 1)));
    parallel_ranges(m, threads, 2000, [&](std::size_t begin, std::size_t end) {
      uint32_t ids[kNeighbours];
      float dist2[kNeighbours];
      for (std::size_t s = begin; s < end; ++s) {
        const std::size_t found = index.knn(sampled.coords[s], k, ids, dist2);
        wanted[s] = found > 0 ? share * std::sqrt(static_cast<double>(dist2[found - 1])) : 0.0;
      }
    });
  }
  // Cube sides go by powers of two from the median first side, none finer than a quarter of
  // it (in the dense parts of a scan) nor than a millionth of the cloud (a stack of repeated
  // points wants none), and none coarser at first (the sparse parts search again).
  double base = 0.0;
  {
    std::vector<double> sides(wanted);
    std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(m / 2), sides.end());
    base = std::max(sides[m / 2], span > 0.0 ? std::ldexp(span, -20) : 1.0);
  }
  constexpr int kFinest = -2;
  // With cubes wider than the cloud, every point is around every point: any search is exact.
  const int whole_level = span > 0.0 ? std::max(0, std::ilogb(span / base) + 1) : 0;
  auto level_for = [&](double side) {
    int level = kFinest;
    while (level < whole_level && std::ldexp(base, level) < side) ++level;
    return level;
  };
  std::vector<int> level(m);
  for (std::size_t s = 0; s < m; ++s) level[s] = std::min(level_for(wanted[s]), 0);

  // Rounds: the points around each pending sampled point are bucketed by cubes of its level's
  // side, and each searches the 27 cubes around its own. Only points nearer than the faces of
  // those cubes count: a search that finds as many as it wants is exact; any other waits for a
  // round of cubes wide enough to hold them.
  std::vector<uint32_t> pending(m);
  std::iota(pending.begin(), pending.end(), 0u);
  while (!pending.empty()) {
    // A level of few points searches with the next wider one: each level costs a pass over the cloud.
    std::sort(pending.begin(), pending.end(),
              [&](uint32_t a, uint32_t b) { return level[a] != level[b] ? level[a] < level[b] : a < b; });
    const std::size_t few = std::max<std::size_t>(1, pending.size() / 20);
    std::vector<uint32_t> group, next;
    for (std::size_t j = 0; j < pending.size(); ++j) {
      group.push_back(pending[j]);
      const bool last = j + 1 == pending.size();
      if (!last && (level[pending[j + 1]] == level[pending[j]] || group.size() < few)) continue;
      const int lv = level[pending[j]];
      const double side = std::ldexp(base, lv);
      const bool whole = lv >= whole_level;
      std::vector<Vec3f> centres;
      centres.reserve(group.size());
      for (uint32_t s : group) centres.push_back(coords[sample[s]]);
      const CubeBuckets buckets(coords, bounds.lo, side, centres, threads);
      std::vector<uint8_t> found(group.size(), 0);
      parallel_ranges(group.size(), threads, 500, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<float, uint32_t>> near;  // (squared distance, row), reused
        for (std::size_t t = begin; t < end; ++t) {
          const uint32_t s = group[t];
          const Vec3f& p = coords[sample[s]];
          int64_t g[3];
          buckets.cube_of(p, g);
          // Any point outside the 27 cubes lies at least this far from p (less a rounding margin).
          const double reach = whole ? INFINITY : buckets.reach(p, g);
          const auto reach2 = static_cast<float>(reach * reach * (1.0 - 1e-5));
          // The nearest kDuplicateReach points within reach, as a heap with the farthest on top
          // while it fills (the cubes around a point in a dense part may hold thousands).
          near.clear();
          buckets.for_each_around(g, [&](uint32_t row, const Vec3f& q) {
            const float ex = p.x - q.x, ey = p.y - q.y, ez = p.z - q.z;
            const std::pair<float, uint32_t> item((ex * ex + ey * ey) + ez * ez, row);
            if (!(item.first < reach2)) return;
            if (near.size() < kDuplicateReach) {
              near.push_back(item);
              std::push_heap(near.begin(), near.end());
            } else if (item < near.front()) {
              std::pop_heap(near.begin(), near.end());
              near.back() = item;
              std::push_heap(near.begin(), near.end());
            }
          });
          std::sort_heap(near.begin(), near.end());
          std::size_t short_of = 0;  // how many a search wanted that found fewer within reach
          const PointMeasure measure = measure_point(coords, p, [&](std::size_t k, uint32_t* ids, float* dist2) {
            const std::size_t got = std::min(k, near.size());
            for (std::size_t u = 0; u < got; ++u) ids[u] = near[u].second, dist2[u] = near[u].first;
            if (got < k && !whole) short_of = std::max(short_of, k);
            return got;
          });
          if (short_of == 0) {
            measures[s] = measure;
            found[t] = 1;
            continue;
          }
          // On a surface, sqrt(wanted / found) times the reach holds the wanted points.
          const double grow = near.empty()
                                  ? kWidening
                                  : 1.2 * std::sqrt(static_cast<double>(short_of) / static_cast<double>(near.size()));
          level[s] = std::max(lv + 1, level_for(reach * std::max(grow, 1.5)));
        }
      });
      for (std::size_t t = 0; t < group.size(); ++t)
        if (!found[t]) next.push_back(group[t]);
      group.clear();
    }
    pending.swap(next);
  }
  return summarise(bounds, m, measures);
}

CloudMeasure measure_sample_of_size(const PointCloud& cloud, const std::vector<uint32_t>& sample) {
  std::size_t finite = 0;
  for (const Vec3f& p : cloud.coords) finite += is_finite(p);
  if (finite >= kLocalMeasureFrom) return measure_sample_locally(cloud, sample);
  const SpatialIndex index(cloud);
  return measure_sample(cloud, index, sample);
}

CloudMeasure measure_cloud(const PointCloud& cloud, uint32_t sample_size, uint32_t seed) {
  return measure_sample_of_size(cloud, seeded_sample(cloud.coords, sample_size, seed));
}

namespace {

constexpr uint32_t kMinCellPoints = 8;
constexpr double kCellLineShare = 0.15;  // spread across under this share of the side: a line
constexpr uint64_t kCellMask = (1u << 21) - 1;

}  // namespace

float cell_noise(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& sample, float side, double q) {
  if (!(side > 0.0f) || sample.empty()) return 0.0f;
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const Vec3f& p : coords) {
    if (!is_finite(p)) continue;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  // Keys pack 21 bits per axis: a cloud of more cells than that gets coarser cells instead.
  const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const double cell = std::max(static_cast<double>(side), span / static_cast<double>(kCellMask));
  auto cell_of = [&](const Vec3f& p, int64_t g[3]) {
    const double c[3] = {p.x, p.y, p.z};
    // Finite points lie at or above the lowest corner: truncation floors.
    for (int a = 0; a < 3; ++a)
      g[a] = std::min(static_cast<int64_t>((c[a] - lo[a]) / cell), static_cast<int64_t>(kCellMask));
    return (static_cast<uint64_t>(g[0]) << 42) | (static_cast<uint64_t>(g[1]) << 21) | static_cast<uint64_t>(g[2]);
  };
  // One bit per hash of a measured cell: most points fall in no measured cell, and the bit
  // tells so without a look-up in the map.
  std::vector<uint64_t> measured(std::size_t{1} << 14, 0);
  auto bit_of = [](uint64_t key) { return static_cast<std::size_t>(splitmix64_finalise(key) >> 44); };
  // Only the cells the sample falls in are measured; every point of those cells counts.
  std::unordered_map<uint64_t, uint32_t> slot_of;
  std::vector<uint32_t> sample_slot(sample.size());
  for (std::size_t k = 0; k < sample.size(); ++k) {
    int64_t g[3];
    const uint64_t key = cell_of(coords[sample[k]], g);
    const auto [it, fresh] = slot_of.try_emplace(key, static_cast<uint32_t>(slot_of.size()));
    sample_slot[k] = it->second;
    measured[bit_of(key) / 64] |= uint64_t{1} << (bit_of(key) % 64);
  }
  const std::size_t slots = slot_of.size();
  const std::size_t threads = hardware_threads();
  // The points of the measured cells, listed cell by cell.
  constexpr uint32_t kNone = 0xffffffffu;
  std::vector<uint32_t> slot_of_point(coords.size(), kNone);
  parallel_ranges(coords.size(), threads, 50000, [&](std::size_t begin, std::size_t end) {
    int64_t g[3];
    for (std::size_t i = begin; i < end; ++i) {
      if (!is_finite(coords[i])) continue;
      const uint64_t key = cell_of(coords[i], g);
      if (!(measured[bit_of(key) / 64] >> (bit_of(key) % 64) & 1)) continue;
      const auto it = slot_of.find(key);
      if (it != slot_of.end()) slot_of_point[i] = it->second;
    }
  });
  std::vector<uint32_t> start(slots + 1, 0);
  for (uint32_t slot : slot_of_point)
    if (slot != kNone) ++start[slot + 1];
  for (std::size_t c = 0; c < slots; ++c) start[c + 1] += start[c];
  std::vector<uint32_t> members(start[slots]);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < coords.size(); ++i)
      if (slot_of_point[i] != kNone) members[fill[slot_of_point[i]]++] = static_cast<uint32_t>(i);
  }
  slot_of_point = std::vector<uint32_t>();
  // Each cell's plane is fitted twice: the second time to its points within three robust
  // deviations (1.4826 x the median absolute distance) of the first, so that a few points of
  // clutter or of another surface in the cell do not pass for noise, as the plane check's own
  // cells do.
  std::vector<float> rms_of(slots, -1.0f);
  const double line2 = (kCellLineShare * cell) * (kCellLineShare * cell);
  parallel_ranges(slots, threads, 256, [&](std::size_t begin, std::size_t end) {
    std::vector<Eigen::Vector3d> offsets;
    std::vector<double> residuals, scratch;
    for (std::size_t c = begin; c < end; ++c) {
      const uint32_t count = start[c + 1] - start[c];
      if (count < kMinCellPoints) continue;
      offsets.clear();
      int64_t g[3];
      cell_of(coords[members[start[c]]], g);
      // Offsets from the cell's corner keep the sums exact however far the cloud is from 0.
      const Eigen::Vector3d corner(lo[0] + g[0] * cell, lo[1] + g[1] * cell, lo[2] + g[2] * cell);
      for (uint32_t k = start[c]; k < start[c + 1]; ++k) {
        const Vec3f& p = coords[members[k]];
        offsets.emplace_back(Eigen::Vector3d(p.x, p.y, p.z) - corner);
      }
      auto fit = [&](const std::vector<char>* keep, Eigen::Vector3d& mean, Eigen::Vector3d& normal,
                     Eigen::Vector3d& spread) {
        double n = 0.0;
        mean.setZero();
        for (std::size_t k = 0; k < offsets.size(); ++k)
          if (!keep || (*keep)[k]) mean += offsets[k], n += 1.0;
        mean /= n;
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (std::size_t k = 0; k < offsets.size(); ++k)
          if (!keep || (*keep)[k]) scatter.noalias() += (offsets[k] - mean) * (offsets[k] - mean).transpose();
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
        spread = solver.eigenvalues().cwiseMax(0.0);
        normal = solver.eigenvectors().col(0);
        return n;
      };
      Eigen::Vector3d mean, normal, spread;
      fit(nullptr, mean, normal, spread);
      residuals.clear();
      for (const Eigen::Vector3d& d : offsets) residuals.push_back(std::fabs(normal.dot(d - mean)));
      scratch.assign(residuals.begin(), residuals.end());
      const std::size_t mid = scratch.size() / 2;
      std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), scratch.end());
      const double bound = 3.0 * 1.4826 * scratch[mid];
      std::vector<char> keep(offsets.size());
      std::size_t kept = 0;
      for (std::size_t k = 0; k < offsets.size(); ++k) kept += (keep[k] = residuals[k] <= bound);
      if (kept < kMinCellPoints) continue;
      const double n = fit(&keep, mean, normal, spread);
      if (!(spread[1] >= n * line2)) continue;
      rms_of[c] = static_cast<float>(std::sqrt(spread[0] / (n - 3.0)));
    }
  });
  std::vector<float> values;
  values.reserve(sample.size());
  for (uint32_t slot : sample_slot)
    if (rms_of[slot] >= 0.0f) values.push_back(rms_of[slot]);
  return quantile_in_place(values, q);
}

}  // namespace planeseg
