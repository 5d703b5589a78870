"""The real scans with no parameters at all: tessel.propose_params, then segment_planar_regions
with the proposal as it is (what `planeseg segment SCAN -o OUT` does).

For each scan it prints the proposal, the time of proposal and segmentation, the labels and
their sizes against tau, and every label's RMS point-to-plane distance against the scan's
noise measured independently of propose_params: a brute-force NumPy search for the 30 nearest
points of 2000 sampled points, the RMS distance to their fitted plane, lower quartile. With
--scale it also runs every scan multiplied by that factor (metres to millimetres: 1000) and
reports how many points change their labelled / unlabelled state and the F1 between the two
labellings. Timings are wall times on a shared machine.

    .venv/bin/python bench/bench_auto_scans.py [--scale 1000]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

import tessel
from planeseg.io import read_points, recentre
from planeseg.metrics import plane_metrics
from planeseg.planes import plane_table

DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
SCANS = ["table_scene_mug_stereo_textured.pcd", "room_scan1.pcd", "autzen_trim.las", "CSite3_orig-utm.pcd"]


def independent_noise(coords, samples=2000, k=30, seed=0):
    """Lower quartile of the RMS distance of k nearest points to their plane (brute force)."""
    finite = coords[np.isfinite(coords).all(axis=1)].astype(np.float64)
    rng = np.random.default_rng(seed)
    picked = finite[rng.choice(len(finite), min(samples, len(finite)), replace=False)]
    rms = []
    for chunk in np.array_split(picked, max(1, len(picked) // 100)):
        d2 = ((chunk[:, None, :] - finite[None, :, :]) ** 2).sum(axis=2)
        nearest = np.argpartition(d2, k, axis=1)[:, :k]
        for ids in nearest:
            q = finite[ids] - finite[ids].mean(axis=0)
            smallest = np.linalg.eigvalsh(q.T @ q)[0]
            rms.append(np.sqrt(max(smallest, 0.0) / (k - 3)))
    return float(np.percentile(rms, 25))


def run(coords):
    t0 = time.perf_counter()
    params, measured = tessel.propose_params(coords)
    labels, stats = tessel.segment_planar_regions(coords, params=params)
    return params, measured, labels, stats, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=0.0, help="also run every scan times this factor")
    ap.add_argument("scans", nargs="*", default=SCANS)
    args = ap.parse_args()
    for name in args.scans:
        coords64, _ = read_points(DATA / name)
        local = recentre(coords64)[0]
        params, measured, labels, stats, seconds = run(local)
        noise = independent_noise(local)
        table = plane_table(local, labels)
        sizes, rms = table["num_points"], table["rms"]
        shown = ", ".join(f"{k} {v:.4g}" if isinstance(v, float) else f"{k} {v}" for k, v in params.items())
        print(f"{name}: {len(local):,} rows, {stats['num_chunks']} chunk(s)")
        print(f"  proposal: {shown}")
        print(f"  measured: spacing {measured['spacing']:.4g}, spacing_upper {measured['spacing_upper']:.4g}, "
              f"noise {measured['noise']:.4g}, proposal {measured['seconds']:.3f} s")
        print(f"  {seconds:.2f} s in all; {len(sizes)} labels, {np.mean(labels >= 0):.1%} labelled; smallest label "
              f"{sizes.min() if len(sizes) else 0} (tau {params['tau']}); independent noise {noise:.4g}; "
              f"worst label RMS {rms.max() if len(rms) else 0:.4g} = "
              f"{(rms.max() if len(rms) else 0) / noise:.2f} x noise; labels over 2 x noise: {(rms > 2 * noise).sum()}")
        if args.scale:
            _, scaled_measured, scaled, _, scaled_seconds = run(local * args.scale)
            same = np.mean((labels >= 0) == (scaled >= 0))
            print(f"  x{args.scale:g}: spacing {scaled_measured['spacing'] / measured['spacing']:.6g} x, "
                  f"{scaled_seconds:.2f} s, same labelled/unlabelled state {same:.4%}, "
                  f"F1 at IoU 0.8 between the two {plane_metrics(labels, scaled)['f1@0.8']:.3f}")


if __name__ == "__main__":
    main()
