// Neighbourhood geometry: scatter matrices and their eigen decomposition, per-point normals,
// least-squares planes, bounding boxes and voxel connected components.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "common/spatial_index.hpp"

namespace planeseg {

/// Eigenvalues ascending (values[0] <= values[1] <= values[2]) and matching unit eigenvectors
/// as columns, signs as the solver gives them.
struct EigenDecomposition {
  Eigen::Vector3f values;
  Eigen::Matrix3f vectors;
  bool converged = true;
};

/// Decomposes a symmetric 3x3 matrix with Eigen's iterative self-adjoint solver.
EigenDecomposition decompose_symmetric(const Eigen::Matrix3f& m);

/// Symmetric matrix from the six sums xx, xy, xz, yy, yz, zz.
Eigen::Matrix3f scatter_matrix(const float sums[6]);

/// The scatter of the radius2 neighbourhood of coordinate p about p itself, decomposed; false
/// (out untouched) with fewer than 3 neighbours, p included when it is indexed. The scatter is
/// summed during the search itself, so no neighbour list is built. Every normal estimate starts here.
bool decompose_neighbourhood(const SpatialIndex& index, const Vec3f& p, float radius2, EigenDecomposition& out);

/// Normal of one point from its radius2 neighbourhood, differences taken from the point itself:
/// the smallest-eigenvalue eigenvector, or (0, 0, 1) with fewer than 3 neighbours (itself included).
/// The scatter is summed during the search itself, so no neighbour list is built.
Vec3f estimate_point_normal(const PointCloud& cloud, const SpatialIndex& index, uint32_t point, float radius2);

/// Normals of the listed points written into cloud.normals (which must already hold every row).
void estimate_normals(PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points, float radius2);

/// Normals of the listed points (distinct indices of cloud) into normals[k] for points[k], the
/// same as estimate_point_normal gives, on up to threads threads. An index gridded for radius2
/// visits the points cell by cell and looks up the columns around a cell once for all its
/// points. A cancel request stops the work early, leaving some normals unset.
void estimate_normals(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points,
                      float radius2, std::vector<Vec3f>& normals, std::size_t threads, const CancelToken& cancel);

/// Normals of the listed points written into out, which is emptied and pre-sized first.
void estimate_normals(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points,
                      float radius2, std::unordered_map<uint32_t, Vec3f>& out);

/// Centroid of the listed points and their scatter sum (p - c)(p - c)^T about it, both summed
/// in double: a float sum of 300,000 coordinates near 25 drifts by several centimetres.
struct PointMoments {
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
};
PointMoments point_moments(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& members);

struct Plane {
  Vec3f centroid;
  Vec3f normal;
  bool converged = true;  ///< the eigen solver's report
};

/// Least-squares plane: centroid of the members and smallest-eigenvalue eigenvector of their
/// scatter about it. An empty set gives centroid (0, 0, 0) and normal (0, 0, 1). Sums are
/// accumulated in double so that regions of millions of points keep their precision.
Plane fit_plane(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& members);

/// Whether the planes through centroids ca and cb with unit normals na and nb are within
/// angle_deg of each other (sign ignored) and each centroid lies within distance of the other's
/// plane: the one coplanarity test of chunk reconciliation and of label merging.
bool planes_coplanar(const Vec3f& ca, const Vec3f& na, const Vec3f& cb, const Vec3f& nb, float angle_deg,
                     float distance);

struct BoundingBox {
  Vec3f min;
  Vec3f max;
};

/// Box of the finite listed points widened by 0.001 on every side (min starts at FLT_MAX,
/// max at -FLT_MAX, so a set without finite points keeps those widened bounds).
BoundingBox bounding_box(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& points);
/// The same over the whole coordinate array, on up to threads threads (the box is the same for
/// any count).
BoundingBox bounding_box(const std::vector<Vec3f>& coords, std::size_t threads = 1);

/// Voxel side used by voxel_components for radius value r: r * 1.1547, formed in double.
float component_voxel_side(float r);

/// Splits points into groups joined through chains of occupied voxels that touch by a face,
/// an edge or a corner (side component_voxel_side(r)). Every point lands in exactly one
/// component; a point with a non-finite coordinate forms a component of its own. Component
/// order carries no meaning; members keep the order of the input within each component.
std::vector<std::vector<uint32_t>> voxel_components(const std::vector<Vec3f>& coords,
                                                    const std::vector<uint32_t>& points, float r);

}  // namespace planeseg
