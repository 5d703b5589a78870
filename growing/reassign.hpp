// Hand-over of leftover points to nearby regions whose plane they lie close to; in the global
// form, the points that still remain become clusters with labels of their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"
#include "common/point_cloud.hpp"
#include "common/spatial_index.hpp"
#include "growing/grow_params.hpp"
#include "growing/region_growing.hpp"
#include "growing/region_sums.hpp"

namespace planeseg {

/// Plane distance |n . (p - c)| of a point to a region's stored plane.
inline float plane_distance(const PlaneRegion& r, const Vec3f& p) { return std::fabs(dot(r.normal, p - r.centroid)); }

/// The region a single leftover point p joins, or -1. Among its labelled neighbours (ascending
/// distance; label_of(q) < 0 for none) the smallest score d^2 / max(e, 1e-8) + h / max(h_max,
/// 1e-8) wins, a tie keeping the nearer neighbour's region; the winner is taken when p's plane
/// distance h is at most h_max, the same inclusive tolerance as the growth's acceptance test.
template <class LabelOf>
int32_t single_point_region(const Vec3f& p, const NeighborList& neighbours, const std::vector<PlaneRegion>& regions,
                            float e, float h_max, const LabelOf& label_of) {
  const float distance_scale = std::max(e, 1e-8f);
  const float height_scale = std::max(h_max, 1e-8f);
  int32_t best = -1;
  float best_score = 0.0f, best_h = 0.0f;
  for (const Neighbor& n : neighbours) {
    const int32_t r = label_of(n.index);
    if (r < 0) continue;
    const float h = plane_distance(regions[r], p);
    const float score = n.dist2 / distance_scale + h / height_scale;
    if (best < 0 || score < best_score) best = r, best_score = score, best_h = h;
  }
  return best >= 0 && best_h <= h_max ? best : -1;
}

/// Cells at least a little wider than the neighbour radius over the box of some points of a cloud
/// (points outside it fall into its border cells: points within the radius stay in touching
/// cells), one bit each, marked where a point carries a label: a point none of whose 27
/// surrounding cells is marked has no such point within the radius. A box too wide for one bit
/// per cell within a byte per point of the cloud gets wider cells, which only makes more points
/// look near.
class MarkedCells {
 public:
  MarkedCells(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& around, float radius2) {
    if (!(radius2 > 0.0f) || !std::isfinite(radius2) || around.empty()) return;
    const BoundingBox box = bounding_box(coords, around);
    const double lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    if (!(lo[0] <= hi[0])) return;  // no finite point
    const double budget = static_cast<double>(std::max<std::size_t>(8 * coords.size(), 4096));
    double side = std::sqrt(static_cast<double>(radius2)) * 1.001;
    double cells = 0.0;
    for (;; side *= 1.25) {
      cells = 1.0;
      for (int a = 0; a < 3; ++a) cells *= std::floor((hi[a] - lo[a]) / side) + 1.0;
      if (cells <= budget) break;
    }
    for (int a = 0; a < 3; ++a) {
      origin_[a] = lo[a];
      extent_[a] = static_cast<int64_t>(std::floor((hi[a] - lo[a]) / side)) + 1;
    }
    inv_side_ = 1.0 / side;
    words_ = std::vector<std::atomic<uint64_t>>(static_cast<std::size_t>(cells) / 64 + 1);
    for (auto& w : words_) w.store(0, std::memory_order_relaxed);
    usable_ = true;
  }

  void mark(const Vec3f& p) {
    if (usable_ && is_finite(p)) set(cell(p));
  }
  /// Marks the cells of the points p < coords.size() for which pick(p) holds, on up to threads threads.
  template <class Pick>
  void mark_where(const std::vector<Vec3f>& coords, const Pick& pick, std::size_t threads) {
    if (!usable_) return;
    const std::size_t n = coords.size();
    const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / 50000));
    const std::size_t share = (n + ranges - 1) / ranges;
    parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        std::size_t previous = SIZE_MAX;
        for (std::size_t p = r * share; p < std::min(n, (r + 1) * share); ++p) {
          if (!is_finite(coords[p]) || !pick(static_cast<uint32_t>(p))) continue;
          const std::size_t c = cell(coords[p]);
          if (c != previous) set(c);  // points in spatial order mostly share the cell before
          previous = c;
        }
      }
    });
  }
  /// Whether a marked cell is among the 27 around p (always, where no cell can hold the radius).
  bool near(const Vec3f& p) const {
    if (!usable_ || !is_finite(p)) return true;
    int64_t c[3];
    axes(p, c);
    for (int64_t x = std::max<int64_t>(c[0] - 1, 0); x <= std::min(c[0] + 1, extent_[0] - 1); ++x)
      for (int64_t y = std::max<int64_t>(c[1] - 1, 0); y <= std::min(c[1] + 1, extent_[1] - 1); ++y)
        for (int64_t z = std::max<int64_t>(c[2] - 1, 0); z <= std::min(c[2] + 1, extent_[2] - 1); ++z)
          if (test(index(x, y, z))) return true;
    return false;
  }
  /// The number of marked cells.
  std::size_t size() const { return marked_.load(std::memory_order_relaxed); }

 private:
  void axes(const Vec3f& p, int64_t c[3]) const {
    const double v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a)
      c[a] = static_cast<int64_t>(
          std::clamp(std::floor((v[a] - origin_[a]) * inv_side_), 0.0, static_cast<double>(extent_[a] - 1)));
  }
  std::size_t index(int64_t x, int64_t y, int64_t z) const {
    return static_cast<std::size_t>((x * extent_[1] + y) * extent_[2] + z);
  }
  std::size_t cell(const Vec3f& p) const {
    int64_t c[3];
    axes(p, c);
    return index(c[0], c[1], c[2]);
  }
  bool test(std::size_t c) const { return (words_[c / 64].load(std::memory_order_relaxed) >> (c % 64)) & 1u; }
  void set(std::size_t c) {
    const uint64_t bit = uint64_t{1} << (c % 64);
    if (test(c)) return;
    if (!(words_[c / 64].fetch_or(bit, std::memory_order_relaxed) & bit))
      marked_.fetch_add(1, std::memory_order_relaxed);
  }

  bool usable_ = false;
  double origin_[3] = {0, 0, 0};
  double inv_side_ = 0.0;
  int64_t extent_[3] = {1, 1, 1};
  std::vector<std::atomic<uint64_t>> words_;
  std::atomic<std::size_t> marked_{0};
};

/// Sorted neighbour lists of a run of points, found on up to threads threads before the points
/// are handled one after another (the lists do not depend on labels, so finding them ahead
/// changes nothing).
class NeighbourBatches {
 public:
  static constexpr std::size_t kBatch = 8192;

  NeighbourBatches(const SpatialIndex& index, const std::vector<Vec3f>& coords, float radius2, float eps,
                   std::size_t threads)
      : index_(index), coords_(coords), radius2_(radius2), eps_(eps), threads_(threads) {}

  /// Finds the lists of points[begin, min(end, begin + kBatch)); returns the end of that run.
  template <class Points>
  std::size_t fill(const Points& points, std::size_t begin, std::size_t end) {
    const std::size_t stop = std::min(end, begin + kBatch);
    if (lists_.size() < stop - begin) lists_.resize(stop - begin);
    parallel_ranges(stop - begin, threads_, 512, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k)
        index_.radius_neighbors(coords_[points[begin + k]], radius2_, eps_, true, lists_[k]);
    });
    return stop;
  }
  /// The list of the k-th point of the last run.
  const NeighborList& list(std::size_t k) const { return lists_[k]; }

  /// Finds the lists of those points of points[begin, min(end, begin + kBatch)) for which
  /// want(point) holds (asked on the threads too); returns the end of that run.
  template <class Points, class Want>
  std::size_t fill_where(const Points& points, std::size_t begin, std::size_t end, const Want& want) {
    const std::size_t stop = std::min(end, begin + kBatch);
    slots_.assign(stop - begin, 0);
    parallel_ranges(stop - begin, threads_, 2048, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) slots_[k] = want(points[begin + k]) ? 0 : -1;
    });
    sought_.clear();
    for (std::size_t k = 0; k < slots_.size(); ++k)
      if (slots_[k] == 0) {
        slots_[k] = static_cast<int32_t>(sought_.size());
        sought_.push_back(points[begin + k]);
      }
    fill(sought_, 0, sought_.size());
    return stop;
  }
  /// The list of the k-th point of the last run of fill_where, or null when it was not wanted.
  const NeighborList* found(std::size_t k) const { return slots_[k] < 0 ? nullptr : &lists_[slots_[k]]; }
  /// The list of one point, found now.
  const NeighborList& search(uint32_t p) {
    index_.radius_neighbors(coords_[p], radius2_, eps_, true, late_);
    return late_;
  }

 private:
  const SpatialIndex& index_;
  const std::vector<Vec3f>& coords_;
  float radius2_;
  float eps_;
  std::size_t threads_;
  std::vector<NeighborList> lists_;
  std::vector<int32_t> slots_;
  std::vector<uint32_t> sought_;
  NeighborList late_;
};

/// Reassigns the points of unassigned (cloud indices; those assigned are removed from it).
/// Labels is the label map: label(p) gives a region index or a negative value, assign(p, r)
/// records p in region r. With new_cluster_labels, what remains afterwards is split into voxel
/// components and cluster(p, k) gives each component's points the labels first, first + 1, ...
/// where first is the value the call passes in. A cancel request stops the hand-over at its
/// next neighbour query and makes no clusters: points not yet handed over keep their labels.
/// With sums (regions x kSumsWidth moments of every region's points), the points taken are added
/// to them and touched regions are refitted from them instead of from their member lists, so a
/// caller that holds only a neighbourhood of the cloud gets the planes the whole cloud would give.
/// Neighbour searches run on up to threads threads; the outcome is the same for any count.
template <class Labels>
void reassign_leftovers(const PointCloud& cloud, const SpatialIndex& index, std::vector<uint32_t>& unassigned,
                        std::vector<PlaneRegion>& regions, const GrowParams& params, Labels& labels,
                        bool new_cluster_labels, int32_t first_cluster_label, const CancelToken& cancel = CancelToken(),
                        std::size_t threads = 1, std::vector<double>* sums = nullptr) {
  if (unassigned.empty()) return;
  const auto& coords = cloud.coords;
  const float e = params.epsilon;
  if (regions.empty()) {
    if (new_cluster_labels && !cancel.requested()) {
      int32_t next = 0;
      for (const auto& component : voxel_components(coords, unassigned, e)) {
        for (uint32_t p : component) labels.cluster(p, next);
        ++next;
      }
    }
    return;
  }
  const float h_max = params.plane_tolerance();
  const float radius2 = params.neighbor_radius2();
  // Where points carry a label (labelled) and where they were handed one here (handed). A point
  // with no labelled cell around has no labelled neighbour: it is not searched. A point that had
  // none when its component was looked at (near[p] = 0) is searched in the single-point pass only
  // when a handed cell is around it. Marking every labelled point costs more than searching a
  // few leftovers: then no cell is kept and every leftover is searched.
  const std::vector<uint32_t> no_points;  // a grid over none: every point may be near
  MarkedCells labelled(coords, unassigned.size() * 64 >= coords.size() ? unassigned : no_points, radius2);
  MarkedCells handed(coords, unassigned, radius2);
  labelled.mark_where(
      coords, [&labels](uint32_t p) { return labels.label(p) >= 0; }, threads);
  std::vector<char> near(coords.size(), 0);
  auto take = [&](uint32_t p, int32_t r) {
    labelled.mark(coords[p]);
    handed.mark(coords[p]);
    labels.assign(p, r);
    regions[r].members.push_back(p);
    if (sums) add_to_sums(sums->data() + kSumsWidth * static_cast<std::size_t>(r), coords[p]);
  };
  NeighbourBatches batches(index, coords, radius2, params.search_radius_approx, threads);

  // Pieces: a component's candidate regions are gathered before any of its points moves. The
  // components' points are searched in runs that may span several components: labels change
  // only when a component is handed over, after all its points were looked at.
  std::vector<char> touched(regions.size(), 0), seen(regions.size(), 0);
  std::vector<int32_t> candidates;
  std::vector<uint32_t> flat;
  std::vector<std::size_t> component_end;  // end of each component in flat
  {
    const std::vector<std::vector<uint32_t>> components = voxel_components(coords, unassigned, e);
    flat.reserve(unassigned.size());
    component_end.reserve(components.size());
    for (const auto& component : components) {
      flat.insert(flat.end(), component.begin(), component.end());
      component_end.push_back(flat.size());
    }
  }
  std::size_t piece = 0, run_begin = 0, run_end = 0, run_marks = 0;
  const auto near_label = [&](uint32_t p) { return labelled.near(coords[p]); };
  const NeighborList none;
  for (std::size_t k = 0; k < flat.size(); ++k) {
    if (k == run_end) {
      if (cancel.requested()) return;
      run_begin = k;
      run_end = batches.fill_where(flat, k, flat.size(), near_label);
      run_marks = labelled.size();
    }
    const NeighborList* list = batches.found(k - run_begin);
    if (!list && labelled.size() != run_marks && near_label(flat[k])) list = &batches.search(flat[k]);
    for (const Neighbor& n : list ? *list : none) {
      const int32_t r = labels.label(n.index);
      if (r < 0) continue;
      near[flat[k]] = 1;
      if (!seen[r]) {
        seen[r] = 1;
        candidates.push_back(r);
      }
    }
    if (k + 1 != component_end[piece]) continue;
    const std::size_t first = piece == 0 ? 0 : component_end[piece - 1];
    ++piece;
    for (int32_t r : candidates) seen[r] = 0;
    if (candidates.empty()) continue;
    for (std::size_t m = first; m <= k; ++m) {
      const uint32_t p = flat[m];
      int32_t best = candidates.front();
      float best_h = plane_distance(regions[best], coords[p]);
      for (int32_t r : candidates) {
        const float h = plane_distance(regions[r], coords[p]);
        if (h < best_h) best = r, best_h = h;
      }
      if (best_h <= h_max) {
        take(p, best);
        touched[best] = 1;
      }
    }
    candidates.clear();
    if (cancel.requested()) return;
  }
  flat = std::vector<uint32_t>();
  parallel_ranges(regions.size(), threads, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      if (!touched[r]) continue;
      const Plane plane = sums ? plane_from_sums(sums->data() + kSumsWidth * r) : fit_plane(coords, regions[r].members);
      regions[r].centroid = plane.centroid;
      regions[r].normal = plane.normal;
    }
  });

  // Single points, nearest labelled neighbours first; assignments count for later points.
  // Only the point itself is assigned at each step, so the points still left are known ahead.
  // A point is searched only when a neighbour may carry a label by its turn: one did when its
  // component was searched, or a point was handed a label in a cell around it since.
  const auto label_of = [&labels](uint32_t q) { return labels.label(q); };
  std::vector<uint32_t> left;
  for (uint32_t u : unassigned)
    if (labels.label(u) < 0) left.push_back(u);
  const auto may_reach = [&](uint32_t u) { return near[u] || handed.near(coords[u]); };
  for (std::size_t begin = 0; begin < left.size();) {
    if (cancel.requested()) return;
    const std::size_t end = batches.fill_where(left, begin, left.size(), may_reach);
    const std::size_t marks = handed.size();
    for (std::size_t k = begin; k < end; ++k) {
      const uint32_t u = left[k];
      const NeighborList* list = batches.found(k - begin);
      if (!list && handed.size() != marks && handed.near(coords[u])) list = &batches.search(u);  // marked in this run
      if (!list) continue;
      const int32_t best = single_point_region(coords[u], *list, regions, e, h_max, label_of);
      if (best >= 0) take(u, best);
    }
    begin = end;
  }
  unassigned.erase(
      std::remove_if(unassigned.begin(), unassigned.end(), [&](uint32_t p) { return labels.label(p) >= 0; }),
      unassigned.end());

  if (new_cluster_labels && !unassigned.empty() && !cancel.requested()) {
    int32_t next = std::max<int32_t>(first_cluster_label, 0);
    for (const auto& component : voxel_components(coords, unassigned, e)) {
      for (uint32_t p : component) labels.cluster(p, next);
      ++next;
    }
  }
}

}  // namespace planeseg
