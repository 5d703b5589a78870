"""Times tessel.segment_planar_regions against the features pass over the same neighbourhoods.

    python bench/bench_speed.py [--points 1000000] [--scenes room city] [--threads 1 2]
                                [--scale 4] [--repeats 3] [--labels-out DIR] [--labels-ref DIR]

On each generated scene (bench/datasets.py) with the benchmark's tessel parameters
(bench/methods.py: epsilon, neighbor_radius 4 s, tau, seed 0), one child process per figure runs:

- tessel: the whole segment_planar_regions call with "num_threads" T;
- features: compute_voxel_hash plus compute_pcd_features at the same radius (voxel size = the
  radius), with OMP_NUM_THREADS=T.

Each figure is the minimum wall time of --repeats runs, with the CPU seconds (user + sys) of
that run, and the peak anonymous memory of the first run above the loaded cloud in bytes per
point (sampled every 5 ms). The table puts, per scene and thread count, the call next to the features pass (ratio),
the speed-up of the largest thread count over one, the time at --scale times the points
against the time at --points (largest thread count), and F1@0.5 against the scene's truth.
--labels-out saves the labels of the largest thread count; --labels-ref compares them with
labels saved earlier (another build): the share of points whose label maps onto the same
region (best overlap, both directions). Writes bench/results/speed.json.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from planeseg.metrics import plane_metrics  # noqa: E402

import datasets  # noqa: E402
import methods  # noqa: E402

CHILD = r"""
import json, os, sys, threading, time
import numpy as np
folder, call, threads, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
p = json.loads(open(folder + "/params.json").read())
import features, tessel

def anon():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0

coords = np.load(folder + "/coords.npy")
params = {"epsilon": p["seg_epsilon"], "neighbor_radius": p["seg_neighbor_radius"], "tau": p["min_points"],
          "seed": 0, "num_threads": threads}
radius = p["seg_neighbor_radius"]

def once():
    if call == "tessel":
        return tessel.segment_planar_regions(coords, params=params)[0]
    h = features.compute_voxel_hash(coords, 1 / radius)
    features.compute_pcd_features(radius, radius, coords, h)
    return None

if call == "tessel":  # warm-up: first-use allocations are not the call's
    tessel.segment_planar_regions(coords[:2000], params=params)
else:
    features.compute_pcd_features(radius, radius, coords[:2000], features.compute_voxel_hash(coords[:2000], 1 / radius))
base = anon()
peak = [base]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], anon())
        time.sleep(0.005)
sampler = threading.Thread(target=sample)
sampler.start()
best = None
first_peak = None
for _ in range(repeats):
    c0, t0 = os.times(), time.perf_counter()
    labels = once()
    wall, c1 = time.perf_counter() - t0, os.times()
    cpu = (c1.user - c0.user) + (c1.system - c0.system)
    if first_peak is None:  # the first call's peak: later ones also hold what the allocator kept
        time.sleep(0.02)
        first_peak = peak[0]
    if best is None or wall < best[0]:
        best = (wall, cpu)
    if labels is not None:
        np.save(folder + f"/labels_{call}_{threads}.npy", labels)
    labels = None
done.set()
sampler.join()
print(json.dumps({"seconds": best[0], "cpu": best[1], "peak_bytes": max(0, first_peak - base)}))
"""


def run_child(folder, call, threads, repeats):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, folder, call, str(threads), str(repeats)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def agreement(a, b):
    """Share of points whose label in a maps (by largest overlap) onto their label in b; the
    smaller of both directions. -1 counts as a label of its own."""
    def one_way(x, y):
        pairs, counts = np.unique(np.stack([x, y]), axis=1, return_counts=True)
        best = {}
        for (u, v), c in zip(pairs.T, counts, strict=True):
            if c > best.get(u, (0, None))[0]:
                best[u] = (c, v)
        return sum(c for c, _ in best.values()) / len(x)

    return min(one_way(a, b), one_way(b, a))


def scene_figures(name, points, args, folder, save_labels):
    cloud = datasets.synthetic(name, points)
    p = methods.choose_params(cloud.spacing, cloud.noise, len(cloud.coords), cloud.sparse_spacing)
    np.save(os.path.join(folder, "coords.npy"), cloud.coords)
    Path(folder, "params.json").write_text(json.dumps(p))
    rows = {}
    for t in args.threads:
        rows[t] = {"tessel": run_child(folder, "tessel", t, args.repeats),
                   "features": run_child(folder, "features", t, args.repeats)}
    top = max(args.threads)
    labels = np.load(os.path.join(folder, f"labels_tessel_{top}.npy"))
    f1 = plane_metrics(cloud.truth, labels, min_segment_points=p["min_points"])["f1@0.5"]
    if save_labels and args.labels_out:
        Path(args.labels_out).mkdir(parents=True, exist_ok=True)
        np.save(Path(args.labels_out, f"{name}_{points}.npy"), labels)
    ref = Path(args.labels_ref, f"{name}_{points}.npy") if args.labels_ref else None
    agree = agreement(np.load(ref), labels) if ref and ref.exists() else None
    return {"scene": name, "points": points, "threads": rows, "f1": f1, "agreement": agree}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--scenes", nargs="+", default=["room", "city"])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--scale", type=int, default=4, help="also run the scenes at this many times the points (0: no)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--labels-out")
    ap.add_argument("--labels-ref")
    args = ap.parse_args()
    top = max(args.threads)
    results = []
    print(f"{'scene':<6} {'points':>10} {'T':>2} {'call s':>7} {'cpu s':>6} {'feat s':>7} {'cpu s':>6} "
          f"{'call/feat':>9} {'B/pt':>6} {'feat B/pt':>9}")
    for name in args.scenes:
        sizes = [args.points] + ([args.points * args.scale] if args.scale else [])
        figures = []
        for n in sizes:
            with tempfile.TemporaryDirectory() as folder:
                fig = scene_figures(name, n, args, folder, save_labels=True)
            figures.append(fig)
            results.append(fig)
            for t, row in fig["threads"].items():
                tes, fea = row["tessel"], row["features"]
                print(f"{name:<6} {n:>10,} {t:>2} {tes['seconds']:>7.2f} {tes['cpu']:>6.2f} {fea['seconds']:>7.2f} "
                      f"{fea['cpu']:>6.2f} {tes['seconds'] / fea['seconds']:>8.2f}x "
                      f"{tes['peak_bytes'] / n:>6.1f} {fea['peak_bytes'] / n:>9.1f}", flush=True)
        base = figures[0]
        one = base["threads"].get(min(args.threads))
        speedup = one["tessel"]["seconds"] / base["threads"][top]["tessel"]["seconds"] if one else None
        line = f"{name}: {top} threads / {min(args.threads)}: {speedup:.2f}x   F1@0.5 {base['f1']:.4f}"
        if base["agreement"] is not None:
            line += f"   labels agree with reference: {base['agreement']:.4f}"
        if len(figures) > 1:
            big = figures[1]
            ratio = big["threads"][top]["tessel"]["seconds"] / base["threads"][top]["tessel"]["seconds"]
            line += f"   {args.scale}x points: {ratio:.2f}x time, F1@0.5 {big['f1']:.4f}"
            if big["agreement"] is not None:
                line += f", agree {big['agreement']:.4f}"
        print(line, flush=True)
    out = HERE / "results" / "speed.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"rows": results}, indent=1, default=float))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
