"""tessel.propose_params: parameters from the cloud's own spacing and noise, in any unit."""

import numpy as np
import pytest

import tessel
from planeseg import cli, progress as progress_mod
from planeseg.metrics import plane_metrics
from planeseg.scenes import room

from fixture_scenes import box_room

DISTANCE_KEYS = ("neighbor_radius", "epsilon", "max_dist_from_cent")
PARAM_KEYS = ["neighbor_radius", "epsilon", "epsilon_multiplier", "tau", "alpha_deg", "max_dist_from_cent",
              "planes_only", "seed", "thinning_voxel", "noise", "min_plane_rms", "stable_seeds"]


def noisy_plane(spacing, noise, scale=1.0, points=20000, seed=0):
    """Points spread at random over a tilted plane with the given mean spacing and Gaussian
    noise along its normal, all lengths times scale."""
    rng = np.random.default_rng(seed)
    side = spacing * np.sqrt(points)
    uv = rng.uniform(0.0, side, (points, 2))
    tilt = np.deg2rad(20.0)
    u, v = np.array([1.0, 0.0, 0.0]), np.array([0.0, np.cos(tilt), np.sin(tilt)])
    normal = np.cross(u, v)
    coords = uv[:, :1] * u + uv[:, 1:] * v + rng.normal(0.0, noise, (points, 1)) * normal
    return ((coords + [3.0, -2.0, 1.0]) * scale).astype(np.float32)


@pytest.mark.parametrize("scale", [1.0, 1000.0, 1 / 0.3048])
@pytest.mark.parametrize("spacing, noise", [(0.01, 0.0), (0.01, 0.003), (0.05, 0.01), (0.5, 0.05)])
def test_spacing_and_noise_are_recovered_in_any_unit(spacing, noise, scale):
    params, stats = tessel.propose_params(noisy_plane(spacing, noise, scale))
    assert stats["spacing"] == pytest.approx(spacing * scale, rel=0.15)
    if noise == 0:
        assert stats["noise"] < 0.01 * spacing * scale
    else:
        # The lower quartile of the fits reads a little under the true deviation; on a flat
        # plane the cells of the plane check see the same scatter as the 16 nearest points.
        assert 0.6 * noise * scale < stats["noise_nearest"] <= stats["noise"] < 1.2 * noise * scale
    assert stats["extent"] == pytest.approx(spacing * np.sqrt(20000) * np.sqrt(2) * scale, rel=0.05)
    # Every scale follows the cloud: neighbours within a few spacings, the tolerance above the noise.
    assert params["neighbor_radius"] == pytest.approx(4 * stats["spacing"], rel=1e-5)
    # The plane tolerance follows the neighbours' noise (3 epsilon at most), the split voxel the spacing.
    tolerance = params["epsilon"] * params["epsilon_multiplier"]
    assert tolerance == pytest.approx(
        min(max(4 * stats["noise_nearest"], 0.1 * stats["spacing"]), 3 * params["epsilon"]), rel=1e-5)
    assert 1.1547 * params["epsilon"] >= stats["spacing"]
    assert params["max_dist_from_cent"] >= stats["extent"]
    # planes_only measures against the noise; the thinning keeps every point spaced as typical.
    assert params["noise"] == pytest.approx(max(stats["noise"], stats["spacing"] / 40), rel=1e-5)
    assert 0 < params["thinning_voxel"] < stats["spacing"]
    assert params["min_plane_rms"] == pytest.approx(stats["noise_nearest"] / 10, rel=1e-5)


@pytest.mark.parametrize("copies", [2, 4])
def test_a_position_stored_several_times_counts_once_in_the_spacing(copies):
    # A scanner that writes every return twice: the 16 nearest rows are then 8 positions, and a
    # spacing read from them is sqrt(2) too fine, so is the neighbour radius, and the walls far
    # from the scanner break into pieces below tau.
    coords = noisy_plane(0.01, 0.001)
    params, stats = tessel.propose_params(coords)
    repeated, repeated_stats = tessel.propose_params(np.repeat(coords, copies, axis=0))
    assert repeated_stats["spacing"] == pytest.approx(stats["spacing"], rel=0.03)
    assert repeated["neighbor_radius"] == pytest.approx(params["neighbor_radius"], rel=0.03)


@pytest.mark.parametrize("scale", [1.0, 1000.0])
def test_the_noise_is_measured_at_the_scale_planes_are_judged_at(scale):
    # A plane rippled 3 mm with a wavelength of 8 spacings: the 16 nearest points lie on a
    # nearly flat patch, a cell of twice the neighbour radius (8 spacings) holds a whole ripple.
    coords = noisy_plane(0.01, 0.0005, scale).astype(np.float64)
    coords[:, 2] += 0.003 * scale * np.sin(2 * np.pi * coords[:, 0] / (0.08 * scale))
    params, stats = tessel.propose_params(coords.astype(np.float32))
    assert stats["noise_nearest"] < 0.001 * scale
    assert stats["noise"] > 2 * stats["noise_nearest"]
    assert params["noise"] == pytest.approx(stats["noise"], rel=1e-5)


def test_the_proposal_is_complete_and_scales_with_the_unit():
    coords = noisy_plane(0.02, 0.002)
    params, stats = tessel.propose_params(coords, seed=5)
    assert list(params) == PARAM_KEYS
    assert params["planes_only"] is True and params["seed"] == 5 and params["tau"] >= 80
    assert list(stats)[:2] == ["spacing", "noise"] and stats["seconds"] >= 0 and stats["seed"] == 5
    assert stats["sample_size_used"] == 5000  # one row in a hundred, but at least 5,000
    scaled, scaled_stats = tessel.propose_params(coords * np.float32(1000), seed=5)
    for key in (*DISTANCE_KEYS, "thinning_voxel", "noise", "min_plane_rms"):
        assert scaled[key] == pytest.approx(1000 * params[key], rel=1e-3)
    assert scaled["epsilon_multiplier"] == pytest.approx(params["epsilon_multiplier"], rel=1e-3)
    for key in ("tau", "alpha_deg", "planes_only", "seed"):
        assert scaled[key] == params[key]
    assert scaled_stats["spacing"] == pytest.approx(1000 * stats["spacing"], rel=1e-3)


def test_deterministic_for_a_seed():
    coords = room(30000, noise=0.003, clutter=0.05, seed=2).coords
    first = tessel.propose_params(coords, sample_size=2000, seed=7)
    again = tessel.propose_params(coords, sample_size=2000, seed=7)
    assert first[0] == again[0]
    assert {k: v for k, v in first[1].items() if k != "seconds"} == \
           {k: v for k, v in again[1].items() if k != "seconds"}
    other = tessel.propose_params(coords, sample_size=2000, seed=8)[1]
    assert other["spacing"] == pytest.approx(first[1]["spacing"], rel=0.1)  # another sample, the same cloud


def test_nan_rows_are_ignored():
    coords = noisy_plane(0.02, 0.002, points=10000)
    holed = np.full((30000, 3), np.nan, np.float32)  # an organized scan: two of three pixels invalid
    holed[::3] = coords
    holed[1::3, 0] = np.inf
    params, stats = tessel.propose_params(holed)
    clean_params, clean = tessel.propose_params(coords)
    assert stats["finite_points"] == 10000 and stats["sample_size_used"] == 5000
    assert stats["spacing"] == pytest.approx(clean["spacing"], rel=0.02)
    assert stats["extent"] == pytest.approx(clean["extent"], rel=1e-6)
    assert all(np.isfinite(params[k]) for k in DISTANCE_KEYS)


@pytest.mark.parametrize("coords", [
    np.zeros((0, 3), np.float32),
    np.array([[1.0, 2.0, 3.0]], np.float32),
    np.full((500, 3), 4.5, np.float32),
    np.full((10, 3), np.nan, np.float32),
], ids=["empty", "one point", "identical", "all NaN"])
def test_degenerate_clouds_get_a_usable_proposal(coords):
    params, stats = tessel.propose_params(coords)
    assert list(params) == PARAM_KEYS
    assert all(np.isfinite(params[k]) and params[k] > 0 for k in DISTANCE_KEYS)
    assert stats["spacing"] == 0 and stats["noise"] == 0
    labels, seg = tessel.segment_planar_regions(coords, params=params)
    assert labels.shape == (len(coords),) and (labels < 0).all()


def renamed_share(a, b):
    """Share of points whose label in b is what the label of a most often becomes in b."""
    pairs, counts = np.unique(np.stack([a, b]), axis=1, return_counts=True)
    best = {}
    for (la, lb), n in zip(pairs.T, counts, strict=True):
        if n > best.get(la, (None, 0))[1]:
            best[la] = (lb, n)
    return sum(n for _, n in best.values()) / len(a)


@pytest.mark.parametrize("scene, least_f1", [("box room", 1.0), ("room with clutter", 0.4)])
def test_a_scene_in_millimetres_keeps_its_labels(scene, least_f1):
    if scene == "box room":
        coords, truth = box_room(points_per_face=6000, noise=0.002, seed=4)
    else:
        generated = room(30000, noise=0.003, clutter=0.05, seed=2)
        coords, truth = generated.coords, generated.labels
    params, _ = tessel.propose_params(coords)
    labels, _ = tessel.segment_planar_regions(coords, params=params)
    mm = coords * np.float32(1000)
    params_mm, _ = tessel.propose_params(mm)
    labels_mm, _ = tessel.segment_planar_regions(mm, params=params_mm)
    f1 = plane_metrics(truth, labels)["f1@0.5"]
    assert f1 >= least_f1 and plane_metrics(truth, labels_mm)["f1@0.5"] == f1
    # The same labels up to their names; only the connected-piece split's fixed 0.001 box
    # margin and float rounding may move a few points at a voxel border.
    assert renamed_share(labels, labels_mm) > 0.999
    assert np.mean((labels >= 0) == (labels_mm >= 0)) > 0.999


def dense_patch_plane(seed=0):
    """A plane of 20,000 points about 1 cm apart with, at one corner, 8,000 more points packed into
    a 5 cm square (a scanner's near field), and a 400-point ball of clutter above it."""
    rng = np.random.default_rng(seed)
    sparse = np.c_[rng.uniform(0, 1.4, (20000, 2)), np.zeros(20000)]
    dense = np.c_[rng.uniform(0.1, 0.15, (8000, 2)), np.zeros(8000)]
    ball = rng.normal(0.0, 0.02, (400, 3)) + [0.7, 0.7, 0.3]
    coords = np.vstack([sparse, dense, ball]) + rng.normal(0.0, 0.0005, (28400, 1)) * [0, 0, 1]
    return coords.astype(np.float32)


@pytest.mark.parametrize("voxel", [0.0, 0.002, 0.005])
def test_a_thinned_cloud_labels_every_point_of_its_plane(voxel):
    coords = dense_patch_plane()
    params, _ = tessel.propose_params(coords)
    labels, stats = tessel.segment_planar_regions(coords, params={**params, "thinning_voxel": voxel})
    # One plane; thinned points take their cube point's label, as many in the packed corner as
    # elsewhere (a few beyond the noise band stay out everywhere); the clutter stays out.
    assert labels.max() == 0
    sparse, dense = labels[:20000] == 0, labels[20000:28000] == 0
    assert sparse.mean() > 0.95 and dense.mean() > 0.95
    assert np.all(labels[28000:] == -1)
    assert stats["num_points"] == len(coords) and stats["num_unassigned"] == np.sum(labels < 0)
    assert stats["planes"]["num_points"][0] == np.sum(labels == 0)


def test_the_proposal_thins_the_dense_parts_only():
    params, stats = tessel.propose_params(dense_patch_plane())
    # The cubes are finer than the typical spacing, far coarser than the packed corner's.
    assert 0.0005 < params["thinning_voxel"] < stats["spacing"]


@pytest.mark.parametrize("noise", [0.002, 0.004])
def test_no_plane_is_rougher_than_twice_the_given_noise(noise):
    # Gently rolling ground with 2 mm noise: the planes that cover it are cut to the bound.
    rng = np.random.default_rng(3)
    xy = rng.uniform(0, 6, (40000, 2))
    z = 0.05 * np.sin(xy[:, 0]) * np.cos(0.7 * xy[:, 1]) + rng.normal(0, 0.002, 40000)
    coords = np.c_[xy, z].astype(np.float32)
    params, _ = tessel.propose_params(coords)
    labels, stats = tessel.segment_planar_regions(coords, params={**params, "noise": noise})
    assert labels.max() >= 0
    assert np.all(stats["planes"]["rms"] <= 2 * noise * (1 + 1e-6))
    assert np.all(stats["planes"]["num_points"] >= params["tau"])


def test_normals_shared_among_idle_threads_keep_the_outcome():
    # One chunk (below the target size) on one worker thread or with its normals on four.
    coords = room(45000, noise=0.003, seed=6).coords
    params, _ = tessel.propose_params(coords)
    one, _ = tessel.segment_planar_regions(coords, params={**params, "num_threads": 1})
    four, stats = tessel.segment_planar_regions(coords, params={**params, "num_threads": 4})
    assert stats["num_chunks"] == 1
    np.testing.assert_array_equal(one, four)


def test_a_one_chunk_run_shows_its_assigned_share(make_room):
    statuses = [{"phase": 0, "attempts": 0, "remaining": 0, "points": 0},        # not started
                {"phase": 0, "attempts": 50, "remaining": 250, "points": 1000},   # three quarters assigned
                {"phase": 1, "attempts": 90, "remaining": 100, "points": 1000},   # extracted
                {"phase": 2, "attempts": 90, "remaining": 0, "points": 1000}]     # counted in done
    assert progress_mod.assigned_share(statuses) == pytest.approx(0.75 + 0.9)
    progress = tessel.Progress()
    coords = make_room(20000, noise=0.003, seed=1).coords
    params = {**tessel.propose_params(coords)[0], "thinning_voxel": 0.0}  # every point in the chunk
    tessel.segment_planar_regions(coords, params=params, progress=progress)
    (status,) = progress.chunk_statuses()
    assert status["points"] == 20000 and status["remaining"] < 20000 // 2


def test_the_command_without_parameters_labels_the_planes(tmp_path, capsys):
    faces, truth = box_room(points_per_face=4000, noise=0.002, seed=8)
    clutter = np.random.default_rng(8).uniform([0.5, 0.5, 0.5], [3.5, 2.5, 2.0], (1000, 3))  # a volume of scatter
    coords, truth = np.r_[faces, clutter], np.r_[truth, np.full(1000, -1)]
    np.save(tmp_path / "scan.npy", coords * 1000 + [5e5, 5e6, 200.0])  # UTM, millimetres
    runs = []
    for _ in range(2):
        assert cli.main(["segment", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "l.npy"), "--quiet"]) == 0
        runs.append(np.load(tmp_path / "l.npy"))
    out = capsys.readouterr().out.splitlines()
    lines = [line for line in out if line.startswith("propose_params: ")]
    assert len(lines) == 2 and "spacing" in lines[0] and "noise" in lines[0] and "seed 0" in lines[0]
    np.testing.assert_array_equal(runs[0], runs[1])  # --seed defaults to 0: runs repeat
    assert plane_metrics(truth, runs[0])["f1@0.8"] == 1.0
    assert (runs[0][truth < 0] < 0).mean() > 0.9  # the scatter stays unlabelled


def test_the_command_overrides_single_keys_and_warns_of_absurd_scales(tmp_path, capsys):
    coords = noisy_plane(0.02, 0.001, points=3000)
    np.save(tmp_path / "p.npy", coords)
    argv = ["segment", str(tmp_path / "p.npy"), "-o", str(tmp_path / "l.npy"), "--quiet"]
    assert cli.main(argv + ["--param", "tau=50", "--param", "epsilon=1e30"]) == 0
    out, err = capsys.readouterr()
    assert "tau 50" not in out and "tau 80 (overridden)" in out
    warnings = [line for line in err.splitlines() if line.startswith("planeseg: warning:")]
    assert len(warnings) == 1
    assert "split voxel" in warnings[0] and "extent" in warnings[0]
    # the proposal's radius and plane tolerance still hold (an epsilon alone keeps the tolerance)
    assert "neighbour radius" not in warnings[0] and "plane tolerance" not in warnings[0]
    assert cli.main(argv + ["--param", "epsilon=1e30", "--param", "epsilon_multiplier=3"]) == 0
    warnings = [line for line in capsys.readouterr().err.splitlines() if line.startswith("planeseg: warning:")]
    assert len(warnings) == 1 and "plane tolerance" in warnings[0] and "split voxel" in warnings[0]
    assert cli.main(argv) == 0
    assert "warning" not in capsys.readouterr().err
    # Under the extent but above 100 spacings; quarvo's squared cluster radius is a distance of 2.
    cli.warn_absurd_scales(cli.tessel_scales({"epsilon": 0.001, "neighbor_radius": 3.0}), 0.02, 10.0)
    cli.warn_absurd_scales(cli.quarvo_scales({"epsilon": 0.01, "cluster_epsilon": 4.0}), 0.01, 10.0)
    assert capsys.readouterr().err.splitlines() == [
        "planeseg: warning: neighbour radius 3 exceeds 100 point spacings (2): check the unit of the parameters",
        "planeseg: warning: cluster radius 2 exceeds 100 point spacings (1): check the unit of the parameters"]



@pytest.mark.parametrize("given, tolerance_of", [
    (["epsilon=0.05"], "proposal"),                                   # the proposal's tolerance stays
    (["epsilon=0.05", "epsilon_multiplier=3"], "given"),              # both given: the user's tolerance
    (["neighbor_radius=0.1"], "proposal"),
])
def test_an_overridden_epsilon_keeps_the_proposed_plane_tolerance(tmp_path, monkeypatch, given, tolerance_of):
    # The proposal's epsilon_multiplier is relative to its own epsilon: applied to another
    # epsilon it would give a tolerance of no meaning (a tenth of the noise, say).
    coords = noisy_plane(0.02, 0.001, points=3000)
    np.save(tmp_path / "p.npy", coords)
    seen = {}
    real = tessel.segment_planar_regions

    def spy(coords, normals, normal_mode, params, *rest):
        seen.update(params)
        return real(coords, normals, normal_mode, params, *rest)

    monkeypatch.setattr(tessel, "segment_planar_regions", spy)
    argv = ["segment", str(tmp_path / "p.npy"), "-o", str(tmp_path / "l.npy"), "--quiet"]
    assert cli.main(argv + [arg for p in given for arg in ("--param", p)]) == 0
    proposal, _ = tessel.propose_params(coords.astype(np.float32) - np.median(coords, axis=0).astype(np.float32))
    tolerance = seen["epsilon"] * seen["epsilon_multiplier"]
    expected = (proposal["epsilon"] * proposal["epsilon_multiplier"] if tolerance_of == "proposal"
                else 0.05 * 3)
    assert tolerance == pytest.approx(expected, rel=1e-3)


def test_layers_of_identical_depth_are_not_planes():
    # Two strips of a wall: one scattered about its plane, one a layer of identical depth (as a
    # camera that quantises depth gives). min_plane_rms drops the layer, not the surface.
    rng = np.random.default_rng(3)
    uv = rng.uniform(0.0, 1.0, (2, 4000, 2))
    rough = np.column_stack([uv[0, :, 0], uv[0, :, 1], rng.normal(0.0, 0.002, 4000)])
    layer = np.column_stack([uv[1, :, 0] + 1.5, uv[1, :, 1], np.zeros(4000)])
    coords = np.vstack([rough, layer]).astype(np.float32)
    params = {"planes_only": True, "noise": 0.002, "epsilon": 0.03, "epsilon_multiplier": 0.3, "seed": 0}
    kept, _ = tessel.segment_planar_regions(coords, params=params)
    assert (kept[:4000] >= 0).mean() > 0.9 and (kept[4000:] >= 0).mean() > 0.9
    dropped, stats = tessel.segment_planar_regions(coords, params={**params, "min_plane_rms": 0.0002})
    assert (dropped[:4000] >= 0).mean() > 0.9 and not (dropped[4000:] >= 0).any()
    assert np.all(stats["planes"]["rms"] >= 0.0002)


def test_a_known_noise_merges_the_layers_of_one_surface():
    # A surface in two layers 3 mm apart (0.5 mm scatter each), which growth with a 1 mm
    # tolerance keeps apart. Judged on their own points they are two planes; for a scan whose
    # noise is 1 mm at the cells' scale they are one surface within twice that noise.
    rng = np.random.default_rng(5)
    uv = rng.uniform(0.0, 1.0, (20000, 2)) * [2.0, 1.0]
    z = rng.normal(0.0, 0.0005, 20000) + np.where(uv[:, 0] < 1.0, 0.0, 0.003)
    coords = np.column_stack([uv, z]).astype(np.float32)
    params = {"planes_only": True, "epsilon": 0.02, "neighbor_radius": 0.04, "epsilon_multiplier": 0.05, "seed": 0}
    apart, stats = tessel.segment_planar_regions(coords, params=params)
    assert len(stats["planes"]["rms"]) == 2
    joined, stats = tessel.segment_planar_regions(coords, params={**params, "noise": 0.001})
    assert len(stats["planes"]["rms"]) == 1 and stats["planes"]["rms"][0] <= 0.002
    assert (joined >= 0).mean() >= (apart >= 0).mean() > 0.9


def faceted_cylinder(points=20000, seed=0):
    """A round wall: where its planar facets start depends on the seeds, unlike a room's walls."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, points)
    height = rng.uniform(0, 2, points)
    radius = 1 + rng.normal(0, 0.002, points)
    return np.stack([radius * np.cos(angle), radius * np.sin(angle), height], axis=1).astype(np.float32)


@pytest.mark.parametrize("change", ["x1000", "one point less"])
def test_stable_seeds_keep_the_labels_through_a_small_change(change):
    coords = faceted_cylinder()
    params, _ = tessel.propose_params(coords)
    assert params["stable_seeds"] is True
    params = dict(params, planes_only=False, thinning_voxel=0.0)
    if change == "x1000":
        changed, keep = coords * np.float32(1000), np.ones(len(coords), bool)
        changed_params = dict(tessel.propose_params(changed)[0], planes_only=False, thinning_voxel=0.0)
    else:
        keep = np.arange(len(coords)) != 7
        changed, changed_params = coords[keep], params
    shares = {}
    for stable in (False, True):
        labels, _ = tessel.segment_planar_regions(coords, params=dict(params, stable_seeds=stable))
        changed_labels, _ = tessel.segment_planar_regions(changed, params=dict(changed_params, stable_seeds=stable))
        shares[stable] = renamed_share(labels[keep], changed_labels)
    # Seeds drawn by position in the available set all move when one point moves: the facets
    # then start elsewhere.
    assert shares[True] > 0.99 and shares[False] < 0.9, shares
