// Sequential plane RANSAC: planes are taken one after another from the points no plane has
// taken yet, each the largest connected set of points near a sampled plane whose normals agree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cloud_measure.hpp"
#include "common/geometry.hpp"
#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "common/spatial_index.hpp"

namespace planeseg {

/// How the second and third points of a candidate are drawn.
enum class Sampling : uint8_t {
  Global,  ///< uniformly from all active points
  Local,   ///< uniformly from the active points of a cell around the first, at a random scale
};

/// "global" or "local"; anything else throws "sampling must be 'global' or 'local'".
Sampling parse_sampling(const std::string& text);
const char* sampling_name(Sampling sampling);

struct QuarvoParams {
  float epsilon = 0.03f;               ///< plane distance of an inlier; squared radius of the normals
  uint32_t min_points = 100;           ///< smallest plane kept
  float normal_threshold_deg = 25.0f;  ///< largest angle between a point normal and the plane normal
  float cluster_epsilon = -1.0f;       ///< squared radius of the connected-cluster step; <= 0: epsilon
  float probability = 0.01f;           ///< failure probability of the adaptive iteration limit
  uint32_t max_iterations_per_plane = 5000;
  uint32_t seed = 0;
  Sampling sampling = Sampling::Global;
  float neighbor_radius = 0.0f;  ///< plain radius of the normals; <= 0 or NaN: sqrt(epsilon)
  uint32_t num_threads = 0;      ///< 0: every core; the result does not depend on it
};

/// Calls visit(key, field) for every dictionary key of segment_planes, in reading order.
/// "sampling" is visited as its name and parsed back afterwards.
template <class Visitor>
void visit_quarvo_params(QuarvoParams& p, Visitor&& visit) {
  visit("epsilon", p.epsilon);
  visit("min_points", p.min_points);
  visit("normal_threshold_deg", p.normal_threshold_deg);
  visit("cluster_epsilon", p.cluster_epsilon);
  visit("probability", p.probability);
  visit("max_iterations_per_plane", p.max_iterations_per_plane);
  visit("seed", p.seed);
  std::string sampling = sampling_name(p.sampling);
  visit("sampling", sampling);
  p.sampling = parse_sampling(sampling);
  visit("neighbor_radius", p.neighbor_radius);
  visit("num_threads", p.num_threads);
}

/// Squared radius of the normal estimation: neighbor_radius^2 when it is set, else epsilon.
float normal_radius2(const QuarvoParams& params);

/// Worker threads for a requested count: 0 means every core, and never more than the machine runs.
unsigned resolve_threads(uint32_t requested);

/// Applies the clamps to freshly read values (NaN goes to the lower bound).
void clamp_quarvo_params(QuarvoParams& params);

/// A plane n . x + d = 0 with unit normal n through centroid c, and its member points.
struct PlaneModel {
  Vec3f centroid{0.0f, 0.0f, 0.0f};
  Vec3f normal{0.0f, 0.0f, 1.0f};
  float d = 0.0f;
  std::vector<uint32_t> members;
  float rms = 0.0f;                ///< RMS distance of the members to the plane (accepted planes)
  float extent[2] = {0.0f, 0.0f};  ///< length and width of the smallest rectangle around the members
};

/// Progress record handed to the handler.
struct QuarvoRuntime {
  std::string stage;
  uint32_t planes_found = 0;
  uint32_t active_points_remaining = 0;
  uint32_t current_best_support = 0;
  uint32_t assigned = 0;
  bool finished = false;
};
/// Returns false to cancel the search.
using QuarvoProgress = std::function<bool(const QuarvoRuntime&)>;
/// Returns true when the caller asks the work to stop; polled often, so it must be cheap.
using QuarvoStop = std::function<bool()>;

struct QuarvoResult {
  std::vector<int32_t> labels;
  std::vector<PlaneModel> planes;
  bool cancelled = false;
  std::size_t num_unassigned = 0;  ///< points with label -1 (set by segment_planes_core)
  double elapsed_seconds = 0.0;    ///< the whole run, the index included (set by segment_planes_core)
};

/// Unit normals from the radius2 neighbourhood (differences from the point itself); (0, 0, 1)
/// with fewer than 3 neighbours, a solver that did not converge or a vanishing eigenvector.
/// Runs on `threads` threads with the same result for any count; once stop() says so the
/// remaining points keep (0, 0, 1).
void estimate_normals_radius(PointCloud& cloud, const SpatialIndex& index, float radius2, unsigned threads = 1,
                             const QuarvoStop& stop = {});

/// The plane through three points, rejected when they are collinear or a point's normal is
/// more than the threshold away from the plane's.
bool plane_from_three_points(const PointCloud& cloud, uint32_t i0, uint32_t i1, uint32_t i2, float cos_thresh,
                             PlaneModel& out);

/// Least-squares plane of at least three points (sums in double); fails on a solver that did
/// not converge or a vanishing eigenvector.
bool refit_plane(const PointCloud& cloud, const std::vector<uint32_t>& indices, PlaneModel& out);

/// The largest set of inliers connected through inlier neighbours within radius2, in inlier
/// order; ties go to the set of the earliest inlier. Queries run on `threads` threads; the
/// result is the same for any count.
std::vector<uint32_t> largest_inlier_cluster(const PointCloud& cloud, const SpatialIndex& index,
                                             const std::vector<uint32_t>& inliers, float radius2, unsigned threads = 1);

/// Squared connection radius for the pieces of one plane: radius2, widened (up to twice the
/// radius) where a plane is sampled so sparsely that the median inlier finds fewer than 12
/// other inliers within it, so that gaps between the points of a sparse face (a wall seen from
/// above) do not cut it; separate faces stay apart by gaps wider than the widened radius.
float sparse_plane_radius2(const PointCloud& cloud, const SpatialIndex& index, const std::vector<uint32_t>& inliers,
                           float radius2);

/// Calls work(item) for every item of [0, count), possibly side by side on helper threads.
using ItemRunner = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;

/// RMS distance of the plane's members to it, and the sides (longer first) of the smallest-area
/// rectangle in the plane that holds them.
void measure_plane_members(const PointCloud& cloud, PlaneModel& plane);

/// RMS angle (degrees) between the members' point normals and the plane normal: a few
/// degrees on a plane, about a third of the normal threshold on a strip cut from a curved surface.
float normal_spread_deg(const PointCloud& cloud, const PlaneModel& plane);

/// RMS angle (degrees) by which the members' point normals turn with their position in the
/// plane (the part of the normals' tilt that a linear function of the position explains): about
/// a degree on a flat face, where the normals only scatter, and a large part of the normal
/// threshold on a strip cut from a curved surface, where they turn steadily across it.
float normal_turn_deg(const PointCloud& cloud, const PlaneModel& plane);

/// normal_spread_deg and normal_turn_deg over fixed chunks of the members handed to `run`: the
/// spread is normal_spread_deg's for any runner, the turn differs from normal_turn_deg by the
/// rounding of its sums added chunk by chunk.
void judge_plane(const PointCloud& cloud, const PlaneModel& plane, const ItemRunner& run, float& spread, float& turn);

/// Iterations after which a sample that hits with probability `hit` per draw has been drawn at
/// least once with probability 1 - `probability`, at most max_iterations.
uint32_t iterations_for_hit_probability(double hit, float probability, uint32_t max_iterations);

/// Adaptive RANSAC iteration limit after a new best of `support` inliers among `active` points
/// drawn uniformly: hit probability (support / active)^3.
uint32_t ransac_iteration_limit(uint32_t support, uint32_t active, float probability, uint32_t max_iterations);

/// Active points in Morton order for the local draw: the cell of level L around a point holds
/// the points whose codes share the top 3L bits, a contiguous range.
/// The codes are either all stored, or (to save memory) stored for every `stride`-th position
/// only and made for the others from their coordinates over the box the codes were made in.
struct MortonCells {
  std::vector<uint64_t> codes;  ///< ascending; with stride > 1 the codes of positions 0, stride, ...
  uint32_t deepest = 0;         ///< levels 0 (the whole cloud) .. deepest are drawn from
  std::size_t stride = 1;
  std::size_t positions = 0;                             ///< with stride > 1: how many points are in order
  const float *x = nullptr, *y = nullptr, *z = nullptr;  ///< with stride > 1: their coordinates
  double low[3] = {0.0, 0.0, 0.0};                       ///< the box's lower corner
  double scale = 0.0;                                    ///< 2^21 - 1 over the box's largest side

  /// Takes the frame of the codes from the box of the points.
  void set_box(const BoundingBox& box);
  /// Points in order.
  std::size_t size() const { return stride > 1 ? positions : codes.size(); }
  /// Code of position k.
  uint64_t code(std::size_t k) const;
  /// Code of position k made from its coordinates (stride > 1).
  uint64_t code_from_coordinates(std::size_t k) const;
  /// First position whose code is at least `value` (size() when none).
  std::size_t first_at_least(uint64_t value) const;

  /// [first, last) positions of the points in the level-L cell of position k.
  void cell(std::size_t k, uint32_t level, std::size_t& first, std::size_t& last) const;
  /// Deepest level whose cells around evenly spread probes hold, at the median, at least
  /// `points` points (0 when even the whole range holds fewer). The probes are read through
  /// `run` when given (in order otherwise); the level is the same either way.
  uint32_t deepest_level_holding(std::size_t points, const ItemRunner& run = {}) const;
  /// Probability that one local draw (level uniform in 0..deepest) picks three points of
  /// `inliers` (ascending positions): the share of the inliers times the mean over probe inliers
  /// and levels of the squared share of other inliers in the cell. The cells are read through
  /// `run` when given and the shares summed in probe order: the same value either way.
  double hit_probability(const std::vector<uint32_t>& inliers, const ItemRunner& run = {}) const;
};

/// The box around a run of points, for skipping runs that no plane slab reaches.
struct RunBox {
  float center[3] = {0.0f, 0.0f, 0.0f};
  float half[3] = {0.0f, 0.0f, 0.0f};
  float scale = 0.0f;  ///< sum of |center| and half sides: bounds the rounding of distances to a plane

  /// The box with corners lo and hi.
  static RunBox around(const float lo[3], const float hi[3]);
  /// Whether a point of the box may pass |(n_x x + n_y y) + n_z z + d| <= eps (unit n, float
  /// arithmetic): false only when even the nearest corner is farther, by a margin far above
  /// the rounding of that test.
  bool may_hold(float nx, float ny, float nz, float d, float eps) const;
};

/// Parameters proposed from the cloud's own scale, and the measurement they come from.
struct QuarvoProposal {
  QuarvoParams params;  ///< epsilon, neighbor_radius, cluster_epsilon, min_points set; "local" sampling
  CloudMeasure measure;
  double seconds = 0.0;
};

/// Proposes parameters from a seeded sample of the finite points (see measure_cloud): inlier
/// distance max(3 noise, spacing / 2), normals within max(3 spacings, 8 noises), clusters joined within 2.5
/// spacings, min_points max(80, points / 5000) (at most a twentieth of the points, at least 3).
/// Without a measurable spacing the distances keep their defaults.
QuarvoProposal propose_quarvo_params(const PointCloud& cloud, uint32_t sample_size, uint32_t seed);

/// The whole sequential search; deterministic for a seed whatever params.num_threads. stop is
/// polled on every path of the iteration loop: when it says so the search ends as cancelled.
/// The global search takes its clusters from the index; the local search only its spatial
/// order, and finds each plane's neighbours among the plane's inliers.
QuarvoResult run_plane_search(const PointCloud& cloud, const SpatialIndex& index, const QuarvoParams& params,
                              const QuarvoProgress& progress, const QuarvoStop& stop = {});

/// Prints one "[quarvo] ..." line to the native standard output and flushes it.
void print_quarvo_line(const std::string& text);

/// The whole segment_planes run over an owned cloud: the spatial index (with local sampling a
/// grid at the normal radius built on every thread, freed before the search), the normals
/// (unless the cloud brings its own), the search with its lines, progress (may be null) and timing.
QuarvoResult segment_planes_core(PointCloud cloud, const QuarvoParams& params, NormalMode normal_mode,
                                 QuarvoProgressState* progress);

}  // namespace planeseg
