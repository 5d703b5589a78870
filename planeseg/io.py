"""Point cloud readers and writers. Coordinates come back as float64 so that georeferenced
clouds keep their precision until the caller re-centres them (see :func:`recentre`). Every
writer writes to a temporary file beside its target and renames it at the end, so a failed
write never leaves a half-written file nor replaces a good one."""

from __future__ import annotations

import contextlib
import copy
import os
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np


class PointFileError(ValueError):
    """A point or label file that cannot be used; the message names the file and the fault."""


@dataclass
class PointFile:
    """What a reader found: float64 coordinates (N,3), normals (N,3) or None and, for LAS and
    LAZ, the laspy.LasData itself so that a labelled copy can keep every dimension."""

    coords: np.ndarray
    normals: np.ndarray | None = None
    las: object | None = None


def _normals_from(columns):
    names = ("normal_x", "normal_y", "normal_z")
    if all(n in columns for n in names):
        return np.stack([np.asarray(columns[n], np.float64) for n in names], axis=1)
    return None


def _check_pcd_header(path):
    """pypcd4 reports a file that is not a PCD at all as a page of validation errors or a
    Unicode error; read the header first and say what is wrong in one sentence."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    header = {}
    for raw in head.split(b"\n"):
        line = raw.strip()
        if not line or line.startswith(b"#"):
            continue
        try:
            key, _, value = line.decode("ascii").partition(" ")
        except UnicodeDecodeError:
            break
        header[key.upper()] = value.split()
        if key.upper() == "DATA":
            break
    missing = [key for key in ("FIELDS", "POINTS", "DATA") if key not in header]
    if missing:
        named = " or ".join([", ".join(missing[:-1]), missing[-1]] if len(missing) > 1 else missing)
        raise PointFileError(f"{path}: not a PCD file (its header has no {named} line)")
    if not {"x", "y", "z"} <= set(header["FIELDS"]):
        raise PointFileError(f"{path}: the PCD has no x, y, z fields (fields: {' '.join(header['FIELDS'])})")


def _read_pcd(path):
    from pypcd4 import PointCloud

    _check_pcd_header(path)
    pc = PointCloud.from_path(str(path))
    coords = pc.numpy(("x", "y", "z")).astype(np.float64)
    normals = None
    if all(n in pc.fields for n in ("normal_x", "normal_y", "normal_z")):
        normals = pc.numpy(("normal_x", "normal_y", "normal_z")).astype(np.float64)
    return PointFile(coords, normals)


def _read_las(path):
    import laspy

    las = laspy.read(str(path))
    coords = np.stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)], axis=1)
    dims = set(las.point_format.dimension_names)
    normals = _normals_from({n: las[n] for n in ("normal_x", "normal_y", "normal_z") if n in dims})
    return PointFile(coords, normals, las)


def _read_ply(path):
    from plyfile import PlyData

    ply = PlyData.read(str(path))
    elements = [e.name for e in ply.elements]
    if "vertex" not in elements:
        raise PointFileError(f"{path}: the PLY has no vertex element (elements: {', '.join(elements) or 'none'})")
    vertex = ply["vertex"]
    names = vertex.data.dtype.names or ()
    if not all(a in names for a in "xyz"):
        raise PointFileError(f"{path}: the PLY vertices have no x, y, z properties (properties: {', '.join(names)})")
    coords = np.stack([np.asarray(vertex[a], np.float64) for a in "xyz"], axis=1)
    if all(n in names for n in ("nx", "ny", "nz")):
        return PointFile(coords, np.stack([np.asarray(vertex[a], np.float64) for a in ("nx", "ny", "nz")], axis=1))
    return PointFile(coords, _normals_from({n: vertex[n] for n in names}))


def _is_numbers(fields):
    try:
        [float(f) for f in fields]
    except ValueError:
        return False
    return bool(fields)


def _text_layout(path, delimiter):
    """(rows to skip, delimiter): a first row that is not numbers ("x,y,z", "//X Y Z") is a
    header; a .txt or .xyz whose first row holds commas is comma-separated."""
    with open(path, errors="replace") as f:
        for number, line in enumerate(f):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            if delimiter is None and "," in text:
                delimiter = ","
            fields = [s.strip() for s in text.split(delimiter)]
            return (0 if _is_numbers(fields) else number + 1), delimiter
    return 0, delimiter


def _read_text(path):
    skip, delimiter = _text_layout(path, "," if Path(path).suffix.lower() == ".csv" else None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "input contained no data": reported as no points
        try:
            table = np.loadtxt(path, delimiter=delimiter, ndmin=2, skiprows=skip, comments="#")
        except ValueError as e:
            reason = str(e).splitlines()[0].split(";")[0] if str(e) else "bad row"
            raise PointFileError(f"{path}: {reason} (every row needs the same columns: x y z [nx ny nz])") from e
    if table.size and table.shape[1] < 3:
        raise PointFileError(f"{path}: need at least three columns x y z, found {table.shape[1]}")
    if table.size == 0:
        return PointFile(np.zeros((0, 3)))
    return PointFile(table[:, :3].astype(np.float64), table[:, 3:6].astype(np.float64) if table.shape[1] >= 6 else None)


def _read_numpy(path):
    data = np.load(path, allow_pickle=False)
    if isinstance(data, np.ndarray):
        if data.ndim != 2 or data.shape[1] < 3:
            raise PointFileError(f"{path}: expected an (N,3) array, or (N,6) with normals, got shape {data.shape}")
        table = np.asarray(data, np.float64)
        return PointFile(table[:, :3], table[:, 3:6] if table.shape[1] >= 6 else None)
    with data:
        if "coords" not in data:
            raise PointFileError(f"{path}: an .npz needs a 'coords' array (and optionally 'normals')")
        coords = data["coords"]
        if coords.ndim != 2 or coords.shape[1] != 3:
            raise PointFileError(f"{path}: 'coords' must have shape (N,3), got {coords.shape}")
        normals = data["normals"] if "normals" in data else None
        if normals is not None and normals.shape != coords.shape:
            raise PointFileError(f"{path}: 'normals' must have the shape of 'coords' {coords.shape}, "
                                 f"got {normals.shape}")
        return PointFile(np.asarray(coords, np.float64), None if normals is None else np.asarray(normals, np.float64))


READERS = {".pcd": _read_pcd, ".las": _read_las, ".laz": _read_las, ".ply": _read_ply,
           ".xyz": _read_text, ".txt": _read_text, ".csv": _read_text, ".npy": _read_numpy, ".npz": _read_numpy}


def load_point_file(path):
    """Reads a point file into a :class:`PointFile`; see :func:`read_points`."""
    path = Path(path)
    reader = READERS.get(path.suffix.lower())
    if reader is None:
        raise PointFileError(f"{path}: unknown point file extension {path.suffix!r} "
                             f"(use one of {', '.join(sorted(READERS))})")
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    if path.stat().st_size == 0:
        raise PointFileError(f"{path}: the file is empty")
    try:
        found = reader(path)
    except (FileNotFoundError, PointFileError):
        raise
    except Exception as e:  # each reader library has its own exception types
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise PointFileError(f"{path}: cannot read it as {path.suffix.lower()[1:].upper()}: {reason}") from e
    coords = np.ascontiguousarray(found.coords, np.float64)
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise PointFileError(f"{path}: the reader found coordinates of shape {coords.shape}, not (N,3)")
    if len(coords) == 0:
        raise PointFileError(f"{path}: the file holds no points")
    normals = found.normals
    if normals is not None:
        normals = np.ascontiguousarray(normals, np.float64)
        if normals.shape != coords.shape:
            raise PointFileError(f"{path}: {normals.shape} normals for {coords.shape} coordinates")
    return PointFile(coords, normals, found.las)


def read_points(path):
    """Reads a point file; returns (coords (N,3) float64, normals (N,3) float64 or None).

    PLY (plyfile), LAS and LAZ (laspy with lazrs), PCD ascii/binary/binary_compressed
    (pypcd4), XYZ/TXT/CSV (x y z [nx ny nz] per line, every line with the same columns, an
    optional header line), NPY ((N,3) or (N,6)) and NPZ ("coords" (N,3), optional "normals" of
    the same shape). Raises FileNotFoundError, or PointFileError for an unknown extension, an
    unreadable or empty file, arrays of the wrong shape or a file without points."""
    found = load_point_file(path)
    return found.coords, found.normals


def read_labels(path, count):
    """Reads an int label array from .npy (or a text file of one label per line) and checks
    that it has one label per point."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    try:
        if path.suffix.lower() == ".npy":
            labels = np.load(path, allow_pickle=False)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # an empty file: reported below
                labels = np.loadtxt(path, ndmin=1)
    except Exception as e:
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise PointFileError(f"{path}: cannot read labels: {reason}") from e
    labels = np.asarray(labels)
    if labels.ndim == 2 and labels.shape[1] == 1:
        labels = labels[:, 0]
    if labels.ndim != 1:
        raise PointFileError(f"{path}: labels must be one number per point, got an array of shape {labels.shape}")
    if len(labels) != count:
        raise PointFileError(f"{path}: {len(labels)} labels for {count} points (need one per point)")
    return labels


def label_colours(labels):
    """One colour per label (uint8 RGB), spread around the hue circle by the golden ratio so
    that neighbouring ids differ; unlabelled points (negative) are grey."""
    labels = np.asarray(labels)
    hue = (np.maximum(labels, 0) * 0.6180339887) % 1.0
    sat = 0.8 + 0.2 * ((np.maximum(labels, 0) // 7) % 2)
    h6 = hue * 6
    c = sat * 0.9
    x = c * (1 - np.abs(h6 % 2 - 1))
    zero = np.zeros_like(c)
    sector = h6.astype(int) % 6
    rgb = np.select([sector[:, None] == k for k in range(6)],
                    [np.stack(v, axis=1) for v in ((c, x, zero), (x, c, zero), (zero, c, x), (zero, x, c),
                                                   (x, zero, c), (c, zero, x))])
    rgb = rgb + (0.9 - c)[:, None]
    out = np.round(rgb * 255).astype(np.uint8)
    out[labels < 0] = 160
    return out


# Well separated colours for the largest regions (no grey: grey is "unlabelled").
DISTINCT = np.array([(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189),
                     (140, 86, 75), (227, 119, 194), (188, 189, 34), (23, 190, 207), (174, 199, 232),
                     (255, 187, 120), (152, 223, 138), (255, 152, 150), (197, 176, 213), (196, 156, 148),
                     (247, 182, 210), (219, 219, 141), (158, 218, 229)], np.uint8)


def region_colours(labels):
    """A colour per point (uint8 RGB) for pictures and labelled files: the largest regions get
    well separated colours, the others the golden-ratio colours of their size rank (colours by
    id alone give ids 13 or 21 apart nearly the same hue); unlabelled points grey."""
    labels = np.asarray(labels)
    out = np.full((len(labels), 3), 160, np.uint8)
    inside = labels >= 0
    if not inside.any():
        return out
    ids, inverse, counts = np.unique(labels[inside], return_inverse=True, return_counts=True)
    rank = np.empty(len(ids), np.int64)
    rank[np.argsort(-counts, kind="stable")] = np.arange(len(ids))
    by_rank = label_colours(np.arange(len(ids)) + len(DISTINCT))
    by_rank[:len(DISTINCT)] = DISTINCT[:len(ids)]
    out[inside] = by_rank[rank][inverse]
    return out


@contextlib.contextmanager
def atomic_output(path):
    """Yields a binary file beside path under a temporary name and renames it to path when
    the block ends without error; on error the temporary file is removed."""
    path = Path(path)
    fd, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
        try:
            mode = path.stat().st_mode & 0o7777  # keep the mode of the file it replaces
        except FileNotFoundError:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def write_labels(path, labels):
    """Saves the labels as an int32 .npy file under exactly this name."""
    with atomic_output(path) as f:
        np.save(f, np.asarray(labels, np.int32))


def write_labelled_ply(path, coords, labels):
    """Binary PLY with x, y, z (float64, so georeferenced coordinates survive), the int32
    label and a colour per label (see region_colours)."""
    from plyfile import PlyData, PlyElement

    coords = np.asarray(coords, np.float64)
    rgb = region_colours(labels)
    vertex = np.empty(len(coords), dtype=[("x", "f8"), ("y", "f8"), ("z", "f8"), ("label", "i4"),
                                          ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    vertex["x"], vertex["y"], vertex["z"] = coords.T
    vertex["label"] = labels
    vertex["red"], vertex["green"], vertex["blue"] = rgb.T
    with atomic_output(path) as f:
        PlyData([PlyElement.describe(vertex, "vertex")]).write(f)


LAS_PLANE_DIMENSION = "plane"
_INT32_REACH = 2**31 - 2


def _las_with_plane(las, labels):
    """A copy of las (header, VLRs, EVLRs, every point record) with the int32 extra dimension
    "plane" set to labels; an int32 "plane" already there is overwritten."""
    import laspy

    out = laspy.LasData(copy.deepcopy(las.header), las.points.copy())
    names = list(out.point_format.dimension_names)
    if LAS_PLANE_DIMENSION in names:
        if out[LAS_PLANE_DIMENSION].dtype != np.int32:
            raise PointFileError(f"the LAS already has a '{LAS_PLANE_DIMENSION}' dimension of type "
                                 f"{out[LAS_PLANE_DIMENSION].dtype}; cannot store the int32 plane ids in it")
    else:
        out.add_extra_dim(laspy.ExtraBytesParams(name=LAS_PLANE_DIMENSION, type=np.int32,
                                                 description="plane id, -1 for none"))
    out[LAS_PLANE_DIMENSION] = np.asarray(labels, np.int32)
    return out


def _new_las(coords, labels, rows):
    """A LAS 1.4 (point format 0) of the given rows: offsets at their median, the finest
    power-of-ten scale that keeps every row within the 32-bit integer coordinates."""
    import laspy

    kept = coords[rows]
    header = laspy.LasHeader(point_format=0, version="1.4")
    header.add_extra_dim(laspy.ExtraBytesParams(name=LAS_PLANE_DIMENSION, type=np.int32,
                                                description="plane id, -1 for none"))
    offsets = np.median(kept, axis=0) if len(kept) else np.zeros(3)
    reach = np.abs(kept - offsets).max() if len(kept) else 0.0
    exponent = int(np.ceil(np.log10(reach / _INT32_REACH))) if reach > 0 else -9
    scale = 10.0 ** max(exponent, -9)
    header.offsets = np.round(offsets / scale) * scale
    header.scales = [scale] * 3
    las = laspy.LasData(header)
    las.x, las.y, las.z = kept.T
    las.return_number = np.ones(len(kept), np.uint8)
    las.number_of_returns = np.ones(len(kept), np.uint8)
    las[LAS_PLANE_DIMENSION] = np.asarray(labels, np.int32)[rows]
    return las


def write_labelled_las(path, coords, labels, source=None, rows=None):
    """LAS, or LAZ when path ends in .laz, with the int32 extra dimension "plane" (-1: in no
    plane). Returns the number of rows left out.

    source: the laspy.LasData the cloud was read from; every dimension, the header (scales,
    offsets, version, point format), the VLRs and EVLRs are kept and the integer coordinates
    are copied unchanged, so nothing moves. Without a source a LAS 1.4 of x, y, z is made; it
    holds the rows selected by the boolean mask rows (default: every finite row), as LAS
    cannot store non-finite coordinates, and scales them as finely as 32 bits allow."""
    labels = np.asarray(labels)
    if source is not None:
        if len(source.points) != len(labels):
            raise PointFileError(f"{len(labels)} labels for a LAS of {len(source.points)} points")
        las, left_out = _las_with_plane(source, labels), 0
    else:
        coords = np.asarray(coords, np.float64)
        finite = np.isfinite(coords).all(axis=1)
        rows = finite if rows is None else (np.asarray(rows, bool) & finite)
        las, left_out = _new_las(coords, labels, rows), int(len(coords) - rows.sum())
    with atomic_output(path) as f:
        las.write(f, do_compress=Path(path).suffix.lower() == ".laz")
    return left_out


# Rows whose distance from the origin exceeds this many times the radius holding 99% of
# the rows keep less than about 1/10,000 of the cloud's size in float32 (step 1.2e-7 x distance).
FAR_FACTOR = 1000.0
FLOAT32_SAFE = 1e37


def recentre(coords):
    """Subtracts a local origin, the median of the finite rows, in float64; returns (local
    float32 coords, origin).

    float32 has a step of half a metre at 5e6, so UTM-sized coordinates must be made local
    before the modules cast them. The median keeps one wild row (1e300, or 1e12 in a room)
    from moving the origin away from the other rows."""
    coords = np.asarray(coords, np.float64)
    finite = np.isfinite(coords).all(axis=1)
    origin = np.median(coords[finite], axis=0) if finite.any() else np.zeros(3)
    with np.errstate(over="ignore", invalid="ignore"):
        return (coords - origin).astype(np.float32), origin


@dataclass
class Spread:
    """How far the finite rows lie from an origin (largest coordinate difference)."""

    radius99: float      # 99% of the finite rows lie within this
    farthest: float
    limit: float         # rows beyond it are too far to keep their precision in float32
    far: np.ndarray      # bool per row: finite but beyond limit


def spread(coords, origin):
    """Measures the rows around origin and marks those too far to keep their precision in
    float32 next to the others: beyond FAR_FACTOR times the radius of 99% of the rows, or
    beyond float32's range."""
    coords = np.asarray(coords, np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        reach = np.abs(coords - origin).max(axis=1) if len(coords) else np.zeros(0)
    finite = np.isfinite(coords).all(axis=1) & np.isfinite(reach)
    if not finite.any():
        return Spread(0.0, 0.0, 0.0, np.zeros(len(coords), bool))
    radius99 = float(np.percentile(reach[finite], 99))
    limit = min(FAR_FACTOR * radius99, FLOAT32_SAFE) if radius99 > 0 else FLOAT32_SAFE
    far = (np.isfinite(coords).all(axis=1)) & ~(reach <= limit)
    return Spread(radius99, float(reach[finite].max()), limit, far)
