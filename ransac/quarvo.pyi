"""Plane-only RANSAC segmentation"""

from collections.abc import Mapping
from typing import Any, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

# The result dictionaries: plain dicts at run time, typed here key by key.
@type_check_only
class PlaneInfo(TypedDict):
    centroid: tuple[float, float, float]
    normal: tuple[float, float, float]
    d: float
    size: int
    rms: float
    extent: tuple[float, float]

@type_check_only
class PlanesInfo(TypedDict):
    num_points: int
    num_planes: int
    num_unassigned: int
    elapsed_seconds: float
    cancelled: bool
    planes: list[PlaneInfo]

# The keys segment_planes reads from params, in reading order; other keys are ignored.
PARAM_KEYS: tuple[str, ...]

def set_log_lines(enabled: bool) -> bool:
    """Turns this module's own lines on the process's standard output ("[quarvo] Done in ...")
    on or off, for every later line and for calls already running; on after import. Returns
    whether they were on."""
    ...

class _QuarvoProgress:
    """Progress of a quarvo call: counters, a cancel request, the stage text and plane counts."""

    def __init__(self) -> None: ...
    def reset(self, total: int) -> None: ...
    def request_cancel(self) -> None: ...
    def cancelled(self) -> bool: ...
    def done(self) -> int: ...
    def total(self) -> int: ...
    def stage(self) -> str: ...
    def planes_found(self) -> int: ...
    def active_points_remaining(self) -> int: ...
    def current_best_support(self) -> int: ...

Progress = _QuarvoProgress

def segment_planes(
    coords: npt.ArrayLike,
    normals: npt.ArrayLike | None = None,
    normal_mode: str = "compute",
    params: Mapping[str, Any] = {},
    progress: _QuarvoProgress | None = None,
) -> tuple[npt.NDArray[np.int32], PlanesInfo]:
    """Sequential plane RANSAC: int32 labels (-1: none; also every row with NaN or inf) and info
    with num_points, num_planes, num_unassigned, elapsed_seconds, cancelled and planes
    (centroid, normal, d, size, rms, extent).

    params beyond the described keys: "sampling" ("global" default, or "local": the second
    and third points from an octree cell around the first, so small planes are found in the
    default iterations), "neighbor_radius" (plain radius of the normals; unset: sqrt(epsilon)),
    "num_threads" (0: every core; same result for any count)."""
    ...

def propose_params(
    coords: npt.ArrayLike,
    sample_size: int = 50000,
    seed: int = 0,
) -> tuple[dict[str, Any], dict[str, Any]]:
    """Parameters from the cloud's spacing and noise, measured on a seeded sample: params with
    epsilon, neighbor_radius, cluster_epsilon, min_points and sampling "local"; stats with
    spacing, noise, sample_size_used, seed and seconds."""
    ...
