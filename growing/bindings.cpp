// Python module tessel: planar region growing.
#include "common/bindings.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include "common/progress.hpp"
#include "growing/estimate.hpp"
#include "growing/grow_params.hpp"
#include "growing/pipeline.hpp"
#include "growing/propose.hpp"
#include "growing/region_growing.hpp"
#include "growing/thinning.hpp"

PLANESEG_INITIALISED_ONLY(planeseg::SeededGrowerSession)

namespace py = pybind11;
using namespace planeseg;
using planeseg::bindings::FloatArray;
using planeseg::bindings::read_key;

namespace {

GrowParams read_grow_params(const py::dict& d) {
  GrowParams p;
  visit_grow_params(p, [&d](const char* key, auto& field) { read_key(d, key, field); });
  clamp_grow_params(p);
  return p;
}

/// The parameters in effect after reading and clamping, alpha back in degrees.
py::dict grow_params_dict(GrowParams p) {
  py::dict d;
  visit_grow_params(p, [&d](const char* key, const auto& field) { d[key] = field; });
  return d;
}

std::unique_ptr<SeededGrowerSession> make_seeded_grower(const FloatArray& coords,
                                                        const bindings::OptionalFloatArray& normals,
                                                        const std::string& normal_mode, const py::dict& params) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  const GrowParams grow_params = read_grow_params(params);
  const NormalMode mode = bindings::load_normals(normal_mode, normals, cloud);

  py::gil_scoped_release release;
  auto session = std::make_unique<SeededGrowerSession>(std::move(cloud), grow_params);
  if (mode == NormalMode::Compute) session->estimate_normals();
  return session;
}

bindings::LabelsAndStats grow(const SeededGrowerSession& session, uint32_t seed_index) {
  SeededGrowth growth;
  {
    py::gil_scoped_release release;
    growth = session.grow(seed_index);
  }
  // Member indices fit int32: a cloud never holds 2^31 points.
  const std::vector<int32_t> members(growth.members.begin(), growth.members.end());
  py::array_t<int32_t> indices = bindings::to_numpy(members);
  py::dict info;
  info["seed_index"] = seed_index;
  info["num_points"] = growth.members.size();
  info["accepted"] = growth.accepted;
  return py::make_tuple(indices, info);
}

SegmentOptions read_segment_options(const py::dict& params, const py::dict& chunking, const py::dict& merge) {
  SegmentOptions o;
  o.grow = read_grow_params(params);
  visit_chunking_options(o.chunking, [&chunking](const char* key, auto& field) { read_key(chunking, key, field); });
  clamp_chunking_options(o.chunking);
  visit_chunk_merge_options(o.merge, [&merge](const char* key, auto& field) { read_key(merge, key, field); });
  clamp_chunk_merge_options(o.merge);
  visit_segment_keys(o, [&params](const char* key, auto& field) { read_key(params, key, field); });
  return o;
}

/// A K x columns float64 array (K x 1 becomes a vector) from row-major values.
py::array_t<double> table_column(const std::vector<double>& values, std::size_t columns) {
  const py::ssize_t rows = static_cast<py::ssize_t>(values.size() / columns);
  py::array_t<double> out =
      columns == 1 ? py::array_t<double>(rows) : py::array_t<double>({rows, py::ssize_t(columns)});
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

py::dict planes_dict(const PlaneTable& t) {
  py::dict d;
  d["normal"] = table_column(t.normal, 3);
  d["d"] = table_column(t.offset, 1);
  d["centroid"] = table_column(t.centroid, 3);
  d["num_points"] = bindings::to_numpy(t.num_points);
  d["rms"] = table_column(t.rms, 1);
  d["bbox_min"] = table_column(t.box_min, 3);
  d["bbox_max"] = table_column(t.box_max, 3);
  return d;
}

bindings::LabelsAndStats segment_planar_regions(const FloatArray& coords, const bindings::OptionalFloatArray& normals,
                                                const std::string& normal_mode, const py::dict& params,
                                                const py::dict& chunking, const py::dict& merge,
                                                TesselProgressState* progress) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  SegmentOptions options = read_segment_options(params, chunking, merge);
  options.provided_normals = parse_normal_mode(normal_mode) == NormalMode::UseProvided;
  if (options.provided_normals) {
    // Announced before the normals are read, so a missing or malformed array is reported after it.
    print_tessel_line("Stage 1/6: using provided normals...");
    bindings::load_provided_normals(normals, cloud);
  }

  SegmentResult result;
  {
    py::gil_scoped_release release;
    result = segment_planar_regions_thinned(std::move(cloud), options, progress);
  }
  py::dict stats;
  stats["num_points"] = result.labels.size();
  stats["num_chunks"] = result.num_chunks;
  stats["num_regions_pre_merge"] = result.num_regions_pre_merge;
  stats["num_regions_post_merge"] = result.num_regions_post_merge;
  stats["num_unassigned"] = result.num_unassigned;
  stats["elapsed_seconds"] = result.elapsed_seconds;
  stats["cancelled"] = result.cancelled;
  stats["planes"] = planes_dict(result.planes);
  return py::make_tuple(bindings::to_numpy(result.labels), stats);
}

using Estimate = py::typing::Tuple<float, uint32_t, float, bindings::StatsDict>;

Estimate estimate_parameters_binding(const FloatArray& coords, uint32_t sample_size, uint32_t seed) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  ParameterEstimate e;
  {
    py::gil_scoped_release release;
    e = planeseg::estimate_parameters(cloud, sample_size, seed);
  }
  py::dict stats;
  stats["sample_size_used"] = e.sample_size_used;
  if (e.empty) {
    stats["tau0"] = 0;
    stats["base_spacing"] = 0.0;
    stats["estimate_seconds"] = 0.0;
  } else {
    stats["tau0"] = e.tau0;
    stats["base_spacing"] = e.base_spacing;
    stats["estimate_seconds"] = e.estimate_seconds;
    stats["seed"] = seed;
  }
  return py::make_tuple(e.epsilon, e.tau, e.alpha_deg, stats);
}

py::tuple propose_params(const FloatArray& coords, uint32_t sample_size, uint32_t seed) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  TesselProposal proposal;
  {
    py::gil_scoped_release release;
    proposal = propose_tessel_params(cloud, sample_size, seed);
  }
  const GrowParams& g = proposal.grow;
  py::dict params;
  params["neighbor_radius"] = g.neighbor_radius.value_or(std::sqrt(g.epsilon));
  params["epsilon"] = g.epsilon;
  params["epsilon_multiplier"] = g.epsilon_multiplier;
  params["tau"] = g.tau;
  params["alpha_deg"] = radians_to_degrees(g.alpha);
  params["max_dist_from_cent"] = g.max_dist_from_cent;
  params["planes_only"] = true;
  params["seed"] = seed;
  params["thinning_voxel"] = proposal.thinning_voxel;
  params["noise"] = proposal.noise;
  const CloudMeasure& m = proposal.measure;
  py::dict stats;
  stats["spacing"] = m.spacing;
  stats["noise"] = m.noise;
  stats["spacing_upper"] = m.spacing_upper;
  stats["extent"] = m.extent;
  stats["finite_points"] = m.finite_points;
  stats["sample_size_used"] = m.sample_size_used;
  stats["seed"] = seed;
  stats["seconds"] = proposal.seconds;
  return py::make_tuple(params, stats);
}

py::list chunk_statuses(const TesselProgressState& progress) {
  std::vector<ChunkStatus> statuses;
  py::list out;
  if (!progress.try_chunk_statuses(statuses)) return out;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const ChunkStatus& s = statuses[i];
    py::dict entry;
    entry["chunk"] = i;
    entry["attempts"] = s.attempts;
    entry["regions"] = s.regions;
    entry["remaining"] = s.remaining;
    entry["fail_rate"] = s.fail_rate;
    entry["fail_threshold"] = s.fail_threshold;
    entry["phase"] = static_cast<int>(s.phase);
    entry["points"] = s.points;
    out.append(entry);
  }
  return out;
}

constexpr const char* kSeededGrowerDoc = R"doc(SeededGrower(coords, normals=None, normal_mode="compute", params={})

Grows single planar regions from seeds chosen by the caller.

coords: (N,3) array-like, cast to float32. Rows with NaN or inf never join a region
and are invisible to every neighbourhood.
normals: (N,3) array-like, used when normal_mode is "use_provided" (or "use_existing").
normal_mode: "compute" estimates each normal from the neighbours within sqrt(epsilon).
params: growth parameters; epsilon (default 0.03) is a *squared* neighbour radius and also
the basis of the plane tolerance epsilon * epsilon_multiplier and of the voxel side
1.1547 * epsilon of the connected-piece split. Other keys: tau (80), alpha_deg (27),
first_refit (4), refit_multiplier (2.0), epsilon_multiplier (3.0), max_dist_from_cent
(50.0), search_radius_approx (0.0), oriented_normals (False), perform_cca (True),
enable_seed_gating (True), seed_min_neighbors (10), seed_planarity_min (0.2),
seed_scattering_max (0.35), and the extraction keys epsilon_multiplier_average,
confidence, verbose, failrate_window, failrate_threshold. Out-of-range values are
clamped (search_radius_approx into [0, 1]; an infinite alpha_deg becomes 180, a NaN one the
default 27); a value of the wrong type raises RuntimeError.
)doc";

constexpr const char* kSegmentDoc =
    R"doc(segment_planar_regions(coords, normals=None, normal_mode="compute", params={}, chunking={}, merge={}, progress=None) -> (labels, stats)

Labels every point of the cloud with its planar region. The cloud's box is cut into chunks
that are segmented in parallel (at most one worker per hardware thread; with fewer chunks
than threads a chunk's normals are computed on the idle ones too); their regions are
reconciled, coplanar regions meeting across chunk borders merged, and leftover points handed
to nearby regions or, globally, grouped into clusters with labels of their own.

coords: (N,3) array-like, cast to float32. Rows with NaN or inf join no chunk, index or
region and keep the label -1 (they count in num_unassigned); the finite points are
segmented as if those rows were absent.
params: the growth keys of SeededGrower, plus local_reassign_enabled (True),
global_reassign_enabled (True; refine_unassigned is read when it is absent), seed (an
unsigned 32-bit int: reproducible labels whatever the thread timing; absent, the random
device seeds every chunk) and neighbor_radius (a plain distance whose square replaces
epsilon as the bound of every neighbour query; epsilon keeps setting the plane tolerance
epsilon * epsilon_multiplier and the 1.1547 * epsilon voxel of the connected-piece split),
planes_only (False: every point ends in a region or, with the global reassignment, a
leftover cluster; True: only labels whose points fit one plane within the cloud's noise stay,
renumbered densely; leftover clusters, curved facets, scatter volumes and regions that bend
and cannot be split into planar pieces become -1), noise (0: unknown; the scan's noise, a
distance: planes_only then keeps no label whose RMS distance to its plane exceeds twice it,
giving up a label's farthest points first) and thinning_voxel (0: off; a cube side: the cloud
is segmented thinned to its first point per cube, and every other point takes its cube
point's label when it lies within the plane tolerance of that label's plane, else -1; where
a scan is far denser than its neighbour radius needs, queries then stay small; a thinning
that would keep more than nine points in ten is skipped).
chunking: enabled (True), mode ("auto" or "explicit"), target_points_per_chunk (250000),
chunk_x/chunk_y/chunk_z (1), overlap_factor (3.0; the margin is epsilon * overlap_factor).
merge: enabled (True), angle_deg (5.0), distance_factor (3.0, times epsilon).
params also takes cancellable (False): with True, a cancel request on progress stops every
worker at its next neighbour query (normals, seed gate, growth, leftover hand-over), skips
the merging of chunk regions and the global reassignment, and the call returns the labels
found so far (the rest -1) with stats["cancelled"] True, within a fraction of a second.
progress: a tessel.Progress polled from another thread; without cancellable its
cancellation request is only reported (stats["cancelled"]), the run always completes. Its chunk_statuses() carry each
chunk's points and the remaining ones not yet in a region.
propose_params(coords) proposes every scale of params from the cloud itself.
Returns int32 labels (N,) and stats with num_points, num_chunks, num_regions_pre_merge,
num_regions_post_merge, num_unassigned, elapsed_seconds, cancelled and planes: a dict of
NumPy arrays with one row per label 0..K-1: normal (K,3), d (K,) with n . x + d = 0,
centroid (K,3), num_points (K,), rms (K,) RMS point-to-plane distance, bbox_min and
bbox_max (K,3) (NaN for a label without points).
)doc";

constexpr const char* kEstimateDoc =
    R"doc(estimate_parameters(coords, sample_size=50000, seed=0) -> (epsilon, tau, alpha_deg, stats)

Proposes the params "epsilon", "tau" and "alpha_deg" from a sample of min(N, sample_size)
points (at least one) drawn with an mt19937 seeded by seed, so a cloud, a sample size and a
seed always give the same proposals. base_spacing is the median distance of the sampled
points to their eighth nearest point (themselves included); epsilon, a squared neighbour
bound like the params key, is the median of the smallest of 1, 1.5, 2, 3, 4, 6, 8, 10 x
base_spacing whose neighbourhood looks planar; tau is the median neighbourhood size within
it (at least 3); alpha_deg follows from tau and stays near 29. Rows with NaN or inf are never
sampled. stats: sample_size_used, tau0, base_spacing, estimate_seconds and seed (no seed key
for a cloud without points, which gets (0.03, 80, 29.0)).
)doc";

constexpr const char* kProposeDoc = R"doc(propose_params(coords, sample_size=50000, seed=0) -> (params, stats)

Proposes a complete params dictionary for segment_planar_regions from the cloud's own scale,
measured on a seeded sample of up to sample_size finite points and of at most one row in
fifty, but at least 10,000 points or all of them (rows with NaN or inf are ignored), so it
works in any unit: spacing (median radius of the 16 nearest points, scaled to
the spacing of an even planar grid), spacing_upper (the same at the 90th percentile: the
sparse parts of an uneven scan) and noise (RMS distance to the plane of those 16 points,
lower quartile of the sample, so trees and edges do not count; neighbourhoods along a single
scan line are left out). Deterministic for a cloud,
sample size and seed.

params: epsilon = max(spacing_upper, 3 noise) (the split voxel 1.1547 epsilon bridges the
sparse gaps), neighbor_radius = 4 spacing, epsilon_multiplier such that the plane
tolerance epsilon * epsilon_multiplier is max(4 noise, spacing / 10), at most 3 epsilon,
tau = max(80, points / 5000), alpha_deg 27, max_dist_from_cent = twice the cloud's
diagonal, planes_only True, seed, noise = max(noise, spacing / 40) (a quarter of the plane
tolerance) and thinning_voxel = neighbor_radius x sqrt(pi / 512), under the spacing, so that
a query on a surface returns at most about 512 points however dense the scan is there. A cloud that cannot be measured (no, one or only
identical points) gets the defaults with neighbor_radius sqrt(epsilon), noise and
thinning_voxel 0. Override single keys before passing it on.
stats: spacing, noise, spacing_upper, extent (diagonal of the box of the finite points),
finite_points, sample_size_used, seed, seconds.
)doc";

constexpr const char* kGrowDoc = R"doc(grow(seed_index) -> (indices, info)

Grows the region of one seed over all points. Returns the member indices (int32,
ascending) and {"seed_index", "num_points", "accepted"}. A seed that fails the seed
gate, or a region smaller than tau, gives an empty array with accepted False.
Raises RuntimeError("seed_index out of range") when seed_index >= N.
)doc";

}  // namespace

PYBIND11_MODULE(tessel, m) {
  m.doc() = "Planar region growing module";
  bindings::bind_log_lines(m);

  auto progress = bindings::bind_progress<TesselProgressState>(
      m, "_TesselProgress", "Progress of a tessel call: done/total counters, a cancel request and per-chunk statuses.");
  progress.def("chunk_statuses", &chunk_statuses,
               "Per-chunk dictionaries (chunk, attempts, regions, remaining, fail_rate, fail_threshold, "
               "phase, points); an empty list when a worker holds the lock at that moment. points is the "
               "chunk's size once its worker started (0 before), remaining the points its extraction "
               "has not yet assigned.");

  SegmentOptions defaults;
  m.attr("PARAM_KEYS") = bindings::key_tuple([&](auto&& visit) {
    visit_grow_params(defaults.grow, visit);
    visit_segment_keys(defaults, visit);
  });
  m.attr("CHUNKING_KEYS") =
      bindings::key_tuple([&](auto&& visit) { visit_chunking_options(defaults.chunking, visit); });
  m.attr("MERGE_KEYS") = bindings::key_tuple([&](auto&& visit) { visit_chunk_merge_options(defaults.merge, visit); });
  m.def("segment_planar_regions", &segment_planar_regions, py::arg("coords"), py::arg("normals") = py::none(),
        py::arg("normal_mode") = "compute", py::arg("params") = py::dict(), py::arg("chunking") = py::dict(),
        py::arg("merge") = py::dict(), py::arg("progress") = py::none(), kSegmentDoc);

  m.def("estimate_parameters", &estimate_parameters_binding, py::arg("coords"), py::arg("sample_size") = 50000u,
        py::arg("seed") = 0u, kEstimateDoc);

  m.def("propose_params", &propose_params, py::arg("coords"), py::arg("sample_size") = 50000u, py::arg("seed") = 0u,
        kProposeDoc);

  py::class_<SeededGrowerSession>(m, "SeededGrower", kSeededGrowerDoc)
      .def(py::init(&make_seeded_grower), py::arg("coords"), py::arg("normals") = py::none(),
           py::arg("normal_mode") = "compute", py::arg("params") = py::dict())
      .def("grow", &grow, py::arg("seed_index"), kGrowDoc)
      .def_property_readonly(
          "params", [](const SeededGrowerSession& s) { return grow_params_dict(s.params()); },
          "The growth parameters in effect: every key with its default or the clamped value given "
          "(a new dictionary on each access; alpha_deg in degrees).")
      .def("__len__", &SeededGrowerSession::size, "Number of points of the cloud.");
}
