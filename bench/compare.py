#!/usr/bin/env python3
"""Times batch-resize against other tools doing the same job on the same real pictures.

Usage: bench/compare.py --exe build/batch-resize --micro build/resample_bench [--rounds 3]
                        [--decode-floor build/jpeg_decode_floor]
                        [--only jpeg1024,jpeg320,jpeg_x2,png1024,micro]

The pictures are the photographs and wallpapers of Debian's wallpaper packages, fetched
with apt-get download into ~/.cache/batch-resize-bench: JPEG photos (lomiri-wallpapers,
ukui-wallpapers) and PNG wallpapers with and without alpha (ukui-wallpapers,
mate-backgrounds). Every tool is asked for what batch-resize does: Lanczos, JPEG quality
100 with optimised Huffman tables and 4:4:4, PNG at the strongest compression.

Each tool runs pinned to one CPU with its thread pools limited to one thread; the tools
take turns within a round (interleaved) and the best of the rounds counts, which keeps
the noise of a shared machine out of the ratios. Wall-clock and CPU (user + system)
seconds are both reported; speed only ever as a ratio against a peer of the same run.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "batch-resize-bench"
PACKAGES = ["lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04", "ukui-wallpapers",
            "mate-backgrounds"]
PYTHON = "/usr/bin/python3"  # Debian's, with python3-pil
SINGLE_THREAD = {"OMP_NUM_THREADS": "1", "OMP_THREAD_LIMIT": "1", "MAGICK_THREAD_LIMIT": "1",
                 "VIPS_CONCURRENCY": "1", "OPENBLAS_NUM_THREADS": "1"}


def fetch_pictures():
    """Folders of real JPEG photos and PNG wallpapers, fetched once and kept."""
    tree = CACHE / "tree"
    if not (CACHE / "done").exists():
        shutil.rmtree(CACHE, ignore_errors=True)
        debs = CACHE / "debs"
        debs.mkdir(parents=True)
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=debs, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for deb in debs.glob("*.deb"):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
        shutil.rmtree(debs)
        (CACHE / "done").touch()
    backgrounds = tree / "usr/share/backgrounds"
    jpegs = sorted(backgrounds.glob("*.jpg"))
    pngs = sorted(backgrounds.glob("*.png")) + sorted((backgrounds / "mate/desktop").glob("*.png")) \
        + sorted((backgrounds / "mate/abstract").glob("*.png"))
    return jpegs, pngs


def populate(folder, files):
    folder.mkdir(parents=True)
    for f in files:
        shutil.copy2(f, folder / f.name)


def run_measured(command, cwd, stdin=None, cpu=None):
    """Wall seconds, CPU seconds, peak MiB, minor page faults, system seconds of one run."""
    with tempfile.NamedTemporaryFile("r") as report:
        pinned = ["taskset", "-c", str(cpu)] if cpu is not None else []
        env = dict(os.environ, **SINGLE_THREAD)
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-v", "-o", report.name, *pinned, *command], cwd=cwd,
                       input=stdin, check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        fields = {}
        for line in report.read().splitlines():
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    user = float(fields["User time (seconds)"])
    system = float(fields["System time (seconds)"])
    return {"wall": wall, "cpu": user + system, "system": system,
            "peak": int(fields["Maximum resident set size (kbytes)"]) / 1024,
            "faults": int(fields["Minor (reclaiming a frame) page faults"])
            + int(fields["Major (requiring I/O) page faults"])}


PIL_JPEG = r"""
import sys, os
from PIL import Image
src, dst, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
for name in sorted(os.listdir(src)):
    with Image.open(os.path.join(src, name)) as im:
        h = round(im.height * (width / im.width))
        im.resize((width, h), Image.LANCZOS).save(
            os.path.join(dst, name), quality=100, optimize=True, subsampling=0)
"""

PIL_PNG = r"""
import sys, os
from PIL import Image
src, dst, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
for name in sorted(os.listdir(src)):
    with Image.open(os.path.join(src, name)) as im:
        h = round(im.height * (width / im.width))
        im.resize((width, h), Image.LANCZOS).save(os.path.join(dst, name), optimize=True)
"""

PIL_DECODE = r"""
import sys, os
from PIL import Image
for name in sorted(os.listdir(sys.argv[1])):
    with Image.open(os.path.join(sys.argv[1], name)) as im:
        im.load()
"""


class Scenario:
    """One folder of pictures, one width, several tools, each writing into its own folder."""

    def __init__(self, title, work, pictures, width, exe, kind, other_exe=None):
        self.title, self.width, self.kind = title, width, kind
        self.work = work
        self.source = work / "source"
        populate(self.source, pictures)
        self.count = len(pictures)
        self.tools = {}
        self.outputs = {}
        # The program walks its own folder; run it from another one, so that its output
        # folder is not part of the walk.
        ours, cwd = work / "ours", work / "ours-cwd"
        self.add("batch-resize", lambda: self.fresh(cwd / "修改完成") and (
            [str(ours / "batch-resize")], cwd, f"{width}\n\n".encode()), cwd / "修改完成")
        shutil.copytree(self.source, ours)
        shutil.copy2(exe, ours / "batch-resize")
        if other_exe:
            # Another build (the landed one, say) on the same pictures.
            other, other_cwd = work / "other", work / "other-cwd"
            self.add("batch-resize (other)", lambda: self.fresh(other_cwd / "修改完成") and (
                [str(other / "batch-resize")], other_cwd, f"{width}\n\n".encode()),
                other_cwd / "修改完成")
            shutil.copytree(self.source, other)
            shutil.copy2(other_exe, other / "batch-resize")

    def fresh(self, folder):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        return True

    def add(self, name, make, output=None):
        self.tools[name] = make
        if output is not None:
            self.outputs[name] = output

    def add_peer(self, name, command_for, cwd=None):
        out = self.work / name
        self.add(name, lambda: self.fresh(out) and (command_for(out), cwd or self.work, None),
                 out if "floor" not in name else None)


DJPEG_FLOOR = "djpeg (floor)"
DECODE_FLOOR = "libjpeg decode (floor)"


def jpeg_scenario(title, work, pictures, width, exe, other_exe=None, decode_floor=None):
    s = Scenario(title, work, pictures, width, exe, "jpeg", other_exe)
    src = s.source
    names = sorted(p.name for p in src.iterdir())
    s.add_peer("Pillow", lambda out: [PYTHON, "-c", PIL_JPEG, str(src), str(out), str(width)])
    s.add_peer("ImageMagick", lambda out: [
        "mogrify", "-path", str(out), "-filter", "Lanczos", "-resize", f"{width}x",
        "-quality", "100", "-sampling-factor", "1x1", "-define", "jpeg:optimize-coding=on",
        *(str(src / n) for n in names)])
    if shutil.which("gm"):
        s.add_peer("GraphicsMagick", lambda out: [
            "gm", "mogrify", "-output-directory", str(out), "-filter", "Lanczos",
            "-resize", f"{width}x", "-quality", "100", "-sampling-factor", "1x1", *names],
            cwd=src)
    if shutil.which("vipsthumbnail"):
        s.add_peer("vipsthumbnail*", lambda out: [
            "vipsthumbnail", "--size", f"{width}x",
            "-o", str(out) + "/%s.jpg[Q=100,optimize_coding,no_subsample]",
            *(str(src / n) for n in names)])
    s.add_peer(DJPEG_FLOOR, lambda out: [
        "sh", "-c", 'for f in "$@"; do djpeg -outfile /dev/null "$f"; done', "sh",
        *(str(src / n) for n in names)])
    if decode_floor:
        # jpeg_read_scanlines to RGB and nothing more: what no JPEG-to-JPEG tool can beat.
        floor = str(Path(decode_floor).resolve())
        s.add_peer(DECODE_FLOOR, lambda out: [floor, *(str(src / n) for n in names)])
    return s


def png_scenario(title, work, pictures, width, exe, other_exe=None):
    s = Scenario(title, work, pictures, width, exe, "png", other_exe)
    src = s.source
    names = sorted(p.name for p in src.iterdir())
    s.add_peer("Pillow", lambda out: [PYTHON, "-c", PIL_PNG, str(src), str(out), str(width)])
    s.add_peer("ImageMagick", lambda out: [
        "mogrify", "-path", str(out), "-filter", "Lanczos", "-resize", f"{width}x",
        "-quality", "95", *(str(src / n) for n in names)])  # zlib level 9, adaptive filters
    s.add_peer("Pillow decode (floor)", lambda out: [PYTHON, "-c", PIL_DECODE, str(src)])
    return s


HUGE = (16000, 12000)
BEYOND = (100000, 100000)  # 30 GB decoded as RGB: more than most machines' memory


def make_huge_pictures(beyond_memory):
    """The huge pictures, made once by bench/huge_picture.py without holding them whole:
    a 16000x12000 photo-like picture as baseline JPEG, progressive JPEG and PNG, and (when
    asked for: it takes minutes) a 100000x100000 PNG of smooth stripes."""
    folder = CACHE / "huge"
    folder.mkdir(parents=True, exist_ok=True)
    maker = [PYTHON, str(Path(__file__).with_name("huge_picture.py"))]
    baseline, progressive = folder / "baseline.jpg", folder / "progressive.jpg"
    photo, beyond = folder / "photo.png", folder / "beyond.png"
    if not baseline.exists():
        with open(baseline.with_suffix(".tmp"), "wb") as out:
            picture = subprocess.Popen([*maker, "ppm", *map(str, HUGE)], stdout=subprocess.PIPE)
            subprocess.run(["cjpeg", "-quality", "90"], stdin=picture.stdout, stdout=out,
                           check=True)
            if picture.wait() != 0:
                raise RuntimeError("huge_picture.py failed")
        baseline.with_suffix(".tmp").rename(baseline)
    if not progressive.exists():
        subprocess.run(["jpegtran", "-progressive", "-outfile", str(progressive), str(baseline)],
                       check=True)
    for path, kind, size in ((photo, "png", HUGE), (beyond, "flat-png", BEYOND)):
        if not path.exists() and (path != beyond or beyond_memory):
            subprocess.run([*maker, kind, *map(str, size), str(path.with_suffix(".tmp"))],
                           check=True)
            path.with_suffix(".tmp").rename(path)
    return baseline, progressive, photo, beyond


def huge_scenario(title, work, picture, width, exe, other_exe):
    """One huge picture: batch-resize, vipsthumbnail beside it and, for JPEG, djpeg."""
    s = Scenario(title, work, [picture], width, exe, "huge", other_exe)
    src = s.source / picture.name
    if shutil.which("vipsthumbnail"):
        s.add_peer("vipsthumbnail*", lambda out: [
            "vipsthumbnail", "--size", f"{width}x", "-o", str(out) + "/%s" + picture.suffix,
            str(src)])
    if picture.suffix == ".jpg":
        s.add_peer("djpeg (floor)", lambda out: ["djpeg", "-outfile", "/dev/null", str(src)])
    return s


def run_scenarios(scenarios, rounds, cpu):
    best = {}
    for r in range(rounds):
        for s in scenarios:
            for name, make in s.tools.items():
                command, cwd, stdin = make()
                m = run_measured(command, cwd, stdin, cpu)
                key = (s.title, s.width, name)
                if key not in best:
                    best[key] = m
                else:
                    old = best[key]
                    best[key] = {k: min(old[k], m[k]) for k in m}
            print(f"  round {r + 1}/{rounds}: {s.title} done", file=sys.stderr)
    return best


def folder_bytes(folder):
    return sum(p.stat().st_size for p in folder.iterdir() if p.is_file())


def same_outputs(first, second):
    """Whether two output folders hold the same files, byte for byte."""
    names = sorted(p.name for p in first.iterdir())
    return names == sorted(p.name for p in second.iterdir()) and all(
        (first / n).read_bytes() == (second / n).read_bytes() for n in names)


def print_scenario(s, best):
    ours = best[(s.title, s.width, "batch-resize")]
    print(f"\n{s.title}: {s.count} files -> width {s.width}")
    if "batch-resize (other)" in s.outputs:
        same = same_outputs(s.outputs["batch-resize"], s.outputs["batch-resize (other)"])
        print(f"outputs of the two builds {'identical' if same else 'DIFFERENT'}")
    print(f"{'tool':<24}{'wall s':>8}{'cpu s':>8}{'sys s':>7}{'wall/ours':>11}{'cpu/ours':>10}"
          f"{'peak MiB':>10}{'output MB':>11}")
    for name in s.tools:
        m = best[(s.title, s.width, name)]
        size = f"{folder_bytes(s.outputs[name]) / 1e6:>11.2f}" if name in s.outputs else ""
        print(f"{name:<24}{m['wall']:>8.2f}{m['cpu']:>8.2f}{m['system']:>7.2f}"
              f"{m['wall'] / ours['wall']:>11.2f}"
              f"{m['cpu'] / ours['cpu']:>10.2f}{m['peak']:>10.0f}{size}")
    print(f"batch-resize: {ours['faults']} page faults, system time "
          f"{ours['system']:.2f} s = {100 * ours['system'] / ours['cpu']:.0f}% of its CPU time")
    floors = [(name, best[(s.title, s.width, name)]) for name in (DJPEG_FLOOR, DECODE_FLOOR)
              if name in s.tools]
    if floors:
        print("batch-resize wall / " + ", ".join(
            f"{name}: {ours['wall'] / m['wall']:.2f}x" for name, m in floors))


def pillow_resize_seconds(mode, rounds, cpu):
    """Best CPU seconds of Pillow's Image.resize from 5120x2880 to 1024x576."""
    script = r"""
import sys, time
from PIL import Image
mode, rounds = sys.argv[1], int(sys.argv[2])
base = Image.effect_noise((5120, 2880), 40)
im = Image.merge(mode, [base.point(lambda v, c=c: (v + 60 * c) % 256) for c in range(len(mode))])
best = 1e9
for _ in range(rounds):
    t = time.process_time()
    im.resize((1024, 576), Image.LANCZOS)
    best = min(best, time.process_time() - t)
print(best)
"""
    env = dict(os.environ, **SINGLE_THREAD)
    out = subprocess.run(["taskset", "-c", str(cpu), PYTHON, "-c", script, mode, str(rounds)],
                         check=True, capture_output=True, text=True, env=env).stdout
    return float(out.strip())


def micro(binary, rounds, cpu):
    env = dict(os.environ, **SINGLE_THREAD)
    out = subprocess.run(["taskset", "-c", str(cpu), binary, "--benchmark_format=json",
                          f"--benchmark_repetitions={rounds}", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True, env=env).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        _, layout, target = b["run_name"].split("/")[:3]
        seconds = b["cpu_time"] / 1e3  # reported in milliseconds
        key = (layout, target)
        results[key] = min(results.get(key, 1e9), seconds)
    modes = {"grey": "L", "grey_alpha": "LA", "rgb": "RGB", "rgba": "RGBA", "cmyk": "CMYK"}
    print("\nResampler alone, 5120x2880 -> 1024x576 (best CPU ms of "
          f"{rounds}; Google Benchmark vs Pillow's Image.resize, same sizes)")
    targets = [t for t in ("portable", "sse41", "avx2", "avx512")
               if any(k[1] == t for k in results)]
    print(f"{'layout':<12}{'Pillow':>9}" + "".join(f"{t:>10}" for t in targets)
          + "".join(f"{'x ' + t:>12}" for t in targets))
    for layout, mode in modes.items():
        pillow = pillow_resize_seconds(mode, rounds, cpu)
        times = [results.get((layout, t)) for t in targets]
        print(f"{layout:<12}{pillow * 1e3:>9.1f}"
              + "".join(f"{t * 1e3:>10.1f}" if t else f"{'-':>10}" for t in times)
              + "".join(f"{pillow / t:>12.2f}" if t else f"{'-':>12}" for t in times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--micro")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--only", default="jpeg1024,jpeg320,jpeg_x2,png1024,huge,beyond,micro")
    parser.add_argument("--other-exe", help="another build to run beside --exe")
    parser.add_argument("--decode-floor", help="bench/jpeg_decode_floor.cpp's program, for the "
                        "JPEG rows' decode-only floor")
    args = parser.parse_args()
    only = set(args.only.split(","))

    print(f"CPU: {cpu_model()}; every tool pinned to CPU {args.cpu}, one thread, "
          f"interleaved, best of {args.rounds}")
    jpegs, pngs = fetch_pictures()
    work = Path(tempfile.mkdtemp(prefix="batch-resize-bench-"))
    try:
        scenarios = []
        if "jpeg1024" in only:
            scenarios.append(jpeg_scenario("JPEG photos", work / "j1024", jpegs, 1024, args.exe,
                                           args.other_exe, args.decode_floor))
        if "jpeg320" in only:
            scenarios.append(jpeg_scenario("JPEG photos", work / "j320", jpegs, 320, args.exe,
                                           decode_floor=args.decode_floor))
        if "jpeg_x2" in only:
            # Enlargement: the photos at 800 wide (made once by ImageMagick), doubled.
            small = work / "small"
            small.mkdir()
            for p in jpegs:
                subprocess.run(["convert", str(p), "-resize", "800x", "-quality", "92",
                                str(small / p.name)], check=True)
            scenarios.append(jpeg_scenario("JPEG photos at 800 wide, enlarged x2", work / "jx2",
                                           sorted(small.iterdir()), 1600, args.exe))
        if "png1024" in only:
            scenarios.append(png_scenario("PNG wallpapers (RGB, RGBA, grey+alpha)", work / "p1024",
                                          pngs, 1024, args.exe, args.other_exe))
        if "huge" in only or "beyond" in only:
            baseline, progressive, photo, beyond = make_huge_pictures("beyond" in only)
        if "huge" in only:
            size = "x".join(map(str, HUGE))
            for name, picture in (("baseline JPEG", baseline), ("progressive JPEG", progressive),
                                  ("PNG", photo)):
                scenarios.append(huge_scenario(f"Huge picture {size}, {name}",
                                               work / f"huge-{picture.stem}", picture, 1024,
                                               args.exe, args.other_exe))
        best = run_scenarios(scenarios, args.rounds, args.cpu)
        if "beyond" in only:
            # Larger decoded than memory: converted once, by batch-resize alone.
            size = "x".join(map(str, BEYOND))
            s = Scenario(f"Beyond memory: {size} PNG (smooth stripes)", work / "beyond",
                         [beyond], 1024, args.exe, "beyond")
            best.update(run_scenarios([s], 1, args.cpu))
            scenarios.append(s)
        for s in scenarios:
            print_scenario(s, best)
        print("* vipsthumbnail decodes JPEGs at reduced size (shrink-on-load): a reference, "
              "not a peer.")
        if "micro" in only and args.micro:
            micro(args.micro, args.rounds, args.cpu)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cpu_model():
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


if __name__ == "__main__":
    main()
