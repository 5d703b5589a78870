"""The clouds the benchmark runs on: generated scenes with ground truth and the real scans
of shared/data (no ground truth). The generated room and city are made as hard as real
scans: the room (5 mm noise, 5 % uniform clutter) has a round pillar and a table on round
legs; the city (2 cm noise, 2 % clutter, walls at 0.3 of the roof density) has tree crowns
holding 5 % of the points. Clutter, trees and curved surfaces are not planes in the truth.
Real clouds are re-centred in float64 before the float32 cast; their spacing and noise (in
the file's unit) were read off the data by hand."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from planeseg import scenes
from planeseg.io import read_points, recentre

DATA = Path(__file__).resolve().parents[2] / "shared" / "data"


@dataclass
class Cloud:
    name: str
    coords: np.ndarray          # float32, local origin
    truth: np.ndarray | None    # ground-truth plane labels, or None
    spacing: float
    noise: float
    kinds: np.ndarray | None = None  # scenes.PLANE / CLUTTER / CURVED / TREE per point
    sparse_spacing: float | None = None  # spacing on the sparsest faces (walls seen from above)


# file, spacing, noise (file units)
REAL = {
    "table_scene": ("table_scene_mug_stereo_textured.pcd", 0.003, 0.002),   # metres, stereo camera
    "room_scan1": ("room_scan1.pcd", 0.03, 0.01),                          # metres, laser
    "autzen": ("autzen_trim.las", 2.5, 0.3),                                # feet, aerial lidar
    "csite3": ("CSite3_orig-utm.pcd", 0.7, 0.3),                            # metres, float32 UTM steps
}


# scene -> (noise, clutter, extra keyword options)
SYNTHETIC = {
    "room": (0.005, 0.05, {"curved": True}),
    "city": (0.02, 0.02, {"wall_density": 0.3, "trees": 0.05}),
    "edge": (0.002, 0.02, {}),
    "parallel": (0.002, 0.02, {}),
}


def synthetic(name: str, points: int, seed: int = 0) -> Cloud:
    noise, clutter, options = SYNTHETIC[name]
    scene = scenes.SCENES[name](points, noise=noise, clutter=clutter, seed=seed, **options)
    sparse = scene.spacing / np.sqrt(min(1.0, options.get("wall_density", 1.0)))
    return Cloud(f"{name}", scene.coords.astype(np.float32), scene.labels, scene.spacing, noise, scene.kinds, sparse)


def real(name: str) -> Cloud | None:
    file, spacing, noise = REAL[name]
    path = DATA / file
    if not path.exists():
        return None
    coords, _ = read_points(path)
    coords = coords[np.isfinite(coords).all(axis=1)]
    local, _ = recentre(coords)
    return Cloud(name, local, None, spacing, noise)
