#!/usr/bin/env python3
"""batch-resize's workers: the same batch with one CPU (taskset -c 0, one file at a time)
and with every CPU, outputs compared byte for byte, and every tool at its best settings on
all CPUs: Pillow in a process pool of one per CPU, ImageMagick with its OpenMP threads,
vipsthumbnail with its threads, and ours.

Usage: bench/workers.py --exe build/batch-resize [--rounds 2] [--heic 8]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import PYTHON, cpu_model, fetch_pictures, populate  # noqa: E402

CPUS = sorted(os.sched_getaffinity(0))

PIL_POOL = r"""
import sys, os
from multiprocessing import Pool
from PIL import Image
src, dst, width, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def one(name):
    with Image.open(os.path.join(src, name)) as im:
        h = round(im.height * (width / im.width))
        out = im.resize((width, h), Image.LANCZOS)
        if kind == "jpeg":
            out.save(os.path.join(dst, name), quality=100, optimize=True, subsampling=0)
        else:
            out.save(os.path.join(dst, name), optimize=True)
if __name__ == "__main__":
    with Pool(len(os.sched_getaffinity(0))) as pool:
        pool.map(one, sorted(os.listdir(src)), chunksize=1)
"""


def measure(command, cwd, stdin=None, cpus=None, env=None):
    """Wall seconds and peak MiB of one run on `cpus` (all when None)."""
    with tempfile.NamedTemporaryFile("r") as report:
        pinned = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-v", "-o", report.name, *pinned, *command], cwd=cwd,
                       input=stdin, check=True, env=dict(os.environ, **(env or {})),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        fields = dict(line.strip().rpartition(": ")[::2] for line in report.read().splitlines())
    return wall, int(fields["Maximum resident set size (kbytes)"]) / 1024


def ours(work, pictures, width, exe, cpus):
    """Runs batch-resize from outside its folder; returns wall, peak and the outputs."""
    tree, cwd = work / "tree", work / "cwd"
    shutil.rmtree(tree, ignore_errors=True)
    shutil.rmtree(cwd, ignore_errors=True)
    populate(tree, pictures)
    shutil.copy2(exe, tree / "batch-resize")
    cwd.mkdir()
    wall, peak = measure([str(tree / "batch-resize")], cwd, f"{width}\n\n".encode(), cpus)
    outputs = {p.name: p.read_bytes() for p in (cwd / "修改完成").iterdir()}
    return wall, peak, outputs


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def peers(work, source, width, kind):
    names = sorted(p.name for p in source.iterdir())
    every = str(len(CPUS))
    rows = {"Pillow, pool of one per CPU": lambda out: (
        [PYTHON, "-c", PIL_POOL, str(source), str(out), str(width), kind], {})}
    quality = (["-quality", "100", "-sampling-factor", "1x1", "-define",
                "jpeg:optimize-coding=on"] if kind == "jpeg" else ["-quality", "95"])
    rows["ImageMagick, OpenMP threads"] = lambda out: (
        ["mogrify", "-path", str(out), "-filter", "Lanczos", "-resize", f"{width}x", *quality,
         *(str(source / n) for n in names)], {"OMP_NUM_THREADS": every})
    if kind == "jpeg" and shutil.which("vipsthumbnail"):
        rows["vipsthumbnail*, threads"] = lambda out: (
            ["vipsthumbnail", "--size", f"{width}x",
             "-o", str(out) + "/%s.jpg[Q=100,optimize_coding,no_subsample]",
             *(str(source / n) for n in names)], {"VIPS_CONCURRENCY": every})
    return rows


def scenario(title, work, pictures, width, exe, kind, rounds):
    best = {}

    def keep(name, wall, peak):
        old = best.get(name, (1e9, 1e9))
        best[name] = (min(old[0], wall), min(old[1], peak))

    source = work / "source"
    populate(source, pictures)
    identical = True
    for _ in range(rounds):
        one = ours(work, pictures, width, exe, CPUS[:1])
        every = ours(work, pictures, width, exe, None)
        identical = identical and one[2] == every[2] and len(one[2]) == len(pictures)
        keep("batch-resize, 1 CPU", *one[:2])
        keep(f"batch-resize, {len(CPUS)} CPUs", *every[:2])
        if kind != "heic":
            for name, make in peers(work, source, width, kind).items():
                command, env = make(fresh(work / "peer"))
                keep(name, *measure(command, work, env=env))
    print(f"\n{title}: {len(pictures)} files -> width {width}; outputs with 1 and "
          f"{len(CPUS)} CPUs {'identical' if identical else 'DIFFERENT'}")
    base = best[f"batch-resize, {len(CPUS)} CPUs"][0]
    single = best["batch-resize, 1 CPU"]
    print(f"{'tool':<34}{'wall s':>8}{'wall/ours':>11}{'peak MiB':>10}")
    for name, (wall, peak) in best.items():
        print(f"{name:<34}{wall:>8.2f}{wall / base:>11.2f}{peak:>10.0f}")
    print(f"speed-up with {len(CPUS)} CPUs: {single[0] / base:.2f}x; peak RSS "
          f"{best[f'batch-resize, {len(CPUS)} CPUs'][1] / single[1]:.2f}x the 1-CPU peak")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--heic", type=int, default=8, help="pictures in the HEIC batch")
    parser.add_argument("--only", default="jpeg,png,heic")
    args = parser.parse_args()
    only = set(args.only.split(","))
    print(f"CPU: {cpu_model()}; {len(CPUS)} CPUs in the affinity mask; best of {args.rounds}")
    jpegs, pngs = fetch_pictures()
    work = Path(tempfile.mkdtemp(prefix="batch-resize-workers-"))
    try:
        if "jpeg" in only:
            scenario("JPEG photos", work / "jpeg", jpegs, 1024, args.exe, "jpeg", args.rounds)
        if "png" in only:
            scenario("PNG wallpapers", work / "png", pngs, 1024, args.exe, "png", args.rounds)
        if "heic" in only:
            # The photos under .heic names: each output is written as HEIC (x265).
            named = work / "heic-named"
            named.mkdir()
            for p in jpegs[:args.heic]:
                shutil.copy2(p, named / (p.stem + ".heic"))
            scenario("JPEG photos written as HEIC", work / "heic", sorted(named.iterdir()), 1024,
                     args.exe, "heic", args.rounds)
        print("* vipsthumbnail decodes JPEGs at reduced size (shrink-on-load): a reference, "
              "not a peer.")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
