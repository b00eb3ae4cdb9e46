#!/usr/bin/env python3
"""The Windows program under Wine against the Linux build, on the same pictures.

Usage: bench/windows.py --exe build-windows/batch-resize.exe --linux build/batch-resize
                        [--rounds 3] [--cpu LIST]

Both programs rescale the JPEG photos and the PNG wallpapers of bench/compare.py to 1024
wide, pinned to the CPUs of LIST (taskset's form: "6", or "6,7" for two workers, since the
programs start one worker per CPU they may use), taking turns; the best of the rounds counts. CPU time and page
faults are perf stat's over the whole process tree; the wineserver, started beforehand,
stays outside it, as it does for a user who runs the program more than once. Starting a
Wine process at all costs something: the programs' run on an empty folder is shown too.
The outputs of the two must be the same bytes.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import compare

WIDTH = 1024


def perf_stat(command, cwd, stdin, cpu, env):
    """CPU seconds and page faults of one run, children included."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock,page-faults",
                        "-o", report.name, "taskset", "-c", cpu, *command],
                       cwd=cwd, input=stdin, check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        values = {}
        for line in report.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0] and not line.startswith("#"):
                values[fields[2]] = float(fields[0])
    return {"cpu": values["task-clock"] / 1e3, "faults": values["page-faults"]}


class Program:
    """One build, run on a copy of the pictures from a folder of its own."""

    def __init__(self, name, binary, work, runner=()):
        self.name, self.work, self.runner = name, work, list(runner)
        self.binary = binary

    def run(self, pictures, cpu, env):
        folder, cwd = self.work / "pictures", self.work / "cwd"
        shutil.rmtree(self.work, ignore_errors=True)
        compare.populate(folder, pictures)
        cwd.mkdir()
        exe = folder / Path(self.binary).name
        shutil.copy2(self.binary, exe)
        # The program walks its own folder and writes into the working folder.
        m = perf_stat([*self.runner, str(exe)], cwd, f"{WIDTH}\n\n".encode(), cpu, env)
        return m, cwd / "修改完成"


def same_outputs(a, b):
    names = sorted(p.name for p in a.iterdir())
    if names != sorted(p.name for p in b.iterdir()):
        return False
    return all(filecmp.cmp(a / n, b / n, shallow=False) for n in names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--linux", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", default=str(os.cpu_count() - 1),
                        help="CPUs to pin both programs to, as taskset -c takes them")
    args = parser.parse_args()

    jpegs, pngs = compare.fetch_pictures()
    work = Path(tempfile.mkdtemp(prefix="batch-resize-windows-"))
    # A Wine of its own, quiet, in a UTF-8 locale (the output folder's name is Chinese).
    env = dict(os.environ, WINEPREFIX=str(work / "wine"), WINEARCH="win64", WINEDEBUG="-all",
               LANG="C.UTF-8", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d", **compare.SINGLE_THREAD)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    try:
        (work / "wine").mkdir()
        subprocess.run(["wineserver", "-p"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "-i"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        programs = [Program("Windows exe (Wine)", args.exe, work / "exe", ["wine"]),
                    Program("Linux build", args.linux, work / "linux")]
        sets = [("empty folder", []), (f"{len(jpegs)} JPEG photos", jpegs),
                (f"{len(pngs)} PNG wallpapers", pngs)]
        best = {}
        for r in range(args.rounds):
            for title, pictures in sets:
                outputs = []
                for program in programs:
                    m, output = program.run(pictures, args.cpu, env)
                    key = (title, program.name)
                    best[key] = {k: min(best.get(key, m)[k], m[k]) for k in m}
                    shutil.rmtree(work / "kept" / program.name, ignore_errors=True)
                    shutil.copytree(output, work / "kept" / program.name)
                    outputs.append(work / "kept" / program.name)
                if not same_outputs(*outputs):
                    sys.exit(f"{title}: the Windows program's outputs differ from the Linux build's")
            print(f"  round {r + 1}/{args.rounds} done", file=sys.stderr)

        print(f"\nWindows program under Wine vs the Linux build, -> width {WIDTH}, pinned to CPU(s) "
              f"{args.cpu}, best of {args.rounds}; perf stat over the process tree")
        print(f"{'set':<22}{'exe cpu s':>10}{'Linux cpu s':>12}{'ratio':>7}"
              f"{'exe faults':>12}{'Linux faults':>14}{'ratio':>7}")
        for title, _ in sets:
            exe, linux = best[(title, programs[0].name)], best[(title, programs[1].name)]
            print(f"{title:<22}{exe['cpu']:>10.2f}{linux['cpu']:>12.2f}"
                  f"{exe['cpu'] / linux['cpu']:>7.2f}{exe['faults']:>12.0f}"
                  f"{linux['faults']:>14.0f}{exe['faults'] / linux['faults']:>7.2f}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
