"""Every entry point releases the interpreter lock for its heavy work: another Python thread
(a progress bar, a server) keeps running while a call works on a large cloud."""
import os
import threading
import time

import numpy as np
import pytest

import features
import mendolin
import quarvo
import tessel

pytestmark = pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""),
                                reason="sanitizers slow every step far beyond the bound")

STALL_BOUND = 0.05  # seconds; a tick is due every millisecond


@pytest.fixture(scope="module")
def large_cloud():
    """1M points on two planes (in the positive octant, as features wants them) with a label
    per plane: enough that sorting, indexing or copying them takes long."""
    rng = np.random.default_rng(5)
    n = 500_000
    floor = np.column_stack([rng.uniform(1, 21, n), rng.uniform(1, 21, n), np.ones(n)])
    wall = np.column_stack([rng.uniform(1, 21, n), np.full(n, 21.0), rng.uniform(1, 6, n)])
    coords = np.vstack([floor, wall]).astype(np.float32)
    return coords, np.repeat(np.arange(2, dtype=np.int32), n)


def longest_stall(call):
    """Runs call while a thread ticks every millisecond; returns the longest gap between ticks."""
    gaps = []
    running = threading.Event()
    running.set()

    def tick():
        last = time.perf_counter()
        while running.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        call()
    finally:
        running.clear()
        ticker.join()
    return max(gaps)


# Neighbourhoods nearly empty: every call is short but still sorts, indexes or copies every point.
ENTRY_POINTS = {
    "segment_planar_regions": lambda c, _: tessel.segment_planar_regions(
        c, params={"epsilon": 1e-6, "seed": 1, "global_reassign_enabled": False}),
    "segment_planes": lambda c, _: quarvo.segment_planes(
        c, params={"epsilon": 1e-3, "min_points": len(c), "max_iterations_per_plane": 20}),
    "merge_planar_regions": lambda c, labels: mendolin.merge_planar_regions(c, labels, {"neighbor_radius": 0.001}),
    "compute_voxel_hash_and_pcd_features": lambda c, _: features.compute_pcd_features(
        0.01, 0.01, c, features.compute_voxel_hash(c, 100.0)),
    "tessel.propose_params": lambda c, _: tessel.propose_params(c, sample_size=20_000),
    "quarvo.propose_params": lambda c, _: quarvo.propose_params(c, sample_size=20_000),
}


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_other_threads_keep_running_during_a_call(name, large_cloud):
    # A loaded machine can delay one tick by itself: only a stall in every one of three runs counts.
    stalls = []
    for _ in range(3):
        stalls.append(longest_stall(lambda: ENTRY_POINTS[name](*large_cloud)))
        if stalls[-1] < STALL_BOUND:
            break
    assert min(stalls) < STALL_BOUND, f"{name} held the interpreter lock for {min(stalls) * 1000:.0f} ms"
