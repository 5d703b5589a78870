// Growth parameters proposed from a cloud's own scale: its point spacing, its noise about the
// local planes and its size, so that a scan in any unit segments without tuning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cloud_measure.hpp"
#include "common/point_cloud.hpp"
#include "growing/grow_params.hpp"

namespace planeseg {

/// The proposal measures at most one row in a hundred, but never fewer than this many points (or
/// the whole cloud when it is smaller).
constexpr std::size_t kMinSample = 5000;

/// The sampled rows whose cells measure the noise at the plane check's scale.
constexpr std::size_t kCellSample = 2000;

/// The proposed neighbour radius in typical spacings.
constexpr float kNeighbourSpacings = 4.0f;

/// Neighbours per query on a densely sampled surface that the thinning allows.
constexpr float kMaxSurfaceNeighbours = 512.0f;

struct TesselProposal {
  GrowParams grow;       ///< every growth key set, neighbor_radius included
  CloudMeasure measure;  ///< what the proposal was derived from
  /// Cube side the cloud is thinned to so that a neighbour query on a surface returns at most
  /// about kMaxSurfaceNeighbours points, however dense the scan is locally; 0 when unmeasured.
  float thinning_voxel = 0.0f;
  /// The noise planes_only measures the planes' RMS against (the measured noise, at least the
  /// quarter of the plane tolerance that the spacing floors); 0 when unmeasured.
  float noise = 0.0f;
  /// The scatter about the planes of cells of twice the neighbour radius (see cell_noise); the
  /// proposal takes the larger of it and the scatter about the 16 nearest points (measure.noise).
  float cell_noise = 0.0f;
  /// A tenth of the 16 nearest points' noise: planes_only drops labels smoother than that (a
  /// layer of identical depth on a camera that quantises it). 0 for a cloud without noise.
  float min_plane_rms = 0.0f;
  double seconds = 0.0;  ///< wall time of the measurement and the proposal
};

/// Measures the finite points of cloud on a seeded sample of up to sample_size of them (and of
/// at most one row in a hundred, see kMinSample) and
/// derives the growth parameters from the measurement. A cloud that cannot be measured (no
/// points, one point, all points identical) gets the defaults with neighbor_radius sqrt(epsilon).
/// Deterministic for a cloud, sample size and seed.
TesselProposal propose_tessel_params(const PointCloud& cloud, uint32_t sample_size, uint32_t seed);

}  // namespace planeseg
