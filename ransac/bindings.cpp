// Python module quarvo: sequential plane RANSAC.
#include "common/bindings.hpp"

#include <cstring>

#include "common/progress.hpp"
#include "ransac/ransac.hpp"

namespace py = pybind11;
using namespace planeseg;
using planeseg::bindings::FloatArray;
using planeseg::bindings::read_key;

namespace {

// Starts from the QuarvoParams defaults, lets visit_quarvo_params hand every key with its field to
// read_key, and only then clamps, so out-of-range dictionary values are brought into range before
// any search reads them.
QuarvoParams read_params(const py::dict& d) {
  QuarvoParams p;
  visit_quarvo_params(p, [&d](const char* key, auto& field) { read_key(d, key, field); });
  clamp_quarvo_params(p);
  return p;
}

// Runs in three phases: with the GIL held it copies the coordinates and reads params and normals
// from the Python objects; the search runs with the GIL released; the GIL is held again to build
// the labels array and the info dictionary.
bindings::LabelsAndStats segment_planes(const FloatArray& coords, const bindings::OptionalFloatArray& normals,
                                        const std::string& normal_mode, const py::dict& params,
                                        QuarvoProgressState* progress) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  // Params and normals are read before the GIL is released, because they read Python objects.
  const QuarvoParams p = read_params(params);
  const NormalMode mode = bindings::load_normals(normal_mode, normals, cloud);

  QuarvoResult result;
  {
    // Only the core runs without the GIL; the release is undone when this block ends, before any
    // Python object is built below.
    py::gil_scoped_release release;
    // segment_planes_core takes the cloud by value, so it is moved in and the local cloud must not
    // be used after this line.
    result = segment_planes_core(std::move(cloud), p, mode, progress);
  }

  py::list planes;
  for (const PlaneModel& plane : result.planes) {
    py::dict entry;
    entry["centroid"] = py::make_tuple(plane.centroid.x, plane.centroid.y, plane.centroid.z);
    entry["normal"] = py::make_tuple(plane.normal.x, plane.normal.y, plane.normal.z);
    entry["d"] = plane.d;
    // size counts the plane's members, the points labelled with this plane's index.
    entry["size"] = plane.members.size();
    entry["rms"] = plane.rms;
    entry["extent"] = py::make_tuple(plane.extent[0], plane.extent[1]);
    planes.append(entry);
  }
  py::dict info;
  // The labels hold one entry per input row, a cancelled run included, so this is the row count of
  // coords.
  info["num_points"] = result.labels.size();
  info["num_planes"] = result.planes.size();
  info["num_unassigned"] = result.num_unassigned;
  info["elapsed_seconds"] = result.elapsed_seconds;
  // True when the search stopped on a cancel request or the progress object reported one
  // afterwards.
  info["cancelled"] = result.cancelled;
  info["planes"] = planes;
  return py::make_tuple(bindings::to_numpy(result.labels), info);
}

// Copies the coordinates and derives parameters with the GIL released; the result is split into a
// params dictionary, ready for segment_planes, and a stats dictionary.
py::tuple propose_params(const FloatArray& coords, uint32_t sample_size, uint32_t seed) {
  PointCloud cloud;
  bindings::copy_point_array(coords, "coords", cloud.coords);
  QuarvoProposal proposal;
  {
    py::gil_scoped_release release;
    proposal = propose_quarvo_params(cloud, sample_size, seed);
  }
  // Only the five fields propose_quarvo_params derives are returned; every other segment_planes
  // key is absent from this dictionary.
  const QuarvoParams& p = proposal.params;
  py::dict params;
  params["epsilon"] = p.epsilon;
  params["neighbor_radius"] = p.neighbor_radius;
  params["cluster_epsilon"] = p.cluster_epsilon;
  params["min_points"] = p.min_points;
  // The sampling mode goes out as its text name, the form the doc string of segment_planes gives
  // for this key.
  params["sampling"] = sampling_name(p.sampling);
  py::dict stats;
  stats["spacing"] = proposal.measure.spacing;
  stats["noise"] = proposal.measure.noise;
  stats["sample_size_used"] = proposal.measure.sample_size_used;
  stats["seed"] = seed;
  stats["seconds"] = proposal.seconds;
  return py::make_tuple(params, stats);
}

// Worked min_points: 1,000,000 points give min(max(80, 200), 50000) = 200; 1000 points give
// min(80, 50) = 50; 40 points give min(80, 2) = 2, raised to 3.
constexpr const char* kProposeParamsDoc = R"doc(propose_params(coords, sample_size=50000, seed=0) -> (params, stats)

Proposes segment_planes parameters from the cloud's own scale, measured on a seeded sample of
up to sample_size finite points (rows with NaN or inf are ignored): the spacing (median radius
of the 16 nearest distinct positions, scaled to the spacing of an even planar grid) and the noise (RMS
distance to the plane of those 16 points, lower quartile of the sample, so trees and edges
do not count). Distances are in the cloud's unit. Deterministic for a cloud, size and seed.

params: epsilon = max(3 noise, spacing / 2), neighbor_radius = max(3 spacing, 8 noise), cluster_epsilon =
(2.5 spacing)^2 (squared), min_points = max(80, points / 5000) (at most points / 20, at least
3), sampling "local"; pass it to segment_planes as it is or with changes.
stats: spacing, noise, sample_size_used, seed, seconds.
)doc";

// When neighbor_radius is unset, normal_radius2 uses epsilon itself as the squared radius, so the
// default 0.03 gives a normal radius of about 0.17.
constexpr const char* kSegmentPlanesDoc =
    R"doc(segment_planes(coords, normals=None, normal_mode="compute", params={}, progress=None) -> (labels, info)

Extracts planes one after another: three random active points define a candidate, its
support is the active points within epsilon of it whose normals are within
normal_threshold_deg of its normal, the adaptive iteration limit follows the best support,
and the winner is cut to its largest connected cluster and refitted. Deterministic for a seed.

params: epsilon (0.03; plane distance, and the *squared* radius of the normals unless
neighbor_radius is set), min_points (100), normal_threshold_deg (25), cluster_epsilon (-1:
epsilon; a squared radius), probability (0.01), max_iterations_per_plane (5000), seed (0),
sampling ("global": the three points are drawn from all active points; "local": the second
and third from an octree cell around the first, at a scale drawn from the whole cloud down
to cells of about min_points / 2 points, so small planes are found as easily as large ones;
the adaptive iteration limit follows the chance of that draw), neighbor_radius (unset; a
plain distance for the normal estimation), num_threads (0: every core; normals and scoring
run in parallel, the result is the same for any count). Out-of-range values are clamped; a
value of the wrong type raises RuntimeError, an unknown sampling RuntimeError
"sampling must be 'global' or 'local'".
Rows with NaN or inf coordinates never join a plane and keep -1.
progress: a quarvo.Progress; a cancel request stops the search within a few iterations and
the planes found so far are returned with info["cancelled"] True.
Returns int32 labels (-1: no plane) and info with num_points, num_planes, num_unassigned,
elapsed_seconds, cancelled and planes (dicts with centroid, normal, d, size, rms: RMS
distance of the members to the plane, extent: length and width of the smallest rectangle in
the plane around the members).
)doc";

}  // namespace

// Registers the log lines, the progress class with its four extra readers, the key tuple and the
// two functions.
PYBIND11_MODULE(quarvo, m) {
  m.doc() = "Plane-only RANSAC segmentation";
  bindings::bind_log_lines(m);
  auto progress = bindings::bind_progress<QuarvoProgressState>(
      m, "_QuarvoProgress", "Progress of a quarvo call: counters, a cancel request, the stage text and plane counts.");
  progress.def("stage", &QuarvoProgressState::stage, "The current stage text.")
      .def("planes_found", &QuarvoProgressState::planes_found, "Planes accepted so far.")
      .def("active_points_remaining", &QuarvoProgressState::active_points_remaining, "Points no plane has taken.")
      .def("current_best_support", &QuarvoProgressState::current_best_support, "Inliers of the best candidate.");
  // A default QuarvoParams is made only so the visitor can name its fields: PARAM_KEYS lists the
  // keys in the order visit_quarvo_params visits them.
  QuarvoParams defaults;
  m.attr("PARAM_KEYS") = bindings::key_tuple([&](auto&& visit) { visit_quarvo_params(defaults, visit); });
  m.def("segment_planes", &segment_planes, py::arg("coords"), py::arg("normals") = py::none(),
        py::arg("normal_mode") = "compute", py::arg("params") = py::dict(), py::arg("progress") = py::none(),
        kSegmentPlanesDoc);
  m.def("propose_params", &propose_params, py::arg("coords"), py::arg("sample_size") = 50000, py::arg("seed") = 0,
        kProposeParamsDoc);
}
