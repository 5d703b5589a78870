"""Plane tables: one least-squares plane per label, and the CSV the command writes.

A table is a dict of NumPy arrays with one row per label 0..K-1, the layout of
``tessel.segment_planar_regions``'s ``stats["planes"]``: "normal" (K,3) unit normals,
"d" (K,) offsets with n . x + d = 0, "centroid" (K,3), "num_points" (K,), "rms" (K,) RMS
point-to-plane distance, "bbox_min" and "bbox_max" (K,3) (NaN for a label without points).
"""

from __future__ import annotations

import csv

import numpy as np

COLUMNS = ("label", "nx", "ny", "nz", "d", "cx", "cy", "cz", "num_points", "rms",
           "min_x", "min_y", "min_z", "max_x", "max_y", "max_z")


def plane_table(coords, labels) -> dict:
    """The table of labels 0..max(labels) over coords, fitted in float64 about each centroid."""
    coords = np.asarray(coords, np.float64)
    labels = np.asarray(labels)
    k = int(labels.max()) + 1 if labels.size and labels.max() >= 0 else 0
    table = {"normal": np.tile([0.0, 0.0, 1.0], (k, 1)), "d": np.zeros(k), "centroid": np.zeros((k, 3)),
             "num_points": np.zeros(k, np.int64), "rms": np.zeros(k),
             "bbox_min": np.full((k, 3), np.nan), "bbox_max": np.full((k, 3), np.nan)}
    valid = labels >= 0
    if not valid.any():
        return table
    lab, x = labels[valid].astype(np.int64), coords[valid]
    order = np.argsort(lab, kind="stable")
    lab, x = lab[order], x[order]
    starts = np.flatnonzero(np.r_[True, lab[1:] != lab[:-1]])
    for start, end in zip(starts, np.r_[starts[1:], len(lab)], strict=True):
        r, pts = lab[start], x[start:end]
        centroid = pts.mean(axis=0)
        _, s, vt = np.linalg.svd(pts - centroid, full_matrices=False)
        normal = vt[-1] if len(s) == 3 else np.array([0.0, 0.0, 1.0])
        table["normal"][r] = normal
        table["centroid"][r] = centroid
        table["d"][r] = -normal @ centroid
        table["num_points"][r] = len(pts)
        table["rms"][r] = np.sqrt(np.mean(((pts - centroid) @ normal) ** 2))
        table["bbox_min"][r], table["bbox_max"][r] = pts.min(axis=0), pts.max(axis=0)
    return table


def write_planes_csv(path, table, origin=(0.0, 0.0, 0.0)):
    """Writes one row per label with points; origin is added back to the centroid and box (and
    d moves with it), so the planes are in the file's own frame when the cloud was re-centred."""
    origin = np.asarray(origin, np.float64)
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(COLUMNS)
        for r in np.flatnonzero(np.asarray(table["num_points"]) > 0):
            n = table["normal"][r]
            out.writerow([int(r), *(f"{v:.9g}" for v in n), f"{table['d'][r] - n @ origin:.9g}",
                          *(f"{v:.9g}" for v in table["centroid"][r] + origin), int(table["num_points"][r]),
                          f"{table['rms'][r]:.6g}", *(f"{v:.9g}" for v in table["bbox_min"][r] + origin),
                          *(f"{v:.9g}" for v in table["bbox_max"][r] + origin)])
