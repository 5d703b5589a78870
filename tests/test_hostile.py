"""Hostile inputs against every entry point: each call returns a well-formed result or raises
the documented error, never crashes, hangs or reads out of bounds; inputs stay unchanged;
concurrent calls agree with serial ones."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import features
import mendolin
import quarvo
import tessel
from planeseg.scenes import room

SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, -1e-30, 1e30, -1e30, np.nan, np.inf, -np.inf, 3.4e38]
# Derandomized: the same examples on every run, so a verdict does not change by chance.
HOSTILE_SETTINGS = settings(max_examples=40, deadline=None, derandomize=True, database=None,
                            suppress_health_check=[HealthCheck.too_slow])


@st.composite
def clouds(draw, max_points=30):
    """Small clouds mixing ordinary values with NaN, inf, huge and tiny coordinates, and the
    degenerate shapes: one point, identical points, collinear points."""
    n = draw(st.integers(0, max_points))
    kind = draw(st.sampled_from(["mixed", "identical", "collinear", "ordinary"]))
    if kind == "identical":
        p = draw(hnp.arrays(np.float32, 3, elements=st.sampled_from(SPECIAL[:9])))
        return np.tile(p, (n, 1)).astype(np.float32)
    if kind == "collinear":
        t = draw(hnp.arrays(np.float32, n, elements=st.floats(-10, 10, width=32)))
        return np.c_[t, 2 * t, -t].astype(np.float32)
    elements = (st.sampled_from(SPECIAL) | st.floats(-5, 5, width=32)) if kind == "mixed" else st.floats(-5, 5,
                                                                                                      width=32)
    return draw(hnp.arrays(np.float32, (n, 3), elements=elements))


FLOAT_EXTREMES = st.sampled_from([0.0, -1.0, 1e-30, 1e30, np.nan, np.inf, 0.03, 1.0, 180.0])
INT_EXTREMES = st.sampled_from([0, 1, 2, 7, 2**31 - 1, 2**32 - 1])

GROW_FLOATS = ["epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average",
               "search_radius_approx", "alpha_deg", "confidence", "max_dist_from_cent", "seed_planarity_min",
               "seed_scattering_max", "failrate_threshold", "neighbor_radius"]
GROW_INTS = ["tau", "first_refit", "seed_min_neighbors", "failrate_window", "seed", "num_threads"]


def param_dicts(floats, ints):
    return st.fixed_dictionaries({}, optional={**{k: FLOAT_EXTREMES for k in floats},
                                               **{k: INT_EXTREMES for k in ints}})


def unless_cast_error(call):
    """call(), or None when a parameter value does not fit its type: the documented cast error."""
    try:
        return call()
    except RuntimeError as e:
        if not str(e).startswith("Unable to cast Python instance"):
            raise
        return None


def check_labels(labels, n, count):
    assert labels.dtype == np.int32 and labels.shape == (n,)
    assert labels.min(initial=-1) >= -1 and labels.max(initial=-1) < max(count, 0) + (count == 0)


@HOSTILE_SETTINGS
@given(coords=clouds(), params=param_dicts(GROW_FLOATS, GROW_INTS),
       chunking=st.fixed_dictionaries({}, optional={"enabled": st.booleans(), "target_points_per_chunk": INT_EXTREMES,
                                                    "overlap_factor": FLOAT_EXTREMES}))
def test_segment_planar_regions_survives(coords, params, chunking):
    params = {"num_threads": 2, **params}
    params["num_threads"] = min(params["num_threads"], 4)  # a thread per chunk: keep the count sane here
    result = unless_cast_error(lambda: tessel.segment_planar_regions(coords, params=params, chunking=chunking))
    if result is None:
        return
    labels, stats = result
    assert labels.dtype == np.int32 and labels.shape == (len(coords),)
    # ids above num_regions_post_merge go to leftover clusters, one id per cluster at most
    assert labels.min(initial=-1) >= -1 and labels.max(initial=-1) < stats["num_regions_post_merge"] + len(coords)
    assert stats["num_unassigned"] == int((labels < 0).sum())
    assert (labels[~np.isfinite(coords).all(axis=1)] == -1).all()


@HOSTILE_SETTINGS
@given(coords=clouds(), params=param_dicts(GROW_FLOATS, ["tau", "first_refit", "seed_min_neighbors"]),
       seed=st.integers(0, 40), zero_normals=st.booleans())
def test_seeded_grower_survives(coords, params, seed, zero_normals):
    normals = np.zeros_like(coords) if zero_normals else None
    grower = unless_cast_error(
        lambda: tessel.SeededGrower(coords, normals, "use_provided" if zero_normals else "compute", params))
    if grower is None:
        return
    if seed >= len(coords):
        with pytest.raises(RuntimeError, match="^seed_index out of range$"):
            grower.grow(seed)
        return
    members, info = grower.grow(seed)
    assert members.dtype == np.int32 and (np.diff(members) > 0).all()
    assert members.min(initial=0) >= 0 and members.max(initial=0) < len(coords)
    assert info["num_points"] == len(members)


@HOSTILE_SETTINGS
@given(coords=clouds(), sample=INT_EXTREMES, seed=INT_EXTREMES)
def test_estimate_parameters_survives(coords, sample, seed):
    epsilon, tau, alpha, info = tessel.estimate_parameters(coords, sample_size=min(sample, 100000), seed=seed)
    assert isinstance(tau, int) and tau >= 0 and isinstance(info, dict)
    assert np.isfinite(epsilon) and np.isfinite(alpha)


@HOSTILE_SETTINGS
@given(coords=clouds(), params=param_dicts(["epsilon", "normal_threshold_deg", "cluster_epsilon", "probability"],
                                           ["min_points", "seed"]),
       iterations=st.sampled_from([0, 1, 50]))
def test_segment_planes_survives(coords, params, iterations):
    result = unless_cast_error(
        lambda: quarvo.segment_planes(coords, params={**params, "max_iterations_per_plane": iterations}))
    if result is None:
        return
    labels, info = result
    check_labels(labels, len(coords), info["num_planes"])
    assert len(info["planes"]) == info["num_planes"]


@HOSTILE_SETTINGS
@given(coords=clouds(), params=param_dicts(["neighbor_radius", "planarity_threshold", "normal_angle_deg",
                                            "plane_distance_threshold"], ["min_contact_points", "min_region_size"]),
       data=st.data())
def test_merge_planar_regions_survives(coords, params, data):
    labels = data.draw(hnp.arrays(np.int64, len(coords), elements=st.sampled_from(
        [-2**31, -1, 0, 1, 5, 2**31 - 1])))
    result = unless_cast_error(lambda: mendolin.merge_planar_regions(coords, labels, params))
    if result is None:
        return
    out, stats = result
    check_labels(out, len(coords), stats["num_output_regions"])
    assert ((out < 0) == (labels < 0)).all()


@HOSTILE_SETTINGS
@given(coords=clouds(), inv_s=FLOAT_EXTREMES, radius=FLOAT_EXTREMES, voxel=FLOAT_EXTREMES, q=st.integers(0, 40))
def test_features_survive(coords, inv_s, radius, voxel, q):
    index = features.compute_voxel_hash(coords, inv_s)
    assert 0 <= len(index) <= len(coords)
    query = coords[q] if q < len(coords) else np.array([0.0, 0.0, 0.0], np.float32)
    found = features.get_neighbor_inds_radius(radius, query, voxel, index, coords)
    assert found.dtype == np.uint32 and len(np.unique(found)) == len(found)
    assert (found < len(coords)).all()
    eig, nrm = features.compute_pcd_features(radius, voxel, coords, index)
    assert eig.shape == nrm.shape == (len(coords), 3) and eig.dtype == np.float32


def test_fractional_and_wide_labels_are_refused():
    coords = np.zeros((3, 3), np.float32)
    for bad in (np.array([0.5, 1, 2]), np.array([0, 1, 2**31])):
        with pytest.raises(RuntimeError, match="labels must hold integer values within the int32 range"):
            mendolin.merge_planar_regions(coords, bad)


@pytest.mark.parametrize("call", ["tessel", "grower", "quarvo", "mendolin", "features"])
def test_wrong_dtypes_and_shapes_raise_documented_errors(call):
    run = {
        "tessel": lambda c: tessel.segment_planar_regions(c),
        "grower": lambda c: tessel.SeededGrower(c),
        "quarvo": lambda c: quarvo.segment_planes(c),
        "mendolin": lambda c: mendolin.merge_planar_regions(c, np.zeros(len(c), np.int32)),
        "features": lambda c: features.compute_voxel_hash(c, 1.0),
    }[call]
    for bad in (np.zeros((4, 2)), np.zeros((2, 3, 3)), np.zeros(6)):
        with pytest.raises(RuntimeError, match=r"must be a \(N,3\) float array"):
            run(bad)
    with pytest.raises(TypeError, match=r"^\w+\(\): incompatible (function|constructor) arguments"):
        run(np.array([["a", "b", "c"]]))


def layouts(array):
    """The same values as a strided view, a read-only array, a float64 and a Fortran copy."""
    wide = np.zeros((len(array), 2, *array.shape[1:]), array.dtype)
    wide[:, 0] = array
    frozen = array.copy()
    frozen.setflags(write=False)
    return [wide[:, 0], frozen, array.astype(np.float64), np.asfortranarray(array)]


@pytest.fixture(scope="module")
def room_arrays(make_room):
    """A 20,000-point room as float32 coordinates and int32 true labels: quick to call repeatedly."""
    scene = make_room(20_000, noise=0.003, seed=4)
    return scene.coords.astype(np.float32), scene.labels.astype(np.int32)


def test_array_layouts_give_the_same_results(room_arrays):
    coords, truth = room_arrays
    params = {"epsilon": 0.05, "seed": 3}
    want = tessel.segment_planar_regions(coords, params=params)[0]
    want_q = quarvo.segment_planes(coords, params={"epsilon": 0.02, "seed": 1})[0]
    want_m = mendolin.merge_planar_regions(coords, truth)[0]
    want_f = features.compute_pcd_features(0.1, 0.1, coords, features.compute_voxel_hash(coords, 10))[0]
    for view, labels in zip(layouts(coords), layouts(truth), strict=True):
        np.testing.assert_array_equal(tessel.segment_planar_regions(view, params=params)[0], want)
        np.testing.assert_array_equal(quarvo.segment_planes(view, params={"epsilon": 0.02, "seed": 1})[0], want_q)
        np.testing.assert_array_equal(mendolin.merge_planar_regions(view, labels)[0], want_m)
        np.testing.assert_array_equal(
            features.compute_pcd_features(0.1, 0.1, view, features.compute_voxel_hash(view, 10))[0], want_f)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_one_point_far_out_leaves_the_plane_found(axis):
    # A box of 1e30 over cells a fraction of a unit wide: the cell counts must not overflow.
    grid = np.stack(np.meshgrid(np.arange(30) * 0.03, np.arange(30) * 0.03), -1).reshape(-1, 2)
    far = np.zeros((1, 3))
    far[0, axis] = 1e30
    coords = np.vstack([np.c_[grid, np.zeros(len(grid))], far]).astype(np.float32)
    members, info = tessel.SeededGrower(coords, None, "compute", {}).grow(0)
    assert info["accepted"] and len(members) == len(grid)
    plane_labels = [tessel.segment_planar_regions(coords, params={"seed": 0})[0][:-1],
                    quarvo.segment_planes(coords, params={"seed": 0})[0][:-1]]
    for labels in plane_labels:
        assert (labels >= 0).all() and len(np.unique(labels)) == 1


def test_inputs_are_never_modified(room_arrays):
    coords, truth = room_arrays
    normals = np.tile(np.float32([0, 0, 1]), (len(coords), 1))
    arrays = {"coords": coords.copy(), "normals": normals.copy(), "labels": truth.copy()}
    dicts = {"params": {"epsilon": 0.05, "seed": 3, "unknown": [1]}, "chunking": {"enabled": True},
             "merge": {"angle_deg": 500.0}, "quarvo": {"epsilon": 1e30, "min_points": 5},
             "mendolin": {"neighbor_radius": -1.0}}
    before = {k: v.copy() for k, v in arrays.items()}
    before_dicts = {k: dict(v) for k, v in dicts.items()}
    a, d = arrays, dicts
    tessel.segment_planar_regions(a["coords"], a["normals"], "use_provided", d["params"], d["chunking"], d["merge"])
    tessel.SeededGrower(a["coords"], a["normals"], "use_provided", d["params"]).grow(0)
    tessel.estimate_parameters(a["coords"])
    quarvo.segment_planes(a["coords"], a["normals"], "use_provided", d["quarvo"])
    mendolin.merge_planar_regions(a["coords"], a["labels"], d["mendolin"])
    h = features.compute_voxel_hash(a["coords"], 10)
    features.get_neighbor_inds_radius(0.1, a["coords"][0], 0.1, h, a["coords"])
    features.compute_pcd_features(0.1, 0.1, a["coords"], h)
    for k in arrays:
        np.testing.assert_array_equal(arrays[k], before[k])
    assert dicts == before_dicts


def test_concurrent_calls_agree_with_serial_ones(room_arrays):
    coords, truth = room_arrays
    other = room(15000, noise=0.003, seed=9).coords.astype(np.float32)
    jobs = {
        "tessel": lambda c: tessel.segment_planar_regions(c, params={"epsilon": 0.05, "seed": 3},
                                                          progress=tessel.Progress())[0],
        "quarvo": lambda c: quarvo.segment_planes(c, params={"epsilon": 0.02, "seed": 1},
                                                  progress=quarvo.Progress())[0],
        "mendolin": lambda c: mendolin.merge_planar_regions(c, np.arange(len(c)) // 500, {},
                                                            mendolin.Progress())[0],
        "features": lambda c: features.compute_pcd_features(0.1, 0.1, c, features.compute_voxel_hash(c, 10),
                                                            features.Progress())[1],
    }
    serial = {(name, i): job(c) for name, job in jobs.items() for i, c in enumerate((coords, other))}
    results, errors = {}, []

    def run(key):
        try:
            results[key] = jobs[key[0]]((coords, other)[key[1]])
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(key,)) for key in serial for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)
    for key, want in serial.items():
        np.testing.assert_array_equal(results[key], want)


@pytest.mark.parametrize("module", [tessel, quarvo, mendolin, features])
def test_polling_cancelling_and_resetting_during_a_run(room_arrays, module):
    coords, truth = room_arrays
    progress = module.Progress()
    stop = threading.Event()

    def meddle():
        k = 0
        while not stop.is_set():
            progress.done(), progress.total(), progress.cancelled()
            if hasattr(progress, "chunk_statuses"):
                progress.chunk_statuses()
            if hasattr(progress, "stage"):
                progress.stage()
            k += 1
            if k % 50 == 0:
                progress.reset(7)
            if k % 120 == 0:
                progress.request_cancel()

    pokers = [threading.Thread(target=meddle) for _ in range(2)]
    for t in pokers:
        t.start()
    try:
        for _ in range(3):
            if module is tessel:
                labels = tessel.segment_planar_regions(coords, params={"epsilon": 0.05}, progress=progress)[0]
            elif module is quarvo:
                labels = quarvo.segment_planes(coords, params={"epsilon": 0.02}, progress=progress)[0]
            elif module is mendolin:
                labels = mendolin.merge_planar_regions(coords, truth, {}, progress)[0]
            else:
                labels = features.compute_pcd_features(0.1, 0.1, coords, features.compute_voxel_hash(coords, 10),
                                                       progress)[0]
            assert len(labels) == len(coords)
    finally:
        stop.set()
        for t in pokers:
            t.join()


def test_grow_from_several_threads_on_one_grower(room_arrays):
    coords, _ = room_arrays
    grower = tessel.SeededGrower(coords, params={"epsilon": 0.05})
    seeds = list(range(0, len(coords), 997))
    serial = {s: grower.grow(s)[0] for s in seeds}
    results, errors = {}, []

    def run(chunk):
        try:
            for s in chunk:
                results.setdefault(s, []).append(grower.grow(s)[0])
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=(seeds[i::2] + seeds,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    for s, got in results.items():
        for members in got:
            np.testing.assert_array_equal(members, serial[s])


MEMORY_SCRIPT = """
import resource, sys, numpy as np
import features, mendolin, quarvo, tessel
rng = np.random.default_rng(0)
coords = rng.uniform(0, 10, (1_000_000, 3)).astype(np.float32)
labels = np.arange(len(coords), dtype=np.int32)
calls = {
    "tessel": lambda: tessel.segment_planar_regions(coords, params={"epsilon": 0.5, "num_threads": 1}),
    "grower": lambda: tessel.SeededGrower(coords, params={"epsilon": 0.5}),
    "quarvo": lambda: quarvo.segment_planes(coords, params={"epsilon": 0.5}),
    "mendolin": lambda: mendolin.merge_planar_regions(coords, labels, {"neighbor_radius": 0.5}),
    "features": lambda: features.compute_pcd_features(0.5, 0.5, coords, features.compute_voxel_hash(coords, 2)),
}
with open("/proc/self/status") as f:
    size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 40 * 2**20, resource.RLIM_INFINITY))
try:
    calls[sys.argv[1]]()
    print("finished")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitizers reserve address space")
@pytest.mark.parametrize("call", ["tessel", "grower", "quarvo", "mendolin", "features"])
def test_memory_exhaustion_raises_memory_error(call):
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, call], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines()[-1] == "MemoryError"


@pytest.mark.parametrize("identical", [False, True])
@pytest.mark.parametrize("params", [
    {"failrate_window": 2**32 - 1},  # once allocated the whole window up front: 4 GB and 9 s for 30 points;
])                                   # on identical points it then retried failed regions without end
def test_found_cases(params, identical):
    coords = np.random.default_rng(0).uniform(0, 1, (30, 3)).astype(np.float32)
    if identical:
        coords[:] = 0
    labels, stats = tessel.segment_planar_regions(coords, params=params)
    assert labels.shape == (30,) and stats["num_points"] == 30


def uninitialised(cls):
    """An instance whose constructor never ran: its C++ object would be raw memory."""
    return cls.__new__(cls)


POINTS = np.random.default_rng(3).uniform(0, 1, (50, 3)).astype(np.float32)


@pytest.mark.parametrize("use", [
    lambda: uninitialised(tessel.Progress).done(),
    lambda: uninitialised(tessel.Progress).reset(3),
    lambda: uninitialised(tessel.Progress).chunk_statuses(),
    lambda: tessel.segment_planar_regions(POINTS, progress=uninitialised(tessel.Progress)),
    lambda: uninitialised(quarvo.Progress).done(),
    lambda: uninitialised(quarvo.Progress).request_cancel(),
    lambda: uninitialised(quarvo.Progress).planes_found(),
    lambda: quarvo.segment_planes(POINTS, progress=uninitialised(quarvo.Progress)),
    lambda: uninitialised(mendolin.Progress).total(),
    lambda: uninitialised(mendolin.Progress).stage(),
    lambda: mendolin.merge_planar_regions(POINTS, np.zeros(50), {}, uninitialised(mendolin.Progress)),
    lambda: uninitialised(features.Progress).cancelled(),
    lambda: features.compute_pcd_features(0.1, 0.1, POINTS, features.compute_voxel_hash(POINTS, 10),
                                          uninitialised(features.Progress)),
    lambda: len(uninitialised(features.VoxelHash)),
    lambda: features.get_neighbor_inds_radius(0.1, POINTS[0], 0.1, uninitialised(features.VoxelHash), POINTS),
    lambda: features.compute_pcd_features(0.1, 0.1, POINTS, uninitialised(features.VoxelHash)),
    lambda: uninitialised(tessel.SeededGrower).grow(0),
    lambda: uninitialised(tessel.SeededGrower).params,
    lambda: len(uninitialised(tessel.SeededGrower)),
])
def test_objects_made_without_their_constructor_are_refused(use):
    # Once read as raw memory: garbage counters, "Invalid argument", SIGABRT for quarvo's progress.
    with pytest.raises(TypeError):
        use()


PROGRESS_CALLS = {
    tessel.Progress: lambda p: tessel.segment_planar_regions(POINTS, progress=p),
    quarvo.Progress: lambda p: quarvo.segment_planes(POINTS, progress=p),
    mendolin.Progress: lambda p: mendolin.merge_planar_regions(POINTS, np.zeros(50), {}, p),
    features.Progress: lambda p: features.compute_pcd_features(0.1, 0.1, POINTS,
                                                               features.compute_voxel_hash(POINTS, 10), p),
}


@pytest.mark.parametrize("own, foreign", [(own, foreign) for own in PROGRESS_CALLS
                                          for foreign in (*PROGRESS_CALLS, object) if foreign is not own])
def test_a_progress_object_of_another_kind_is_refused_with_type_error(own, foreign):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        PROGRESS_CALLS[own](foreign())


@pytest.mark.parametrize("keys, call", [
    (tessel.PARAM_KEYS, lambda key: tessel.segment_planar_regions(POINTS, params={key: object()})),
    (tessel.CHUNKING_KEYS, lambda key: tessel.segment_planar_regions(POINTS, chunking={key: object()})),
    (tessel.MERGE_KEYS, lambda key: tessel.segment_planar_regions(POINTS, merge={key: object()})),
    (quarvo.PARAM_KEYS, lambda key: quarvo.segment_planes(POINTS, params={key: object()})),
    (mendolin.PARAM_KEYS, lambda key: mendolin.merge_planar_regions(POINTS, np.zeros(50), {key: object()})),
])
def test_every_published_key_is_read(keys, call):
    assert keys and len(set(keys)) == len(keys)
    for key in keys:
        with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type .* for key '{key}'$"):
            call(key)
