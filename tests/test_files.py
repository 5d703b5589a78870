"""Point files in and labelled files out: shape checks, one-line errors for broken files, LAS/LAZ
with every dimension kept, and writes that never leave half a file."""

import warnings

import laspy
import numpy as np
import pytest

from planeseg import cli
from planeseg.io import PointFileError, atomic_output, read_points, write_labelled_las
from planeseg.scenes import room


def write_broken(path, kind):
    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "random":
        path.write_bytes(np.random.default_rng(7).integers(0, 256, 3000, dtype=np.uint8).tobytes())
    elif kind == "ply-faces-only":
        path.write_text("ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n")
    elif kind == "blank-lines":
        path.write_text("\n\n")
    elif kind == "columns-change":
        path.write_text("1 2 3 4\n1 2 3 0 0 1\n4 5 6 0 0 1\n")
    elif kind == "npz-2-columns":
        np.savez(path, coords=np.zeros((3000, 2)))
    elif kind == "npz-5x2":
        np.savez(path, coords=np.zeros((5, 2)))
    elif kind == "npz-normals-short":
        np.savez(path, coords=np.zeros((5, 3)), normals=np.zeros((4, 3)))
    elif kind == "npy-1d":
        np.save(path, np.zeros(9))


# Each used to end in a page of validation errors, a Unicode error, "'vertex'", a NumPy
# warning before the error line, a silently dropped first row or made-up points.
@pytest.mark.parametrize("name, kind, message", [
    ("empty.pcd", "empty", "the file is empty"),
    ("random.pcd", "random", "not a PCD file"),
    ("faces.ply", "ply-faces-only", "the PLY has no vertex element"),
    ("empty.xyz", "empty", "the file is empty"),
    ("blank.xyz", "blank-lines", "holds no points"),
    ("columns.xyz", "columns-change", "the number of columns changed from 4 to 6"),
    ("pairs.npz", "npz-2-columns", "'coords' must have shape (N,3), got (3000, 2)"),
    ("few.npz", "npz-5x2", "'coords' must have shape (N,3), got (5, 2)"),
    ("normals.npz", "npz-normals-short", "'normals' must have the shape of 'coords'"),
    ("flat.npy", "npy-1d", "expected an (N,3) array"),
])
def test_broken_point_files_get_one_error_line(tmp_path, name, kind, message, error_line):
    write_broken(tmp_path / name, kind)
    with pytest.raises(PointFileError, match=message.replace("(", r"\(").replace(")", r"\)")):
        read_points(tmp_path / name)
    with warnings.catch_warnings():
        warnings.simplefilter("always")   # a library warning would print before the error line
        code = cli.main(["segment", str(tmp_path / name), "-o", str(tmp_path / "out.npy"), "--quiet"])
    assert code == 1
    assert message in error_line()
    assert not (tmp_path / "out.npy").exists()


def test_text_header_and_commas_are_still_read(tmp_path):
    (tmp_path / "a.txt").write_text("//X,Y,Z,Nx,Ny,Nz\n1,2,3,0,0,1\n4,5,6,0,1,0\n")
    coords, normals = read_points(tmp_path / "a.txt")
    np.testing.assert_array_equal(coords, [[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(normals, [[0, 0, 1], [0, 1, 0]])


@pytest.fixture
def rich_las(tmp_path):
    """A LAS 1.4 (point format 7) with every kind of attribute, an extra dimension, a VLR and
    an EVLR, at UTM-sized coordinates with millimetre scales."""
    rng = np.random.default_rng(5)
    scene = room(6000, noise=0.003, seed=2)
    header = laspy.LasHeader(point_format=7, version="1.4")
    header.add_extra_dim(laspy.ExtraBytesParams(name="reflectance", type=np.float32))
    header.scales = [0.001, 0.001, 0.001]
    header.offsets = [512000.0, 5403000.0, 200.0]
    header.vlrs.append(laspy.VLR(user_id="planeseg-test", record_id=7, description="kept", record_data=b"abc"))
    las = laspy.LasData(header)
    las.x, las.y, las.z = (scene.coords + [512345.0, 5403210.0, 250.0]).T
    n = len(scene.coords)
    las.intensity = rng.integers(0, 65535, n)
    las.return_number = rng.integers(1, 4, n)
    las.number_of_returns = np.maximum(las.return_number, 3)
    las.classification = rng.integers(0, 20, n)
    las.gps_time = rng.uniform(0, 1e6, n)
    las.red, las.green, las.blue = rng.integers(0, 65535, (3, n))
    las.user_data = rng.integers(0, 255, n)
    las.point_source_id = rng.integers(0, 9, n)
    las.reflectance = rng.normal(size=n).astype(np.float32)
    las.evlrs = laspy.vlrs.vlrlist.VLRList([laspy.VLR(user_id="planeseg-test", record_id=8, description="extended",
                                         record_data=b"x" * 10)])
    path = tmp_path / "scan.las"
    las.write(str(path))
    return path


SEGMENT = ["--param", "epsilon=0.02", "--param", "neighbor_radius=0.12", "--param", "seed=3", "--quiet",
           "--all-labels"]


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_las_round_trip_keeps_every_dimension(rich_las, tmp_path, suffix):
    out = tmp_path / f"planes{suffix}"
    assert cli.main(["segment", str(rich_las), "-o", str(out), *SEGMENT]) == 0
    assert cli.main(["segment", str(rich_las), "-o", str(tmp_path / "labels.npy"), *SEGMENT]) == 0
    source, back = laspy.read(str(rich_las)), laspy.read(str(out))
    assert back.header.are_points_compressed == (suffix == ".laz")
    assert (back.header.version, back.point_format.id) == (source.header.version, source.point_format.id)
    np.testing.assert_array_equal(back.header.scales, source.header.scales)
    np.testing.assert_array_equal(back.header.offsets, source.header.offsets)
    names = list(source.point_format.dimension_names)
    assert list(back.point_format.dimension_names) == names + ["plane"]
    for name in names:   # X, Y, Z are the raw integers: coordinates are exact
        np.testing.assert_array_equal(np.asarray(back[name]), np.asarray(source[name]), err_msg=name)
    assert back["plane"].dtype == np.int32
    labels = np.load(tmp_path / "labels.npy")
    np.testing.assert_array_equal(back["plane"], labels)
    assert labels.max() >= 3   # a real segmentation: floor, ceiling and walls at least
    assert any(v.user_id == "planeseg-test" and v.record_data == b"abc" for v in back.header.vlrs)
    assert [bytes(v.record_data) for v in back.evlrs] == [b"x" * 10]


def test_merge_writes_laz_and_a_second_run_replaces_the_plane_dimension(rich_las, tmp_path):
    first = tmp_path / "first.laz"
    assert cli.main(["segment", str(rich_las), "-o", str(first), *SEGMENT]) == 0
    pieces = np.arange(len(laspy.read(str(rich_las)).points)) // 500
    np.save(tmp_path / "pieces.npy", pieces)
    merged = tmp_path / "merged.laz"
    assert cli.main(["merge", str(first), str(tmp_path / "pieces.npy"), "-o", str(merged), "--quiet",
                     "--param", "neighbor_radius=0.1"]) == 0
    back = laspy.read(str(merged))
    assert list(back.point_format.dimension_names).count("plane") == 1
    assert len(np.unique(back["plane"])) < len(np.unique(pieces))
    np.testing.assert_array_equal(back.X, laspy.read(str(rich_las)).X)


def test_other_inputs_give_a_las_of_xyz_and_plane(tmp_path, capsys, make_room):
    coords = make_room(3000, noise=0.003, seed=3).coords + [10.0, -20.0, 3.0]
    coords[7] = np.nan
    np.save(tmp_path / "pts.npy", coords)
    assert cli.main(["segment", str(tmp_path / "pts.npy"), "-o", str(tmp_path / "o.laz"), "--quiet",
                     "--param", "epsilon=0.05", "--param", "seed=1"]) == 0
    assert "1 rows with non-finite coordinates" in capsys.readouterr().err
    back = laspy.read(str(tmp_path / "o.laz"))
    kept = np.delete(coords, 7, axis=0)
    assert len(back.points) == len(kept)
    assert np.abs(np.c_[back.x, back.y, back.z] - kept).max() <= back.header.scales.max() / 2 + 1e-12
    assert back.header.scales.max() <= 1e-6 and back["plane"].dtype == np.int32


def test_write_labelled_las_refuses_a_plane_dimension_of_another_type(tmp_path):
    header = laspy.LasHeader(point_format=0, version="1.2")
    header.add_extra_dim(laspy.ExtraBytesParams(name="plane", type=np.float64))
    las = laspy.LasData(header)
    las.x, las.y, las.z = np.zeros((3, 4))
    with pytest.raises(PointFileError, match="already has a 'plane' dimension"):
        write_labelled_las(tmp_path / "o.las", None, np.zeros(4), source=las)
    assert list(tmp_path.iterdir()) == []


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "labels.npy"
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with atomic_output(target) as f:
            f.write(b"half of the new")
            raise RuntimeError("disk full")
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["labels.npy"]
    with atomic_output(target) as f:
        f.write(b"new")
    assert target.read_bytes() == b"new"
