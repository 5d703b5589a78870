// The scale of a cloud measured from a seeded sample of its points: how far apart neighbouring
// surface points lie and how far points scatter about the plane of their neighbours. Both are
// in the cloud's own unit, so parameters derived from them work in mm, m, feet or re-centred UTM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/spatial_index.hpp"

namespace planeseg {

/// Row indices of up to sample_size finite rows (at least one when the cloud has any), taken in
/// the order of a seeded shuffle of all rows: the same cloud, size and seed give the same sample,
/// whatever its invalid rows.
std::vector<uint32_t> seeded_sample(const std::vector<Vec3f>& coords, uint32_t sample_size, uint32_t seed);

/// The q-quantile (0 <= q <= 1) of values by nearest rank, reordering them; 0 for none.
float quantile_in_place(std::vector<float>& values, double q);

struct CloudMeasure {
  /// Typical distance between neighbouring points on a surface: the median radius holding the
  /// 16 nearest distinct positions (a point stored twice counts once), scaled as for points
  /// spread evenly over a plane. 0 when unknown.
  float spacing = 0.0f;
  /// Scatter of points about the plane of their 16 nearest points (RMS distance, corrected for
  /// the fit), taken at the lower quartile of the sample so that trees and edges do not count;
  /// neighbourhoods that lie along a line (scan lines) are left out.
  float noise = 0.0f;
  /// The same spacing at the 90th percentile of the sample: where uneven clouds are sparse.
  float spacing_upper = 0.0f;
  /// Length of the diagonal of the finite points' bounding box; 0 for fewer than two.
  float extent = 0.0f;
  uint32_t sample_size_used = 0;
  std::size_t finite_points = 0;
};

/// Spacing and noise of the finite points of cloud from a seeded sample (see seeded_sample);
/// index must be built over cloud. Deterministic for a cloud, sample size and seed.
CloudMeasure measure_cloud(const PointCloud& cloud, const SpatialIndex& index, uint32_t sample_size, uint32_t seed);

/// The same over the given sample of finite rows.
CloudMeasure measure_sample(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& sample);

/// The same as measure_sample without an index over the whole cloud: each sampled point's
/// nearest points are searched among the points of the cubes around it, the cubes sized from
/// the sample's own spacing and widened where they do not hold them, so that the search is exact
/// (ties at one distance go by row). One pass over the cloud per round of widening, on every core.
CloudMeasure measure_sample_locally(const PointCloud& cloud, const std::vector<uint32_t>& sample);

/// Finite points from which measure_sample_of_size searches locally: below, a KD-tree over the
/// whole cloud costs less than the rounds of the local search.
constexpr std::size_t kLocalMeasureFrom = 500000;

/// measure_sample over a KD-tree of its own (freed before returning) for a cloud of fewer than
/// kLocalMeasureFrom finite points, measure_sample_locally for a larger one.
CloudMeasure measure_sample_of_size(const PointCloud& cloud, const std::vector<uint32_t>& sample);

/// measure_sample_of_size over seeded_sample(cloud.coords, sample_size, seed).
CloudMeasure measure_cloud(const PointCloud& cloud, uint32_t sample_size, uint32_t seed);

/// Scatter of the cloud about its planes at the scale of cubic cells of the given side (a grid
/// anchored at the finite points' minimum corner): in each cell the plane is fitted to all its
/// points, then again to those within three robust deviations (1.4826 x the median absolute
/// distance) of that plane, and the cell's noise is their RMS distance to it, corrected for
/// the fit (sqrt(smallest scatter / (points - 3))); the q-quantile of that over the sampled
/// rows, each taking the cell it falls in. Cells with fewer than 8 such points, or whose points
/// lie along a line (spread across under 15 % of the side), are left out. Over a larger area
/// than a few neighbours, it counts what makes a whole surface rough (a stereo camera's depth
/// steps, ripples) besides the scatter between neighbouring points. 0 when no cell qualifies.
float cell_noise(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& sample, float side, double q);

}  // namespace planeseg
