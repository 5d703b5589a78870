#include "common/geometry.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/angles.hpp"
#include "common/parallel_ranges.hpp"
#include "common/radius_grid.hpp"
#include "common/scatter_sums.hpp"
#include "common/union_find.hpp"

namespace planeseg {

EigenDecomposition decompose_symmetric(const Eigen::Matrix3f& m) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(m, Eigen::ComputeEigenvectors);
  return {solver.eigenvalues(), solver.eigenvectors(), solver.info() == Eigen::Success};
}

namespace {
Vec3f column(const Eigen::Matrix3f& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }
}  // namespace

Eigen::Matrix3f scatter_matrix(const float sums[6]) {
  Eigen::Matrix3f s;
  s << sums[0], sums[1], sums[2], sums[1], sums[3], sums[4], sums[2], sums[4], sums[5];
  return s;
}

bool decompose_neighbourhood(const SpatialIndex& index, const Vec3f& p, float radius2, EigenDecomposition& out) {
  float sums[6];
  if (index.radius_scatter(p, radius2, 0.0f, p, sums) < 3) return false;
  out = decompose_symmetric(scatter_matrix(sums));
  return true;
}

namespace {

/// The normal of a neighbourhood from its scatter about the point: (0, 0, 1) below 3 points.
Vec3f normal_of_scatter(const ScatterSums& s) {
  if (s.count < 3) return {0.0f, 0.0f, 1.0f};
  float sums[6];
  s.write(sums);
  return column(decompose_symmetric(scatter_matrix(sums)).vectors, 0);
}

}  // namespace

Vec3f estimate_point_normal(const PointCloud& cloud, const SpatialIndex& index, uint32_t point, float radius2) {
  EigenDecomposition eig;
  if (!decompose_neighbourhood(index, cloud.coords.at(point), radius2, eig)) return {0.0f, 0.0f, 1.0f};
  return column(eig.vectors, 0);
}

void estimate_normals(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points,
                      float radius2, std::vector<Vec3f>& normals, std::size_t threads, const CancelToken& cancel) {
  normals.resize(points.size());
  const RadiusGrid* grid = index.grid_for(radius2, 0.0f);
  if (!grid) {
    parallel_ranges(points.size(), threads, 10000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end && !cancel.requested(); ++k)
        normals[k] = estimate_point_normal(cloud, index, points[k], radius2);
    });
    return;
  }
  // Points of the grid that are not listed (or not finite) are skipped; listed non-finite
  // points have no neighbours.
  constexpr uint32_t kUnlisted = UINT32_MAX;
  std::vector<uint32_t> slot(cloud.size(), kUnlisted);
  for (std::size_t k = 0; k < points.size(); ++k) {
    slot.at(points[k]) = static_cast<uint32_t>(k);
    if (!is_finite(cloud.coords[points[k]])) normals[k] = {0.0f, 0.0f, 1.0f};
  }
  // Workers take pieces of columns in turn, so that dense and empty stretches even out.
  constexpr std::size_t kPiece = 256;
  const std::size_t columns = grid->column_count();
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(threads, (points.size() + 9999) / 10000);
  parallel_ranges(std::max<std::size_t>(workers, 1), threads, 1, [&](std::size_t, std::size_t) {
    for (std::size_t c = next.fetch_add(kPiece); c < columns; c = next.fetch_add(kPiece)) {
      if (cancel.requested()) return;
      grid->neighbourhood_scatters(
          c, std::min(columns, c + kPiece), [&](uint32_t id) { return slot[id] != kUnlisted; },
          [&](uint32_t id, const ScatterSums& s) { normals[slot[id]] = normal_of_scatter(s); });
    }
  });
}

void estimate_normals(PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points,
                      float radius2) {
  std::vector<Vec3f> normals;
  estimate_normals(cloud, index, points, radius2, normals, 1, CancelToken());
  for (std::size_t k = 0; k < points.size(); ++k) cloud.normals.at(points[k]) = normals[k];
}

void estimate_normals(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& points,
                      float radius2, std::unordered_map<uint32_t, Vec3f>& out) {
  out.clear();
  out.reserve(points.size());
  for (uint32_t i : points) out[i] = estimate_point_normal(cloud, index, i, radius2);
}

PointMoments point_moments(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& members) {
  PointMoments m;
  if (members.empty()) return m;
  double sx = 0, sy = 0, sz = 0;
  for (uint32_t i : members) {
    const Vec3f& p = coords[i];
    sx += p.x;
    sy += p.y;
    sz += p.z;
  }
  const double n = static_cast<double>(members.size());
  const double cx = sx / n, cy = sy / n, cz = sz / n;
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  for (uint32_t i : members) {
    const Vec3f& p = coords[i];
    const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    xx += dx * dx;
    xy += dx * dy;
    xz += dx * dz;
    yy += dy * dy;
    yz += dy * dz;
    zz += dz * dz;
  }
  m.centroid = {cx, cy, cz};
  m.scatter << xx, xy, xz, xy, yy, yz, xz, yz, zz;
  return m;
}

Plane fit_plane(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& members) {
  if (members.empty()) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  const PointMoments m = point_moments(coords, members);
  const EigenDecomposition eig = decompose_symmetric(m.scatter.cast<float>());
  const Vec3f centroid{static_cast<float>(m.centroid.x()), static_cast<float>(m.centroid.y()),
                       static_cast<float>(m.centroid.z())};
  return {centroid, column(eig.vectors, 0), eig.converged};
}

namespace {

void extend_box(BoundingBox& box, const Vec3f& p) {
  if (!is_finite(p)) return;
  box.min.x = std::min(box.min.x, p.x);
  box.min.y = std::min(box.min.y, p.y);
  box.min.z = std::min(box.min.z, p.z);
  box.max.x = std::max(box.max.x, p.x);
  box.max.y = std::max(box.max.y, p.y);
  box.max.z = std::max(box.max.z, p.z);
}

BoundingBox empty_box() { return {{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}}; }

void widen(BoundingBox& box) {
  const float margin = 0.001f;
  box.min = {box.min.x - margin, box.min.y - margin, box.min.z - margin};
  box.max = {box.max.x + margin, box.max.y + margin, box.max.z + margin};
}

}  // namespace

BoundingBox bounding_box(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& points) {
  BoundingBox box = empty_box();
  for (uint32_t i : points) extend_box(box, coords[i]);
  widen(box);
  return box;
}

BoundingBox bounding_box(const std::vector<Vec3f>& coords, std::size_t threads) {
  threads = std::max<std::size_t>(1, std::min<std::size_t>(threads, coords.size() / 100000));
  std::vector<BoundingBox> parts(threads, empty_box());
  const std::size_t share = (coords.size() + threads - 1) / threads;
  parallel_ranges(threads, threads, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t)
      for (std::size_t i = t * share; i < std::min(coords.size(), (t + 1) * share); ++i)
        extend_box(parts[t], coords[i]);
  });
  BoundingBox box = empty_box();
  for (const BoundingBox& part : parts) {
    box.min = {std::min(box.min.x, part.min.x), std::min(box.min.y, part.min.y), std::min(box.min.z, part.min.z)};
    box.max = {std::max(box.max.x, part.max.x), std::max(box.max.y, part.max.y), std::max(box.max.z, part.max.z)};
  }
  widen(box);
  return box;
}

float component_voxel_side(float r) { return static_cast<float>(static_cast<double>(r) * 1.1547); }

namespace {

// Cell coordinates are 64-bit, so distinct cells stay distinct for any grid size.
struct Cell {
  int64_t x, y, z;
  bool operator==(const Cell& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct CellHash {
  std::size_t operator()(const Cell& c) const {
    uint64_t h = static_cast<uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(c.y) + 0xBF58476D1CE4E5B9ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(c.z) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

constexpr double kHugeQuotient = 4611686018427387904.0;  // 2^62
constexpr int64_t kHugeCell = int64_t{1} << 62;

/// Grid extent along one axis: ceil of the float quotient, capped so the cells stay 64-bit.
int64_t grid_extent(float lo, float hi, float side) {
  const float quotient = (hi - lo) / side;
  const double cells = std::ceil(static_cast<double>(quotient));
  if (!(cells < kHugeQuotient)) return kHugeCell;
  return std::max<int64_t>(1, static_cast<int64_t>(cells));
}

/// Cell of a coordinate along one axis, within [0, extent - 1] for ordinary grids. Past 2^62
/// cells (or past the float range) the quotient is taken in double, whose consecutive values
/// there lie far more than a cell apart: they are mapped two cells apart, so that distinct
/// values stay distinct and never touch.
int64_t cell_coordinate(float p, float lo, float side, int64_t extent) {
  const float quotient = (p - lo) / side;
  if (static_cast<double>(quotient) < kHugeQuotient) {
    const int64_t g = quotient > 0.0f ? static_cast<int64_t>(quotient) : 0;
    return std::min(g, extent - 1);
  }
  const double wide =
      std::max(kHugeQuotient, (static_cast<double>(p) - static_cast<double>(lo)) / static_cast<double>(side));
  uint64_t bits, base;
  std::memcpy(&bits, &wide, sizeof bits);
  std::memcpy(&base, &kHugeQuotient, sizeof base);
  return kHugeCell + 2 * static_cast<int64_t>(bits - base);
}

}  // namespace

namespace {

/// The components of the points' voxels: key_of(k, key) gives the voxel key of points[k]
/// (false for a point in no voxel), forward(key, visit) calls visit on the keys of the 13
/// touching voxels that come after it in x, y, z order (those inside the grid).
template <class Key, class Hash, class KeyOf, class Forward>
std::vector<std::vector<uint32_t>> join_voxels(const std::vector<uint32_t>& points, const Hash& hash,
                                               const KeyOf& key_of, const Forward& forward) {
  std::vector<std::vector<uint32_t>> components;
  // Voxel id of every point (or kNoVoxel for a non-finite one), voxels numbered densely in
  // order of first appearance; an open-addressing table (at most half full) finds them.
  constexpr uint32_t kNoVoxel = std::numeric_limits<uint32_t>::max();
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * points.size()) ++bits;
  std::vector<uint32_t> table(std::size_t{1} << bits, kNoVoxel);
  const std::size_t mask = table.size() - 1;
  std::vector<Key> cells;
  // The slot holding key, or the empty slot where it would go (the hash's high bits pick it).
  const auto slot_of = [&](const Key& key) {
    std::size_t h = static_cast<std::size_t>((static_cast<uint64_t>(hash(key)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (table[h] != kNoVoxel && !(cells[table[h]] == key)) h = (h + 1) & mask;
    return h;
  };
  std::vector<uint32_t> point_voxel(points.size(), kNoVoxel);
  for (std::size_t k = 0; k < points.size(); ++k) {
    Key key;
    if (!key_of(k, key)) continue;
    const std::size_t h = slot_of(key);
    if (table[h] == kNoVoxel) {
      table[h] = static_cast<uint32_t>(cells.size());
      cells.push_back(key);
    }
    point_voxel[k] = table[h];
  }

  // Touching voxels join. Each touching pair is found from one side only, through the 13
  // offsets that come after (0, 0, 0) in x, y, z order: the sets, and so the components, are
  // the same as when every voxel looks at all 26.
  UnionFind sets(cells.size());
  for (uint32_t v = 0; v < cells.size(); ++v) {
    forward(cells[v], [&](const Key& near) {
      const uint32_t w = table[slot_of(near)];
      if (w != kNoVoxel) sets.unite(v, w);
    });
  }

  std::vector<uint32_t> component_of_root(cells.size(), kNoVoxel);
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (point_voxel[k] == kNoVoxel) {
      components.push_back({points[k]});
      continue;
    }
    const uint32_t root = sets.find(point_voxel[k]);
    if (component_of_root[root] == kNoVoxel) {
      component_of_root[root] = static_cast<uint32_t>(components.size());
      components.emplace_back();
    }
    components[component_of_root[root]].push_back(points[k]);
  }
  return components;
}

/// Calls visit(dx, dy, dz) for the 13 offsets after (0, 0, 0) in x, y, z order.
template <class Visit>
void forward_offsets(const Visit& visit) {
  for (int dx = 0; dx <= 1; ++dx)
    for (int dy = dx == 0 ? 0 : -1; dy <= 1; ++dy)
      for (int dz = dx == 0 && dy == 0 ? 1 : -1; dz <= 1; ++dz) visit(dx, dy, dz);
}

struct PackedHash {
  uint64_t operator()(uint64_t key) const { return key; }
};

constexpr int kPackBits = 21;  // cells per axis in a packed key: below 2^21

}  // namespace

std::vector<std::vector<uint32_t>> voxel_components(const std::vector<Vec3f>& coords,
                                                    const std::vector<uint32_t>& points, float r) {
  if (points.empty()) return {};

  const float side = component_voxel_side(r);
  const BoundingBox box = bounding_box(coords, points);
  const int64_t nx = grid_extent(box.min.x, box.max.x, side);
  const int64_t ny = grid_extent(box.min.y, box.max.y, side);
  const int64_t nz = grid_extent(box.min.z, box.max.z, side);
  const auto cell_of = [&](const Vec3f& p) {
    return Cell{cell_coordinate(p.x, box.min.x, side, nx), cell_coordinate(p.y, box.min.y, side, ny),
                cell_coordinate(p.z, box.min.z, side, nz)};
  };

  constexpr int64_t kPackLimit = int64_t{1} << kPackBits;
  if (nx < kPackLimit && ny < kPackLimit && nz < kPackLimit) {
    // Every cell fits one 64-bit key (21 bits per axis): cheaper to hash and compare.
    const auto key_of = [&](std::size_t k, uint64_t& key) {
      const Vec3f& p = coords[points[k]];
      if (!is_finite(p)) return false;
      const Cell c = cell_of(p);
      key = static_cast<uint64_t>(c.x) << (2 * kPackBits) | static_cast<uint64_t>(c.y) << kPackBits |
            static_cast<uint64_t>(c.z);
      return true;
    };
    const auto forward = [&](uint64_t key, const auto& visit) {
      constexpr uint64_t kAxis = (uint64_t{1} << kPackBits) - 1;
      const int64_t x = static_cast<int64_t>(key >> (2 * kPackBits)),
                    y = static_cast<int64_t>((key >> kPackBits) & kAxis), z = static_cast<int64_t>(key & kAxis);
      forward_offsets([&](int dx, int dy, int dz) {
        const int64_t a = x + dx, b = y + dy, c = z + dz;  // a cell outside the grid holds no point
        if (a >= nx || b < 0 || b >= ny || c < 0 || c >= nz) return;
        visit(static_cast<uint64_t>(a) << (2 * kPackBits) | static_cast<uint64_t>(b) << kPackBits |
              static_cast<uint64_t>(c));
      });
    };
    return join_voxels<uint64_t>(points, PackedHash(), key_of, forward);
  }
  const auto key_of = [&](std::size_t k, Cell& key) {
    const Vec3f& p = coords[points[k]];
    if (!is_finite(p)) return false;
    key = cell_of(p);
    return true;
  };
  const auto forward = [](const Cell& c, const auto& visit) {
    forward_offsets([&](int dx, int dy, int dz) { visit(Cell{c.x + dx, c.y + dy, c.z + dz}); });
  };
  return join_voxels<Cell>(points, CellHash(), key_of, forward);
}

bool planes_coplanar(const Vec3f& ca, const Vec3f& na, const Vec3f& cb, const Vec3f& nb, float angle_deg,
                     float distance) {
  const float k = std::clamp(std::fabs(dot(na, nb)), -1.0f, 1.0f);
  if (radians_to_degrees(static_cast<float>(std::acos(static_cast<double>(k)))) > angle_deg) return false;
  const float b_from_a = std::fabs(dot(na, cb - ca));
  const float a_from_b = std::fabs(dot(nb, ca - cb));
  return b_from_a <= distance && a_from_b <= distance;
}

}  // namespace planeseg
