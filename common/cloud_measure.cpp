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

CloudMeasure measure_cloud(const PointCloud& cloud, const SpatialIndex& index, uint32_t sample_size, uint32_t seed) {
  return measure_sample(cloud, index, seeded_sample(cloud.coords, sample_size, seed));
}

CloudMeasure measure_sample(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& sample) {
  CloudMeasure out;
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const Vec3f& p : cloud.coords) {
    if (!is_finite(p)) continue;
    ++out.finite_points;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  if (out.finite_points > 0)
    out.extent = static_cast<float>(std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                              (hi[2] - lo[2]) * (hi[2] - lo[2])));
  out.sample_size_used = static_cast<uint32_t>(sample.size());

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
  std::vector<float> radius_of(visit.size(), 0.0f), scatter_of(visit.size(), -1.0f);
  auto measure_range = [&](std::size_t begin, std::size_t end) {
    uint32_t ids[kDuplicateReach];
    float dist2[kDuplicateReach];
    for (std::size_t v = begin; v < end; ++v) {
      const Vec3f& p = cloud.coords[visit[v]];
      if (index.knn(p, kNeighbours, ids, dist2) != kNeighbours) continue;
      std::size_t distinct = 0;
      float radius2 = distinct_radius2(cloud.coords, ids, dist2, kNeighbours, distinct);
      if (distinct < kNeighbours) {
        const std::size_t found = index.knn(p, kDuplicateReach, ids, dist2);
        radius2 = distinct_radius2(cloud.coords, ids, dist2, found, distinct);
      }
      const float radius = std::sqrt(radius2);
      if (!(radius > 0.0f)) continue;  // a stack of duplicates says nothing about the spacing
      radius_of[v] = radius;
      // Offsets from p in double keep far-from-origin clouds exact; the plane fit is about their mean.
      Eigen::Matrix<double, kNeighbours, 3> d;
      for (std::size_t k = 0; k < kNeighbours; ++k) {
        const Vec3f& q = cloud.coords[ids[k]];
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
      if (!(spread[1] >= kLinearSpread * spread[2])) continue;
      const double smallest = std::max(spread[0], 0.0);
      // A plane fitted to k points takes three degrees of freedom from their scatter.
      scatter_of[v] = static_cast<float>(std::sqrt(smallest / static_cast<double>(kNeighbours - 3)));
    }
  };
  parallel_ranges(visit.size(), hardware_threads(), 2000, measure_range);

  std::vector<float> radii, scatter;
  radii.reserve(visit.size());
  scatter.reserve(visit.size());
  for (std::size_t v = 0; v < visit.size(); ++v) {
    if (!(radius_of[v] > 0.0f)) continue;
    radii.push_back(radius_of[v]);
    if (scatter_of[v] >= 0.0f) scatter.push_back(scatter_of[v]);
  }
  // On an even planar grid the radius of k points covers k spacings squared: pi r^2 = k s^2.
  const double to_spacing = std::sqrt(kPi / static_cast<double>(kNeighbours));
  out.spacing = static_cast<float>(quantile_in_place(radii, 0.5) * to_spacing);
  out.spacing_upper = static_cast<float>(quantile_in_place(radii, 0.9) * to_spacing);
  out.noise = quantile_in_place(scatter, 0.25);
  return out;
}

CloudMeasure measure_cloud(const PointCloud& cloud, uint32_t sample_size, uint32_t seed) {
  const SpatialIndex index(cloud);
  return measure_cloud(cloud, index, sample_size, seed);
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
    for (int a = 0; a < 3; ++a)
      g[a] = static_cast<int64_t>(std::clamp(std::floor((c[a] - lo[a]) / cell), 0.0, static_cast<double>(kCellMask)));
    return (static_cast<uint64_t>(g[0]) << 42) | (static_cast<uint64_t>(g[1]) << 21) | static_cast<uint64_t>(g[2]);
  };
  // Only the cells the sample falls in are measured; every point of those cells counts.
  std::unordered_map<uint64_t, uint32_t> slot_of;
  std::vector<uint32_t> sample_slot(sample.size());
  for (std::size_t k = 0; k < sample.size(); ++k) {
    int64_t g[3];
    const auto [it, fresh] = slot_of.try_emplace(cell_of(coords[sample[k]], g), static_cast<uint32_t>(slot_of.size()));
    sample_slot[k] = it->second;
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
      const auto it = slot_of.find(cell_of(coords[i], g));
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
