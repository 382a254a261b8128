"""Orrelum against ngspice and PVMismatch on the same circuits, in one run.

For every circuit of peer_circuits.circuits() and every engine, the wall time
of computing the root's full IV curve is measured several times, the engines
interleaved (circuit by circuit, engine by engine, round after round) so that
load on the machine hits them alike; the table gives medians.

- Orrelum: "solve" is compute_IV on a freshly built tree; "end to end" adds
  building the tree from the cell parameters (Python objects). Identical parts
  are computed once (the default); "reuse off" is the same run with
  Orrelum.curvetasks.REUSE_IDENTICAL and devices.reuse_cells set to False.
- PVMismatch: building its cell, module, string and system objects, which is
  where it computes every curve (end to end; it has no separate solve).
- ngspice: spice.run_ngspice on Orrelum's tree (netlist export, ngspice -b with
  a DC sweep of SWEEP_POINTS points, reading the result).

Accuracy is measured against an ngspice reference: the uniform sweep of the
first timed run joined with a dense sweep around its maximum power point. Pmp,
Voc and Isc are read with Orrelum.analysis.figures_of_merit from every curve;
the worst distance is that of the reference points with -5 % Voc <= V <= Voc
and |I| <= 1.5 Isc to the engine's piecewise-linear curve in the plane
(V/Voc, I/Isc).

Run: make bench (writes benchmarks/RESULTS.md), or in a venv that has Orrelum
and pvmismatch: python benchmarks/peers.py [--repeats N] [--ngspice-repeats N]
[--quick] [--circuits NAME ...] [--no-ngspice] [--out FILE]
"""

from __future__ import annotations

import os

# One BLAS thread: PVMismatch's NumPy and SciPy calls would otherwise leave
# OpenBLAS workers spinning on the machine's cores while the next engine runs.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import gc
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "host"))

import peer_circuits as pc  # noqa: E402
from curve_distance import distance_to_curve  # noqa: E402

from Orrelum import curvetasks, devices, simulation, spice  # noqa: E402
from Orrelum.analysis import FiguresOfMerit, figures_of_merit  # noqa: E402

SWEEP_POINTS = 300
DENSE_POINTS = 101
DENSE_HALF_WIDTH = 0.03  # of Voc, around Vmp
VOLTS_PER_CELL_HI = 0.70  # sweep end per series cell, about 2 % beyond Voc
REVERSE_FRACTION = 0.05  # sweep start: -5 % of the upper end
# Distances are taken over reference points with -5 % Voc <= V <= Voc and
# currents up to 1.5 Isc in magnitude: beyond that the bypass diodes carry the
# current of neighbouring strings, a range that the sampled curves need not span.
WINDOW_ISC = 1.5


@dataclass
class Runs:
    times: list[float] = field(default_factory=list)
    build: list[float] = field(default_factory=list)
    curve: tuple[np.ndarray, np.ndarray] | None = None

    @property
    def median(self) -> float:
        return statistics.median(self.times) if self.times else float("nan")

    @property
    def median_end_to_end(self) -> float:
        if not self.build:
            return self.median
        return statistics.median([b + t for b, t in zip(self.build, self.times)])


def machine_info() -> dict[str, str]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kb = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f"{kb / 2**20:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    import numpy
    import scipy

    import Orrelum

    try:
        from importlib.metadata import version

        pvm = version("pvmismatch")
    except Exception:  # noqa: BLE001 - reported as unknown
        pvm = "unknown"
    try:
        commit = subprocess.run(
            ["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = ""
    return {
        "cpu": cpu,
        "cores": str(os.cpu_count()),
        "memory": mem,
        "os": platform.platform(),
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "scipy": scipy.__version__,
        "Orrelum": f"{getattr(Orrelum, '__version__', '?')} (git {commit or '?'})",
        "PVMismatch": pvm,
        "ngspice": spice.ngspice_version(),
        "load average at start": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


def sweep_range(c: pc.Circuit) -> tuple[float, float]:
    hi = VOLTS_PER_CELL_HI * c.series_cells
    return -REVERSE_FRACTION * hi, hi


def run_orrelum(c: pc.Circuit, runs: Runs) -> None:
    gc.collect()
    t0 = time.perf_counter()
    tree = pc.orrelum_tree(c)
    t1 = time.perf_counter()
    curve = simulation.compute_IV(tree)
    t2 = time.perf_counter()
    runs.build.append(t1 - t0)
    runs.times.append(t2 - t1)
    runs.curve = (curve.V, curve.I)


def run_orrelum_without_reuse(c: pc.Circuit, runs: Runs) -> None:
    curvetasks.REUSE_IDENTICAL = devices.reuse_cells = False
    try:
        run_orrelum(c, runs)
    finally:
        curvetasks.REUSE_IDENTICAL = devices.reuse_cells = True


def run_pvmismatch(c: pc.Circuit, builder: pc.PVMismatchBuilder, runs: Runs) -> None:
    gc.collect()
    t0 = time.perf_counter()
    root = builder.build(c)
    t1 = time.perf_counter()
    runs.times.append(t1 - t0)
    runs.curve = builder.curve(root, c.kind)


def run_ngspice(c: pc.Circuit, runs: Runs) -> None:
    tree = pc.orrelum_tree(c)
    lo, hi = sweep_range(c)
    gc.collect()
    t0 = time.perf_counter()
    V, I = spice.run_ngspice(tree, lo, hi, SWEEP_POINTS)  # noqa: E741
    t1 = time.perf_counter()
    runs.times.append(t1 - t0)
    if runs.curve is None:
        runs.curve = (V, I)


def reference(
    c: pc.Circuit, uniform: tuple[np.ndarray, np.ndarray]
) -> tuple[np.ndarray, np.ndarray]:
    """The timed uniform sweep joined with a dense sweep around its Vmp."""
    fom = figures_of_merit(*uniform)
    w = DENSE_HALF_WIDTH * fom.Voc
    V2, I2 = spice.run_ngspice(pc.orrelum_tree(c), fom.Vmp - w, fom.Vmp + w, DENSE_POINTS)
    V = np.concatenate([uniform[0], V2])
    I = np.concatenate([uniform[1], I2])  # noqa: E741
    order = np.argsort(V, kind="stable")
    return V[order], I[order]


@dataclass
class Accuracy:
    Pmp: float
    Voc: float
    Isc: float
    worst: float
    points: int


def accuracy(
    curve: tuple[np.ndarray, np.ndarray], ref: tuple[np.ndarray, np.ndarray], fref: FiguresOfMerit
) -> Accuracy:
    V, I = curve  # noqa: E741
    f = figures_of_merit(V, I)
    Vr, Ir = ref
    window = (
        (Vr >= -REVERSE_FRACTION * fref.Voc) & (Vr <= fref.Voc) & (Ir >= -WINDOW_ISC * fref.Isc)
    )
    d = distance_to_curve(Vr[window] / fref.Voc, Ir[window] / fref.Isc, V / fref.Voc, I / fref.Isc)
    return Accuracy(
        Pmp=f.Pmp / fref.Pmp - 1.0,
        Voc=f.Voc / fref.Voc - 1.0,
        Isc=f.Isc / fref.Isc - 1.0,
        worst=float(d.max()),
        points=int(V.size),
    )


def fmt_time(t: float) -> str:
    if t != t:
        return "-"
    if t >= 1.0:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e6:.0f} us"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--repeats", type=int, default=5, help="timed runs of Orrelum and PVMismatch per circuit"
    )
    ap.add_argument(
        "--ngspice-repeats",
        type=int,
        default=3,
        help="timed ngspice runs per circuit (at most 1 for circuits above --ngspice-big cells)",
    )
    ap.add_argument(
        "--ngspice-big", type=int, default=100000, help="cell count above which ngspice runs once"
    )
    ap.add_argument("--quick", action="store_true", help="only the module and the string, 3 runs")
    ap.add_argument(
        "--no-ngspice",
        action="store_true",
        help="time Orrelum and PVMismatch only (no ngspice runs, no accuracy table)",
    )
    ap.add_argument(
        "--out", type=Path, default=None, help="write the tables as markdown to this file"
    )
    ap.add_argument(
        "--circuits",
        nargs="+",
        default=None,
        metavar="NAME",
        help="only these circuits (names as in the tables, e.g. system9600_mismatch)",
    )
    args = ap.parse_args(argv)

    circuits = pc.circuits()
    if args.quick:
        circuits = circuits[:2]
        args.repeats = min(args.repeats, 3)
    circuits = select_circuits(circuits, args.circuits)
    if args.no_ngspice:
        args.ngspice_repeats = 0
    info = machine_info()
    builder = pc.PVMismatchBuilder()
    engines = ("Orrelum", "Orrelum reuse off", "PVMismatch", "ngspice")
    runs = {(c.name, e): Runs() for c in circuits for e in engines}

    rounds = max(args.repeats, args.ngspice_repeats)
    for r in range(rounds):
        for c in circuits:
            ng_repeats = 1 if c.cells > args.ngspice_big else args.ngspice_repeats
            if r < args.repeats:
                run_orrelum(c, runs[(c.name, "Orrelum")])
                run_orrelum_without_reuse(c, runs[(c.name, "Orrelum reuse off")])
                run_pvmismatch(c, builder, runs[(c.name, "PVMismatch")])
            if r < ng_repeats and not args.no_ngspice:
                run_ngspice(c, runs[(c.name, "ngspice")])
            print(
                f"round {r + 1}/{rounds} {c.name}: "
                + ", ".join(
                    f"{e} {fmt_time(runs[(c.name, e)].times[-1])}"
                    for e in engines
                    if len(runs[(c.name, e)].times) == r + 1
                ),
                flush=True,
            )

    rows = []
    for c in circuits:
        if args.no_ngspice:
            break
        ng = runs[(c.name, "ngspice")]
        ref = reference(c, ng.curve)
        fref = figures_of_merit(*ref)
        acc = {
            e: accuracy(runs[(c.name, e)].curve, ref, fref)
            for e in engines
            if e != "Orrelum reuse off"
        }
        rows.append((c, fref, acc))

    lines = render(circuits, runs, rows, info, args) + (
        render_plant_targets(circuits, runs, rows) if rows else []
    )
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out is not None:
        args.out.write_text(text, encoding="utf-8")
        print(f"written to {args.out}")
    return 0


def render(circuits, runs, rows, info, args) -> list[str]:
    L: list[str] = []
    L.append("## Orrelum against ngspice and PVMismatch")
    L.append("")
    L.append(
        f"Generated by `benchmarks/peers.py` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}."
    )
    L.append("")
    for k, v in info.items():
        L.append(f"- {k}: {v}")
    L.append("")
    L.append("### Circuits")
    L.append("")
    for c in circuits:
        lo, hi = sweep_range(c)
        L.append(
            f"- `{c.name}` ({c.cells} cells): {c.description}; ngspice sweep {lo:g} .. {hi:g} V, "
            f"{SWEEP_POINTS} points"
        )
    L.append("")
    L.append("### Wall time (median) and ratios")
    L.append("")
    L.append(
        "Orrelum solve = compute_IV on a built tree; end to end adds building the tree. PVMismatch builds "
        "its objects, computing every curve on the way (its whole job). ngspice = export, "
        f"`ngspice -b` with a {SWEEP_POINTS}-point DC sweep, read-back."
    )
    L.append("")
    L.append(
        "| circuit | Orrelum solve | Orrelum end to end | PVMismatch | ngspice (runs) | "
        "solve / ngspice | solve / PVMismatch | end to end / PVMismatch |"
    )
    L.append("|---|---|---|---|---|---|---|---|")
    for c in circuits:
        o, p, n = (runs[(c.name, e)] for e in ("Orrelum", "PVMismatch", "ngspice"))
        vs_ngspice = f"1/{n.median / o.median:.0f}" if n.times else "-"
        L.append(
            f"| {c.name} | {fmt_time(o.median)} | {fmt_time(o.median_end_to_end)} | {fmt_time(p.median)} | "
            f"{fmt_time(n.median)} ({len(n.times)}) | {vs_ngspice} | "
            f"{o.median / p.median:.3g} | {o.median_end_to_end / p.median:.3g} |"
        )
    L.append("")
    L.append(
        "Identical parts computed once (the default) against every part computed (reuse off: "
        "`curvetasks.REUSE_IDENTICAL = devices.reuse_cells = False`), in the same run; the curves "
        "of both are compared bit for bit."
    )
    L.append("")
    L.append(
        "| circuit | end to end, reuse off | solve, reuse off | end to end / reuse off | "
        "reuse off end to end / PVMismatch | same curve |"
    )
    L.append("|---|---|---|---|---|---|")
    for c in circuits:
        o, x, p = (runs[(c.name, e)] for e in ("Orrelum", "Orrelum reuse off", "PVMismatch"))
        same = (
            o.curve is not None
            and x.curve is not None
            and all(np.array_equal(a, b) for a, b in zip(o.curve, x.curve))
        )
        L.append(
            f"| {c.name} | {fmt_time(x.median_end_to_end)} | {fmt_time(x.median)} | "
            f"{o.median_end_to_end / x.median_end_to_end:.3g} | {x.median_end_to_end / p.median:.3g} | "
            f"{'bitwise' if same else 'NO'} |"
        )
    L.append("")
    if not rows:
        return L
    L.append("### Accuracy against the ngspice reference")
    L.append("")
    L.append(
        f"Reference: the uniform sweep joined with {DENSE_POINTS} points over Vmp +- "
        f"{DENSE_HALF_WIDTH:.0%} of Voc. Errors relative to the reference's figures; worst distance of "
        "its points in -5 % Voc <= V <= Voc with |I| <= 1.5 Isc to the engine's piecewise-linear curve, in units of (Voc, Isc). "
        "The ngspice row is its plain uniform sweep."
    )
    L.append("")
    L.append(
        "| circuit | reference Pmp | engine | points | Pmp error | Voc error | Isc error | worst distance |"
    )
    L.append("|---|---|---|---|---|---|---|---|")
    for c, fref, acc in rows:
        for e, a in acc.items():
            L.append(
                f"| {c.name} | {fref.Pmp:.6g} W | {e} | {a.points} | {a.Pmp:+.2e} | {a.Voc:+.2e} | "
                f"{a.Isc:+.2e} | {a.worst:.2e} |"
            )
    L.append("")
    b = pc.PVMismatchBuilder()
    L.append(
        f"PVMismatch set-up: default PVconstants (npts={b.pvconst.npts}); cells Rs={b.cell_kwargs['Rs']:.4g} "
        f"ohm, Rsh={b.cell_kwargs['Rsh']:.4g} ohm, Isat1={b.cell_kwargs['Isat1_T0']:.4g} A, "
        f"Isat2={b.cell_kwargs['Isat2_T0']:.4g} A, Isc0={b.isc0:.6g} A, Tcell=T0; bypass clamp "
        f"Vbypass={b.Vbypass:.4f} V (our bypass branch at one cell's Isc); breakdown fitted to ours: "
        f"aRBD={b.rbd['aRBD']:.3g}, VRBD={b.rbd['VRBD']:.4g} V, nRBD={b.rbd['nRBD']:.3g}."
    )
    return L


# -- the plant-scale targets: end to end against ngspice, Pmp agreement -------

NGSPICE_TARGET = 200.0  # mismatched plant: end to end at least this many times faster than ngspice
PVMISMATCH_TARGET = 0.5  # uniform plant: end to end at most this share of PVMismatch's time
PMP_TARGET = 1e-3  # relative Pmp agreement with the ngspice reference


def select_circuits(circuits: list[pc.Circuit], names: list[str] | None) -> list[pc.Circuit]:
    if not names:
        return circuits
    known = {c.name: c for c in circuits}
    unknown = [n for n in names if n not in known]
    if unknown:
        raise SystemExit(f"unknown circuit(s) {', '.join(unknown)}; known: {', '.join(known)}")
    return [known[n] for n in names]


def render_plant_targets(circuits, runs, rows) -> list[str]:
    """The plant targets: the mismatched plant end to end (tree built by devices.module and
    solved) against ngspice, the uniform one against PVMismatch, Pmp against the reference."""
    L = [
        "",
        "### Targets: end to end against ngspice and PVMismatch",
        "",
        f"Orrelum end to end (building the tree with `devices.module`, cell strings, and compute_IV), "
        f"medians of this run: the mismatched plant at least {NGSPICE_TARGET:g}x faster than ngspice "
        f"(export, sweep, read-back), the uniform one in at most {PVMISMATCH_TARGET:g} of "
        f"PVMismatch's time; Pmp within {PMP_TARGET:.1%} of the ngspice reference.",
        "",
        "| circuit | ngspice / Orrelum end to end | ngspice / Orrelum solve | Orrelum end to end / PVMismatch | Pmp error | target |",
        "|---|---|---|---|---|---|",
    ]
    for c, _fref, acc in rows:
        o, n = runs[(c.name, "Orrelum")], runs[(c.name, "ngspice")]
        pv = runs.get((c.name, "PVMismatch"))
        e2e, solve = n.median / o.median_end_to_end, n.median / o.median
        share = o.median_end_to_end / pv.median if pv is not None else float("nan")
        pmp = acc["Orrelum"].Pmp
        if "mismatch" in c.name:
            ok, what = e2e >= NGSPICE_TARGET, f">= {NGSPICE_TARGET:g}x ngspice"
        else:
            ok, what = share <= PVMISMATCH_TARGET, f"<= {PVMISMATCH_TARGET:g} PVMismatch"
        met = "met" if ok and abs(pmp) <= PMP_TARGET else "not met"
        L.append(
            f"| {c.name} | {e2e:.0f}x | {solve:.0f}x | {share:.2f} | {pmp:+.2e} | {met} ({what}) |"
        )
    L.append("")
    return L


if __name__ == "__main__":
    raise SystemExit(main())
