#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "common/spatial_order.hpp"
#include "ransac/ransac.hpp"

using namespace planeseg;

struct LimitCase {
  uint32_t support, active;
  float probability;
  uint32_t expected;
};

class IterationLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(IterationLimit, FollowsTheBestSupport) {
  const LimitCase& c = GetParam();
  EXPECT_EQ(ransac_iteration_limit(c.support, c.active, c.probability, 5000), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IterationLimit,
                         ::testing::Values(LimitCase{100, 100, 0.01f, 1},    // every point: one iteration
                                           LimitCase{50, 100, 0.01f, 35},    // log(0.01) / log(1 - 1/8)
                                           LimitCase{10, 100, 0.01f, 4603},  // w^3 = 0.001
                                           LimitCase{5, 1000, 0.01f, 5000},  // capped by the maximum
                                           LimitCase{2, 100, 0.01f, 5000},   // fewer than 3: unbounded
                                           LimitCase{50, 100, 0.5f, 6}));

TEST(PlaneFromThreePoints, RejectsCollinearAndDisagreeingNormals) {
  PointCloud cloud;
  cloud.coords = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 1, 0}};
  cloud.normals.assign(5, {0, 0, 1});
  PlaneModel m;
  EXPECT_FALSE(plane_from_three_points(cloud, 0, 1, 2, 0.9f, m));  // collinear
  EXPECT_FALSE(plane_from_three_points(cloud, 0, 3, 4, 0.9f, m));  // two identical points
  ASSERT_TRUE(plane_from_three_points(cloud, 0, 1, 3, 0.9f, m));
  EXPECT_NEAR(std::fabs(m.normal.z), 1.0f, 1e-6f);
  EXPECT_NEAR(m.d, 0.0f, 1e-6f);
  cloud.normals[3] = {0, std::sin(0.5236f), std::cos(0.5236f)};  // 30 degrees off
  EXPECT_FALSE(plane_from_three_points(cloud, 0, 1, 3, std::cos(25.0f * 0.017453292f), m));
  cloud.normals[3] = {0, 0, -1};  // opposite counts as parallel
  EXPECT_TRUE(plane_from_three_points(cloud, 0, 1, 3, std::cos(25.0f * 0.017453292f), m));
}

TEST(LargestInlierCluster, KeepsTheBiggerGroupAndTheEarlierOnTies) {
  PointCloud cloud;
  for (int i = 0; i < 5; ++i) cloud.coords.push_back({i * 0.1f, 0, 0});
  for (int i = 0; i < 8; ++i) cloud.coords.push_back({5 + i * 0.1f, 0, 0});
  SpatialIndex index(cloud);
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < cloud.size(); ++i) all.push_back(i);
  EXPECT_EQ(largest_inlier_cluster(cloud, index, all, 0.03f).size(), 8u);
  const std::vector<uint32_t> tie = {0, 1, 2, 5, 6, 7};
  const auto first = largest_inlier_cluster(cloud, index, tie, 0.03f);
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(largest_inlier_cluster(cloud, index, {}, 0.03f).empty());
}

TEST(PlaneSearch, AHandlerThatSaysStopEndsTheSearchAtThatReport) {
  PointCloud cloud;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j) {
      cloud.coords.push_back({i * 0.02f, j * 0.02f, 0});
      cloud.coords.push_back({i * 0.02f, 2.0f, j * 0.02f});
    }
  cloud.normals.clear();
  for (std::size_t k = 0; k < cloud.size(); ++k) cloud.normals.push_back(k % 2 ? Vec3f{0, 1, 0} : Vec3f{0, 0, 1});
  SpatialIndex index(cloud);
  QuarvoParams params;
  int reports = 0;
  auto stop_at_first = [&reports](const QuarvoRuntime&) { return ++reports > 1; };
  QuarvoResult r = run_plane_search(cloud, index, params, stop_at_first);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.planes.empty());
  EXPECT_EQ(reports, 1);

  auto stop_after_one_plane = [](const QuarvoRuntime& rt) { return rt.planes_found < 1; };
  r = run_plane_search(cloud, index, params, stop_after_one_plane);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.planes.size(), 1u);
  r = run_plane_search(cloud, index, params, {});
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.planes.size(), 2u);
}

TEST(PlaneSearch, AStopRequestEndsASearchWhoseCandidatesAreAllRejected) {
  // Collinear points reject every candidate, so no report is ever made: only the stop poll
  // can end the loop before its (here practically endless) iteration limit.
  PointCloud cloud;
  for (int i = 0; i < 500; ++i) cloud.coords.push_back({static_cast<float>(i) * 0.01f, 0, 0});
  cloud.normals.assign(cloud.size(), {0, 0, 1});
  SpatialIndex index(cloud);
  QuarvoParams params;
  params.min_points = 3;
  params.max_iterations_per_plane = 4000000000u;
  for (Sampling sampling : {Sampling::Global, Sampling::Local}) {
    params.sampling = sampling;
    int polls = 0;
    const QuarvoResult r = run_plane_search(cloud, index, params, {}, [&polls] { return ++polls >= 3; });
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(r.planes.empty());
  }
}

TEST(IterationLimit, UniformDrawMatchesItsHitProbability) {
  for (uint32_t support : {3u, 10u, 50u, 99u, 100u}) {
    const double w = support / 100.0;
    EXPECT_EQ(ransac_iteration_limit(support, 100, 0.01f, 5000),
              iterations_for_hit_probability(w * w * w, 0.01f, 5000));
  }
  EXPECT_EQ(iterations_for_hit_probability(0.0, 0.01f, 5000), 5000u);
  EXPECT_EQ(iterations_for_hit_probability(1.0, 0.01f, 5000), 1u);
}

namespace {

/// Eight level-1 cells of `per_cell` (< 128) points each: codes c << 60 | j << 50.
MortonCells eight_cells(uint32_t per_cell) {
  MortonCells cells;
  for (uint64_t c = 0; c < 8; ++c)
    for (uint64_t j = 0; j < per_cell; ++j) cells.codes.push_back(c << 60 | j << 50);
  return cells;
}

}  // namespace

TEST(LocalDraw, CellsAreTheRangesThatShareACodePrefix) {
  const MortonCells cells = eight_cells(100);
  std::size_t first, last;
  cells.cell(250, 0, first, last);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 800u);
  cells.cell(250, 1, first, last);
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(last, 300u);
  // j << 50 reaches bit 56: the level-2 cell (bits from 57 up) is still the level-1 cell, the
  // level-3 cell (bits from 54 up) holds the 16 codes that share j >> 4.
  cells.cell(250, 2, first, last);
  EXPECT_EQ(last - first, 100u);
  cells.cell(250, 3, first, last);
  EXPECT_EQ(first, 248u);
  EXPECT_EQ(last, 264u);
  EXPECT_EQ(cells.deepest_level_holding(100), 2u);
  EXPECT_EQ(cells.deepest_level_holding(16), 3u);
  EXPECT_EQ(cells.deepest_level_holding(801), 0u);
}

TEST(LocalDraw, HitProbabilityFollowsTheLocalShareOfThePlane) {
  // A plane filling one level-1 cell of eight holds 1/8 of the points: a uniform draw hits it
  // with (1/8)^3, a local draw with 1/8 x the mean over levels 0 and 1 of the squared share of
  // other plane points in the cell: (99/800)^2 and (99/100)^2.
  MortonCells cells = eight_cells(100);
  cells.deepest = 1;
  std::vector<uint32_t> plane;
  for (uint32_t k = 300; k < 400; ++k) plane.push_back(k);
  const double expected = 100.0 / 800.0 * ((99.0 / 800) * (99.0 / 800) + (99.0 / 100) * (99.0 / 100)) / 2;
  EXPECT_NEAR(cells.hit_probability(plane), expected, 1e-12);
  const uint32_t local = iterations_for_hit_probability(cells.hit_probability(plane), 0.01f, 5000);
  const uint32_t global = ransac_iteration_limit(100, 800, 0.01f, 5000);
  EXPECT_EQ(local, 72u);     // log(0.01) / log(1 - 0.0622)
  EXPECT_EQ(global, 2356u);  // log(0.01) / log(1 - 1/512)
  // Only the whole-cloud level: the local draw is the uniform one for the two other points.
  cells.deepest = 0;
  EXPECT_NEAR(cells.hit_probability(plane), 100.0 / 800.0 * (99.0 / 800) * (99.0 / 800), 1e-12);
  EXPECT_EQ(cells.hit_probability({1, 2}), 0.0);
}

class StridedCells : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StridedCells, KeepingEveryStrideThCodeGivesTheSameCells) {
  // Clustered points (several share a code) in code order, with every code stored and with
  // every stride-th stored and the others made from the coordinates.
  std::vector<Vec3f> coords;
  for (int i = 0; i < 700; ++i) {
    const float u = static_cast<float>((i * 37) % 101) * 0.013f, v = static_cast<float>((i * 53) % 89) * 0.021f;
    coords.push_back({u * u, v, (i % 3 == 0) ? 0.0f : u * v});
  }
  const BoundingBox box = bounding_box(coords);
  const std::vector<uint64_t> codes = morton_codes(coords, box);
  std::vector<uint32_t> order(coords.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return codes[a] < codes[b]; });
  MortonCells full, strided;
  std::vector<float> x, y, z;
  for (uint32_t i : order)
    full.codes.push_back(codes[i]), x.push_back(coords[i].x), y.push_back(coords[i].y), z.push_back(coords[i].z);
  strided.set_box(box);
  strided.stride = GetParam();
  strided.positions = order.size();
  strided.x = x.data(), strided.y = y.data(), strided.z = z.data();
  for (std::size_t k = 0; k < order.size(); k += strided.stride)
    strided.codes.push_back(strided.code_from_coordinates(k));
  ASSERT_EQ(strided.size(), full.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(strided.code(k), full.code(k));
    for (uint32_t level = 0; level <= 21; level += 3) {
      std::size_t f0, l0, f1, l1;
      full.cell(k, level, f0, l0);
      strided.cell(k, level, f1, l1);
      ASSERT_EQ(f1, f0);
      ASSERT_EQ(l1, l0);
    }
  }
  EXPECT_EQ(strided.deepest_level_holding(20), full.deepest_level_holding(20));
  // The probes read in reverse, as a helper thread may take them: the same level and probability.
  const ItemRunner reversed = [](std::size_t count, const std::function<void(std::size_t)>& work) {
    for (std::size_t item = count; item-- > 0;) work(item);
  };
  std::vector<uint32_t> plane;
  for (uint32_t k = 0; k < order.size(); ++k)
    if (coords[order[k]].z == 0.0f) plane.push_back(k);
  for (std::size_t points : {5u, 20u, 90u}) {
    // Oracle: the deepest level at which the median of the 256 probes' cells holds enough.
    uint32_t oracle = 0;
    for (uint32_t level = 1; level <= 21; ++level) {
      std::vector<std::size_t> populations;
      for (std::size_t j = 0; j < 256; ++j) {
        std::size_t first, last;
        full.cell(j * full.size() / 256, level, first, last);
        populations.push_back(last - first);
      }
      std::nth_element(populations.begin(), populations.begin() + 128, populations.end());
      if (populations[128] >= points) oracle = level;
    }
    EXPECT_EQ(full.deepest_level_holding(points), oracle);
    EXPECT_EQ(strided.deepest_level_holding(points, reversed), oracle);
    strided.deepest = full.deepest = full.deepest_level_holding(points);
    EXPECT_EQ(strided.hit_probability(plane, reversed), full.hit_probability(plane));
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, StridedCells, ::testing::Values(2, 16, 1000));

TEST(LargestInlierCluster, TheSameSetForAnyThreadCount) {
  PointCloud cloud;
  for (int i = 0; i < 120; ++i)
    for (int j = 0; j < 60; ++j) {
      const float gap = i >= 60 ? 0.5f : 0.0f;  // two blocks; the second holds a hole-free grid too
      cloud.coords.push_back({static_cast<float>(i) * 0.01f + gap, static_cast<float>(j) * 0.01f, 0});
    }
  SpatialIndex index(cloud);
  std::vector<uint32_t> inliers;
  for (uint32_t k = 0; k < cloud.size(); ++k)
    if (k % 7 != 3 || k >= 3600) inliers.push_back(k);  // the first block thinned
  const auto one = largest_inlier_cluster(cloud, index, inliers, 0.0004f, 1);
  EXPECT_EQ(one, largest_inlier_cluster(cloud, index, inliers, 0.0004f, 2));
  EXPECT_EQ(one.size(), 3600u);
  EXPECT_EQ(one.front(), 3600u);
}

TEST(PlaneMembers, RmsAndTheSmallestRectangle) {
  // A 3 x 1 rectangle turned by 40 degrees in the plane z = 0, its points 0.02 off the plane.
  PointCloud cloud;
  PlaneModel plane;
  const float c = std::cos(0.698f), s = std::sin(0.698f);
  for (int i = 0; i <= 30; ++i)
    for (int j = 0; j <= 10; ++j) {
      const float u = static_cast<float>(i) * 0.1f, v = static_cast<float>(j) * 0.1f;
      plane.members.push_back(static_cast<uint32_t>(cloud.size()));
      cloud.coords.push_back({u * c - v * s, u * s + v * c, (i + j) % 2 ? 0.02f : -0.02f});
    }
  plane.normal = {0, 0, 1};
  measure_plane_members(cloud, plane);
  EXPECT_NEAR(plane.rms, 0.02f, 1e-6f);
  EXPECT_NEAR(plane.extent[0], 3.0f, 1e-4f);
  EXPECT_NEAR(plane.extent[1], 1.0f, 1e-4f);
  PlaneModel one_point;
  one_point.members = {0};
  measure_plane_members(cloud, one_point);
  EXPECT_EQ(one_point.extent[0], 0.0f);
}

TEST(NormalTurn, ChunkedJudgementMatchesTheSingleFunctionsInAnyOrder) {
  // 10000 members (three chunks) of a bent, noisy patch with tilted normals, judged with the
  // chunks run in reverse.
  PointCloud cloud;
  PlaneModel plane;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (uint32_t k = 0; k < 10000; ++k) {
    const float u = 2.0f * unit(rng), v = unit(rng);
    cloud.coords.push_back({u, v, 0.05f * u * u + 0.01f * unit(rng)});
    const float tilt = 0.1f * u;
    cloud.normals.push_back({-tilt / std::sqrt(1 + tilt * tilt), 0.0f, 1.0f / std::sqrt(1 + tilt * tilt)});
    plane.members.push_back(k);
  }
  ASSERT_TRUE(refit_plane(cloud, plane.members, plane));
  const ItemRunner reversed = [](std::size_t count, const std::function<void(std::size_t)>& work) {
    for (std::size_t item = count; item-- > 0;) work(item);
  };
  for (const ItemRunner& run : {ItemRunner{}, reversed}) {
    float spread = -1.0f, turn = -1.0f;
    judge_plane(cloud, plane, run, spread, turn);
    EXPECT_EQ(spread, normal_spread_deg(cloud, plane));
    EXPECT_GT(turn, 1.0f);
    EXPECT_NEAR(turn, normal_turn_deg(cloud, plane), 1e-4f);
  }
}

// The whole run is callable without Python: normals computed, two planes found, the rest
// counted, timed and the progress object finished.
TEST(PlaneSearch, TheWholeRunFindsTwoPlanesWithComputedNormals) {
  PointCloud cloud;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j) {
      cloud.coords.push_back({i * 0.02f, j * 0.02f, 0});
      cloud.coords.push_back({i * 0.02f, 2.0f, j * 0.02f});
    }
  QuarvoParams params;
  params.epsilon = 0.01f;
  params.neighbor_radius = 0.05f;
  clamp_quarvo_params(params);
  QuarvoProgressState progress;
  const QuarvoResult r = segment_planes_core(cloud, params, NormalMode::Compute, &progress);
  ASSERT_EQ(r.labels.size(), cloud.size());
  ASSERT_EQ(r.planes.size(), 2u);
  EXPECT_EQ(r.num_unassigned, 0u);
  for (std::size_t k = 2; k < cloud.size(); ++k) EXPECT_EQ(r.labels[k], r.labels[k % 2]);
  EXPECT_FALSE(r.cancelled);
  EXPECT_GT(r.elapsed_seconds, 0.0);
  EXPECT_EQ(progress.done(), progress.total());
}

// A 1 x 0.4 strip, x across it: points and normals of a cylinder of radius 0.5 around the strip's
// long axis, of a flat face whose normals lean towards neighbouring faces near both borders
// (as estimated normals do), and of a flat face with exact normals.
struct TurnCase {
  bool points_bend, normals_turn;
  float lowest_deg, highest_deg;
};

class NormalTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(NormalTurn, CountsOnlyTurnsThatThePointsFollow) {
  const TurnCase& c = GetParam();
  PointCloud cloud;
  PlaneModel plane;
  for (int i = 0; i <= 40; ++i)
    for (int j = 0; j <= 20; ++j) {
      const float x = -0.2f + 0.01f * static_cast<float>(i), y = 0.05f * static_cast<float>(j);
      const float angle = std::asin(x / 0.5f);
      const float z = c.points_bend ? 0.5f * std::cos(angle) - 0.5f : 0.0f;
      plane.members.push_back(static_cast<uint32_t>(cloud.size()));
      cloud.coords.push_back({x, y, z});
      cloud.normals.push_back(c.normals_turn ? Vec3f{std::sin(angle), 0.0f, std::cos(angle)} : Vec3f{0, 0, 1});
    }
  ASSERT_TRUE(refit_plane(cloud, plane.members, plane));
  const float turn = normal_turn_deg(cloud, plane);
  EXPECT_GE(turn, c.lowest_deg);
  EXPECT_LE(turn, c.highest_deg);
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalTurn,
                         ::testing::Values(TurnCase{true, true, 10.0f, 20.0f},    // curved: +-23.6 degrees
                                           TurnCase{false, true, 0.0f, 1.0f},     // flat, normals lean
                                           TurnCase{false, false, 0.0f, 0.0f}));  // flat and exact

struct WideningCase {
  float spacing;
  float expected_factor;
};

class SparsePlaneRadius : public ::testing::TestWithParam<WideningCase> {};

TEST_P(SparsePlaneRadius, WidensOnlyForSparsePlanes) {
  // A square grid plane; the connection radius 0.25 holds 12 other points at spacing 0.1 and
  // four at spacing 0.2, which needs the squared radius three times larger.
  const WideningCase& c = GetParam();
  PointCloud cloud;
  std::vector<uint32_t> inliers;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      inliers.push_back(static_cast<uint32_t>(cloud.size()));
      cloud.coords.push_back({c.spacing * static_cast<float>(i), c.spacing * static_cast<float>(j), 0});
    }
  const SpatialIndex index(cloud);
  EXPECT_NEAR(sparse_plane_radius2(cloud, index, inliers, 0.0625f), 0.0625f * c.expected_factor, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SparsePlaneRadius,
                         ::testing::Values(WideningCase{0.1f, 1.0f}, WideningCase{0.2f, 3.0f},
                                           WideningCase{0.5f, 4.0f}));  // no neighbour: at most twice the radius

TEST(RunBox, SkipsOnlyRunsWithoutAPointWithinTheSlab) {
  // Runs of points in small boxes near the origin and far from it, planes through random
  // points of the run shifted along the normal by up to a few inlier distances: every run that
  // holds a point passing the float inlier test must be kept, and far planes must be skipped.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-1.0f, 1.0f);
  int kept_with_inlier = 0, skipped = 0;
  for (float offset : {0.0f, 250.0f, 40000.0f}) {
    for (int trial = 0; trial < 3000; ++trial) {
      const float size = 0.05f + 0.5f * (1.0f + any(rng)), eps = 0.01f + 0.02f * (1.0f + any(rng));
      float x[16], y[16], z[16], lo[3], hi[3];
      for (int k = 0; k < 16; ++k) {
        x[k] = offset + size * any(rng), y[k] = -offset + size * any(rng), z[k] = 0.5f * offset + size * any(rng);
        const float p[3] = {x[k], y[k], z[k]};
        for (int c = 0; c < 3; ++c) {
          lo[c] = k == 0 ? p[c] : std::min(lo[c], p[c]);
          hi[c] = k == 0 ? p[c] : std::max(hi[c], p[c]);
        }
      }
      const RunBox box = RunBox::around(lo, hi);
      float n[3] = {any(rng), any(rng), any(rng)};
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (length < 0.1f) continue;
      for (float& c : n) c /= length;
      const int through = trial % 16;
      const float shift = (trial % 3 == 0 ? 20.0f : 3.0f) * eps * any(rng) + (trial % 5 == 0 ? 4.0f * size : 0.0f);
      const float d = -(n[0] * x[through] + n[1] * y[through] + n[2] * z[through]) + shift;
      bool inlier = false;
      for (int k = 0; k < 16; ++k) inlier = inlier || std::fabs(((n[0] * x[k] + n[1] * y[k]) + n[2] * z[k]) + d) <= eps;
      const bool kept = box.may_hold(n[0], n[1], n[2], d, eps);
      if (inlier) {
        EXPECT_TRUE(kept) << "offset " << offset << " trial " << trial;
        ++kept_with_inlier;
      }
      skipped += !kept;
    }
  }
  EXPECT_GT(kept_with_inlier, 1000);
  EXPECT_GT(skipped, 1000);
}

TEST(PlaneSearch, LocalPlanesOfManyThousandPointsComeOutTheSameOnOneAndTwoThreads) {
  // A floor of 30,000 points (refitted in several chunks) in two pieces split by a gap, and a
  // wall: more than one removal block, linking block and scoring part on either count.
  PointCloud cloud;
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 150; ++j) {
      const float gap = i >= 150 ? 0.2f : 0.0f;
      const float wobble = 0.002f * static_cast<float>((i * 7 + j * 13) % 5) - 0.004f;
      cloud.coords.push_back({static_cast<float>(i) * 0.02f + gap, static_cast<float>(j) * 0.02f, wobble});
    }
  for (int i = 0; i < 150; ++i)
    for (int j = 0; j < 150; ++j)
      cloud.coords.push_back({static_cast<float>(i) * 0.02f, 3.5f, 0.05f + static_cast<float>(j) * 0.02f});
  QuarvoParams params;
  params.epsilon = 0.01f;
  params.neighbor_radius = 0.05f;
  params.cluster_epsilon = 0.03f * 0.03f;
  params.min_points = 1000;
  params.sampling = Sampling::Local;
  clamp_quarvo_params(params);
  std::vector<QuarvoResult> runs;
  for (uint32_t threads : {1u, 2u}) {
    params.num_threads = threads;
    runs.push_back(segment_planes_core(cloud, params, NormalMode::Compute, nullptr));
  }
  ASSERT_EQ(runs[0].planes.size(), 3u);
  EXPECT_EQ(runs[0].labels, runs[1].labels);
  ASSERT_EQ(runs[1].planes.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(runs[0].planes[p].members, runs[1].planes[p].members);
    EXPECT_EQ(runs[0].planes[p].normal.z, runs[1].planes[p].normal.z);
    EXPECT_EQ(runs[0].planes[p].d, runs[1].planes[p].d);
  }
  std::vector<std::size_t> sizes;
  for (const PlaneModel& plane : runs[0].planes) sizes.push_back(plane.members.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7500, 22500, 22500}));
}
