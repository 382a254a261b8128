"""Kernel batch benchmark: a string of cells through the batch entry point.

Three kernel batches, as the scheduler would issue them for a string of N cells
(default 1000), each cell a parallel group of a current source, two forward
diodes, a reverse diode and a shunt resistor, with a few per cent of
cell-to-cell spread in the photocurrent and the saturation currents:

  elements  5 N element jobs (the builders),
  cells     N parallel groups of those elements,
  string    one series group of the N cells (k-way merge of the current grids,
            N interpolations over the merged grid, the remesh).

For every batch it reports the wall time of the kernel call (best of several
repeats), nanoseconds per job and per output point (points after remeshing).

With --callgrind it also measures where the work goes: each batch runs once
more under valgrind's callgrind (inputs computed natively beforehand, the
kernel rebuilt with symbols since the package's module is stripped), counting
instructions only inside the jobs' combinations and remeshes, and reports the
inclusive shares of the builders, the merge, the interpolation and the remesh.
Hardware counters (perf) are not available on every machine; instruction
counts are, and they are repeatable on a shared machine where wall time is not.

With --threads it also times each batch with the parallel flag set (the jobs spread
over the kernel's OpenMP team, one thread per core unless OMP_NUM_THREADS says
otherwise) and reports the speed-up of each batch, serial time over threaded time.

Run:  .venv/bin/python benchmarks/kernel_batch.py [--cells N] [--callgrind] [--threads]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

TESTS_KERNEL = Path(__file__).resolve().parents[1] / "tests" / "kernel"
KERNEL_SOURCES = Path(__file__).resolve().parents[1] / "src" / "curvecore"


def _load_kernel(kernel_lib: str | None) -> None:
    """Imports the ctypes mirror, optionally bound to another build of the
    kernel (the callgrind run uses one with symbols: the package's is stripped)."""
    if kernel_lib:
        import types

        import Orrelum

        stand_in = types.ModuleType("Orrelum.curvecore")
        stand_in.__file__ = kernel_lib
        sys.modules["Orrelum.curvecore"] = stand_in
        Orrelum.curvecore = stand_in
    sys.path.insert(0, str(TESTS_KERNEL))
    g = globals()
    import batch_jobs

    for name in (
        "CURRENT_SOURCE",
        "FORWARD_DIODE",
        "PARALLEL",
        "RESISTOR",
        "REVERSE_DIODE",
        "SERIES",
        "Batch",
    ):
        g[name] = getattr(batch_jobs, name)


MAX_TOLERABLE_RADIANS_CHANGE = 0.008726638  # the solver's default, half a degree


def build_batches(n_cells: int, cell_budget: int, string_budget: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    elements = Batch()
    for _ in range(n_cells):
        elements.add_element(CURRENT_SOURCE, IL=0.0381 * rng.normal(1.0, 0.02))
        elements.add_element(FORWARD_DIODE, I0=2.1e-13 * rng.lognormal(0.0, 0.1), n=1.0)
        elements.add_element(FORWARD_DIODE, I0=4.7e-9 * rng.lognormal(0.0, 0.1), n=2.0)
        elements.add_element(REVERSE_DIODE, I0=3.3e-7, n=1.3, V_shift=12.0)
        elements.add_element(RESISTOR, cond=1 / (250.0 * rng.lognormal(0.0, 0.05)))
    return elements


def run_stage(batch: Batch, repeats: int, **kw) -> float:
    batch.prepare(**kw)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        ok = batch.call()
        best = min(best, time.perf_counter() - t0)
        assert ok, "batch failed"
    batch.check_guards()
    return best


def cell_batch(curves, cell_budget: int) -> Batch:
    cells = Batch()
    for c in range(len(curves) // 5):
        cells.add_group(
            PARALLEL, curves[5 * c : 5 * c + 5], type_number=6, area=1.0, max_num_points=cell_budget
        )
    return cells


def string_batch(cell_curves, string_budget: int) -> Batch:
    string = Batch()
    string.add_group(SERIES, cell_curves, max_num_points=string_budget)
    return string


def stages(n_cells: int, cell_budget: int, string_budget: int, repeats: int, mtrc: float):
    kw = dict(max_tolerable_radians_change=mtrc)
    elements = build_batches(n_cells, cell_budget, string_budget)
    t_el = run_stage(elements, repeats, **kw)
    curves = [elements.curve(i) for i in range(len(elements.orders))]
    cells = cell_batch(curves, cell_budget)
    t_cells = run_stage(cells, repeats, **kw)
    cell_curves = [cells.curve(i) for i in range(n_cells)]
    string = string_batch(cell_curves, string_budget)
    t_string = run_stage(string, repeats, **kw)
    return (elements, t_el), (cells, t_cells), (string, t_string), curves, cell_curves


def report(rows) -> None:
    print(
        f"{'batch':<10}{'jobs':>8}{'points out':>12}{'time ms':>10}{'ns/job':>12}{'ns/point':>10}"
    )
    for name, batch, t in rows:
        n_jobs = len(batch.orders)
        points = int(batch.out_len[:n_jobs].sum())
        print(
            f"{name:<10}{n_jobs:>8}{points:>12}{t * 1e3:>10.2f}{t / n_jobs * 1e9:>12.0f}{t / points * 1e9:>10.1f}"
        )


# Inclusive cost groups, by function name prefix. The first four are the
# kernel's steps; sort and exp are the two biggest costs inside the
# combinations themselves (grid sort of concatenated children, exact diode
# currents of parallel groups and the builders' laws).
CATEGORIES = {
    "builders": ("build_current_source_iv", "build_resistor_iv", "build_diode_iv"),
    "merge": ("merge_children_kway_ptr",),
    "interpolation": ("interp_monotonic_inc",),
    "remesh": ("remesh_IV",),
    "(grid sort)": ("curvecore::sort_grid(",),
    "(exp)": ("exp@", "__exp", "exp "),
}
KERNEL_STEPS = ("builders", "merge", "interpolation", "remesh")


def _inclusive_costs(annotate: str, dump: Path) -> tuple[int, dict[str, int]]:
    """Program total and inclusive cost per function of a callgrind dump.
    Only the per-object lines count (the others repeat inlined code per file)."""
    text = subprocess.run(
        [annotate, "--inclusive=yes", "--threshold=100", str(dump)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    total = 0
    costs: dict[str, int] = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(.*?)\s*$", line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        where = m.group(2)
        if where.startswith("PROGRAM TOTALS"):
            total = value
            continue
        obj = re.search(r"\s\[[^\]]*\]$", where)
        if not obj:
            continue
        where = where[: obj.start()]
        fn = where.split(":", 1)[1] if ":" in where else where
        fn = re.sub(r"'\d+$", "", fn)  # recursion depth suffix
        costs[fn] = max(costs.get(fn, 0), value)
    return total, costs


def _share(costs: dict[str, int], prefixes: tuple[str, ...]) -> int:
    # Outermost entries only: a prefix group's members do not call each other.
    return sum(v for f, v in costs.items() if f.startswith(prefixes))


def save_curves(path: str, curves) -> None:
    np.savez(
        path,
        V=np.concatenate([c.V for c in curves]),
        I=np.concatenate([c.I for c in curves]),
        lengths=np.array([c.V.size for c in curves]),
        allowed=np.array([c.extrapolation_allowed for c in curves]),
        slopes=np.array([c.extrapolation_dI_dV for c in curves]),
        limits=np.array([c.has_I_domain_limit for c in curves]),
        types=np.array([c.type_number for c in curves]),
        params=np.array([tuple(c.view_params) + (0.0,) * (8 - len(c.view_params)) for c in curves]),
    )


def load_curves(path: str):
    from batch_jobs import Curve

    with np.load(path) as npz:
        d = {k: npz[k] for k in npz.files}  # each npz[k] reads the file again
    ends = np.cumsum(d["lengths"])
    starts = ends - d["lengths"]
    return [
        Curve(
            d["V"][a:b].copy(),
            d["I"][a:b].copy(),
            tuple(map(bool, al)),
            tuple(map(float, sl)),
            tuple(map(bool, li)),
            int(t),
            tuple(map(float, p)),
        )
        for a, b, al, sl, li, t, p in zip(
            starts, ends, d["allowed"], d["slopes"], d["limits"], d["types"], d["params"]
        )
    ]


def profile_one_stage(args) -> None:
    """Child of the callgrind run: one kernel batch, inputs computed natively."""
    kw = dict(max_tolerable_radians_change=args.mtrc)
    if args.profile_stage == "elements":
        batch = build_batches(args.cells, args.cell_budget, args.string_budget)
    elif args.profile_stage == "cells":
        batch = cell_batch(load_curves(args.inputs), args.cell_budget)
    else:
        batch = string_batch(load_curves(args.inputs), args.string_budget)
    batch.prepare(**kw)
    assert batch.call()


def callgrind_split(args, element_curves, cell_curves, string_points: int) -> None:
    valgrind = shutil.which("valgrind")
    annotate = shutil.which("callgrind_annotate")
    compiler = shutil.which("g++") or shutil.which("c++")
    if not (valgrind and annotate and compiler):
        print("\ncallgrind split skipped: needs valgrind, callgrind_annotate and g++")
        return
    print(
        f"\ncallgrind, {args.cells} cells: instructions in combine_iv_job and remesh_IV (instr/point: per output"
        " point), inclusive shares"
    )
    print(
        f"{'batch':<10}{'instr':>15}{'instr/point':>12}"
        + "".join(f"{k:>15}" for k in CATEGORIES)
        + f"{'other':>8}"
    )
    with tempfile.TemporaryDirectory() as tmp:
        lib = os.path.join(tmp, "libcurvecore_symbols.so")
        # Same optimisation as the package build, not stripped. No debug info: callgrind
        # then reports each function once instead of once per source file inlined into it.
        subprocess.run(
            [
                compiler,
                "-O3",
                "-std=c++17",
                "-fPIC",
                "-shared",
                "-I",
                str(KERNEL_SOURCES),
                *map(str, sorted(KERNEL_SOURCES.glob("*.cpp"))),
                "-o",
                lib,
            ],
            check=True,
        )
        inputs = {
            "elements": None,
            "cells": os.path.join(tmp, "elements.npz"),
            "string": os.path.join(tmp, "cells.npz"),
        }
        save_curves(inputs["cells"], element_curves)
        save_curves(inputs["string"], cell_curves)
        for stage, points in (
            ("elements", sum(c.V.size for c in element_curves)),
            ("cells", sum(c.V.size for c in cell_curves)),
            ("string", string_points),
        ):
            out = os.path.join(tmp, f"cg.{stage}")
            # ctypes enters the batch through libffi in a way callgrind does not
            # see as a call, so collection toggles on the functions it calls.
            cmd = [
                valgrind,
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                "--collect-atstart=no",
                "--toggle-collect=combine_iv_job",
                "--toggle-collect=remesh_IV",
                sys.executable,
                __file__,
                "--kernel-lib",
                lib,
                "--profile-stage",
                stage,
                "--cells",
                str(args.cells),
                "--cell-budget",
                str(args.cell_budget),
                "--string-budget",
                str(args.string_budget),
                "--mtrc",
                str(args.mtrc),
            ]
            if inputs[stage]:
                cmd += ["--inputs", inputs[stage]]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            total, costs = _inclusive_costs(annotate, Path(out))
            if total == 0:
                print(f"{stage:<10} no data")
                continue
            shares = {k: _share(costs, fns) for k, fns in CATEGORIES.items()}
            other = total - sum(shares[k] for k in KERNEL_STEPS)
            print(
                f"{stage:<10}{total:>15,}{total / points:>12.0f}"
                + "".join(f"{shares[k] / total:>15.1%}" for k in CATEGORIES)
                + f"{other / total:>8.1%}"
            )
    print(
        "other: the combinations outside the four steps (grid sort, clip and dedup, exact diode currents of\n"
        "the parallel groups, area); (grid sort) and (exp) are parts of the columns before them, not extra"
    )


def main() -> None:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--cells", type=int, default=1000)
    ap.add_argument(
        "--cell-budget", type=int, default=100, help="max_num_points of each cell group"
    )
    ap.add_argument("--string-budget", type=int, default=500, help="max_num_points of the string")
    ap.add_argument(
        "--mtrc",
        type=float,
        default=MAX_TOLERABLE_RADIANS_CHANGE,
        help="max_tolerable_radians_change (0 disables it)",
    )
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument(
        "--callgrind", action="store_true", help="also measure the split with callgrind"
    )
    ap.add_argument(
        "--threads", action="store_true", help="also time every batch on the thread team"
    )
    ap.add_argument("--kernel-lib", help=argparse.SUPPRESS)
    ap.add_argument(
        "--profile-stage", choices=("elements", "cells", "string"), help=argparse.SUPPRESS
    )
    ap.add_argument("--inputs", help=argparse.SUPPRESS)
    args = ap.parse_args()
    _load_kernel(args.kernel_lib)
    if args.profile_stage:
        profile_one_stage(args)
        return

    (el, t_el), (cells, t_cells), (string, t_string), element_curves, cell_curves = stages(
        args.cells, args.cell_budget, args.string_budget, args.repeats, args.mtrc
    )
    print(
        f"{args.cells} cells, cell budget {args.cell_budget}, string budget {args.string_budget}, "
        f"max_tolerable_radians_change {args.mtrc}"
    )
    report([("elements", el, t_el), ("cells", cells, t_cells), ("string", string, t_string)])
    combined = string_batch(cell_curves, -1)
    combined.run(max_tolerable_radians_change=args.mtrc)
    n_combined = int(combined.out_len[0])
    print(
        f"string: {n_combined} points combined ({t_string / n_combined * 1e9:.0f} ns each, "
        f"{t_string / (n_combined * args.cells) * 1e9:.2f} ns per cell and point), "
        f"{int(string.out_len[0])} after the remesh"
    )
    if args.threads:
        kw = dict(max_tolerable_radians_change=args.mtrc)
        print(
            "\nthread team (parallel flag set), best of each: wall time serial / threaded, and CPU time of"
        )
        print(
            "all threads and of the calling thread (on a loaded machine the wall time says little; the"
        )
        print("calling thread's share of the CPU time says how the team split the work)")
        for name, batch, _t in (
            ("elements", el, t_el),
            ("cells", cells, t_cells),
            ("string", string, t_string),
        ):
            outputs = (batch.big_V.tobytes(), batch.big_I.tobytes())
            cpu = {}
            for parallel in (0, 1):
                batch.prepare(parallel=parallel, **kw)
                best = [float("inf")] * 3
                for _ in range(args.repeats):
                    w0, p0, c0 = time.perf_counter(), time.process_time(), time.thread_time()
                    assert batch.call()
                    got = (
                        time.perf_counter() - w0,
                        time.process_time() - p0,
                        time.thread_time() - c0,
                    )
                    best = [min(a, b) for a, b in zip(best, got)]
                cpu[parallel] = best
            same = (batch.big_V.tobytes(), batch.big_I.tobytes()) == outputs
            (ws, ps, _), (wt, pt, ct) = cpu[0], cpu[1]
            print(
                f"{name:<10} wall {ws * 1e3:8.2f} / {wt * 1e3:8.2f} ms (speed-up {ws / wt:4.2f})   "
                f"CPU {ps * 1e3:8.2f} / {pt * 1e3:8.2f} ms, calling thread {ct / pt:4.0%}   "
                f"{'same bytes' if same else 'DIFFERENT RESULTS'}"
            )
    if args.callgrind:
        callgrind_split(args, element_curves, cell_curves, int(string.out_len[0]))


if __name__ == "__main__":
    main()
