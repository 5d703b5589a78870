"""params["planes_only"] and stats["planes"]: only labels that are planes, each with its plane."""

import numpy as np
import pytest

import tessel
from planeseg.planes import plane_table

SPACING, NOISE = 0.02, 0.002
PARAMS = {"epsilon": 0.02, "neighbor_radius": 0.08, "tau": 150, "seed": 3, "planes_only": True}


def sheet(rng, u, v, origin, n_u, n_v, offset=None):
    """A jittered grid origin + a u + b v with Gaussian noise along the sheet's normal (or along
    the direction offset returns per point, for curved sheets)."""
    a, b = np.meshgrid(np.arange(n_u) * SPACING, np.arange(n_v) * SPACING, indexing="ij")
    a = a.ravel() + rng.uniform(-0.3, 0.3, a.size) * SPACING
    b = b.ravel() + rng.uniform(-0.3, 0.3, b.size) * SPACING
    p = np.asarray(origin) + a[:, None] * np.asarray(u) + b[:, None] * np.asarray(v)
    n = np.cross(u, v) / np.linalg.norm(np.cross(u, v))
    return p + rng.normal(0, NOISE, (len(p), 1)) * n


def segment(coords, **params):
    labels, stats = tessel.segment_planar_regions(np.asarray(coords, np.float32), params={**PARAMS, **params})
    return labels, stats


def plane_rms(points):
    c = points - points.mean(axis=0)
    return float(np.sqrt(np.linalg.eigvalsh(c.T @ c)[0] / len(points)))


def test_clutter_over_a_plane_stays_unlabelled():
    rng = np.random.default_rng(0)
    plane = sheet(rng, (1, 0, 0), (0, 1, 0), (0, 0, 0), 100, 100)
    clutter = rng.uniform((0, 0, -0.5), (2, 2, 1.0), (4000, 3))
    labels, stats = segment(np.r_[plane, clutter])
    on_plane, off = labels[:len(plane)], labels[len(plane):]
    assert len(np.unique(on_plane[on_plane >= 0])) == 1 and np.mean(on_plane >= 0) > 0.95
    # the plane may take the few clutter points lying within the noise band, no others
    within_band = np.abs(clutter[:, 2]) < 3 * NOISE
    assert np.all(off[~within_band] < 0)
    assert stats["num_unassigned"] == int(np.sum(labels < 0))
    # without planes_only every clutter point ends up in a region or a leftover cluster
    all_labels, _ = segment(np.r_[plane, clutter], planes_only=False)
    assert np.all(all_labels >= 0)


def cylinder(rng, radius, height=1.5):
    n_around, n_up = int(2 * np.pi * radius / SPACING), int(height / SPACING)
    t, z = np.meshgrid(np.arange(n_around) * SPACING / radius, np.arange(n_up) * SPACING, indexing="ij")
    r = radius + rng.normal(0, NOISE, t.size)
    return np.c_[r * np.cos(t.ravel()), r * np.sin(t.ravel()), z.ravel()]


@pytest.mark.parametrize("radius", [0.25, 0.6])
def test_a_cylinder_gives_no_plane(radius):
    coords = cylinder(np.random.default_rng(1), radius)
    labels, stats = segment(coords)
    assert np.all(labels < 0), f"{labels.max() + 1} labels on a cylinder of radius {radius}"
    assert len(stats["planes"]["d"]) == 0
    before, _ = segment(coords, planes_only=False)
    assert before.max() >= 0  # the facets it rejects exist


@pytest.mark.parametrize("fold_deg", [8.0, 15.0])
def test_a_shallow_fold_is_never_one_label(fold_deg):
    rng = np.random.default_rng(2)
    a = np.radians(fold_deg)
    left = sheet(rng, (1, 0, 0), (0, 1, 0), (0, 0, 0), 60, 60)
    right = sheet(rng, (np.cos(a), 0, np.sin(a)), (0, 1, 0), (1.2, 0, 0), 60, 60)
    coords = np.r_[left, right]
    side = np.r_[np.zeros(len(left), int), np.ones(len(right), int)]
    before, _ = segment(coords, planes_only=False)
    assert any(np.sum((before == r) & (side == 0)) > 500 and np.sum((before == r) & (side == 1)) > 500
               for r in range(before.max() + 1))  # the growth alone runs over the fold
    labels, stats = segment(coords)
    for r in range(labels.max() + 1):
        # points within the noise of both planes along the fold line may go either way
        on_left = np.mean(side[labels == r] == 0)
        assert on_left > 0.95 or on_left < 0.05, f"label {r} spans the fold"
    for s in (0, 1):
        assert np.mean(labels[side == s] >= 0) > 0.7  # a strip along the fold may be lost
    normals = stats["planes"]["normal"]
    left_label = np.bincount(labels[(side == 0) & (labels >= 0)]).argmax()
    right_label = np.bincount(labels[(side == 1) & (labels >= 0)]).argmax()
    angle = np.degrees(np.arccos(abs(normals[left_label] @ normals[right_label])))
    assert abs(angle - fold_deg) < 1.0


def test_a_curved_sheet_keeps_no_label_that_bends():
    rng = np.random.default_rng(3)
    flat = sheet(rng, (1, 0, 0), (0, 1, 0), (0, 0, 0), 120, 60)
    x = flat[:, 0]
    coords = flat.copy()
    coords[:, 2] += x ** 2 / (2 * 2.0)  # radius 2 m: 0.36 m of rise over 2.4 m
    labels, stats = segment(coords)
    for r in range(labels.max() + 1):
        pts = coords[labels == r]
        assert plane_rms(pts) < 2 * NOISE
        assert stats["planes"]["rms"][r] < 2 * NOISE
    before, before_stats = segment(coords, planes_only=False)
    assert max(plane_rms(coords[before == r]) for r in range(before_stats["num_regions_post_merge"])
               if np.sum(before == r) >= 3) > 3 * NOISE  # without the verdict a region does bend


@pytest.fixture(scope="module")
def cluttered_room(make_room):
    """The small room with 3 % clutter: leftover clusters that are not planes."""
    return make_room(60_000, noise=0.002, seed=4, clutter=0.03).coords.astype(np.float32)


@pytest.mark.parametrize("planes_only", [False, True])
def test_plane_rows_match_a_least_squares_fit(cluttered_room, planes_only):
    params = {"epsilon": 0.06, "neighbor_radius": 0.15, "seed": 7, "planes_only": planes_only}
    labels, stats = tessel.segment_planar_regions(cluttered_room, params=params)
    planes = stats["planes"]
    k = labels.max() + 1
    assert set(planes) == {"normal", "d", "centroid", "num_points", "rms", "bbox_min", "bbox_max"}
    assert planes["normal"].shape == (k, 3) and planes["d"].shape == (k,) and planes["num_points"].dtype == np.int64
    assert np.array_equal(planes["num_points"], np.bincount(labels[labels >= 0], minlength=k))
    reference = plane_table(cluttered_room, labels)
    filled = planes["num_points"] >= 3
    np.testing.assert_allclose(planes["centroid"][filled], reference["centroid"][filled], atol=1e-5)
    np.testing.assert_allclose(planes["rms"][filled], reference["rms"][filled], rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(planes["bbox_min"][filled], reference["bbox_min"][filled], atol=1e-6)
    np.testing.assert_allclose(planes["bbox_max"][filled], reference["bbox_max"][filled], atol=1e-6)
    sign = np.sign(np.sum(planes["normal"] * reference["normal"], axis=1))[filled]
    np.testing.assert_allclose(planes["normal"][filled] * sign[:, None], reference["normal"][filled], atol=1e-5)
    np.testing.assert_allclose(planes["d"][filled] * sign, reference["d"][filled], atol=1e-5)
    # every labelled point satisfies its plane's equation within a few RMS
    lab = labels >= 0
    dist = np.abs(np.sum(cluttered_room[lab] * planes["normal"][labels[lab]], axis=1) + planes["d"][labels[lab]])
    assert np.median(dist) < 3 * np.median(planes["rms"][filled])
    if planes_only:
        assert stats["num_unassigned"] == int(np.sum(~lab)) and k <= stats["num_regions_post_merge"]


def test_planes_only_false_changes_no_label(cluttered_room):
    params = {"epsilon": 0.06, "neighbor_radius": 0.15, "seed": 11}
    default, stats = tessel.segment_planar_regions(cluttered_room, params=params)
    explicit, _ = tessel.segment_planar_regions(cluttered_room, params={**params, "planes_only": False})
    assert np.array_equal(default, explicit)
    assert list(stats)[-1] == "planes"
    with pytest.raises(RuntimeError, match="Unable to cast"):
        tessel.segment_planar_regions(cluttered_room[:100], params={"planes_only": "yes"})


def test_empty_cloud_has_an_empty_plane_table():
    labels, stats = tessel.segment_planar_regions(np.zeros((0, 3), np.float32), params={"planes_only": True})
    assert len(labels) == 0 and stats["planes"]["normal"].shape == (0, 3) and len(stats["planes"]["rms"]) == 0


def test_command_reports_planes_only_and_writes_the_plane_table(tmp_path):
    import csv

    from planeseg import cli

    rng = np.random.default_rng(5)
    plane = sheet(rng, (1, 0, 0), (0, 1, 0), (0, 0, 0), 80, 80)
    clutter = rng.uniform((0, 0, 0.2), (1.6, 1.6, 1.0), (1500, 3))
    offset = np.array([512000.0, 5403000.0, 300.0])  # a UTM-sized frame: the table must come back in it
    np.save(tmp_path / "pts.npy", np.r_[plane, clutter] + offset)
    args = ["segment", str(tmp_path / "pts.npy"), "--quiet", "--param", "epsilon=0.02",
            "--param", "neighbor_radius=0.08", "--param", "tau=150", "--param", "seed=3"]
    assert cli.main(args + ["-o", str(tmp_path / "planes.npy"), "--planes", str(tmp_path / "planes.csv")]) == 0
    assert cli.main(args + ["-o", str(tmp_path / "all.npy"), "--all-labels"]) == 0
    planes_only, everything = np.load(tmp_path / "planes.npy"), np.load(tmp_path / "all.npy")
    assert np.all(planes_only[len(plane):] < 0) and np.all(everything >= 0)
    with open(tmp_path / "planes.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 1 and int(rows[0]["num_points"]) == int(np.sum(planes_only == 0))
    n = np.array([float(rows[0][k]) for k in ("nx", "ny", "nz")])
    centroid = np.array([float(rows[0][k]) for k in ("cx", "cy", "cz")])
    assert abs(abs(n[2]) - 1) < 1e-4 and np.allclose(centroid[:2], offset[:2] + 0.8, atol=0.05)
    assert abs(n @ centroid + float(rows[0]["d"])) < 1e-3  # the equation holds in the file's frame
    assert float(rows[0]["rms"]) < 2 * NOISE
