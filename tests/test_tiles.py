"""segment_tiles and the segment-tiles command on a two-process Dask cluster: the labels of the
one-call run on the concatenated tiles, every input dimension kept, a worker killed mid-run
changes nothing, an unreadable tile stops the run with one error line and no output."""

import logging
import os
from pathlib import Path

import numpy as np
import pytest

import tessel
from planeseg import scenes
from planeseg.cli import main
from planeseg.distributed import PLANES_NAME, read_plane_dimension, segment_tiles

distributed = pytest.importorskip("dask.distributed")

OFFSETS = np.array([500_000.0, 5_000_000.0, 100.0])
SCALE = 0.001
CHUNKING = {"target_points_per_chunk": 30000}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as c:
        yield c


def write_tiles(coords, folder, nx=4, ny=2):
    """coords moved to georeferenced values and cut into nx x ny LAS tiles with an intensity;
    returns the paths and the tiles' coordinates concatenated in path order."""
    import laspy

    g = np.round((coords.astype(np.float64) + OFFSETS) / SCALE) * SCALE
    cut = [np.linspace(g[:, a].min(), g[:, a].max() + 1.0, n + 1) for a, n in ((0, nx), (1, ny))]
    ix, iy = (np.searchsorted(cut[a], g[:, a], side="right") - 1 for a in (0, 1))
    paths, parts = [], []
    for i in range(nx):
        for j in range(ny):
            rows = (ix == i) & (iy == j)
            header = laspy.LasHeader(point_format=1, version="1.2")
            header.scales, header.offsets = [SCALE] * 3, OFFSETS
            las = laspy.LasData(header)
            las.x, las.y, las.z = g[rows].T
            las.intensity = np.arange(rows.sum()) % 65535
            las.classification = np.full(rows.sum(), 6, np.uint8)
            path = Path(folder) / f"tile_{i}_{j}.las"
            las.write(str(path))
            paths.append(str(path))
            parts.append(g[rows])
    return paths, np.concatenate(parts)


@pytest.fixture(scope="module")
def city(tmp_path_factory):
    """About 200k points of a generated city as 8 LAS tiles, the params of both runs and the
    one-call labels of the concatenated tiles minus their minimum corner."""
    folder = tmp_path_factory.mktemp("tiles")
    paths, coords = write_tiles(scenes.city_block(points=200_000, noise=0.02, seed=1).coords, folder)
    local = (coords - coords.min(axis=0)).astype(np.float32)
    params, _ = tessel.propose_params(local, seed=3)
    params = {**params, "planes_only": False, "thinning_voxel": 0.0, "seed": 3}
    labels, stats = tessel.segment_planar_regions(local, params=params, chunking=CHUNKING)
    assert stats["num_chunks"] > 8  # chunks that cross the tiles' borders
    return {"paths": paths, "params": params, "labels": labels, "folder": folder}


@pytest.fixture(scope="module")
def tiled(city, client, tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    info = segment_tiles(city["paths"], out, city["params"], CHUNKING, client)
    return info, np.concatenate([read_plane_dimension(p) for p in info["outputs"]])


def same_partition(a, b):
    """Whether two labellings are equal up to a renaming of the label values (-1 stays -1)."""
    pairs = np.unique(np.stack([a, b], axis=1), axis=0)
    return (len(np.unique(pairs[:, 0])) == len(pairs) == len(np.unique(pairs[:, 1]))
            and bool(np.all((pairs[:, 0] < 0) == (pairs[:, 1] < 0))))


def test_tiles_give_the_partition_of_the_one_call_run(city, tiled):
    info, labels = tiled
    assert len(labels) == len(city["labels"])
    assert same_partition(labels, city["labels"])
    assert len(np.unique(labels)) > 50
    table = np.genfromtxt(info["planes"], delimiter=",", names=True)
    assert table["num_points"].sum() == np.count_nonzero(labels >= 0)
    assert np.all(table["min_x"] >= OFFSETS[0] - 1) and np.all(table["max_x"] <= OFFSETS[0] + 300)


def test_output_tiles_keep_every_input_dimension_and_hold_plane(city, tiled):
    import laspy

    info, _ = tiled
    for source, written in zip(city["paths"], info["outputs"], strict=True):
        a, b = laspy.read(source), laspy.read(written)
        assert written.endswith(".laz")
        assert set(a.point_format.dimension_names) | {"plane"} == set(b.point_format.dimension_names)
        for name in a.point_format.dimension_names:
            assert np.array_equal(np.asarray(a[name]), np.asarray(b[name])), name
        assert b["plane"].dtype == np.int32
    assert not [p for p in Path(info["planes"]).parent.iterdir() if p.name.startswith(".")]


class ExitOnce(distributed.WorkerPlugin):
    """Ends its worker's process when a chunk task starts there, once across the cluster."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("segment-chunk") and not os.path.exists(self.marker):
            Path(self.marker).touch()
            os._exit(1)


def test_a_worker_killed_mid_run_gives_the_same_labels(city, tiled, client, tmp_path):
    marker = tmp_path / "exited"
    client.register_plugin(ExitOnce(str(marker)), name="exit-once")
    try:
        info = segment_tiles(city["paths"], tmp_path / "out", city["params"], CHUNKING, client)
    finally:
        client.unregister_worker_plugin("exit-once")
    assert marker.exists()
    labels = np.concatenate([read_plane_dimension(p) for p in info["outputs"]])
    assert np.array_equal(labels, tiled[1])


@pytest.mark.parametrize("damage", ["header", "points"])
def test_an_unreadable_tile_stops_the_run_with_one_error_line(city, client, tmp_path, error_line, damage):
    paths = list(city["paths"])
    broken = tmp_path / "broken.las"
    data = Path(paths[3]).read_bytes()
    broken.write_bytes(b"not a las file" * 20 if damage == "header" else data[:len(data) // 2])
    paths[3] = str(broken)
    out = tmp_path / "out"
    args = ["segment-tiles", *paths, "-o", str(out), "--scheduler", client.scheduler.address, "--quiet",
            *[f"--param={k}={v}" for k, v in city["params"].items()]]
    assert main(args) != 0
    line = error_line()
    assert str(broken) in line and "cannot read" in line
    assert not list(out.glob("*.laz")) and not (out / PLANES_NAME).exists()
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


def test_an_output_that_would_replace_a_tile_is_refused(city, tmp_path, error_line):
    import laspy

    tile = tmp_path / "tile.laz"
    laspy.read(city["paths"][0]).write(str(tile))
    before = tile.read_bytes()
    assert main(["segment-tiles", str(tile), "-o", str(tmp_path), "--quiet"]) != 0
    assert "would replace an input tile" in error_line()
    assert tile.read_bytes() == before


@pytest.mark.parametrize("key, value", [("planes_only", True), ("thinning_voxel", 0.05)])
def test_keys_that_need_the_whole_cloud_are_refused_before_any_work(city, tmp_path, key, value):
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=f"{key} is not available for tiles"):
        segment_tiles(city["paths"], out, params={**city["params"], key: value})
    assert not out.exists() or not any(out.iterdir())
