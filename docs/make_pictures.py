"""Remakes the pictures of the four real scans in docs/ with the current tessel.

    .venv/bin/python docs/make_pictures.py [--data ../shared/data] [--out docs] [--html DIR] [--screenshot]

Each scan goes through the planeseg command with parameters chosen for its point spacing
and noise (listed below, in the scan's own unit), into docs/scan-NAME.png. --html also writes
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

SCANS = {
    # indoor laser scan, metres: points 1 to 30 cm apart (rings), a few cm of noise
    "room": ("room_scan1.pcd", ["epsilon=0.05", "neighbor_radius=0.2", "seed=1"]),
    # stereo camera, metres, camera frame: points about 2 mm apart
    "table": ("table_scene_mug_stereo_textured.pcd", ["epsilon=0.003", "neighbor_radius=0.012", "tau=200", "seed=1"]),
    # aerial LiDAR in international feet: points about 2.5 ft apart
    "autzen": ("autzen_trim.las", ["epsilon=2.5", "neighbor_radius=8", "tau=100", "max_dist_from_cent=400",
                                   "seed=1"]),
    # aerial LiDAR, UTM metres: about 0.7 m apart, y in steps of 0.5 m
    "csite": ("CSite3_orig-utm.pcd", ["epsilon=1.0", "neighbor_radius=3.0", "tau=100", "max_dist_from_cent=200",
                                      "seed=1"]),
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
        for name, (file, params) in SCANS.items():
            labels_path = Path(work) / f"{name}.npy"
            argv = ["segment", str(args.data / file), "-o", str(labels_path), "--quiet"]
            if args.html:
                args.html.mkdir(parents=True, exist_ok=True)
                argv += ["--html", str(args.html / f"{name}.html")]
            for p in params:
                argv += ["--param", p]
            if cli.main(argv) != 0:
                return 1
            coords, _ = read_points(args.data / file)
            picture = args.out / f"scan-{name}.png"
            render_png(picture, coords, np.load(labels_path), title=f"{file}, tessel", dpi=72)
            shrink(picture, picture)
            if args.html and args.screenshot:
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
