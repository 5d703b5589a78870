"""Remakes the pictures of the four real scans in docs/ with the current tessel.

    .venv/bin/python docs/make_pictures.py [--data ../shared/data] [--out docs] [--html DIR] [--screenshot]

Each scan goes through the planeseg command twice: with parameters chosen for its point
spacing and noise (listed below, in the scan's own unit) into docs/scan-NAME.png, and with no
parameters at all (tessel.propose_params measures the cloud) into docs/auto-NAME.png. Both
report planes only, the command's default: everything grey is in no plane. --html also writes
the interactive pages (several MB each, so not into docs/), and --screenshot opens each page
in headless Chromium (Debian's chromium: apt-get install chromium) and saves what it shows
as NAME-html.png beside it and, shrunk, as docs/scan-NAME-html.png.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from planeseg import cli  # noqa: E402

# The module's defaults for the keys the hand-tuned sets leave out, so that the proposal does
# not fill them in.
HAND_TUNED = ["epsilon_multiplier=3", "max_dist_from_cent=50", "seed=1", "thinning_voxel=0", "noise=0",
              "min_plane_rms=0"]

SCANS = {
    # indoor laser scan, metres: points 1 to 30 cm apart (rings), a few mm of noise
    "room": ("room_scan1.pcd", ["epsilon=0.02", "neighbor_radius=0.06", "tau=100", *HAND_TUNED]),
    # stereo camera, metres, camera frame: points about 2 mm apart
    "table": ("table_scene_mug_stereo_textured.pcd", ["epsilon=0.003", "neighbor_radius=0.01", "tau=200", *HAND_TUNED]),
    # aerial LiDAR in international feet: points about 2.5 ft apart
    "autzen": ("autzen_trim.las", ["epsilon=1.5", "neighbor_radius=5", "tau=100", *HAND_TUNED]),
    # aerial LiDAR, UTM metres: about 0.7 m apart, y in steps of 0.5 m
    "csite": ("CSite3_orig-utm.pcd", ["epsilon=0.9", "neighbor_radius=2.0", "tau=100", *HAND_TUNED]),
}

CHROMIUM = ["--headless=new", "--no-sandbox", "--disable-gpu", "--use-gl=angle", "--use-angle=swiftshader",
            "--enable-unsafe-swiftshader", "--window-size=1200,800", "--virtual-time-budget=15000"]


def shrink(source, target):
    """A palette of 256 colours: a third of the bytes, no visible change for these pictures."""
    from PIL import Image

    with Image.open(source) as image:
        small = image.convert("RGB").quantize(256)
    small.save(target, optimize=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    ap.add_argument("--out", type=Path, default=ROOT / "docs")
    ap.add_argument("--html", type=Path, help="also write the interactive pages into this folder")
    ap.add_argument("--screenshot", action="store_true", help="photograph each page with headless chromium")
    args = ap.parse_args(argv)
    import numpy as np

    from planeseg.io import read_points
    from planeseg.render import render_png

    with tempfile.TemporaryDirectory() as work:
        runs = [(name, file, params, "scan") for name, (file, params) in SCANS.items()]
        runs += [(name, file, [], "auto") for name, (file, _) in SCANS.items()]
        for name, file, params, kind in runs:
            labels_path = Path(work) / f"{name}.npy"
            argv = ["segment", str(args.data / file), "-o", str(labels_path), "--quiet"]
            if args.html and kind == "scan":
                args.html.mkdir(parents=True, exist_ok=True)
                argv += ["--html", str(args.html / f"{name}.html")]
            for p in params:
                argv += ["--param", p]
            if cli.main(argv) != 0:
                return 1
            coords, _ = read_points(args.data / file)
            picture = args.out / f"{kind}-{name}.png"
            how = "chosen parameters" if params else "no parameters"
            render_png(picture, coords, np.load(labels_path), title=f"{file}, tessel, {how}", dpi=72)
            shrink(picture, picture)
            if args.html and args.screenshot and kind == "scan":
                browser = shutil.which("chromium") or shutil.which("chromium-browser")
                if browser is None:
                    print("no chromium: apt-get install chromium", file=sys.stderr)
                    return 1
                shot = args.html / f"{name}-html.png"
                subprocess.run([browser, *CHROMIUM, f"--screenshot={shot}", (args.html / f"{name}.html").as_uri()],
                               check=True, capture_output=True)
                shrink(shot, args.out / f"scan-{name}-html.png")
                print(f"screenshot {shot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
