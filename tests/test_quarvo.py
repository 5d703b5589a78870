import threading

import numpy as np
import pytest

import quarvo
import tessel
from planeseg.metrics import plane_metrics
from planeseg.scenes import room

from fixture_scenes import grid, tilted, up_normals

INFO_KEYS = ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]


def run(coords, normals=None, progress=None, **params):
    mode = "compute" if normals is None else "use_provided"
    labels, info = quarvo.segment_planes(coords, normals, mode, params, progress)
    assert labels.dtype == np.int32 and labels.shape == (len(coords),)
    assert list(info) == INFO_KEYS
    assert info["num_unassigned"] == int((labels < 0).sum())
    for k, plane in enumerate(info["planes"]):
        assert list(plane) == ["centroid", "normal", "d", "size", "rms", "extent"]
        assert all(type(v) is float for v in (*plane["centroid"], *plane["normal"], plane["d"], plane["rms"],
                                               *plane["extent"]))
        assert plane["size"] == int((labels == k).sum())
    return labels, info


def test_progress_class_is_its_own():
    assert quarvo.Progress is quarvo._QuarvoProgress
    p = quarvo.Progress()
    assert (p.stage(), p.planes_found(), p.active_points_remaining(), p.current_best_support()) == ("Idle", 0, 0, 0)
    p.reset(7)
    assert (p.active_points_remaining(), p.planes_found(), p.total()) == (7, 0, 7)
    with pytest.raises(TypeError):
        quarvo.segment_planes(grid(5, 5), progress=tessel.Progress())


def test_empty_cloud(capfd):
    progress = quarvo.Progress()
    labels, info = run(np.zeros((0, 3)), progress=progress)
    assert info["num_planes"] == 0 and info["planes"] == [] and info["cancelled"] is False
    assert progress.stage() == "Done"
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "[quarvo] Computing normals..."
    assert out[1].startswith("[quarvo] Done in ") and out[1].endswith("s")


def test_single_perfect_plane():
    coords = grid()
    progress = quarvo.Progress()
    progress.request_cancel()  # cleared by the reset at the start of the call
    labels, info = run(coords, up_normals(len(coords)), progress, seed=3)
    assert info["num_planes"] == 1 and (labels == 0).all()
    plane = info["planes"][0]
    assert plane["size"] == 2601
    assert abs(plane["normal"][2]) == pytest.approx(1.0)
    assert plane["rms"] == pytest.approx(0.0, abs=1e-6)
    assert plane["extent"] == pytest.approx((1.0, 1.0), abs=1e-5)
    assert (progress.stage(), progress.planes_found(), progress.active_points_remaining()) == ("Done", 1, 0)
    assert progress.done() == progress.total() == 2601


def test_coplanar_patches_split_by_a_gap_become_two_planes():
    big, small = grid(40, 40), grid(20, 20, x0=1.5)
    coords = np.vstack([big, small])
    labels, info = run(coords, up_normals(len(coords)), seed=1, min_points=100)
    assert [p["size"] for p in info["planes"]] == [1600, 400]
    assert (labels[:1600] == 0).all() and (labels[1600:] == 1).all()


@pytest.mark.parametrize("tilt, threshold, joins", [(20, 25, True), (30, 25, False), (180, 25, True),
                                                   (0.5, 0, False), (180, 0, True)])
def test_normal_threshold(tilt, threshold, joins):
    coords = grid()
    normals = up_normals(len(coords))
    normals[100] = tilted(tilt)
    labels, _ = run(coords, normals, seed=2, normal_threshold_deg=threshold)
    assert (labels[100] == 0) == joins
    assert (np.delete(labels, 100) == 0).all()


@pytest.mark.parametrize(
    "params, expected",
    [({"min_points": 2}, 1), ({"min_points": 4}, 0), ({"normal_threshold_deg": 120, "min_points": 3}, 1),
     ({"epsilon": 0, "min_points": 3, "cluster_epsilon": 1.0}, 1), ({"probability": 1.5, "min_points": 3}, 1),
     ({"probability": 0, "min_points": 3}, 1), ({"max_iterations_per_plane": 10, "min_points": 3}, 1)],
)
def test_clamped_values_act_like_their_bounds(params, expected):
    # Three points: min_points 2 acts as 3 and finds them; 4 finds nothing.
    coords = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], float)
    _, info = run(coords, up_normals(3), seed=0, **params)
    assert info["num_planes"] == expected


@pytest.mark.parametrize("key, value", [("min_points", 100.0), ("seed", -1), ("max_iterations_per_plane", "5"),
                                        ("epsilon", "x"), ("seed", 2**32)])
def test_values_of_the_wrong_kind_raise_the_cast_error(key, value):
    with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type .* for key '{key}'$"):
        quarvo.segment_planes(grid(5, 5), params={key: value})


def test_more_min_points_than_points_finds_nothing():
    labels, info = run(grid(10, 10), min_points=101)
    assert info["num_planes"] == 0 and info["num_unassigned"] == 100


def test_room_is_found_and_the_search_repeats_for_a_seed(make_room):
    scene = make_room(60_000, noise=0.002, seed=3)
    a, info_a = run(scene.coords, epsilon=0.01, min_points=80, seed=5)
    b, info_b = run(scene.coords, epsilon=0.01, min_points=80, seed=5)
    np.testing.assert_array_equal(a, b)
    assert info_a["planes"] == info_b["planes"]
    assert plane_metrics(scene.labels, a, min_segment_points=80)["f1@0.5"] >= 0.9
    c, _ = run(scene.coords, epsilon=0.01, min_points=80, seed=6)
    assert not np.array_equal(a, c)


def test_cancel_from_another_thread_keeps_the_planes_found_so_far(cancel_when):
    scene = room(200_000, noise=0.002, seed=3)
    progress = quarvo.Progress()
    with cancel_when(lambda: progress.planes_found() >= 2, progress.request_cancel) as c:
        labels, info = run(scene.coords, progress=progress, epsilon=0.02, min_points=50, seed=1)
    assert c.held, "the run ended before the request could be made"
    assert info["cancelled"] is True
    assert 2 <= info["num_planes"] < 26
    assert progress.stage() != "Done"
    assert set(np.unique(labels)) == set(range(-1, info["num_planes"]))


def test_plane_rms_and_extent_follow_the_members():
    # A 2 m x 0.5 m strip at 30 degrees to the x axis, its points 0.01 above and below the plane.
    rng = np.random.default_rng(4)
    u, v = rng.uniform(0, 2.0, 4000), rng.uniform(0, 0.5, 4000)
    a = np.radians(30)
    coords = np.c_[u * np.cos(a) - v * np.sin(a), u * np.sin(a) + v * np.cos(a),
                   np.where(np.arange(4000) % 2, 0.01, -0.01)]
    _, info = run(coords, up_normals(4000), seed=0, epsilon=0.05, cluster_epsilon=0.01)
    (plane,) = info["planes"]
    assert plane["rms"] == pytest.approx(0.01, rel=1e-3)
    length, width = plane["extent"]
    assert length == pytest.approx(2.0, abs=0.01) and width == pytest.approx(0.5, abs=0.01)


def patches_with_invalid_rows(invalid):
    """Eight horizontal 40 x 40 patches, each 0.7 above the last (too steep a step for a tilted
    candidate to pass the normal test), then `invalid` NaN and inf rows."""
    patches = [grid(40, 40, x0=1.2 * (k % 4), y0=1.2 * (k // 4), z=0.7 * k) for k in range(8)]
    coords = np.vstack(patches + [np.full((invalid, 3), np.nan)])
    coords[len(coords) - invalid // 2:, 1] = np.inf  # half of them inf in one coordinate only
    return coords


@pytest.mark.parametrize("sampling", ["global", "local"])
def test_nan_rows_are_invisible_to_the_search(sampling):
    # Rows with NaN or inf used to stay active: drawn, scored and counted in the iteration
    # limit, so with about twice as many invalid rows as points 8 planes came out as 3.
    coords = patches_with_invalid_rows(30_000)
    labels, info = run(coords, seed=0, min_points=500, sampling=sampling)
    assert info["num_planes"] == 8
    assert sorted(p["size"] for p in info["planes"]) == [1600] * 8
    assert (labels[12_800:] == -1).all()


def test_cancel_is_seen_when_every_candidate_is_rejected(cancel_when):
    # Collinear points: every candidate is rejected, and the cancel request used to be read
    # only after a valid candidate, so a cancel waited for the whole iteration limit.
    coords = np.c_[np.linspace(0, 1, 2000), np.zeros(2000), np.zeros(2000)]
    progress = quarvo.Progress()
    result = {}
    params = {"min_points": 3, "max_iterations_per_plane": 2**32 - 1}
    worker = threading.Thread(target=lambda: result.update(out=quarvo.segment_planes(
        coords, up_normals(2000), "use_provided", params, progress)), daemon=True)
    with cancel_when(lambda: progress.stage() == "Searching plane 1...", progress.request_cancel) as c:
        worker.start()
        worker.join(timeout=60)  # a hang guard, not a timing: the loop alone runs for minutes
    assert c.held and not worker.is_alive()
    labels, info = result["out"]
    assert info["cancelled"] is True and info["num_planes"] == 0 and (labels == -1).all()


@pytest.fixture(scope="module")
def small_plane_beside_a_large_one():
    """A 1 m x 1 m plane of 20,000 points, a 2 % plane standing beside it and clutter."""
    rng = np.random.default_rng(7)
    floor = np.c_[rng.uniform(0, 1, 20_000), rng.uniform(0, 1, 20_000), rng.normal(0, 0.001, 20_000)]
    small = np.c_[rng.uniform(0.2, 0.35, 500), np.full(500, 1.1) + rng.normal(0, 0.001, 500),
                  rng.uniform(0.1, 0.25, 500)]
    clutter = rng.uniform((0, 0, 0.05), (1.5, 1.5, 1.0), (4_500, 3))
    return np.vstack([floor, small, clutter])


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_local_sampling_finds_a_small_plane_in_the_default_iterations(small_plane_beside_a_large_one, seed):
    coords = small_plane_beside_a_large_one
    labels, info = run(coords, seed=seed, epsilon=0.004, neighbor_radius=0.03, cluster_epsilon=0.02**2,
                       min_points=200, sampling="local")
    small = labels[20_000:20_500]
    assert small[0] >= 0 and (small == small[0]).mean() > 0.95
    assert (labels[:20_000] == labels[0]).mean() > 0.99 and labels[0] != small[0]


@pytest.fixture(scope="module")
def floor_sparse_wall_and_pillar():
    """A dense floor (20,000 points), a wall sampled ten times more sparsely (2,000 points, a
    few neighbours within the connection radius) and a round pillar (6,000 points)."""
    rng = np.random.default_rng(11)
    floor = np.c_[rng.uniform(0, 2, 20_000), rng.uniform(0, 2, 20_000), rng.normal(0, 0.001, 20_000)]
    wall = np.c_[rng.uniform(0, 2, 2_000), 2.3 + rng.normal(0, 0.001, 2_000), rng.uniform(0.1, 1.1, 2_000)]
    angle, height = rng.uniform(0, 2 * np.pi, 6_000), rng.uniform(0.1, 1.1, 6_000)
    pillar = np.c_[1 + 0.15 * np.cos(angle), 1 + 0.15 * np.sin(angle), height] + rng.normal(0, 0.001, (6_000, 3))
    return np.vstack([floor, wall, pillar])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_local_sampling_keeps_a_sparse_wall_whole_and_takes_no_plane_from_a_pillar(floor_sparse_wall_and_pillar,
                                                                                   seed):
    labels, _ = run(floor_sparse_wall_and_pillar, seed=seed, epsilon=0.004, neighbor_radius=0.08,
                    cluster_epsilon=0.035**2, min_points=100, sampling="local")
    wall, pillar = labels[20_000:22_000], labels[22_000:]
    assert (labels[:20_000] == labels[0]).mean() > 0.99 and labels[0] >= 0
    assert wall[0] >= 0 and wall[0] != labels[0] and (wall == wall[0]).mean() > 0.95
    assert (pillar >= 0).mean() < 0.05


@pytest.mark.parametrize("sampling", ["global", "local"])
def test_the_result_does_not_depend_on_the_thread_count(sampling, make_room):
    scene = make_room(60_000, noise=0.002, seed=3)
    params = {"epsilon": 0.01, "neighbor_radius": 0.15, "min_points": 80, "seed": 5, "sampling": sampling}
    runs = [run(scene.coords, **params, num_threads=threads) for threads in (1, 2, 0)]
    for labels, info in runs[1:]:
        np.testing.assert_array_equal(labels, runs[0][0])
        assert info["planes"] == runs[0][1]["planes"]
    if sampling == "local":
        assert plane_metrics(scene.labels, runs[0][0], min_segment_points=80)["f1@0.5"] >= 0.95


def test_neighbor_radius_sets_the_normal_scale_alone():
    # At a spacing of 0.02 the default normal radius sqrt(epsilon) holds no neighbour when
    # epsilon is small; neighbor_radius gives the normals their own scale.
    coords = grid(40, 40)
    params = {"seed": 0, "epsilon": 1e-4, "cluster_epsilon": 0.03**2, "normal_threshold_deg": 10}
    _, info = run(coords, **params)
    assert info["num_planes"] == 1  # every normal (0, 0, 1) by default: still agrees here
    tilted_grid = coords @ np.array([[1, 0, 0], [0, 0.8, 0.6], [0, -0.6, 0.8]])
    _, without = run(tilted_grid, **params)
    _, with_radius = run(tilted_grid, **params, neighbor_radius=0.05)
    assert without["num_planes"] == 0
    assert with_radius["num_planes"] == 1 and with_radius["planes"][0]["size"] == 1600


@pytest.mark.parametrize("sampling, error", [("sideways", "sampling must be 'global' or 'local'"),
                                             (3, "Unable to cast Python instance of type")])
def test_unknown_sampling_is_refused(sampling, error):
    with pytest.raises(RuntimeError, match=error):
        quarvo.segment_planes(grid(5, 5), params={"sampling": sampling})


def test_local_sampling_keeps_the_progress_protocol():
    scene = room(40_000, noise=0.002, seed=2)
    progress = quarvo.Progress()
    labels, info = run(scene.coords, progress=progress, epsilon=0.01, neighbor_radius=0.2, cluster_epsilon=0.18**2,
                       min_points=80, seed=0, sampling="local")
    assert plane_metrics(scene.labels, labels, min_segment_points=80)["f1@0.5"] >= 0.95
    assert info["cancelled"] is False
    assert progress.stage() == "Done" and progress.planes_found() == info["num_planes"]
    assert progress.done() == progress.total() == 40_000
    assert progress.active_points_remaining() == info["num_unassigned"]


# --- propose_params --------------------------------------------------------------------------

PROPOSAL_KEYS = ["epsilon", "neighbor_radius", "cluster_epsilon", "min_points", "sampling"]
STATS_KEYS = ["spacing", "noise", "sample_size_used", "seed", "seconds"]


@pytest.fixture(scope="module")
def noisy_room(make_room):
    return make_room(100_000, noise=0.003, seed=4)


def test_proposal_measures_spacing_and_noise(noisy_room):
    params, stats = quarvo.propose_params(noisy_room.coords)
    assert list(params) == PROPOSAL_KEYS and list(stats) == STATS_KEYS
    assert stats["spacing"] == pytest.approx(noisy_room.spacing, rel=0.2)
    assert stats["noise"] == pytest.approx(0.003, rel=0.3)
    assert params["sampling"] == "local" and params["min_points"] == 80
    assert params["epsilon"] == pytest.approx(max(3 * stats["noise"], stats["spacing"] / 2), rel=1e-6)
    assert stats["sample_size_used"] == 50_000 and stats["seed"] == 0


def test_proposal_is_unit_and_origin_independent_and_repeats(noisy_room):
    coords = noisy_room.coords
    base, stats = quarvo.propose_params(coords, sample_size=20_000, seed=3)
    again = quarvo.propose_params(coords, sample_size=20_000, seed=3)
    assert again[0] == base and {k: v for k, v in again[1].items() if k != "seconds"} == \
        {k: v for k, v in stats.items() if k != "seconds"}
    for scale, shift in [(1000.0, 0.0), (1 / 0.3048, 0.0), (1.0, 2000.0)]:
        params, other = quarvo.propose_params(coords * scale + shift, sample_size=20_000, seed=3)
        for key in ("spacing", "noise"):
            assert other[key] == pytest.approx(stats[key] * scale, rel=0.02), (scale, shift, key)
        assert params["min_points"] == base["min_points"]


def test_proposal_ignores_invalid_rows_and_trees(noisy_room):
    coords = noisy_room.coords
    _, stats = quarvo.propose_params(coords, sample_size=20_000)
    with_nan = np.vstack([coords, np.full((50_000, 3), np.nan)])
    _, nan_stats = quarvo.propose_params(with_nan, sample_size=20_000)
    assert nan_stats["sample_size_used"] == 20_000
    for key in ("spacing", "noise"):
        assert nan_stats[key] == pytest.approx(stats[key], rel=0.05)
    # A fifth of the points in two leafy crowns: the noise of the faces is still what is measured.
    rng = np.random.default_rng(1)
    crowns = np.vstack([rng.normal(c, 0.4, (12_500, 3)) for c in ((2.0, 2.0, 1.5), (6.0, 4.0, 1.5))])
    _, tree_stats = quarvo.propose_params(np.vstack([coords, crowns]), sample_size=20_000)
    assert tree_stats["noise"] == pytest.approx(stats["noise"], rel=0.25)
    assert tree_stats["spacing"] == pytest.approx(stats["spacing"], rel=0.25)


@pytest.mark.parametrize("coords", [np.zeros((0, 3)), np.full((10, 3), np.nan), np.zeros((40, 3))])
def test_proposal_without_a_measurable_scale_keeps_the_defaults(coords):
    params, stats = quarvo.propose_params(coords)
    assert stats["spacing"] == 0.0
    assert params["epsilon"] == pytest.approx(0.03) and params["cluster_epsilon"] == pytest.approx(0.03)
    labels, info = quarvo.segment_planes(coords, params=params)
    assert info["num_planes"] == 0 and (labels == -1).all()


@pytest.mark.parametrize("noise", [0.003, 0.04])
def test_proposal_finds_the_room(make_room, noisy_room, noise):
    # At 0.04 the noise is close to the point spacing: normals over three spacings point anywhere.
    room = noisy_room if noise == 0.003 else make_room(100_000, noise=noise, seed=1)
    params, stats = quarvo.propose_params(room.coords)
    assert params["neighbor_radius"] >= 3 * stats["spacing"] * (1 - 1e-6)
    labels, info = run(room.coords, **params)
    assert plane_metrics(room.labels, labels, min_segment_points=80)["f1@0.5"] >= (0.9 if noise < 0.01 else 0.6)
