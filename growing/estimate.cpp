/*
 * Estimates segmentation parameters from a seeded sample of the finite points, using one spatial
 * index for all queries. The median distance to the eighth neighbour gives the base spacing. A
 * ladder of multiples of that spacing gives epsilon, and the median neighbour count within epsilon
 * gives tau. tau and its unrounded value then set alpha_deg.
 */
#include "growing/estimate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/cloud_measure.hpp"
#include "common/elapsed.hpp"
#include "common/geometry.hpp"
#include "common/spatial_index.hpp"
#include "growing/grow_params.hpp"

namespace planeseg {

// Sorts values in place. An even count averages the two middle values, so {1,2,3,4} gives 2.5.
float median_in_place(std::vector<float>& values) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0f;
  std::sort(values.begin(), values.end());
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2] + values[n / 2 - 1]) * 0.5f;
}

ParameterEstimate estimate_parameters(const PointCloud& cloud, uint32_t sample_size, uint32_t seed) {
  ParameterEstimate out;
  std::size_t finite = 0;
  for (const Vec3f& p : cloud.coords) finite += is_finite(p);
  // Without finite points, the default estimate is returned untouched.
  if (finite == 0) return out;
  out.empty = false;

  const auto start = std::chrono::steady_clock::now();
  const SpatialIndex index(cloud);

  const std::vector<uint32_t> sample = seeded_sample(cloud.coords, sample_size, seed);
  out.sample_size_used = static_cast<uint32_t>(sample.size());

  std::vector<float> values;
  uint32_t idx[8];
  float d2[8];
  for (uint32_t p : sample)
    if (index.knn(cloud.coords[p], 8, idx, d2) == 8) values.push_back(std::sqrt(d2[7]));
  float s = median_in_place(values);
  // An empty sample or a zero or NaN median falls back to 0.05.
  if (!(s > 0.0f)) s = 0.05f;
  out.base_spacing = s;

  const float multipliers[8] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};
  float ladder[8];
  for (int k = 0; k < 8; ++k) ladder[k] = std::max(multipliers[k] * s, 1e-4f);
  values.clear();
  float sums[6];
  for (uint32_t p : sample) {
    const Vec3f& q = cloud.coords[p];
    float chosen = ladder[7];
    for (float bound : ladder) {
      // The ladder value is used as the bound on the squared distance, as epsilon is.
      if (index.radius_scatter(q, bound, 0.0f, q, sums) < 6) continue;
      const Eigen::Vector3f lambda = decompose_symmetric(scatter_matrix(sums)).values;
      if (lambda[1] / std::max(lambda[0], 1e-12f) >= 3.0f) {
        chosen = bound;
        break;
      }
    }
    values.push_back(chosen);
  }
  out.epsilon = std::max(median_in_place(values), 1e-4f);

  values.clear();
  for (uint32_t p : sample)
    values.push_back(
        static_cast<float>(index.radius_scatter(cloud.coords[p], out.epsilon, 0.0f, cloud.coords[p], sums)));
  // The count is kept at least 3, so tau is at least 3.
  out.tau0 = std::max(median_in_place(values), 3.0f);
  out.tau = std::lround(out.tau0);

  // With tau0 = 10.4 and tau = 10, level is 0.8798 and alpha is about 28.4 degrees. The clamp
  // keeps acos in its domain.
  float level = 1.0f - (static_cast<float>(out.tau) / std::max(out.tau0, 1.0f)) * 0.125f;
  level = std::clamp(level, -1.0f, 1.0f);
  out.alpha_deg = radians_to_degrees(static_cast<float>(std::acos(static_cast<double>(level))));
  out.estimate_seconds = seconds_since(start);
  return out;
}

}  // namespace planeseg
