#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/spatial_order.hpp"
#include "growing/chunking.hpp"
#include "growing/extraction.hpp"
#include "growing/pipeline.hpp"
#include "growing/reassign.hpp"
#include "growing/reconcile.hpp"
#include "growing/stages.hpp"

using namespace planeseg;

namespace {

std::vector<Vec3f> grid_points(int nx, int ny, float spacing, float z = 0.0f, float x0 = 0.0f) {
  std::vector<Vec3f> pts;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) pts.push_back({x0 + i * spacing, j * spacing, z});
  return pts;
}

PlaneRegion region(Vec3f c, Vec3f n) { return {c, n, {}}; }

struct VectorLabels {
  std::vector<int32_t>& labels;
  int32_t label(uint32_t p) const { return labels[p]; }
  void assign(uint32_t p, int32_t r) { labels[p] = r; }
  void cluster(uint32_t p, int32_t k) { labels[p] = k; }
};

}  // namespace

struct GridCase {
  std::size_t points;
  float extents[3];
  uint32_t x, y, z;
};

class AutomaticGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(AutomaticGrid, SplitsTheLongestCellEdgeTiesToX) {
  const GridCase& c = GetParam();
  ChunkingOptions options;
  const GridCounts g = plan_grid(c.points, c.extents, options);
  EXPECT_EQ(g.x, c.x);
  EXPECT_EQ(g.y, c.y);
  EXPECT_EQ(g.z, c.z);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutomaticGrid,
                         ::testing::Values(GridCase{1000000, {10, 10, 1}, 2, 2, 1},  // tie goes to x first
                                           GridCase{750000, {10, 2, 1}, 3, 1, 1},    // D = 3
                                           GridCase{250000, {10, 10, 10}, 1, 1, 1},  // at the target: one chunk
                                           GridCase{250001, {1, 1, 5}, 1, 1, 2}));

TEST(ChunkPlan, DisabledAndExplicitGrids) {
  const float extents[3] = {10, 10, 10};
  ChunkingOptions off;
  off.enabled = false;
  const GridCounts one = plan_grid(10000000, extents, off);
  EXPECT_EQ(one.x * one.y * one.z, 1u);
  ChunkingOptions manual;
  manual.mode = "explicit";
  manual.chunk_x = 3;
  manual.chunk_z = 2;
  const GridCounts g = plan_grid(10, extents, manual);
  EXPECT_EQ(g.x, 3u);
  EXPECT_EQ(g.y, 1u);
  EXPECT_EQ(g.z, 2u);
  manual.mode = "Explicit";  // not exactly "explicit": automatic
  EXPECT_EQ(plan_grid(10, extents, manual).x, 1u);
}

TEST(ChunkPlan, HomePointsPartitionTheCloudAndMarginsOverlap) {
  auto pts = grid_points(100, 10, 0.01f);  // x from 0 to 0.99
  ChunkingOptions options;
  options.mode = "explicit";
  options.chunk_x = 2;
  const auto chunks = plan_chunks(pts, 0.03f, options);  // margin 0.09
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_LT(chunks[0].id, chunks[1].id);
  EXPECT_EQ(chunks[0].home.size() + chunks[1].home.size(), pts.size());
  for (const auto& c : chunks) {
    EXPECT_TRUE(std::is_sorted(c.members.begin(), c.members.end()));
    EXPECT_TRUE(std::includes(c.members.begin(), c.members.end(), c.home.begin(), c.home.end()));
  }
  // The cell border lies near x = 0.495: points within the margin of it are members of both.
  const auto& left = chunks[0].members;
  const uint32_t near_border = 55 * 10;  // x = 0.55, a home point of the right chunk
  EXPECT_TRUE(std::binary_search(left.begin(), left.end(), near_border));
  const uint32_t far_right = 90 * 10;  // x = 0.90
  EXPECT_FALSE(std::binary_search(left.begin(), left.end(), far_right));
}

TEST(ChunkPlan, HugeExplicitGridOnASmallCloudStaysSmall) {
  auto pts = grid_points(20, 20, 0.05f);
  ChunkingOptions options;
  options.mode = "explicit";
  options.chunk_x = options.chunk_y = options.chunk_z = 100000;
  const auto chunks = plan_chunks(pts, 0.03f, options);
  ASSERT_EQ(chunks.size(), pts.size());  // every point alone in its cell; no margin-only cells
  std::size_t homes = 0;
  for (const auto& c : chunks) {
    homes += c.home.size();
    EXPECT_GE(c.members.size(), 1u);
  }
  EXPECT_EQ(homes, pts.size());
  EXPECT_TRUE(std::is_sorted(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.id < b.id; }));
  EXPECT_GT(chunks.back().id, uint64_t{1} << 32);  // beyond a 32-bit id, still distinct and ordered
}

// A grid of 2^22 x 2^22 x 2^20 cells: every margin box spanned all 2^64 cells, whose count
// wrapped to 0 and sent the planner walking 2^64 cells until memory ran out.
TEST(ChunkPlan, GridsOf2To64CellsOrMoreArePlannedWithoutOverflow) {
  const auto pts = grid_points(10, 10, 0.005f);  // 0.045 wide: the 0.09 margin covers every cell
  const uint32_t grids[][3] = {{4194304, 4194304, 1048576}, {4294967295u, 4294967295u, 4294967295u}};
  for (const auto& counts : grids) {
    ChunkingOptions options;
    options.mode = "explicit";
    options.chunk_x = counts[0];
    options.chunk_y = counts[1];
    options.chunk_z = counts[2];
    const auto chunks = plan_chunks(pts, 0.03f, options);
    ASSERT_EQ(chunks.size(), pts.size());  // every point alone in its cell
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].home.size(), 1u);
      EXPECT_EQ(chunks[k].members.size(), pts.size());
      if (k > 0) EXPECT_TRUE(chunks[k - 1].cell < chunks[k].cell);  // distinct and ordered
    }
  }
}

TEST(ChunkPlan, NonFinitePointsBelongToNoChunk) {
  auto pts = grid_points(10, 10, 0.1f);
  pts.push_back({std::numeric_limits<float>::quiet_NaN(), 0, 0});
  pts.push_back({0, std::numeric_limits<float>::infinity(), 0});
  const auto chunks = plan_chunks(pts, 0.03f, ChunkingOptions{});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].home.size(), 100u);
  EXPECT_TRUE(plan_chunks({{std::numeric_limits<float>::quiet_NaN(), 0, 0}}, 0.03f, ChunkingOptions{}).empty());
}

struct PairCase {
  const char* name;
  PlaneRegion a, b;
  float angle_deg;
  bool merged;
};

class Coplanarity : public ::testing::TestWithParam<PairCase> {};

TEST_P(Coplanarity, AngleAndOffsetsDecide) {
  const PairCase& c = GetParam();
  EXPECT_EQ(regions_coplanar(c.a, c.b, c.angle_deg, 3.0f * 0.03f), c.merged) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Coplanarity,
    ::testing::Values(
        PairCase{"same plane", region({0, 0, 0}, {0, 0, 1}), region({5, 0, 0.05f}, {0, 0, 1}), 5, true},
        PairCase{"opposite normals", region({0, 0, 0}, {0, 0, 1}), region({1, 1, 0}, {0, 0, -1}), 5, true},
        PairCase{"parallel 0.2 apart", region({0, 0, 0}, {0, 0, 1}), region({0, 0, 0.2f}, {0, 0, 1}), 5, false},
        PairCase{"10 degrees apart", region({0, 0, 0}, {0, 0, 1}), region({0, 0, 0}, {0, 0.17364818f, 0.98480775f}), 5,
                 false},
        PairCase{"any angle at 90", region({0, 0, 0}, {0, 0, 1}), region({0, 0, 0}, {1, 0, 0}), 90, true},
        PairCase{"unnormalised normals", region({0, 0, 0}, {0, 0, 3}), region({2, 0, 0}, {0, 0, 0.5f}), 5, true}));

/// A chunk's summary: its regions' planes, the home moments of the listed home points per
/// region (regions without any keep empty moments) and its claims.
ChunkSummary summary(std::vector<PlaneRegion> regions, const std::vector<std::vector<Vec3f>>& home,
                     std::vector<std::pair<int64_t, uint32_t>> claims) {
  ChunkSummary s;
  s.home_sums.assign(regions.size() * kSumsWidth, 0.0);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    s.centroid.push_back(regions[r].centroid);
    s.normal.push_back(regions[r].normal);
    if (r < home.size())
      for (const Vec3f& p : home[r]) add_to_sums(s.home_sums.data() + kSumsWidth * r, p);
  }
  s.claims = std::move(claims);
  return s;
}

// Four regions over two chunks: 0~1 and 1~2 share points and are accepted (0~2 would be
// rejected: 0.16 apart), 3 has no home point; on any thread count.
TEST(Reconcile, MergesTransitivelyRenumbersAndKeepsEmptyRegions) {
  for (std::size_t threads : {1, 2}) {
    std::vector<ChunkSummary> chunks = {
        summary({region({0, 0, 0}, {0, 0, 1}), region({1, 0, 0.08f}, {0, 0, 1})},
                {{{0, 0, 0}}, {{1, 0, 0}, {2, 0, 0.08f}}}, {{1, 0}, {1, 1}, {3, 1}, {1, 0}}),
        summary({region({2, 0, 0.16f}, {0, 0, 1}), region({9, 9, 9}, {1, 0, 0})}, {{{3, 0, 0.16f}, {4, 0, 0.16f}}},
                {{3, 0}})};
    const Reconciled r = reconcile_chunks(chunks, ChunkMergeOptions{}, 0.03f, threads);
    EXPECT_EQ(r.first, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(r.merged, (std::vector<int32_t>{0, 0, 0, 1}));
    ASSERT_EQ(r.regions.size(), 2u);
    EXPECT_EQ(r.sums[0], 5.0);  // every home point of the merged three
    EXPECT_FLOAT_EQ(r.regions[0].centroid.x, 2.0f);
    EXPECT_EQ(r.sums[kSumsWidth], 0.0);      // the region without home points
    EXPECT_EQ(r.regions[1].normal.z, 1.0f);  // an empty region's fit: (0, 0, 0) and (0, 0, 1)
    EXPECT_EQ(r.regions[1].centroid.x, 0.0f);
    EXPECT_TRUE(chunks[0].claims.empty());  // claims are released once paired
  }
}

// Coplanar regions that share no claimed point stay apart; claimed ones of other chunks merge.
TEST(Reconcile, OnlyRegionsThatShareAClaimedPointMerge) {
  std::vector<ChunkSummary> chunks = {
      summary({region({1, 0, 0}, {0, 0, 1}), region({8, 0, 0}, {0, 0, 1})}, {{{1, 0, 0}}, {{8, 0, 0}}}, {{2, 0}}),
      summary({region({2, 0, 0}, {0, 0, 1}), region({5, 0, 0}, {0, 1, 0})}, {{{3, 0, 0}}, {{5, 0, 0}}},
              {{2, 0}, {3, 0}})};
  const Reconciled r = reconcile_chunks(chunks, ChunkMergeOptions{}, 0.03f);
  EXPECT_EQ(r.merged, (std::vector<int32_t>{0, 1, 0, 2}));
  ASSERT_EQ(r.regions.size(), 3u);
  EXPECT_FLOAT_EQ(r.regions[0].centroid.x, 2.0f);
}

TEST(Reconcile, DisabledMergeKeepsEveryRegion) {
  std::vector<ChunkSummary> chunks = {summary({region({0, 0, 0}, {0, 0, 1})}, {{{0, 0, 0}}}, {{0, 0}}),
                                      summary({region({1, 0, 0}, {0, 0, 1})}, {{{1, 0, 0}}}, {{0, 0}})};
  ChunkMergeOptions off;
  off.enabled = false;
  const Reconciled r = reconcile_chunks(chunks, off, 0.03f);
  EXPECT_EQ(r.merged, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(r.regions.size(), 2u);
}

class Leftovers : public ::testing::Test {
 protected:
  // A labelled floor patch (region 0) and leftover points at chosen heights next to it.
  void SetUp() override {
    cloud.coords = grid_points(11, 11, 0.02f);
    labels.assign(cloud.coords.size(), 0);
    PlaneRegion floor{{0.1f, 0.1f, 0}, {0, 0, 1}, {}};
    for (uint32_t i = 0; i < cloud.coords.size(); ++i) floor.members.push_back(i);
    regions = {floor};
  }
  uint32_t add(Vec3f p) {
    cloud.coords.push_back(p);
    labels.push_back(-1);
    return static_cast<uint32_t>(cloud.coords.size() - 1);
  }
  void run(bool global) {
    SpatialIndex index(cloud);
    std::vector<uint32_t> unassigned;
    for (uint32_t i = 0; i < labels.size(); ++i)
      if (labels[i] < 0) unassigned.push_back(i);
    VectorLabels view{labels};
    reassign_leftovers(cloud, index, unassigned, regions, GrowParams{}, view, global, 1);
  }
  PointCloud cloud;
  std::vector<int32_t> labels;
  std::vector<PlaneRegion> regions;
};

TEST_F(Leftovers, CloseToThePlaneJoinsFarStaysOrBecomesACluster) {
  const uint32_t close = add({0.1f, 0.1f, 0.05f});
  const uint32_t far = add({0.3f, 0.1f, 0.1f});  // 0.1 >= 0.09
  const uint32_t lonely = add({5, 5, 5});
  run(false);
  EXPECT_EQ(labels[close], 0);
  EXPECT_EQ(labels[far], -1);
  EXPECT_EQ(labels[lonely], -1);
  run(true);
  EXPECT_EQ(labels[far], 1);     // clusters are numbered above the largest label
  EXPECT_EQ(labels[lonely], 2);  // a separate group: its own label
}

TEST_F(Leftovers, TheToleranceIsInclusive) {
  regions[0].centroid = {0.1f, 0.1f, 0.0f};
  const float h_max = GrowParams{}.plane_tolerance();
  const uint32_t edge = add({0.1f, 0.1f, h_max});
  run(false);
  EXPECT_EQ(labels[edge], 0);
}

// The lookup once took a table of the whole cloud per worker: 16 MB each on 4M points.
TEST(PointSubset, NumbersMembersLocallyWhetherTheirIndicesAreCloseOrScattered) {
  const std::vector<std::vector<uint32_t>> sets = {
      {},
      {7},
      {100, 101, 103, 104, 106},              // a short span: direct table
      {0, 5, 4000000, 4000001, 4294967294u},  // scattered: hashed
      {3, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000},
  };
  for (const auto& points : sets) {
    const PointSubset subset(points);
    ASSERT_EQ(subset.size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) EXPECT_EQ(subset.local(points[k]), k);
    for (uint32_t outside : {0u, 1u, 2u, 99u, 102u, 105u, 107u, 4000002u, 4294967293u, 4294967295u})
      if (!std::binary_search(points.begin(), points.end(), outside))
        EXPECT_EQ(subset.local(outside), PointSubset::kNotInSet) << outside;
  }
}

TEST(Pipeline, AChunkFailureIsRethrownAfterEveryChunkFinished) {
  PointCloud cloud;
  cloud.coords = grid_points(60, 20, 0.02f);
  SpatialIndex index(cloud);
  SegmentOptions options;
  options.chunking.mode = "explicit";
  options.chunking.chunk_x = 3;
  options.seed = 1;
  std::atomic<int> started{0};
  options.before_chunk = [&started](std::size_t chunk) {
    ++started;
    if (chunk == 1) throw std::runtime_error("chunk 1 failed");
  };
  TesselProgressState progress;
  EXPECT_THROW(
      {
        try {
          run_segmentation(cloud, index, options, &progress);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "chunk 1 failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(progress.done(), 2);  // the failed chunk made no increment
}

// Once a request was only reported, and a run of hours could not be stopped at all.
TEST(Pipeline, ACancellableRunStopsAtTheRequestAndReturnsTheLabelsSoFar) {
  PointCloud cloud;
  cloud.coords = grid_points(60, 20, 0.02f);
  SpatialIndex index(cloud);
  for (const bool cancellable : {false, true}) {
    SegmentOptions options;
    options.chunking.mode = "explicit";
    options.chunking.chunk_x = 3;
    options.seed = 1;
    options.max_threads = 1;  // chunks in order: 0 finishes, the request comes as 1 starts
    options.cancellable = cancellable;
    TesselProgressState progress;
    std::vector<std::size_t> started;
    options.before_chunk = [&](std::size_t chunk) {
      started.push_back(chunk);
      if (chunk == 1) progress.request_cancel();
    };
    const SegmentResult result = run_segmentation(cloud, index, options, &progress);
    EXPECT_TRUE(progress.cancelled());
    const std::vector<Chunk> chunks = plan_chunks(cloud.coords, options.grow.epsilon, options.chunking);
    ASSERT_EQ(chunks.size(), 3u);
    for (uint32_t p : chunks[0].home) EXPECT_GE(result.labels[p], 0);
    if (!cancellable) {
      EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
      EXPECT_EQ(result.num_unassigned, 0u);
      continue;
    }
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));  // chunk 2 never starts
    EXPECT_EQ(result.num_regions_post_merge, result.num_regions_pre_merge);
    // Neither chunk 1 (stopped in its normals) nor reassignment labelled anything else.
    for (std::size_t c = 1; c < 3; ++c)
      for (uint32_t p : chunks[c].home) EXPECT_EQ(result.labels[p], -1);
  }
}

TEST_F(Leftovers, AComponentTouchingTwoRegionsIsSplitPointByPoint) {
  // A wall (region 1) standing at x = 0.22 next to the floor, and a leftover strip between them.
  PlaneRegion wall{{0.22f, 0.1f, 0.1f}, {1, 0, 0}, {}};
  for (int j = 0; j < 11; ++j)
    for (int k = 1; k < 11; ++k) {
      const uint32_t p = add({0.22f, j * 0.02f, k * 0.02f});
      labels[p] = 1;
      wall.members.push_back(p);
    }
  regions.push_back(wall);
  const uint32_t near_floor = add({0.2f, 0.1f, 0.01f});   // 1 cm above the floor, 2 cm from the wall
  const uint32_t near_wall = add({0.215f, 0.1f, 0.06f});  // 6 cm above the floor, 5 mm from the wall
  run(false);
  EXPECT_EQ(labels[near_floor], 0);
  EXPECT_EQ(labels[near_wall], 1);
}

// Searches run ahead in parallel runs of points, and on a grid when the index has one: the
// hand-over is the same point for point whatever the thread count or the search structure.
TEST(LeftoverHandOver, IsTheSameForAnyThreadCountAndEitherSearch) {
  PointCloud cloud;
  cloud.coords = grid_points(120, 120, 0.02f);
  std::vector<int32_t> labels(cloud.coords.size(), -1);
  std::vector<PlaneRegion> regions = {{{1.2f, 1.2f, 0}, {0, 0, 1}, {}}, {{2.42f, 1.2f, 0.5f}, {1, 0, 0}, {}}};
  for (uint32_t i = 0; i < cloud.coords.size(); ++i) {
    // The floor holds every other row; the points between are leftovers.
    if ((i / 120) % 2 == 0) labels[i] = 0, regions[0].members.push_back(i);
  }
  uint32_t state = 5;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int k = 0; k < 3000; ++k) {  // a wall at x = 2.42, and leftovers floating near both
    const uint32_t p = static_cast<uint32_t>(cloud.coords.size());
    if (k % 3 == 0) {
      cloud.coords.push_back({2.42f, 2.4f * next(), next()});
      labels.push_back(1);
      regions[1].members.push_back(p);
    } else {
      cloud.coords.push_back({2.45f * next(), 2.4f * next(), 0.2f * next()});
      labels.push_back(-1);
    }
  }
  GrowParams params;
  params.epsilon = 0.01f;
  params.neighbor_radius = 0.05f;
  auto run = [&](bool gridded, std::size_t threads) {
    const SpatialIndex tree(cloud);
    const SpatialIndex grid(cloud, params.neighbor_radius2(), threads);
    std::vector<int32_t> out = labels;
    std::vector<PlaneRegion> out_regions = regions;
    std::vector<uint32_t> unassigned;
    for (uint32_t i = 0; i < out.size(); ++i)
      if (out[i] < 0) unassigned.push_back(i);
    VectorLabels view{out};
    reassign_leftovers(cloud, gridded ? grid : tree, unassigned, out_regions, params, view, true, 2, CancelToken(),
                       threads);
    for (const auto& r : out_regions) out.insert(out.end(), r.members.begin(), r.members.end());
    return out;
  };
  const std::vector<int32_t> reference = run(false, 1);
  EXPECT_GT(std::count(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(labels.size()), 0),
            std::count(labels.begin(), labels.end(), 0));  // some leftovers joined the floor
  for (bool gridded : {false, true})
    for (std::size_t threads : {1, 2, 3}) EXPECT_EQ(run(gridded, threads), reference) << gridded << threads;
}

// A point within the radius of a marked point always sees a marked cell around it (so skipping
// the search of a point that sees none loses no neighbour); far points see none, unless one far
// point makes the cloud too wide for cells of one radius.
TEST(LeftoverHandOver, MarkedCellsAreAroundEveryPointWithinTheRadius) {
  uint32_t state = 11;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (const auto& [origin, wide] :
       {std::pair<float, bool>{0.0f, false}, {-3.0e4f, false}, {1.0e7f, false}, {0.0f, true}}) {
    const float radius2 = 0.0049f;
    std::vector<Vec3f> marked, queries;
    for (int k = 0; k < 300; ++k) marked.push_back({origin + next(), origin - next(), 0.5f * next()});
    for (int k = 0; k < 3000; ++k) queries.push_back({origin + 1.3f * next(), origin - 1.3f * next(), next()});
    std::vector<Vec3f> all = marked;
    all.insert(all.end(), queries.begin(), queries.end());
    if (wide) all.push_back({origin + 500.0f, origin - 500.0f, 300.0f});
    // The grid spans the queries (and the far point) only: marked points outside fall into its border cells.
    std::vector<uint32_t> around;
    for (uint32_t p = static_cast<uint32_t>(marked.size()); p < all.size(); ++p) around.push_back(p);
    MarkedCells cells(all, around, radius2);
    EXPECT_FALSE(cells.near(queries[0]));
    cells.mark_where(
        marked, [](uint32_t p) { return p % 2 == 0; }, 2);
    for (std::size_t p = 1; p < marked.size(); p += 2) cells.mark(marked[p]);
    std::size_t far_unmarked = 0;
    for (const Vec3f& q : queries) {
      bool within = false;
      for (const Vec3f& m : marked) {
        const Vec3f d = m - q;
        within = within || d.x * d.x + d.y * d.y + d.z * d.z < radius2;
      }
      if (within) EXPECT_TRUE(cells.near(q)) << origin;
      far_unmarked += !cells.near(q);
    }
    if (!wide) EXPECT_GT(far_unmarked, 100u) << origin;
  }
  // No cell holds a radius of 0: every point may be near.
  EXPECT_TRUE(MarkedCells(std::vector<Vec3f>{{0, 0, 0}}, {0}, 0.0f).near({0, 0, 0}));
  EXPECT_TRUE(MarkedCells(std::vector<Vec3f>{{0, 0, 0}}, {}, 1.0f).near({0, 0, 0}));  // a grid over no point
}

// The whole run is callable without Python: two planes in shuffled order come back as two
// labels in the caller's order, with the stage-6 timing and a finished progress object.
TEST(Pipeline, TheWholeRunLabelsTwoPlanesInTheCallersPointOrder) {
  PointCloud cloud;
  const std::vector<Vec3f> floor = grid_points(30, 30, 0.02f);
  const std::vector<Vec3f> shelf = grid_points(30, 30, 0.02f, 0.0f, 2.0f);
  for (std::size_t k = 0; k < floor.size(); ++k) {
    cloud.coords.push_back(shelf[k]);
    cloud.coords.push_back({floor[k].x, floor[k].z + 1.0f, floor[k].y});  // a wall, far from the shelf
  }
  SegmentOptions options;
  options.seed = 7;
  TesselProgressState progress;
  const SegmentResult result = segment_planar_regions_core(cloud, options, &progress);
  ASSERT_EQ(result.labels.size(), cloud.size());
  EXPECT_EQ(result.num_unassigned, 0u);
  EXPECT_EQ(result.num_regions_post_merge, 2u);
  for (std::size_t k = 2; k < cloud.size(); ++k) EXPECT_EQ(result.labels[k], result.labels[k % 2]);
  EXPECT_NE(result.labels[0], result.labels[1]);
  EXPECT_GT(result.elapsed_seconds, 0.0);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(progress.done(), progress.total());
}

// Chunk extraction and leftover reassignment hand single points over by this one rule.
TEST(SinglePointRegion, TheBestScoreWinsAndItsPlaneDistanceMayEqualTheTolerance) {
  const std::vector<PlaneRegion> regions{region({0, 0, 0}, {0, 0, 1}), region({0, 0, 0.5f}, {0, 0, 1})};
  const NeighborList neighbours{{1, 0.01f}, {2, 0.04f}};
  const auto label_of = [](uint32_t q) { return q == 1 ? 0 : q == 2 ? 1 : -1; };
  EXPECT_EQ(single_point_region({0, 0, 0.25f}, neighbours, regions, 0.03f, 0.25f, label_of), 0);  // h == tolerance
  EXPECT_EQ(single_point_region({0, 0, 0.45f}, neighbours, regions, 0.03f, 0.25f, label_of), 1);
  EXPECT_EQ(single_point_region({0, 0, 0.25f}, neighbours, regions, 0.03f, 0.2f, label_of), -1);
  EXPECT_EQ(single_point_region({0, 0, 0.25f}, {}, regions, 0.03f, 0.25f, label_of), -1);
}

TEST(ChunkStages, RolesAgreeWithThePlannedChunks) {
  std::vector<Vec3f> pts;
  for (int i = 0; i < 3000; ++i)
    pts.push_back(
        {static_cast<float>(i % 97) * 0.013f, static_cast<float>(i % 89) * 0.011f, static_cast<float>(i % 7) * 0.01f});
  ChunkingOptions options;
  options.target_points_per_chunk = 500;
  const float epsilon = 0.0004f;  // margin 0.0012: narrower than the spacing, yet points on borders
  const auto chunks = plan_chunks(pts, epsilon, options);
  ASSERT_GT(chunks.size(), 4u);
  const ChunkGrid grid = chunk_grid(bounding_box(pts), pts.size(), epsilon, options);
  for (const Chunk& c : chunks) {
    std::vector<uint32_t> home, members;
    for (uint32_t p = 0; p < pts.size(); ++p) {
      const uint8_t role = chunk_role(grid, c.cell, pts[p], 0.0f);
      if (role & kRoleHome) home.push_back(p);
      if (role & kRoleMember) members.push_back(p);
    }
    EXPECT_EQ(home, c.home);
    EXPECT_EQ(members, c.members);
  }
}

// The one-pass plan has the chunks of plan_chunks, and each local cloud holds exactly the points
// whose reach box touches the chunk's cell, ascending, with their roles; on a grid finer than the
// reach too.
TEST(ChunkStages, ChunkCloudsAreThePlannedChunksAndTheirReach) {
  std::vector<Vec3f> pts;
  for (int i = 0; i < 120000; ++i)
    pts.push_back({static_cast<float>(i % 397) * 0.013f, static_cast<float>(i % 389) * 0.011f,
                   static_cast<float>(i % 7) * 0.01f});
  pts[17] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
  const float epsilon = 0.01f;
  // 40 points a chunk and a wide ring: reach boxes span up to 100 cells.
  for (const auto& [target, ring] : {std::pair<uint32_t, float>{20000, 0.02f}, {40, 0.3f}}) {
    ChunkingOptions options;
    options.target_points_per_chunk = target;
    const auto chunks = plan_chunks(pts, epsilon, options);
    const ChunkGrid grid = chunk_grid(bounding_box(pts), pts.size() - 1, epsilon, options);
    for (std::size_t threads : {1, 2, 3}) {
      const ChunkClouds plan = plan_chunk_clouds(pts, grid, ring, threads);
      ASSERT_EQ(plan.chunks.size(), chunks.size());
      for (std::size_t c = 0; c < chunks.size(); c += 1 + chunks.size() / 50) {
        EXPECT_TRUE(plan.chunks[c].cell == chunks[c].cell);
        EXPECT_EQ(plan.chunks[c].id, chunks[c].id);
        EXPECT_EQ(plan.member_counts[c], chunks[c].members.size());
        std::vector<uint32_t> local, expected;
        for (const auto& piece : plan.pieces[c]) local.insert(local.end(), piece.begin(), piece.end());
        for (uint32_t p = 0; p < pts.size(); ++p)
          if (is_finite(pts[p]) && grid.reach(pts[p], grid.margin + ring).contains(chunks[c].cell))
            expected.push_back(p);
        EXPECT_EQ(local, expected) << target << " " << threads << " " << c;
        std::vector<uint8_t> roles;  // found along on the coarse grid, left to chunk_role on the fine one
        for (const auto& piece : plan.roles[c]) roles.insert(roles.end(), piece.begin(), piece.end());
        ASSERT_EQ(roles.size(), target == 40 ? 0 : local.size());
        for (std::size_t k = 0; k < roles.size(); ++k)
          EXPECT_EQ(roles[k], chunk_role(grid, chunks[c].cell, pts[local[k]], ring)) << k;
      }
    }
  }
}

// Rows are summed in point order on any thread count: the table is the same bit for bit.
TEST(ChunkStages, PlaneTableIsTheSameForAnyThreadCount) {
  std::vector<Vec3f> pts;
  std::vector<int32_t> labels;
  for (int i = 0; i < 230000; ++i) {
    const float x = static_cast<float>(i % 641) * 0.37f, y = static_cast<float>(i % 631) * 0.29f;
    pts.push_back({x, y, 0.1f * x - 0.2f * y + 0.001f * static_cast<float>(i % 13)});
    labels.push_back(i % 11 == 0 ? -1 : (i < 150000 ? 0 : 1 + i % 37));  // one large label, many small
  }
  labels[5] = 60;  // labels 38..59 hold no point
  const PlaneTable one = plane_table(pts, labels, 1);
  ASSERT_EQ(one.size(), 61u);
  EXPECT_EQ(one.num_points[0], 136362);
  for (std::size_t threads : {2, 3}) {
    const PlaneTable many = plane_table(pts, labels, threads);
    EXPECT_EQ(many.num_points, one.num_points);
    EXPECT_EQ(many.normal, one.normal);
    EXPECT_EQ(many.offset, one.offset);
    EXPECT_EQ(many.centroid, one.centroid);
    EXPECT_EQ(many.rms, one.rms);
    for (std::size_t j = 0; j < one.box_min.size(); ++j) {
      EXPECT_TRUE(many.box_min[j] == one.box_min[j] || (std::isnan(many.box_min[j]) && std::isnan(one.box_min[j])));
      EXPECT_TRUE(many.box_max[j] == one.box_max[j] || (std::isnan(many.box_max[j]) && std::isnan(one.box_max[j])));
    }
  }
}

TEST(ChunkStages, PlaneFromAddedSumsIsTheFittedPlane) {
  std::vector<Vec3f> pts = grid_points(30, 20, 0.1f);
  for (std::size_t k = 0; k < pts.size(); ++k) pts[k].z = 0.3f * pts[k].x + 0.01f * static_cast<float>(k % 3) + 7.0f;
  std::vector<uint32_t> all(pts.size());
  for (uint32_t k = 0; k < all.size(); ++k) all[k] = k;
  double halves[2][kSumsWidth] = {};
  for (uint32_t k = 0; k < pts.size(); ++k) add_to_sums(halves[k % 2], pts[k]);
  for (std::size_t j = 0; j < kSumsWidth; ++j) halves[0][j] += halves[1][j];
  const Plane fitted = fit_plane(pts, all), summed = plane_from_sums(halves[0]);
  EXPECT_NEAR(std::fabs(dot(fitted.normal, summed.normal)), 1.0f, 1e-5f);
  EXPECT_NEAR(summed.centroid.x, fitted.centroid.x, 1e-4f);
  EXPECT_NEAR(summed.centroid.z, fitted.centroid.z, 1e-4f);
  const double empty[kSumsWidth] = {};
  EXPECT_EQ(plane_from_sums(empty).normal.z, 1.0f);
}

TEST(ChunkStages, CanonicalOrderDoesNotDependOnTheRowOrder) {
  // A far point makes the Morton grid coarse, so that many points share a code.
  std::vector<Vec3f> pts = grid_points(40, 40, 0.01f);
  pts.push_back({1e5f, 0.0f, 0.0f});
  std::vector<int64_t> ids(pts.size());
  for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<int64_t>(k);
  std::vector<Vec3f> reversed(pts.rbegin(), pts.rend());
  std::vector<int64_t> reversed_ids(ids.rbegin(), ids.rend());
  const BoundingBox box = bounding_box(pts);
  EXPECT_EQ(gather(ids, canonical_order(pts, ids, box)),
            gather(reversed_ids, canonical_order(reversed, reversed_ids, box)));
  const auto a = gather(pts, morton_order(pts)), b = gather(reversed, morton_order(reversed));
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(a[k].x == b[k].x && a[k].y == b[k].y) << k;
}
