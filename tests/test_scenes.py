"""The generated benchmark scenes: exact sizes, ground truth that marks what is not a plane."""

import numpy as np
import pytest

from planeseg import scenes


@pytest.mark.parametrize("make, options", [
    (scenes.room, {"curved": True}),
    (scenes.city_block, {"trees": 0.05, "wall_density": 0.3}),
    (scenes.room, {}),
])
def test_sizes_kinds_and_truth_agree(make, options):
    scene = make(20_000, noise=0.005, clutter=0.05, seed=4, **options)
    assert len(scene.coords) == len(scene.labels) == len(scene.kinds) == 20_000
    # a point has a plane label exactly when it lies on a planar face
    assert np.array_equal(scene.labels >= 0, scene.kinds == scenes.PLANE)
    assert np.sum(scene.kinds == scenes.CLUTTER) == 1000
    if options.get("trees"):
        assert np.sum(scene.kinds == scenes.TREE) == 1000
    again = make(20_000, noise=0.005, clutter=0.05, seed=4, **options)
    assert np.array_equal(scene.coords, again.coords) and np.array_equal(scene.kinds, again.kinds)


def test_round_pillar_and_legs_are_curved_and_off_the_planes():
    scene = scenes.room(50_000, curved=True, seed=1)
    curved = scene.coords[scene.kinds == scenes.CURVED]
    assert len(curved) > 500
    # every curved point lies on the pillar or on one of the four legs
    centres = np.array([(1.5, 1.6, 0.25)] + [(x, y, 0.035) for x in (2.6, 4.2) for y in (2.3, 3.1)])
    r = np.linalg.norm(curved[:, None, :2] - centres[None, :, :2], axis=2)
    assert np.all(np.min(np.abs(r - centres[None, :, 2]), axis=1) < 1e-9)
    legs = np.min(np.abs(r[:, 1:] - 0.035), axis=1) < 1e-9
    assert legs.any() and np.all(curved[legs, 2] <= 0.75)
    # the closed table box is gone: the table top is the only face at its height
    top = scene.coords[(scene.kinds == scenes.PLANE) & (np.abs(scene.coords[:, 2] - 0.75) < 1e-9)]
    assert len(np.unique(scene.labels[(scene.kinds == scenes.PLANE) & (np.abs(scene.coords[:, 2] - 0.75) < 1e-9)])) == 1
    assert len(top) > 0


def test_tree_crowns_are_volumes_clear_of_the_buildings():
    scene = scenes.city_block(100_000, trees=0.05, seed=2)
    trees = scene.coords[scene.kinds == scenes.TREE]
    assert trees[:, 2].min() > 1.0  # crowns float above the ground on their trunks
    # a volume: around any crown point the points spread in all three directions, unlike a face
    for centre in trees[:5]:
        local = trees[np.linalg.norm(trees - centre, axis=1) < 2.0]
        assert np.sqrt(np.linalg.eigvalsh(np.cov(local.T))[0]) > 0.25
    # no crown point over a roof or inside a building: roofs and walls lie outside the crowns' columns
    roofs = scene.coords[(scene.kinds == scenes.PLANE) & (scene.coords[:, 2] > 5.5)]
    near = np.min(np.linalg.norm(roofs[::50, None, :2] - trees[None, ::20, :2], axis=2), axis=1)
    assert near.min() > 0.5
