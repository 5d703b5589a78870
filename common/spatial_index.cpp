#include "common/spatial_index.hpp"

#include <algorithm>
#include <mutex>
#include <nanoflann.hpp>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"
#include "common/radius_grid.hpp"
#include "common/scatter_sums.hpp"
#include "common/spatial_order.hpp"

namespace planeseg {
namespace {

// nanoflann renamed its search-parameter record in 1.5 (SearchParams -> SearchParameters)
// and dropped the ignored "checks" argument; this is the only place that differs.
#if NANOFLANN_VERSION >= 0x150
using SearchParameters = nanoflann::SearchParameters;
inline SearchParameters make_search_parameters(float eps) { return SearchParameters(eps, false); }
#else
using SearchParameters = nanoflann::SearchParams;
inline SearchParameters make_search_parameters(float eps) { return SearchParameters(32, eps, false); }
#endif

/// Dense view of the indexed points: either the cloud itself or a compacted copy of its finite rows.
struct PointSource {
  const Vec3f* points = nullptr;
  std::size_t count = 0;

  std::size_t kdtree_get_point_count() const { return count; }
  float kdtree_get_pt(uint32_t i, std::size_t dim) const {
    const Vec3f& p = points[i];
    return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointSource, float, uint32_t>,
                                                 PointSource, 3, uint32_t>;

/// Collects hits below the radius straight into the caller's reusable list.
class RadiusCollector {
 public:
  using DistanceType = float;
  using IndexType = uint32_t;

  RadiusCollector(float radius2, const uint32_t* original_ids, NeighborList& out)
      : radius2_(radius2), original_ids_(original_ids), out_(out) {}

  bool addPoint(float dist2, uint32_t i) {
    if (dist2 < radius2_) out_.push_back({original_ids_ ? original_ids_[i] : i, dist2});
    return true;
  }
  float worstDist() const { return radius2_; }
  bool full() const { return true; }
  std::size_t size() const { return out_.size(); }
  bool empty() const { return out_.empty(); }
  void init() {}
  void clear() { out_.clear(); }
  // nanoflann 1.5.5+ sorts through the result set when asked; ordering is done by the caller here.
  void sort() {}

 private:
  float radius2_;
  const uint32_t* original_ids_;
  NeighborList& out_;
};

/// Accumulates the count and scatter sums of the hits below the radius.
class ScatterCollector {
 public:
  using DistanceType = float;
  using IndexType = uint32_t;

  ScatterCollector(float radius2, const Vec3f* points, const Vec3f& ref)
      : radius2_(radius2), points_(points), ref_(ref) {}

  bool addPoint(float dist2, uint32_t i) {
    if (dist2 < radius2_) sums_.add(points_[i] - ref_);
    return true;
  }
  float worstDist() const { return radius2_; }
  bool full() const { return true; }
  std::size_t size() const { return sums_.count; }
  bool empty() const { return sums_.count == 0; }
  void init() {}
  void clear() {}
  void sort() {}
  const ScatterSums& sums() const { return sums_; }

 private:
  float radius2_;
  const Vec3f* points_;
  Vec3f ref_;
  ScatterSums sums_;
};

}  // namespace

/// The KD-tree and the points it reads: the finite points in Morton order, unless the cloud
/// itself is all finite and in that order.
struct KdTree {
  std::vector<Vec3f> finite_points;
  std::vector<uint32_t> original_ids;  // cloud index of finite_points[i]
  PointSource source;
  std::unique_ptr<Tree> tree;

  explicit KdTree(const std::vector<Vec3f>& coords) {
    const std::vector<uint32_t> order = morton_order(coords);  // non-finite rows last
    std::size_t finite = order.size();
    while (finite > 0 && !is_finite(coords[order[finite - 1]])) --finite;
    bool identity = finite == coords.size();
    for (std::size_t k = 0; identity && k < finite; ++k) identity = order[k] == k;
    if (identity) {
      source = {coords.data(), coords.size()};
    } else {
      original_ids.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(finite));
      finite_points.resize(finite);
      for (std::size_t k = 0; k < finite; ++k) finite_points[k] = coords[order[k]];
      source = {finite_points.data(), finite_points.size()};
    }
    tree = std::make_unique<Tree>(3, source, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  }

  /// Cloud indices of the tree's points, or null when they are the cloud's own.
  const uint32_t* ids() const { return original_ids.empty() ? nullptr : original_ids.data(); }
};

struct SpatialIndex::Impl {
  const std::vector<Vec3f>* coords = nullptr;
  std::size_t indexed = 0;  // finite points
  std::unique_ptr<RadiusGrid> grid;
  mutable std::once_flag tree_built;
  mutable std::unique_ptr<KdTree> tree;

  /// The tree, built on first use.
  const KdTree& kd_tree() const {
    std::call_once(tree_built, [this] { tree = std::make_unique<KdTree>(*coords); });
    return *tree;
  }

  /// Whether a query at radius2 with approximation eps can read the grid.
  bool gridded(float radius2, float eps) const { return grid && eps == 0.0f && radius2 == grid->radius2(); }
};

SpatialIndex::SpatialIndex(const PointCloud& cloud) : impl_(std::make_unique<Impl>()) {
  impl_->coords = &cloud.coords;
  impl_->indexed = impl_->kd_tree().source.count;
}

SpatialIndex::SpatialIndex(const PointCloud& cloud, float grid_radius2, std::size_t threads)
    : impl_(std::make_unique<Impl>()) {
  const auto& coords = cloud.coords;
  impl_->coords = &coords;
  // Inside a cell the points go in the tree's (Morton) order, without sorting the whole cloud;
  // a cloud already in that order (and all finite) is gridded in its own order.
  const MortonFrame frame(bounding_box(coords));
  std::vector<uint8_t> range_ordered;
  std::size_t finite = 0;
  {
    const std::size_t n = coords.size();
    const std::size_t ranges = std::max<std::size_t>(1, std::min(threads, n / 100000));
    std::vector<std::size_t> range_finite(ranges, 0);
    range_ordered.assign(ranges, 1);
    const std::size_t share = (n + ranges - 1) / std::max<std::size_t>(ranges, 1);
    parallel_ranges(ranges, threads, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        const std::size_t begin = r * share, end = std::min(n, begin + share);
        for (std::size_t i = begin; i < end; ++i) range_finite[r] += is_finite(coords[i]) ? 1 : 0;
        // The order is checked up to the first point out of it.
        uint64_t before = begin > 0 ? frame.code(coords[begin - 1]) : 0;
        for (std::size_t i = begin; i < end; ++i) {
          const uint64_t code = frame.code(coords[i]);
          if (i > 0 && (code < before || (code == before && coordinates_before(coords[i], coords[i - 1])))) {
            range_ordered[r] = 0;
            break;
          }
          before = code;
        }
      }
    });
    for (std::size_t f : range_finite) finite += f;
  }
  impl_->indexed = finite;
  const bool ordered = std::all_of(range_ordered.begin(), range_ordered.end(), [](uint8_t o) { return o != 0; });
  if (finite == coords.size()) {
    impl_->grid = std::make_unique<RadiusGrid>(coords.data(), nullptr, coords.size(), grid_radius2, threads,
                                               ordered ? nullptr : &frame);
    return;
  }
  std::vector<Vec3f> points;
  std::vector<uint32_t> ids;
  points.reserve(finite);
  ids.reserve(finite);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (!is_finite(coords[i])) continue;
    points.push_back(coords[i]);
    ids.push_back(static_cast<uint32_t>(i));
  }
  impl_->grid = std::make_unique<RadiusGrid>(points.data(), ids.data(), finite, grid_radius2, threads, &frame);
}

SpatialIndex::~SpatialIndex() = default;

std::size_t SpatialIndex::indexed_points() const { return impl_->indexed; }

std::vector<uint32_t> SpatialIndex::spatial_order() const {
  if (impl_->grid) return impl_->grid->ids();
  const KdTree& t = impl_->kd_tree();
  if (!t.original_ids.empty()) return t.original_ids;
  std::vector<uint32_t> order(t.source.count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  return order;
}

void SpatialIndex::radius_neighbors(const Vec3f& q, float radius2, float eps, bool sorted, NeighborList& out) const {
  out.clear();
  if (impl_->indexed == 0 || !is_finite(q)) return;
  if (impl_->gridded(radius2, eps)) {
    // Field by field: a whole Neighbor built on the stack and copied costs a store-forwarding
    // stall per hit.
    impl_->grid->for_each_neighbor(q, [&](uint32_t id, float d2, const Vec3f&) {
      Neighbor& n = out.emplace_back();
      n.index = id;
      n.dist2 = d2;
    });
  } else {
    const KdTree& t = impl_->kd_tree();
    RadiusCollector collector(radius2, t.ids(), out);
    const float query[3] = {q.x, q.y, q.z};
    t.tree->findNeighbors(collector, query, make_search_parameters(eps));
  }
  if (sorted) {
    std::sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
      return a.dist2 < b.dist2 || (a.dist2 == b.dist2 && a.index < b.index);
    });
  }
}

std::size_t SpatialIndex::radius_scatter(const Vec3f& q, float radius2, float eps, const Vec3f& ref,
                                         float scatter[6]) const {
  if (impl_->gridded(radius2, eps)) {
    ScatterSums sums;
    impl_->grid->for_each_neighbor(q, [&](uint32_t, float, const Vec3f& p) { sums.add(p - ref); });
    sums.write(scatter);
    return sums.count;
  }
  if (impl_->indexed == 0 || !is_finite(q)) {
    ScatterSums().write(scatter);
    return 0;
  }
  const KdTree& t = impl_->kd_tree();
  ScatterCollector collector(radius2, t.source.points, ref);
  const float query[3] = {q.x, q.y, q.z};
  t.tree->findNeighbors(collector, query, make_search_parameters(eps));
  collector.sums().write(scatter);
  return collector.size();
}

const RadiusGrid* SpatialIndex::grid_for(float radius2, float eps) const {
  return impl_->gridded(radius2, eps) ? impl_->grid.get() : nullptr;
}

std::size_t SpatialIndex::knn(const Vec3f& q, std::size_t k, uint32_t* indices, float* dist2) const {
  if (impl_->indexed == 0 || k == 0 || !is_finite(q)) return 0;
  const KdTree& t = impl_->kd_tree();
  const float query[3] = {q.x, q.y, q.z};
  nanoflann::KNNResultSet<float, uint32_t, std::size_t> result(k);
  result.init(indices, dist2);
  t.tree->findNeighbors(result, query, make_search_parameters(0.0f));
  const std::size_t found = result.size();
  if (const uint32_t* ids = t.ids()) {
    for (std::size_t i = 0; i < found; ++i) indices[i] = ids[indices[i]];
  }
  return found;
}

}  // namespace planeseg
