#!/usr/bin/env python3
"""batch-resize's workers: the same batch on one CPU (the first of the set, one file at a
time) and on a set of CPUs, outputs compared byte for byte, and every tool at its best
settings on that set: Pillow in a process pool of one per CPU, ImageMagick with its OpenMP
threads, vipsthumbnail with its threads, and ours. Every run is pinned (taskset), so a
machine with more CPUs than the set measures the set and nothing more.

Then the scaling rows: one batch on 1, 2, 4, 8 and all CPUs of the set, wall and CPU
seconds, each row's outputs compared byte for byte with one CPU's, beside the Pillow pool
on the same CPUs: a photographer's batch (the JPEG photos and PNG wallpapers, three times
over in three folders), the photos written as HEIC, 50,000 small pictures in 50 folders,
and one large JPEG after 24 photos in its folder's listing against it alone on one CPU.

Usage: bench/workers.py --exe build/batch-resize [--rounds 2] [--heic 8] [--cpus 0,1]
                        [--only jpeg,png,heic,deep,batch,heic-batch,small,large]
                        [--decode-floor build/jpeg_decode_floor]

For the JPEG photos, the decode floors run on the same set, a file per process and as many
processes at a time as CPUs: djpeg to /dev/null, and libjpeg's decode alone to RGB
(bench/jpeg_decode_floor.cpp).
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
from compare import PYTHON, cpu_model, fetch_pictures, make_huge_pictures, populate  # noqa: E402

PIL_POOL = r"""
import sys, os
from multiprocessing import Pool
from PIL import Image
src, dst, width, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind == "heic":
    import pillow_heif
    pillow_heif.register_heif_opener()
def one(name):
    with Image.open(os.path.join(src, name)) as im:
        h = round(im.height * (width / im.width))
        out = im.resize((width, h), Image.LANCZOS)
        if kind == "jpeg" or (kind == "mixed" and name.lower().endswith(".jpg")):
            out.save(os.path.join(dst, name), quality=100, optimize=True, subsampling=0)
        elif kind == "heic":
            out.save(os.path.join(dst, name), format="HEIF", quality=100, chroma=444)
        else:
            out.save(os.path.join(dst, name), optimize=True)
if __name__ == "__main__":
    with Pool(len(os.sched_getaffinity(0))) as pool:
        pool.map(one, sorted(os.listdir(src)), chunksize=1)
"""


def parse_cpus(text):
    """"0,1" or "0-3,8": the CPU numbers in the order given."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def build_keep_cpu_set(work):
    """The preload that keeps x265's pool threads on the CPU set (see keep_cpu_set.c)."""
    library = work / "keep_cpu_set.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library),
                    str(Path(__file__).resolve().parent / "keep_cpu_set.c")], check=True)
    return library


def measure(command, cwd, cpus, stdin=None, env=None):
    """Wall seconds and peak MiB of one run pinned to `cpus`."""
    wall, peak, _, _ = measure_cpu(command, cwd, cpus, stdin, env)
    return wall, peak


def measure_cpu(command, cwd, cpus, stdin=None, env=None):
    """Wall seconds, peak MiB, user and system CPU seconds of one run pinned to `cpus`."""
    with tempfile.NamedTemporaryFile("r") as report:
        pinned = ["taskset", "-c", ",".join(map(str, cpus))]
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-v", "-o", report.name, *pinned, *command], cwd=cwd,
                       input=stdin, check=True, env=dict(os.environ, **(env or {})),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        fields = dict(line.strip().rpartition(": ")[::2] for line in report.read().splitlines())
    return (wall, int(fields["Maximum resident set size (kbytes)"]) / 1024,
            float(fields["User time (seconds)"]), float(fields["System time (seconds)"]))


def place(folder, placed):
    """Copies each (path in the tree, picture) pair into `folder`."""
    for relative, picture in placed:
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(picture, folder / relative)


def flat(pictures):
    return [(Path(p.name), p) for p in pictures]


def deep_tree(pictures, per_folder=2):
    """The pictures a few to a folder, the folders nested up to three deep: a tree whose
    walk lists a folder every few files."""
    placed = []
    for n, picture in enumerate(pictures):
        k = n // per_folder
        folder = Path(*[f"level{j}" for j in range(k % 3)], f"folder{k}")
        placed.append((folder / f"{n}-{picture.name}", picture))
    return placed


def ours(work, placed, width, exe, cpus):
    """Runs batch-resize from outside its folder; returns wall, peak and the outputs."""
    tree, cwd = work / "tree", work / "cwd"
    shutil.rmtree(tree, ignore_errors=True)
    shutil.rmtree(cwd, ignore_errors=True)
    tree.mkdir(parents=True)
    place(tree, placed)
    shutil.copy2(exe, tree / "batch-resize")
    cwd.mkdir()
    wall, peak = measure([str(tree / "batch-resize")], cwd, cpus, f"{width}\n\n".encode())
    outputs = {p.name: p.read_bytes() for p in (cwd / "修改完成").iterdir()}
    return wall, peak, outputs


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def has_pillow_heif():
    return subprocess.run([PYTHON, "-c", "import pillow_heif"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def floors(source, cpus, decode_floor):
    """The decode floors for JPEG sources, a file per process, len(cpus) at a time."""
    names = [str(source / n) for n in sorted(p.name for p in source.iterdir())]
    every = str(len(cpus))
    rows = {"djpeg (floor)": lambda out: (
        ["xargs", "-d", "\n", "-P", every, "-n", "1", "djpeg", "-outfile", "/dev/null"],
        names)}
    if decode_floor:
        rows["libjpeg decode (floor)"] = lambda out: (
            ["xargs", "-d", "\n", "-P", every, "-n", "1", str(Path(decode_floor).resolve())],
            names)
    return rows


def peers(source, width, kind, cpus, keep_cpu_set):
    """Each peer's command and environment, with as many threads as `cpus` holds."""
    names = sorted(p.name for p in source.iterdir())
    every = str(len(cpus))
    rows = {}
    # x265's pool has a thread per CPU of the machine, which no peer lets us set.
    preload = {"LD_PRELOAD": str(keep_cpu_set)} if kind == "heic" else {}
    if kind != "heic" or has_pillow_heif():
        rows["Pillow, pool of one per CPU"] = lambda out: (
            [PYTHON, "-c", PIL_POOL, str(source), str(out), str(width), kind], preload)
    quality = {"jpeg": ["-quality", "100", "-sampling-factor", "1x1", "-define",
                        "jpeg:optimize-coding=on"],
               "png": ["-quality", "95"],
               # ImageMagick 6 writes HEIC at 4:2:0 only.
               "heic": ["-format", "heic", "-quality", "100"]}[kind]
    rows["ImageMagick, OpenMP threads"] = lambda out: (
        ["mogrify", "-path", str(out), "-filter", "Lanczos", "-resize", f"{width}x", *quality,
         *(str(source / n) for n in names)], {"OMP_NUM_THREADS": every, **preload})
    saved_as = {"jpeg": "%s.jpg[Q=100,optimize_coding,no_subsample]",
                "png": "%s.png[compression=9,filter=all]",
                "heic": "%s.heic[Q=100,subsample_mode=off]"}
    if kind in saved_as and shutil.which("vipsthumbnail"):
        rows["vipsthumbnail*, threads"] = lambda out: (
            ["vipsthumbnail", "--size", f"{width}x", "-o", f"{out}/{saved_as[kind]}",
             *(str(source / n) for n in names)], {"VIPS_CONCURRENCY": every, **preload})
    return rows


def scenario(title, work, placed, width, exe, kind, rounds, cpus, keep_cpu_set,
             with_peers=True, decode_floor=None):
    best = {}

    def keep(name, wall, peak):
        old = best.get(name, (1e9, 1e9))
        best[name] = (min(old[0], wall), min(old[1], peak))

    source = work / "source"
    populate(source, [picture for _, picture in placed])
    identical = True
    all_cpus = f"batch-resize, {len(cpus)} CPUs"
    for _ in range(rounds):
        one = ours(work, placed, width, exe, cpus[:1])
        every = ours(work, placed, width, exe, cpus)
        identical = identical and one[2] == every[2] and len(one[2]) == len(placed)
        keep("batch-resize, 1 CPU", *one[:2])
        keep(all_cpus, *every[:2])
        rows = peers(source, width, kind, cpus, keep_cpu_set) if with_peers else {}
        for name, make in rows.items():
            command, env = make(fresh(work / "peer"))
            keep(name, *measure(command, work, cpus, env=env))
        if kind == "jpeg":
            for name, make in floors(source, cpus, decode_floor).items():
                command, files = make(None)
                keep(name, *measure(command, work, cpus, "\n".join(files).encode()))
    print(f"\n{title}: {len(placed)} files -> width {width}; outputs with 1 and "
          f"{len(cpus)} CPUs {'identical' if identical else 'DIFFERENT'}")
    base = best[all_cpus][0]
    single = best["batch-resize, 1 CPU"]
    print(f"{'tool':<34}{'wall s':>8}{'wall/ours':>11}{'peak MiB':>10}")
    for name, (wall, peak) in best.items():
        print(f"{name:<34}{wall:>8.2f}{wall / base:>11.2f}{peak:>10.0f}")
    if kind == "heic" and not has_pillow_heif():
        print("(no Pillow row: pillow_heif, Pillow's HEIC writer, is not installed)")
    print(f"speed-up with {len(cpus)} CPUs: {single[0] / base:.2f}x; peak RSS "
          f"{best[all_cpus][1] / single[1]:.2f}x the 1-CPU peak")
    floor_rows = [name for name in ("djpeg (floor)", "libjpeg decode (floor)") if name in best]
    if floor_rows:
        print(f"batch-resize, {len(cpus)} CPUs, wall / " + ", ".join(
            f"{name}: {base / best[name][0]:.2f}x" for name in floor_rows))


def cpu_counts(cpus):
    return sorted({n for n in (1, 2, 4, 8, len(cpus)) if n <= len(cpus)})


def run_on_tree(tree, cwd, width, exe, cpus):
    """batch-resize on a tree made beforehand (its outputs land in `cwd`, outside it)."""
    shutil.rmtree(cwd, ignore_errors=True)
    cwd.mkdir(parents=True)
    shutil.copy2(exe, tree / "batch-resize")
    wall, peak, user, system = measure_cpu([str(tree / "batch-resize")], cwd, cpus,
                                           f"{width}\n\n".encode())
    outputs = {p.name: p.read_bytes() for p in (cwd / "修改完成").iterdir()}
    return wall, peak, user, system, outputs


def pillow_pool(work, source, width, kind, cpus):
    if kind == "heic" and not has_pillow_heif():
        return None
    out = fresh(work / "pillow")
    return measure([PYTHON, "-c", PIL_POOL, str(source), str(out), str(width), kind], work,
                   cpus)[0]


def scaling(title, work, tree, width, exe, cpus, rounds, expected, pillow=None):
    """Rows for 1, 2, 4, 8 and all CPUs of the set: best wall of `rounds`, its CPU time,
    outputs against one CPU's; `pillow` (source folder, kind) adds the pool's row."""
    print(f"\n{title} -> width {width}")
    print(f"{'CPUs':>5}{'wall s':>9}{'user s':>9}{'sys s':>8}{'speed-up':>10}{'peak MiB':>10}"
          f"{'Pillow s':>10}{'Pillow/ours':>13}  outputs")
    first = None
    for n in cpu_counts(cpus):
        best = None
        for _ in range(rounds):
            run = run_on_tree(tree, work / "cwd", width, exe, cpus[:n])
            if best is None or run[0] < best[0]:
                best = run
        wall, peak, user, system, outputs = best
        if first is None:
            first = (wall, outputs)
        same = outputs == first[1] and len(outputs) == expected
        peer = pillow_pool(work, pillow[0], width, pillow[1], cpus[:n]) if pillow else None
        peer_text = f"{peer:>10.2f}{peer / wall:>13.2f}" if peer else f"{'':>10}{'':>13}"
        print(f"{n:>5}{wall:>9.2f}{user:>9.2f}{system:>8.2f}{first[0] / wall:>9.2f}x"
              f"{peak:>10.0f}{peer_text}  {'identical' if same else 'DIFFERENT'}", flush=True)
    shutil.rmtree(work / "cwd", ignore_errors=True)


def photo_batch(work, jpegs, pngs, folders=3):
    """The photos and wallpapers `folders` times over, one copy to a folder, every name
    distinct (the outputs share one folder)."""
    tree, source = work / "tree", work / "source"
    source.mkdir(parents=True)
    for f in range(folders):
        folder = tree / f"folder{f}"
        folder.mkdir(parents=True)
        for picture in sorted(jpegs + pngs, key=lambda p: p.name):
            shutil.copy2(picture, folder / f"{f}-{picture.name}")
            os.link(folder / f"{f}-{picture.name}", source / f"{f}-{picture.name}")
    return tree, source


SMALL = r"""
import io, os, random, sys
from PIL import Image
root, folders, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
kinds = []
for k in range(40):
    im = Image.new("RGB", (64, 48))
    im.putdata([(random.randrange(256), (x * 4 + k) % 256, (y * 5) % 256)
                for y in range(48) for x in range(64)])
    data = io.BytesIO()
    im.save(data, "PNG" if k % 2 else "JPEG", quality=90)
    kinds.append((data.getvalue(), "png" if k % 2 else "jpg"))
for f in range(folders):
    folder = os.path.join(root, f"folder{f:02d}")
    os.makedirs(folder)
    for i in range(per_folder):
        data, ext = kinds[(f * per_folder + i) % len(kinds)]
        with open(os.path.join(folder, f"p{f:02d}_{i:04d}.{ext}"), "wb") as out:
            out.write(data)
"""


def large_last(folder, photos, large):
    """`photos` then `large` in `folder`, renamed until the folder's listing shows the
    large one after every photo."""
    folder.mkdir(parents=True)
    for picture in photos:
        shutil.copy2(picture, folder / picture.name)
    shutil.copy2(large, folder / "large-0.jpg")
    for n in range(1, 1000):
        if os.listdir(folder)[-1].startswith("large-"):
            return
        os.rename(folder / f"large-{n - 1}.jpg", folder / f"large-{n}.jpg")
    raise RuntimeError("no name puts the large picture last in the listing")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--heic", type=int, default=8, help="pictures in the HEIC batch")
    parser.add_argument("--only", default="jpeg,png,heic,batch,heic-batch,small,large",
                        help="of jpeg,png,heic,deep (the JPEG photos two to a folder), and "
                        "the scaling rows batch,heic-batch,small,large")
    parser.add_argument("--decode-floor", help="bench/jpeg_decode_floor.cpp's program")
    parser.add_argument("--cpus", help="the CPU set, as taskset -c takes it (default: this "
                        "process's affinity mask); one-CPU runs take its first CPU")
    args = parser.parse_args()
    only = set(args.only.split(","))
    cpus = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    print(f"CPU: {cpu_model()}; CPUs {','.join(map(str, cpus))} of "
          f"{len(os.sched_getaffinity(0))} usable; best of {args.rounds}")
    jpegs, pngs = fetch_pictures()
    work = Path(tempfile.mkdtemp(prefix="batch-resize-workers-"))
    try:
        keep_cpu_set = build_keep_cpu_set(work)
        if "jpeg" in only:
            scenario("JPEG photos", work / "jpeg", flat(jpegs), 1024, args.exe, "jpeg",
                     args.rounds, cpus, keep_cpu_set, decode_floor=args.decode_floor)
        if "png" in only:
            scenario("PNG wallpapers", work / "png", flat(pngs), 1024, args.exe, "png",
                     args.rounds, cpus, keep_cpu_set)
        if "heic" in only:
            # The photos under .heic names: each output is written as HEIC (x265).
            named = work / "heic-named"
            named.mkdir()
            for p in jpegs[:args.heic]:
                shutil.copy2(p, named / (p.stem + ".heic"))
            scenario("JPEG photos written as HEIC", work / "heic", flat(sorted(named.iterdir())),
                     1024, args.exe, "heic", args.rounds, cpus, keep_cpu_set)
        if "deep" in only:
            scenario("JPEG photos, two to a folder", work / "deep", deep_tree(jpegs), 1024,
                     args.exe, "jpeg", args.rounds, cpus, keep_cpu_set, with_peers=False)
        print("* vipsthumbnail decodes JPEGs at reduced size (shrink-on-load): for the JPEG "
              "sources a reference, not a peer.")
        load = os.getloadavg()
        print(f"\nScaling rows (load average before: {load[0]:.1f})")
        if "batch" in only:
            tree, source = photo_batch(work / "batch", jpegs, pngs)
            count = 3 * (len(jpegs) + len(pngs))
            scaling(f"A photographer's batch: {count} JPEG photos and PNG wallpapers in three "
                    "folders", work / "batch", tree, 1024, args.exe, cpus, args.rounds, count,
                    (source, "mixed"))
        if "heic-batch" in only:
            tree = work / "heic-batch" / "tree"
            source = work / "heic-batch" / "source"
            source.mkdir(parents=True)
            tree.mkdir(parents=True)
            for p in jpegs:
                shutil.copy2(p, tree / (p.stem + ".heic"))
                os.link(tree / (p.stem + ".heic"), source / (p.stem + ".heic"))
            scaling(f"{len(jpegs)} JPEG photos written as HEIC", work / "heic-batch", tree, 1024,
                    args.exe, cpus, args.rounds, len(jpegs), (source, "heic"))
        if "small" in only:
            tree = work / "small" / "tree"
            subprocess.run([PYTHON, "-c", SMALL, str(tree), "50", "1000"], check=True)
            scaling("50,000 pictures of 64x48 (JPEG and PNG) in 50 folders", work / "small",
                    tree, 32, args.exe, cpus, args.rounds, 50000)
        if "large" in only:
            baseline = make_huge_pictures(False)[0]
            alone = work / "large" / "alone"
            alone.mkdir(parents=True)
            shutil.copy2(baseline, alone / "large.jpg")
            scaling("One 16000x12000 baseline JPEG alone", work / "large", alone, 1024,
                    args.exe, cpus[:1], args.rounds, 1)
            among = work / "large" / "among"
            large_last(among, jpegs[:24], baseline)
            scaling(f"The same after {len(jpegs[:24])} photos in its folder's listing",
                    work / "large", among, 1024, args.exe, cpus, args.rounds,
                    len(jpegs[:24]) + 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
