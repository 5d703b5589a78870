/*
 * Tests the geometry helpers that segmentation builds on: bounding boxes widened by a millimetre,
 * plane fitting, voxel connected components, radix sort by a 64-bit key, and thinning to one
 * representative per cube. Several tests compare the output with a brute-force or standard-library
 * reference built inline. Others place points far from the origin or across huge voxel grids, to
 * check precision and that packed keys never join distant cells. The anonymous-namespace helpers
 * build identity index lists and order-free component sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "common/geometry.hpp"
#include "common/radix_sort.hpp"
#include "common/spatial_order.hpp"
#include "growing/thinning.hpp"

using namespace planeseg;

namespace {

// Lists 0..n-1, so a test can pass every point as the subset.
std::vector<uint32_t> all_indices(std::size_t n) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
  return v;
}

// Components as a set of sorted member lists, so tests need not rely on component order.
std::set<std::vector<uint32_t>> as_set(std::vector<std::vector<uint32_t>> comps) {
  std::set<std::vector<uint32_t>> out;
  for (auto& c : comps) {
    std::sort(c.begin(), c.end());
    out.insert(c);
  }
  return out;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(BoundingBox, WidensByOneMillimetreAndSkipsNonFinitePoints) {
  // The NaN and infinite rows must not stretch the box: only (0,0,0) and (1,2,3) count, each side
  // widened by 0.001.
  std::vector<Vec3f> pts = {{0, 0, 0}, {1, 2, 3}, {kNaN, 0, 0}, {0, kInf, 0}};
  const BoundingBox box = bounding_box(pts, all_indices(pts.size()));
  EXPECT_FLOAT_EQ(box.min.x, -0.001f);
  EXPECT_FLOAT_EQ(box.min.z, -0.001f);
  EXPECT_FLOAT_EQ(box.max.x, 1.001f);
  EXPECT_FLOAT_EQ(box.max.y, 2.001f);
  EXPECT_FLOAT_EQ(box.max.z, 3.001f);

  // The overload without indices must give the same box as passing every index.
  const BoundingBox whole = bounding_box(pts);
  EXPECT_EQ(whole.max.y, box.max.y);
}

TEST(BoundingBox, SinglePointIsTwoMillimetresWide) {
  std::vector<Vec3f> pts = {{5, 5, 5}};
  const BoundingBox box = bounding_box(pts, {0});
  // Widening by 0.001 on both sides gives a single point an extent of 0.002 on each axis.
  EXPECT_NEAR(box.max.x - box.min.x, 0.002f, 1e-6f);
}

TEST(FitPlane, EmptySetGivesOriginAndUpNormal) {
  std::vector<Vec3f> pts = {{1, 1, 1}};
  // An empty index list yields the origin and normal (0,0,1), even though pts holds a point.
  const Plane plane = fit_plane(pts, {});
  EXPECT_EQ(plane.centroid.x, 0.0f);
  EXPECT_EQ(plane.centroid.y, 0.0f);
  EXPECT_EQ(plane.centroid.z, 0.0f);
  EXPECT_EQ(plane.normal.z, 1.0f);
}

TEST(FitPlane, TiltedPlaneRecoversCentroidAndNormal) {
  // z = 0.5 x + 1 sampled on a grid: normal is (-0.5, 0, 1) normalised.
  std::vector<Vec3f> pts;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) pts.push_back({i * 0.1f, j * 0.1f, 0.5f * i * 0.1f + 1.0f});
  const Plane plane = fit_plane(pts, all_indices(pts.size()));
  EXPECT_NEAR(plane.centroid.x, 0.95f, 1e-5f);
  EXPECT_NEAR(plane.centroid.y, 0.95f, 1e-5f);
  EXPECT_NEAR(plane.centroid.z, 1.475f, 1e-5f);
  const float inv = 1.0f / std::sqrt(1.25f);
  // Only absolute components are checked, because the fit may return either orientation of the
  // normal.
  EXPECT_NEAR(std::fabs(plane.normal.x), 0.5f * inv, 1e-5f);
  EXPECT_NEAR(std::fabs(plane.normal.y), 0.0f, 1e-5f);
  EXPECT_NEAR(std::fabs(plane.normal.z), inv, 1e-5f);
  const float len = std::sqrt(dot(plane.normal, plane.normal));
  EXPECT_NEAR(len, 1.0f, 1e-5f);
}

TEST(FitPlane, FarFromOriginKeepsPrecision) {
  // A flat patch a kilometre away: the fit must still find the vertical normal.
  std::vector<Vec3f> pts;
  for (int i = 0; i < 300; ++i)
    for (int j = 0; j < 300; ++j) pts.push_back({1000.0f + i * 0.01f, 2000.0f + j * 0.01f, 50.0f});
  const Plane plane = fit_plane(pts, all_indices(pts.size()));
  EXPECT_NEAR(std::fabs(plane.normal.z), 1.0f, 1e-4f);
  EXPECT_NEAR(plane.centroid.x, 1001.495f, 1e-3f);
}

TEST(VoxelComponents, EmptySetHasNoComponents) {
  std::vector<Vec3f> pts = {{0, 0, 0}};
  EXPECT_TRUE(voxel_components(pts, {}, 0.03f).empty());
}

TEST(VoxelComponents, SinglePointIsOneComponent) {
  std::vector<Vec3f> pts = {{0, 0, 0}, {1, 1, 1}};
  // Only index 1 is passed, and the component must list that original index, not a position in the
  // subset.
  const auto comps = voxel_components(pts, {1}, 0.03f);
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps[0], std::vector<uint32_t>{1});
}

TEST(VoxelComponents, LineIsCutByAGapWiderThanTwoVoxels) {
  std::vector<Vec3f> pts;
  // Points 0.02 apart with a radius of 0.03 stay connected as one component.
  for (int i = 0; i < 50; ++i) pts.push_back({i * 0.02f, 0, 0});
  EXPECT_EQ(voxel_components(pts, all_indices(pts.size()), 0.03f).size(), 1u);

  std::vector<Vec3f> gapped;
  for (int i = 0; i < 25; ++i) gapped.push_back({i * 0.02f, 0, 0});
  // The second half starts at 0.58, leaving a gap of 0.1 after the last point of the first half at
  // 0.48.
  for (int i = 0; i < 25; ++i) gapped.push_back({0.48f + 0.1f + i * 0.02f, 0, 0});
  const auto comps = as_set(voxel_components(gapped, all_indices(gapped.size()), 0.03f));
  ASSERT_EQ(comps.size(), 2u);
  // Both halves hold 25 points, so whichever set element comes first must have size 25.
  EXPECT_EQ(comps.begin()->size(), 25u);
}

TEST(VoxelComponents, DiagonalNeighboursTouchByACorner) {
  // Offsets below are multiples of the voxel side, so the test does not depend on how the side is
  // derived from the radius.
  const float s = component_voxel_side(0.03f);
  // Bin centres one cell apart on every axis, relative to the widened box minimum.
  std::vector<Vec3f> pts = {{0, 0, 0}, {1.4f * s, 1.4f * s, 1.4f * s}};
  // An offset of 1.4 sides on every axis puts the points in diagonally adjacent voxels, and a
  // shared corner still connects them.
  EXPECT_EQ(voxel_components(pts, {0, 1}, 0.03f).size(), 1u);
  std::vector<Vec3f> apart = {{0, 0, 0}, {2.5f * s, 0, 0}};
  // 2.5 sides along x lands two voxels over, leaving an empty voxel between the points, so they
  // split.
  EXPECT_EQ(voxel_components(apart, {0, 1}, 0.03f).size(), 2u);
}

TEST(VoxelComponents, EveryPointInExactlyOneComponent) {
  std::vector<Vec3f> pts;
  uint32_t state = 12345;
  // A fixed linear congruential step makes the point set independent of the standard library's
  // distribution implementations.
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 give a float in [0, 1).
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 2000; ++i) pts.push_back({next(), next(), next() * 0.1f});
  const auto points = all_indices(pts.size());
  std::vector<uint32_t> seen;
  for (const auto& c : voxel_components(pts, points, 0.01f)) seen.insert(seen.end(), c.begin(), c.end());
  std::sort(seen.begin(), seen.end());
  // The union of all components must be exactly the input, with each index appearing once.
  EXPECT_EQ(seen, points);
}

TEST(VoxelComponents, NonFinitePointsAreComponentsOfTheirOwn) {
  std::vector<Vec3f> pts = {{0, 0, 0}, {0.01f, 0, 0}, {kNaN, 0, 0}, {kInf, 0, 0}, {-kInf, kNaN, 0}, {0.02f, 0, 0}};
  const auto comps = as_set(voxel_components(pts, all_indices(pts.size()), 0.03f));
  // The three finite points chain within the radius, while each non-finite row forms a component
  // of its own.
  const std::set<std::vector<uint32_t>> expected = {{0, 1, 5}, {2}, {3}, {4}};
  EXPECT_EQ(comps, expected);
}

TEST(VoxelComponents, WideGridsKeepDistantVoxelsApart) {
  // 2000 voxel sides on every axis: a 32-bit packed key would wrap and join unrelated cells.
  const float r = 0.5f;
  const float s = component_voxel_side(r);
  std::vector<Vec3f> pts;
  for (int i = 0; i < 40; ++i) {
    // Pairs spaced 50 sides apart along the diagonal, and mirrored in y, spread over about 2000
    // sides per axis; no two may share a component.
    const float a = static_cast<float>(i) * 50.0f * s;
    pts.push_back({a, a, a});
    pts.push_back({a + 25.0f * s, 1990.0f * s - a, a});
  }
  EXPECT_EQ(voxel_components(pts, all_indices(pts.size()), r).size(), pts.size());
}

TEST(VoxelComponents, GridsBeyondTwoMillionSidesSplitTheSame) {
  // Clusters and chains over a few dozen voxels; a far point along +x (box corner and the
  // other axes unchanged) stretches the grid past 2^21 sides, where keys no longer pack into
  // 64 bits: the other points keep exactly their components, in the same order.
  const float r = 0.03f;
  std::vector<Vec3f> pts;
  uint32_t state = 7;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  // 600 random points in a 1.5 x 1.5 x 0.3 slab give several components at a radius of 0.03.
  for (int i = 0; i < 600; ++i) pts.push_back({next() * 1.5f, next() * 1.5f, next() * 0.3f});
  const auto near = voxel_components(pts, all_indices(pts.size()), r);
  ASSERT_GT(near.size(), 1u);
  // The far point sits 3e6 sides along +x, past 2^21 cells on that axis; its y and z lie inside
  // the existing range, so only x grows.
  pts.push_back({component_voxel_side(r) * 3e6f, 0.7f, 0.1f});
  auto far = voxel_components(pts, all_indices(pts.size()), r);
  ASSERT_EQ(far.size(), near.size() + 1);
  // The far point's component comes last, and the rest must match the earlier run in content and
  // in order.
  EXPECT_EQ(far.back(), (std::vector<uint32_t>{600}));
  far.pop_back();
  EXPECT_EQ(far, near);
}

TEST(VoxelComponents, HugeSpansStayFiniteAndSeparate) {
  // Quotients far beyond any integer grid: each point is its own component, none crash.
  std::vector<Vec3f> pts = {{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 0, 0}, {1e30f, 1e30f, 1e30f}, {1e30f, 1e30f, 1e30f}};
  const auto comps = as_set(voxel_components(pts, all_indices(pts.size()), 1e-6f));
  const std::set<std::vector<uint32_t>> expected = {{0}, {1}, {2}, {3, 4}};
  EXPECT_EQ(comps, expected);
}

TEST(VoxelComponents, PointOnTheMaximumBinsInsideTheGrid) {
  const float s = component_voxel_side(0.03f);
  // The point at 10 sides sets the box maximum and must bin next to the point at 9 sides, not past
  // the grid; the origin stays apart.
  std::vector<Vec3f> pts = {{0, 0, 0}, {10.0f * s, 0, 0}, {9.0f * s, 0, 0}};
  const auto comps = as_set(voxel_components(pts, {0, 1, 2}, 0.03f));
  const std::set<std::vector<uint32_t>> expected = {{0}, {1, 2}};
  EXPECT_EQ(comps, expected);
}

class RadixSort : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RadixSort, OrdersAsAStableSortByKey) {
  std::mt19937_64 engine(GetParam());
  std::vector<std::pair<uint64_t, uint32_t>> items;
  for (uint32_t i = 0; i < GetParam(); ++i) {
    // Keys sharing their high digits and repeating, as cube keys of a small cloud do.
    const uint64_t key = (uint64_t{7} << 48) | (engine() % 5000) << (i % 2 ? 0 : 20);
    items.emplace_back(key, i);
  }
  auto expected = items;
  // stable_sort on the key alone is the reference, so equal keys must keep their insertion order,
  // which the second member shows.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  radix_sort_by_key(items);
  EXPECT_EQ(items, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RadixSort, ::testing::Values(std::size_t{100}, std::size_t{50000}));

TEST(ThinToCubes, KeepsTheFirstPointOfEachCubeByCoordinates) {
  std::mt19937 engine(4);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<Vec3f> coords;
  for (int i = 0; i < 20000; ++i) coords.push_back({unit(engine), unit(engine), 0.1f * unit(engine)});
  // Copies of every seventh point are exact duplicates that fall into the same cube as their
  // originals.
  for (int i = 0; i < 300; ++i) coords.push_back(coords[static_cast<std::size_t>(i) * 7]);  // exact repeats
  for (int i = 0; i < 50; ++i) coords.push_back({NAN, 0.0f, 0.0f});
  std::shuffle(coords.begin(), coords.end(), engine);
  const double side = 0.02;
  const ThinnedCloud thinned = thin_to_cubes(coords, side);
  // Brute force: the representative of a cube (anchored at the lowest corner) is its least
  // point by coordinates, then by row.
  double lo[3] = {INFINITY, INFINITY, INFINITY};
  for (const Vec3f& p : coords)
    if (is_finite(p))
      lo[0] = std::min<double>(lo[0], p.x), lo[1] = std::min<double>(lo[1], p.y), lo[2] = std::min<double>(lo[2], p.z);
  auto cube_of = [&](const Vec3f& p) {
    return std::array<int64_t, 3>{static_cast<int64_t>(std::floor((p.x - lo[0]) / side)),
                                  static_cast<int64_t>(std::floor((p.y - lo[1]) / side)),
                                  static_cast<int64_t>(std::floor((p.z - lo[2]) / side))};
  };
  std::map<std::array<int64_t, 3>, uint32_t> rep_of_cube;
  for (uint32_t i = 0; i < coords.size(); ++i) {
    if (!is_finite(coords[i])) continue;
    // try_emplace keeps the first row seen, and a later row replaces it only if coordinates_before
    // ranks it earlier, so an exact repeat keeps the lower row.
    const auto [it, fresh] = rep_of_cube.try_emplace(cube_of(coords[i]), i);
    if (!fresh && coordinates_before(coords[i], coords[it->second])) it->second = i;
  }
  std::vector<uint32_t> kept;
  // The map iterates by cube, so kept is sorted by row before it is compared with thinned.kept.
  for (const auto& [cube, rep] : rep_of_cube) kept.push_back(rep);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(thinned.kept, kept);
  for (uint32_t i = 0; i < coords.size(); ++i) {
    if (!is_finite(coords[i])) {
      EXPECT_EQ(thinned.rep_of[i], ThinnedCloud::kNone);
      continue;
    }
    // rep_of holds a position in kept rather than a row, hence the extra lookup.
    EXPECT_EQ(thinned.kept[thinned.rep_of[i]], rep_of_cube.at(cube_of(coords[i])));
  }
  // A share just under what the cubes keep leaves the cloud unthinned; just over it, thinned.
  const double share = static_cast<double>(kept.size()) / static_cast<double>(coords.size() - 50);
  // rep_of comes back empty when the cloud is left unthinned.
  EXPECT_TRUE(thin_to_cubes(coords, side, 0.999 * share).rep_of.empty());
  EXPECT_EQ(thin_to_cubes(coords, side, 1.001 * share).kept, kept);
}
