"""Orrelum on plants of cell elements from 1e4 to 1e6 cells: time and memory per cell.

A plant is strings of 20 modules in parallel; a module is 96 cell elements in
three substrings (24/48/24) with a bypass diode each, every cell's light drawn
+-5 % with a fixed seed, so no two cells share a curve (the system of the
ngspice comparison, grown by its number of strings). Each size runs in a
fresh process, which measures:

- build: the device builders' tree (cell elements, `peer_circuits`);
- run_IV: compute_IV on it;
- set_operating_point: the top-down pass at the root's Vmp;
- refine_IV: the refine pass (heap.refine_IV) after it;

as wall time and as CPU time of the whole process (all threads), per cell,
and the resident set: after the passes (growth over the process before the
tree) and at its peak (the process's high-water mark).

Targets: every pass's time per cell within 1.5x from 1e4 to 1e6 cells, and a
plant of 1e6 cells within 8 GiB.

Run: python benchmarks/plant_scaling.py [--cells 1e4 1e5 1e6] [--out FILE]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

CELLS_PER_STRING = 20 * 96
MEMORY_TARGET_GIB = 8.0
FLATNESS_TARGET = 1.5
PASSES = (("build", "build"), ("iv", "run_IV"), ("op", "set_operating_point"), ("ref", "refine_IV"))


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def plant(cells: int, seed: int = 11):
    import numpy as np
    import peer_circuits as pc

    strings = max(1, round(cells / CELLS_PER_STRING))
    rng = np.random.default_rng(seed)
    irr = 1.0 + rng.uniform(-0.05, 0.05, size=(strings, 20, 96))
    return pc.Circuit("plant", "", (24, 48, 24), irr, "system" if strings > 1 else "string")


def measure(cells: int) -> dict:
    """In this process: one plant through the four stages."""
    import peer_circuits as pc

    from Orrelum import simulation

    c = plant(cells)
    # Warm-up on a small plant: imports and first calls stay out of the figures.
    simulation.compute_IV(pc.orrelum_tree(plant(CELLS_PER_STRING)))
    gc.collect()
    base = rss_bytes()
    res: dict = {"cells": c.cells}

    def timed(key, f):
        w0, c0 = time.perf_counter(), time.process_time()
        out = f()
        res[key] = (time.perf_counter() - w0, time.process_time() - c0)
        res.setdefault("peaks", {})[key] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        return out

    root = timed("build", lambda: pc.orrelum_tree(c))
    curve = timed("iv", lambda: simulation.compute_IV(root))
    heap = root._job_heap
    vmp = curve.figures_of_merit().Vmp
    timed("op", lambda: heap.set_operating_point(V=vmp))
    timed("ref", lambda: heap.refine_IV())
    gc.collect()
    res["rss_after"] = rss_bytes() - base
    res["rss_peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    res["components"] = len(heap.components)
    return res


def run_child(cells: int) -> dict:
    r = subprocess.run(
        [sys.executable, __file__, "--child", str(cells)], capture_output=True, text=True
    )
    if r.returncode != 0:
        return {
            "cells": cells,
            "error": (r.stderr.strip().splitlines() or [f"exit {r.returncode}"])[-1],
        }
    return json.loads(r.stdout.strip().splitlines()[-1])


def render(rows: list[dict]) -> list[str]:
    L = [
        "## Plants of cell elements, 1e4 to 1e6 cells",
        "",
        "Strings of 20 modules of 96 mismatched cell elements in parallel (`benchmarks/plant_scaling.py`), "
        "each size in a fresh process. Times per cell in microseconds, wall / CPU of the process (all "
        "threads); memory: resident growth after the passes and the process's peak.",
        "",
        "| cells | components | build | run_IV | set_operating_point | refine_IV | resident after | peak |",
        "|---|---|---|---|---|---|---|---|",
    ]
    ok = [r for r in rows if "error" not in r]
    for r in rows:
        if "error" in r:
            L.append(f"| {r['cells']} | failed: {r['error']} | | | | | | |")
            continue
        n = r["cells"]
        t = " | ".join(f"{r[k][0] / n * 1e6:.1f} / {r[k][1] / n * 1e6:.1f}" for k, _ in PASSES)
        L.append(
            f"| {n} | {r['components']} | {t} | {r['rss_after'] / n / 1024:.2f} KiB/cell | "
            f"{r['rss_peak'] / 2**30:.2f} GiB |"
        )
    L.append("")
    if len(ok) >= 2:
        L.append(
            f"Time per cell, largest over smallest from {ok[0]['cells']} to {ok[-1]['cells']} cells "
            f"(target: within {FLATNESS_TARGET}x), wall / CPU:"
        )
        L.append("")
        for k, label in PASSES:
            for which, name in ((0, "wall"), (1, "CPU")):
                per = [r[k][which] / r["cells"] for r in ok]
                L.append(
                    f"- {label} ({name}): {max(per) / min(per):.2f}x"
                ) if which == 0 else L.__setitem__(
                    -1, L[-1] + f", {max(per) / min(per):.2f}x (CPU)"
                )
        L.append("")
    big = [r for r in ok if r["cells"] >= 10**6]
    if big:
        r = big[-1]
        met = "met" if r["rss_peak"] <= MEMORY_TARGET_GIB * 2**30 else "not met"
        L.append(
            f"Plant of {r['cells']} cells: peak resident {r['rss_peak'] / 2**30:.2f} GiB (target: within "
            f"{MEMORY_TARGET_GIB:g} GiB, {met})."
        )
        L.append("")
    return L


def measure_threads(cells: int, rounds: int) -> dict:
    """In this process: the passes over one plant, serial and on the thread team in turn.

    Per pass and mode: wall time, CPU time of all threads, and CPU time of the
    calling thread (what the team takes off it), the best of `rounds`, with the
    time inside run_multiple_jobs (bindings and kernel) as the kernel share.
    """
    import peer_circuits as pc

    from Orrelum import curvecore, simulation

    inner = curvecore.run_multiple_jobs
    spent = [0.0, 0.0]

    def wrapped(*a, **k):
        w0, t0 = time.perf_counter(), time.thread_time()
        try:
            return inner(*a, **k)
        finally:
            spent[0] += time.perf_counter() - w0
            spent[1] += time.thread_time() - t0

    curvecore.run_multiple_jobs = wrapped
    root = pc.orrelum_tree(plant(cells))
    vmp = simulation.compute_IV(root).figures_of_merit().Vmp
    heap = root._job_heap
    best: dict = {}
    for _ in range(rounds):
        for mode in (False, True):
            curvecore.set_parallel_mode(mode)
            for key, f in (
                ("iv", lambda: heap.run_IV()),
                ("op", lambda: heap.set_operating_point(V=vmp)),
                ("ref", lambda: heap.refine_IV()),
            ):
                if key == "iv":
                    root.clear_IV()  # untimed: run_IV then computes every curve afresh
                spent[0] = spent[1] = 0.0
                w0, c0, t0 = time.perf_counter(), time.process_time(), time.thread_time()
                f()
                got = (
                    time.perf_counter() - w0,
                    time.process_time() - c0,
                    time.thread_time() - t0,
                    spent[0],
                    spent[1],
                )
                k = (key, mode)
                best[k] = got if k not in best else tuple(min(a, b) for a, b in zip(best[k], got))
    curvecore.run_multiple_jobs = inner
    return {"cells": cells, "rows": [[k[0], k[1], *v] for k, v in best.items()]}


def render_threads(r: dict) -> list[str]:
    rows = {(k, m): v for k, m, *v in r["rows"]}
    L = [
        f"### Threads: the passes over {r['cells']} cells, serial and on the thread team",
        "",
        "Best of alternating rounds in one process. Wall time is a poor witness on a loaded machine; the "
        "calling thread's CPU time shows what the team takes off it (on idle cores, speed-up = serial over "
        "threaded). Batches: time inside run_multiple_jobs (marshalling and kernel).",
        "",
        "| pass | wall serial / threaded | process CPU serial -> threaded | calling thread CPU, threaded / serial | "
        "batches: calling thread CPU, threaded / serial |",
        "|---|---|---|---|---|",
    ]
    for key, label in PASSES[1:]:
        s, t = rows.get((key, False)), rows.get((key, True))
        if s is None or t is None:
            continue
        L.append(
            f"| {label} | {s[0] / t[0]:.2f} | {s[1] * 1e3:.0f} -> {t[1] * 1e3:.0f} ms | "
            f"{t[2] / s[2]:.0%} | {f'{t[4] / s[4]:.0%}' if s[4] > 0 else 'no IV batches'} |"
        )
    L.append("")
    return L


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--cells", type=float, nargs="+", default=[1e4, 1e5, 1e6])
    ap.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--out", type=Path, default=None)
    ap.add_argument(
        "--threads",
        type=float,
        default=None,
        metavar="CELLS",
        help="instead: the passes over a plant of CELLS cells, serial against the thread team",
    )
    ap.add_argument("--rounds", type=int, default=3, help="rounds of --threads")
    args = ap.parse_args(argv)
    if args.child is not None:
        print(json.dumps(measure(args.child)))
        return 0
    if args.threads is not None:
        L = render_threads(measure_threads(int(args.threads), args.rounds))
        print("\n".join(L))
        if args.out is not None:
            args.out.write_text("\n".join(L) + "\n", encoding="utf-8")
        return 0
    rows = []
    for cells in args.cells:
        r = run_child(int(cells))
        rows.append(r)
        print(json.dumps(r), flush=True)
    L = render(rows)
    print("\n".join(L))
    if args.out is not None:
        args.out.write_text("\n".join(L) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
