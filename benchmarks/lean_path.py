"""Time per component of run_IV and set_operating_point on trees of basic components:
this build against a baseline build, in one run, side by side.

The baseline is another installation of Orrelum (make bench-lean builds one of an older
commit into build/venv-baseline). Both interpreters build the same trees with their own
device builders (strings of modules of two-diode cells as trees of elements, per-cell mismatch
and shade) and
time the passes in fresh processes, alternating, best of `--repeats` each; the figures are
microseconds of CPU time of the calling thread per component (robust against other load on
a shared machine) and the ratio this / baseline (below 1: faster now).

Parallel mode is off in both: the lean path is about the work per component on one core.
With --threads this build is also timed with parallel mode on, by wall time (the only time
in which threads can gain, but on a loaded machine mostly a measure of the load), and by the
CPU time left on the calling thread: what the team took off it, which is what two idle cores
would gain.

Run: .venv/bin/python benchmarks/lean_path.py --baseline build/venv-baseline/bin/python
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

WORKER = r"""
import gc, json, sys, time
import numpy as np
from Orrelum import curvecore, devices
from Orrelum.curvetasks import IV_Job_Heap

modules, repeats, parallel = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
curvecore.set_parallel_mode(parallel)
rng = np.random.default_rng(5)
t0 = time.perf_counter()
root = devices.string([devices.module(irradiance=rng.uniform(0.5, 1.0, 60), seed=m, name=f"m{m}",
                                      mismatch={"Jsc": 0.03, "J01": 0.2}, detailed=True)
                       for m in range(modules)])
build = time.perf_counter() - t0
n = sum(1 for _ in root.walk())
best = {}
def timed(key, call):
    c0, w0 = time.thread_time(), time.perf_counter()
    call()
    c1, w1 = time.thread_time(), time.perf_counter()
    b = best.setdefault(key, [float("inf"), float("inf")])
    b[0], b[1] = min(b[0], c1 - c0), min(b[1], w1 - w0)
for _ in range(repeats):
    root.clear_IV()
    heap = IV_Job_Heap(root)
    gc.collect()
    timed("run_IV", lambda: heap.run_IV())
    timed("set_operating_point", lambda: heap.set_operating_point(V=0.8 * float(np.max(root.IV_V))))
    timed("refine_IV", heap.refine_IV)
print(json.dumps({"components": n, "build": build, **best}))
"""

PASSES = ("run_IV", "set_operating_point", "refine_IV")


def measure(python: str, modules: int, repeats: int, parallel: bool) -> dict:
    """{pass: [cpu, wall]} in seconds, best of the repeats, and the component count."""
    done = subprocess.run(
        [python, "-c", WORKER, str(modules), str(repeats), "1" if parallel else "0"],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        raise SystemExit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--baseline", required=True, help="python of the baseline installation")
    ap.add_argument(
        "--modules", type=int, nargs="+", default=[4, 40], help="modules of 60 cells per string"
    )
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2, help="alternating fresh processes per build")
    ap.add_argument(
        "--threads", action="store_true", help="also time this build with parallel mode on"
    )
    args = ap.parse_args()

    builds = {"baseline": (args.baseline, False), "this": (sys.executable, False)}
    if args.threads:
        builds["threads"] = (sys.executable, True)
    print(
        f"# Lean path: us per component, best of {args.repeats} passes x {args.rounds} processes\n"
    )
    head = "| tree | components | pass | baseline CPU | this CPU | this / baseline |"
    rule = "|---|---|---|---|---|---|"
    if args.threads:
        head += " this wall | threads wall | speed-up | calling thread's CPU, threads / this |"
        rule += "---|---|---|---|"
    print(head)
    print(rule)
    for modules in args.modules:
        best: dict[str, dict] = {}
        for _ in range(args.rounds):
            for label, (python, parallel) in builds.items():
                got = measure(python, modules, args.repeats, parallel)
                prev = best.setdefault(label, got)
                for key in PASSES:
                    prev[key] = [min(a, b) for a, b in zip(prev[key], got[key])]
        n = best["this"]["components"]
        for key in PASSES:
            cpu = {label: 1e6 * best[label][key][0] / best[label]["components"] for label in builds}
            wall = {
                label: 1e6 * best[label][key][1] / best[label]["components"] for label in builds
            }
            row = (
                f"| {modules} x 60 cells | {n} | {key} | {cpu['baseline']:.2f} | {cpu['this']:.2f} | "
                f"{cpu['this'] / cpu['baseline']:.2f} |"
            )
            if args.threads:
                row += (
                    f" {wall['this']:.2f} | {wall['threads']:.2f} | {wall['this'] / wall['threads']:.2f} |"
                    f" {cpu['threads'] / cpu['this']:.2f} |"
                )
            print(row)
        sys.stdout.flush()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(
        f"\n({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, load average {load:.1f} at the end)"
    )


if __name__ == "__main__":
    main()
