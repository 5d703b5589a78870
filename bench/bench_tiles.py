"""A generated city as 5 x 5 LAZ tiles segmented on a two-process Dask LocalCluster, against the
one-call segment_planar_regions on a part of the same city.

    python bench/bench_tiles.py [--points 50000000] [--reference 5000000] [--workers 2] [--folder DIR]

The generator writes one tile at a time (a 200 m city block per tile, shifted into its place),
so the whole cloud is never in memory. segment_tiles runs in a child process (the client) on a
LocalCluster of --workers single-threaded worker processes; the client samples every worker's
resident memory every 0.2 s and its own peak (ru_maxrss). The one-call run takes the first
tiles (cut at --reference points, same density) with the params the tiled run proposed, in a
child process of its own. Prints points per second of both, their ratio, the per-chunk times
and the peaks, and writes bench/results/tiles.json.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

TILES = 5
BLOCK = 200.0
OFFSETS = np.array([600_000.0, 5_400_000.0, 50.0])


def generate(folder, points, seed=0):
    """Writes TILES x TILES LAZ tiles of points / TILES^2 points each, one at a time."""
    import laspy

    from planeseg.scenes import city_block

    per_tile = points // (TILES * TILES)
    paths = []
    for i in range(TILES):
        for j in range(TILES):
            path = Path(folder) / f"city_{i}_{j}.laz"
            paths.append(str(path))
            if path.exists():
                continue
            coords = city_block(points=per_tile, noise=0.02, seed=seed + 31 * i + j).coords.astype(np.float64)
            coords[:, 0] += i * BLOCK
            coords[:, 1] += j * BLOCK
            header = laspy.LasHeader(point_format=1, version="1.2")
            header.scales, header.offsets = [0.001] * 3, OFFSETS
            las = laspy.LasData(header)
            las.x, las.y, las.z = (coords + OFFSETS).T
            las.intensity = (np.arange(len(coords)) % 4096).astype(np.uint16)
            las.write(str(path))
            del coords, las
    return paths


class Sampler:
    """Peak resident memory of a set of processes, sampled every 0.2 s."""

    def __init__(self, pids):
        import psutil

        self.procs = {pid: psutil.Process(pid) for pid in pids}
        self.peak = dict.fromkeys(pids, 0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.2):
            for pid, proc in self.procs.items():
                try:
                    self.peak[pid] = max(self.peak[pid], proc.memory_info().rss)
                except Exception:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def run_tiles(folder, out, workers, chunk_target):
    import logging

    from dask.distributed import Client, LocalCluster, get_task_stream

    from planeseg.distributed import segment_tiles

    paths = sorted(str(p) for p in Path(folder).glob("city_*.laz"))
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        pids = list(client.run(os.getpid).values())
        chunk_seconds = []
        sampler = Sampler(pids)
        cpu0 = sum(client.run(lambda: sum(os.times()[:2])).values())
        t0 = time.perf_counter()
        with get_task_stream(client) as recorded:
            info = segment_tiles(paths, out, None, {"target_points_per_chunk": chunk_target}, client)
        wall = time.perf_counter() - t0
        cpu = sum(client.run(lambda: sum(os.times()[:2])).values()) - cpu0
        peaks = sampler.close()
        # Per-task durations of the finished run, from the scheduler's task stream.
        stream = recorded.data
        for task in stream:
            if str(task["key"]).startswith("segment-chunk"):
                for s in task["startstops"]:
                    if s["action"] == "compute":
                        chunk_seconds.append(s["stop"] - s["start"])
        phases = {}
        kinds = ("cache-tile", "propose", "segment-chunk", "summary", "reassign", "write-tile")
        for task in stream:
            name = next((k for k in kinds if str(task["key"]).startswith(k)), "other")
            for s in task["startstops"]:
                if s["action"] == "compute":
                    phases[name] = phases.get(name, 0.0) + s["stop"] - s["start"]
    return {"points": info["num_points"], "chunks": info["num_chunks"], "labels": info["num_labels"],
            "claims": info["num_claims"], "region_pairs": info["num_region_pairs"], "near": info["num_near"],
            "phase_seconds": info["seconds"],
            "seconds": wall, "worker_cpu_seconds": cpu, "params": info["params"],
            "worker_peak_bytes": sorted(peaks.values()),
            "client_peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
            "chunk_seconds": sorted(chunk_seconds), "task_seconds_by_kind": phases}


def run_growth(folder, tiles, workers, targets):
    """The reconciliation on the client against the number of chunks: the first tiles cut at
    several chunk sizes."""
    import logging

    from dask.distributed import Client, LocalCluster

    from planeseg.distributed import segment_tiles

    paths = sorted(str(p) for p in Path(folder).glob("city_*.laz"))[:tiles]
    params = json.loads((Path(folder) / "params.json").read_text())
    rows = []
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        for target in targets:
            with tempfile.TemporaryDirectory() as out:
                info = segment_tiles(paths, out, params, {"target_points_per_chunk": target}, client)
            rows.append({"target": target, "points": info["num_points"], "chunks": info["num_chunks"],
                         "claims": info["num_claims"], "region_pairs": info["num_region_pairs"],
                         "near": info["num_near"],
                         **{f"{phase}_seconds": v for phase, v in info["seconds"].items()}})
    return rows


def run_one(folder, points, params_path):
    import laspy

    import tessel

    params = json.loads(Path(params_path).read_text())
    paths = sorted(str(p) for p in Path(folder).glob("city_*.laz"))
    parts, held = [], 0
    for path in paths:
        las = laspy.read(path)
        xyz = np.stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)], axis=1)
        if held + len(xyz) > points:  # cut the last tile along x: same density
            xyz = xyz[np.argsort(xyz[:, 0], kind="stable")[:points - held]]
        parts.append(xyz)
        held += len(xyz)
        if held >= points:
            break
    coords = np.concatenate(parts)
    local = (coords - coords.min(axis=0)).astype(np.float32)
    del coords, parts
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    t0 = time.perf_counter()
    cpu0 = sum(os.times()[:2])
    labels, stats = tessel.segment_planar_regions(local, params=params)
    return {"points": len(local), "seconds": time.perf_counter() - t0, "cpu_seconds": sum(os.times()[:2]) - cpu0,
            "chunks": stats["num_chunks"], "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
            "peak_before_bytes": before}


def child(args):
    return json.loads(subprocess.run([sys.executable, __file__, *args], check=True, capture_output=True,
                                     text=True).stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=50_000_000)
    ap.add_argument("--reference", type=int, default=5_000_000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--chunk-target", type=int, default=250_000)
    ap.add_argument("--folder", help="where the tiles are (kept; generated when missing)")
    ap.add_argument("--growth", type=int, metavar="TILES",
                    help="instead: the reconciliation's time against the chunk count on the first TILES tiles of "
                         "--folder (after a full run, which leaves params.json there)")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "tiles":
            print(json.dumps(run_tiles(rest[0], rest[1], int(rest[2]), int(rest[3]))))
        elif kind == "growth":
            print(json.dumps(run_growth(rest[0], int(rest[1]), int(rest[2]), [int(t) for t in rest[3:]])))
        else:
            print(json.dumps(run_one(rest[0], int(rest[1]), rest[2])))
        return
    from planeseg.progress import log_lines

    if args.growth:
        rows = child(["--child", "growth", args.folder, str(args.growth), str(args.workers),
                      "250000", "62500", "15625"])
        print(f"load: {os.getloadavg()[0]:.2f} (1 min)")
        for r in rows:
            print(f"{r['points']:,} points, target {r['target']:>7,}: {r['chunks']:5} chunks, {r['claims']:>10,} "
                  f"claims, {r['region_pairs']:,} region pairs, {r['near']:,} near; "
                  f"chunk phase {r['chunks_seconds']:.0f} s, "
                  f"reconcile {r['reconcile_seconds']:.3f} s")
        (HERE / "results").mkdir(exist_ok=True)
        (HERE / "results" / "tiles_growth.json").write_text(json.dumps(rows, indent=1))
        return
    folder = Path(args.folder or tempfile.mkdtemp(prefix="planeseg-tiles-"))
    folder.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    with log_lines(False):
        generate(folder, args.points)
    print(f"tiles: {TILES}x{TILES} LAZ, {args.points} points in {folder} ({time.perf_counter() - t0:.0f} s)")
    with tempfile.TemporaryDirectory() as out:
        tiled = child(["--child", "tiles", str(folder), out, str(args.workers), str(args.chunk_target)])
    params_path = folder / "params.json"
    params_path.write_text(json.dumps(tiled["params"]))
    one = child(["--child", "one", str(folder), str(args.reference), str(params_path)])
    tiled_rate, one_rate = tiled["points"] / tiled["seconds"], one["points"] / one["seconds"]
    chunks = np.asarray(tiled["chunk_seconds"])
    mb = 1 / 2**20
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {os.cpu_count()} cores")
    print(f"segment_tiles : {tiled['points']:>11,} points  {tiled['seconds']:7.1f} s  {tiled_rate:10,.0f} points/s  "
          f"worker cpu {tiled['worker_cpu_seconds']:.0f} s  {tiled['chunks']} chunks, {tiled['labels']} labels")
    print(f"one call      : {one['points']:>11,} points  {one['seconds']:7.1f} s  {one_rate:10,.0f} points/s  "
          f"cpu {one['cpu_seconds']:.0f} s  {one['chunks']} chunks")
    print(f"ratio tiles / one call: {tiled_rate / one_rate:.2f}")
    print(f"chunk task seconds: median {np.median(chunks):.2f}, p90 {np.percentile(chunks, 90):.2f}, "
          f"max {chunks.max():.2f}, sum {chunks.sum():.0f}")
    kinds = sorted(tiled["task_seconds_by_kind"].items())
    print("task seconds by kind: " + ", ".join(f"{k} {v:.0f}" for k, v in kinds))
    if "phase_seconds" in tiled:
        print("phases: " + ", ".join(f"{k} {v:.1f} s" for k, v in tiled["phase_seconds"].items()) +
              f"; {tiled['claims']:,} overlap claims, {tiled['region_pairs']:,} region pairs reconciled; "
              f"{tiled['near']:,} points in the reassignment task")
    print("peak memory: workers " + ", ".join(f"{b * mb:.0f} MB" for b in tiled["worker_peak_bytes"]) +
          f"; client {tiled['client_peak_bytes'] * mb:.0f} MB; one call {one['peak_bytes'] * mb:.0f} MB")
    results = HERE / "results"
    results.mkdir(exist_ok=True)
    (results / "tiles.json").write_text(json.dumps({"tiles": tiled, "one_call": one, "load": os.getloadavg()},
                                                   indent=1))


if __name__ == "__main__":
    main()
