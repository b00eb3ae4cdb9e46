#!/usr/bin/env python3
"""Times batch-resize against other tools doing the same job on the same pictures.

Usage: bench/compare.py [--real | --count N --size WxH] [--width W] [--exe build/batch-resize]

Makes N photo-like JPEGs (ImageMagick's plasma fractal plus noise), or with --real takes
the real photographs that Debian's lomiri-wallpapers packages ship (19 JPEGs from 1.5 to
20 megapixels), then rescales the folder to W pixels wide with each tool, one run after another on this machine, and
prints wall-clock seconds and the ratio against batch-resize. Every peer is asked for
what batch-resize does: Lanczos, JPEG quality 100, optimised Huffman tables, 4:4:4.
Speed is only ever reported as such a ratio measured in one run: machines are shared.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def make_photos(folder, count, size):
    folder.mkdir(parents=True)
    first = folder / "photo-00.jpg"
    subprocess.run(["convert", "-size", size, "-seed", "7", "plasma:fractal", "-blur", "0x1",
                    "+noise", "Gaussian", "-quality", "92", str(first)], check=True)
    for i in range(1, count):
        # Different pictures, so no tool benefits from a cache of the first.
        subprocess.run(["convert", str(first), "-roll", f"+{i * 37}+{i * 53}",
                        "-quality", "92", str(folder / f"photo-{i:02d}.jpg")], check=True)


def real_photos(folder, work):
    """The photographs of Debian's wallpaper packages, fetched with apt-get download."""
    folder.mkdir(parents=True)
    debs = work / "debs"
    debs.mkdir()
    packages = ["lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04"]
    subprocess.run(["apt-get", "download", *packages], cwd=debs, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for deb in debs.glob("*.deb"):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(debs / "tree")], check=True)
    for photo in sorted((debs / "tree" / "usr/share/backgrounds").glob("*.jpg")):
        shutil.copy2(photo, folder / photo.name)
    return len(list(folder.iterdir()))


def timed(command, cwd, stdin=None):
    """Wall-clock seconds and peak resident memory (MiB) of one run."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", *command], cwd=cwd,
                       input=stdin, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        peak_kib = int(report.read().split()[-1])
    return seconds, peak_kib / 1024


PIL_SCRIPT = r"""
import sys, os
from PIL import Image
src, dst, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
for name in sorted(os.listdir(src)):
    with Image.open(os.path.join(src, name)) as im:
        h = round(im.height * (width / im.width))
        im.resize((width, h), Image.LANCZOS).save(
            os.path.join(dst, name), quality=100, optimize=True, subsampling=0)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--real", action="store_true")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--size", default="4000x3000")
    parser.add_argument("--width", type=int, default=800)
    parser.add_argument("--exe", default=str(ROOT / "build" / "batch-resize"))
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="batch-resize-bench-"))
    try:
        photos = work / "photos"
        if args.real:
            count = real_photos(photos, work)
            subject = f"{count} real JPEG photos (lomiri-wallpapers)"
        else:
            make_photos(photos, args.count, args.size)
            subject = f"{args.count} JPEG photos {args.size}"
        tools = {}

        tree = work / "ours"
        shutil.copytree(photos, tree)
        shutil.copy2(args.exe, tree / "batch-resize")
        tools["batch-resize"] = (["./batch-resize"], tree, f"{args.width}\n\n".encode())

        for name in ("pil", "magick", "gm", "vips"):
            (work / name).mkdir()
        tools["Pillow"] = ([sys.executable if "pyenv" not in sys.executable else "/usr/bin/python3",
                            "-c", PIL_SCRIPT, str(photos), str(work / "pil"), str(args.width)],
                           work, None)
        tools["ImageMagick"] = (["mogrify", "-path", str(work / "magick"), "-filter", "Lanczos",
                                 "-resize", f"{args.width}x", "-quality", "100",
                                 "-sampling-factor", "1x1", "-define", "jpeg:optimize-coding=on",
                                 *sorted(str(p) for p in photos.iterdir())], work, None)
        if shutil.which("gm"):
            tools["GraphicsMagick"] = (["gm", "mogrify", "-output-directory", str(work / "gm"),
                                        "-filter", "Lanczos", "-resize", f"{args.width}x",
                                        "-quality", "100", "-sampling-factor", "1x1",
                                        *sorted(p.name for p in photos.iterdir())], photos, None)
        if shutil.which("vipsthumbnail"):
            tools["vipsthumbnail"] = (["vipsthumbnail", "--size", f"{args.width}x",
                                       "-o", str(work / "vips") + "/%s.jpg[Q=100,optimize_coding,no_subsample]",
                                       *sorted(str(p) for p in photos.iterdir())], work, None)

        results = {}
        for name, (command, cwd, stdin) in tools.items():
            results[name] = timed(command, cwd, stdin)
        ours = results["batch-resize"][0]
        print(f"{subject} -> width {args.width}")
        print(f"{'tool':<16}{'seconds':>9}{'time / ours':>13}{'peak MiB':>10}")
        for name, (seconds, peak) in results.items():
            print(f"{name:<16}{seconds:>9.2f}{seconds / ours:>13.2f}{peak:>10.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
