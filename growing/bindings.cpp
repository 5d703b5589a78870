// Python module tessel: planar region growing.
#include "common/bindings.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "common/progress.hpp"
#include "common/spatial_order.hpp"
#include "growing/estimate.hpp"
#include "growing/grow_params.hpp"
#include "growing/pipeline.hpp"
#include "growing/propose.hpp"
#include "growing/region_growing.hpp"
#include "growing/stages.hpp"
#include "growing/thinning.hpp"

PLANESEG_INITIALISED_ONLY(planeseg::SeededGrowerSession)

namespace py = pybind11;
using namespace planeseg;
using planeseg::bindings::FloatArray;
using planeseg::bindings::read_key;

namespace {

// Reads every field that visit_grow_params names from d through read_key, and clamps only once all
// keys are in. The result is therefore the parameter set in effect. The SeededGrower constructor,
// the plan, segment-options and reassignment bindings all read growth keys through this function.
GrowParams read_grow_params(const py::dict& d) {
  GrowParams p;
  visit_grow_params(p, [&d](const char* key, auto& field) { read_key(d, key, field); });
  clamp_grow_params(p);
  return p;
}

/// The parameters in effect after reading and clamping, alpha back in degrees.
py::dict grow_params_dict(GrowParams p) {
  // Walks the same visitor as read_grow_params, so the keys written here are exactly the keys that
  // function reads. The visitor works on the copy p, not on the session's parameters.
  py::dict d;
  visit_grow_params(p, [&d](const char* key, const auto& field) { d[key] = field; });
  return d;
}

// Order matters. The coords array is checked and copied first, then the parameters are read, then
// the normal mode and array are loaded. All of these touch Python objects and so run while the GIL
// is held. A bad params dict is therefore reported before any problem with the normals.
std::unique_ptr<SeededGrowerSession> make_seeded_grower(const FloatArray& coords,
                                                        const bindings::OptionalFloatArray& normals,
                                                        const std::string& normal_mode, const py::dict& params) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  const GrowParams grow_params = read_grow_params(params);
  const NormalMode mode = bindings::load_normals(normal_mode, normals, cloud);

  // From here on only C++ data is used, so other Python threads can run during construction and
  // normal estimation. The GIL comes back when release leaves scope at the end of the function,
  // before pybind11 takes ownership of the returned unique_ptr.
  py::gil_scoped_release release;
  auto session = std::make_unique<SeededGrowerSession>(std::move(cloud), grow_params);
  // Only the compute mode estimates normals here. The other modes keep whatever load_normals did
  // to cloud before it was moved into the session.
  if (mode == NormalMode::Compute) session->estimate_normals();
  return session;
}

bindings::LabelsAndStats grow(const SeededGrowerSession& session, uint32_t seed_index) {
  // Declared outside the block so that the result outlives the GIL-free scope. The NumPy
  // conversion below needs the GIL again.
  SeededGrowth growth;
  {
    py::gil_scoped_release release;
    // The growth itself runs without the GIL. Leaving the braces takes the GIL back before any
    // Python object is built.
    growth = session.grow(seed_index);
  }
  // Member indices fit int32: a cloud never holds 2^31 points.
  const std::vector<int32_t> members(growth.members.begin(), growth.members.end());
  // The int32 copy above is what NumPy receives, so indices has dtype int32 whatever type
  // growth.members holds.
  py::array_t<int32_t> indices = bindings::to_numpy(members);
  py::dict info;
  info["seed_index"] = seed_index;
  info["num_points"] = growth.members.size();
  info["accepted"] = growth.accepted;
  // The Python result is the pair (indices, info). When a seed is rejected, indices is empty and
  // info carries accepted False.
  return py::make_tuple(indices, info);
}

// params feeds two visitors: the growth keys and the segment-level keys. Each of chunking and
// merge feeds its own group, which is clamped after reading. The segment-level keys get no clamp
// here. segment_chunk and reconcile_chunks pass empty dicts for the groups they do not use.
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
  // Rows come from integer division. For example, six values with three columns give two rows of
  // three, and six values with one column give six rows.
  const py::ssize_t rows = static_cast<py::ssize_t>(values.size() / columns);
  // One column yields a 1-D array of shape (rows,) rather than (rows, 1), so keys such as d and
  // rms reach Python as plain vectors.
  py::array_t<double> out =
      columns == 1 ? py::array_t<double>(rows) : py::array_t<double>({rows, py::ssize_t(columns)});
  // A freshly built array_t is C-contiguous, so one memcpy lays the row-major values out
  // correctly. The copy is skipped for an empty table.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

// Every field becomes a K-row array. The plane offset is stored under the key d, and num_points
// keeps the element type that to_numpy gives it rather than becoming float64.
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
  // The coords check and copy run before the option dicts are read, so a malformed coords array is
  // reported first.
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  SegmentOptions options = read_segment_options(params, chunking, merge);
  // Only the UseProvided mode reads the normals argument. In every other mode the array passed as
  // normals is never looked at here.
  options.provided_normals = parse_normal_mode(normal_mode) == NormalMode::UseProvided;
  if (options.provided_normals) {
    // Announced before the normals are read, so a missing or malformed array is reported after it.
    print_tessel_line("Stage 1/6: using provided normals...");
    // This runs with the GIL still held, because it reads the Python normals array. It fills the
    // cloud before the cloud is moved into the pipeline.
    bindings::load_provided_normals(normals, cloud);
  }

  SegmentResult result;
  {
    py::gil_scoped_release release;
    // The cloud is moved in and not used afterwards. progress may be null, since pybind11 turns
    // the None default into a null pointer.
    result = segment_planar_regions_thinned(std::move(cloud), options, progress);
  }
  py::dict stats;
  // This is the number of labels in the result, not the number of finite points.
  stats["num_points"] = result.labels.size();
  stats["num_chunks"] = result.num_chunks;
  stats["num_regions_pre_merge"] = result.num_regions_pre_merge;
  stats["num_regions_post_merge"] = result.num_regions_post_merge;
  stats["num_unassigned"] = result.num_unassigned;
  stats["elapsed_seconds"] = result.elapsed_seconds;
  stats["cancelled"] = result.cancelled;
  // The plane table is converted with the GIL held, after the GIL-free block has closed.
  stats["planes"] = planes_dict(result.planes);
  return py::make_tuple(bindings::to_numpy(result.labels), stats);
}

using IdArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using LabelArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// The same read-then-clamp sequence that read_segment_options applies to chunking, kept separate
// for plan_chunk_grid, which needs no other option group.
ChunkingOptions read_chunking(const py::dict& chunking) {
  ChunkingOptions o;
  visit_chunking_options(o, [&chunking](const char* key, auto& field) { read_key(chunking, key, field); });
  clamp_chunking_options(o);
  return o;
}

// Accepts any Python sequence that pybind11 can cast to a float vector. A wrong length, for
// example two numbers, raises the runtime_error, and a non-numeric value fails in the cast itself.
Vec3f vec3_of(const py::handle& values) {
  const auto v = values.cast<std::vector<float>>();
  if (v.size() != 3) throw std::runtime_error("a plan value must hold three numbers");
  return {v[0], v[1], v[2]};
}

// Python lists are used rather than arrays, so the plan stays plain Python data that vec3_of can
// read back.
py::list list_of(const Vec3f& v) { return py::cast(std::vector<float>{v.x, v.y, v.z}); }

/// The plan dictionary of a chunk grid; read back by grid_of.
py::dict plan_dict(const ChunkGrid& g, float ring) {
  // ring is stored next to the grid because ChunkGrid carries no field for it. chunk_roles,
  // segment_chunk and reassign read the values back through grid_of or directly from the dict.
  py::dict d;
  d["box_min"] = list_of(g.box.min);
  d["box_max"] = list_of(g.box.max);
  d["cell_size"] = list_of({g.sizes[0], g.sizes[1], g.sizes[2]});
  // Counts are written as unsigned integers. grid_of raises any zero back to one on the way in.
  d["counts"] = py::cast(std::vector<uint32_t>{g.counts[0], g.counts[1], g.counts[2]});
  d["margin"] = g.margin;
  d["ring"] = ring;
  return d;
}

ChunkGrid grid_of(const py::dict& plan) {
  // All six keys are required before anything is read, including ring, which grid_of itself never
  // reads. A plan missing any key therefore fails the same way in every binding.
  for (const char* key : {"box_min", "box_max", "cell_size", "counts", "margin", "ring"})
    if (!plan.contains(key)) throw std::runtime_error("plan misses a key of plan_chunk_grid");
  ChunkGrid g;
  g.box.min = vec3_of(plan["box_min"]);
  g.box.max = vec3_of(plan["box_max"]);
  // lo is a second copy of the box's low corner that plan_dict does not write. It is rebuilt from
  // box_min here so that both copies agree.
  g.lo[0] = g.box.min.x, g.lo[1] = g.box.min.y, g.lo[2] = g.box.min.z;
  const Vec3f sizes = vec3_of(plan["cell_size"]);
  g.sizes[0] = sizes.x, g.sizes[1] = sizes.y, g.sizes[2] = sizes.z;
  const auto counts = plan["counts"].cast<std::vector<uint32_t>>();
  if (counts.size() != 3) throw std::runtime_error("a plan value must hold three numbers");
  // A count of zero is raised to one. For example, counts [0, 2, 3] become [1, 2, 3], so every
  // axis has at least one cell.
  for (int a = 0; a < 3; ++a) g.counts[a] = std::max<uint32_t>(counts[a], 1);
  g.margin = plan["margin"].cast<float>();
  return g;
}

GridCell cell_of(const std::array<uint32_t, 3>& cell, const ChunkGrid& g) {
  // Each index is checked against the counts after clamping. With counts [2, 1, 1], only x 0 or 1
  // with y and z 0 passes.
  for (int a = 0; a < 3; ++a)
    if (cell[a] >= g.counts[a]) throw std::runtime_error("cell outside the plan's grid");
  return GridCell{cell[0], cell[1], cell[2]};
}

py::dict plan_chunk_grid_binding(const std::array<float, 3>& box_min, const std::array<float, 3>& box_max,
                                 uint64_t num_points, const py::dict& params, const py::dict& chunking) {
  // Only epsilon and the ring distance come from the growth parameters. Other growth keys in
  // params affect the plan only through ring_distance.
  const GrowParams grow = read_grow_params(params);
  // num_points arrives as a 64-bit Python integer and is narrowed to size_t for the planner.
  const ChunkGrid g = plan_chunk_grid({box_min[0], box_min[1], box_min[2]}, {box_max[0], box_max[1], box_max[2]},
                                      static_cast<std::size_t>(num_points), grow.epsilon, read_chunking(chunking));
  return plan_dict(g, ring_distance(grow));
}

py::array_t<uint8_t> chunk_roles_binding(const py::dict& plan, const std::array<uint32_t, 3>& cell,
                                         const FloatArray& coords) {
  bindings::check_point_array(coords, "coords");
  std::vector<Vec3f> points;
  bindings::copy_point_array(coords, "coords", points);
  // The plan is read after the coords are copied and before the GIL is released, because grid_of
  // and the ring cast touch Python objects.
  const ChunkGrid g = grid_of(plan);
  const GridCell c = cell_of(cell, g);
  const float ring = plan["ring"].cast<float>();
  // The array is sized up front so that the GIL-free loop writes each row by index and allocates
  // nothing.
  std::vector<uint8_t> roles(points.size());
  {
    py::gil_scoped_release release;
    // Each row's role depends only on its own point, the grid, the cell and the ring, so the order
    // of the rows does not matter.
    for (std::size_t k = 0; k < points.size(); ++k) roles[k] = chunk_role(g, c, points[k], ring);
  }
  return bindings::to_numpy(roles);
}

std::vector<Vec3f> vec3_rows(const py::array_t<float, py::array::c_style | py::array::forcecast>& a, const char* name) {
  // An array with no elements returns no rows before any shape check, so an empty array of any
  // shape counts as zero rows.
  std::vector<Vec3f> out;
  if (a.size() == 0) return out;
  bindings::check_point_array(a, name);
  bindings::copy_point_array(a, name, out);
  return out;
}

py::array_t<float> rows_array(const std::vector<Vec3f>& v) {
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(v.size()), 3};
  // The shape is (n, 3) even when n is 0, which vec3_rows then reads back as no rows.
  py::array_t<float> out(shape);
  float* data = out.mutable_data();
  // Each row is written as x, y, z at offsets 3k, 3k+1 and 3k+2 of the C-contiguous buffer.
  for (std::size_t k = 0; k < v.size(); ++k) data[3 * k] = v[k].x, data[3 * k + 1] = v[k].y, data[3 * k + 2] = v[k].z;
  return out;
}

/// An (R,10) float64 array of moment records (also for R = 0).
py::array_t<double> sums_array(const std::vector<double>& sums) {
  // For example, 30 doubles give a (3, 10) array, and no doubles give (0, 10).
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(sums.size() / kSumsWidth),
                                       static_cast<py::ssize_t>(kSumsWidth)};
  py::array_t<double> out(shape);
  if (!sums.empty()) std::memcpy(out.mutable_data(), sums.data(), sums.size() * sizeof(double));
  return out;
}

py::dict segment_chunk_binding(const FloatArray& coords, const IdArray& ids, const py::dict& plan,
                               const std::array<uint32_t, 3>& cell, const py::dict& params) {
  bindings::check_point_array(coords, "coords");
  // ids must be one-dimensional and as long as coords, because the k-th id labels the k-th row.
  if (ids.ndim() != 1 || ids.shape(0) != coords.shape(0)) throw std::runtime_error("ids must hold one id per row");
  std::vector<Vec3f> points;
  bindings::copy_point_array(coords, "coords", points);
  // The forcecast, c_style IdArray guarantees a contiguous int64 buffer, so the plain pointer
  // range copies every id.
  const std::vector<int64_t> all_ids(ids.data(), ids.data() + ids.shape(0));
  const ChunkGrid g = grid_of(plan);
  const GridCell c = cell_of(cell, g);
  const float ring = plan["ring"].cast<float>();
  // Only params is read. The empty dicts leave chunking and merge at what read_key gives for
  // absent keys, and this binding uses neither.
  SegmentOptions options = read_segment_options(params, py::dict(), py::dict());

  PointCloud local;
  std::vector<int64_t> local_ids;
  std::vector<uint8_t> roles;
  ChunkSegment segment;
  std::vector<uint8_t> near_border;
  {
    py::gil_scoped_release release;
    std::vector<Vec3f> kept;
    std::vector<int64_t> kept_ids;
    std::vector<uint8_t> kept_roles;
    for (std::size_t k = 0; k < points.size(); ++k) {
      // Role 0 marks a point the chunk does not need. Such rows are dropped before ordering, so
      // they cannot affect the result.
      const uint8_t role = chunk_role(g, c, points[k], ring);
      if (role == 0) continue;
      kept.push_back(points[k]);
      kept_ids.push_back(all_ids[k]);
      kept_roles.push_back(role);
    }
    // The points, ids and roles are gathered with the same permutation, so index k refers to one
    // point in all three vectors afterwards.
    const std::vector<uint32_t> order = canonical_order(kept, kept_ids, g.box);
    local.coords = gather(kept, order);
    local_ids = gather(kept_ids, order);
    roles = gather(kept_roles, order);
    // A max_threads of 0 means one thread per hardware thread. hardware_concurrency may itself
    // report 0, so the max below keeps at least one worker.
    const unsigned threads = options.max_threads ? options.max_threads : std::thread::hardware_concurrency();
    // A default CancelToken and ExtractionProgress are passed because this binding takes no Python
    // progress object.
    segment = segment_chunk_points(local, roles, options, g.id(c), std::max(1u, threads), CancelToken(),
                                   ExtractionProgress(), true);
    // This is computed inside the GIL-free block, since it reads only C++ data.
    near_border.resize(roles.size());
    for (std::size_t k = 0; k < roles.size(); ++k)
      near_border[k] = (roles[k] & kRoleHome) && g.reach(local.coords[k], ring).cells() > 1;
  }
  std::vector<int64_t> home_ids, claim_ids, near_ids;
  std::vector<int32_t> home_labels, claim_regions, near_labels;
  std::vector<Vec3f> near_coords;
  for (std::size_t k = 0; k < roles.size(); ++k) {
    const int32_t l = segment.labels[k];
    // Every home point is reported, labelled or not, so the home lists together cover the chunk's
    // own cell.
    if (roles[k] & kRoleHome) {
      home_ids.push_back(local_ids[k]);
      home_labels.push_back(l);
      // near_leftover may be empty, and the emptiness check keeps it from being indexed then. The
      // same home point is never added twice, because both conditions feed one push.
      if (near_border[k] || (!segment.near_leftover.empty() && segment.near_leftover[k])) {
        near_ids.push_back(local_ids[k]);
        near_labels.push_back(l);
        near_coords.push_back(local.coords[k]);
      }
    }
    // Claims collect labelled points that carry the overlap bit, whether or not they are home
    // points. Reconciliation matches these across chunks by id.
    if (l >= 0 && (roles[k] & kRoleOverlap)) {
      claim_ids.push_back(local_ids[k]);
      claim_regions.push_back(l);
    }
  }
  std::vector<Vec3f> centroid, normal;
  // Centroids and normals follow the region order, so row r of each array belongs to label r in
  // home_labels and claim_regions.
  for (const auto& r : segment.regions) centroid.push_back(r.centroid), normal.push_back(r.normal);
  py::dict d;
  d["home_ids"] = bindings::to_numpy(home_ids);
  d["home_labels"] = bindings::to_numpy(home_labels);
  d["centroid"] = rows_array(centroid);
  d["normal"] = rows_array(normal);
  d["sums"] = sums_array(segment.home_sums);
  d["claim_ids"] = bindings::to_numpy(claim_ids);
  d["claim_regions"] = bindings::to_numpy(claim_regions);
  d["near_ids"] = bindings::to_numpy(near_ids);
  d["near_labels"] = bindings::to_numpy(near_labels);
  d["near_coords"] = rows_array(near_coords);
  // This counts the kept rows (role not 0), not all the rows passed in.
  d["num_points"] = roles.size();
  d["attempts"] = segment.attempts;
  d["failed"] = segment.failed;
  d["regions"] = segment.regions.size();
  return d;
}

std::vector<double> sums_rows(const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
  // An empty array is accepted whatever its shape. Anything else must have exactly kSumsWidth
  // columns.
  if (a.size() != 0 && (a.ndim() != 2 || a.shape(1) != static_cast<py::ssize_t>(kSumsWidth)))
    throw std::runtime_error("sums must be an (R,10) array");
  // The forcecast, c_style array is contiguous, so its buffer copies out as flat row-major
  // records.
  return std::vector<double>(a.data(), a.data() + a.size());
}

py::dict reconcile_chunks_binding(const py::list& chunks, const py::dict& params, const py::dict& merge) {
  const SegmentOptions options = read_segment_options(params, py::dict(), merge);
  std::vector<ChunkSummary> summaries;
  summaries.reserve(chunks.size());
  for (const auto& item : chunks) {
    // Each chunk entry must be a dict, and the key lookups below raise when a key is absent.
    const py::dict c = item.cast<py::dict>();
    ChunkSummary s;
    s.centroid = vec3_rows(c["centroid"].cast<FloatArray>(), "centroid");
    s.normal = vec3_rows(c["normal"].cast<FloatArray>(), "normal");
    s.home_sums = sums_rows(c["sums"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    const IdArray ids = c["claim_ids"].cast<IdArray>();
    const LabelArray regions = c["claim_regions"].cast<LabelArray>();
    // Every per-region array must describe the same R regions: R normals, R centroids and R x
    // kSumsWidth sums. The two claim arrays must also pair up one to one.
    if (s.normal.size() != s.centroid.size() || s.home_sums.size() != s.centroid.size() * kSumsWidth ||
        ids.size() != regions.size())
      throw std::runtime_error("chunk summary arrays disagree in length");
    for (py::ssize_t k = 0; k < ids.size(); ++k) {
      const int32_t r = regions.data()[k];
      // A claim must name one of this chunk's regions. For example, with three regions only 0, 1
      // and 2 pass, and a negative value is rejected.
      if (r < 0 || static_cast<std::size_t>(r) >= s.centroid.size())
        throw std::runtime_error("claim region out of range");
      s.claims.emplace_back(ids.data()[k], static_cast<uint32_t>(r));
    }
    // The summaries keep the order of the input list. This is the chunk order that the first
    // offsets of the result are counted in.
    summaries.push_back(std::move(s));
  }
  Reconciled r;
  {
    py::gil_scoped_release release;
    // Only the merge options and epsilon steer reconciliation. The growth keys other than epsilon
    // are read but not used here.
    r = reconcile_chunks(summaries, options.merge, options.grow.epsilon);
  }
  std::vector<Vec3f> centroid, normal;
  for (const auto& region : r.regions) centroid.push_back(region.centroid), normal.push_back(region.normal);
  py::dict d;
  // first[c] is where chunk c's regions begin in the global numbering, and merged maps each global
  // id to its merged region.
  d["first"] = bindings::to_numpy(r.first);
  d["merged"] = bindings::to_numpy(r.merged);
  d["centroid"] = rows_array(centroid);
  d["normal"] = rows_array(normal);
  d["sums"] = sums_array(r.sums);
  return d;
}

py::array_t<int32_t> reassign_leftovers_binding(const FloatArray& coords, const IdArray& ids, const LabelArray& labels,
                                                const py::dict& plan, const py::dict& regions, const py::dict& params,
                                                int32_t first_cluster_label) {
  bindings::check_point_array(coords, "coords");
  const py::ssize_t n = coords.shape(0);
  // ids and labels must both be 1-D and as long as coords. One length is checked for all three
  // arrays.
  if (ids.ndim() != 1 || ids.shape(0) != n || labels.ndim() != 1 || labels.shape(0) != n)
    throw std::runtime_error("ids and labels must hold one value per row");
  std::vector<Vec3f> points;
  bindings::copy_point_array(coords, "coords", points);
  const std::vector<int64_t> all_ids(ids.data(), ids.data() + n);
  const std::vector<int32_t> all_labels(labels.data(), labels.data() + n);
  const ChunkGrid g = grid_of(plan);
  const GrowParams grow = read_grow_params(params);
  std::vector<PlaneRegion> planes;
  {
    const std::vector<Vec3f> centroid = vec3_rows(regions["centroid"].cast<FloatArray>(), "centroid");
    const std::vector<Vec3f> normal = vec3_rows(regions["normal"].cast<FloatArray>(), "normal");
    if (centroid.size() != normal.size()) throw std::runtime_error("region arrays disagree in length");
    // The third member of each PlaneRegion is left value-initialised. Only the centroid and normal
    // come from the regions dict.
    for (std::size_t r = 0; r < centroid.size(); ++r) planes.push_back({centroid[r], normal[r], {}});
  }
  std::vector<double> sums =
      sums_rows(regions["sums"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
  // The sums must hold one kSumsWidth record per region described by the centroids and normals.
  if (sums.size() != planes.size() * kSumsWidth) throw std::runtime_error("region arrays disagree in length");
  // Only the upper bound is checked. Any negative label is a leftover and is normalised further
  // down.
  for (int32_t l : all_labels)
    if (l >= static_cast<int32_t>(planes.size())) throw std::runtime_error("label out of range of the regions");

  std::vector<int32_t> out(static_cast<std::size_t>(n));
  {
    py::gil_scoped_release release;
    // The canonical order is computed over the plan's box with ids breaking ties, so the
    // reassignment does not depend on the order of the rows.
    const std::vector<uint32_t> order = canonical_order(points, all_ids, g.box);
    PointCloud cloud;
    cloud.coords = gather(points, order);
    std::vector<int32_t> local = gather(all_labels, order);
    // Any negative label becomes -1. For example, -5 and -1 both enter the reassignment as -1.
    for (int32_t& l : local) l = l < 0 ? -1 : l;
    // The index is built on the reordered cloud, so its point numbers match the positions in
    // local.
    const SpatialIndex index(cloud);
    reassign_neighbourhood(cloud, index, local, planes, sums, grow, first_cluster_label);
    // scatter_back undoes the permutation, so out[k] is the new label of input row k.
    out = scatter_back(local, order);
  }
  return bindings::to_numpy(out);
}

using Estimate = py::typing::Tuple<float, uint32_t, float, bindings::StatsDict>;

Estimate estimate_parameters_binding(const FloatArray& coords, uint32_t sample_size, uint32_t seed) {
  PointCloud cloud;
  bindings::check_point_array(coords, "coords");
  bindings::copy_point_array(coords, "coords", cloud.coords);
  ParameterEstimate e;
  {
    py::gil_scoped_release release;
    // Estimation runs without the GIL. Leaving the braces takes the GIL back before stats is
    // filled.
    e = planeseg::estimate_parameters(cloud, sample_size, seed);
  }
  py::dict stats;
  stats["sample_size_used"] = e.sample_size_used;
  // A cloud with nothing to estimate reports zeros and leaves out the seed key. The returned tuple
  // still carries e's epsilon, tau and alpha.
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
  // The order of the tuple, epsilon, tau, alpha_deg and then stats, is the order the Estimate type
  // declares.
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
  // When the proposal sets no radius, the radius reported is sqrt(epsilon), because epsilon is a
  // squared distance. For example, epsilon 0.04 gives 0.2.
  params["neighbor_radius"] = g.neighbor_radius.value_or(std::sqrt(g.epsilon));
  params["epsilon"] = g.epsilon;
  params["epsilon_multiplier"] = g.epsilon_multiplier;
  params["tau"] = g.tau;
  // alpha is held in radians and turned back into the degrees that the params dict reads.
  params["alpha_deg"] = radians_to_degrees(g.alpha);
  params["max_dist_from_cent"] = g.max_dist_from_cent;
  // planes_only and stable_seeds are always proposed as True, whatever the cloud.
  params["planes_only"] = true;
  params["seed"] = seed;
  params["thinning_voxel"] = proposal.thinning_voxel;
  params["noise"] = proposal.noise;
  params["min_plane_rms"] = proposal.min_plane_rms;
  params["stable_seeds"] = true;
  const CloudMeasure& m = proposal.measure;
  py::dict stats;
  stats["spacing"] = m.spacing;
  // The reported noise is the larger of the nearest-neighbour noise and the cell noise. The
  // nearest one also appears on its own as noise_nearest.
  stats["noise"] = std::max(m.noise, proposal.cell_noise);
  stats["noise_nearest"] = m.noise;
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
  // try_chunk_statuses can fail to get the statuses. An empty list is then returned rather than
  // waiting.
  if (!progress.try_chunk_statuses(statuses)) return out;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const ChunkStatus& s = statuses[i];
    py::dict entry;
    // The position in the statuses vector serves as the chunk number.
    entry["chunk"] = i;
    entry["attempts"] = s.attempts;
    entry["regions"] = s.regions;
    entry["remaining"] = s.remaining;
    entry["fail_rate"] = s.fail_rate;
    entry["fail_threshold"] = s.fail_threshold;
    // phase is converted to a plain int, so Python sees its numeric value.
    entry["phase"] = static_cast<int>(s.phase);
    entry["points"] = s.points;
    out.append(entry);
  }
  return out;
}

// These strings become the Python __doc__ of the bound functions and class. pybind11 receives them
// as the last argument of each def.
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
to nearby regions or, globally, grouped into clusters with labels of their own. The labels do
not depend on the order of the rows: with a seed, permuted rows get the permuted labels.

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
giving up a label's farthest points first, takes every region as at least that rough and
merges touching planes while their union is within twice it), min_plane_rms (0: planes_only
drops labels whose RMS is under it, the layers of identical depth of a camera that quantises
depth), stable_seeds (False; True takes the seeds in a fixed random order of the points, keyed
by the cube around each point, instead of drawing them by position in the available set, so a
small change or a scaling of the cloud changes the seeds only locally) and thinning_voxel (0: off; a cube side: the cloud
is segmented thinned to one point per cube (its lowest by x, then y, then z), and every other point takes its cube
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
a hundred, but at least 5,000 points or all of them (rows with NaN or inf are ignored), so it
works in any unit: spacing (median radius of the 16 nearest distinct positions, a
point stored several times counting once, scaled to the spacing of an even planar grid),
spacing_upper (the same at the 90th percentile: the sparse parts of an uneven scan),
noise_nearest (RMS distance to the plane of the 16 nearest points, lower quartile of the
sample, so trees and edges do not count; neighbourhoods along a single scan line are left
out) and noise (the scan's noise at the scale planes_only judges planes at: in cubes of
twice the neighbour radius, anchored at the cloud's minimum corner, the RMS distance to the
plane refitted without the points beyond 3 x 1.4826 median absolute distances, lower
quartile over the sampled points, cubes of under 8 such points or along a line left out; at
least noise_nearest). Deterministic for a cloud, sample size and seed.

params: epsilon = max(spacing_upper, 3 noise_nearest) (the split voxel 1.1547 epsilon bridges
the sparse gaps), neighbor_radius = 4 spacing, epsilon_multiplier such that the plane
tolerance epsilon * epsilon_multiplier is max(4 noise_nearest, spacing / 10), at most 3 epsilon,
tau = max(80, points / 5000), alpha_deg 27, max_dist_from_cent = twice the cloud's
diagonal, planes_only True, seed, stable_seeds True, noise = max(noise, spacing / 40),
min_plane_rms = a tenth of noise_nearest, and thinning_voxel = neighbor_radius x sqrt(pi / 512), under the spacing, so that
a query on a surface returns at most about 512 points however dense the scan is there. A cloud that cannot be measured (no, one or only
identical points) gets the defaults with neighbor_radius sqrt(epsilon), noise, min_plane_rms
and thinning_voxel 0. Override single keys before passing it on.
stats: spacing, noise, noise_nearest, spacing_upper, extent (diagonal of the box of the finite points),
finite_points, sample_size_used, seed, seconds.
)doc";

constexpr const char* kGrowDoc = R"doc(grow(seed_index) -> (indices, info)

Grows the region of one seed over all points. Returns the member indices (int32,
ascending) and {"seed_index", "num_points", "accepted"}. A seed that fails the seed
gate, or a region smaller than tau, gives an empty array with accepted False.
Raises RuntimeError("seed_index out of range") when seed_index >= N.
)doc";

constexpr const char* kPlanDoc =
    R"doc(plan_chunk_grid(box_min, box_max, num_points, params={}, chunking={}) -> dict

The chunk grid segment_planar_regions would cut a cloud into whose finite points span
[box_min, box_max] (float32 corners) and number num_points: keys box_min and box_max (the box
widened by 0.001), cell_size, counts (cells per axis), margin (epsilon * overlap_factor) and
ring (the neighbour radius and a little more: how far beyond the margin a chunk's local cloud
reaches). Chunk (x, y, z) for every cell below counts; cells without points have no regions.
)doc";

constexpr const char* kRolesDoc = R"doc(chunk_roles(plan, cell, coords) -> roles

Role flags (uint8, one per row) of points in the chunk of cell: 1 in its local cloud, 2 a
member (within the margin), 4 a home point (in the cell), 8 a member of more than one chunk;
0 for points the chunk does not need.
)doc";

constexpr const char* kSegmentChunkDoc =
    R"doc(segment_chunk(coords, ids, plan, cell, params={}) -> dict

Segments one chunk from any rows that include its local cloud (rows with role 0 are ignored;
ids are int64 point ids, distinct, in any order). The points are put in the canonical order
(Morton code over the plan's box, ties by coordinates, then by id) first, so the result does
not depend on the order of the rows and equals the chunk of segment_planar_regions over the
whole cloud. Returns home_ids and home_labels (the chunk's label of each home point, -1 for
none), centroid and normal (R,3) and sums (R,10: count, sums of x, y, z, xx, xy, xz, yy, yz, zz
of each region's home points, float64), claim_ids and claim_regions (labelled points that other
chunks also segment), near_ids, near_coords and near_labels (home points near the cell's faces
or near an unlabelled home point: what the global reassignment needs from this chunk),
num_points, attempts, failed and regions.
)doc";

constexpr const char* kReconcileDoc = R"doc(reconcile_chunks(chunks, params={}, merge={}) -> dict

Reconciles segment_chunk results (dicts with centroid, normal, sums, claim_ids, claim_regions,
in chunk order: cells ascending by x, then y, then z): chunk c's region r has the global id
first[c] + r and the merged id merged[first[c] + r]; coplanar regions sharing points merge as
in segment_planar_regions. Returns first, merged, and the merged regions' centroid, normal
(R,3) and sums (R,10), their planes fitted from the added home moments.
)doc";

constexpr const char* kReassignDoc =
    R"doc(reassign_leftovers(coords, ids, labels, plan, regions, params={}, first_cluster_label=0) -> labels

The global leftover reassignment over a neighbourhood: every point with a negative label and
all points within the neighbour radius of one (more do no harm), with their merged labels.
regions is the reconcile_chunks dict (centroid, normal, sums). Leftovers join nearby regions
whose plane they lie close to; the rest become clusters labelled first_cluster_label, + 1, ...
Returns the new labels in the rows' order.
)doc";

}  // namespace

PYBIND11_MODULE(tessel, m) {
  m.doc() = "Planar region growing module";
  // Registers the log-line helpers of the common bindings on this module before any function is
  // bound.
  bindings::bind_log_lines(m);

  // The progress class is registered before segment_planar_regions, whose progress argument is
  // typed as TesselProgressState.
  auto progress = bindings::bind_progress<TesselProgressState>(
      m, "_TesselProgress", "Progress of a tessel call: done/total counters, a cancel request and per-chunk statuses.");
  progress.def("chunk_statuses", &chunk_statuses,
               "Per-chunk dictionaries (chunk, attempts, regions, remaining, fail_rate, fail_threshold, "
               "phase, points); an empty list when a worker holds the lock at that moment. points is the "
               "chunk's size once its worker started (0 before), remaining the points its extraction "
               "has not yet assigned.");

  // A default-constructed options object only supplies the field references that the visitors
  // walk. Its values do not appear in the key tuples.
  SegmentOptions defaults;
  // Built from the same two visitors that read_segment_options applies to params, so PARAM_KEYS
  // lists exactly the keys read from params, growth keys first.
  m.attr("PARAM_KEYS") = bindings::key_tuple([&](auto&& visit) {
    visit_grow_params(defaults.grow, visit);
    visit_segment_keys(defaults, visit);
  });
  m.attr("CHUNKING_KEYS") =
      bindings::key_tuple([&](auto&& visit) { visit_chunking_options(defaults.chunking, visit); });
  m.attr("MERGE_KEYS") = bindings::key_tuple([&](auto&& visit) { visit_chunk_merge_options(defaults.merge, visit); });
  // The progress default is None, which reaches the C++ function as a null pointer.
  m.def("segment_planar_regions", &segment_planar_regions, py::arg("coords"), py::arg("normals") = py::none(),
        py::arg("normal_mode") = "compute", py::arg("params") = py::dict(), py::arg("chunking") = py::dict(),
        py::arg("merge") = py::dict(), py::arg("progress") = py::none(), kSegmentDoc);

  m.def("plan_chunk_grid", &plan_chunk_grid_binding, py::arg("box_min"), py::arg("box_max"), py::arg("num_points"),
        py::arg("params") = py::dict(), py::arg("chunking") = py::dict(), kPlanDoc);
  m.def("chunk_roles", &chunk_roles_binding, py::arg("plan"), py::arg("cell"), py::arg("coords"), kRolesDoc);
  m.def("segment_chunk", &segment_chunk_binding, py::arg("coords"), py::arg("ids"), py::arg("plan"), py::arg("cell"),
        py::arg("params") = py::dict(), kSegmentChunkDoc);
  m.def("reconcile_chunks", &reconcile_chunks_binding, py::arg("chunks"), py::arg("params") = py::dict(),
        py::arg("merge") = py::dict(), kReconcileDoc);
  m.def("reassign_leftovers", &reassign_leftovers_binding, py::arg("coords"), py::arg("ids"), py::arg("labels"),
        py::arg("plan"), py::arg("regions"), py::arg("params") = py::dict(), py::arg("first_cluster_label") = 0,
        kReassignDoc);

  m.def("estimate_parameters", &estimate_parameters_binding, py::arg("coords"), py::arg("sample_size") = 50000u,
        py::arg("seed") = 0u, kEstimateDoc);

  m.def("propose_params", &propose_params, py::arg("coords"), py::arg("sample_size") = 50000u, py::arg("seed") = 0u,
        kProposeDoc);

  // Construction goes through the make_seeded_grower factory, whose unique_ptr pybind11 adopts as
  // the holder of the Python object.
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
