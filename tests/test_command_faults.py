"""Faults of the planeseg command found by fuzzing, each kept as a regression test: outputs
that replaced their input, one wild row that ruined the whole cloud, tracebacks after the
labels were written, and a Ctrl-C that the command reported but never honoured."""

import os
import signal
import time

import numpy as np
import pytest

import features
import quarvo
from planeseg import cli
from planeseg.io import read_points
from planeseg.metrics import plane_metrics
from planeseg.scenes import room


@pytest.fixture
def files(tmp_path, monkeypatch, make_room):
    coords = make_room(3000, noise=0.003, seed=3).coords
    np.save(tmp_path / "cloud.npy", coords)
    np.save(tmp_path / "labels.npy", np.arange(3000) // 100)
    np.savez(tmp_path / "cloud.npz", coords=coords)
    (tmp_path / "sub").mkdir()
    os.link(tmp_path / "cloud.npy", tmp_path / "sub" / "hardlink.npy")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("argv", [
    ["segment", "cloud.npy", "-o", "cloud.npy"],
    ["segment", "cloud.npy", "-o", "sub/../cloud.npy"],
    ["segment", "cloud.npy", "-o", "sub/hardlink.npy"],
    ["merge", "cloud.npy", "labels.npy", "-o", "labels.npy"],
    ["features", "cloud.npz", "--radius", "0.1", "-o", "cloud.npz"],
])
def test_output_that_would_replace_an_input_is_refused(files, argv, error_line):
    before = {p: p.read_bytes() for p in files.rglob("*.np?")}
    assert cli.main(argv + ["--quiet"]) == 1
    assert "would replace the input" in error_line()
    assert {p: p.read_bytes() for p in files.rglob("*.np?")} == before


def test_upper_case_npy_output_is_written_under_its_own_name(files, capsys):
    # -o OUT.NPY used to write OUT.NPY.npy and report OUT.NPY.
    assert cli.main(["segment", "cloud.npy", "-o", "OUT.NPY", "--quiet", "--param", "epsilon=0.05"]) == 0
    assert (files / "OUT.NPY").is_file() and not (files / "OUT.NPY.npy").exists()
    assert np.load(files / "OUT.NPY").shape == (3000,)


def test_a_failing_picture_leaves_no_half_written_file(files, capsys, monkeypatch):
    from matplotlib.figure import Figure

    def half_then_fail(self, target, *args, **kwargs):
        data = b"\x89PNG half"
        if hasattr(target, "write"):
            target.write(data)
        else:
            with open(target, "wb") as f:
                f.write(data)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Figure, "savefig", half_then_fail)
    assert cli.main(["segment", "cloud.npy", "-o", "out.npy", "--png", "p.png", "--quiet",
                     "--param", "epsilon=0.05"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert err == ["planeseg: error: No space left on device", "planeseg: out.npy was written before that"]
    assert not (files / "p.png").exists()
    assert [p.name for p in files.iterdir() if p.name.endswith(".part")] == []
    assert np.load(files / "out.npy").shape == (3000,)   # the labels were complete before the picture


@pytest.mark.parametrize("wild", [[1e12, 0.0, 0.0], [1e300, 5.0, 5.0], [-1e39, 0.0, 0.0]])
def test_one_wild_row_does_not_ruin_the_cloud(tmp_path, capsys, wild, make_room):
    # The mean used to move with the wild row: with 1e12 float32 steps became 1 m (few
    # regions), with 1e300 every row became infinite (no region at all).
    scene = make_room(20000, noise=0.003, seed=1)
    coords = np.vstack([scene.coords, wild])
    np.save(tmp_path / "wild.npy", coords)
    params = ["--param", "epsilon=0.1", "--param", "neighbor_radius=0.4", "--param", "seed=2", "--quiet",
              "--all-labels"]
    assert cli.main(["segment", str(tmp_path / "wild.npy"), "-o", str(tmp_path / "l.npy"), *params]) == 0
    err = capsys.readouterr().err
    assert "1 row lies more than" in err and "left out of the segmentation (label -1)" in err
    assert "99% of the rows lie within" in err
    labels = np.load(tmp_path / "l.npy")
    assert labels[-1] == -1
    quality = plane_metrics(scene.labels, labels[:-1], min_segment_points=80)
    assert quality["weighted_iou"] >= 0.8 and quality["segments"] >= 8, quality   # as without the wild row


@pytest.mark.parametrize("name, coords", [
    ("one.npy", np.array([[1.0, 2.0, 3.0]])),
    ("same.npy", np.tile([4.0, 5.0, 6.0], (500, 1))),
    ("huge.npy", np.vstack([room(2000, noise=0.003, seed=1).coords, [1e300, 0, 0]])),
    ("nan.npy", np.full((10, 3), np.nan)),
])
def test_pictures_of_degenerate_clouds(tmp_path, capsys, name, coords):
    # These used to end in a traceback after the labels were written.
    np.save(tmp_path / name, coords)
    assert cli.main(["segment", str(tmp_path / name), "-o", str(tmp_path / "l.npy"), "--png", str(tmp_path / "p.png"),
                     "--html", str(tmp_path / "p.html"), "--quiet", "--param", "epsilon=0.05"]) == 0
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
    assert "plotly" in (tmp_path / "p.html").read_text()[:20000].lower()
    assert "Traceback" not in capsys.readouterr().err


@pytest.mark.parametrize("points", ["0", "-5", "999"])
def test_demo_with_too_few_points_is_one_error_line(tmp_path, points, error_line):
    assert cli.main(["demo", "--folder", str(tmp_path / "d"), "--points", points, "--quiet"]) == 1
    assert "--points must be at least 1,000" in error_line()
    assert not (tmp_path / "d").exists()


def test_text_file_whose_first_row_has_other_columns_is_refused(tmp_path, error_line):
    # The first row used to be dropped as a "header" and the normals taken from the next.
    (tmp_path / "pts.xyz").write_text("0 0 0 7\n" + "".join(f"{i} {i % 3} 0 0 0 1\n" for i in range(50)))
    assert cli.main(["segment", str(tmp_path / "pts.xyz"), "-o", str(tmp_path / "l.npy"), "--quiet"]) == 1
    assert "columns changed from 4 to 6" in error_line()


def interrupt_during(monkeypatch, module, name):
    """Makes module.name send Ctrl-C to this process while it runs (on the worker thread; the
    handler runs on the main thread meanwhile)."""
    real = getattr(module, name)

    def wrapped(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.3)
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, wrapped)


def interrupt_after(monkeypatch, module, name):
    real = getattr(module, name)

    def wrapped(*args, **kwargs):
        result = real(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.3)
        return result

    monkeypatch.setattr(module, name, wrapped)


def test_ctrl_c_during_the_voxel_hash_stops_the_features_command(files, capsys, monkeypatch):
    # The request used to be cleared by the features call's own reset: the command said
    # "stopping", ran to the end and exited 130 with a complete file.
    interrupt_during(monkeypatch, features, "compute_voxel_hash")
    assert cli.main(["features", "cloud.npy", "--radius", "0.1", "-o", "f.npz", "--quiet"]) == 130
    assert "stopped after the voxel hash: no features computed, nothing written" in capsys.readouterr().err
    assert not (files / "f.npz").exists()


@pytest.mark.parametrize("module, name, argv", [
    (features, "compute_pcd_features", ["features", "cloud.npy", "--radius", "0.1", "-o", "f.npz"]),
    (quarvo, "segment_planes", ["segment", "cloud.npy", "-o", "f.npy", "--method", "quarvo", "--param", "epsilon=0.1",
                                "--param", "cluster_epsilon=0.5", "--param", "min_points=50"]),
])
def test_ctrl_c_after_the_call_ended_reports_a_complete_result(files, capsys, monkeypatch, module, name, argv):
    interrupt_after(monkeypatch, module, name)
    assert cli.main(argv + ["--quiet"]) == 0
    assert "the stop came after" in capsys.readouterr().err
    out = files / argv[argv.index("-o") + 1]
    if out.suffix == ".npz":
        with np.load(out) as f:
            assert not np.isnan(f["eigenvalues"]).any()
    else:
        assert np.load(out).max() >= 0


def test_recentring_reports_how_far_the_rows_lie(tmp_path, capsys):
    coords = room(2000, noise=0.003, seed=1).coords + [512000.0, 5403000.0, 250.0]
    np.save(tmp_path / "utm.npy", coords)
    assert cli.main(["segment", str(tmp_path / "utm.npy"), "-o", str(tmp_path / "o.ply"), "--quiet",
                     "--param", "epsilon=0.05"]) == 0
    err = capsys.readouterr().err
    assert "re-centred on (" in err and "99% of the rows lie within" in err and "warning" not in err
    back, _ = read_points(tmp_path / "o.ply")
    np.testing.assert_array_equal(back, coords)
