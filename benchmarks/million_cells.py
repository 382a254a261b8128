"""About a million mismatched cells as a user builds and solves them, against a NumPy floor.

`devices.array(strings, modules=20)` of 96-cell modules (24/48/24 cells per bypass diode, every
cell's light current drawn +-5 %, fixed seed), then `simulation.operate(root, "mpp",
refine=True)`, in a fresh process. The floor, measured in the same process, is what the physics
cannot avoid: two `np.exp` over 200 junction voltages per cell (the two diodes), in chunks of
1024 cells so that they stay in cache. Peak resident memory (the process's high-water mark) less
the resident set before the tree, per cell.

Targets: at most 8x the floor, at most 2 KiB peak resident memory per cell.

Run: python benchmarks/million_cells.py [--cells 1e6] [--out FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

CELLS_PER_STRING = 20 * 96
TIME_TARGET = 8.0
MEMORY_TARGET_KIB = 2.0


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def numpy_floor(cells: int, chunk: int = 1024, points: int = 200) -> float:
    import numpy as np

    V = np.linspace(-0.2, 0.75, points)
    x = np.empty((chunk, points))
    scale = np.linspace(0.99, 1.01, chunk)[:, None]
    t = time.perf_counter()
    for _ in range(0, cells, chunk):
        np.multiply(scale, V / 0.0257, out=x)
        np.exp(x, out=x)
        np.multiply(scale, V / 0.0514, out=x)
        np.exp(x, out=x)
    return time.perf_counter() - t


def child(cells: int) -> dict:
    from Orrelum import devices, simulation

    strings = max(1, round(cells / CELLS_PER_STRING))
    base = rss_bytes()
    t0 = time.perf_counter()
    root = devices.array(
        strings, modules=20, cells_per_substring=(24, 48, 24), mismatch={"Jsc": 0.05}, seed=11
    )
    t1 = time.perf_counter()
    op = simulation.operate(root, "mpp", refine=True)
    t2 = time.perf_counter()
    n = strings * CELLS_PER_STRING
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    floor = numpy_floor(n)
    return {
        "cells": n,
        "build_s": t1 - t0,
        "operate_s": t2 - t1,
        "floor_s": floor,
        "peak_per_cell_B": (peak - base) / n,
        "Pmp_W": float(op.fom.Pmp) if op.fom is not None else float("nan"),
    }


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--cells", type=float, default=1e6)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--out", type=Path, default=None)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(child(int(args.cells))))
        return 0
    out = subprocess.run(
        [sys.executable, __file__, "--child", "--cells", str(args.cells)],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    r = json.loads(out.stdout.strip().splitlines()[-1])
    total = r["build_s"] + r["operate_s"]
    ratio = total / r["floor_s"]
    kib = r["peak_per_cell_B"] / 1024
    lines = [
        "## About a million mismatched cells: devices.array + operate(mpp, refine=True)",
        "",
        "| cells | build | operate | NumPy floor | total / floor | target | peak RSS per cell | target |",
        "|---|---|---|---|---|---|---|---|",
        f"| {r['cells']} | {r['build_s']:.2f} s | {r['operate_s']:.2f} s | {r['floor_s']:.2f} s "
        f"| {ratio:.1f}x | {'met' if ratio <= TIME_TARGET else 'not met'} (<= {TIME_TARGET:g}x) "
        f"| {kib:.2f} KiB | {'met' if kib <= MEMORY_TARGET_KIB else 'not met'} (<= {MEMORY_TARGET_KIB:g} KiB) |",
        "",
    ]
    text = "\n".join(lines)
    print(text)
    if args.out is not None:
        args.out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
