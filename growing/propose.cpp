#include "growing/propose.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/angles.hpp"
#include "common/elapsed.hpp"

namespace planeseg {

TesselProposal propose_tessel_params(const PointCloud& cloud, uint32_t sample_size, uint32_t seed) {
  const auto start = std::chrono::steady_clock::now();
  TesselProposal out;
  // One row in a hundred (at least kMinSample) tells the quantiles as well as all of them would,
  // and keeps the measurement a small part of the segmentation it proposes for.
  const std::size_t share = std::max<std::size_t>(cloud.size() / 100, kMinSample);
  const auto used = static_cast<uint32_t>(std::min<std::size_t>(sample_size, share));
  const std::vector<uint32_t> sample = seeded_sample(cloud.coords, used, seed);
  out.measure = measure_sample_of_size(cloud, sample);
  GrowParams& p = out.grow;
  const CloudMeasure& m = out.measure;
  if (m.spacing > 0.0f) {
    // The scan's noise at the scale the planes-only check judges planes at: its cells of twice
    // the neighbour radius. A stereo camera's depth steps or a gently rippled surface make a
    // plane of that size rougher than the 16 nearest points show.
    const float radius = kNeighbourSpacings * m.spacing;
    // Two thousand cells tell the quartile within a few percent; more cost a pass over their points.
    const std::vector<uint32_t> cell_sample(
        sample.begin(),
        sample.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(sample.size(), kCellSample)));
    out.cell_noise = cell_noise(cloud.coords, cell_sample, 2.0f * radius, 0.25);
    const float noise = m.noise;
    out.min_plane_rms = 0.1f * m.noise;
    // Where an uneven cloud is sparse its points are up to spacing_upper apart: the split voxel
    // (1.1547 epsilon) must bridge that gap or planes there shatter into pieces below tau.
    const float sparse = std::max(m.spacing, m.spacing_upper);
    p.epsilon = std::max(sparse, 3.0f * noise);
    // Four typical spacings: about fifty neighbours on a typical surface. Sparse parts up to
    // four spacings apart still connect, and the split voxel above bridges their gaps; a radius
    // fitted to the sparse parts would cost as much again on every dense surface.
    p.neighbor_radius = radius;
    // The plane tolerance follows the noise, not the spacing: on an aerial scan with points
    // metres apart and centimetres of noise, 3 epsilon would take in tree trunks and kerbs.
    out.noise = std::max(std::max(noise, out.cell_noise), 0.025f * m.spacing);
    const float tolerance = 4.0f * std::max(noise, 0.025f * m.spacing);
    p.epsilon_multiplier = std::min(3.0f, tolerance / p.epsilon);
    // A disc of the neighbour radius holds pi (r / side)^2 cubes: thinned to one point per
    // cube, no surface returns more than kMaxSurfaceNeighbours points to a query. Where the scan
    // is as sparse as the spacing, cubes of this side (under the spacing) keep every point.
    out.thinning_voxel = *p.neighbor_radius * std::sqrt(kPiF / kMaxSurfaceNeighbours);
  } else {
    p.neighbor_radius = std::sqrt(p.epsilon);
  }
  // The angular tolerance closes at max_dist_from_cent: beyond the cloud's own size it never
  // cuts a plane short, in whatever unit the cloud is.
  if (m.extent > 0.0f) p.max_dist_from_cent = 2.0f * m.extent;
  const std::size_t points = m.finite_points;
  p.tau = static_cast<uint32_t>(std::max<std::size_t>(80, points / 5000));
  clamp_grow_params(p);
  out.seconds = seconds_since(start);
  return out;
}

}  // namespace planeseg
