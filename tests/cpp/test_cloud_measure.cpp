/*
 * Exercises the cloud measuring helpers. seeded_sample picks reproducible finite rows,
 * quantile_in_place takes a nearest-rank quantile, and measure_cloud, measure_sample and
 * measure_sample_locally estimate point spacing and noise. Synthetic grids with a known spacing
 * and Gaussian z noise check those estimates at several scales. Uneven clouds check that the
 * search without an index matches the SpatialIndex result field by field. Each index is built from
 * the same cloud that is passed beside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/cloud_measure.hpp"

using namespace planeseg;

namespace {

/// An n x n grid of the given spacing in the plane z = 0, with Gaussian noise along z.
PointCloud noisy_grid(int n, float spacing, float noise, uint32_t seed) {
  PointCloud cloud;
  std::mt19937 engine(seed);
  // The distribution is built even when noise is zero, but it is never sampled then: z falls back
  // to 0, so such a grid is exactly flat.
  std::normal_distribution<float> normal(0.0f, noise);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      cloud.coords.push_back(
          {static_cast<float>(i) * spacing, static_cast<float>(j) * spacing, noise > 0 ? normal(engine) : 0.0f});
  return cloud;
}

}  // namespace

TEST(SeededSample, FiniteRowsOnlyAndTheSameForASeed) {
  PointCloud cloud = noisy_grid(30, 1.0f, 0.0f, 0);
  // Every third row gets a NaN y, which leaves 600 of the 900 rows finite; that is the count the
  // oversized request below expects.
  for (std::size_t k = 0; k < cloud.size(); k += 3) cloud.coords[k].y = std::numeric_limits<float>::quiet_NaN();
  const auto a = seeded_sample(cloud.coords, 200, 5);
  EXPECT_EQ(a.size(), 200u);
  for (uint32_t i : a) EXPECT_TRUE(is_finite(cloud.coords[i]));
  // The same seed must reproduce the sample exactly, and a different seed must change it.
  EXPECT_EQ(a, seeded_sample(cloud.coords, 200, 5));
  EXPECT_NE(a, seeded_sample(cloud.coords, 200, 6));
  EXPECT_EQ(seeded_sample(cloud.coords, 100000, 5).size(), 600u);  // every finite row
  // A request for zero still yields one index while any finite row exists.
  EXPECT_EQ(seeded_sample(cloud.coords, 0, 5).size(), 1u);
  // With no finite row the sample is empty, whatever size is asked for.
  EXPECT_TRUE(seeded_sample({{NAN, 0, 0}}, 10, 0).empty());
}

TEST(Quantile, NearestRank) {
  // Each call reads v after the previous one, so the expected values must hold whatever order an
  // earlier call left behind.
  std::vector<float> v = {5, 1, 4, 2, 3};
  EXPECT_EQ(quantile_in_place(v, 0.5), 3.0f);
  EXPECT_EQ(quantile_in_place(v, 0.0), 1.0f);
  EXPECT_EQ(quantile_in_place(v, 1.0), 5.0f);
  // Every result is an element of the input and never an interpolation: q = 0.25 on 1..5 gives 2,
  // the second smallest.
  EXPECT_EQ(quantile_in_place(v, 0.25), 2.0f);
  std::vector<float> none;
  // An empty input yields 0 instead of failing.
  EXPECT_EQ(quantile_in_place(none, 0.5), 0.0f);
}

// Grid spacing and z noise sigma for one instantiation; a noise of 0 asks for an exactly flat
// grid.
struct ScaleCase {
  float spacing, noise;
};

class MeasureCloud : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(MeasureCloud, RecoversSpacingAndNoiseAtAnyScale) {
  const ScaleCase c = GetParam();
  // 120 x 120 = 14400 points, so a sample of 5000 fits and sample_size_used equals the request.
  const PointCloud cloud = noisy_grid(120, c.spacing, c.noise, 1);
  const SpatialIndex index(cloud);
  const CloudMeasure m = measure_cloud(cloud, index, 5000, 0);
  EXPECT_EQ(m.sample_size_used, 5000u);
  EXPECT_EQ(m.finite_points, cloud.size());
  // Spacing must land within 6 percent, for example within 0.6 of the true 10 in the coarsest
  // case.
  EXPECT_NEAR(m.spacing, c.spacing, 0.06f * c.spacing);
  if (c.noise == 0.0f) {
    // The tolerance scales with spacing, so the 0.01 grid may read at most 1e-6 of noise.
    EXPECT_LT(m.noise, 1e-4f * c.spacing);
  } else {
    EXPECT_NEAR(m.noise, c.noise, 0.2f * c.noise);  // the flattest quarter reads a little low
  }
  // A second run with the same seed must give bit-identical spacing and noise.
  const CloudMeasure again = measure_cloud(cloud, index, 5000, 0);
  EXPECT_EQ(again.spacing, m.spacing);
  EXPECT_EQ(again.noise, m.noise);
}

// Spacings span three orders of magnitude, from 0.01 to 10, so that no fixed length scale can pass
// them all.
INSTANTIATE_TEST_SUITE_P(Scales, MeasureCloud,
                         ::testing::Values(ScaleCase{0.01f, 0.0f}, ScaleCase{0.01f, 0.002f}, ScaleCase{10.0f, 2.0f},
                                           ScaleCase{3.0f, 0.3f}));

TEST(MeasureCloud, NothingToMeasure) {
  PointCloud cloud;
  cloud.coords.assign(5, {1, 2, 3});  // fewer than 16 points and all the same
  const SpatialIndex index(cloud);
  const CloudMeasure m = measure_cloud(cloud, index, 100, 0);
  // Identical points are all at distance zero, so spacing and noise come out 0, and the sample
  // shrinks to the 5 available rows although 100 were asked for.
  EXPECT_EQ(m.spacing, 0.0f);
  EXPECT_EQ(m.noise, 0.0f);
  EXPECT_EQ(m.sample_size_used, 5u);
}

namespace {

/// Clouds whose nearest points a local search may miss: uneven density, duplicated rows, a
/// line beside a ball, NaN rows, a handful of points.
PointCloud uneven_cloud(int kind) {
  PointCloud cloud;
  // The kind doubles as the seed, so each cloud is the same on every run.
  std::mt19937 engine(static_cast<uint32_t>(kind));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  switch (kind) {
    case 0:  // a noisy plane, 100 times denser in one corner, far from the origin
      // Half the points fill a 10 x 10 square and half fill a 1 x 1 corner of it, which gives the
      // 100-fold density contrast.
      for (int i = 0; i < 20000; ++i)
        cloud.coords.push_back({5e5f + 10 * unit(engine), 4e6f + 10 * unit(engine), 0.01f * normal(engine)});
      for (int i = 0; i < 20000; ++i)
        cloud.coords.push_back({5e5f + unit(engine), 4e6f + unit(engine), 0.01f * normal(engine)});
      break;
    case 1:  // every row stored twice, some three times
      for (int i = 0; i < 8000; ++i) {
        // The product of two uniforms skews the heights towards 0.
        const Vec3f p{unit(engine), unit(engine), 0.1f * unit(engine) * unit(engine)};
        // When i % 5 == 0 a third copy is added, so 1600 of the 8000 points appear three times and
        // the cloud holds 17600 rows.
        for (int c = 0; c < 2 + (i % 5 == 0); ++c) cloud.coords.push_back(p);
      }
      break;
    case 2:  // a sparse line beside a dense ball, with NaN rows
      // 3000 points spread over 100 units of x at z = 5 are far sparser than the 20000-point unit
      // normal ball.
      for (int i = 0; i < 3000; ++i) cloud.coords.push_back({100.0f * unit(engine), 0.0f, 5.0f});
      for (int i = 0; i < 20000; ++i) cloud.coords.push_back({normal(engine), normal(engine), normal(engine)});
      for (int i = 0; i < 500; ++i) cloud.coords.push_back({NAN, 1.0f, 2.0f});
      break;
    default:  // a few points
      for (int i = 0; i < 20; ++i) cloud.coords.push_back({unit(engine), unit(engine), unit(engine)});
      break;
  }
  return cloud;
}

}  // namespace

class MeasureLocally : public ::testing::TestWithParam<int> {};

TEST_P(MeasureLocally, MeasuresAsTheWholeCloudTree) {
  const PointCloud cloud = uneven_cloud(GetParam());
  const SpatialIndex index(cloud);
  // 2000 is a true subsample, while 100000 exceeds every cloud here, so that sample holds all
  // finite rows.
  for (const uint32_t size : {2000u, 100000u}) {
    const std::vector<uint32_t> sample = seeded_sample(cloud.coords, size, 3);
    const CloudMeasure tree = measure_sample(cloud, index, sample);
    const CloudMeasure local = measure_sample_locally(cloud, sample);
    EXPECT_GT(tree.spacing, 0.0f);
    // The search without an index must reproduce the tree result exactly, not approximately, for
    // every field.
    EXPECT_EQ(local.spacing, tree.spacing);
    EXPECT_EQ(local.spacing_upper, tree.spacing_upper);
    EXPECT_EQ(local.noise, tree.noise);
    EXPECT_EQ(local.extent, tree.extent);
    EXPECT_EQ(local.finite_points, tree.finite_points);
    EXPECT_EQ(local.sample_size_used, tree.sample_size_used);
  }
}

INSTANTIATE_TEST_SUITE_P(Clouds, MeasureLocally, ::testing::Values(0, 1, 2, 3));

TEST(MeasureLocally, NothingToMeasure) {
  PointCloud cloud;
  // This overload takes no index; an empty cloud samples nothing.
  EXPECT_EQ(measure_cloud(cloud, 100, 0).sample_size_used, 0u);
  // Forty identical rows still give zero spacing, noise and extent, because every distance and the
  // whole span are zero.
  cloud.coords.assign(40, {1, 2, 3});
  const CloudMeasure m = measure_cloud(cloud, 100, 0);
  EXPECT_EQ(m.spacing, 0.0f);
  EXPECT_EQ(m.noise, 0.0f);
  EXPECT_EQ(m.extent, 0.0f);
}
