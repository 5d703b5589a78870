"""Pictures of a labelled cloud, one colour per label (unlabelled points grey): a PNG with a
top view and an oblique view (:func:`render_png`), and an interactive 3-D page that a browser
can turn (:func:`render_html`).

The views come from the data: the up direction is the normal shared by the largest planes
(so a camera-frame scan, whose y axis points down, stands upright), the oblique view looks
from the sensor's side when the sensor sits outside the scene, and in an indoor scan the
ceiling (a large horizontal plane with points below it) and the walls facing the viewer are
cut away so that the floor shows. Points are drawn far to near, with equal axis scales.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from planeseg.io import atomic_output, recentre, region_colours, spread

ANALYSIS_POINTS = 100_000   # rows sampled to find the planes that set the view
SNAP_DEG = 5.0              # an up direction this close to a coordinate axis becomes that axis
ELEVATION_DEG = 35.0        # of the oblique view above the horizon


def even_sample(count, limit):
    """At most limit indices spread evenly over range(count)."""
    if count <= limit:
        return np.arange(count)
    return np.linspace(0, count - 1, limit).astype(np.int64)


def _unit(v):
    n = np.linalg.norm(v)
    return v / n if n > 0 else v


@dataclass
class Planes:
    """Plane fits of the labelled regions of a sample: one row per region."""

    labels: np.ndarray
    counts: np.ndarray
    centroids: np.ndarray
    normals: np.ndarray
    thickness: np.ndarray   # standard deviation across the plane

    @classmethod
    def fit(cls, pts, labels, min_points):
        keep = labels >= 0
        ids, inverse, counts = np.unique(labels[keep], return_inverse=True, return_counts=True)
        if len(ids) == 0:
            return cls(ids, counts, np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
        p = pts[keep]
        centroids = np.stack([np.bincount(inverse, p[:, k], len(ids)) for k in range(3)], axis=1) / counts[:, None]
        d = p - centroids[inverse]
        cov = np.empty((len(ids), 3, 3))
        for a in range(3):
            for b in range(a, 3):
                cov[:, a, b] = cov[:, b, a] = np.bincount(inverse, d[:, a] * d[:, b], len(ids)) / counts
        values, vectors = np.linalg.eigh(cov)
        # Thin regions only: a labelled blob (a tree, clutter) says nothing about up.
        good = (counts >= min_points) & (values[:, 0] <= 0.05 * np.maximum(values[:, 1], 1e-300))
        return cls(ids[good], counts[good], centroids[good], vectors[good, :, 0],
                   np.sqrt(np.maximum(values[good, 0], 0)))


@dataclass
class ViewFrame:
    """Directions of the two views, in the coordinates of the cloud's own frame."""

    up: np.ndarray
    east: np.ndarray             # right in the top view
    north: np.ndarray            # up in the top view
    viewer: np.ndarray           # from the scene toward the viewer of the oblique view
    file_axes: bool              # the top view shows the file's own x and y
    cut_height: float = np.inf   # the top view leaves out points at or above it (a ceiling)
    cut_labels: list = field(default_factory=list)   # regions the oblique view leaves out
    cut_notes: list = field(default_factory=list)    # what the oblique view leaves out, in words
    sensor_side: bool = False    # the oblique view looks from the sensor's side


def _up_direction(pts, planes, sensor):
    """The normal shared by most points of the planes, snapped to a coordinate axis when
    close; z counts as up whenever it is the axis, otherwise the sensor's side (or the side
    with more points) of the largest plane is up."""
    if len(planes.counts):
        # Each plane's normal is a candidate, scored by the points of the planes parallel to
        # it; near ties (a box room) go to the candidate closest to z, then to y.
        weights = planes.counts.astype(np.float64)
        parallel = np.abs(planes.normals @ planes.normals.T) >= np.cos(np.radians(20))
        score = parallel.astype(np.float64) @ weights
        best = np.flatnonzero(score >= 0.95 * score.max())
        pick = best[np.lexsort((-np.abs(planes.normals[best, 1]), -np.abs(planes.normals[best, 2])))[0]]
        dots = planes.normals @ planes.normals[pick]
        aligned = parallel[pick]
        up = _unit((planes.normals[aligned] * (np.sign(dots[aligned]) * weights[aligned])[:, None]).sum(axis=0))
    else:
        centred = pts - pts.mean(axis=0)
        up = np.linalg.eigh(centred.T @ centred)[1][:, 0]   # the thinnest direction
    axis = int(np.argmax(np.abs(up)))
    if abs(up[axis]) >= np.cos(np.radians(SNAP_DEG)):
        up = np.eye(3)[axis] * np.sign(up[axis])
    if abs(up[2]) >= np.cos(np.radians(30)):
        return up * np.sign(up[2])
    dots = planes.normals @ up if len(planes.counts) else np.zeros(0)
    aligned = np.flatnonzero(np.abs(dots) >= np.cos(np.radians(20)))
    base = planes.centroids[aligned[np.argmax(planes.counts[aligned])]] if len(aligned) else np.median(pts, axis=0)
    if sensor is not None:
        side = float((sensor - base) @ up)
    else:
        side = float(np.sum(np.sign((pts - base) @ up)))
    return up if side >= 0 else -up


def _wall_angle(planes, up, east, north):
    """Direction (radians in the east/north plane) of the walls, modulo 90 degrees, or None."""
    dots = planes.normals @ up if len(planes.counts) else np.zeros(0)
    walls = np.abs(dots) <= np.cos(np.radians(70))
    if not walls.any():
        return None
    angles = np.arctan2(planes.normals[walls] @ north, planes.normals[walls] @ east)
    mean = (planes.counts[walls] * np.exp(4j * angles)).sum()
    return float(np.angle(mean) / 4) if abs(mean) > 0 else None


def _ceilings(pts, labels, planes, frame, height):
    """Large horizontal planes in the upper part of the scene with other points below most
    of their inside: they hide the floor from above. Roofs have nothing below them but at
    their edges, so only cells surrounded by the plane's own cells count."""
    low, high = np.percentile(height, [1, 99])
    span = max(high - low, 1e-12)
    flat = np.abs(planes.normals @ frame.up) >= np.cos(np.radians(20))
    horizontal = np.c_[pts @ frame.east, pts @ frame.north]
    sides = int(np.clip(np.sqrt(len(pts) / 40), 4, 48))   # about 40 points a cell
    cell = max(np.ptp(horizontal, axis=0).max() / sides, 1e-12)
    cells = np.minimum(np.floor((horizontal - horizontal.min(axis=0)) / cell).astype(np.int64), sides - 1)

    def occupied(rows):
        grid = np.zeros((sides + 2, sides + 2), bool)
        grid[cells[rows, 0] + 1, cells[rows, 1] + 1] = True
        return grid

    found = []
    for k in np.flatnonzero(flat & (planes.counts >= 0.02 * len(pts))):
        level = float(planes.centroids[k] @ frame.up)
        if level < low + 0.6 * span:
            continue
        mine = labels == planes.labels[k]
        covered = occupied(mine)
        inside = covered.copy()
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                inside &= np.roll(np.roll(covered, dx, axis=0), dy, axis=1)
        below = occupied(~mine & (height < level - 0.2 * span))
        if inside.sum() >= 4 and (inside & below).sum() >= 0.5 * inside.sum():
            found.append((k, level - max(3 * planes.thickness[k], 0.03 * span)))
    return found


def view_frame(coords, labels, sensor=None):
    """Chooses the views of a cloud (local coordinates, centred near zero). sensor: where the
    file's origin lies in these coordinates (a camera-frame scan was taken from there), or
    None when it is far from the cloud."""
    pts = np.asarray(coords, np.float64)
    labels = np.asarray(labels)
    if len(pts) == 0:
        eye = np.eye(3)
        return ViewFrame(eye[2], eye[0], eye[1], _unit(np.array([0.5, -0.866, 0.7])), True)
    size = max(float(np.ptp(pts, axis=0).max()), 1e-12)
    planes = Planes.fit(pts, labels, max(20, len(pts) // 1000))
    near_sensor = sensor if sensor is not None and np.abs(sensor).max() < 3 * size else None
    up = _up_direction(pts, planes, near_sensor)
    file_axes = bool(np.array_equal(up, [0.0, 0.0, 1.0]))
    centre = np.median(pts, axis=0)
    sensor_side = False
    if file_axes:
        east, north = np.eye(3)[0], np.eye(3)[1]
    else:
        forward = None
        if near_sensor is not None:
            flat = (centre - near_sensor) - ((centre - near_sensor) @ up) * up
            forward = _unit(flat) if np.linalg.norm(flat) > 0.05 * size else None
        if forward is None:   # the coordinate axis closest to horizontal points away
            axis = np.eye(3)[int(np.argmin(np.abs(up)))]
            forward = _unit(axis - (axis @ up) * up)
        else:
            sensor_side = True
        north, east = forward, np.cross(forward, up)
    if sensor_side:
        turn = np.radians(-25)   # the sensor's side, turned a little so that depth shows
        toward = -np.cos(turn) * north + np.sin(turn) * east
    else:
        wall = _wall_angle(planes, up, east, north)
        azimuth = np.radians(-60)
        if wall is not None:   # along a diagonal of the walls, the one closest to the usual azimuth
            options = wall + np.radians(45) + np.arange(4) * np.pi / 2
            azimuth = options[np.argmin(np.abs(np.angle(np.exp(1j * (options - azimuth)))))]
        toward = np.cos(azimuth) * east + np.sin(azimuth) * north
    elevation = np.radians(ELEVATION_DEG)
    frame = ViewFrame(up, east, north, _unit(np.cos(elevation) * toward + np.sin(elevation) * up), file_axes,
                      sensor_side=sensor_side)
    height = pts @ up
    ceilings = _ceilings(pts, labels, planes, frame, height)
    if ceilings:
        frame.cut_height = min(cut for _, cut in ceilings)
        frame.cut_notes.append("ceiling" if len(ceilings) == 1 else f"{len(ceilings)} ceilings")
        # Indoors the walls between the viewer and the room hide the floor too.
        toward_flat = _unit(frame.viewer - (frame.viewer @ up) * up)
        reach = np.percentile(pts @ toward_flat, [2, 98])
        middle, half = reach.mean(), max((reach[1] - reach[0]) / 2, 1e-12)
        walls = [k for k in range(len(planes.counts))
                 if abs(planes.normals[k] @ up) <= np.cos(np.radians(70))
                 and abs(planes.normals[k] @ toward_flat) >= np.cos(np.radians(50))
                 and planes.centroids[k] @ toward_flat > middle + 0.3 * half
                 and planes.counts[k] >= 0.005 * len(pts)]
        if walls:
            frame.cut_labels = [int(planes.labels[k]) for k in walls]
            frame.cut_notes.append(f"{len(walls)} near wall" + ("s" if len(walls) > 1 else ""))
    return frame


@dataclass
class Prepared:
    """The rows to draw, in local coordinates, with what the title says about them."""

    pts: np.ndarray
    labels: np.ndarray
    origin: np.ndarray
    frame: ViewFrame
    total: int
    regions: int
    unlabelled: int
    non_finite: int
    far: int        # rows too far from the others to draw


def prepare(coords, labels, max_points):
    coords = np.asarray(coords, np.float64)
    labels = np.asarray(labels)
    if coords.ndim != 2 or coords.shape[1] != 3 or len(labels) != len(coords):
        raise ValueError(f"need (N,3) coordinates and N labels, got {coords.shape} and {labels.shape}")
    local, origin = recentre(coords)
    far = spread(coords, origin).far
    finite = np.isfinite(coords).all(axis=1)
    drawable = np.flatnonzero(finite & ~far)
    keep = drawable[even_sample(len(drawable), max_points)]
    pts = local[keep].astype(np.float64)
    shown = labels[keep]
    analysis = even_sample(len(pts), ANALYSIS_POINTS)
    sensor = -origin   # the file's origin, where a camera-frame scan was taken from
    frame = view_frame(pts[analysis], shown[analysis], sensor if np.isfinite(sensor).all() else None)
    regions = int(len(np.unique(labels[labels >= 0])))
    return Prepared(pts, shown, origin, frame, len(coords), regions, int((labels < 0).sum()),
                    int((~finite).sum()), int(far.sum()))


def counts_title(prep, title):
    text = f"{prep.total:,} points, {prep.regions:,} regions, {prep.unlabelled:,} unlabelled"
    if prep.non_finite:
        text += f", {prep.non_finite:,} non-finite"
    if prep.far:
        text += f", {prep.far:,} too far from the others to draw"
    if len(prep.pts) + prep.non_finite + prep.far < prep.total:
        text += f" ({len(prep.pts):,} drawn)"
    return f"{title}: {text}" if title else text


def _marker_size(xy, ax, fig):
    """Marker area (points squared) that covers the occupied part of the view without holes."""
    if len(xy) < 2:
        return 20.0
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    inside = xy[(xy[:, 0] >= x0) & (xy[:, 0] <= x1) & (xy[:, 1] >= y0) & (xy[:, 1] <= y1)]
    if len(inside) < 2:
        return 20.0
    cells = int(np.clip(np.sqrt(len(inside) / 4), 4, 400))   # a few points per occupied cell
    grid = np.floor((inside - [x0, y0]) / [x1 - x0, y1 - y0] * (cells - 1e-9)).astype(np.int64)
    occupied = len(np.unique(grid[:, 0] * cells + grid[:, 1])) * (x1 - x0) * (y1 - y0) / cells**2
    box = ax.get_position()
    width_pt, height_pt = box.width * fig.get_figwidth() * 72, box.height * fig.get_figheight() * 72
    per_unit = min(width_pt / (x1 - x0), height_pt / (y1 - y0))
    side = np.sqrt(occupied / len(inside)) * per_unit
    return float(np.clip((1.8 * side) ** 2, 0.3, 40.0))


def _bounds(xy):
    """Limits holding all but the sparsest outskirts (0.5% on each side) with a margin: the
    rooms seen through a doorway 10 m away should not shrink the room itself to a stamp."""
    if len(xy) == 0:
        return np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    lo, hi = np.percentile(xy, [0.5, 99.5], axis=0)
    size = float((hi - lo).max())
    pad = 0.06 * size if size > 0 else max(1.0, float(np.abs(lo).max()) * 1e-6)   # one point or identical points
    return np.maximum(lo - pad, xy.min(axis=0)), np.minimum(hi + pad, xy.max(axis=0))


def _at_least_a_quarter(bounds):
    """Widens the shorter side to a quarter of the longer one: a strip seen from above keeps
    room for its tick labels (the scales stay equal)."""
    lo, hi = bounds
    span = hi - lo
    grow = np.maximum(0.25 * span.max() - span, 0) / 2
    return lo - grow, hi + grow


def _limits(ax, bounds):
    lo, hi = bounds
    pad = 0.02 * float((hi - lo).max()) or max(1.0, float(np.abs(lo).max()) * 1e-6)
    ax.set_xlim(lo[0] - pad, hi[0] + pad)
    ax.set_ylim(lo[1] - pad, hi[1] + pad)
    ax.set_aspect("equal", adjustable="box")


def _round_base(origin, xy):
    """A round number near origin to subtract from tick labels of UTM-sized coordinates, so
    that they read 0 to 500 rather than 5403000 to 5403500; zero for small coordinates."""
    if np.abs(origin).max() < 1e4:
        return np.zeros(2)
    step = 10.0 ** np.ceil(np.log10(max(float(np.ptp(xy, axis=0).max()) if len(xy) else 1.0, 1.0)))
    return np.floor(origin / step) * step


def _scale_bar(ax):
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    target = (x1 - x0) / 5
    length = 10.0 ** np.floor(np.log10(target))
    for step in (5, 2):
        if step * length <= target:
            length *= step
            break
    left, base = x0 + 0.04 * (x1 - x0), y0 + 0.05 * (y1 - y0)
    ax.plot([left, left + length], [base, base], color="black", linewidth=2)
    ax.text(left + length / 2, base + 0.015 * (y1 - y0), f"{length:g}", ha="center", va="bottom", fontsize=9)


def render_png(path, coords, labels, title="", max_points=300_000, dpi=110):
    """Writes a PNG with a top view and an oblique view of the labelled cloud (unlabelled
    points grey). At most max_points points are drawn, sampled evenly, so that a 20M-point
    cloud renders in seconds; non-finite rows and rows too far from the others to draw are
    left out and counted in the title."""
    fig = picture(coords, labels, title, max_points, dpi)
    with atomic_output(path) as f:
        fig.savefig(f, format="png")


def picture(coords, labels, title="", max_points=300_000, dpi=110):
    """The figure that render_png saves: axes (top view, oblique view), drawn."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    prep = prepare(coords, labels, max_points)
    frame, pts = prep.frame, prep.pts
    colours = region_colours(prep.labels) / 255.0

    height = pts @ frame.up
    shown = np.flatnonzero(height < frame.cut_height)
    top_order = shown[np.argsort(height[shown], kind="stable")]   # from below: the highest drawn last
    top_xy = np.c_[pts[top_order] @ frame.east, pts[top_order] @ frame.north]
    base = np.zeros(2)
    if frame.file_axes:
        base = _round_base(prep.origin[:2], top_xy)
        top_xy = top_xy + (prep.origin[:2] - base)
    screen_up = _unit(frame.up - (frame.up @ frame.viewer) * frame.viewer)
    right = np.cross(screen_up, frame.viewer)
    shown = np.flatnonzero((height < frame.cut_height) & ~np.isin(prep.labels, frame.cut_labels))
    side_order = shown[np.argsort(pts[shown] @ frame.viewer, kind="stable")]   # far to near
    side_xy = np.c_[pts[side_order] @ right, pts[side_order] @ screen_up]

    # Panels as tall as the wider of the two views needs, within reason.
    bounds = [_at_least_a_quarter(_bounds(top_xy)), _at_least_a_quarter(_bounds(side_xy))]
    widest = max(float(np.divide(*(hi - lo))) if (hi - lo)[1] > 0 else 1.0 for lo, hi in bounds)
    fig = Figure(figsize=(14, float(np.clip(6.2 / max(widest, 1e-3) + 1.2, 4.5, 9.0))),
                 dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)   # no pyplot: no global figure list, no interactive backend
    top, oblique = fig.subplots(1, 2)
    if frame.file_axes:
        top.set_xlabel(f"x − {base[0]:,.0f}" if base[0] else "x")
        top.set_ylabel(f"y − {base[1]:,.0f}" if base[1] else "y")
    else:
        top.set_xlabel("across (file units)")
        top.set_ylabel("away from the sensor" if frame.sensor_side else "along (file units)")
    _limits(top, bounds[0])
    top.set_title("top view" + (f", {frame.cut_notes[0]} cut away" if np.isfinite(frame.cut_height) else ""))
    _limits(oblique, bounds[1])
    oblique.set_xticks([])
    oblique.set_yticks([])
    for side in oblique.spines.values():
        side.set_visible(False)
    where = "from the sensor's side" if frame.sensor_side else f"{ELEVATION_DEG:.0f} degrees above the horizon"
    cut = f"; {' and '.join(frame.cut_notes)} cut away" if frame.cut_notes else ""
    oblique.set_title(f"oblique view, {where}{cut}")
    fig.suptitle(counts_title(prep, title))
    fig.canvas.draw()   # places the axes, which sets the marker sizes and the room for ticks
    box = top.get_position()
    width_pt, height_pt = box.width * fig.get_figwidth() * 72, box.height * fig.get_figheight() * 72
    top.xaxis.set_major_locator(MaxNLocator(int(np.clip(width_pt / 70, 1, 6))))
    top.yaxis.set_major_locator(MaxNLocator(int(np.clip(height_pt / 30, 1, 6))))
    top.scatter(top_xy[:, 0], top_xy[:, 1], c=colours[top_order], s=_marker_size(top_xy, top, fig), linewidths=0)
    oblique.scatter(side_xy[:, 0], side_xy[:, 1], c=colours[side_order], s=_marker_size(side_xy, oblique, fig),
                    linewidths=0)
    _scale_bar(oblique)
    return fig


def _typed(values, dtype):
    """A plotly typed array: the numbers as base64 bytes, a third of their decimal text."""
    import base64

    data = np.ascontiguousarray(values, dtype=np.dtype(dtype).newbyteorder("<"))
    return {"dtype": dtype[1:], "bdata": base64.b64encode(data.tobytes()).decode("ascii")}


def _hex_colours(colours):
    """'#rrggbb' per row of uint8 RGB, formatting each distinct colour once."""
    codes = colours.astype(np.int64) @ [1 << 16, 1 << 8, 1]
    distinct, inverse = np.unique(codes, return_inverse=True)
    return np.array([f"#{c:06x}" for c in distinct], dtype=object)[inverse.ravel()]


def render_html(path, coords, labels, title="", max_points=200_000):
    """Writes a self-contained HTML page with an interactive 3-D view of the labelled cloud
    (plotly; drag to turn, scroll to zoom, click a legend entry to hide its points). At most
    max_points points are drawn, sampled evenly; a cut-away ceiling starts hidden."""
    import plotly.io

    prep = prepare(coords, labels, max_points)
    frame, pts = prep.frame, prep.pts
    hexes = _hex_colours(region_colours(prep.labels))
    ceiling = pts @ frame.up >= frame.cut_height
    groups = [("planes", (prep.labels >= 0) & ~ceiling, True), ("unlabelled", (prep.labels < 0) & ~ceiling, True),
              (f"{frame.cut_notes[0] if frame.cut_notes else 'ceiling'} and above", ceiling, "legendonly")]
    o = prep.origin
    shift = np.abs(o).max() >= 1e4   # float32 in the page: keep UTM-sized coordinates local
    traces = []
    for name, rows, visible in groups:
        if not rows.any():
            continue
        p = (pts[rows] if shift else pts[rows] + o).astype(np.float32)
        traces.append({
            "type": "scatter3d", "x": _typed(p[:, 0], "<f4"), "y": _typed(p[:, 1], "<f4"),
            "z": _typed(p[:, 2], "<f4"), "mode": "markers", "name": f"{name} ({int(rows.sum()):,})",
            "visible": visible, "customdata": _typed(prep.labels[rows], "<i4"),
            "marker": {"size": 1.6, "color": hexes[rows].tolist()},
            "hovertemplate": "plane %{customdata}<br>x %{x:.3f}<br>y %{y:.3f}<br>z %{z:.3f}<extra></extra>"})
    names = [f"{a} − {c:,.3f}" if shift else a for a, c in zip("xyz", o, strict=True)]
    eye = frame.viewer * 2.0
    layout = {
        "template": plotly.io.templates["plotly"].to_plotly_json(),
        "title": {"text": counts_title(prep, title), "font": {"size": 14}, "x": 0.01, "xanchor": "left"},
        "scene": {"aspectmode": "data", "xaxis": {"title": {"text": names[0]}},
                  "yaxis": {"title": {"text": names[1]}}, "zaxis": {"title": {"text": names[2]}},
                  "camera": {"up": dict(zip("xyz", map(float, frame.up), strict=True)),
                             "eye": dict(zip("xyz", map(float, eye), strict=True))},
                  "dragmode": "turntable"},
        "legend": {"itemsizing": "constant"}, "margin": {"l": 0, "r": 0, "t": 40, "b": 0}, "paper_bgcolor": "white"}
    # Without validation: plotly would check each of the 200,000 colour strings (seconds each time).
    page = plotly.io.to_html({"data": traces, "layout": layout}, include_plotlyjs=True, full_html=True, validate=False)
    with atomic_output(path) as f:
        f.write(page.encode("utf-8"))
