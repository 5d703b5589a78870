#include "growing/extraction.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <utility>

#include "common/geometry.hpp"
#include "common/log_lines.hpp"
#include "common/radix_sort.hpp"
#include "common/random_draw.hpp"
#include "common/spatial_order.hpp"
#include "growing/reassign.hpp"

namespace planeseg {

void FailureWindow::push(uint8_t failed) {
  if (capacity_ == 0) return;
  if (count_ < capacity_) {
    buffer_.push_back(failed);
    ++count_;
    fails_ += failed;
  } else {
    fails_ -= buffer_[head_];
    buffer_[head_] = failed;
    fails_ += failed;
    head_ = static_cast<uint32_t>((head_ + 1) % buffer_.size());
  }
}

PointSubset::PointSubset(std::vector<uint32_t> points) : points_(std::move(points)) {
  const std::size_t n = points_.size();
  if (n == 0) return;
  const uint64_t span = uint64_t{points_.back()} - points_.front() + 1;
  if (span <= 4 * static_cast<uint64_t>(n)) {
    base_ = points_.front();
    direct_.assign(static_cast<std::size_t>(span), kNotInSet);
    for (std::size_t k = 0; k < n; ++k) direct_[points_[k] - base_] = static_cast<uint32_t>(k);
    return;
  }
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  hashed_.assign(std::size_t{1} << bits, Slot{});
  mask_ = static_cast<uint32_t>(hashed_.size() - 1);
  shift_ = 64 - bits;
  for (std::size_t k = 0; k < n; ++k) {
    uint32_t h = slot_of(points_[k]);
    while (hashed_[h].global != kNotInSet) h = (h + 1) & mask_;
    hashed_[h] = {points_[k], static_cast<uint32_t>(k)};
  }
}

namespace {

/// The cube of a seed key is this share of the neighbour radius: a few points per cube on a
/// surface, so ties are rare, and only points within rounding of a cube face change key when
/// the cloud is scaled.
constexpr float kSeedQuantumShare = 0.25f;

/// The available points of an extraction: O(1) membership, insertion, removal and uniform
/// draws, over the local numbering of a PointSubset.
class AvailablePoints {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit AvailablePoints(const PointSubset& subset) : subset_(subset), position_(subset.size()) {
    items_.resize(subset.size());
    for (uint32_t k = 0; k < subset.size(); ++k) items_[k] = position_[k] = k;
    if (subset.direct()) {
      here_.assign(subset.span(), 0);
      for (uint32_t p : subset.points()) here_[p - subset.base()] = 1;
    }
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  /// Cloud index of the point at position k of the current order.
  uint32_t at(std::size_t k) const { return subset_.points()[items_[k]]; }

  bool contains(uint32_t global) const {
    if (!here_.empty()) {
      const uint32_t k = global - subset_.base();  // wraps for indices below the base
      return k < here_.size() && here_[k] != 0;
    }
    const uint32_t l = subset_.local(global);
    return l != PointSubset::kNotInSet && position_[l] != kAbsent;
  }
  void erase(uint32_t global) {
    const uint32_t l = subset_.local(global);
    if (l == PointSubset::kNotInSet || position_[l] == kAbsent) return;
    const uint32_t pos = position_[l];
    const uint32_t last = items_.back();
    items_[pos] = last;
    position_[last] = pos;
    items_.pop_back();
    position_[l] = kAbsent;
    if (!here_.empty()) here_[global - subset_.base()] = 0;
  }
  void insert(uint32_t global) {
    const uint32_t l = subset_.local(global);
    if (l == PointSubset::kNotInSet || position_[l] != kAbsent) return;
    position_[l] = static_cast<uint32_t>(items_.size());
    items_.push_back(l);
    if (!here_.empty()) here_[global - subset_.base()] = 1;
    if (track_returns_) returned_.push_back(l);
  }
  /// Local numbers of the points inserted since the last call (when tracking is on).
  void track_returns() { track_returns_ = true; }
  std::vector<uint32_t>& returned() { return returned_; }
  /// The available points as cloud indices, in the current order.
  std::vector<uint32_t> snapshot() const {
    std::vector<uint32_t> out(items_.size());
    for (std::size_t k = 0; k < items_.size(); ++k) out[k] = at(k);
    return out;
  }

 private:
  const PointSubset& subset_;
  std::vector<uint32_t> items_;     // local numbers
  std::vector<uint32_t> position_;  // local number -> position in items_, or kAbsent
  std::vector<uint8_t> here_;       // for a direct subset: 1 for available cloud index base + k
  bool track_returns_ = false;
  std::vector<uint32_t> returned_;
};

struct SubsetNormals {
  const PointSubset& subset;
  const std::vector<Vec3f>& normals;
  const Vec3f& operator()(uint32_t global) const { return normals[subset.local(global)]; }
};

/// Mean plane distance of points to region r.
float mean_plane_distance(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& points, const PlaneRegion& r) {
  float sum = 0.0f;
  for (uint32_t p : points) sum += std::fabs(dot(r.normal, coords[p] - r.centroid));
  return sum / static_cast<float>(points.size());
}

/// A window longer than the set can never fill when failed regions hand their points back
/// (identical points, say), and extraction would then retry forever: at most one attempt per
/// point of the set is waited for (never below the clamp of 8).
uint32_t effective_window(uint32_t window, std::size_t set_size) {
  return static_cast<uint32_t>(std::min<std::size_t>(window, std::max<std::size_t>(set_size, 8)));
}

class Extraction {
 public:
  Extraction(const PointCloud& cloud, const SpatialIndex& index, const PointSubset& subset, const GrowParams& params,
             std::mt19937& engine, const ExtractionProgress& progress, const CancelToken& cancel, bool stable_seeds)
      : cloud_(cloud),
        index_(index),
        subset_(subset),
        params_(params),
        engine_(engine),
        progress_(progress),
        cancel_(cancel),
        available_(subset),
        window_(effective_window(params.failrate_window, subset.points().size())) {
    result_.points = subset.points();
    result_.labels.assign(subset.size(), kRemaining);
    if (stable_seeds) order_seeds();
  }

  template <class NormalSource>
  ExtractionResult run(const NormalSource& normal_of) {
    report(false);  // attempt 0: every point still remaining
    attempt_loop(normal_of);
    report(true);
    for (std::size_t r = 0; r < result_.regions.size(); ++r)
      for (uint32_t p : result_.regions[r].members) label_of(p) = static_cast<int32_t>(r);
    if (!available_.empty() && !result_.regions.empty() && !cancel_.requested()) {
      absorb_small_pieces();
      absorb_single_points();
    }
    return std::move(result_);
  }

 private:
  int32_t& label_of(uint32_t global) { return result_.labels[subset_.local(global)]; }
  int32_t label_or_none(uint32_t global) const {
    const uint32_t l = subset_.local(global);
    return l == PointSubset::kNotInSet ? kRemaining : result_.labels[l];
  }

  void report(bool final) {
    if (!progress_) return;
    TesselRuntime r;
    r.attempts = attempts_;
    r.failed = failed_;
    r.rolling_fail_rate = window_.rate();
    r.failrate_threshold = params_.failrate_threshold;
    r.remaining = static_cast<uint32_t>(available_.size());
    r.regions = static_cast<uint32_t>(result_.regions.size());
    r.final = final;
    progress_(r);
  }

  void record(bool success) {
    failed_ = success ? 0 : failed_ + 1;
    window_.push(success ? 0 : 1);
  }

  void append_region(std::vector<uint32_t> members) {
    const Plane plane = fit_plane(cloud_.coords, members);
    result_.regions.push_back({plane.centroid, plane.normal, std::move(members)});
  }

  template <class NormalSource>
  void attempt_loop(const NormalSource& normal_of) {
    GrowScratch scratch;
    while (!available_.empty()) {
      if (window_.full() && window_.rate() >= params_.failrate_threshold) break;
      if (cancel_.requested()) break;
      const uint32_t seed = seed_key_.empty()
                                ? available_.at(uniform_below(engine_, static_cast<uint32_t>(available_.size())))
                                : next_ordered_seed();
      available_.erase(seed);
      ++attempts_;
      if (!passes_seed_gate(cloud_, index_, seed, params_)) {
        label_of(seed) = kFailedSeed;
        record(false);
        report(false);
        continue;
      }
      PlaneRegion region = grow_region(cloud_, index_, params_, seed, available_, normal_of, false, scratch, cancel_);
      if (cancel_.requested()) break;  // the region may be unfinished
      bool success = false;
      if (region.members.size() < params_.tau) {
        for (uint32_t p : region.members) available_.insert(p);
      } else if (params_.perform_cca) {
        for (auto& component : voxel_components(cloud_.coords, region.members, params_.epsilon)) {
          if (component.size() < params_.tau) {
            for (uint32_t p : component) available_.insert(p);
            continue;
          }
          append_region(std::move(component));
          if (!success) success = region_quality_ok(result_.regions.back(), cloud_, params_);
        }
      } else {
        success = region_quality_ok(region, cloud_, params_);
        result_.regions.push_back(std::move(region));
      }
      record(success);
      report(false);
      if (params_.verbose && log_lines_enabled()) {
        std::cout << "Region attempts: failed=" << failed_ << "\trolling_fail_rate=" << window_.rate() << "/"
                  << params_.failrate_threshold << "\tregions=" << result_.regions.size()
                  << "\tremaining=" << available_.size() << std::endl;
      }
    }
  }

  /// The seed order of stable_seeds: every point gets a key from its cube and its rank in it (by
  /// coordinates, then index), so that the points of one cube are not drawn one after another
  /// (a cube whose seeds fail would fill the failure window at once); the smallest key of an
  /// available point is the next seed.
  void order_seeds() {
    const std::vector<uint32_t>& points = subset_.points();
    const float quantum = std::sqrt(params_.neighbor_radius2()) * kSeedQuantumShare;
    seed_key_ = seed_keys(cloud_.coords, points, quantum, engine_());
    // Sorted by key with the keys beside the positions (a sort that reads no other array),
    // then each cube's few points by their coordinates.
    std::vector<std::pair<uint64_t, uint32_t>> order(points.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = {seed_key_[k], k};
    radix_sort_by_key(order);
    for (std::size_t first = 0, last = 0; first < order.size(); first = last) {
      while (last < order.size() && order[last].first == order[first].first) ++last;
      if (last - first < 2) continue;
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last),
                [&](const auto& a, const auto& b) {
                  const Vec3f& pa = cloud_.coords[points[a.second]];
                  const Vec3f& pb = cloud_.coords[points[b.second]];
                  if (coordinates_before(pa, pb)) return true;
                  if (coordinates_before(pb, pa)) return false;
                  return a.second < b.second;
                });
    }
    uint64_t rank = 0;
    for (std::size_t j = 0; j < order.size(); ++j) {
      const auto [cube_key, k] = order[j];
      rank = j > 0 && cube_key == order[j - 1].first ? rank + 1 : 0;
      seed_key_[k] = splitmix64(cube_key ^ (rank * kSplitMixGolden));
    }
    seed_queue_.reserve(points.size());
    for (uint32_t k = 0; k < points.size(); ++k) seed_queue_.push_back({seed_key_[k], k});
    std::make_heap(seed_queue_.begin(), seed_queue_.end(), std::greater<>());
    available_.track_returns();
  }

  /// The available point of smallest key. A point handed back to the available set gets a new
  /// key, uniform over those not yet reached, so that it is as likely to come next as any
  /// other available point (as with a uniform draw), and the keys still depend on the points
  /// only.
  uint32_t next_ordered_seed() {
    const std::vector<uint32_t>& points = subset_.points();
    for (uint32_t k : available_.returned()) {
      if (!available_.contains(points[k])) continue;
      const uint64_t mixed = splitmix64(seed_key_[k] ^ seed_reached_);
      const auto span = static_cast<unsigned __int128>(UINT64_MAX - seed_reached_);
      seed_key_[k] = seed_reached_ + static_cast<uint64_t>((static_cast<unsigned __int128>(mixed) * span) >> 64);
      seed_queue_.push_back({seed_key_[k], k});
      std::push_heap(seed_queue_.begin(), seed_queue_.end(), std::greater<>());
    }
    available_.returned().clear();
    for (;;) {
      std::pop_heap(seed_queue_.begin(), seed_queue_.end(), std::greater<>());
      const auto [key, k] = seed_queue_.back();
      seed_queue_.pop_back();
      // Entries of points taken since, or re-keyed, are stale.
      if (key != seed_key_[k] || !available_.contains(points[k])) continue;
      seed_reached_ = key;
      return points[k];
    }
  }

  void assign(uint32_t p, int32_t r) {
    label_of(p) = r;
    result_.regions[r].members.push_back(p);
    available_.erase(p);
  }

  void absorb_small_pieces() {
    const float tolerance = params_.plane_tolerance();
    std::vector<char> touched(result_.regions.size(), 0), seen(result_.regions.size(), 0);
    std::vector<int32_t> candidates;
    NeighborList neighbours;
    for (const auto& piece : voxel_components(cloud_.coords, available_.snapshot(), params_.epsilon)) {
      if (cancel_.requested()) break;
      if (piece.empty() || piece.size() >= params_.tau) continue;
      candidates.clear();
      for (uint32_t p : piece) {
        index_.radius_neighbors(cloud_.coords[p], params_.neighbor_radius2(), params_.search_radius_approx, false,
                                neighbours);
        for (const Neighbor& n : neighbours) {
          const int32_t r = label_or_none(n.index);
          if (r >= 0 && !seen[r]) {
            seen[r] = 1;
            candidates.push_back(r);
          }
        }
      }
      for (int32_t r : candidates) seen[r] = 0;
      if (candidates.empty()) continue;
      int32_t best = -1;
      float best_score = 0.0f;
      for (int32_t r : candidates) {
        const float score = mean_plane_distance(cloud_.coords, piece, result_.regions[r]);
        if (best < 0 || score < best_score) best = r, best_score = score;
      }
      if (best_score <= tolerance) {
        for (uint32_t p : piece) assign(p, best);
        touched[best] = 1;
      }
    }
    for (std::size_t r = 0; r < touched.size(); ++r) {
      if (!touched[r]) continue;
      const Plane plane = fit_plane(cloud_.coords, result_.regions[r].members);
      result_.regions[r].centroid = plane.centroid;
      result_.regions[r].normal = plane.normal;
    }
  }

  void absorb_single_points() {
    NeighborList neighbours;
    const auto label_of = [this](uint32_t q) { return label_or_none(q); };
    for (uint32_t p : available_.snapshot()) {
      if (cancel_.requested()) break;
      index_.radius_neighbors(cloud_.coords[p], params_.neighbor_radius2(), params_.search_radius_approx, true,
                              neighbours);
      const int32_t best = single_point_region(cloud_.coords[p], neighbours, result_.regions, params_.epsilon,
                                               params_.plane_tolerance(), label_of);
      if (best >= 0) assign(p, best);
    }
  }

  const PointCloud& cloud_;
  const SpatialIndex& index_;
  const PointSubset& subset_;
  const GrowParams& params_;
  std::mt19937& engine_;
  const ExtractionProgress& progress_;
  const CancelToken& cancel_;
  AvailablePoints available_;
  FailureWindow window_;
  uint32_t attempts_ = 0;
  uint32_t failed_ = 0;
  ExtractionResult result_;
  std::vector<uint64_t> seed_key_;                         // per subset position; empty: seeds drawn at random
  std::vector<std::pair<uint64_t, uint32_t>> seed_queue_;  // min-heap of (key, subset position)
  uint64_t seed_reached_ = 0;                              // key of the last seed taken
};

}  // namespace

std::vector<uint64_t> seed_keys(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& points, float quantum,
                                uint64_t salt) {
  const double inverse = quantum > 0.0f ? 1.0 / static_cast<double>(quantum) : 0.0;
  std::vector<uint64_t> keys(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Vec3f& p = coords[points[k]];
    uint64_t h = splitmix64(salt);
    for (const float c : {p.x, p.y, p.z}) {
      const double cube = std::floor(static_cast<double>(c) * inverse);
      // Cubes beyond 2^62 (or a NaN) share one key; ties then go by coordinates.
      const auto cell = std::isfinite(cube) && std::fabs(cube) < 4.6e18 ? static_cast<int64_t>(cube) : INT64_MAX;
      h = splitmix64(h ^ static_cast<uint64_t>(cell));
    }
    keys[k] = h;
  }
  return keys;
}

bool region_quality_ok(const PlaneRegion& region, const PointCloud& cloud, const GrowParams& params) {
  if (region.members.size() < params.tau) return false;
  const float mean = mean_plane_distance(cloud.coords, region.members, region);
  return mean / std::max(params.epsilon, 1e-8f) <= params.epsilon_multiplier_average;
}

ExtractionResult extract_regions(const PointCloud& cloud, const SpatialIndex& index, const PointSubset& subset,
                                 const GrowParams& params, std::mt19937& engine, const ExtractionProgress& progress,
                                 const std::vector<Vec3f>* chunk_normals, const CancelToken& cancel,
                                 bool stable_seeds) {
  Extraction extraction(cloud, index, subset, params, engine, progress, cancel, stable_seeds);
  if (chunk_normals) return extraction.run(SubsetNormals{subset, *chunk_normals});
  return extraction.run(CloudNormals{cloud.normals});
}

}  // namespace planeseg
