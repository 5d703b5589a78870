/*
 * Tests check that SpatialIndex radius and k-nearest queries agree with a brute-force scan and
 * never return non-finite rows. They also check that an index built for one radius gives the
 * tree's neighbours, distances and order, and that normal estimation handles sparse
 * neighbourhoods. The rest check that Morton ordering, parallel_sort, RadiusGrid and bounding_box
 * give the same result for every thread count tried. Helpers build a reproducible pseudo-random
 * cloud, a strict-radius reference and order-free index lists for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"
#include "common/radius_grid.hpp"
#include "common/spatial_index.hpp"
#include "common/spatial_order.hpp"

using namespace planeseg;

namespace {

// Builds n points in the unit cube from a 32-bit linear congruential sequence, so each seed always
// gives the same cloud. The top 24 bits over 2^24 give a value in [0, 1): at most (2^24 - 1) /
// 2^24.
PointCloud random_cloud(std::size_t n, uint32_t seed) {
  PointCloud cloud;
  uint32_t state = seed;
  auto next = [&state]() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (std::size_t i = 0; i < n; ++i) cloud.coords.push_back({next(), next(), next()});
  return cloud;
}

// Reference search: skips non-finite rows and uses a strict < bound like the index. Output is in
// ascending row order because the loop walks rows in order.
std::vector<uint32_t> brute_force(const std::vector<Vec3f>& pts, const Vec3f& q, float r2) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (!is_finite(pts[i])) continue;
    const Vec3f d = pts[i] - q;
    if (d.x * d.x + d.y * d.y + d.z * d.z < r2) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// Sorting the indices lets unsorted and distance-sorted results both compare equal to
// brute_force's ascending row order.
std::vector<uint32_t> indices_of(const NeighborList& hits) {
  std::vector<uint32_t> out;
  for (const Neighbor& n : hits) out.push_back(n.index);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SpatialIndex, EmptyCloudAnswersNothing) {
  PointCloud cloud;
  SpatialIndex index(cloud);
  // The stale entry shows radius_neighbors replaces the list rather than appending to it.
  NeighborList hits = {{7, 1.0f}};
  index.radius_neighbors({0, 0, 0}, 1.0f, 0.0f, true, hits);
  EXPECT_TRUE(hits.empty());
  uint32_t idx[4];
  float d2[4];
  EXPECT_EQ(index.knn({0, 0, 0}, 4, idx, d2), 0u);
}

TEST(SpatialIndex, RadiusBoundIsStrict) {
  PointCloud cloud;
  // Squared distances from the origin are 0, 0.25 and 0.0625. With r2 = 0.25 only rows 0 and 2
  // pass, and sorting puts 0 before 0.0625.
  cloud.coords = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.25f, 0}};
  SpatialIndex index(cloud);
  NeighborList hits;
  index.radius_neighbors({0, 0, 0}, 0.25f, 0.0f, true, hits);  // 0.5^2 == 0.25 exactly: left out
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, 0u);
  EXPECT_EQ(hits[0].dist2, 0.0f);
  EXPECT_EQ(hits[1].index, 2u);
}

TEST(SpatialIndex, MatchesBruteForceSortedAndUnsorted) {
  const PointCloud cloud = random_cloud(3000, 7);
  SpatialIndex index(cloud);
  NeighborList hits;
  // Every 7th of the first 300 rows is a query; r2 = 0.01 is a radius of 0.1.
  for (uint32_t q = 0; q < 300; q += 7) {
    const auto expected = brute_force(cloud.coords, cloud.coords[q], 0.01f);
    index.radius_neighbors(cloud.coords[q], 0.01f, 0.0f, false, hits);
    EXPECT_EQ(indices_of(hits), expected);
    index.radius_neighbors(cloud.coords[q], 0.01f, 0.0f, true, hits);
    EXPECT_EQ(indices_of(hits), expected);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                               [](const Neighbor& a, const Neighbor& b) { return a.dist2 < b.dist2; }));
  }
}

TEST(SpatialIndex, NonFiniteRowsAreInvisible) {
  PointCloud cloud = random_cloud(2000, 11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Every 13th row gets a NaN x, and every 17th row from row 5 gets infinite y and z.
  for (std::size_t i = 0; i < cloud.size(); i += 13) cloud.coords[i] = {nan, 0.5f, 0.5f};
  for (std::size_t i = 5; i < cloud.size(); i += 17) cloud.coords[i] = {0.5f, inf, -inf};
  SpatialIndex index(cloud);
  NeighborList hits;
  for (uint32_t q = 1; q < 400; q += 3) {
    // A non-finite query has no meaningful distances, so only finite queries are compared.
    if (!is_finite(cloud.coords[q])) continue;
    index.radius_neighbors(cloud.coords[q], 0.02f, 0.0f, false, hits);
    EXPECT_EQ(indices_of(hits), brute_force(cloud.coords, cloud.coords[q], 0.02f));
  }
  index.radius_neighbors({nan, 0, 0}, 1.0f, 0.0f, false, hits);
  EXPECT_TRUE(hits.empty());

  uint32_t idx[8];
  float d2[8];
  // Row 1 is finite (1 is not a multiple of 13, nor 5 plus one of 17), so it is its own nearest
  // hit at distance 0.
  ASSERT_EQ(index.knn(cloud.coords[1], 8, idx, d2), 8u);
  EXPECT_EQ(idx[0], 1u);
  for (uint32_t i : idx) EXPECT_TRUE(is_finite(cloud.coords[i]));
}

TEST(Normals, FewerThanThreeNeighboursGiveUp) {
  PointCloud cloud;
  // With r2 = 0.03 (radius about 0.173), row 0 sees only itself and row 1 (d2 0.01). Row 2 sees
  // rows 3 and 4 (d2 0.01), giving three coplanar points at z = 5.
  cloud.coords = {{0, 0, 0}, {0.1f, 0, 0}, {5, 5, 5}, {5.1f, 5, 5}, {5, 5.1f, 5}};
  // Normals are filled with (9, 9, 9) so any value left unwritten would show.
  cloud.normals.assign(cloud.size(), {9, 9, 9});
  SpatialIndex index(cloud);
  estimate_normals(cloud, index, {0, 1, 2, 3, 4}, 0.03f);
  // Row 0 has two neighbours, so its normal becomes (0, 0, 1), not a fitted one.
  EXPECT_EQ(cloud.normals[0].z, 1.0f);
  EXPECT_EQ(cloud.normals[0].x, 0.0f);
  // Three points within the radius: a real normal, perpendicular to their plane z = 5.
  EXPECT_NEAR(std::fabs(cloud.normals[2].z), 1.0f, 1e-5f);

  // The stale key 42 must be gone afterwards: the map ends with exactly the two listed rows.
  std::unordered_map<uint32_t, Vec3f> chunk_normals = {{42, {1, 1, 1}}};
  estimate_normals(cloud, index, {2, 0}, 0.03f, chunk_normals);
  ASSERT_EQ(chunk_normals.size(), 2u);
  EXPECT_EQ(chunk_normals.at(0).z, 1.0f);
  EXPECT_NEAR(std::fabs(chunk_normals.at(2).z), 1.0f, 1e-5f);
}

struct GridCase {
  const char* name;
  // Scales the unit-cube cloud per axis.
  float spread[3];  ///< extent of the cloud per axis
  float radius2;
  std::size_t points;
};

class GriddedIndex : public ::testing::TestWithParam<GridCase> {};

// An index made for one radius answers queries at that radius from its grid: the same points,
// the same squared distances, in ascending order when sorted, as the tree gives.
TEST_P(GriddedIndex, FindsTheTreesNeighboursAtItsRadius) {
  const GridCase& c = GetParam();
  PointCloud cloud = random_cloud(c.points, 3);
  for (auto& p : cloud.coords) p = {p.x * c.spread[0], p.y * c.spread[1], p.z * c.spread[2]};
  const float r = std::sqrt(c.radius2);
  // Boundary rows: the origin, a point at exactly r along x, one a float step inside r along z,
  // and a NaN row.
  cloud.coords.push_back({0, 0, 0});
  cloud.coords.push_back({r, 0, 0});  // at the radius (or a rounding away): the tree decides
  cloud.coords.push_back({0, 0, std::nextafter(r, 0.0f)});
  cloud.coords.push_back({std::numeric_limits<float>::quiet_NaN(), 0, 0});
  const SpatialIndex tree(cloud);
  // Built for c.radius2, so queries at that radius use the grid instead of the tree.
  const SpatialIndex grid(cloud, c.radius2, 2);
  NeighborList expected, hits;
  // Every case has at least 500 points, so the first 200 rows always exist.
  std::vector<Vec3f> queries(cloud.coords.begin(), cloud.coords.begin() + 200);
  queries.push_back({0, 0, 0});
  queries.push_back({-r, -r, -r});                          // outside the cloud's box
  queries.push_back({c.spread[0] + r, c.spread[1], 0.5f});  // beyond its far side
  queries.push_back({1e30f, 0, 0});
  for (const Vec3f& q : queries) {
    tree.radius_neighbors(q, c.radius2, 0.0f, true, expected);
    grid.radius_neighbors(q, c.radius2, 0.0f, true, hits);
    ASSERT_EQ(hits.size(), expected.size());
    for (std::size_t k = 0; k < hits.size(); ++k) {
      EXPECT_EQ(hits[k].index, expected[k].index);
      // Exact float equality: the grid must compute each squared distance the same way the tree
      // does.
      EXPECT_EQ(hits[k].dist2, expected[k].dist2);
    }
    grid.radius_neighbors(q, c.radius2, 0.0f, false, hits);
    EXPECT_EQ(indices_of(hits), indices_of(expected));
    float sums_tree[6], sums_grid[6];
    EXPECT_EQ(grid.radius_scatter(q, c.radius2, 0.0f, q, sums_grid),
              tree.radius_scatter(q, c.radius2, 0.0f, q, sums_tree));
    // The six sums may be accumulated in a different order, so they are compared with a tolerance
    // relative to the tree's value.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(sums_grid[i], sums_tree[i], 1e-4f * (1.0f + std::fabs(sums_tree[i])));
  }
  // Another radius, or an approximate search, goes to the tree.
  tree.radius_neighbors(cloud.coords[0], 4 * c.radius2, 0.0f, true, expected);
  // 4 * radius2 is twice the radius, which is not the grid's radius.
  grid.radius_neighbors(cloud.coords[0], 4 * c.radius2, 0.0f, true, hits);
  EXPECT_EQ(indices_of(hits), indices_of(expected));
}

// Normals over the grid go cell by cell with one column lookup per cell: each equals, bit for
// bit, the normal of its own query, listed points only, on any thread count; the neighbours of
// a query come in the order of a grid over the cloud in Morton order.
TEST_P(GriddedIndex, CellByCellNormalsAndNeighbourOrderMatchOneQueryAtATime) {
  const GridCase& c = GetParam();
  PointCloud cloud = random_cloud(c.points, 5);
  for (auto& p : cloud.coords) p = {p.x * c.spread[0], p.y * c.spread[1], p.z * c.spread[2]};
  cloud.coords.push_back({std::numeric_limits<float>::quiet_NaN(), 0, 0});
  // Duplicating row 7 gives two rows with equal Morton codes and coordinates.
  cloud.coords.push_back(cloud.coords[7]);  // a duplicate: its Morton tie goes by index
  const SpatialIndex index(cloud, c.radius2, 2);
  std::vector<uint32_t> listed;
  // Every even row plus the NaN row, reversed, so the output order differs from row order and must
  // follow `listed`.
  for (uint32_t i = 0; i < cloud.size(); i += 2) listed.push_back(i);
  listed.push_back(static_cast<uint32_t>(cloud.size() - 2));  // the NaN row
  std::reverse(listed.begin(), listed.end());
  for (std::size_t threads : {1, 2}) {
    std::vector<Vec3f> normals;
    estimate_normals(cloud, index, listed, c.radius2, normals, threads, CancelToken());
    ASSERT_EQ(normals.size(), listed.size());
    for (std::size_t k = 0; k < listed.size(); ++k) {
      const Vec3f one = estimate_point_normal(cloud, index, listed[k], c.radius2);
      EXPECT_EQ(normals[k].x, one.x);
      EXPECT_EQ(normals[k].y, one.y);
      EXPECT_EQ(normals[k].z, one.z);
    }
  }
  std::vector<uint32_t> order = morton_order(cloud.coords);
  // Non-finite rows sort last, so pop_back drops the NaN row.
  order.pop_back();  // the NaN row, last
  const std::vector<Vec3f> sorted = gather(cloud.coords, order);
  // A grid over the Morton-sorted points, keyed by their original rows, supplies the expected
  // order of unsorted neighbours.
  const RadiusGrid reference(sorted.data(), order.data(), sorted.size(), c.radius2, 1);
  NeighborList hits;
  for (uint32_t q = 0; q < 300; ++q) {
    index.radius_neighbors(cloud.coords[q], c.radius2, 0.0f, false, hits);
    std::vector<uint32_t> found, expected;
    for (const Neighbor& n : hits) found.push_back(n.index);
    reference.for_each_neighbor(cloud.coords[q], [&](uint32_t id, float, const Vec3f&) { expected.push_back(id); });
    EXPECT_EQ(found, expected);
  }
}

// In "radius wider than the cloud" the radius is 3, above the unit cube's diagonal of about 1.73.
// Every finite point is then a neighbour of any query inside the cube.
INSTANTIATE_TEST_SUITE_P(
    Clouds, GriddedIndex,
    ::testing::Values(GridCase{"cube", {1, 1, 1}, 0.01f, 4000}, GridCase{"flat", {4, 4, 0.01f}, 0.004f, 4000},
                      GridCase{"wide and sparse: columns coarsened", {5000, 5000, 1}, 0.0001f, 3000},
                      GridCase{"radius wider than the cloud", {1, 1, 1}, 9.0f, 500},
                      GridCase{"tall", {0.1f, 0.1f, 1e6f}, 1e-4f, 3000}));

TEST(GriddedIndex, EmptyCloudAndDegenerateRadiiFindNothing) {
  PointCloud empty;
  NeighborList hits = {{1, 1.0f}};
  SpatialIndex(empty, 1.0f, 2).radius_neighbors({0, 0, 0}, 1.0f, 0.0f, false, hits);
  EXPECT_TRUE(hits.empty());
  const PointCloud cloud = random_cloud(100, 1);
  // Squared distances are never negative, so a strict bound of 0 or -1 admits no point.
  for (float r2 : {0.0f, -1.0f}) {
    SpatialIndex(cloud, r2, 1).radius_neighbors(cloud.coords[0], r2, 0.0f, false, hits);
    EXPECT_TRUE(hits.empty());
  }
}

// Ordering, sorting and gridding split their work among threads: the outcome does not change.
TEST(ParallelBuild, OrderSortAndGridAreTheSameForAnyThreadCount) {
  PointCloud cloud = random_cloud(250000, 9);
  const std::vector<uint32_t> order = morton_order(cloud.coords, 1);
  std::vector<std::pair<uint32_t, uint32_t>> keys(cloud.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    keys[i] = {static_cast<uint32_t>(cloud.coords[i].x * 1000), static_cast<uint32_t>(i % 7)};
  std::vector<std::pair<uint32_t, uint32_t>> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // r2 = 0.0004 is a radius of 0.02.
  const RadiusGrid one(cloud.coords.data(), nullptr, cloud.size(), 0.0004f, 1);
  for (std::size_t threads : {2, 3}) {
    EXPECT_EQ(morton_order(cloud.coords, threads), order);
    std::vector<std::pair<uint32_t, uint32_t>> k = keys;
    parallel_sort(k.begin(), k.end(), threads);
    EXPECT_EQ(k, sorted);
    const RadiusGrid many(cloud.coords.data(), nullptr, cloud.size(), 0.0004f, threads);
    for (uint32_t q = 0; q < 2000; q += 37) {
      std::vector<uint32_t> a, b;
      one.for_each_neighbor(cloud.coords[q], [&](uint32_t id, float, const Vec3f&) { a.push_back(id); });
      many.for_each_neighbor(cloud.coords[q], [&](uint32_t id, float, const Vec3f&) { b.push_back(id); });
      EXPECT_EQ(a, b);  // the same points in the same order
    }
  }
}

// The order is the sort by (code, x, y, z, row) with non-finite rows last, also when points share
// codes, repeat exactly, or one far point puts nearly all others into one part of the split.
TEST(ParallelBuild, MortonOrderIsTheSortByCodeCoordinatesAndRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PointCloud spread = random_cloud(30000, 4);
  PointCloud outlier = random_cloud(30000, 5);
  // One far point stretches the coordinate range so that nearly all other points fall together.
  outlier.coords[123] = {1e6f, -1e6f, 3e5f};
  PointCloud repeated = random_cloud(30000, 6);
  // Every third row copies row i / 7, giving exact repeats with equal codes.
  for (std::size_t i = 0; i < repeated.size(); i += 3) repeated.coords[i] = repeated.coords[i / 7];
  // NaN rows every 1001 rows from row 5 check placement of non-finite rows.
  for (std::size_t i = 5; i < repeated.size(); i += 1001) repeated.coords[i] = {nan, 0.5f, 0.5f};
  for (const PointCloud* cloud : {&spread, &outlier, &repeated}) {
    const std::vector<Vec3f>& c = cloud->coords;
    const std::vector<uint64_t> codes = morton_codes(c);
    std::vector<uint32_t> expected(c.size());
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
      if (codes[a] != codes[b]) return codes[a] < codes[b];
      // Rows coded UINT64_MAX skip the coordinate comparison and are ordered by row alone.
      if (codes[a] != UINT64_MAX && coordinates_before(c[a], c[b])) return true;
      if (codes[a] != UINT64_MAX && coordinates_before(c[b], c[a])) return false;
      return a < b;
    });
    for (std::size_t threads : {1, 2, 3}) EXPECT_EQ(morton_order(c, threads), expected) << threads;
  }
}

TEST(ParallelBuild, BoxIsTheSameForAnyThreadCount) {
  PointCloud cloud = random_cloud(250001, 8);
  // Row 7 gets an infinite x. The last row sets the smallest x and the largest z, which also
  // exercises the final, uneven piece of a split.
  cloud.coords[7] = {std::numeric_limits<float>::infinity(), -5.0f, 2.0f};
  cloud.coords[250000] = {-3.0f, 0.5f, 9.0f};
  const BoundingBox one = bounding_box(cloud.coords);
  for (std::size_t threads : {1, 2, 3}) {
    const BoundingBox many = bounding_box(cloud.coords, threads);
    const float a[6] = {many.min.x, many.min.y, many.min.z, many.max.x, many.max.y, many.max.z};
    const float b[6] = {one.min.x, one.min.y, one.min.z, one.max.x, one.max.y, one.max.z};
    // Each of the six bounds must match exactly the box computed without a thread count.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(a[k], b[k]) << threads << " " << k;
  }
}
