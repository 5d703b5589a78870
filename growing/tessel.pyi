"""Planar region growing module"""

from collections.abc import Mapping, Sequence
from typing import Any, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt
from typing_extensions import NotRequired

# The result dictionaries: plain dicts at run time, typed here key by key.
@type_check_only
class ChunkStatus(TypedDict):
    chunk: int
    attempts: int
    regions: int
    remaining: int
    fail_rate: float
    fail_threshold: float
    phase: int
    points: int

@type_check_only
class PlaneTable(TypedDict):
    normal: npt.NDArray[np.float64]
    d: npt.NDArray[np.float64]
    centroid: npt.NDArray[np.float64]
    num_points: npt.NDArray[np.int64]
    rms: npt.NDArray[np.float64]
    bbox_min: npt.NDArray[np.float64]
    bbox_max: npt.NDArray[np.float64]

@type_check_only
class SegmentStats(TypedDict):
    num_points: int
    num_chunks: int
    num_regions_pre_merge: int
    num_regions_post_merge: int
    num_unassigned: int
    elapsed_seconds: float
    cancelled: bool
    planes: PlaneTable

@type_check_only
class EstimateStats(TypedDict):
    sample_size_used: int
    tau0: int
    base_spacing: float
    estimate_seconds: float
    seed: NotRequired[int]

@type_check_only
class GrowInfo(TypedDict):
    seed_index: int
    num_points: int
    accepted: bool

# The keys segment_planar_regions reads from params (the growth keys of SeededGrower first),
# chunking and merge, in reading order; other keys are ignored.
PARAM_KEYS: tuple[str, ...]
CHUNKING_KEYS: tuple[str, ...]
MERGE_KEYS: tuple[str, ...]

def set_log_lines(enabled: bool) -> bool:
    """Turns this module's own lines on the process's standard output ("[tessel] Stage 1/6: ...")
    on or off, for every later line and for calls already running; on after import. Returns
    whether they were on."""
    ...

class _TesselProgress:
    """Progress of a tessel call: done/total counters, a cancel request and per-chunk statuses."""

    def __init__(self) -> None: ...
    def reset(self, total: int) -> None: ...
    def request_cancel(self) -> None: ...
    def cancelled(self) -> bool: ...
    def done(self) -> int: ...
    def total(self) -> int: ...
    def chunk_statuses(self) -> list[ChunkStatus]:
        """Per chunk: "chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold",
        "phase" and "points" (the chunk's size once its worker started; "remaining" counts down
        from it as the extraction assigns points)."""
        ...

Progress = _TesselProgress

def segment_planar_regions(
    coords: npt.ArrayLike,
    normals: npt.ArrayLike | None = None,
    normal_mode: str = "compute",
    params: Mapping[str, Any] = {},
    chunking: Mapping[str, Any] = {},
    merge: Mapping[str, Any] = {},
    progress: _TesselProgress | None = None,
) -> tuple[npt.NDArray[np.int32], SegmentStats]:
    """Labels every point with its planar region (int32, -1 for none) in parallel chunks.

    Returns the labels and {"num_points", "num_chunks", "num_regions_pre_merge",
    "num_regions_post_merge", "num_unassigned", "elapsed_seconds", "cancelled", "planes"};
    "planes" is a dict of arrays with one row per label: "normal" (K,3), "d" (K,) with
    n . x + d = 0, "centroid" (K,3), "num_points" (K,), "rms" (K,), "bbox_min", "bbox_max" (K,3).
    Extra ``params`` keys: "seed" (reproducible labels), "neighbor_radius" (a plain distance
    bounding every neighbour query instead of sqrt(epsilon)), "num_threads" (0: all; never
    more than the hardware threads), "local_reassign_enabled", "global_reassign_enabled" (or
    "refine_unassigned"), "planes_only" (False; True keeps only labels that are planes, the
    rest -1), "cancellable" (False; True: a cancel request on progress stops the run within a
    fraction of a second and the labels found so far return, "cancelled" True), "noise" (the
    scan's noise: planes_only keeps no label with an RMS over twice it and judges every region
    as at least that rough), "min_plane_rms" (0; planes_only drops labels smoother than it:
    layers of identical depth), "stable_seeds" (False; True takes the seeds in a fixed random
    order of the points, so a small change or a scaling of the cloud moves them only locally),
    "thinning_voxel" (0;
    a cube side: the cloud is segmented thinned to one point per cube, the others take its
    label within the plane tolerance; skipped when it would keep nine points in ten).
    Rows with NaN or inf keep -1 and count in "num_unassigned". The labels do not depend on
    the order of the rows: with a seed, permuted rows get the permuted labels.
    """
    ...

@type_check_only
class ChunkPlan(TypedDict):
    box_min: list[float]
    box_max: list[float]
    cell_size: list[float]
    counts: list[int]
    margin: float
    ring: float

def plan_chunk_grid(
    box_min: Sequence[float],
    box_max: Sequence[float],
    num_points: int,
    params: Mapping[str, Any] = {},
    chunking: Mapping[str, Any] = {},
) -> ChunkPlan:
    """The chunk grid segment_planar_regions cuts a cloud into whose finite points span
    [box_min, box_max] (float32 corners) and number num_points: "box_min" and "box_max" (widened
    by 0.001), "cell_size", "counts" (cells per axis), "margin" (epsilon x overlap_factor) and
    "ring" (how far beyond the margin a chunk's local cloud reaches)."""
    ...

def chunk_roles(plan: Mapping[str, Any], cell: Sequence[int], coords: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """Role flags per row in the chunk of cell: 1 local cloud, 2 member, 4 home, 8 member of more
    than one chunk; 0 not needed by the chunk."""
    ...

def segment_chunk(
    coords: npt.ArrayLike,
    ids: npt.ArrayLike,
    plan: Mapping[str, Any],
    cell: Sequence[int],
    params: Mapping[str, Any] = {},
) -> dict[str, Any]:
    """Segments one chunk from rows holding its local cloud (int64 ids, any order): "home_ids",
    "home_labels", "centroid", "normal" (R,3), "sums" (R,10), "claim_ids", "claim_regions",
    "near_ids", "near_coords", "near_labels", "num_points", "attempts", "failed", "regions"."""
    ...

def reconcile_chunks(
    chunks: list[Mapping[str, Any]], params: Mapping[str, Any] = {}, merge: Mapping[str, Any] = {}
) -> dict[str, npt.NDArray[Any]]:
    """Global ids of the chunks' regions: region r of chunk c becomes merged[first[c] + r];
    "first", "merged", and the merged "centroid", "normal" (R,3) and "sums" (R,10)."""
    ...

def reassign_leftovers(
    coords: npt.ArrayLike,
    ids: npt.ArrayLike,
    labels: npt.ArrayLike,
    plan: Mapping[str, Any],
    regions: Mapping[str, Any],
    params: Mapping[str, Any] = {},
    first_cluster_label: int = 0,
) -> npt.NDArray[np.int32]:
    """The global leftover reassignment over a neighbourhood of the leftovers (negative labels);
    the remaining points become clusters from first_cluster_label on. Labels in the rows' order."""
    ...

def estimate_parameters(
    coords: npt.ArrayLike, sample_size: int = 50000, seed: int = 0
) -> tuple[float, int, float, EstimateStats]:
    """Proposed (epsilon, tau, alpha_deg) from a seeded sample, and
    {"sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"}."""
    ...

def propose_params(
    coords: npt.ArrayLike, sample_size: int = 50000, seed: int = 0
) -> tuple[dict[str, float | int | bool], dict[str, float | int]]:
    """A complete params dict for segment_planar_regions from the cloud's own scale.

    params: "neighbor_radius" (4 x spacing), "epsilon" (max(spacing_upper, 3 x noise_nearest)),
    "epsilon_multiplier" (plane tolerance max(4 x noise_nearest, spacing / 10) over epsilon, at
    most 3),
    "tau" (max(80, points / 5000)), "alpha_deg" (27),
    "max_dist_from_cent" (2 x extent), "planes_only" (True), "seed", "thinning_voxel"
    (neighbor_radius x sqrt(pi / 512): at most about 512 points per query on a surface) and
    "noise" (max(noise, spacing / 40)), "min_plane_rms" (noise_nearest / 10) and
    "stable_seeds" (True).
    stats: "spacing" (median radius of the 16 nearest distinct positions, scaled to an even
    grid's spacing), "noise" (the scatter about the planes of cubes of twice the neighbour
    radius, their outliers left out, lower quartile; at least noise_nearest), "noise_nearest"
    (the same about the plane of the 16 nearest points), "spacing_upper", "extent",
    "finite_points", "sample_size_used", "seed", "seconds". The sample holds up to sample_size
    points and at most one row in a hundred, but at least 5,000 points (or all). Rows with NaN or
    inf are ignored; deterministic for a cloud, sample size and seed; any unit.
    """
    ...

class SeededGrower:
    """Grows single planar regions from seeds chosen by the caller.

    ``params["epsilon"]`` (default 0.03) is a squared neighbour radius and also the basis of
    the plane tolerance ``epsilon * epsilon_multiplier``.
    """

    def __init__(
        self,
        coords: npt.ArrayLike,
        normals: npt.ArrayLike | None = None,
        normal_mode: str = "compute",
        params: Mapping[str, Any] = {},
    ) -> None: ...
    @property
    def params(self) -> dict[str, float | int | bool]:
        """The growth parameters in effect after defaults and clamps (alpha_deg in degrees)."""
        ...
    def __len__(self) -> int: ...
    def grow(self, seed_index: int) -> tuple[npt.NDArray[np.int32], GrowInfo]:
        """Member indices (int32, ascending) and {"seed_index", "num_points", "accepted"}."""
        ...
