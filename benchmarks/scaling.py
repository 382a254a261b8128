"""Orrelum alone on arrays of 1e3 to 1e6 components: time per component.

Each tree is an array of 60-cell modules (three substrings with bypass
diodes, every cell's light drawn +-5 % with a fixed seed, so no two cells
share a curve), strings of up to 20 modules in parallel. Per size:

- run_IV: compute_IV on the freshly built tree;
- set_operating_point: the top-down pass at the root's Vmp;
- refine_IV: the refine pass (heap.refine_IV) after it.

Each pass is split by its wall time: "bindings" is the time inside
curvecore.run_multiple_jobs / run_multiple_operating_points (marshalling and
kernel, measured by wrapping those functions), "scheduling" the rest of the
heap's pass (selection, batches, progress bar). A flat perf profile of the
largest tree but one (when perf is available) splits the samples into the
kernel's own code, page faults (first touch of fresh output memory), the
interpreter's garbage collector, and the rest of Python and the bindings.

Each figure is the best of two runs below 1e6 components (the machine may be
shared), one run at 1e6; the bindings and scheduling columns are each the
best of their own runs, so they need not add up exactly.

Run: python benchmarks/scaling.py [--max-exp 6] [--out FILE] [--no-profile]
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peer_circuits as pc  # noqa: E402

from Orrelum import curvecore, devices, simulation  # noqa: E402
from Orrelum.components import CircuitGroup  # noqa: E402

# The study counts components, so its cells are trees of elements (detailed=True).
COMPONENTS_PER_MODULE = (
    496  # 60 cells of 8, 3 substrings with a 3-part bypass branch and a chain, the module
)
MODULES_PER_STRING = 20

KERNEL_PREFIXES = (
    "combine_",
    "interp_",
    "merge_",
    "remesh_",
    "build_",
    "get_V_range",
    "calc_",
    "curvecore::",
    "std::",
    "void std::",
    "__ieee754",
    "exp",
    "log",
    "pow",
    "__exp",
    "__log",
)


@devices._collector_paused  # as devices.module/string/array build their trees
def tree(target_components: int, seed: int = 7) -> CircuitGroup:
    n_modules = max(1, round(target_components / COMPONENTS_PER_MODULE))
    if (
        n_modules > MODULES_PER_STRING
    ):  # whole strings only: a short one would cap the array's voltage
        n_modules = round(n_modules / MODULES_PER_STRING) * MODULES_PER_STRING
    rng = np.random.default_rng(seed)
    strings = []
    left = n_modules
    while left > 0:
        m = min(MODULES_PER_STRING, left)
        left -= m
        strings.append(
            CircuitGroup(
                [
                    pc.orrelum_module(
                        1.0 + rng.uniform(-0.05, 0.05, 60), (20, 20, 20), detailed=True
                    )
                    for _ in range(m)
                ],
                "series",
            )
        )
    return strings[0] if len(strings) == 1 else CircuitGroup(strings, "parallel")


class Wrapped:
    """Accumulates the time spent inside one curvecore function."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.orig = getattr(curvecore, name)
        self.seconds = 0.0
        self.calls = 0

        def wrapper(*a, **k):
            t = time.perf_counter()
            try:
                return self.orig(*a, **k)
            finally:
                self.seconds += time.perf_counter() - t
                self.calls += 1

        setattr(curvecore, name, wrapper)

    def take(self) -> float:
        s, self.seconds = self.seconds, 0.0
        return s


def measure(target: int) -> dict:
    gc.collect()
    t0 = time.perf_counter()
    root = tree(target)
    t_build = time.perf_counter() - t0
    jobs = Wrapped.jobs
    ops = Wrapped.ops
    jobs.take()
    ops.take()
    t0 = time.perf_counter()
    curve = simulation.compute_IV(root)
    t_iv = time.perf_counter() - t0
    iv_bind = jobs.take()
    heap = root._job_heap
    n = len(heap.components)
    fom = curve.figures_of_merit()
    t0 = time.perf_counter()
    heap.set_operating_point(V=fom.Vmp)
    t_op = time.perf_counter() - t0
    op_bind = ops.take()
    t0 = time.perf_counter()
    heap.refine_IV()
    t_ref = time.perf_counter() - t0
    ref_bind = jobs.take()
    res = dict(
        target=target,
        n=n,
        build=t_build,
        iv=t_iv,
        iv_bind=iv_bind,
        op=t_op,
        op_bind=op_bind,
        ref=t_ref,
        ref_bind=ref_bind,
        heap_build=heap.timers["build"],
        points=len(curve),
    )
    del root, heap, curve
    gc.collect()
    return res


def profile(target: int) -> dict[str, float] | None:
    """Flat perf profile of one measure(target) in a child process: shares of samples."""
    perf = shutil.which("perf")
    if perf is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        cmd = [
            perf,
            "record",
            "-q",
            "-F",
            "2000",
            "-o",
            data,
            "--",
            sys.executable,
            __file__,
            "--only",
            str(target),
        ]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return None
        rep = subprocess.run(
            [perf, "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio"],
            capture_output=True,
            text=True,
        )
    shares = {
        "kernel code": 0.0,
        "page faults (OS)": 0.0,
        "garbage collector": 0.0,
        "Python, bindings, scheduler": 0.0,
    }
    for line in rep.stdout.splitlines():
        s = line.strip()
        if not s or s.startswith("#") or "%" not in s.split()[0]:
            continue
        parts = s.split(None, 3)
        try:
            pct = float(parts[0].rstrip("%"))
        except ValueError:
            continue
        dso, sym = parts[1], parts[3] if len(parts) > 3 else ""
        sym = sym.split("] ", 1)[-1] if "] " in sym else sym
        if dso.startswith("[kernel"):
            shares["page faults (OS)"] += pct
        elif "curvecore" in dso and sym.startswith(KERNEL_PREFIXES) or dso.startswith("libm"):
            shares["kernel code"] += pct
        elif "gc_collect" in sym or sym.startswith(
            ("visit_", "subtract_refs", "update_refs", "move_unreachable")
        ):
            shares["garbage collector"] += pct
        else:
            shares["Python, bindings, scheduler"] += pct
    return shares


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--max-exp", type=int, default=6)
    ap.add_argument("--out", type=Path, default=None)
    ap.add_argument("--no-profile", action="store_true")
    ap.add_argument("--only", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    Wrapped.jobs = Wrapped("run_multiple_jobs")
    Wrapped.ops = Wrapped("run_multiple_operating_points")
    if args.only is not None:
        measure(args.only)
        return 0

    measure(1000)  # warm-up: first imports and first-call costs stay out of the table
    rows = []
    for e in range(3, args.max_exp + 1):
        # Best of two below a million components (the machine is shared; one run above).
        runs = [measure(10**e) for _ in range(2 if e < 6 else 1)]
        r = {
            k: (min(x[k] for x in runs) if isinstance(runs[0][k], float) else runs[0][k])
            for k in runs[0]
        }
        rows.append(r)
        print(
            f"{r['n']:>8} components: build {r['build']:.2f} s, run_IV {r['iv']:.3f} s, "
            f"set_operating_point {r['op']:.3f} s, refine_IV {r['ref']:.3f} s",
            flush=True,
        )
    prof_target = 10 ** max(3, args.max_exp - 1)
    shares = None if args.no_profile else profile(prof_target)

    L = ["## Scaling of Orrelum with the number of components", ""]
    L.append(
        "Arrays of 60-cell modules with per-cell light mismatch (`benchmarks/scaling.py`); times per "
        "component in microseconds (wall). bindings = inside curvecore.run_multiple_jobs or "
        "run_multiple_operating_points (marshalling + kernel), scheduling = the rest of the heap's pass."
    )
    L.append("")
    L.append(
        "| components | tree build | run_IV | (bindings / scheduling) | set_operating_point | "
        "(bindings / scheduling) | refine_IV | (bindings / scheduling) | root points |"
    )
    L.append("|---|---|---|---|---|---|---|---|---|")
    us = lambda t, n: f"{t / n * 1e6:.2f}"  # noqa: E731
    for r in rows:
        n = r["n"]
        L.append(
            f"| {n} | {us(r['build'], n)} | {us(r['iv'], n)} | {us(r['iv_bind'], n)} / "
            f"{us(r['iv'] - r['iv_bind'], n)} | {us(r['op'], n)} | {us(r['op_bind'], n)} / "
            f"{us(r['op'] - r['op_bind'], n)} | {us(r['ref'], n)} | {us(r['ref_bind'], n)} / "
            f"{us(r['ref'] - r['ref_bind'], n)} | {r['points']} |"
        )
    L.append("")
    base = [r for r in rows if r["n"] >= 10**4 * 0.9]
    if len(base) >= 2:
        for key, label in (("iv", "run_IV"), ("op", "set_operating_point"), ("ref", "refine_IV")):
            per = [r[key] / r["n"] for r in base]
            L.append(
                f"- {label}: time per component from {base[0]['n']} to {base[-1]['n']} components varies "
                f"by a factor {max(per) / min(per):.2f} (largest over smallest)"
            )
        L.append("")
    if shares:
        L.append(
            f"Flat perf profile of the whole run (tree build, run_IV, set_operating_point, refine_IV) at "
            f"about {prof_target} components, share of samples:"
        )
        L.append("")
        for k, v in shares.items():
            L.append(f"- {k}: {v:.1f} %")
        L.append("")
    text = "\n".join(L) + "\n"
    print(text)
    if args.out is not None:
        args.out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
