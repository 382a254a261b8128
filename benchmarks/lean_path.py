"""Time per component of run_IV and set_operating_point on trees of basic components:
this build against a baseline build, in one run, side by side.

The baseline is another installation of Orrelum (make bench-lean builds one of an older
commit into build/venv-baseline). Both interpreters build the same trees with their own
device builders (strings of modules of two-diode cells, per-cell mismatch and shade) and
time the passes in fresh processes, alternating, best of `--repeats` each; the figures are
microseconds per component and the ratio this / baseline (below 1: faster now).

Parallel mode is off in both (threads are measured separately, see --threads): the lean
path is about the work per component on one core.

Run: .venv/bin/python benchmarks/lean_path.py --baseline build/venv-baseline/bin/python
"""

from __future__ import annotations

import argparse
import json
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
                                      mismatch={"Jsc": 0.03, "J01": 0.2})
                       for m in range(modules)])
build = time.perf_counter() - t0
n = sum(1 for _ in root.walk())
best = {"run_IV": float("inf"), "set_operating_point": float("inf"), "refine_IV": float("inf")}
for _ in range(repeats):
    root.clear_IV()
    heap = IV_Job_Heap(root)
    gc.collect()
    t0 = time.perf_counter()
    assert heap.run_IV()
    t1 = time.perf_counter()
    heap.set_operating_point(V=0.8 * float(np.max(root.IV_V)))
    t2 = time.perf_counter()
    heap.refine_IV()
    t3 = time.perf_counter()
    best["run_IV"] = min(best["run_IV"], t1 - t0)
    best["set_operating_point"] = min(best["set_operating_point"], t2 - t1)
    best["refine_IV"] = min(best["refine_IV"], t3 - t2)
print(json.dumps({"components": n, "build": build, **best}))
"""

PASSES = ("run_IV", "set_operating_point", "refine_IV")


def measure(python: str, modules: int, repeats: int, parallel: bool) -> dict:
    done = subprocess.run([python, "-c", WORKER, str(modules), str(repeats), "1" if parallel else "0"],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", required=True, help="python of the baseline installation")
    ap.add_argument("--modules", type=int, nargs="+", default=[4, 40], help="modules of 60 cells per string")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2, help="alternating fresh processes per build")
    ap.add_argument("--threads", action="store_true", help="also time this build with parallel mode on")
    args = ap.parse_args()

    builds = {"baseline": (args.baseline, False), "this": (sys.executable, False)}
    if args.threads:
        builds["this, threads"] = (sys.executable, True)
    print(f"# Lean path: us per component, best of {args.repeats} passes x {args.rounds} processes\n")
    print("| tree | components | pass | " + " | ".join(builds) + " | this / baseline |"
          + (" threads / this |" if args.threads else ""))
    print("|---|---|---|" + "---|" * len(builds) + "---|" + ("---|" if args.threads else ""))
    for modules in args.modules:
        best: dict[str, dict] = {}
        for _ in range(args.rounds):
            for label, (python, parallel) in builds.items():
                got = measure(python, modules, args.repeats, parallel)
                prev = best.setdefault(label, got)
                for key in PASSES:
                    prev[key] = min(prev[key], got[key])
        n = best["this"]["components"]
        for key in PASSES:
            per = {label: 1e6 * best[label][key] / best[label]["components"] for label in builds}
            row = (f"| {modules} x 60 cells | {n} | {key} | " + " | ".join(f"{per[label]:.2f}" for label in builds)
                   + f" | {per['this'] / per['baseline']:.2f} |")
            if args.threads:
                row += f" {per['this, threads'] / per['this']:.2f} |"
            print(row)
        sys.stdout.flush()
    print(f"\n(written {time.strftime('%Y-%m-%d %H:%M')})")


if __name__ == "__main__":
    main()
