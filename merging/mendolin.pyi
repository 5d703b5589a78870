"""Planar region merging for instance fields"""

from collections.abc import Mapping
from typing import Any, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

# The keys merge_planar_regions reads from params, in reading order; other keys are ignored.
PARAM_KEYS: tuple[str, ...]

# The result dictionary: a plain dict at run time, typed here key by key.
@type_check_only
class MergeStats(TypedDict):
    num_points: int
    num_input_regions: int
    num_planar_regions: int
    num_adjacency_pairs: int
    num_merge_candidates: int
    num_output_regions: int
    elapsed_seconds: float
    cancelled: bool

class _MendolinProgress:
    """Progress of a mendolin call: done/total of four stages, a cancel request, the stage."""

    def __init__(self) -> None: ...
    def reset(self, total: int) -> None: ...
    def request_cancel(self) -> None: ...
    def cancelled(self) -> bool: ...
    def done(self) -> int: ...
    def total(self) -> int: ...
    def stage(self) -> str: ...

Progress = _MendolinProgress

def merge_planar_regions(
    coords: npt.ArrayLike,
    labels: npt.ArrayLike,
    params: Mapping[str, Any] = {},
    progress: _MendolinProgress | None = None,
) -> tuple[npt.NDArray[np.int32], MergeStats]:
    """Merged int32 labels (N,) and {"num_points", "num_input_regions", "num_planar_regions",
    "num_adjacency_pairs", "num_merge_candidates", "num_output_regions", "elapsed_seconds",
    "cancelled"}. Rows with NaN or inf coordinates keep their region's label but take no part in
    its centroid, plane or contacts."""
    ...
