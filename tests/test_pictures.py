"""Pictures: the views come from the data (up from the dominant planes, the floor of a room
visible), points are drawn far to near with equal axis scales, and the HTML view opens."""

import itertools
import json
import re

import numpy as np
import pytest

from planeseg.io import region_colours
from planeseg.render import picture, render_html, view_frame

from fixture_scenes import box_room

# world z-up to a camera frame: x right, y down, z forward
TO_CAMERA = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])


def square(rng, n, centre, u, v, half):
    a, b = rng.uniform(-half, half, (2, n))
    return np.asarray(centre) + np.outer(a, u) + np.outer(b, v)


def tabletop(rng):
    """A floor (label 0) with a wall behind it (1) and a box (2, 3) on it, seen by a camera
    1.5 m above the floor and 2 m in front of the box (z up, camera at the origin)."""
    ex, ey, ez = np.eye(3)
    parts = [square(rng, 8000, [0, 2.5, -1.5], ex, ey, 1.5), square(rng, 3000, [0, 4.0, -0.75], ex, ez, 0.75),
             square(rng, 600, [0, 2.0, -1.2], ex, ey, 0.3), square(rng, 400, [0, 1.7, -1.35], ex, ez, 0.15)]
    return np.concatenate(parts), np.repeat(np.arange(4), [len(p) for p in parts])


def test_room_stands_on_z_and_loses_its_ceiling_from_above():
    coords, labels = box_room(points_per_face=3000, size=(6.0, 4.0, 2.5), noise=0.002)
    frame = view_frame(coords - coords.mean(axis=0), labels)
    np.testing.assert_array_equal(frame.up, [0, 0, 1])
    assert frame.file_axes and frame.cut_notes[0] == "ceiling"
    height = (coords - coords.mean(axis=0)) @ frame.up
    # The ceiling (label 1) is cut, the floor (0) and the walls below the cut stay.
    assert (height[labels == 1] >= frame.cut_height).all() and (height[labels == 0] < frame.cut_height).all()
    assert (height[labels >= 2] < frame.cut_height).mean() > 0.9
    # Seen along a diagonal from (+x, -y): the walls at y = 0 (label 2) and x = 6 (5) face the viewer.
    assert sorted(frame.cut_labels) == [2, 5] and frame.cut_notes[1] == "2 near walls"


def test_camera_frame_scan_stands_upright():
    coords, labels = tabletop(np.random.default_rng(3))
    camera = coords @ TO_CAMERA.T
    centre = np.median(camera, axis=0)
    frame = view_frame(camera - centre, labels, sensor=-centre)
    np.testing.assert_array_equal(frame.up, [0, -1, 0])   # y points down in a camera frame
    assert frame.sensor_side and not frame.file_axes
    assert frame.north @ [0, 0, 1] > 0.99                  # the top view looks away from the camera
    assert not frame.cut_notes                              # no ceiling here


def test_roofs_are_not_ceilings():
    # Aerial: ground and flat roofs of boxes, nothing under the roofs.
    rng = np.random.default_rng(4)
    ex, ey, ez = np.eye(3)
    roofs = [(-20, -20), (15, 10), (25, -25)]
    ground = square(rng, 20000, [0, 0, 0], ex, ey, 50)
    for x, y in roofs:   # no returns under a roof
        ground = ground[(np.abs(ground[:, 0] - x) > 6) | (np.abs(ground[:, 1] - y) > 6)]
    parts = [ground] + [square(rng, 1500, [x, y, 12 + 3 * k], ex, ey, 6) for k, (x, y) in enumerate(roofs)]
    coords = np.concatenate(parts)
    labels = np.repeat(np.arange(len(parts)), [len(p) for p in parts])
    frame = view_frame(coords - np.median(coords, axis=0), labels)
    np.testing.assert_array_equal(frame.up, [0, 0, 1])
    assert not frame.cut_notes and np.isinf(frame.cut_height)


def colour_share(fig, ax, xy, colour, others, radius=4):
    """Share of the pixels around the data point xy of ax that are nearer to colour than to
    any of others (anti-aliased edges blend the colours)."""
    fig.canvas.draw()
    image = np.asarray(fig.canvas.buffer_rgba())[:, :, :3].astype(int)
    px, py = ax.transData.transform(xy)
    row, col = int(round(image.shape[0] - py)), int(round(px))
    patch = image[row - radius:row + radius + 1, col - radius:col + radius + 1].reshape(-1, 3)
    references = np.array([colour, *others], int)
    nearest = np.argmin(np.abs(patch[:, None, :] - references[None]).sum(axis=2), axis=1)
    return float((nearest == 0).mean())


def test_points_are_drawn_far_to_near():
    # A plate above a floor, listed first so that drawing in file order would bury it.
    rng = np.random.default_rng(5)
    ex, ey, ez = np.eye(3)
    plate = square(rng, 3000, [0, 0, 1.0], ex, ey, 1.0)
    floor = square(rng, 30000, [0, 0, 0], ex, ey, 4.0)
    wall = square(rng, 12000, [0, 4.0, 1.5], ex, ez, 1.5)   # taller than the plate: it is no ceiling
    coords = np.concatenate([plate, floor, wall])
    labels = np.repeat([1, 0, 2], [len(plate), len(floor), len(wall)])
    fig = picture(coords, labels, dpi=60)
    top = fig.axes[0]
    plate_colour, floor_colour = region_colours(labels)[[0, len(plate)]]
    white = (255, 255, 255)
    assert colour_share(fig, top, (0.0, 0.0), plate_colour, [floor_colour, white]) > 0.85
    assert colour_share(fig, top, (2.5, -2.5), floor_colour, [plate_colour, white]) > 0.5


@pytest.mark.parametrize("offset", [np.zeros(3), np.array([512_000.0, 5_403_000.0, 250.0])])
def test_equal_scales_and_tick_labels_that_do_not_overlap(offset):
    # A flat strip 500 x 4 at UTM coordinates used to get overlapping tick labels.
    rng = np.random.default_rng(6)
    coords = np.c_[rng.uniform(0, 500, 20000), rng.uniform(0, 4, 20000), rng.normal(0, 0.01, 20000)] + offset
    fig = picture(coords, np.zeros(len(coords), np.int32), dpi=60)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for ax in fig.axes:
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        box = ax.get_window_extent()
        assert box.width / (x1 - x0) == pytest.approx(box.height / (y1 - y0), rel=0.02)   # equal scales
        for axis in (ax.xaxis, ax.yaxis):
            extents = [t.get_window_extent(renderer) for t in axis.get_ticklabels() if t.get_visible() and t.get_text()]
            for a, b in itertools.pairwise(extents):
                assert not a.overlaps(b), [t.get_text() for t in axis.get_ticklabels()]
        assert all(len(t.get_text()) <= 6 for t in ax.get_xticklabels() + ax.get_yticklabels())


def test_title_counts_points_regions_and_what_is_left_out():
    coords, labels = box_room(points_per_face=500)
    coords = np.vstack([coords, [np.nan] * 3, [1e300, 0, 0]])
    labels = np.r_[labels, -1, -1]
    title = picture(coords, labels, title="box", dpi=40)._suptitle.get_text()
    assert title == "box: 3,002 points, 6 regions, 2 unlabelled, 1 non-finite, 1 too far from the others to draw"


def test_html_view_holds_the_points_and_the_camera(tmp_path):
    coords, labels = box_room(points_per_face=2000)
    render_html(tmp_path / "v.html", coords, labels, title="box", max_points=6000)
    page = (tmp_path / "v.html").read_text()
    camera = json.loads(re.search(r'"camera":\s*(\{"\w+":\s*\{[^}]*\},\s*"\w+":\s*\{[^}]*\}\})', page).group(1))
    assert camera["up"] == {"x": 0.0, "y": 0.0, "z": 1.0} and '"aspectmode":"data"' in page
    eye = np.array([camera["eye"][a] for a in "xyz"])
    assert eye[2] > 0 and np.linalg.norm(eye) > 1   # from above, outside the box
    names = re.findall(r'"name":"([^"]+)"', page)
    counts = [int(re.search(r"\(([\d,]+)\)", n).group(1).replace(",", "")) for n in names]
    assert sum(counts) == 6000 and any(n.startswith("ceiling and above") for n in names)
    assert '"visible":"legendonly"' in page   # the ceiling starts hidden


def test_large_neighbouring_regions_get_distinct_colours():
    # By id alone, ids 13 apart got nearly the same hue: a wall and the floor beside it looked one.
    labels = np.repeat([3, 16, 0, 29, -1], [5000, 4000, 3000, 10, 7])
    colours = region_colours(labels)
    firsts = colours[[0, 5000, 9000, 12000]]
    spread = np.abs(firsts[:, None, :].astype(int) - firsts[None, :, :]).sum(axis=2)
    assert spread[np.triu_indices(4, 1)].min() >= 100
    assert (colours[-7:] == 160).all() and len(np.unique(colours[:-7], axis=0)) == 4
