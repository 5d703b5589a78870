#include "growing/plane_check.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/angles.hpp"
#include "common/parallel_ranges.hpp"
#include "common/union_find.hpp"

namespace planeseg {

namespace {

using Vec3d = Eigen::Vector3d;

Vec3d to_double(const Vec3f& p) { return {p.x, p.y, p.z}; }

/// Count, sum and sum of outer products of points taken relative to a reference point.
struct Moments {
  double count = 0.0;
  Vec3d sum = Vec3d::Zero();
  Eigen::Matrix3d outer = Eigen::Matrix3d::Zero();

  void add(const Vec3d& x) {
    count += 1.0;
    sum += x;
    outer.noalias() += x * x.transpose();
  }
  void add(const Moments& m) {
    count += m.count;
    sum += m.sum;
    outer += m.outer;
  }
  Vec3d mean() const { return sum / count; }
  /// Sum of squared distances to the plane through c with unit normal n.
  double squared_distances(const Vec3d& n, const Vec3d& c) const {
    const double nc = n.dot(c);
    return std::max(0.0, n.dot(outer * n) - 2.0 * nc * n.dot(sum) + count * nc * nc);
  }
};

/// Plane of a set of moments: eigenvalues of the scatter about the mean (sums, ascending).
struct Fit {
  Vec3d centroid = Vec3d::Zero();
  Vec3d normal = Vec3d::UnitZ();
  Vec3d spread = Vec3d::Zero();
};

Fit fit(const Moments& m) {
  Fit f;
  if (m.count <= 0.0) return f;
  f.centroid = m.mean();
  const Eigen::Matrix3d scatter = m.outer - m.count * f.centroid * f.centroid.transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  f.spread = solver.eigenvalues().cwiseMax(0.0);
  f.normal = solver.eigenvectors().col(0).normalized();
  return f;
}

constexpr double kMinCellPoints = 8.0;

double median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

/// Width of a point set across its longest in-plane direction: sqrt(12 x variance) is the
/// side of a uniformly filled strip.
double minor_width(const Fit& f, double count) { return std::sqrt(12.0 * f.spread[1] / std::max(count, 1.0)); }

/// The cells of one region: points grouped by a cubic grid anchored at the region's box.
class RegionCells {
 public:
  RegionCells(const std::vector<Vec3f>& coords, double side) : coords_(coords), side_(side) {}

  void build(const std::vector<uint32_t>& points) {
    index_.clear();
    cells_.clear();
    keys_.clear();
    cell_of_.assign(points.size(), 0);
    Vec3d lo = Vec3d::Constant(std::numeric_limits<double>::max());
    Vec3d hi = -lo;
    origin_ = Vec3d::Zero();
    for (uint32_t p : points) {
      const Vec3d x = to_double(coords_[p]);
      lo = lo.cwiseMin(x);
      hi = hi.cwiseMax(x);
      origin_ += x;
    }
    origin_ /= static_cast<double>(std::max<std::size_t>(points.size(), 1));
    lo_ = lo;
    // Keys pack 21 bits per axis: a huge region gets coarser cells rather than colliding keys.
    const double span = (hi - lo).maxCoeff();
    cell_side_ = std::max(side_, span / double((1u << 20)));
    for (std::size_t k = 0; k < points.size(); ++k) {
      const Vec3d x = to_double(coords_[points[k]]);
      const uint64_t key = key_of(x);
      auto [it, fresh] = index_.try_emplace(key, static_cast<uint32_t>(cells_.size()));
      if (fresh) {
        cells_.emplace_back();
        keys_.push_back(key);
      }
      cells_[it->second].add(x - origin_);
      cell_of_[k] = it->second;
    }
    fits_.resize(cells_.size());
    for (std::size_t c = 0; c < cells_.size(); ++c) fits_[c] = fit(cells_[c]);
    refit_without_outliers(points);
  }

  /// Calls visit(k) for every member position k of cell c.
  template <class Visit>
  void for_each_member(std::size_t c, Visit&& visit) const {
    for (uint32_t i = start_[c]; i < start_[c + 1]; ++i) visit(order_[i]);
  }

  /// Whether member k was left out of its cell's statistics as an outlier.
  bool outlier(std::size_t k) const { return outlier_[k] != 0; }

  std::size_t size() const { return cells_.size(); }
  const Moments& moments(std::size_t c) const { return cells_[c]; }
  const Fit& cell_fit(std::size_t c) const { return fits_[c]; }
  uint32_t cell_of(std::size_t k) const { return cell_of_[k]; }
  const Vec3d& origin() const { return origin_; }
  double cell_side() const { return cell_side_; }

  /// Whether the cell has enough points for its own plane; its noise variance then.
  /// Points along one line (a scan line crossing the cell) leave the plane free to turn
  /// about it: such a cell needs a spread across of at least 15 % of its side.
  bool flat_fit(std::size_t c) const {
    return cells_[c].count >= kMinCellPoints &&
           fits_[c].spread[1] >= cells_[c].count * (0.15 * cell_side_) * (0.15 * cell_side_);
  }
  double noise_variance(std::size_t c) const { return fits_[c].spread[0] / (cells_[c].count - 3.0); }

  /// Calls visit(cell) for the cells sharing a face, edge or corner with c.
  template <class Visit>
  void for_each_neighbour(std::size_t c, Visit&& visit) const {
    const uint64_t key = keys_[c];
    const int64_t ix = static_cast<int64_t>(key >> 42), iy = static_cast<int64_t>((key >> 21) & kMask),
                  iz = static_cast<int64_t>(key & kMask);
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dz = -1; dz <= 1; ++dz) {
          if (!dx && !dy && !dz) continue;
          const int64_t x = ix + dx, y = iy + dy, z = iz + dz;
          if (x < 0 || y < 0 || z < 0 || x > int64_t(kMask) || y > int64_t(kMask) || z > int64_t(kMask)) continue;
          const auto it = index_.find((uint64_t(x) << 42) | (uint64_t(y) << 21) | uint64_t(z));
          if (it != index_.end()) visit(it->second);
        }
  }

 private:
  static constexpr uint64_t kMask = (1u << 21) - 1;

  /// A cell's plane and noise come from its points within three robust deviations (1.4826 x
  /// the median absolute distance) of its first fit, so that a few scattered points that
  /// joined the region within its wide tolerance do not pass for noise or for a tilt.
  void refit_without_outliers(const std::vector<uint32_t>& points) {
    const std::size_t n = cells_.size();
    start_.assign(n + 1, 0);
    for (uint32_t c : cell_of_) ++start_[c + 1];
    for (std::size_t c = 0; c < n; ++c) start_[c + 1] += start_[c];
    order_.resize(points.size());
    fill_.assign(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < points.size(); ++k) order_[fill_[cell_of_[k]]++] = static_cast<uint32_t>(k);
    outlier_.assign(points.size(), 0);
    for (std::size_t c = 0; c < n; ++c) {
      if (cells_[c].count < kMinCellPoints) continue;
      const Vec3d normal = fits_[c].normal, centre = fits_[c].centroid;
      residuals_.clear();
      for (uint32_t i = start_[c]; i < start_[c + 1]; ++i)
        residuals_.push_back(std::fabs(normal.dot(to_double(coords_[points[order_[i]]]) - origin_ - centre)));
      abs_scratch_.assign(residuals_.begin(), residuals_.end());
      const double bound = 3.0 * 1.4826 * median(abs_scratch_);
      Moments inliers;
      for (uint32_t i = start_[c]; i < start_[c + 1]; ++i) {
        const uint32_t k = order_[i];
        if (residuals_[i - start_[c]] <= bound) {
          inliers.add(to_double(coords_[points[k]]) - origin_);
        } else {
          outlier_[k] = 1;
        }
      }
      if (inliers.count == cells_[c].count) continue;
      cells_[c] = inliers;
      fits_[c] = fit(inliers);
    }
  }

  uint64_t key_of(const Vec3d& x) const {
    const Vec3d g = ((x - lo_) / cell_side_).array().floor();
    auto axis = [](double v) { return static_cast<uint64_t>(std::clamp(v, 0.0, double(kMask))); };
    return (axis(g.x()) << 42) | (axis(g.y()) << 21) | axis(g.z());
  }

  const std::vector<Vec3f>& coords_;
  double side_;
  double cell_side_ = 1.0;
  Vec3d lo_ = Vec3d::Zero();
  Vec3d origin_ = Vec3d::Zero();
  std::unordered_map<uint64_t, uint32_t> index_;
  std::vector<Moments> cells_;
  std::vector<Fit> fits_;
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> cell_of_;
  std::vector<uint32_t> start_, fill_, order_;
  std::vector<char> outlier_;
  std::vector<double> residuals_, abs_scratch_;
};

/// What the cells say about one set of cells taken as one plane.
struct PlaneEvidence {
  Fit plane;
  double count = 0.0;
  double rms = 0.0;
  double median_tilt2 = 0.0;  ///< median over flat cells of squared tilt / expected squared tilt
  double share = 0.0;         ///< share of the points within the band of the plane
};

class Verdict {
 public:
  Verdict(const std::vector<Vec3f>& coords, const GrowParams& params, const PlaneCheckOptions& options)
      : coords_(coords),
        params_(params),
        options_(options),
        cells_(coords, 2.0 * std::sqrt(static_cast<double>(params.neighbor_radius2()))),
        tilt_floor2_(std::pow(std::sin(degrees_to_radians(static_cast<double>(options.tilt_floor_deg))), 2)) {}

  RegionCells& cells() { return cells_; }

  /// Local noise of the built region: the median noise variance of its flat cells, or the
  /// variance of the whole region when no cell has enough points.
  double local_noise2(const Fit& whole, double count) {
    scratch_.clear();
    for (std::size_t c = 0; c < cells_.size(); ++c)
      if (cells_.flat_fit(c)) scratch_.push_back(cells_.noise_variance(c));
    if (scratch_.empty()) return whole.spread[0] / std::max(count - 3.0, 1.0);
    return median(scratch_);
  }

  /// Appends the noise variances of the built region's flat cells (for the cloud's noise).
  void collect_cell_noise(std::vector<double>& out) const {
    for (std::size_t c = 0; c < cells_.size(); ++c)
      if (cells_.flat_fit(c)) out.push_back(cells_.noise_variance(c));
  }

  /// The evidence for the listed cells as one plane: its plane is refitted twice to the
  /// points of those cells within keep_band local
  /// noises of the previous fit, so that points of a neighbouring surface or scattered points
  /// that joined within the growth tolerance neither tilt it nor count in its RMS.
  PlaneEvidence evidence(const std::vector<uint32_t>& points, const std::vector<uint32_t>& cell_list, double noise2) {
    Moments from_cells;
    for (uint32_t c : cell_list) from_cells.add(cells_.moments(c));
    PlaneEvidence e;
    e.plane = fit(from_cells);
    const double band = options_.keep_band * std::sqrt(noise2);
    double considered = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      Moments near;
      considered = 0.0;
      for (uint32_t c : cell_list) {
        cells_.for_each_member(c, [&](uint32_t k) {
          considered += 1.0;
          const Vec3d x = to_double(coords_[points[k]]) - cells_.origin();
          if (std::fabs(e.plane.normal.dot(x - e.plane.centroid)) <= band) near.add(x);
        });
      }
      if (near.count < 3.0) return e;
      e.plane = fit(near);
      e.count = near.count;
    }
    e.rms = std::sqrt(e.plane.spread[0] / std::max(e.count, 1.0));
    e.share = e.count / std::max(considered, 1.0);
    scratch_.clear();
    for (uint32_t c : cell_list)
      if (cells_.flat_fit(c)) scratch_.push_back(tilt2(c, e.plane.normal, noise2));
    e.median_tilt2 = median(scratch_);
    return e;
  }

  /// Squared sine of the angle between a cell's normal and n, over what noise alone would
  /// give it (the slope variance of a least-squares fit along both in-plane axes) plus a floor.
  double tilt2(std::size_t c, const Vec3d& n, double noise2) const {
    const Fit& f = cells_.cell_fit(c);
    const double cosine = std::min(1.0, std::fabs(f.normal.dot(n)));
    const double expected =
        noise2 * (1.0 / std::max(f.spread[1], 1e-300) + 1.0 / std::max(f.spread[2], 1e-300)) + tilt_floor2_;
    return (1.0 - cosine * cosine) / expected;
  }

  bool is_plane(const PlaneEvidence& e, double noise2, double cloud_noise2, double min_width_cells) const {
    const double rms_bound =
        std::min(options_.rms_factor * std::sqrt(noise2), options_.cloud_noise_factor * std::sqrt(cloud_noise2));
    return e.count >= params_.tau && e.rms <= rms_bound && e.median_tilt2 <= options_.tilt_factor2 &&
           e.share >= options_.min_share && minor_width(e.plane, e.count) >= min_width_cells * cells_.cell_side();
  }

  /// Pieces of a bent region: cells grown from the flattest flat cell outward, each joining
  /// while its points stay within rms_factor local noises of the piece's refitted plane and
  /// its own normal does not tilt away from it.
  std::vector<std::vector<uint32_t>> split(double noise2) {
    const std::size_t n = cells_.size();
    std::vector<uint32_t> seeds;
    for (uint32_t c = 0; c < n; ++c)
      if (cells_.flat_fit(c)) seeds.push_back(c);
    std::sort(seeds.begin(), seeds.end(), [&](uint32_t a, uint32_t b) {
      const double va = cells_.noise_variance(a), vb = cells_.noise_variance(b);
      return va != vb ? va < vb : a < b;
    });
    // A cell's mean squared distance scatters around the noise variance by sqrt(2 / m) of it.
    const double factor2 = options_.rms_factor * options_.rms_factor;
    auto fits_piece = [&](uint32_t c, const Fit& plane) {
      const Moments& m = cells_.moments(c);
      const double bound2 = noise2 * std::max(factor2, 1.0 + 3.0 * std::sqrt(2.0 / m.count));
      if (m.squared_distances(plane.normal, plane.centroid) > bound2 * m.count) return false;
      return !cells_.flat_fit(c) || tilt2(c, plane.normal, noise2) <= 2.0 * options_.tilt_factor2;
    };
    std::vector<char> taken(n, 0);
    std::vector<std::vector<uint32_t>> pieces;
    std::deque<uint32_t> frontier;
    std::vector<uint32_t> refused, retry;
    for (uint32_t seed : seeds) {
      if (taken[seed]) continue;
      taken[seed] = 1;
      std::vector<uint32_t> piece{seed};
      Moments moments = cells_.moments(seed);
      Fit plane = fit(moments);
      frontier.assign(1, seed);
      refused.clear();
      auto take = [&](uint32_t next) {
        taken[next] = 1;
        piece.push_back(next);
        moments.add(cells_.moments(next));
        plane = fit(moments);
        frontier.push_back(next);
      };
      while (!frontier.empty()) {
        while (!frontier.empty()) {
          const uint32_t c = frontier.front();
          frontier.pop_front();
          cells_.for_each_neighbour(c, [&](uint32_t next) {
            if (taken[next]) return;
            if (fits_piece(next, plane)) {
              take(next);
            } else {
              refused.push_back(next);
            }
          });
        }
        // Cells refused against an early, small piece get a second look against its refit.
        retry.swap(refused);
        refused.clear();
        for (uint32_t c : retry) {
          if (taken[c]) continue;
          if (fits_piece(c, plane)) {
            take(c);
          } else {
            refused.push_back(c);
          }
        }
      }
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }

 private:
  const std::vector<Vec3f>& coords_;
  const GrowParams& params_;
  const PlaneCheckOptions& options_;
  RegionCells cells_;
  double tilt_floor2_;
  std::vector<double> scratch_;
};

/// Points of every label below count, bucketed by label (counting sort, index order kept).
std::vector<std::vector<uint32_t>> members_by_label(const std::vector<int32_t>& labels, std::size_t count) {
  std::vector<std::vector<uint32_t>> members(count);
  std::vector<uint32_t> sizes(count, 0);
  for (int32_t l : labels)
    if (l >= 0 && static_cast<std::size_t>(l) < count) ++sizes[l];
  for (std::size_t r = 0; r < count; ++r) members[r].reserve(sizes[r]);
  for (std::size_t p = 0; p < labels.size(); ++p) {
    const int32_t l = labels[p];
    if (l >= 0 && static_cast<std::size_t>(l) < count) members[l].push_back(static_cast<uint32_t>(p));
  }
  return members;
}

/// Joins kept planes that touch (share a voxel of side cell_side) and whose union is still
/// one plane within the noise bound of the larger of their local noises; regions that the
/// growth or the chunks cut apart on one plane become one label again. Renumbers densely in
/// the order of each group's smallest label.
std::vector<double> merge_touching_planes(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels,
                                          std::size_t count, std::vector<double> noise2, double cloud_noise2,
                                          double cell_side, const PlaneCheckOptions& options) {
  const bool scan_noise_known = options.scan_noise > 0.0;
  if (count < 2) return noise2;
  Vec3d lo = Vec3d::Constant(std::numeric_limits<double>::max()), hi = -lo;
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] < 0) continue;
    lo = lo.cwiseMin(to_double(coords[p]));
    hi = hi.cwiseMax(to_double(coords[p]));
  }
  const double side = std::max(cell_side, (hi - lo).maxCoeff() / double(1u << 20));
  constexpr uint64_t kMask = (1u << 21) - 1;
  auto key_of = [&](const Vec3d& x) {
    const Vec3d g = ((x - lo) / side).array().floor();
    auto axis = [](double v) { return static_cast<uint64_t>(std::clamp(v, 0.0, double(kMask))); };
    return (axis(g.x()) << 42) | (axis(g.y()) << 21) | axis(g.z());
  };
  std::vector<Moments> moments(count);
  std::unordered_map<uint64_t, int32_t> first_label;
  std::unordered_set<uint64_t> pairs;
  for (std::size_t p = 0; p < labels.size(); ++p) {
    const int32_t l = labels[p];
    if (l < 0) continue;
    const Vec3d x = to_double(coords[p]) - lo;
    moments[l].add(x);
    const auto [it, fresh] = first_label.try_emplace(key_of(x + lo), l);
    if (!fresh && it->second != l) {
      const uint64_t a = static_cast<uint64_t>(std::min(l, it->second)),
                     b = static_cast<uint64_t>(std::max(l, it->second));
      pairs.insert((a << 32) | b);
    }
  }
  auto union_rms = [](const Moments& a, const Moments& b) {
    Moments both = a;
    both.add(b);
    return std::sqrt(fit(both).spread[0] / both.count);
  };
  std::vector<std::pair<double, uint64_t>> order;
  order.reserve(pairs.size());
  for (uint64_t pair : pairs) order.emplace_back(union_rms(moments[pair >> 32], moments[pair & 0xffffffffu]), pair);
  std::sort(order.begin(), order.end());
  UnionFind groups(count);
  for (const auto& [rms0, pair] : order) {
    const uint32_t a = groups.find(static_cast<uint32_t>(pair >> 32));
    const uint32_t b = groups.find(static_cast<uint32_t>(pair & 0xffffffffu));
    if (a == b) continue;
    const double local2 = std::max(noise2[a], noise2[b]);
    // With a known scan noise, a union within the bound every kept plane is held to is one plane.
    const double bound = scan_noise_known ? options.cloud_noise_factor * std::sqrt(cloud_noise2)
                                          : std::min(options.rms_factor * std::sqrt(local2),
                                                     options.cloud_noise_factor * std::sqrt(cloud_noise2));
    if (union_rms(moments[a], moments[b]) > bound) continue;
    groups.unite(a, b);
    const uint32_t root = groups.find(a), other = root == a ? b : a;
    moments[root].add(moments[other]);
    noise2[root] = local2;
  }
  std::vector<int32_t> dense(count, -1);
  int32_t next = 0;
  for (uint32_t l = 0; l < count; ++l) {
    const uint32_t root = groups.find(l);
    if (dense[root] < 0) dense[root] = next++;
    dense[l] = dense[root];
  }
  for (int32_t& l : labels)
    if (l >= 0) l = dense[l];
  std::vector<double> dense_noise2(static_cast<std::size_t>(next), 0.0);
  for (uint32_t l = 0; l < count; ++l)
    dense_noise2[dense[l]] = std::max(dense_noise2[dense[l]], noise2[groups.find(l)]);
  return dense_noise2;
}

/// Points that a region gave up (off its plane, or in cells of a dropped piece) join the kept
/// plane nearest to them among those with points in the same or a touching voxel, when they
/// lie within its band: the foot of a wall that the ground's wide tolerance took, then lost.
void adopt_given_up_points(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels,
                           const std::vector<uint32_t>& given_up, const std::vector<double>& noise2, double cell_side,
                           const PlaneCheckOptions& options) {
  const std::size_t count = noise2.size();
  if (given_up.empty() || count == 0) return;
  Vec3d lo = Vec3d::Constant(std::numeric_limits<double>::max()), hi = -lo;
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] < 0) continue;
    lo = lo.cwiseMin(to_double(coords[p]));
    hi = hi.cwiseMax(to_double(coords[p]));
  }
  for (uint32_t p : given_up) {
    lo = lo.cwiseMin(to_double(coords[p]));
    hi = hi.cwiseMax(to_double(coords[p]));
  }
  const double side = std::max(cell_side, (hi - lo).maxCoeff() / double(1u << 20));
  constexpr int64_t kMask = (1 << 21) - 1;
  auto cell_of = [&](const Vec3d& x) -> Eigen::Array<int64_t, 3, 1> {
    return ((x - lo) / side).array().floor().cast<int64_t>().min(kMask).max(0);
  };
  auto key = [](int64_t x, int64_t y, int64_t z) { return (uint64_t(x) << 42) | (uint64_t(y) << 21) | uint64_t(z); };
  // Up to four labels per voxel: where more planes meet, the nearest four seen first do.
  std::unordered_map<uint64_t, std::array<int32_t, 4>> voxel_labels;
  std::vector<Moments> moments(count);
  for (std::size_t p = 0; p < labels.size(); ++p) {
    const int32_t l = labels[p];
    if (l < 0) continue;
    const Vec3d x = to_double(coords[p]);
    moments[l].add(x - lo);
    const auto c = cell_of(x);
    auto [it, fresh] = voxel_labels.try_emplace(key(c[0], c[1], c[2]));
    if (fresh) it->second.fill(-1);
    for (int32_t& slot : it->second) {
      if (slot == l) break;
      if (slot < 0) {
        slot = l;
        break;
      }
    }
  }
  std::vector<Fit> planes(count);
  for (std::size_t l = 0; l < count; ++l) planes[l] = fit(moments[l]);
  for (uint32_t p : given_up) {
    const Vec3d x = to_double(coords[p]) - lo;
    const auto c = cell_of(to_double(coords[p]));
    int32_t best = -1;
    double best_h = 0.0;
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dz = -1; dz <= 1; ++dz) {
          const int64_t cx = c[0] + dx, cy = c[1] + dy, cz = c[2] + dz;
          if (cx < 0 || cy < 0 || cz < 0 || cx > kMask || cy > kMask || cz > kMask) continue;
          const auto it = voxel_labels.find(key(cx, cy, cz));
          if (it == voxel_labels.end()) continue;
          for (int32_t l : it->second) {
            if (l < 0) break;
            const double h = std::fabs(planes[l].normal.dot(x - planes[l].centroid));
            if (h <= options.keep_band * std::sqrt(noise2[l]) && (best < 0 || h < best_h)) best = l, best_h = h;
          }
        }
    if (best >= 0) labels[p] = best;
  }
}

}  // namespace

PlaneTable plane_table(const std::vector<Vec3f>& coords, const std::vector<int32_t>& labels, std::size_t threads) {
  const std::size_t n = labels.size();
  const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / 100000));
  const std::size_t share = (n + ranges - 1) / ranges;
  std::vector<int32_t> largest(ranges, -1);
  parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
      for (std::size_t p = r * share; p < std::min(n, (r + 1) * share); ++p)
        largest[r] = std::max(largest[r], labels[p]);
  });
  const std::size_t k = static_cast<std::size_t>(*std::max_element(largest.begin(), largest.end()) + 1);
  PlaneTable t;
  t.normal.assign(3 * k, 0.0);
  t.offset.assign(k, 0.0);
  t.centroid.assign(3 * k, 0.0);
  t.num_points.assign(k, 0);
  t.rms.assign(k, 0.0);
  t.box_min.assign(3 * k, std::numeric_limits<double>::quiet_NaN());
  t.box_max.assign(3 * k, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < k; ++r) t.normal[3 * r + 2] = 1.0;
  if (k == 0) return t;

  // Every label's points in ascending order (a stable counting sort, range by range), so that
  // each label's row is summed in the order of the points whichever thread fills it.
  std::vector<uint32_t> members(n);
  const std::vector<std::size_t> first_of = stable_buckets(
      n, k, threads, [&](std::size_t p) { return labels[p] >= 0 ? static_cast<std::size_t>(labels[p]) : k; },
      [&](std::size_t p, std::size_t m) { members[m] = static_cast<uint32_t>(p); });
  const std::size_t total = first_of[k];
  members.resize(total);

  // The threads fill distinct rows of the one table, a label at a time (their sizes vary widely).
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, total / 50000));
  parallel_ranges(workers, workers, 1, [&](std::size_t, std::size_t) {
    for (std::size_t l = next.fetch_add(1); l < k; l = next.fetch_add(1)) {
      const std::size_t count = first_of[l + 1] - first_of[l];
      if (count == 0) continue;
      t.num_points[l] = static_cast<int64_t>(count);
      Vec3d sum = Vec3d::Zero();
      for (std::size_t m = first_of[l]; m < first_of[l + 1]; ++m) {
        const Vec3d x = to_double(coords[members[m]]);
        sum += x;
        for (int a = 0; a < 3; ++a) {
          double& lo = t.box_min[3 * l + a];
          double& hi = t.box_max[3 * l + a];
          lo = std::isnan(lo) ? x[a] : std::min(lo, x[a]);
          hi = std::isnan(hi) ? x[a] : std::max(hi, x[a]);
        }
      }
      sum /= static_cast<double>(count);
      Moments about_centroid;
      for (std::size_t m = first_of[l]; m < first_of[l + 1]; ++m)
        about_centroid.add(to_double(coords[members[m]]) - sum);
      const Fit f = fit(about_centroid);
      const Vec3d c = sum + f.centroid;
      for (int a = 0; a < 3; ++a) {
        t.normal[3 * l + a] = f.normal[a];
        t.centroid[3 * l + a] = c[a];
      }
      t.offset[l] = -f.normal.dot(c);
      t.rms[l] = std::sqrt(f.spread[0] / static_cast<double>(count));
    }
  });
  return t;
}

std::size_t limit_plane_rms(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels, double max_rms,
                            std::size_t min_points, double min_rms) {
  int32_t largest = -1;
  for (int32_t l : labels) largest = std::max(largest, l);
  const std::size_t count = static_cast<std::size_t>(largest + 1);
  std::vector<std::vector<uint32_t>> members = members_by_label(labels, count);
  // A label over 95 % of the bound is cut to that, not left on the bound's edge: the noise is
  // a sampled measurement, and one taken a few percent lower should still find it within.
  const double target2 = 0.95 * 0.95 * max_rms * max_rms;
  std::vector<std::pair<double, uint32_t>> residuals;
  for (std::size_t l = 0; l < count; ++l) {
    std::vector<uint32_t>& points = members[l];
    // A few rounds: each keeps the longest run of points nearest the plane whose mean squared
    // distance is within the bound, then refits the plane to them.
    for (int round = 0; round < 4 && !points.empty(); ++round) {
      const Vec3d origin = to_double(coords[points.front()]);
      Moments m;
      for (uint32_t p : points) m.add(to_double(coords[p]) - origin);
      const Fit plane = fit(m);
      if (plane.spread[0] < min_rms * min_rms * m.count) {
        points.clear();
        break;
      }
      if (plane.spread[0] <= target2 * m.count) break;
      residuals.clear();
      for (uint32_t p : points) {
        const double h = plane.normal.dot(to_double(coords[p]) - origin - plane.centroid);
        residuals.emplace_back(h * h, p);
      }
      std::sort(residuals.begin(), residuals.end());
      double sum = 0.0;
      std::size_t keep = 0;
      for (std::size_t k = 0; k < residuals.size(); ++k) {
        sum += residuals[k].first;
        if (sum > target2 * static_cast<double>(k + 1)) break;
        keep = k + 1;
      }
      points.clear();
      for (std::size_t k = 0; k < keep; ++k) points.push_back(residuals[k].second);
    }
    if (points.size() < min_points) points.clear();
  }
  std::fill(labels.begin(), labels.end(), -1);
  int32_t next = 0;
  for (std::size_t l = 0; l < count; ++l) {
    if (members[l].empty()) continue;
    for (uint32_t p : members[l]) labels[p] = next;
    ++next;
  }
  return static_cast<std::size_t>(next);
}

PlaneCheckResult keep_planes_only(const std::vector<Vec3f>& coords, std::vector<int32_t>& labels,
                                  std::size_t num_regions, const GrowParams& params, const PlaneCheckOptions& options) {
  PlaneCheckResult out;
  const std::vector<std::vector<uint32_t>> members = members_by_label(labels, num_regions);
  Verdict verdict(coords, params, options);
  RegionCells& cells = verdict.cells();

  // First pass: each region's local noise, and the cloud's noise from every region's cells.
  std::vector<double> noise2(num_regions, 0.0), cell_noise;
  std::vector<uint32_t> all_cells;
  for (std::size_t r = 0; r < num_regions; ++r) {
    if (members[r].size() < params.tau) continue;
    cells.build(members[r]);
    all_cells.resize(cells.size());
    for (uint32_t c = 0; c < cells.size(); ++c) all_cells[c] = c;
    Moments whole;
    for (uint32_t c : all_cells) whole.add(cells.moments(c));
    noise2[r] = verdict.local_noise2(fit(whole), whole.count);
    verdict.collect_cell_noise(cell_noise);
  }
  const double cloud_noise2 = options.scan_noise > 0.0 ? options.scan_noise * options.scan_noise : median(cell_noise);
  out.cloud_noise = std::sqrt(cloud_noise2);
  // A known scan noise is what any plane of the scan shows at the cells' scale: a region that
  // holds one layer of a surface the camera quantised in depth looks smoother on its own cells,
  // but is judged, banded and merged as the surface it is part of.
  if (options.scan_noise > 0.0)
    for (double& n2 : noise2) n2 = std::max(n2, cloud_noise2);

  // Second pass: keep, split or drop; kept points get their new labels right away.
  std::vector<int32_t> relabel(labels.size(), -1);
  std::vector<double> kept_noise2;
  int32_t next = 0;
  // Points farther from the plane than keep_band local noises are not on it (clutter that
  // lay within the growth tolerance, points of a neighbouring surface).
  auto keep = [&](const std::vector<uint32_t>& points, const std::vector<uint32_t>& cell_list, const PlaneEvidence& e,
                  double local2) {
    const double band = options.keep_band * std::sqrt(local2);
    for (uint32_t c : cell_list) {
      cells.for_each_member(c, [&](uint32_t k) {
        const Vec3d x = to_double(coords[points[k]]) - cells.origin();
        if (std::fabs(e.plane.normal.dot(x - e.plane.centroid)) <= band) relabel[points[k]] = next;
      });
    }
    kept_noise2.push_back(local2);
    ++next;
  };
  for (std::size_t r = 0; r < num_regions; ++r) {
    if (members[r].size() < params.tau) continue;
    const double local2 = noise2[r];
    // Locally rougher than the cloud allows: a volume of scatter, no piece of it is a plane.
    if (std::sqrt(local2) > options.cloud_noise_factor * std::sqrt(cloud_noise2)) continue;
    cells.build(members[r]);
    all_cells.resize(cells.size());
    for (uint32_t c = 0; c < cells.size(); ++c) all_cells[c] = c;
    const PlaneEvidence whole = verdict.evidence(members[r], all_cells, local2);
    if (verdict.is_plane(whole, local2, cloud_noise2, options.min_width_cells)) {
      keep(members[r], all_cells, whole, local2);
      continue;
    }
    ++out.num_split;
    for (const auto& piece : verdict.split(local2)) {
      const PlaneEvidence e = verdict.evidence(members[r], piece, local2);
      if (!verdict.is_plane(e, local2, cloud_noise2, options.min_piece_width_cells)) continue;
      keep(members[r], piece, e, local2);
    }
  }
  std::vector<uint32_t> given_up;
  for (std::size_t p = 0; p < labels.size(); ++p)
    if (labels[p] >= 0 && static_cast<std::size_t>(labels[p]) < num_regions && relabel[p] < 0)
      given_up.push_back(static_cast<uint32_t>(p));
  labels.swap(relabel);
  const double cell_side = 2.0 * std::sqrt(static_cast<double>(params.neighbor_radius2()));
  const std::vector<double> plane_noise2 = merge_touching_planes(coords, labels, static_cast<std::size_t>(next),
                                                                 kept_noise2, cloud_noise2, cell_side, options);
  adopt_given_up_points(coords, labels, given_up, plane_noise2, cell_side, options);
  // Merging and adopted points can lift a plane's RMS over what a plane of this cloud may have.
  out.num_planes =
      limit_plane_rms(coords, labels, options.cloud_noise_factor * out.cloud_noise, params.tau, options.min_plane_rms);
  return out;
}

}  // namespace planeseg
