"""A typed caller of the four modules: executed by tests/test_types.py and checked there with
mypy --strict, so the installed stubs must give every result its type. The ignore comments
mark mistakes the stubs must catch: --strict reports an ignore that is no longer needed."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import features
import mendolin
import quarvo
import tessel


def plane_grid(n: int = 30, spacing: float = 0.02) -> npt.NDArray[np.float64]:
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    return np.stack([i.ravel() * spacing, j.ravel() * spacing, np.zeros(i.size)], axis=1).astype(np.float64)


def mistakes(stats: tessel.SegmentStats, info: quarvo.PlanesInfo) -> None:
    """Never called: each line is an error the stubs must report."""
    wrong: str = stats["num_points"]  # type: ignore[assignment]
    stats["no_such_key"]  # type: ignore[typeddict-item]
    info["planes"][0]["centroid"] + 1.0  # type: ignore[operator]
    tessel.segment_planar_regions(params={"seed": 1})  # type: ignore[call-arg]
    print(wrong)


def main() -> None:
    coords = plane_grid()
    previous: bool = tessel.set_log_lines(False)

    labels, stats = tessel.segment_planar_regions(coords, params={"seed": 1})
    first: np.int32 = labels[0]
    regions: int = stats["num_regions_post_merge"]
    seconds: float = stats["elapsed_seconds"]
    cancelled: bool = stats["cancelled"]

    epsilon, tau, alpha_deg, estimate = tessel.estimate_parameters(coords, sample_size=500)
    spacing: float = estimate["base_spacing"]
    seed: int | None = estimate.get("seed")

    members, info = tessel.SeededGrower(coords).grow(450)
    accepted: bool = info["accepted"]

    progress = tessel.Progress()
    fail_rates: list[float] = [status["fail_rate"] for status in progress.chunk_statuses()]

    quarvo.set_log_lines(False)
    plane_labels, planes = quarvo.segment_planes(coords, params={"epsilon": 0.01, "min_points": 50})
    normals_of_planes: list[tuple[float, float, float]] = [plane["normal"] for plane in planes["planes"]]
    sizes: list[int] = [plane["size"] for plane in planes["planes"]]

    merged, merge_stats = mendolin.merge_planar_regions(coords, labels)
    output_regions: int = merge_stats["num_output_regions"]

    index = features.compute_voxel_hash(coords, 1 / 0.05)
    eigenvalues, normals = features.compute_pcd_features(0.05, 0.05, coords, index)
    smallest: npt.NDArray[np.float32] = eigenvalues[:, 0]
    neighbours: npt.NDArray[np.uint32] = features.get_neighbor_inds_radius(0.05, coords[0], 0.05, index, coords)

    tessel.set_log_lines(previous)
    quarvo.set_log_lines(True)
    assert regions == 1 and int(first) == 0 and accepted and len(members) == len(coords)
    assert planes["num_planes"] == 1 and output_regions == 1 and len(neighbours) > 0
    print(seconds, cancelled, epsilon, tau, alpha_deg, spacing, seed, fail_rates, normals_of_planes, sizes,
          smallest.shape, plane_labels.shape, merged.shape, normals.shape)


if __name__ == "__main__":
    main()
