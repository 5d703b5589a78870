"""Segmentation of LAS/LAZ tiles on a Dask cluster, with the labels of the one-call run.

The tiles form one dataset. Its origin is the minimum corner of the bounds in the tiles'
headers; every kernel sees the file coordinates minus that origin, cast to float32, so
``tessel.segment_planar_regions`` on the concatenated tiles (in the order given) minus the
origin sees the same numbers, and with the same params (seed included) and chunking it gives
the same partition: identical labels up to a renaming of the label values. Point ids are the
rows of that concatenation (int64). The chunk grid comes from the headers' bounds and point
counts; headers whose bounds are wider than their points (a writer that does not update them)
give another grid than the one-call run, and so other (equally valid) labels.

Work on the cluster:

1. one task per tile reads it once and keeps its float32 coordinates in a scratch ``.npy``
   beside the outputs (workers and files must share that folder, as they share the tiles);
2. one task per chunk reads the points of its cell, margin and ring from those arrays and
   segments them (``tessel.segment_chunk``); its result stays on the worker;
3. one task per pair of neighbouring chunks finds which of their regions share points (their
   overlap claims meet on the workers); the client gathers only region summaries (planes,
   moment sums) and those region pairs, reconciles them (``tessel.reconcile_chunks``, each
   pair given as one shared point) and hands the mapping out;
4. one task reassigns the leftovers from the neighbourhoods the chunks kept
   (``tessel.reassign_leftovers``);
5. one task per tile writes its LAZ (every input dimension and the int32 ``plane``, -1 for
   none) under a temporary name; the client renames every output once all have been written.

Unlike the one-call run, ``planes_only`` (it needs every point of a region at once) and
``thinning_voxel`` are not available here; the labels are those of ``planes_only`` False with
no thinning.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from planeseg.io import LAS_PLANE_DIMENSION, PointFileError

PLANES_NAME = "planes.csv"
SCRATCH_PREFIX = ".planeseg-scratch-"
PROPOSAL_TILES = 2
READ_BATCH = 2_000_000


class TileError(PointFileError):
    """A tile that cannot be read; the message names the file."""


@dataclass
class Tile:
    path: str
    offset: int      # id of its first point in the dataset
    count: int
    low: np.ndarray  # header bounds minus the dataset origin (float64)
    high: np.ndarray


def read_headers(paths):
    """Tiles from their headers: counts, bounds, and the dataset origin (their minimum corner)."""
    import laspy

    tiles, offset = [], 0
    for path in paths:
        try:
            with laspy.open(str(path)) as reader:
                header = reader.header
                count = int(header.point_count)
                low, high = np.asarray(header.mins, np.float64), np.asarray(header.maxs, np.float64)
        except Exception as e:  # laspy raises several types for damaged files
            raise TileError(f"{path}: cannot read the tile ({_reason(e)})") from None
        tiles.append(Tile(str(path), offset, count, low, high))
        offset += count
    if not tiles:
        raise PointFileError("no tiles given")
    origin = np.min([t.low for t in tiles], axis=0)
    for t in tiles:
        t.low, t.high = t.low - origin, t.high - origin
    return tiles, origin


def _reason(error):
    text = str(error).splitlines()[0] if str(error) else type(error).__name__
    return text[:200]


def _float32(values):
    return np.asarray(values, np.float64).astype(np.float32)


def plan_grid(tiles, params, chunking):
    """The chunk grid of the dataset, from the tiles' header bounds and point counts."""
    import tessel

    low = np.min([t.low for t in tiles], axis=0)
    high = np.max([t.high for t in tiles], axis=0)
    total = sum(t.count for t in tiles)
    return tessel.plan_chunk_grid(_float32(low).tolist(), _float32(high).tolist(), total, params, chunking)


def _cell_box(plan, cell, reach):
    lo = np.asarray(plan["box_min"], np.float64) + np.asarray(cell) * np.asarray(plan["cell_size"], np.float64)
    return lo - reach, lo + np.asarray(plan["cell_size"], np.float64) + reach


def _overlaps(low, high, tile, slack):
    return bool(np.all(low <= tile.high + slack) and np.all(high >= tile.low - slack))


def plan_chunks(plan, tiles):
    """Cells (in the order of the one-call run: x, then y, then z) whose local cloud may hold
    points, each with the tiles it reads; and for every tile the chunks that may hold its points."""
    counts = [int(c) for c in plan["counts"]]
    reach = float(plan["margin"]) + float(plan["ring"])
    slack = 1e-3 + 1e-6 * float(np.max(np.abs(plan["box_max"])))
    chunks = []
    home_of_tile = [[] for _ in tiles]
    for x in range(counts[0]):
        for y in range(counts[1]):
            for z in range(counts[2]):
                low, high = _cell_box(plan, (x, y, z), reach)
                near = [k for k, t in enumerate(tiles) if _overlaps(low, high, t, slack)]
                if not near:
                    continue
                for k in near:
                    home_of_tile[k].append(len(chunks))
                chunks.append(((x, y, z), near))
    return chunks, home_of_tile


# --- tasks (run on the workers) -------------------------------------------------------------

def _cache_tile(path, origin, scratch, name):
    """Reads a tile once and writes its float32 coordinates minus origin to scratch/name.npy."""
    import laspy

    target = Path(scratch) / f"{name}.npy"
    try:
        with laspy.open(path) as reader:
            count = int(reader.header.point_count)
            out = np.lib.format.open_memmap(target, mode="w+", dtype=np.float32, shape=(count, 3))
            row = 0
            for points in reader.chunk_iterator(READ_BATCH):
                n = len(points)
                if row + n > count:
                    raise ValueError("more points than the header counts")
                xyz = np.stack([np.asarray(points.x), np.asarray(points.y), np.asarray(points.z)], axis=1)
                out[row:row + n] = (xyz - origin).astype(np.float32)
                row += n
            if row != count:
                raise ValueError(f"{row} points where the header counts {count}")
            out.flush()
            del out
    except Exception as e:
        raise TileError(f"{path}: cannot read the tile ({_reason(e)})") from None
    return str(target)


def _chunk_points(plan, cell, cached, offsets):
    """The rows of the cached tiles that may belong to the chunk's local cloud, with their ids."""
    reach = float(plan["margin"]) + 2.0 * float(plan["ring"])
    low, high = _cell_box(plan, cell, reach)
    coords, ids = [], []
    for path, offset in zip(cached, offsets, strict=True):
        xyz = np.load(path, mmap_mode="r")
        inside = np.ones(len(xyz), bool)
        for a in range(3):
            column = xyz[:, a]
            inside &= (column >= low[a]) & (column <= high[a])
        rows = np.flatnonzero(inside)
        coords.append(np.asarray(xyz[rows]))
        ids.append(rows.astype(np.int64) + offset)
    if not coords:
        return np.zeros((0, 3), np.float32), np.zeros(0, np.int64)
    return np.concatenate(coords), np.concatenate(ids)


def _segment_chunk(plan, cell, params, cached, offsets):
    import tessel

    coords, ids = _chunk_points(plan, cell, cached, offsets)
    result = tessel.segment_chunk(coords, ids, plan, list(cell), params)
    return result


def _summary(result):
    """What the client needs of a chunk: planes, home moments and counts."""
    summary = {key: result[key] for key in ("centroid", "normal", "sums", "num_points")}
    summary["num_claims"] = len(result["claim_ids"])
    summary["num_near"] = len(result["near_ids"])
    return summary


def _shared_regions(a, b):
    """(region of a, region of b) pairs that claim a common point, each pair once."""
    _, ia, ib = np.intersect1d(a["claim_ids"], b["claim_ids"], assume_unique=True, return_indices=True)
    pairs = np.stack([a["claim_regions"][ia], b["claim_regions"][ib]], axis=1).astype(np.int32)
    return np.unique(pairs, axis=0) if len(pairs) else pairs.reshape(0, 2)


def neighbour_pairs(plan, chunks):
    """Pairs (i, j), i < j, of chunks whose members may overlap: cells at most 2 margins apart."""
    sizes = np.asarray(plan["cell_size"], np.float64)
    reach = [int(np.ceil(2.0 * float(plan["margin"]) / s)) + 1 if s > 0 else 1 for s in sizes]
    index = {tuple(cell): i for i, (cell, _) in enumerate(chunks)}
    pairs = []
    for i, (cell, _) in enumerate(chunks):
        for dx in range(-reach[0], reach[0] + 1):
            for dy in range(-reach[1], reach[1] + 1):
                for dz in range(-reach[2], reach[2] + 1):
                    j = index.get((cell[0] + dx, cell[1] + dy, cell[2] + dz))
                    if j is not None and j > i:
                        pairs.append((i, j))
    return pairs


def with_shared_pairs(summaries, chunk_pairs, shared):
    """The summaries with claims for reconcile_chunks: every region pair as one point of its own."""
    claims = [([], []) for _ in summaries]
    next_id = 0
    for (i, j), pairs in zip(chunk_pairs, shared, strict=True):
        ids = np.arange(next_id, next_id + len(pairs), dtype=np.int64)
        next_id += len(pairs)
        for chunk, column in ((i, 0), (j, 1)):
            claims[chunk][0].append(ids)
            claims[chunk][1].append(pairs[:, column])
    out = []
    for summary, (ids, regions) in zip(summaries, claims, strict=True):
        out.append({**summary, "claim_ids": np.concatenate(ids) if ids else np.zeros(0, np.int64),
                    "claim_regions": np.concatenate(regions) if regions else np.zeros(0, np.int32)})
    return out, next_id


def _near(result):
    """The part of a chunk result the leftover reassignment needs (so that only it travels)."""
    return {key: result[key] for key in ("near_ids", "near_coords", "near_labels")}


def _global_labels(labels, chunk, reconciled):
    first, merged = reconciled["first"], reconciled["merged"]
    labels = np.asarray(labels, np.int64)
    out = np.full(len(labels), -1, np.int32)
    kept = labels >= 0
    out[kept] = merged[first[chunk] + labels[kept]]
    return out


def _reassign(plan, params, reconciled, chunk_ids, *results):
    """The global leftover reassignment over the neighbourhoods the chunks kept; returns the ids
    of the points it labelled and their labels."""
    import tessel

    coords = [r["near_coords"] for r in results]
    ids = [r["near_ids"] for r in results]
    labels = [_global_labels(r["near_labels"], c, reconciled) for c, r in zip(chunk_ids, results, strict=True)]
    if not coords:
        return np.zeros(0, np.int64), np.zeros(0, np.int32)
    coords, ids, labels = np.concatenate(coords), np.concatenate(ids), np.concatenate(labels)
    leftover = labels < 0
    if not leftover.any():
        return np.zeros(0, np.int64), np.zeros(0, np.int32)
    regions = {key: reconciled[key] for key in ("centroid", "normal", "sums")}
    new = tessel.reassign_leftovers(coords, ids, labels, plan, regions, params, len(reconciled["sums"]))
    return ids[leftover], new[leftover]


def _label_moments(coords, labels):
    """Per label present: count, sums and outer sums (float64), box; for the plane table."""
    kept = labels >= 0
    lab, x = labels[kept].astype(np.int64), coords[kept].astype(np.float64)
    present = np.unique(lab)
    index = np.searchsorted(present, lab)
    k = len(present)
    sums = np.zeros((k, 10))
    sums[:, 0] = np.bincount(index, minlength=k)
    pairs = [(0,), (1,), (2,), (0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]
    for j, axes in enumerate(pairs, start=1):
        values = x[:, axes[0]] if len(axes) == 1 else x[:, axes[0]] * x[:, axes[1]]
        sums[:, j] = np.bincount(index, weights=values, minlength=k)
    low = np.full((k, 3), np.inf)
    high = np.full((k, 3), -np.inf)
    for a in range(3):
        np.minimum.at(low[:, a], index, x[:, a])
        np.maximum.at(high[:, a], index, x[:, a])
    return present, sums, low, high


def _write_tile(path, temp, cached, offset, reconciled, reassigned, chunk_ids, *results):
    """Labels the tile's points and writes the LAZ (every input dimension and "plane") to temp."""
    import laspy

    from planeseg.io import _las_with_plane, atomic_output

    xyz = np.load(cached, mmap_mode="r")
    count = len(xyz)
    labels = np.full(count, -1, np.int32)
    for chunk, result in zip(chunk_ids, results, strict=True):
        rows = result["home_ids"] - offset
        mine = (rows >= 0) & (rows < count)
        labels[rows[mine]] = _global_labels(result["home_labels"][mine], chunk, reconciled)
    ids, new = reassigned
    rows = ids - offset
    mine = (rows >= 0) & (rows < count)
    labels[rows[mine]] = new[mine]
    try:
        las = laspy.read(path)
    except Exception as e:
        raise TileError(f"{path}: cannot read the tile ({_reason(e)})") from None
    out = _las_with_plane(las, labels)
    with atomic_output(temp) as f:
        out.write(f, do_compress=True)
    return _label_moments(np.asarray(xyz), labels)


# --- the client -----------------------------------------------------------------------------

def plane_table_from_moments(parts, size):
    """The plane table of labels 0..size-1 from per-tile moments (see planeseg.planes)."""
    sums = np.zeros((size, 10))
    low = np.full((size, 3), np.inf)
    high = np.full((size, 3), -np.inf)
    for present, s, lo, hi in parts:
        np.add.at(sums, present, s)
        np.minimum.at(low, present, lo)
        np.maximum.at(high, present, hi)
    table = {"normal": np.tile([0.0, 0.0, 1.0], (size, 1)), "d": np.zeros(size), "centroid": np.zeros((size, 3)),
             "num_points": sums[:, 0].astype(np.int64), "rms": np.zeros(size),
             "bbox_min": np.full((size, 3), np.nan), "bbox_max": np.full((size, 3), np.nan)}
    for r in np.flatnonzero(sums[:, 0] > 0):
        n = sums[r, 0]
        c = sums[r, 1:4] / n
        xx, xy, xz, yy, yz, zz = sums[r, 4:]
        scatter = np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]) - n * np.outer(c, c)
        values, vectors = np.linalg.eigh(scatter)
        normal = vectors[:, 0]
        table["normal"][r], table["centroid"][r] = normal, c
        table["d"][r] = -normal @ c
        table["rms"][r] = np.sqrt(max(values[0], 0.0) / n)
        table["bbox_min"][r], table["bbox_max"][r] = low[r], high[r]
    return table


def output_names(paths, out_dir):
    """One LAZ per tile in out_dir, named after the tile (stems must differ)."""
    names = [Path(out_dir) / (Path(p).stem + ".laz") for p in paths]
    if len({n.name for n in names}) != len(names):
        raise PointFileError("two tiles have the same name: their outputs would collide")
    inputs = {Path(p).resolve() for p in paths}
    for name in names:
        if name.resolve() in inputs:
            raise PointFileError(f"{name}: the output would replace an input tile")
    return names


@contextlib.contextmanager
def _client_for(client, workers=None):
    if client is not None:
        yield client
        return
    from dask.distributed import Client, LocalCluster

    n = workers or os.cpu_count() or 1
    # A failing task is reported once, by the client; the workers' own warnings stay quiet.
    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as local:
        yield local


def _propose(paths, cached, seed):
    import tessel

    coords = np.concatenate([np.load(c) for c in cached])
    proposal, _ = tessel.propose_params(coords, seed=seed)
    return proposal


def segment_tiles(paths, out_dir, params=None, chunking=None, client=None, *, merge=None, seed=0, workers=None,
                  progress=False):
    """Segments LAS/LAZ tiles as one dataset on a Dask cluster and writes one LAZ per tile into
    out_dir (every input dimension and the int32 extra dimension "plane", -1 for no plane) and
    the plane table of the whole dataset (planes.csv, in the files' coordinates).

    params: tessel's params (seed included); None proposes them with ``tessel.propose_params``
    on a sample of the tiles (the middle ones, up to two). chunking, merge: as for
    ``segment_planar_regions``. client: a ``dask.distributed.Client``; None starts a
    ``LocalCluster`` with one single-threaded worker process per core (or workers). progress:
    show a bar of chunks done over chunks planned.

    Returns a dict: outputs (paths), planes (path), params (used), origin, num_points,
    num_chunks, num_regions (after reconciliation), num_labels, num_claims (overlap claims met
    on the workers), num_region_pairs (what the client reconciled), num_near (points the
    leftover reassignment task gathers) and seconds
    (wall time of the chunks, of the reconciliation on the client, and of the reassignment and
    the writing)."""
    from dask.distributed import as_completed, wait

    import tessel

    start = time.perf_counter()
    paths = [str(p) for p in paths]
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    names = output_names(paths, out_dir)
    tiles, origin = read_headers(paths)
    chunking = dict(chunking or {})
    merge = dict(merge or {})
    if params is not None and params.get("planes_only"):
        raise PointFileError("planes_only is not available for tiles: it needs every point of a region at once")
    if params is not None and params.get("thinning_voxel"):
        raise PointFileError("thinning_voxel is not available for tiles: each chunk segments every point it holds")
    token = uuid.uuid4().hex[:8]
    scratch = out_dir / f"{SCRATCH_PREFIX}{token}"
    scratch.mkdir()
    temps = [out_dir / f".{n.name}.{token}.part" for n in names]
    try:
        with _client_for(client, workers) as c:
            pending = []
            try:
                cached = [c.submit(_cache_tile, t.path, origin, str(scratch), f"tile{k}", key=f"cache-tile-{k}-{token}")
                          for k, t in enumerate(tiles)]
                pending.extend(cached)
                if params is None:
                    middle = len(tiles) // 2
                    sample = cached[max(0, middle - PROPOSAL_TILES // 2):][:PROPOSAL_TILES]
                    params = c.submit(_propose, paths, sample, seed, key=f"propose-{token}").result()
                # The proposal's thinning and planes-only verdict need the whole cloud at once.
                params = {**params, "planes_only": False, "thinning_voxel": 0.0}
                params.setdefault("seed", seed)
                chunk_params = {"num_threads": 1, **params}
                plan = plan_grid(tiles, params, chunking)
                chunks, home_of_tile = plan_chunks(plan, tiles)
                results = [c.submit(_segment_chunk, plan, cell, chunk_params, [cached[k] for k in near],
                                    [tiles[k].offset for k in near], key=f"segment-chunk-{i}-{token}")
                           for i, (cell, near) in enumerate(chunks)]
                pending.extend(results)
                summaries = [None] * len(results)
                futures = {c.submit(_summary, r, key=f"summary-{i}-{token}"): i for i, r in enumerate(results)}
                bar = _bar(len(results), progress)
                try:
                    for future in as_completed(list(futures)):
                        summaries[futures[future]] = future.result()
                        bar.update(1)
                finally:
                    bar.close()
                claims = sum(summary["num_claims"] for summary in summaries)
                near = sum(summary["num_near"] for summary in summaries)
                chunk_pairs = neighbour_pairs(plan, chunks)
                shared = c.gather([c.submit(_shared_regions, results[i], results[j], key=f"shared-{i}-{j}-{token}")
                                   for i, j in chunk_pairs])
                chunks_done = time.perf_counter()
                summaries, region_pairs = with_shared_pairs(summaries, chunk_pairs, shared)
                del shared
                reconciled = tessel.reconcile_chunks(summaries, params, merge)
                reconcile_seconds = time.perf_counter() - chunks_done
                del summaries
                [reconciled_f] = c.scatter([reconciled])  # one future of the whole dict
                if params.get("global_reassign_enabled", params.get("refine_unassigned", True)):
                    near_parts = [c.submit(_near, r, key=f"near-{i}-{token}") for i, r in enumerate(results)]
                    reassigned = c.submit(_reassign, plan, params, reconciled_f, list(range(len(results))), *near_parts,
                                          key=f"reassign-{token}")
                else:
                    reassigned = (np.zeros(0, np.int64), np.zeros(0, np.int32))
                writes = [c.submit(_write_tile, t.path, str(temps[k]), cached[k], t.offset, reconciled_f,
                                   reassigned, home_of_tile[k], *[results[i] for i in home_of_tile[k]],
                                   key=f"write-tile-{k}-{token}")
                          for k, t in enumerate(tiles)]
                pending.extend(writes)
                moments = c.gather(writes)
                written_at = time.perf_counter()
            except BaseException:
                # Tasks already running keep writing into the scratch folder and the temporary
                # outputs after the first error: they end before the cleanup below.
                with contextlib.suppress(Exception):
                    wait(pending, timeout=600)
                raise
        size = len(reconciled["sums"])
        size = max([size] + [int(p[0].max()) + 1 for p in moments if len(p[0])])
        table = plane_table_from_moments(moments, size)
        from planeseg.planes import write_planes_csv

        planes_temp = out_dir / f".{PLANES_NAME}.{token}.part"
        write_planes_csv(planes_temp, table, origin)
        for temp, name in zip(temps, names, strict=True):
            os.replace(temp, name)
        os.replace(planes_temp, out_dir / PLANES_NAME)
    except BaseException:
        for temp in [*temps, out_dir / f".{PLANES_NAME}.{token}.part"]:
            with contextlib.suppress(OSError):
                os.unlink(temp)
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return {"outputs": [str(n) for n in names], "planes": str(out_dir / PLANES_NAME), "params": params,
            "origin": origin, "num_points": sum(t.count for t in tiles), "num_chunks": len(chunks),
            "num_regions": len(reconciled["sums"]), "num_labels": int((table["num_points"] > 0).sum()),
            "num_claims": claims, "num_region_pairs": region_pairs, "num_near": near,
            "seconds": {"chunks": chunks_done - start, "reconcile": reconcile_seconds,
                        "reassign_and_write": written_at - chunks_done - reconcile_seconds}}


class _NoBar:
    def update(self, n):
        pass

    def close(self):
        pass


def _bar(total, shown):
    if not shown:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(total=total, unit="chunk", desc="chunks", dynamic_ncols=True)


def read_plane_dimension(path):
    """The "plane" labels of a written tile (int32)."""
    import laspy

    return np.asarray(laspy.read(str(path))[LAS_PLANE_DIMENSION], np.int32)
