// KD-tree over the finite points of a PointCloud. Rows with a NaN or infinite coordinate
// are left out, so every query behaves as if those rows were absent from the cloud. The tree
// keeps its own copy of the points in Morton order (unless the cloud already is), so that a
// search touches nearby memory; results carry the cloud's indices. An index made for one
// radius grids the points for it instead: exact queries at that radius read the grid, which
// finds the same neighbours faster, and the tree (with its copy) is only built when another
// query needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/point_cloud.hpp"

namespace planeseg {

class RadiusGrid;

/// One radius-query hit: point index into the cloud and its squared distance.
struct Neighbor {
  uint32_t index;
  float dist2;
};
using NeighborList = std::vector<Neighbor>;

class SpatialIndex {
 public:
  /// Builds over every finite point of cloud (leaf size 10, one thread). The cloud's
  /// coordinate array must outlive the index and must not change while it exists.
  explicit SpatialIndex(const PointCloud& cloud);
  /// The same, with a grid for exact queries of squared radius grid_radius2, built on up to
  /// threads threads (the index is the same for any count).
  SpatialIndex(const PointCloud& cloud, float grid_radius2, std::size_t threads);
  ~SpatialIndex();
  SpatialIndex(const SpatialIndex&) = delete;
  SpatialIndex& operator=(const SpatialIndex&) = delete;

  /// Number of indexed (finite) points.
  std::size_t indexed_points() const;

  /// The cloud indices of the indexed points in the tree's (Morton) order, or the grid's cell
  /// order for an index made for one radius: visiting points in this order keeps consecutive
  /// searches in nearby memory.
  std::vector<uint32_t> spatial_order() const;

  /// Fills out (cleared first, capacity kept) with every indexed point p with
  /// |p - q|^2 < radius2 (strict). eps is the approximate-search factor (0 = exact).
  /// sorted orders hits by ascending squared distance, ties by index. A non-finite q finds nothing.
  void radius_neighbors(const Vec3f& q, float radius2, float eps, bool sorted, NeighborList& out) const;

  /// Count of the points radius_neighbors would report and their unnormalised scatter
  /// sum (p - ref)(p - ref)^T about ref, gathered in the same traversal without a list.
  std::size_t radius_scatter(const Vec3f& q, float radius2, float eps, const Vec3f& ref, float scatter[6]) const;

  /// The grid that answers exact queries of squared radius radius2 with approximation eps, or
  /// null when such queries go to the tree. Hot loops visit its neighbours without a list.
  const RadiusGrid* grid_for(float radius2, float eps) const;

  /// The k nearest indexed points of q in ascending distance; returns how many were found
  /// (fewer than k only when fewer points are indexed).
  std::size_t knn(const Vec3f& q, std::size_t k, uint32_t* indices, float* dist2) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace planeseg
