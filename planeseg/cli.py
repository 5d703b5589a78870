"""The planeseg command: files in, labelled files and pictures out.

    planeseg segment IN -o OUT.ply|.npy|.las|.laz [--method tessel|quarvo] [--param key=value ...] [--estimate]
                     [--png FILE] [--html FILE]
                     [--all-labels] [--planes FILE.csv]
                     [--seed N]
      (without --param, tessel and quarvo take their propose_params' proposal and print it; tessel's
      --param values override single keys of it; --estimate takes estimate_parameters' instead)
    planeseg merge IN LABELS.npy -o OUT.ply|.npy|.las|.laz [--param key=value ...] [--png FILE] [--html FILE]
    planeseg features IN --radius R [--voxel-size S] -o OUT.npz
    planeseg demo [--folder DIR] [--points N]

Every command re-centres the cloud on a local origin (the median of its rows) in float64
before the modules' float32 cast and writes coordinates back in the file's own frame; rows
too far from the others to keep their precision in float32 are reported and left unlabelled.
Outputs are written under temporary names and renamed when complete, and an output that
would replace an input is refused. Ctrl-C asks the running call to stop: quarvo, mendolin,
features and tessel stop at their next check and the partial result is written (exit status
130).
"""

from __future__ import annotations

import argparse
import math
import re
import sys
import time
from pathlib import Path

import numpy as np

import mendolin
import quarvo
import tessel
from planeseg._version import __version__
from planeseg.io import (
    FAR_FACTOR,
    PointFileError,
    atomic_output,
    load_point_file,
    read_labels,
    recentre,
    spread,
    write_labelled_las,
    write_labelled_ply,
    write_labels,
)
from planeseg.progress import run_with_progress

# The modules' own key tables; the command sets tessel's "cancellable" itself.
GROW_KEYS = set(tessel.PARAM_KEYS) - {"cancellable"}
CHUNKING_KEYS = set(tessel.CHUNKING_KEYS)
TESSEL_MERGE_KEYS = set(tessel.MERGE_KEYS)
QUARVO_KEYS = set(quarvo.PARAM_KEYS)
MENDOLIN_KEYS = set(mendolin.PARAM_KEYS)
EXIT_ERROR, EXIT_CANCELLED = 1, 130


class CommandError(ValueError):
    """Bad input found by the command itself; printed as one line."""


def warn(text):
    print(f"planeseg: warning: {text}", file=sys.stderr)


def parse_value(text):
    """'true'/'false' become bools, then ints, then floats; anything else stays a string."""
    low = text.strip().lower()
    if low in ("true", "false"):
        return low == "true"
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def parse_params(pairs, groups):
    """key=value pairs into one dict per group. groups maps a prefix ("" for the top level,
    "chunking." for a nested dictionary) to its known keys; unknown keys are warned about and
    left out (the modules would ignore them)."""
    out = {prefix: {} for prefix in groups}
    for pair in pairs or []:
        key, sep, value = pair.partition("=")
        key = key.strip()
        if not sep or not key:
            raise CommandError(f"--param {pair!r}: expected key=value")
        prefix, name = "", key
        if "." in key:
            prefix, name = key.split(".", 1)[0] + ".", key.split(".", 1)[1]
        if prefix not in groups or name not in groups[prefix]:
            known = sorted(p + k for p, keys in groups.items() for k in keys)
            warn(f"unknown parameter {key!r} ignored (known: {', '.join(known)})")
            continue
        out[prefix][name] = parse_value(value)
    return out


LABEL_OUTPUTS = (".ply", ".npy", ".las", ".laz")


def output_kind(path, allowed):
    suffix = Path(path).suffix.lower()
    if suffix not in allowed:
        raise CommandError(f"{path}: output must end in {' or '.join(allowed)}")
    if not Path(path).resolve().parent.is_dir():
        raise CommandError(f"{path}: the folder {Path(path).parent} does not exist")
    return suffix


def _same_file(a, b):
    if Path(a).resolve() == Path(b).resolve():
        return True
    try:
        return Path(a).samefile(b)   # hard links
    except OSError:
        return False


def check_outputs(inputs, outputs):
    """Refuses an output that would replace an input (outputs of one run cannot meet: each
    kind has its own suffixes)."""
    for out in (o for o in outputs if o):
        for given in inputs:
            if _same_file(out, given):
                raise CommandError(f"{out}: this output would replace the input {given}; choose another name")


WRITTEN = []   # outputs of this run that are complete, for the error line of a later failure


def report_written():
    if WRITTEN:
        print(f"planeseg: {' and '.join(map(str, WRITTEN))} {'was' if len(WRITTEN) == 1 else 'were'} written "
              "before that", file=sys.stderr)


def write_labelled(path, cloud, labels):
    suffix = Path(path).suffix.lower()
    if suffix == ".ply":
        write_labelled_ply(path, cloud.coords, labels)
    elif suffix in (".las", ".laz"):
        left_out = write_labelled_las(path, cloud.coords, labels, source=cloud.las, rows=~cloud.far)
        if left_out:
            warn(f"{left_out:,} rows with non-finite coordinates or too far from the others are not in {path} "
                 "(LAS stores finite 32-bit coordinates only)")
    else:
        write_labels(path, labels)
    WRITTEN.append(path)


class Cloud:
    """A point file ready for the modules: the file's float64 coordinates (and LAS record),
    the float32 local coordinates with rows too far to keep their precision set to NaN, the
    origin and the normals."""

    def __init__(self, path, left_out="left out of the segmentation (label -1)"):
        found = load_point_file(path)
        self.coords, self.las = found.coords, found.las
        self.normals = None if found.normals is None else found.normals.astype(np.float32)
        self.local, self.origin = recentre(self.coords)
        where = spread(self.coords, self.origin)
        self.far = where.far
        self.local[self.far] = np.nan
        o = self.origin
        line = (f"re-centred on ({o[0]:.3f}, {o[1]:.3f}, {o[2]:.3f}) for float32 precision: 99% of the rows lie "
                f"within {where.radius99:.4g} of it, the farthest {where.farthest:.4g}")
        if np.abs(o).max() > 1e4 or self.far.any():
            print(line, file=sys.stderr)
        if self.far.any():
            count = int(self.far.sum())
            warn(f"{count:,} row{'s lie' if count > 1 else ' lies'} more than {where.limit:.4g} from the origin "
                 f"({FAR_FACTOR:,.0f} times the radius holding 99% of the rows), too far to keep "
                 f"{'their' if count > 1 else 'its'} precision in float32: {left_out}")


def write_pictures(args, cloud, labels, title):
    if getattr(args, "png", None):
        from planeseg.render import render_png

        render_png(args.png, cloud.coords, labels, title=title)
        WRITTEN.append(args.png)
    if getattr(args, "html", None):
        from planeseg.render import render_html

        render_html(args.html, cloud.coords, labels, title=title)
        WRITTEN.append(args.html)


def written(args):
    extras = (getattr(args, name, None) for name in ("png", "html", "planes"))
    return " and ".join(p for p in (args.output, *extras) if p)


_CAST_ERROR = re.compile(r"Unable to cast Python instance of type <class '(\w+)'> to C\+\+ type '([^']+)' "
                         r"for key '([^']+)'")


def cast_error_line(message, pairs):
    """The modules' message for a parameter value of the wrong kind, as the command's own line
    naming the --param given and the kind of value the key takes; None for other messages."""
    match = _CAST_ERROR.search(message)
    if not match:
        return None
    cpp_type, key = match.group(2), match.group(3)
    if "string" in cpp_type:
        kind = "text"
    elif "bool" in cpp_type:
        kind = "true or false"
    elif "unsigned int" in cpp_type or "uint32" in cpp_type:
        kind = "a whole number from 0 to 4294967295"
    elif "unsigned" in cpp_type or "size_t" in cpp_type:
        kind = "a whole number from 0 up"
    elif "int" in cpp_type or "long" in cpp_type:
        kind = "a whole number"
    else:
        kind = "a number"
    given = [p for p in pairs or [] if p.partition("=")[0].strip().rpartition(".")[2] == key]
    return f"--param {given[-1] if given else key}: {key} must be {kind}"


def summary(labels, seconds):
    regions = len(np.unique(labels[labels >= 0]))
    return f"{len(labels):,} points, {regions} regions, {int((labels < 0).sum()):,} unlabelled, {seconds:.2f} s"


def proposal_line(proposal, measured, overridden):
    """One line: the proposed parameters (those overridden by --param marked so) and what the
    cloud measured."""
    def shown(value):
        return f"{value:.4g}" if isinstance(value, float) else str(value)

    keys = ", ".join(f"{k} {shown(v)}" + (" (overridden)" if k in overridden else "") for k, v in proposal.items())
    return (f"propose_params: {keys} (spacing {measured['spacing']:.4g}, noise {measured['noise']:.4g}, "
            f"sample {measured['sample_size_used']}, {measured['seconds']:.2f} s)")


def tessel_scales(params):
    """The distances tessel's parameters set: neighbour radius, plane tolerance, split voxel."""
    epsilon = float(params.get("epsilon", 0.03))
    radius = params.get("neighbor_radius")
    return {"neighbour radius": float(radius) if radius is not None else max(epsilon, 0.0) ** 0.5,
            "plane tolerance": epsilon * float(params.get("epsilon_multiplier", 3.0)),
            "split voxel": 1.1547 * epsilon}


def quarvo_scales(params):
    """The distances quarvo's parameters set: plane distance, normal radius, cluster radius."""
    epsilon = float(params.get("epsilon", 0.03))
    radius = params.get("neighbor_radius")
    cluster = float(params.get("cluster_epsilon", -1))
    return {"plane distance": epsilon,
            "normal radius": float(radius) if radius is not None else max(epsilon, 0.0) ** 0.5,
            "cluster radius": (cluster if cluster > 0 else max(epsilon, 0.0)) ** 0.5}


def cloud_extent(coords):
    """Diagonal of the box of the finite rows (0 for none)."""
    finite = coords[np.isfinite(coords).all(axis=1)]
    return float(np.linalg.norm(finite.max(axis=0) - finite.min(axis=0))) if len(finite) else 0.0


def keep_proposed_tolerance(params, proposal, explicit):
    """The proposal's epsilon_multiplier only means its plane tolerance together with its own
    epsilon: when epsilon alone is given, the multiplier follows so that the tolerance (a
    distance measured from the noise) stays what was proposed."""
    if "epsilon" not in explicit or "epsilon_multiplier" in explicit:
        return
    try:
        epsilon = float(explicit["epsilon"])
    except (TypeError, ValueError):
        return  # the module names the key in its error
    if math.isfinite(epsilon) and epsilon > 0:
        params["epsilon_multiplier"] = proposal["epsilon"] * proposal["epsilon_multiplier"] / epsilon


def numeric_scales(scales_of, params):
    """scales_of(params), or none when a value is no number: the module's own error then names
    the key."""
    try:
        return scales_of(params)
    except (TypeError, ValueError):
        return {}


def warn_absurd_scales(scales, spacing, extent):
    """One warning line naming every scale beyond the cloud's extent or 100 measured spacings:
    a search that wide returns most of the cloud and a run may not finish in minutes."""
    limits = [(extent, "the cloud's extent"), (100 * spacing, "100 point spacings")]
    absurd = []
    for name, value in scales.items():
        for limit, what in limits:
            if limit > 0 and value > limit:
                absurd.append(f"{name} {value:.4g} exceeds {what} ({limit:.4g})")
                break
    if absurd:
        warn("; ".join(absurd) + ": check the unit of the parameters")


def run_segment(args):
    check_picture_outputs(args, [args.input])
    if args.planes:
        output_kind(args.planes, (".csv",))
        check_outputs([args.input], [args.planes])
    if args.estimate and args.method != "tessel":
        raise CommandError("--estimate proposes tessel parameters: use it with --method tessel")
    cloud = Cloud(args.input)
    local, normals = cloud.local, cloud.normals
    if args.normals == "file" and normals is None:
        raise CommandError(f"{args.input}: --normals file, but the file has no normals")
    normal_mode = "use_provided" if args.normals == "file" else "compute"
    if normal_mode == "compute":
        normals = None

    t0 = time.perf_counter()
    if args.method == "tessel":
        groups = parse_params(args.param, {"": GROW_KEYS, "chunking.": CHUNKING_KEYS, "merge.": TESSEL_MERGE_KEYS})
        explicit = groups[""]
        proposal, measured = tessel.propose_params(local, seed=args.seed)
        if args.estimate:
            epsilon, tau, alpha_deg, info = tessel.estimate_parameters(local)
            print(f"estimate_parameters: epsilon {epsilon:.6g}, tau {tau}, alpha_deg {alpha_deg:.3g} "
                  f"(sample {info['sample_size_used']}, base spacing {info['base_spacing']:.4g})")
            params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg, "seed": args.seed, **explicit}
        else:
            # The cloud's own scale sets every key; explicit --param values override single keys.
            print(proposal_line(proposal, measured, explicit))
            params = {**proposal, **explicit}
            keep_proposed_tolerance(params, proposal, explicit)
        params.setdefault("seed", args.seed)
        # Only planes by default; --all-labels (or an explicit planes_only) gives every region
        # and leftover cluster.
        if "planes_only" not in explicit:
            params["planes_only"] = not args.all_labels
        warn_absurd_scales(numeric_scales(tessel_scales, params), measured["spacing"], measured["extent"])
        progress = tessel.Progress()
        params = {**params, "cancellable": True}  # so that Ctrl-C stops tessel too
        (labels, stats), cancelled = run_with_progress(
            lambda: tessel.segment_planar_regions(local, normals, normal_mode, params, groups["chunking."],
                                                  groups["merge."], progress),
            progress, "tessel", args.quiet,
            on_cancel=lambda: print("\nplaneseg: stopping; the regions found so far are written, the other "
                                    "points unlabelled", file=sys.stderr))
    else:
        params = parse_params(args.param, {"": QUARVO_KEYS})[""]
        proposal, measured = quarvo.propose_params(local, seed=args.seed)
        if not args.param:
            params = proposal
            print(proposal_line(proposal, measured, {}))
        params.setdefault("seed", args.seed)
        warn_absurd_scales(numeric_scales(quarvo_scales, params), measured["spacing"], cloud_extent(local))
        progress = quarvo.Progress()
        (labels, stats), cancelled = run_with_progress(
            lambda: quarvo.segment_planes(local, normals, normal_mode, params, progress), progress, "quarvo",
            args.quiet, on_cancel=lambda: print("\nplaneseg: stopping at the next check; the planes found so far "
                                                "are written", file=sys.stderr))
    seconds = time.perf_counter() - t0
    write_labelled(args.output, cloud, labels)
    if args.planes:
        from planeseg.planes import plane_table, write_planes_csv

        table = stats["planes"] if "planes" in stats and not isinstance(stats["planes"], list) else None
        write_planes_csv(args.planes, table if table is not None else plane_table(local, labels), cloud.origin)
        WRITTEN.append(args.planes)
    write_pictures(args, cloud, labels, f"{Path(args.input).name}, {args.method}")
    print(f"{args.method}: {summary(labels, seconds)}; wrote {written(args)}")
    if cancelled:
        found = "planes" if args.method == "quarvo" else "regions"
        if stats.get("cancelled"):
            print(f"cancelled: the labels hold the {found} found before the request", file=sys.stderr)
            return EXIT_CANCELLED
        print("the stop came after the search had ended: the labels are complete", file=sys.stderr)
        return 0
    return 0


def run_segment_tiles(args):
    from planeseg.distributed import segment_tiles

    if args.scheduler and args.workers:
        raise CommandError("give --scheduler or --workers, not both")
    groups = parse_params(args.param, {"": GROW_KEYS, "chunking.": CHUNKING_KEYS, "merge.": TESSEL_MERGE_KEYS})
    params = {"seed": args.seed, **groups[""]} if groups[""] else None
    bar = not args.quiet and sys.stderr.isatty()
    t0 = time.perf_counter()
    if args.scheduler:
        from dask.distributed import Client

        with Client(args.scheduler) as client:
            info = segment_tiles(args.tiles, args.output, params, groups["chunking."], client,
                                 merge=groups["merge."], seed=args.seed, progress=bar)
    else:
        info = segment_tiles(args.tiles, args.output, params, groups["chunking."], None, merge=groups["merge."],
                             seed=args.seed, workers=args.workers, progress=bar)
    seconds = time.perf_counter() - t0
    print(f"tessel: {info['num_points']} points in {len(info['outputs'])} tiles, {info['num_chunks']} chunks, "
          f"{info['num_labels']} labels in {seconds:.1f} s; wrote {len(info['outputs'])} LAZ and {info['planes']}")
    return 0


def run_merge(args):
    check_picture_outputs(args, [args.input, args.labels])
    params = parse_params(args.param, {"": MENDOLIN_KEYS})[""]
    cloud = Cloud(args.input)
    local = cloud.local
    labels = read_labels(args.labels, len(local))
    progress = mendolin.Progress()
    t0 = time.perf_counter()
    (merged, stats), cancelled = run_with_progress(
        lambda: mendolin.merge_planar_regions(local, labels, params, progress), progress, "mendolin", args.quiet,
        on_cancel=lambda: print("\nplaneseg: stopping at the next check; the input labels are written",
                                file=sys.stderr))
    seconds = time.perf_counter() - t0
    write_labelled(args.output, cloud, merged)
    write_pictures(args, cloud, merged, f"{Path(args.input).name}, merged")
    print(f"mendolin: {stats['num_input_regions']} regions in, {stats['num_output_regions']} out; "
          f"{summary(merged, seconds)}; wrote {written(args)}")
    if cancelled and not stats["cancelled"]:
        print("the stop came after the merge had ended: the labels are complete", file=sys.stderr)
    return EXIT_CANCELLED if stats["cancelled"] else 0


def run_features(args):
    import features

    output_kind(args.output, (".npz",))
    check_outputs([args.input], [args.output])
    if not args.radius > 0:
        raise CommandError(f"--radius must be positive, got {args.radius}")
    voxel_size = args.voxel_size if args.voxel_size is not None else args.radius
    if not voxel_size > 0:
        raise CommandError(f"--voxel-size must be positive, got {voxel_size}")
    local = Cloud(args.input, left_out="left out (NaN features)").local
    progress = features.Progress()
    t0 = time.perf_counter()
    # Two steps, each with its own Ctrl-C handling: the voxel hash cannot be stopped, and the
    # features call's reset would withdraw a request made during it, so look in between.
    index, cancelled = run_with_progress(lambda: features.compute_voxel_hash(local, 1.0 / voxel_size), progress,
                                         "voxel hash", args.quiet)
    if cancelled:
        print("planeseg: stopped after the voxel hash: no features computed, nothing written", file=sys.stderr)
        return EXIT_CANCELLED
    (eigenvalues, normals), cancelled = run_with_progress(
        lambda: features.compute_pcd_features(args.radius, voxel_size, local, index, progress), progress,
        "features", args.quiet, on_cancel=lambda: print("\nplaneseg: stopping; rows not computed are NaN",
                                                        file=sys.stderr))
    with atomic_output(args.output) as f:
        np.savez(f, eigenvalues=eigenvalues, normals=normals)
    skipped = int(np.isnan(eigenvalues).any(axis=1).sum())
    print(f"features: {len(local):,} points, radius {args.radius:g}, voxel {voxel_size:g}, "
          f"{time.perf_counter() - t0:.2f} s; {skipped:,} NaN rows; wrote {args.output}")
    if cancelled and progress.done() >= len(local):
        print("the stop came after the last row: the features are complete", file=sys.stderr)
        return 0
    if cancelled:
        print(f"stopped: {progress.done():,} of {len(local):,} rows computed, the others are NaN", file=sys.stderr)
    return EXIT_CANCELLED if cancelled else 0


def check_picture_outputs(args, inputs):
    output_kind(args.output, LABEL_OUTPUTS)
    if args.png:
        output_kind(args.png, (".png",))
    if args.html:
        output_kind(args.html, (".html", ".htm"))
    check_outputs(inputs, [args.output, args.png, args.html])


def run_demo(args):
    from planeseg.demo import MIN_POINTS, run

    if args.points < MIN_POINTS:
        raise CommandError(f"--points must be at least {MIN_POINTS:,} (got {args.points:,})")

    return run(Path(args.folder), points=args.points, quiet=args.quiet)


def build_parser():
    ap = argparse.ArgumentParser(prog="planeseg", description="Planar segmentation of point cloud files.",
                                 epilog="Run 'planeseg COMMAND --help' for a command's options.")
    ap.add_argument("--version", action="version", version=f"planeseg {__version__}")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(p):
        p.add_argument("--quiet", action="store_true", help="no progress bar and no [tessel]/[quarvo] lines")

    seg = sub.add_parser("segment", help="label every point with its plane")
    seg.add_argument("input", help="point file: .ply .las .laz .pcd .xyz .txt .csv .npy .npz")
    seg.add_argument("-o", "--output", required=True,
                     help="labelled .ply (coordinates, label, colour), labels .npy, or .las/.laz (the input's "
                          "dimensions and an int32 'plane')")
    seg.add_argument("--method", choices=("tessel", "quarvo"), default="tessel")
    seg.add_argument("--param", action="append", metavar="KEY=VALUE",
                     help="a parameter of the method (repeatable); tessel takes chunking.KEY and merge.KEY too")
    seg.add_argument("--estimate", action="store_true",
                     help="tessel: use estimate_parameters' epsilon, tau and alpha_deg instead of propose_params")
    seg.add_argument("--seed", type=int, default=0, help="random seed of the method (default 0: runs repeat)")
    seg.add_argument("--normals", choices=("compute", "file"), default="compute",
                     help="estimate normals (default) or use the file's")
    seg.add_argument("--png", help="also render the labelled cloud to this PNG")
    seg.add_argument("--html", help="also write an interactive 3-D view to this HTML page")
    seg.add_argument("--all-labels", action="store_true",
                     help="tessel: every region and leftover cluster, not only the planes (planes_only false)")
    seg.add_argument("--planes", metavar="FILE.csv",
                     help="also write the plane of every label: normal, d, centroid, points, RMS, box")
    common(seg)
    seg.set_defaults(run=run_segment)

    til = sub.add_parser("segment-tiles", help="segment LAS/LAZ tiles as one dataset on a Dask cluster")
    til.add_argument("tiles", nargs="+", metavar="TILE", help="LAS/LAZ tiles of one dataset")
    til.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                     help="folder for one LAZ per tile (its dimensions and an int32 'plane') and planes.csv")
    where = til.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (tcp://host:8786)")
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: one per core) when no --scheduler is given")
    til.add_argument("--param", action="append", metavar="KEY=VALUE",
                     help="a tessel parameter (repeatable; chunking.KEY and merge.KEY too); growth keys replace "
                          "the proposal, which propose_params otherwise makes from a sample of the tiles")
    til.add_argument("--seed", type=int, default=0, help="random seed (default 0: runs repeat)")
    common(til)
    til.set_defaults(run=run_segment_tiles)

    mer = sub.add_parser("merge", help="merge an over-segmentation into planar regions")
    mer.add_argument("input", help="point file")
    mer.add_argument("labels", help="labels .npy (or text, one per line), one per point")
    mer.add_argument("-o", "--output", required=True, help="labelled .ply, labels .npy, or .las/.laz")
    mer.add_argument("--param", action="append", metavar="KEY=VALUE", help="a mendolin parameter (repeatable)")
    mer.add_argument("--png", help="also render the merged labels to this PNG")
    mer.add_argument("--html", help="also write an interactive 3-D view to this HTML page")
    common(mer)
    mer.set_defaults(run=run_merge)

    fea = sub.add_parser("features", help="per-point eigenvalues and normals")
    fea.add_argument("input", help="point file")
    fea.add_argument("--radius", type=float, required=True, help="neighbourhood radius (file units)")
    fea.add_argument("--voxel-size", type=float, default=None, help="voxel edge (default: the radius)")
    fea.add_argument("-o", "--output", required=True, help=".npz with eigenvalues and normals")
    common(fea)
    fea.set_defaults(run=run_features)

    demo = sub.add_parser("demo", help="segment a generated room with both methods and write the results")
    demo.add_argument("--folder", default="planeseg-demo", help="where to write (default: ./planeseg-demo)")
    demo.add_argument("--points", type=int, default=1_000_000)
    common(demo)
    demo.set_defaults(run=run_demo)
    return ap


def main(argv=None):
    args = build_parser().parse_args(argv)
    WRITTEN.clear()
    try:
        return args.run(args)
    except (FileNotFoundError, PointFileError, CommandError) as e:
        print(f"planeseg: error: {e}", file=sys.stderr)
    except (RuntimeError, TypeError) as e:  # the modules' argument and parameter errors
        line = cast_error_line(str(e), getattr(args, "param", None))
        print(f"planeseg: error: {line or (str(e).splitlines()[0] if str(e) else type(e).__name__)}",
              file=sys.stderr)
    except MemoryError:
        print("planeseg: error: out of memory", file=sys.stderr)
    except OSError as e:
        print(f"planeseg: error: {e.strerror or e}: {e.filename or ''}".rstrip(": "), file=sys.stderr)
    except KeyboardInterrupt:
        print("planeseg: interrupted", file=sys.stderr)
        report_written()
        return EXIT_CANCELLED
    report_written()
    return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
