"""The real scans with no parameters at all: tessel.propose_params, then segment_planar_regions
with the proposal as it is (what `planeseg segment SCAN -o OUT` does).

For each scan it prints the proposal, the time of proposal and segmentation, the labels and
their sizes against tau, and every label's RMS point-to-plane distance against the scan's
noise measured independently of propose_params, in NumPy (see independent_noise): the
scatter about the planes of cells 8 spacings wide (outliers of each cell left out), the
scale the planes-only check judges a plane at, lower quartile over the points. With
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


def independent_spacing(finite, rng, samples=2000, k=16):
    """Median distance of sampled points to their k-th nearest point (itself included), scaled
    to the spacing of an even planar grid: pi r^2 = k s^2 (brute force)."""
    picked = finite[rng.choice(len(finite), min(samples, len(finite)), replace=False)]
    radii = []
    for chunk in np.array_split(picked, max(1, len(picked) // 25)):
        d2 = ((chunk[:, None, :] - finite[None, :, :]) ** 2).sum(axis=2)
        radii.append(np.sqrt(np.partition(d2, k - 1, axis=1)[:, k - 1]))
    radii = np.concatenate(radii)
    return float(np.median(radii[radii > 0]) * np.sqrt(np.pi / k))


def cell_planes(offsets, inverse, cells, weight):
    """Per cell: weighted count, mean, and the eigen decomposition of the scatter about it."""
    count = np.bincount(inverse, weight, minlength=cells)
    safe = np.maximum(count, 1)
    mean = np.stack([np.bincount(inverse, weight * offsets[:, a], minlength=cells) for a in range(3)], axis=1)
    mean /= safe[:, None]
    centred = offsets - mean[inverse]
    scatter = np.empty((cells, 3, 3))
    for a in range(3):
        for b in range(3):
            scatter[:, a, b] = np.bincount(inverse, weight * centred[:, a] * centred[:, b], minlength=cells)
    spread, vectors = np.linalg.eigh(scatter)
    return count, mean, np.maximum(spread, 0.0), vectors[:, :, 0]


def independent_noise(coords, seed=0):
    """The scan's noise at the scale a plane is judged at (NumPy, no tessel code): the spacing
    as above; cubic cells of side 8 spacings (twice a neighbour radius of 4 spacings) anchored
    at the minimum corner; in each cell a least-squares plane, refitted to the points within
    3 x 1.4826 x the median absolute distance of the first; with at least 8 such points that
    do not lie along a line (second spread at least 15 % of the side), the cell's noise is their
    RMS distance to it, sqrt(smallest eigenvalue / (points - 3)); the lower quartile over all
    points, each point taking its cell's value. Returns (noise, spacing)."""
    finite = coords[np.isfinite(coords).all(axis=1)].astype(np.float64)
    spacing = independent_spacing(finite, np.random.default_rng(seed))
    side = 8.0 * spacing
    lo = finite.min(axis=0)
    cell = np.floor((finite - lo) / side).astype(np.int64)
    _, inverse = np.unique(cell, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    cells = int(inverse.max()) + 1
    offsets = finite - lo - cell * side
    _, mean, _, normal = cell_planes(offsets, inverse, cells, np.ones(len(finite)))
    residual = np.abs(((offsets - mean[inverse]) * normal[inverse]).sum(axis=1))
    order = np.lexsort((residual, inverse))
    first = np.searchsorted(inverse[order], np.arange(cells))
    sizes = np.bincount(inverse, minlength=cells)
    median = residual[order[first + sizes // 2]]
    inlier = (residual <= 3.0 * 1.4826 * median[inverse]).astype(np.float64)
    count, _, spread, _ = cell_planes(offsets, inverse, cells, inlier)
    usable = (count >= 8) & (spread[:, 1] >= count * (0.15 * side) ** 2)
    rms = np.sqrt(spread[:, 0] / np.maximum(count - 3, 1))
    per_point = rms[inverse][usable[inverse]]
    return float(np.percentile(per_point, 25)), spacing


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
        noise, spacing = independent_noise(local)
        table = plane_table(local, labels)
        sizes, rms = table["num_points"], table["rms"]
        shown = ", ".join(f"{k} {v:.4g}" if isinstance(v, float) else f"{k} {v}" for k, v in params.items())
        print(f"{name}: {len(local):,} rows, {stats['num_chunks']} chunk(s)")
        print(f"  proposal: {shown}")
        print(f"  measured: spacing {measured['spacing']:.4g}, spacing_upper {measured['spacing_upper']:.4g}, "
              f"noise {measured['noise']:.4g}, proposal {measured['seconds']:.3f} s")
        print(f"  {seconds:.2f} s in all; {len(sizes)} labels, {np.mean(labels >= 0):.1%} labelled; smallest label "
              f"{sizes.min() if len(sizes) else 0} (tau {params['tau']}); independent noise {noise:.4g} "
              f"(spacing {spacing:.4g}); "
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
