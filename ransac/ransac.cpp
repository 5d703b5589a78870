#include "ransac/ransac.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/angles.hpp"
#include "common/clamp.hpp"
#include "common/cloud_measure.hpp"
#include "common/elapsed.hpp"
#include "common/geometry.hpp"
#include "common/log_lines.hpp"
#include "common/parallel_ranges.hpp"
#include "common/radius_grid.hpp"
#include "common/random_draw.hpp"
#include "common/spatial_order.hpp"

namespace planeseg {
namespace {

/// Inliers probed for the sampling density of a plane.
constexpr std::size_t kSpacingProbes = 64;
/// Other inliers a plane's point should find within the connection radius: about four times
/// the count at which random points stop forming one connected piece.
constexpr float kWellConnected = 12.0f;
/// Largest factor on the squared connection radius (twice the radius).
constexpr float kLargestWidening = 4.0f;

/// Calls work(b) for every b in [0, count) on the calling thread and up to threads - 1 helper
/// threads, each taking the next item as it finishes one. The helpers live for one call and
/// block in join instead of spinning between calls, so the many short scoring rounds leave the
/// cores to other work in between (idle OpenMP workers spin, which doubles the CPU time and,
/// on a busy machine, the wall time).
template <class Work>
void for_each_item(std::size_t count, unsigned threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < count;
         b = next.fetch_add(1, std::memory_order_relaxed))
      work(b);
  };
  const std::size_t helpers = std::min<std::size_t>(threads, count) > 1 ? std::min<std::size_t>(threads, count) - 1 : 0;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
}

/// Helper threads kept for a whole search. A round is published to them and the caller works
/// on it too, taking items one at a time; the caller then waits only for items a helper has
/// claimed, never for a helper that has not woken up yet, so a helper waiting for a core on a
/// busy machine costs nothing. A helper that finished its items watches for the next round for
/// a few tens of microseconds, then sleeps on a condition variable instead of spinning on.
class HelperTeam {
  /// How long a helper that finished its items watches for the next round before it sleeps.
  static constexpr int kWatchMicroseconds = 50;

 public:
  explicit HelperTeam(unsigned helpers) {
    for (unsigned h = 0; h < helpers; ++h) threads_.emplace_back([this] { serve(); });
  }
  HelperTeam(const HelperTeam&) = delete;
  HelperTeam& operator=(const HelperTeam&) = delete;
  ~HelperTeam() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  /// Calls work(b) for every b in [0, count).
  template <class Work>
  void run(std::size_t count, const Work& work) {
    if (threads_.empty() || count <= 1) {
      for (std::size_t b = 0; b < count; ++b) work(b);
      return;
    }
    const std::function<void(std::size_t)> job = std::cref(work);
    uint32_t generation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation = ++generation_;
      job_ = &job;
      count_ = count;
      done_.store(0, std::memory_order_relaxed);
      next_.store(uint64_t{generation} << 32, std::memory_order_release);
    }
    wake_.notify_all();
    claim(generation, count, job);
    while (done_.load(std::memory_order_acquire) < count) std::this_thread::yield();
  }

 private:
  /// Takes items of round `generation` until none is left; an item is only ever taken while
  /// its round is unfinished, so the job is still alive when it runs.
  void claim(uint32_t generation, std::size_t count, const std::function<void(std::size_t)>& job) {
    uint64_t v = next_.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<uint32_t>(v >> 32) != generation || (v & 0xffffffffu) >= count) return;
      if (!next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      job(static_cast<std::size_t>(v & 0xffffffffu));
      done_.fetch_add(1, std::memory_order_release);
      v = next_.load(std::memory_order_acquire);
    }
  }

  /// Returns once round `seen` is over (a later one is published) or after kWatchMicroseconds:
  /// a search publishes its rounds tens of microseconds apart, and a helper woken from its
  /// condition variable each time started late, leaving most of a short round to the caller.
  void watch_for_next_round(uint32_t seen) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWatchMicroseconds);
    for (uint32_t i = 1; static_cast<uint32_t>(next_.load(std::memory_order_acquire) >> 32) == seen; ++i) {
      if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#else
      std::this_thread::yield();
#endif
    }
  }

  void serve() {
    uint32_t seen = 0;
    for (;;) {
      if (seen != 0) watch_for_next_round(seen);
      const std::function<void(std::size_t)>* job;
      std::size_t count;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        job = job_;
        count = count_;
      }
      claim(seen, count, *job);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  uint32_t generation_ = 0;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<uint64_t> next_{0};  ///< round in the high half, next item in the low half
  std::atomic<std::size_t> done_{0};
};

/// Unit vector of v, or false when it is shorter than 1e-8.
bool unit(const Vec3f& v, Vec3f& out) { return to_unit(v, out, 1e-8f); }

}  // namespace

Sampling parse_sampling(const std::string& text) {
  if (text == "global") return Sampling::Global;
  if (text == "local") return Sampling::Local;
  throw std::runtime_error("sampling must be 'global' or 'local'");
}

const char* sampling_name(Sampling sampling) { return sampling == Sampling::Local ? "local" : "global"; }

float normal_radius2(const QuarvoParams& p) {
  if (p.neighbor_radius > 0.0f && std::isfinite(p.neighbor_radius)) return p.neighbor_radius * p.neighbor_radius;
  return p.epsilon;
}

unsigned resolve_threads(uint32_t requested) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return requested == 0 ? cores : std::min<unsigned>(requested, cores);
}

void clamp_quarvo_params(QuarvoParams& p) {
  p.epsilon = p.epsilon > 1e-6f ? p.epsilon : 1e-6f;
  p.min_points = std::max<uint32_t>(p.min_points, 3);
  p.normal_threshold_deg = within(p.normal_threshold_deg, 0.0f, 89.9f);
  p.probability = within(p.probability, 1e-6f, 0.999999f);
  p.max_iterations_per_plane = std::max<uint32_t>(p.max_iterations_per_plane, 100);
}

void estimate_normals_radius(PointCloud& cloud, const SpatialIndex& index, float radius2, unsigned threads,
                             const QuarvoStop& stop) {
  cloud.normals.assign(cloud.size(), Vec3f{0.0f, 0.0f, 1.0f});
  const std::vector<uint32_t> order = index.spatial_order();  // rows left out of the index keep (0, 0, 1)
  const auto count = static_cast<std::ptrdiff_t>(order.size());
  std::atomic<bool> stopped{false};
  (void)threads;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4096)
  for (std::ptrdiff_t k = 0; k < count; ++k) {
    if ((k & 4095) == 0 && stop && stop()) stopped.store(true, std::memory_order_relaxed);
    if (stopped.load(std::memory_order_relaxed)) continue;
    const uint32_t i = order[static_cast<std::size_t>(k)];
    EigenDecomposition eig;
    if (!decompose_neighbourhood(index, cloud.coords[i], radius2, eig) || !eig.converged) continue;
    const Vec3f v{eig.vectors(0, 0), eig.vectors(1, 0), eig.vectors(2, 0)};
    unit(v, cloud.normals[i]);
  }
}

bool plane_from_three_points(const PointCloud& cloud, uint32_t i0, uint32_t i1, uint32_t i2, float cos_thresh,
                             PlaneModel& out) {
  const Vec3f& a = cloud.coords[i0];
  const Vec3f& b = cloud.coords[i1];
  const Vec3f& c = cloud.coords[i2];
  const Vec3f u = b - a, v = c - a;
  const Vec3f m{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  Vec3f n;
  if (!unit(m, n)) return false;
  if (!cloud.normals.empty()) {
    for (uint32_t i : {i0, i1, i2})
      if (std::fabs(dot(n, cloud.normals[i])) < cos_thresh) return false;
  }
  out.centroid = {(b.x + a.x + c.x) / 3.0f, (b.y + a.y + c.y) / 3.0f, (b.z + a.z + c.z) / 3.0f};
  out.normal = n;
  out.d = -dot(n, out.centroid);
  out.members.clear();
  return true;
}

bool refit_plane(const PointCloud& cloud, const std::vector<uint32_t>& indices, PlaneModel& out) {
  if (indices.size() < 3) return false;
  const Plane plane = fit_plane(cloud.coords, indices);
  Vec3f n;
  if (!plane.converged || !unit(plane.normal, n)) return false;
  out.centroid = plane.centroid;
  out.normal = n;
  out.d = -dot(n, plane.centroid);
  out.members = indices;
  return true;
}

namespace {

/// Root of x with path halving; safe while other threads link roots (links only ever point
/// from a larger to a smaller id, so every path ends at the smallest id of its set).
uint32_t find_root(std::vector<std::atomic<uint32_t>>& parent, uint32_t x) {
  for (;;) {
    const uint32_t p = parent[x].load(std::memory_order_relaxed);
    if (p == x) return x;
    const uint32_t gp = parent[p].load(std::memory_order_relaxed);
    uint32_t expected = p;
    if (gp != p) parent[x].compare_exchange_weak(expected, gp, std::memory_order_relaxed);
    x = gp;
  }
}

void unite_roots(std::vector<std::atomic<uint32_t>>& parent, uint32_t a, uint32_t b) {
  for (;;) {
    uint32_t ra = find_root(parent, a), rb = find_root(parent, b);
    if (ra == rb) return;
    if (ra < rb) std::swap(ra, rb);
    uint32_t expected = ra;
    if (parent[ra].compare_exchange_strong(expected, rb, std::memory_order_relaxed)) return;
  }
}

}  // namespace

std::vector<uint32_t> largest_inlier_cluster(const PointCloud& cloud, const SpatialIndex& index,
                                             const std::vector<uint32_t>& inliers, float radius2, unsigned threads) {
  std::vector<uint32_t> best;
  if (inliers.empty()) return best;
  // Connected components over inlier-to-inlier neighbourhoods. The partition is unique, and
  // each set's root is its earliest inlier whatever order the links were made in.
  constexpr uint32_t kNotInlier = std::numeric_limits<uint32_t>::max();
  const auto m = static_cast<uint32_t>(inliers.size());
  std::vector<uint32_t> local(cloud.size(), kNotInlier);
  for (uint32_t k = 0; k < m; ++k) local[inliers[k]] = k;
  std::vector<std::atomic<uint32_t>> parent(m);
  for (uint32_t k = 0; k < m; ++k) parent[k].store(k, std::memory_order_relaxed);
  constexpr uint32_t kChunk = 512;  // queries per item handed to a thread
  const uint32_t chunks = (m + kChunk - 1) / kChunk;
  for_each_item(chunks, m >= 4096 ? threads : 1u, [&](std::size_t chunk) {
    NeighborList neighbours;
    const auto first = static_cast<uint32_t>(chunk) * kChunk, last = std::min(first + kChunk, m);
    for (uint32_t self = first; self < last; ++self) {
      index.radius_neighbors(cloud.coords[inliers[self]], radius2, 0.0f, false, neighbours);
      for (const Neighbor& n : neighbours) {
        const uint32_t other = local[n.index];
        if (other != kNotInlier && other > self) unite_roots(parent, self, other);
      }
    }
  });
  std::vector<uint32_t> size(m, 0), root(m);
  for (uint32_t k = 0; k < m; ++k) ++size[root[k] = find_root(parent, k)];
  uint32_t chosen = 0;
  for (uint32_t k = 1; k < m; ++k)
    if (size[k] > size[chosen]) chosen = k;  // ties keep the earliest root
  best.reserve(size[chosen]);
  for (uint32_t k = 0; k < m; ++k)
    if (root[k] == chosen) best.push_back(inliers[k]);
  return best;
}

namespace {

/// radius2, widened when the median of `counts` (other inliers within it around probe inliers)
/// is below kWellConnected: the expected count grows with the area of the disc.
float widened_radius2(std::vector<float>& counts, float radius2) {
  const float typical = quantile_in_place(counts, 0.5);
  if (typical >= kWellConnected) return radius2;
  return radius2 * std::min(kWellConnected / std::max(typical, 1.0f), kLargestWidening);
}

}  // namespace

float sparse_plane_radius2(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& inliers,
                           float radius2) {
  const std::size_t m = inliers.size();
  if (m < 3) return radius2;
  std::vector<uint32_t> sorted = inliers;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t probes = std::min<std::size_t>(m, kSpacingProbes);
  std::vector<float> counts(probes);
  NeighborList neighbours;
  for (std::size_t j = 0; j < probes; ++j) {
    const uint32_t self = inliers[j * m / probes];
    index.radius_neighbors(cloud.coords[self], radius2, 0.0f, false, neighbours);
    std::size_t count = 0;
    for (const Neighbor& n : neighbours)
      count += n.index != self && std::binary_search(sorted.begin(), sorted.end(), n.index);
    counts[j] = static_cast<float>(count);
  }
  return widened_radius2(counts, radius2);
}

namespace {

double cross2(const Eigen::Vector2d& o, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

/// Convex hull of 2-D points (monotone chain), counter-clockwise, sorting points in place.
std::vector<Eigen::Vector2d> convex_hull(std::vector<Eigen::Vector2d>& points) {
  std::sort(points.begin(), points.end(), [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  std::vector<Eigen::Vector2d> hull(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && cross2(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross2(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k > 1 ? k - 1 : k);
  return hull;
}

/// A plane's in-plane basis (u, v) and centroid c; offsets from the centroid in double keep
/// large planes exact.
struct PlaneFrame {
  Eigen::Vector3d n, u, v, c;

  explicit PlaneFrame(const PlaneModel& plane) : n(plane.normal.x, plane.normal.y, plane.normal.z) {
    const Eigen::Vector3d helper = std::fabs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    u = n.cross(helper).normalized();
    v = n.cross(u);
    c = Eigen::Vector3d(plane.centroid.x, plane.centroid.y, plane.centroid.z);
  }
  Eigen::Vector3d offset(const Vec3f& p) const { return Eigen::Vector3d(p.x, p.y, p.z) - c; }
};

/// Sides (longer first) of the smallest-area rectangle around a convex hull, which has a side on
/// one of its edges (principal axes are arbitrary for round or square pieces).
void rectangle_sides(const std::vector<Eigen::Vector2d>& hull, float extent[2]) {
  double best_area = std::numeric_limits<double>::max(), sides[2] = {0.0, 0.0};
  for (std::size_t e = 0; e < hull.size(); ++e) {
    const Eigen::Vector2d edge = hull[(e + 1) % hull.size()] - hull[e];
    if (edge.norm() <= 0.0) continue;
    const Eigen::Vector2d along = edge.normalized(), across(-along.y(), along.x());
    double lo[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    double hi[2] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const Eigen::Vector2d& h : hull) {
      const double a = along.dot(h), b = across.dot(h);
      lo[0] = std::min(lo[0], a), hi[0] = std::max(hi[0], a);
      lo[1] = std::min(lo[1], b), hi[1] = std::max(hi[1], b);
    }
    const double area = (hi[0] - lo[0]) * (hi[1] - lo[1]);
    if (area < best_area) best_area = area, sides[0] = hi[0] - lo[0], sides[1] = hi[1] - lo[1];
  }
  extent[0] = static_cast<float>(std::max(sides[0], sides[1]));
  extent[1] = static_cast<float>(std::min(sides[0], sides[1]));
}

/// RMS in degrees of angles (radians) whose squares sum to sum2.
float rms_degrees(double sum2, std::size_t count) {
  return static_cast<float>(std::sqrt(sum2 / static_cast<double>(count)) * 57.29577951308232);
}

/// Squared angle between a point normal and the plane normal.
double squared_angle(const Vec3f& plane_normal, const Vec3f& point_normal) {
  const double c = std::min(1.0, static_cast<double>(std::fabs(dot(plane_normal, point_normal))));
  const double angle = std::acos(c);
  return angle * angle;
}

/// The sums of normal_turn_deg's two least-squares fits over some members; sums over parts of
/// the members are added part by part.
struct TurnSums {
  // Least squares of each tangential normal component on (1, u, v): sums of the normal equations.
  Eigen::Matrix3d ata = Eigen::Matrix3d::Zero();
  Eigen::Matrix<double, 3, 2> atb = Eigen::Matrix<double, 3, 2>::Zero();
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  // Least squares of the distance to the plane on (1, u, v, u^2, uv, v^2): the bending of the points.
  Eigen::Matrix<double, 6, 6> qtq = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 1> qtz = Eigen::Matrix<double, 6, 1>::Zero();

  void add(const PlaneFrame& f, const Vec3f& p, const Vec3f& q) {
    const Eigen::Vector3d d = f.offset(p);
    Eigen::Vector3d m3(q.x, q.y, q.z);
    if (m3.dot(f.n) < 0.0) m3 = -m3;  // point normals carry no orientation
    const Eigen::Vector3d row(1.0, f.u.dot(d), f.v.dot(d));
    const Eigen::Vector2d t(m3.dot(f.u), m3.dot(f.v));
    // The symmetric sums on and above the diagonal only (the products below it are the same).
    for (int r = 0; r < 3; ++r)
      for (int k = r; k < 3; ++k) ata(r, k) += row(r) * row(k);
    atb += row * t.transpose();
    sum += t;
    const double a = row.y(), b = row.z();
    Eigen::Matrix<double, 6, 1> quad;
    quad << 1.0, a, b, a * a, a * b, b * b;
    for (int r = 0; r < 6; ++r)
      for (int k = r; k < 6; ++k) qtq(r, k) += quad(r) * quad(k);
    qtz += quad * f.n.dot(d);
  }

  void add(const TurnSums& o) { ata += o.ata, atb += o.atb, sum += o.sum, qtq += o.qtq, qtz += o.qtz; }

  /// normal_turn_deg of the m members summed.
  float turn_deg(std::size_t m) const;
};

}  // namespace

void measure_plane_members(const PointCloud& cloud, PlaneModel& plane) {
  plane.rms = 0.0f;
  plane.extent[0] = plane.extent[1] = 0.0f;
  if (plane.members.empty()) return;
  const PlaneFrame f(plane);
  double sum2 = 0.0;
  std::vector<Eigen::Vector2d> flat;
  flat.reserve(plane.members.size());
  for (uint32_t i : plane.members) {
    const Eigen::Vector3d q = f.offset(cloud.coords[i]);
    const double dist = f.n.dot(q);
    sum2 += dist * dist;
    flat.emplace_back(f.u.dot(q), f.v.dot(q));
  }
  plane.rms = static_cast<float>(std::sqrt(sum2 / static_cast<double>(plane.members.size())));
  rectangle_sides(convex_hull(flat), plane.extent);
}

float normal_spread_deg(const PointCloud& cloud, const PlaneModel& plane) {
  if (plane.members.empty() || cloud.normals.empty()) return 0.0f;
  double sum2 = 0.0;
  for (uint32_t i : plane.members) sum2 += squared_angle(plane.normal, cloud.normals[i]);
  return rms_degrees(sum2, plane.members.size());
}

float normal_turn_deg(const PointCloud& cloud, const PlaneModel& plane) {
  const std::size_t m = plane.members.size();
  if (m < 8 || cloud.normals.empty()) return 0.0f;
  const PlaneFrame f(plane);
  TurnSums sums;
  for (uint32_t i : plane.members) sums.add(f, cloud.coords[i], cloud.normals[i]);
  return sums.turn_deg(m);
}

float TurnSums::turn_deg(std::size_t m) const {
  Eigen::Matrix3d ata_full = ata;
  Eigen::Matrix<double, 6, 6> qtq_full = qtq;
  ata_full.triangularView<Eigen::StrictlyLower>() = ata_full.transpose();
  qtq_full.triangularView<Eigen::StrictlyLower>() = qtq_full.transpose();
  const auto count = static_cast<double>(m);
  const Eigen::Matrix<double, 3, 2> coef = ata_full.ldlt().solve(atb);
  // Sum of squares the position explains beyond the mean: coef' A'b minus the mean's part.
  const double explained = (coef.cwiseProduct(atb)).sum() - sum.squaredNorm() / count;
  if (!std::isfinite(explained) || explained <= 0.0) return 0.0f;
  // Normals that turn by the gradient G of the tilt belong to a surface whose second
  // derivatives H are -G; near the border of a flat face the normals turn towards the next
  // face while the points stay flat (H near 0). The turn counts as far as the bending agrees.
  const Eigen::Matrix<double, 6, 1> bend = qtq_full.ldlt().solve(qtz);
  Eigen::Matrix2d hessian, gradient;
  hessian << 2.0 * bend(3), bend(4), bend(4), 2.0 * bend(5);
  gradient << coef(1, 0), coef(2, 0), coef(1, 1), coef(2, 1);
  const double norm2 = gradient.squaredNorm();
  const double agree = norm2 > 0.0 ? -(hessian.cwiseProduct(gradient)).sum() / norm2 : 0.0;
  if (!std::isfinite(agree) || agree <= 0.0) return 0.0f;
  const double turn = std::asin(std::min(1.0, std::sqrt(explained / count))) * 57.29577951308232;
  return static_cast<float>(turn * std::min(agree, 1.0));
}

uint32_t iterations_for_hit_probability(double hit, float probability, uint32_t max_iterations) {
  constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
  uint32_t k = kUnbounded;
  if (hit >= 1.0) {
    k = 1;
  } else if (hit > 0.0) {
    const double p = std::clamp(static_cast<double>(probability), 1e-9, 0.999999);
    const double den = std::log1p(-hit);
    if (std::isfinite(den) && den < 0.0) {
      const double q = std::log(p) / den;
      if (!std::isfinite(q) || q < 1.0) {
        k = 1;
      } else {
        const double up = std::ceil(q);
        k = up >= static_cast<double>(kUnbounded) ? kUnbounded : static_cast<uint32_t>(up);
      }
    }
  }
  return std::min(k, max_iterations);
}

uint32_t ransac_iteration_limit(uint32_t support, uint32_t active, float probability, uint32_t max_iterations) {
  if (support < 3 || active < 3 || support > active) return max_iterations;
  const double w = static_cast<double>(support) / static_cast<double>(active);
  return iterations_for_hit_probability(w * w * w, probability, max_iterations);
}

namespace {
constexpr uint32_t kMortonLevels = 21;  // bits per axis of a Morton code
constexpr std::size_t kLevelProbes = 256;
constexpr std::size_t kHitProbes = 64;
}  // namespace

void MortonCells::set_box(const BoundingBox& box) {
  low[0] = box.min.x, low[1] = box.min.y, low[2] = box.min.z;
  const double span = std::max({static_cast<double>(box.max.x) - box.min.x, static_cast<double>(box.max.y) - box.min.y,
                                static_cast<double>(box.max.z) - box.min.z, 0.0});
  scale = span > 0 ? 2097151.0 / span : 0.0;
}

RunBox RunBox::around(const float lo[3], const float hi[3]) {
  RunBox box;
  box.scale = 0.0f;
  for (int c = 0; c < 3; ++c) {
    box.center[c] = 0.5f * (lo[c] + hi[c]);
    box.half[c] = 0.5f * (hi[c] - lo[c]);
    box.scale += std::fabs(box.center[c]) + box.half[c];
  }
  return box;
}

bool RunBox::may_hold(float nx, float ny, float nz, float d, float eps) const {
  const float mid = std::fabs(((nx * center[0] + ny * center[1]) + nz * center[2]) + d);
  const float reach = std::fabs(nx) * half[0] + std::fabs(ny) * half[1] + std::fabs(nz) * half[2];
  return mid <= eps + reach + 1e-5f * (scale + std::fabs(d));
}

uint64_t MortonCells::code(std::size_t k) const {
  if (stride <= 1) return codes[k];
  return k % stride == 0 ? codes[k / stride] : code_from_coordinates(k);
}

uint64_t MortonCells::code_from_coordinates(std::size_t k) const {
  // The same arithmetic as morton_codes over the box.
  const double q[3] = {(x[k] - low[0]) * scale, (y[k] - low[1]) * scale, (z[k] - low[2]) * scale};
  uint64_t c[3];
  for (int a = 0; a < 3; ++a) c[a] = static_cast<uint64_t>(std::clamp(q[a], 0.0, 2097151.0));
  return morton_code(c[0], c[1], c[2]);
}

std::size_t MortonCells::first_at_least(uint64_t value) const {
  if (stride <= 1) return static_cast<std::size_t>(std::lower_bound(codes.begin(), codes.end(), value) - codes.begin());
  // The stored codes narrow it to one stride; the codes in it are made on the fly.
  const auto j = static_cast<std::size_t>(std::lower_bound(codes.begin(), codes.end(), value) - codes.begin());
  std::size_t lo = j == 0 ? 0 : (j - 1) * stride + 1;
  std::size_t hi = std::min(j * stride, positions);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (code(mid) < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void MortonCells::cell(std::size_t k, uint32_t level, std::size_t& first, std::size_t& last) const {
  if (level == 0) {
    first = 0, last = size();
    return;
  }
  const uint32_t shift = 3 * (kMortonLevels - std::min(level, kMortonLevels));
  const uint64_t low_code = (code(k) >> shift) << shift;
  const uint64_t high = low_code + (uint64_t{1} << shift);  // codes use 63 bits: no overflow
  first = first_at_least(low_code);
  last = first_at_least(high);
}

namespace {

/// run(count, work), or the items in order without a runner.
void run_items(const ItemRunner& run, std::size_t count, const std::function<void(std::size_t)>& work) {
  if (run) return run(count, work);
  for (std::size_t item = 0; item < count; ++item) work(item);
}

}  // namespace

uint32_t MortonCells::deepest_level_holding(std::size_t points, const ItemRunner& run) const {
  const std::size_t n = size();
  if (n == 0) return 0;
  const std::size_t probes = std::min(n, kLevelProbes);
  // A cell holds the cells below it, so each probe's population only shrinks with the level:
  // the levels whose cell around the probe holds enough are 1 .. some level, found by bisection
  // for each probe apart. The median population at a level holds enough exactly where the
  // median of these deepest levels reaches it.
  std::vector<float> deepest_per_probe(probes);
  run_items(run, probes, [&](std::size_t j) {
    uint32_t deepest_ok = 0, too_deep = kMortonLevels + 1;
    while (too_deep - deepest_ok > 1) {
      const uint32_t level = deepest_ok + (too_deep - deepest_ok) / 2;
      std::size_t first, last;
      cell(j * n / probes, level, first, last);
      if (last - first >= points) {
        deepest_ok = level;
      } else {
        too_deep = level;
      }
    }
    deepest_per_probe[j] = static_cast<float>(deepest_ok);
  });
  return static_cast<uint32_t>(quantile_in_place(deepest_per_probe, 0.5));
}

double MortonCells::hit_probability(const std::vector<uint32_t>& inliers, const ItemRunner& run) const {
  const std::size_t n = size(), m = inliers.size();
  if (m < 3 || n < 3) return 0.0;
  const std::size_t probes = std::min(m, kHitProbes), levels = deepest + 1;
  std::vector<double> squares(probes * levels);
  run_items(run, probes, [&](std::size_t j) {
    const std::size_t k = inliers[j * m / probes];
    for (uint32_t level = 0; level <= deepest; ++level) {
      std::size_t first, last;
      cell(k, level, first, last);
      const auto in_cell = std::lower_bound(inliers.begin(), inliers.end(), static_cast<uint32_t>(last)) -
                           std::lower_bound(inliers.begin(), inliers.end(), static_cast<uint32_t>(first));
      const double share = static_cast<double>(in_cell - 1) / static_cast<double>(last - first);
      squares[j * levels + level] = share * share;
    }
  });
  double sum = 0.0;
  for (const double square : squares) sum += square;
  const double mean = sum / static_cast<double>(probes * levels);
  return static_cast<double>(m) / static_cast<double>(n) * mean;
}

namespace {

/// The active points in active order, coordinates and normals as separate arrays so that the
/// scoring pass over them vectorises. In local mode the order is ascending Morton code.
struct ActiveArrays {
  std::vector<uint32_t> index;
  std::vector<float> x, y, z, nx, ny, nz;

  void rebuild(const PointCloud& cloud, unsigned threads) {
    const std::size_t n = index.size();
    x.resize(n), y.resize(n), z.resize(n), nx.resize(n), ny.resize(n), nz.resize(n);
    const bool normals = !cloud.normals.empty();
    parallel_ranges(n, threads, 100000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const Vec3f& p = cloud.coords[index[k]];
        x[k] = p.x, y[k] = p.y, z[k] = p.z;
        const Vec3f m = normals ? cloud.normals[index[k]] : Vec3f{0, 0, 0};
        nx[k] = m.x, ny[k] = m.y, nz[k] = m.z;
      }
    });
  }
};

/// The inlier test of one candidate, shared by the counting and the collecting pass.
struct InlierTest {
  float px, py, pz, d, eps, cos_thresh;
  bool with_normals;

  bool operator()(const ActiveArrays& a, std::size_t k) const {
    const float dist = std::fabs(((px * a.x[k] + py * a.y[k]) + pz * a.z[k]) + d);
    const float agree = std::fabs((px * a.nx[k] + py * a.ny[k]) + pz * a.nz[k]);
    return dist <= eps && (!with_normals || agree >= cos_thresh);
  }
};

std::size_t count_inliers(const ActiveArrays& a, std::size_t begin, std::size_t end, const InlierTest& test) {
  std::size_t count = 0;
  for (std::size_t k = begin; k < end; ++k) count += test(a, k);
  return count;
}

/// Inliers among positions [begin, end) of a, skipping the runs of `run` positions whose box
/// (boxes[j] holds positions j * run ..) cannot hold one: the same count as count_inliers.
std::size_t count_in_boxes(const ActiveArrays& a, const std::vector<RunBox>& boxes, std::size_t run, std::size_t begin,
                           std::size_t end, const InlierTest& test) {
  std::size_t count = 0;
  for (std::size_t j = begin / run; j * run < end; ++j) {
    if (!boxes[j].may_hold(test.px, test.py, test.pz, test.d, test.eps)) continue;
    count += count_inliers(a, std::max(begin, j * run), std::min(end, (j + 1) * run), test);
  }
  return count;
}

/// Active positions per box of the full count; a box of the sparse count holds kCoarseRuns of them.
constexpr std::size_t kBoxRun = 256;
constexpr std::size_t kCoarseRuns = 16;
/// Parts of a local candidate's full count, kept so that a winner's inliers are written part by
/// part side by side.
constexpr std::size_t kCountParts = 4;
/// Below this many active points one thread scores faster than a team.
constexpr std::size_t kParallelScoring = 32768;
/// Members per item of a piece's judgement: fixed, so that it comes out the same for any thread
/// count.
constexpr std::size_t kMeasureChunk = 4096;
/// Active positions per item of the parallel removal pass.
constexpr std::size_t kRemovalBlock = 16384;
/// Candidates drawn and scored together: the first batch of a plane is small, later ones grow,
/// so that few thread barriers are paid (each can cost a time slice on a busy machine).
constexpr std::size_t kFirstBatch = 16;
constexpr std::size_t kLargestBatch = 1024;
/// Local mode pre-scores candidates on every this many active points.
constexpr std::size_t kSparseStride = 16;
/// Members per item of the parallel refit of a piece.
constexpr std::size_t kRefitChunk = 16384;
/// Inliers per item of the parallel linking of a piece.
constexpr std::size_t kLinkBlock = 512;
/// Refits of a local winner at most.
constexpr int kPolishRounds = 6;
/// The cancel request is polled every this many iterations, whatever the iteration did.
constexpr uint32_t kStopPollMask = 63;

/// A piece's normal spread and turn, measured over fixed chunks of its members as items that may
/// run side by side: the spread comes out as normal_spread_deg gives it (per-member terms added
/// in member order), the turn's sums are added chunk by chunk. The buffers only grow, so that a
/// search judges its pieces in the buffers of the largest.
class PieceJudge {
 public:
  /// Starts on a plane: reads its members, normal and centroid (the cloud has normals).
  void start(const PointCloud& cloud, const PlaneModel& plane) {
    cloud_ = &cloud;
    plane_ = &plane;
    frame_ = PlaneFrame(plane);
    m_ = plane.members.size();
    chunks_ = (m_ + kMeasureChunk - 1) / kMeasureChunk;
    if (angle2_.size() < m_) angle2_.resize(m_);
    if (turns_.size() < chunks_) turns_.resize(chunks_);
  }

  /// One item per chunk.
  std::size_t items() const { return chunks_; }

  /// The terms of chunk c.
  void measure(std::size_t c) {
    const std::vector<uint32_t>& members = plane_->members;
    TurnSums turn;
    for (std::size_t k = c * kMeasureChunk, end = std::min(m_, k + kMeasureChunk); k < end; ++k) {
      const Vec3f& normal = cloud_->normals[members[k]];
      angle2_[k] = squared_angle(plane_->normal, normal);
      turn.add(frame_, cloud_->coords[members[k]], normal);
    }
    turns_[c] = turn;
  }

  /// Once every chunk is measured: the spread and the turn in degrees.
  void finish(float& spread, float& turn) const {
    double sum2 = 0.0;  // in member order, as normal_spread_deg adds them
    for (std::size_t k = 0; k < m_; ++k) sum2 += angle2_[k];
    spread = m_ == 0 ? 0.0f : rms_degrees(sum2, m_);
    TurnSums total;
    for (std::size_t c = 0; c < chunks_; ++c) total.add(turns_[c]);
    turn = m_ < 8 ? 0.0f : total.turn_deg(m_);
  }

 private:
  const PointCloud* cloud_ = nullptr;
  const PlaneModel* plane_ = nullptr;
  PlaneFrame frame_{PlaneModel{}};
  std::size_t m_ = 0, chunks_ = 0;
  std::vector<double> angle2_;   ///< per member: squared angle of its normal to the plane's
  std::vector<TurnSums> turns_;  ///< per chunk
};

}  // namespace

void judge_plane(const PointCloud& cloud, const PlaneModel& plane, const ItemRunner& run, float& spread, float& turn) {
  spread = turn = 0.0f;
  if (cloud.normals.empty()) return;
  PieceJudge judge;
  judge.start(cloud, plane);
  run_items(run, judge.items(), [&](std::size_t c) { judge.measure(c); });
  judge.finish(spread, turn);
}

namespace {

/// The random stream of one local candidate, named by the seed, the plane search and the
/// candidate's number in it, so that candidates can be drawn in any order on any thread
/// (SplitMix64 steps from a mixed start).
class CandidateStream {
 public:
  CandidateStream(uint32_t seed, uint32_t search, uint32_t candidate)
      : state_(splitmix64_finalise(splitmix64(uint64_t{seed}) ^ ((uint64_t{search} << 32) | candidate))) {}
  uint32_t operator()() {
    state_ += kSplitMixGolden;
    return static_cast<uint32_t>(splitmix64_finalise(state_) >> 32);
  }

 private:
  uint64_t state_;
};

namespace {

/// The finite points in ascending Morton code over the cloud's bounding box (the order the
/// local search's cells are read in); an index's own order need not be that one.
std::vector<uint32_t> finite_morton_order(const PointCloud& cloud, std::size_t threads) {
  std::vector<uint32_t> order = morton_order(cloud.coords, threads);  // non-finite rows last
  while (!order.empty() && !is_finite(cloud.coords[order.back()])) order.pop_back();
  return order;
}

}  // namespace

class PlaneSearch {
 public:
  /// index serves the global search's clusters (the local search needs none); order holds the
  /// finite points in Morton order over their bounding box (local search).
  PlaneSearch(const PointCloud& cloud, const SpatialIndex* index, std::vector<uint32_t> order,
              const QuarvoParams& params, const QuarvoProgress& progress, const QuarvoStop& stop)
      : cloud_(cloud),
        index_(index),
        params_(params),
        progress_(progress),
        stop_(stop),
        engine_(params.seed),
        threads_(resolve_threads(params.num_threads)) {
    eps_ = std::max(params.epsilon, 1e-6f);
    cluster_radius_ = params.cluster_epsilon > 0.0f ? params.cluster_epsilon : eps_;
    cos_thresh_ = static_cast<float>(std::cos(static_cast<double>(degrees_to_radians(params.normal_threshold_deg))));
    result_.labels.assign(cloud.size(), -1);
    if (params.sampling == Sampling::Local) {
      // Ascending Morton code over the bounding box; only every kSparseStride-th code is kept,
      // the others are made from the active arrays.
      active_.index = std::move(order);
      cells_.set_box(bounding_box(cloud.coords));
      cells_.stride = kSparseStride;
    } else {
      // Rows with a non-finite coordinate are never active: no draw, no score, no plane.
      active_.index.reserve(cloud.size());
      for (uint32_t i = 0; i < cloud.size(); ++i)
        if (is_finite(cloud.coords[i])) active_.index.push_back(i);
    }
    active_.rebuild(cloud, threads_);
    rebuild_sparse();
  }

  QuarvoResult run() {
    if (!report("Searching plane 1...", 0, false)) return cancel();
    const bool local = params_.sampling == Sampling::Local;
    std::vector<uint32_t> best;
    std::vector<std::size_t> offsets;
    while (active_.index.size() >= params_.min_points) {
      const uint32_t n = static_cast<uint32_t>(active_.index.size());
      const std::string searching = "Searching plane " + std::to_string(result_.planes.size() + 1) + "...";
      if (local)
        cells_.deepest = cells_.deepest_level_holding(std::max<std::size_t>(params_.min_points / 2, 3), on_team_);
      best.clear();
      ++searches_;
      uint32_t limit = params_.max_iterations_per_plane;
      // Candidates are drawn and scored a batch at a time (scoring in parallel), then taken in
      // draw order exactly as one at a time would; when the loop ends inside a batch the engine
      // is wound back to the end of the last candidate taken, so no count changes the result.
      uint32_t t = 0;
      std::size_t batch_size = kFirstBatch;
      for (bool searching_plane = true; searching_plane;) {
        const std::mt19937 batch_start = engine_;
        // Past the adaptive limit the loop ends: no candidate beyond it is drawn.
        uint32_t left = params_.max_iterations_per_plane - t;
        if (best.size() >= params_.min_points) left = std::min(left, limit > t ? limit - t : 0u);
        // Local candidates are drawn while they are scored, each from its own stream.
        const std::size_t batch =
            local ? std::min<std::size_t>(left, batch_size) : draw_batch(n, std::min<std::size_t>(left, batch_size));
        batch_size = std::min(2 * batch_size, kLargestBatch);
        if (batch == 0) break;
        score_batch(batch, local, best.size(), t);
        for (std::size_t b = 0; b < batch; ++b) {
          if (t >= limit && best.size() >= params_.min_points) {
            rewind(batch_start, b);
            searching_plane = false;
            break;
          }
          ++t;
          if ((t & kStopPollMask) == 0 && stop_requested()) return cancel();
          const Candidate& c = candidates_[b];
          if (c.valid) {
            // A local candidate wins only where its sparse count leaves it a chance against the
            // best so far (its full count was made wherever it left one against the batch's start).
            if ((!local || could_beat(c.sparse, best.size())) && c.full > best.size()) {
              if (local) {
                // Its inliers written part by part at the offsets its part counts give.
                offsets.assign(kCountParts + 1, 0);
                for (std::size_t q = 0; q < kCountParts; ++q) offsets[q + 1] = offsets[q] + c.part[q];
                fill_blocks(c.test, offsets, best);
              } else {
                collect(c.test, best);
              }
              limit = local ? iterations_for_hit_probability(cells_.hit_probability(best, on_team_),
                                                             params_.probability, params_.max_iterations_per_plane)
                            : ransac_iteration_limit(static_cast<uint32_t>(best.size()), n, params_.probability,
                                                     params_.max_iterations_per_plane);
              if (!report(searching, static_cast<uint32_t>(best.size()), false)) return cancel();
            } else if (t % 100 == 0) {
              if (!report(searching, static_cast<uint32_t>(best.size()), false)) return cancel();
            }
          }
          if (t >= params_.max_iterations_per_plane) {
            rewind(batch_start, b + 1);
            searching_plane = false;
            break;
          }
        }
      }
      if (best.size() < params_.min_points) break;
      std::vector<uint32_t> cluster, piece;  // piece: the local cluster's active positions, ascending
      if (local) {
        float radius2 = cluster_radius_;
        piece = largest_piece(best, radius2);
        polish(piece, radius2);
        cluster = point_indices(piece);
      } else {
        for (uint32_t& position : best) position = active_.index[position];
        cluster = largest_inlier_cluster(cloud_, *index_, best, cluster_radius_, threads_);
      }
      if (cluster.size() < params_.min_points) break;
      PlaneModel plane;
      if (local ? !refit_piece(piece, plane) : !refit_plane(cloud_, cluster, plane)) break;
      if (local) plane.members = cluster;
      // A local piece leaves the active set whether it is kept or set aside as curved (its point
      // normals turn across it instead of agreeing with one plane): it is judged in the
      // removal's first round.
      const bool judge = local && !cloud_.normals.empty();
      if (judge) judge_.start(cloud_, plane);
      if (local) remove_positions(piece, judge ? &judge_ : nullptr);
      if (judge) {
        float spread = 0.0f, turn = 0.0f;
        judge_.finish(spread, turn);
        if (spread > 0.5f * params_.normal_threshold_deg || turn > 0.125f * params_.normal_threshold_deg) continue;
      }
      accept(std::move(plane), local);
      const std::string accepted =
          "planes=" + std::to_string(result_.planes.size()) + " | remaining=" + std::to_string(active_.index.size());
      if (!report(accepted, 0, false)) return cancel();
    }
    measure_planes();
    report("Done", 0, true);
    return std::move(result_);
  }

 private:
  struct Candidate {
    bool valid = false;
    InlierTest test{};
    std::size_t sparse = 0, full = 0;
    uint32_t part[kCountParts] = {};  ///< local: full counts of the kCountParts parts of the active points
    uint64_t used_after = 0;          ///< engine outputs the batch had used once this candidate was drawn
  };

  /// Counts the engine outputs a batch uses, so that the engine can be wound back.
  struct CountingEngine {
    std::mt19937& engine;
    uint64_t used = 0;
    uint32_t operator()() {
      ++used;
      return static_cast<uint32_t>(engine());
    }
  };

  /// The three sample points, uniformly from all active points.
  void draw_global(CountingEngine& engine, uint32_t n, uint32_t& i0, uint32_t& i1, uint32_t& i2) const {
    i0 = active_.index[uniform_below(engine, n)];
    i1 = active_.index[uniform_below(engine, n)];
    i2 = active_.index[uniform_below(engine, n)];
  }

  /// The three sample points of the local search: the first uniformly from all active points,
  /// the other two from its cell at a uniformly drawn level. False when that cell holds fewer
  /// than three points (the iteration still counts).
  bool draw_local(CandidateStream& engine, uint32_t& i0, uint32_t& i1, uint32_t& i2) const {
    const uint32_t k = uniform_below(engine, static_cast<uint32_t>(active_.index.size()));
    const uint32_t level = uniform_below(engine, cells_.deepest + 1);
    std::size_t first, last;
    cells_.cell(k, level, first, last);
    if (last - first < 3) return false;
    const auto size = static_cast<uint32_t>(last - first);
    i0 = active_.index[k];
    i1 = active_.index[first + uniform_below(engine, size)];
    i2 = active_.index[first + uniform_below(engine, size)];
    return true;
  }

  /// Draws `batch` candidates of the global search from the search's engine.
  std::size_t draw_batch(uint32_t n, std::size_t batch) {
    CountingEngine engine{engine_};
    for (std::size_t b = 0; b < batch; ++b) {
      uint32_t i0, i1, i2;
      draw_global(engine, n, i0, i1, i2);
      make_candidate(candidates_[b], i0, i1, i2);
      candidates_[b].used_after = engine.used;
    }
    return batch;
  }

  /// Fills c from three drawn points.
  void make_candidate(Candidate& c, uint32_t i0, uint32_t i1, uint32_t i2) const {
    PlaneModel model;
    c.valid = i0 != i1 && i0 != i2 && i1 != i2 && plane_from_three_points(cloud_, i0, i1, i2, cos_thresh_, model);
    c.test = {model.normal.x, model.normal.y, model.normal.z, model.d, eps_, cos_thresh_, !cloud_.normals.empty()};
  }

  /// Counts of the valid candidates of a batch, in parallel over candidates. Local candidates
  /// are drawn here (candidate `taken` + b of this plane search) and counted on the sparse
  /// points first; their full count is skipped where the sparse one shows that they cannot beat
  /// `best`, which only grows within a batch.
  void score_batch(std::size_t batch, bool local, std::size_t best, uint32_t taken) {
    const unsigned threads = active_.index.size() >= kParallelScoring ? threads_ : 1u;
    auto score = [&](std::size_t b) {
      Candidate& c = candidates_[b];
      c.sparse = 0;
      c.full = 0;
      if (local) {
        CandidateStream stream(params_.seed, searches_, taken + static_cast<uint32_t>(b));
        uint32_t i0 = 0, i1 = 0, i2 = 0;
        if (draw_local(stream, i0, i1, i2)) {
          make_candidate(c, i0, i1, i2);
        } else {
          c.valid = false;
        }
      }
      if (!c.valid) return;
      const std::size_t n = active_.index.size();
      if (!local) {
        c.full = count_inliers(active_, 0, n, c.test);
        return;
      }
      c.sparse = count_in_boxes(sparse_, coarse_boxes_, kBoxRun * kCoarseRuns / kSparseStride, 0, sparse_.index.size(),
                                c.test);
      if (!could_beat(c.sparse, best)) return;
      for (std::size_t q = 0; q < kCountParts; ++q) {
        c.part[q] = static_cast<uint32_t>(
            count_in_boxes(active_, boxes_, kBoxRun, n * q / kCountParts, n * (q + 1) / kCountParts, c.test));
        c.full += c.part[q];
      }
    };
    if (threads > 1) return team_.run(batch, score);
    for (std::size_t b = 0; b < batch; ++b) score(b);
  }

  /// Sets the engine to where it stood after the first `taken` candidates of the batch.
  void rewind(const std::mt19937& batch_start, std::size_t taken) {
    if (params_.sampling == Sampling::Local) return;  // local candidates use their own streams
    engine_ = batch_start;
    if (taken > 0) engine_.discard(candidates_[taken - 1].used_after);
  }

  /// A candidate through three nearby points tilts with their noise, which loses the far parts
  /// of a large plane. The least-squares plane of the connected piece (not of every inlier: a
  /// tilted candidate also grazes distant surfaces, which would hold the tilt) is scored again,
  /// and the piece (active positions, ascending) takes the new inliers connected to it, while it
  /// grows.
  void polish(std::vector<uint32_t>& piece, float radius2) {
    std::vector<uint32_t> positions;
    for (int round = 0; round < kPolishRounds && piece.size() >= 3; ++round) {
      PlaneModel fitted;
      if (!refit_piece(piece, fitted)) return;
      const InlierTest test{fitted.normal.x, fitted.normal.y,        fitted.normal.z, fitted.d, eps_,
                            cos_thresh_,     !cloud_.normals.empty()};
      if (count_all(test) <= piece.size()) return;
      collect(test, positions);
      if (grow_piece(piece, positions, radius2) == 0) return;
    }
  }

  /// Least-squares plane of a piece (active positions; members left empty): centroid and
  /// scatter summed in double as refit_plane does, over fixed chunks side by side, the chunks'
  /// sums added in chunk order.
  bool refit_piece(const std::vector<uint32_t>& piece, PlaneModel& out) const {
    const std::size_t m = piece.size();
    if (m < 3) return false;
    const ActiveArrays& a = active_;
    const std::size_t chunks = (m + kRefitChunk - 1) / kRefitChunk;
    std::vector<std::array<double, 6>> sums(chunks);
    team_.run(chunks, [&](std::size_t c) {
      double sx = 0, sy = 0, sz = 0;
      for (std::size_t k = c * kRefitChunk, end = std::min(m, k + kRefitChunk); k < end; ++k) {
        const uint32_t p = piece[k];
        sx += a.x[p], sy += a.y[p], sz += a.z[p];
      }
      sums[c] = {sx, sy, sz, 0, 0, 0};
    });
    double total[3] = {0, 0, 0};
    for (const auto& s : sums)
      for (int i = 0; i < 3; ++i) total[i] += s[static_cast<std::size_t>(i)];
    const double count = static_cast<double>(m);
    const double cx = total[0] / count, cy = total[1] / count, cz = total[2] / count;
    team_.run(chunks, [&](std::size_t c) {
      double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
      for (std::size_t k = c * kRefitChunk, end = std::min(m, k + kRefitChunk); k < end; ++k) {
        const uint32_t p = piece[k];
        const double dx = a.x[p] - cx, dy = a.y[p] - cy, dz = a.z[p] - cz;
        xx += dx * dx, xy += dx * dy, xz += dx * dz, yy += dy * dy, yz += dy * dz, zz += dz * dz;
      }
      sums[c] = {xx, xy, xz, yy, yz, zz};
    });
    double q[6] = {0, 0, 0, 0, 0, 0};
    for (const auto& s : sums)
      for (std::size_t i = 0; i < 6; ++i) q[i] += s[i];
    Eigen::Matrix3d scatter;
    scatter << q[0], q[1], q[2], q[1], q[3], q[4], q[2], q[4], q[5];
    const EigenDecomposition eig = decompose_symmetric(scatter.cast<float>());
    Vec3f n;
    const Vec3f v{eig.vectors(0, 0), eig.vectors(1, 0), eig.vectors(2, 0)};
    if (!eig.converged || !unit(v, n)) return false;
    out.centroid = {static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cz)};
    out.normal = n;
    out.d = -dot(n, out.centroid);
    out.members.clear();
    return true;
  }

  /// The cloud indices of active positions.
  std::vector<uint32_t> point_indices(const std::vector<uint32_t>& positions) const {
    std::vector<uint32_t> out(positions.size());
    over_blocks(positions.size(), kRemovalBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) out[k] = active_.index[positions[k]];
    });
    return out;
  }

  /// Coordinates of active positions, in their order.
  void gather_points(const std::vector<uint32_t>& positions, std::vector<Vec3f>& out) const {
    const std::size_t base = out.size();
    out.resize(base + positions.size());
    over_blocks(positions.size(), kRemovalBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const uint32_t p = positions[k];
        out[base + k] = {active_.x[p], active_.y[p], active_.z[p]};
      }
    });
  }

  /// The root of every node of a finished union-find, side by side.
  std::vector<uint32_t> roots_of(std::vector<std::atomic<uint32_t>>& parent) const {
    std::vector<uint32_t> root(parent.size());
    over_blocks(parent.size(), kRemovalBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) root[k] = find_root(parent, static_cast<uint32_t>(k));
    });
    return root;
  }

  /// Calls work(begin, end) over blocks of [0, count) on the team: the block is the grain worth
  /// a thread, so a piece of a few blocks is shared too.
  template <class Work>
  void over_blocks(std::size_t count, std::size_t block, const Work& work) const {
    const std::size_t blocks = (count + block - 1) / block;
    auto item = [&](std::size_t b) { work(b * block, std::min(count, (b + 1) * block)); };
    if (threads_ > 1 && blocks > 1) {
      team_.run(blocks, item);
    } else {
      for (std::size_t b = 0; b < blocks; ++b) item(b);
    }
  }

  /// The largest set of the inliers (active positions, ascending) connected through inliers
  /// within the connection radius, widened on sparsely sampled planes (see
  /// sparse_plane_radius2; the radius used is left in radius2). Neighbours come from a grid over
  /// the inliers alone; ties go to the set of the earliest inlier.
  std::vector<uint32_t> largest_piece(const std::vector<uint32_t>& inliers, float& radius2) const {
    const std::size_t m = inliers.size();
    std::vector<Vec3f> points;
    gather_points(inliers, points);
    auto grid = std::make_unique<RadiusGrid>(points.data(), nullptr, m, radius2, threads_);
    if (m >= 3) {
      const std::size_t probes = std::min<std::size_t>(m, kSpacingProbes);
      std::vector<float> counts(probes);
      team_.run(probes, [&](std::size_t j) {
        const auto self = static_cast<uint32_t>(j * m / probes);
        std::size_t count = 0;
        grid->for_each_neighbor(points[self], [&](uint32_t id, float, const Vec3f&) { count += id != self; });
        counts[j] = static_cast<float>(count);
      });
      const float widened = widened_radius2(counts, radius2);
      if (widened != radius2) {
        radius2 = widened;
        grid = std::make_unique<RadiusGrid>(points.data(), nullptr, m, radius2, threads_);
      }
    }
    std::vector<std::atomic<uint32_t>> parent(m);
    for (std::size_t k = 0; k < m; ++k) parent[k].store(static_cast<uint32_t>(k), std::memory_order_relaxed);
    over_blocks(m, kLinkBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t self = begin; self < end; ++self)
        grid->for_each_neighbor(points[self], [&](uint32_t other, float, const Vec3f&) {
          if (other > self) unite_roots(parent, static_cast<uint32_t>(self), other);
        });
    });
    const std::vector<uint32_t> root = roots_of(parent);
    std::vector<uint32_t> size(m, 0);
    for (const uint32_t r : root) ++size[r];
    uint32_t chosen = 0;
    for (uint32_t k = 1; k < m; ++k)
      if (size[k] > size[chosen]) chosen = k;  // ties keep the earliest root
    std::vector<uint32_t> piece;
    piece.reserve(m == 0 ? 0 : size[chosen]);
    for (std::size_t k = 0; k < m; ++k)
      if (root[k] == chosen) piece.push_back(inliers[k]);
    return piece;
  }

  /// Adds to the piece (active positions, ascending) the inliers (ascending) connected to it
  /// through inliers within radius2, keeping it ascending; returns how many joined. Links are
  /// found side by side from a grid over the piece and the loose inliers, and membership does
  /// not depend on the order they are made in.
  std::size_t grow_piece(std::vector<uint32_t>& piece, const std::vector<uint32_t>& inliers, float radius2) const {
    std::vector<uint32_t> loose;
    loose.reserve(inliers.size());
    std::set_difference(inliers.begin(), inliers.end(), piece.begin(), piece.end(), std::back_inserter(loose));
    if (loose.empty()) return 0;
    const std::size_t held = piece.size(), m = loose.size();
    std::vector<Vec3f> points;
    points.reserve(held + m);
    gather_points(piece, points);
    gather_points(loose, points);
    const RadiusGrid grid(points.data(), nullptr, points.size(), radius2, threads_);
    // Node 0 stands for the whole piece, node 1 + j for loose inlier j.
    std::vector<std::atomic<uint32_t>> parent(m + 1);
    for (std::size_t k = 0; k <= m; ++k) parent[k].store(static_cast<uint32_t>(k), std::memory_order_relaxed);
    over_blocks(m, kLinkBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const auto self = static_cast<uint32_t>(j + 1);
        grid.for_each_neighbor(points[held + j], [&](uint32_t id, float, const Vec3f&) {
          if (id < held) {
            unite_roots(parent, self, 0);
          } else if (id - held + 1 > self) {
            unite_roots(parent, self, static_cast<uint32_t>(id - held + 1));
          }
        });
      }
    });
    const std::vector<uint32_t> root = roots_of(parent);
    std::vector<uint32_t> joined;
    for (std::size_t j = 0; j < m; ++j)
      if (root[j + 1] == 0) joined.push_back(loose[j]);
    if (joined.empty()) return 0;
    std::vector<uint32_t> grown(held + joined.size());
    std::merge(piece.begin(), piece.end(), joined.begin(), joined.end(), grown.begin());
    piece.swap(grown);
    return joined.size();
  }

  /// Whether a candidate may beat `best` inliers, judged from its count on the evenly spread
  /// sparse points (Morton order) with three standard deviations to spare.
  static bool could_beat(std::size_t sparse, std::size_t best) {
    const double sub = static_cast<double>(sparse);
    return (sub + 3.0 * std::sqrt(sub) + 3.0) * static_cast<double>(kSparseStride) > static_cast<double>(best);
  }

  /// Inlier count over all active points; blocks summed in a fixed order.
  std::size_t count_all(const InlierTest& test) const {
    std::vector<std::size_t> offsets;
    return count_blocks(test, offsets);
  }

  /// Inlier counts of the blocks of active points (one per thread) as running offsets
  /// (offsets[b] inliers before block b); returns the total.
  std::size_t count_blocks(const InlierTest& test, std::vector<std::size_t>& offsets) const {
    const std::size_t n = active_.index.size();
    const std::size_t blocks = threads_ <= 1 || n < kParallelScoring ? 1 : threads_;
    offsets.assign(blocks + 1, 0);
    auto count = [&](std::size_t b) {
      offsets[b + 1] = boxes_.empty()
                           ? count_inliers(active_, n * b / blocks, n * (b + 1) / blocks, test)
                           : count_in_boxes(active_, boxes_, kBoxRun, n * b / blocks, n * (b + 1) / blocks, test);
    };
    if (blocks > 1) {
      team_.run(blocks, count);
    } else {
      count(0);
    }
    for (std::size_t b = 0; b < blocks; ++b) offsets[b + 1] += offsets[b];
    return offsets[blocks];
  }

  /// Positions of the inliers in active order, each block written at its offset from
  /// count_blocks.
  void fill_blocks(const InlierTest& test, const std::vector<std::size_t>& offsets,
                   std::vector<uint32_t>& positions) const {
    const std::size_t n = active_.index.size(), blocks = offsets.size() - 1;
    positions.resize(offsets[blocks]);
    const bool team = threads_ > 1 && n >= kParallelScoring;
    auto fill = [&](std::size_t b) {
      uint32_t* out = positions.data() + offsets[b];
      const std::size_t begin = n * b / blocks, end = n * (b + 1) / blocks;
      if (boxes_.empty()) {
        for (std::size_t k = begin; k < end; ++k)
          if (test(active_, k)) *out++ = static_cast<uint32_t>(k);
        return;
      }
      for (std::size_t j = begin / kBoxRun; j * kBoxRun < end; ++j) {
        if (!boxes_[j].may_hold(test.px, test.py, test.pz, test.d, test.eps)) continue;
        for (std::size_t k = std::max(begin, j * kBoxRun), last = std::min(end, (j + 1) * kBoxRun); k < last; ++k)
          if (test(active_, k)) *out++ = static_cast<uint32_t>(k);
      }
    };
    if (team) {
      team_.run(blocks, fill);
    } else {
      for (std::size_t b = 0; b < blocks; ++b) fill(b);
    }
  }

  /// Positions of the inliers in active order.
  void collect(const InlierTest& test, std::vector<uint32_t>& positions) const {
    std::vector<std::size_t> offsets;
    count_blocks(test, offsets);
    fill_blocks(test, offsets, positions);
  }

  bool stop_requested() const { return stop_ && stop_(); }

  bool report(const std::string& stage, uint32_t best_support, bool finished) {
    if (!progress_) return true;
    QuarvoRuntime r;
    r.stage = stage;
    r.planes_found = static_cast<uint32_t>(result_.planes.size());
    r.active_points_remaining = static_cast<uint32_t>(active_.index.size());
    r.current_best_support = best_support;
    r.assigned = assigned_;
    r.finished = finished;
    return progress_(r);
  }

  QuarvoResult cancel() {
    measure_planes();
    result_.cancelled = true;
    return std::move(result_);
  }

  /// RMS and extent of every plane found, side by side: they take no part in the search. The
  /// search's coordinate copies and judgement buffers are freed first (the active indices stay
  /// for the progress record), so that the planes' in-plane points take their room.
  void measure_planes() {
    for (auto* v : {&active_.x, &active_.y, &active_.z, &active_.nx, &active_.ny, &active_.nz})
      std::vector<float>().swap(*v);
    sparse_ = ActiveArrays();
    std::vector<RunBox>().swap(boxes_);
    std::vector<RunBox>().swap(coarse_boxes_);
    cells_ = MortonCells();
    judge_ = PieceJudge();
    std::vector<PlaneModel>& planes = result_.planes;
    team_.run(planes.size(), [&](std::size_t i) { measure_plane_members(cloud_, planes[i]); });
  }

  /// Labels the plane's members; unless they have left the active set already (by position),
  /// drops them from it by their label.
  void accept(PlaneModel plane, bool removed) {
    const int32_t id = static_cast<int32_t>(result_.planes.size());
    const std::vector<uint32_t>& members = plane.members;
    over_blocks(members.size(), kRemovalBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) result_.labels[members[k]] = id;
    });
    assigned_ += static_cast<uint32_t>(members.size());
    if (!removed) remove_labelled(id);
    result_.planes.push_back(std::move(plane));
  }

  /// Drops the active points at the given positions (ascending). Each block of positions is
  /// squeezed to its front side by side, then the blocks are moved together, one array per
  /// item: the arrays come out as one ordered pass would leave them. The chunks of `judge`
  /// (when given) are measured in the first round, before the blocks.
  void remove_positions(const std::vector<uint32_t>& gone, PieceJudge* judge = nullptr) {
    ActiveArrays& a = active_;
    const std::size_t n = a.index.size();
    uint32_t* arrays[7] = {a.index.data(),
                           reinterpret_cast<uint32_t*>(a.x.data()),
                           reinterpret_cast<uint32_t*>(a.y.data()),
                           reinterpret_cast<uint32_t*>(a.z.data()),
                           reinterpret_cast<uint32_t*>(a.nx.data()),
                           reinterpret_cast<uint32_t*>(a.ny.data()),
                           reinterpret_cast<uint32_t*>(a.nz.data())};
    static_assert(sizeof(float) == sizeof(uint32_t), "the arrays move as 32-bit words");
    auto move = [&](uint32_t* v, std::size_t from, std::size_t to, std::size_t out) {
      if (out != from && to > from) std::memmove(v + out, v + from, (to - from) * sizeof(uint32_t));
    };
    const std::size_t blocks = (n + kRemovalBlock - 1) / kRemovalBlock;
    std::vector<std::size_t> kept(blocks, 0);
    auto squeeze = [&](std::size_t b) {
      const std::size_t begin = b * kRemovalBlock, end = std::min(n, begin + kRemovalBlock);
      auto g = std::lower_bound(gone.begin(), gone.end(), static_cast<uint32_t>(begin));
      std::size_t out = begin, from = begin;
      for (; g != gone.end() && *g < end; ++g) {
        for (uint32_t* v : arrays) move(v, from, *g, out);
        out += *g - from;
        from = *g + 1;
      }
      for (uint32_t* v : arrays) move(v, from, end, out);
      kept[b] = out + (end - from) - begin;
    };
    const std::size_t chunks = judge ? judge->items() : 0;
    auto first_round = [&](std::size_t item) {
      if (item < chunks) return judge->measure(item);
      squeeze(item - chunks);
    };
    if (threads_ > 1 && (n >= kParallelScoring || chunks > 1)) {
      team_.run(chunks + blocks, first_round);
    } else {
      for (std::size_t item = 0; item < chunks + blocks; ++item) first_round(item);
    }
    auto join = [&](std::size_t item) {
      std::size_t out = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        move(arrays[item], b * kRemovalBlock, b * kRemovalBlock + kept[b], out);
        out += kept[b];
      }
    };
    if (threads_ > 1 && n >= kParallelScoring) {
      team_.run(7, join);
    } else {
      for (std::size_t item = 0; item < 7; ++item) join(item);
    }
    std::size_t total = 0;
    for (std::size_t k : kept) total += k;
    for (auto* v : {&a.x, &a.y, &a.z, &a.nx, &a.ny, &a.nz}) v->resize(total);
    a.index.resize(total);
    rebuild_sparse();
  }

  /// Drops the active points labelled id; the arrays are compacted in place, in order.
  void remove_labelled(int32_t id) {
    ActiveArrays& a = active_;
    // The label look-ups jump through memory: they run in parallel, the compaction streams.
    const std::size_t n = a.index.size();
    leaving_.resize(n);
    const std::size_t blocks = (n + kRemovalBlock - 1) / kRemovalBlock;
    auto flag = [&](std::size_t b) {
      for (std::size_t k = b * kRemovalBlock, end = std::min(n, k + kRemovalBlock); k < end; ++k)
        leaving_[k] = result_.labels[a.index[k]] == id;
    };
    if (n >= kParallelScoring) {
      team_.run(blocks, flag);
    } else {
      for (std::size_t b = 0; b < blocks; ++b) flag(b);
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (leaving_[k]) continue;
      a.index[kept] = a.index[k];
      a.x[kept] = a.x[k], a.y[kept] = a.y[k], a.z[kept] = a.z[k];
      a.nx[kept] = a.nx[k], a.ny[kept] = a.ny[k], a.nz[kept] = a.nz[k];
      ++kept;
    }
    for (auto* v : {&a.x, &a.y, &a.z, &a.nx, &a.ny, &a.nz}) v->resize(kept);
    a.index.resize(kept);
    rebuild_sparse();
  }

  /// Every kSparseStride-th active point, copied from the active arrays (local mode).
  void rebuild_sparse() {
    if (params_.sampling != Sampling::Local) return;
    const ActiveArrays& a = active_;
    ActiveArrays& s = sparse_;
    const std::size_t count = (a.index.size() + kSparseStride - 1) / kSparseStride;
    for (auto* v : {&s.x, &s.y, &s.z, &s.nx, &s.ny, &s.nz}) v->resize(count);
    s.index.resize(count);
    cells_.positions = a.index.size();
    cells_.x = a.x.data(), cells_.y = a.y.data(), cells_.z = a.z.data();
    cells_.codes.resize(count);
    over_blocks(count, kRemovalBlock / kSparseStride, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const std::size_t k = j * kSparseStride;
        s.index[j] = a.index[k];
        s.x[j] = a.x[k], s.y[j] = a.y[k], s.z[j] = a.z[k];
        s.nx[j] = a.nx[k], s.ny[j] = a.ny[k], s.nz[j] = a.nz[k];
        cells_.codes[j] = cells_.code_from_coordinates(k);
      }
    });
    rebuild_boxes();
  }

  /// The boxes of the runs of kBoxRun active positions, and of kCoarseRuns runs each.
  void rebuild_boxes() {
    const ActiveArrays& a = active_;
    const std::size_t n = a.index.size(), runs = (n + kBoxRun - 1) / kBoxRun;
    const std::size_t coarse = (runs + kCoarseRuns - 1) / kCoarseRuns;
    boxes_.resize(runs);
    coarse_boxes_.resize(coarse);
    const std::size_t items = (coarse + 7) / 8;
    auto work = [&](std::size_t item) {
      for (std::size_t g = item * 8; g < std::min(coarse, item * 8 + 8); ++g) {
        float glo[3] = {a.x[g * kCoarseRuns * kBoxRun], a.y[g * kCoarseRuns * kBoxRun], a.z[g * kCoarseRuns * kBoxRun]};
        float ghi[3] = {glo[0], glo[1], glo[2]};
        for (std::size_t j = g * kCoarseRuns; j < std::min(runs, (g + 1) * kCoarseRuns); ++j) {
          float lo[3] = {a.x[j * kBoxRun], a.y[j * kBoxRun], a.z[j * kBoxRun]};
          float hi[3] = {lo[0], lo[1], lo[2]};
          for (std::size_t k = j * kBoxRun, last = std::min(n, (j + 1) * kBoxRun); k < last; ++k) {
            lo[0] = std::min(lo[0], a.x[k]), hi[0] = std::max(hi[0], a.x[k]);
            lo[1] = std::min(lo[1], a.y[k]), hi[1] = std::max(hi[1], a.y[k]);
            lo[2] = std::min(lo[2], a.z[k]), hi[2] = std::max(hi[2], a.z[k]);
          }
          boxes_[j] = RunBox::around(lo, hi);
          for (int c = 0; c < 3; ++c) glo[c] = std::min(glo[c], lo[c]), ghi[c] = std::max(ghi[c], hi[c]);
        }
        coarse_boxes_[g] = RunBox::around(glo, ghi);
      }
    };
    if (threads_ > 1 && n >= kParallelScoring) {
      team_.run(items, work);
    } else {
      for (std::size_t item = 0; item < items; ++item) work(item);
    }
  }

  const PointCloud& cloud_;
  const SpatialIndex* index_;  ///< the global search's clusters (null in a local search)
  const QuarvoParams& params_;
  const QuarvoProgress& progress_;
  const QuarvoStop& stop_;
  std::mt19937 engine_;
  float eps_ = 0, cluster_radius_ = 0, cos_thresh_ = 1;
  unsigned threads_;
  std::vector<Candidate> candidates_ = std::vector<Candidate>(kLargestBatch);
  mutable HelperTeam team_{threads_ - 1};  ///< declared after threads_, which it reads
  const ItemRunner on_team_ = [this](std::size_t count, const std::function<void(std::size_t)>& work) {
    team_.run(count, work);
  };
  std::vector<uint8_t> leaving_;  ///< per active position: taken by the plane being removed
  PieceJudge judge_;              ///< local mode: the buffers of the pieces' judgement
  ActiveArrays active_;
  ActiveArrays sparse_;               ///< every kSparseStride-th active point (local mode): the pre-score
  std::vector<RunBox> boxes_;         ///< local mode: boxes of kBoxRun active positions each
  std::vector<RunBox> coarse_boxes_;  ///< local mode: boxes of kCoarseRuns runs each
  MortonCells cells_;
  uint32_t assigned_ = 0;
  uint32_t searches_ = 0;  ///< plane searches begun, set-aside pieces included: names the candidate streams
  QuarvoResult result_;
};

}  // namespace

QuarvoProposal propose_quarvo_params(const PointCloud& cloud, uint32_t sample_size, uint32_t seed) {
  const auto start = std::chrono::steady_clock::now();
  QuarvoProposal out;
  out.measure = measure_cloud(cloud, sample_size, seed);
  QuarvoParams& p = out.params;
  p.sampling = Sampling::Local;
  const float spacing = out.measure.spacing;
  if (spacing > 0.0f) {
    p.epsilon = std::max(3.0f * out.measure.noise, 0.5f * spacing);
    // Normals from too few spacings of a noisy scan scatter so much that every piece looks bent.
    p.neighbor_radius = std::max(3.0f * spacing, 8.0f * out.measure.noise);
    p.cluster_epsilon = (2.5f * spacing) * (2.5f * spacing);
  } else {
    p.neighbor_radius = std::sqrt(p.epsilon);
    p.cluster_epsilon = p.epsilon;
  }
  const std::size_t points = out.measure.finite_points;
  const std::size_t wanted = std::min(std::max<std::size_t>(80, points / 5000), points / 20);
  p.min_points = static_cast<uint32_t>(std::max<std::size_t>(wanted, 3));
  clamp_quarvo_params(p);
  out.seconds = seconds_since(start);
  return out;
}

QuarvoResult run_plane_search(const PointCloud& cloud, const SpatialIndex& index, const QuarvoParams& params,
                              const QuarvoProgress& progress, const QuarvoStop& stop) {
  std::vector<uint32_t> order;
  if (params.sampling == Sampling::Local) order = finite_morton_order(cloud, resolve_threads(params.num_threads));
  return PlaneSearch(cloud, &index, std::move(order), params, progress, stop).run();
}

void print_quarvo_line(const std::string& text) { write_log_line("[quarvo] " + text); }

QuarvoResult segment_planes_core(PointCloud cloud, const QuarvoParams& params, NormalMode normal_mode,
                                 QuarvoProgressState* progress) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t n = static_cast<int64_t>(cloud.size());
  if (progress) progress->reset(n);
  // The local search finds its neighbours among each plane's inliers: its index only serves the
  // normals, through a grid at their radius built on every thread, and is gone before the search.
  const bool local = params.sampling == Sampling::Local;
  const unsigned threads = resolve_threads(params.num_threads);
  auto index = local ? std::make_unique<SpatialIndex>(cloud, normal_radius2(params), threads)
                     : std::make_unique<SpatialIndex>(cloud);
  const std::string stage = normal_mode == NormalMode::Compute ? "Computing normals..." : "Using provided normals...";
  print_quarvo_line(stage);
  if (progress) {
    progress->store(0);
    progress->publish(stage, 0, n, 0);
  }
  QuarvoStop stop;
  if (progress) stop = [progress] { return progress->cancelled(); };
  if (normal_mode == NormalMode::Compute) estimate_normals_radius(cloud, *index, normal_radius2(params), threads, stop);
  std::vector<uint32_t> order;
  if (local) {
    index.reset();
    order = finite_morton_order(cloud, threads);
  }
  QuarvoProgress handler;
  if (progress) {
    handler = [progress](const QuarvoRuntime& r) {
      progress->store(r.assigned);
      progress->publish(r.stage, r.planes_found, r.active_points_remaining, r.current_best_support);
      if (r.finished) progress->finish();
      return !progress->cancelled();
    };
  }
  QuarvoResult result = PlaneSearch(cloud, index.get(), std::move(order), params, handler, stop).run();
  result.num_unassigned = static_cast<std::size_t>(std::count(result.labels.begin(), result.labels.end(), -1));
  result.cancelled = result.cancelled || (progress != nullptr && progress->cancelled());
  result.elapsed_seconds = seconds_since(start);
  std::ostringstream line;
  line << "Done in " << result.elapsed_seconds << "s";
  print_quarvo_line(line.str());
  return result;
}

}  // namespace planeseg
