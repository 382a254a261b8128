#!/usr/bin/env python3
"""Regenerate the ngspice reference curves in tests/host/spice_fixtures/.

Needs the Orrelum package (the host's Python modules; the compiled core is not
used) and ngspice (Debian: apt-get install ngspice). Run from anywhere:

    python tools/make_spice_fixtures.py            # every circuit
    python tools/make_spice_fixtures.py cell module
    python tools/make_spice_fixtures.py --check    # also report the self-checks

Each circuit is solved in three ngspice runs:

1. a survey sweep from -5 % to 106 % of 0.69 V per series cell (1.95 V for
   tandem cells) finds Isc, Voc and the maximum power point;
2. the stored curve is a uniform sweep from V_lo to V_hi, where V_lo is -5 % of
   Voc or, where the bypass diodes already carry more, the voltage at which the
   current reaches 1.5·Isc (the bypass activation stays in view, the currents
   stay inside the range that the core samples), and V_hi is 105 % of Voc or
   the voltage at which the forward current reaches 0.5·Isc, whichever is lower;
3. merged with a dense sweep over Vmp ± 4 % of Voc, so that the maximum power
   point of the reference is resolved.

``--check`` adds, per circuit: the same uniform sweep with a four times finer
step (agreement at the shared voltages shows that continuation along the sweep
converged to the same solution), the same sweep with reltol 1e-7 where ngspice
converges with it (the error left by the tolerance; for a parallel root whose
whole circuit does not converge with it, the branches solved one by one and
added), and the figures of merit with sweeps of 1/40 the step around Vmp, Voc
and 0 V added (the error of the piecewise-linear reference).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "host"))

import spice_circuits  # noqa: E402

from Orrelum import analysis, spice  # noqa: E402
from Orrelum.components import CellGroup, CircuitGroup  # noqa: E402

#: Cells in series per circuit, for the survey sweep's range.
SERIES_CELLS = {
    "cell": 1,
    "module": 60,
    "shaded_module": 60,
    "hot_module": 60,
    "mixed_string": 600,
    "mixed_array": 600,
    "tandem_module": 60,
}
#: Open-circuit voltage per series cell that the survey sweep must pass, V.
VOLTS_PER_CELL = {"tandem_module": 1.95}
UNIFORM_POINTS = 300
DENSE_POINTS = 200
DENSE_HALF_WIDTH = 0.04  # of Voc


def _crossing(V: np.ndarray, I: np.ndarray, level: float) -> float | None:  # noqa: E741
    """First voltage at which the (rising) current reaches ``level``."""
    above = np.nonzero(I >= level)[0]
    if above.size == 0 or above[0] == 0:
        return None
    k = above[0]
    return float(V[k - 1] + (V[k] - V[k - 1]) * (level - I[k - 1]) / (I[k] - I[k - 1]))


def sweep_plan(name: str, root) -> dict:
    Vg = VOLTS_PER_CELL.get(name, 0.69) * SERIES_CELLS[name]
    V, I = spice.run_ngspice(root, -0.05 * Vg, 1.06 * Vg, 301)  # noqa: E741
    fom = analysis.figures_of_merit(V, I)
    V_lo = -0.05 * fom.Voc
    bypass_on = _crossing(V, I, -1.5 * fom.Isc)
    if bypass_on is not None and bypass_on > V_lo:
        V_lo = bypass_on
    V_hi = 1.05 * fom.Voc
    forward = _crossing(V, I, 0.5 * fom.Isc)
    if forward is not None and forward < V_hi:
        V_hi = forward
    # Round outwards to a few digits so that the header is readable.
    scale = 10.0 ** np.floor(np.log10(fom.Voc) - 2)
    V_lo = round(float(np.floor(V_lo / scale) * scale), 9)
    V_hi = round(float(np.ceil(V_hi / scale) * scale), 9)
    d_lo = max(V_lo, fom.Vmp - DENSE_HALF_WIDTH * fom.Voc)
    d_hi = min(V_hi, fom.Vmp + DENSE_HALF_WIDTH * fom.Voc)
    d_lo = round(float(np.floor(d_lo / scale) * scale), 9)
    d_hi = round(float(np.ceil(d_hi / scale) * scale), 9)
    return {
        "uniform": (V_lo, V_hi, UNIFORM_POINTS),
        "dense": (d_lo, d_hi, DENSE_POINTS),
        "survey": fom,
    }


def merge(*curves: tuple[np.ndarray, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    V = np.concatenate([c[0] for c in curves])
    I = np.concatenate([c[1] for c in curves])  # noqa: E741
    order = np.argsort(V, kind="stable")
    V, I = V[order], I[order]  # noqa: E741
    # Drop points closer than 1e-9 of the span to a neighbour (shared end points).
    keep = np.append(True, np.diff(V) > 1e-9 * (V[-1] - V[0]))
    return V[keep], I[keep]


def write_fixture(path: Path, V: np.ndarray, I: np.ndarray, header: list[str]) -> None:  # noqa: E741
    with open(path, "w", encoding="utf-8") as fh:
        for line in header:
            fh.write(f"# {line}\n")
        fh.write("V,I\n")
        for v, i in zip(V, I):
            fh.write(f"{v:.12g},{i:.12g}\n")


def _detached(comp):
    comp.parent = None
    return comp


def self_check(
    builder,
    plan: dict,
    uniform: tuple[np.ndarray, np.ndarray],
    V: np.ndarray,
    I: np.ndarray,  # noqa: E741
) -> None:
    lo, hi, n = plan["uniform"]
    Isc = plan["survey"].Isc
    Vu, Iu = uniform
    Vf, If = spice.run_ngspice(builder(), lo, hi, 4 * (n - 1) + 1)
    dens = np.abs(If[::4] - Iu).max() / Isc
    print(f"  sweep step /4: max |dI| at shared voltages = {dens:.2e} Isc")
    try:
        Vt, It = spice.run_ngspice(builder(), lo, hi, n, options={"reltol": 1e-7}, timeout=300)
        tol = np.abs(It - Iu).max() / Isc
        print(f"  reltol 1e-7 vs 1e-6: max |dI| = {tol:.2e} Isc")
    except spice.NgspiceError as exc:
        print(
            f"  reltol 1e-7: ngspice does not converge on the whole circuit ({str(exc).splitlines()[0][:60]})"
        )
        root = builder()
        if (
            isinstance(root, CircuitGroup)
            and not isinstance(root, CellGroup)
            and root.connection == "parallel"
        ):
            # Parallel branches share only the terminal voltage: solve them one by one and add.
            It = sum(
                spice.run_ngspice(_detached(child), lo, hi, n, options={"reltol": 1e-7})[1]
                for child in root.subgroups
            )
            tol = np.abs(It - Iu).max() / Isc
            print(
                f"  branches one by one with reltol 1e-7, added, vs the whole at 1e-6: max |dI| = {tol:.2e} Isc"
            )
    fom = analysis.figures_of_merit(V, I)
    d_lo, d_hi, dn = plan["dense"]
    near_mpp = spice.run_ngspice(builder(), d_lo, d_hi, 40 * (dn - 1) + 1)
    w = 0.005 * fom.Voc
    near_voc = spice.run_ngspice(builder(), fom.Voc - w, fom.Voc + w, 201)
    near_zero = spice.run_ngspice(builder(), -w, w, 201)
    fine = analysis.figures_of_merit(*merge((V, I), near_mpp, near_voc, near_zero))
    print(
        f"  figures of the fixture vs 40x denser sweeps at Vmp, Voc and 0: Pmp {fom.Pmp / fine.Pmp - 1:+.2e}, "
        f"Voc {fom.Voc / fine.Voc - 1:+.2e}, Isc {fom.Isc / fine.Isc - 1:+.2e}"
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "circuits",
        nargs="*",
        help=f"circuits to regenerate (default: all of {list(spice_circuits.CIRCUITS)})",
    )
    parser.add_argument(
        "--check", action="store_true", help="also run the convergence and density self-checks"
    )
    parser.add_argument("--out-dir", type=Path, default=spice_circuits.FIXTURE_DIR)
    args = parser.parse_args(argv)
    names = args.circuits or list(spice_circuits.CIRCUITS)
    unknown = [n for n in names if n not in spice_circuits.CIRCUITS]
    if unknown:
        parser.error(f"unknown circuit(s) {unknown}; choose from {list(spice_circuits.CIRCUITS)}")
    version = spice.ngspice_version()
    args.out_dir.mkdir(parents=True, exist_ok=True)
    for name in names:
        builder, description = spice_circuits.CIRCUITS[name]
        t0 = time.perf_counter()
        plan = sweep_plan(name, builder())
        uniform = spice.run_ngspice(builder(), *plan["uniform"])
        V, I = merge(uniform, spice.run_ngspice(builder(), *plan["dense"]))  # noqa: E741
        fom = analysis.figures_of_merit(V, I)
        opts = " ".join(f"{k}={v:g}" for k, v in spice.DEFAULT_OPTIONS.items())
        header = [
            f"circuit: {name}: {description}",
            f"ngspice reference by tools/make_spice_fixtures.py ({version}, .options {opts})",
            "sweeps (V_start, V_stop, points): uniform {} merged with dense {}".format(
                plan["uniform"], plan["dense"]
            ),
            f"figures: Isc={fom.Isc:.9g} A Voc={fom.Voc:.9g} V Pmp={fom.Pmp:.9g} W Vmp={fom.Vmp:.9g} V",
            "columns: terminal voltage V (V), current I (A, positive into the + terminal)",
        ]
        path = args.out_dir / f"{name}.csv"
        write_fixture(path, V, I, header)
        dt = time.perf_counter() - t0
        print(
            f"{name}: {V.size} points, {path.stat().st_size / 1024:.1f} kB, {dt:.1f} s; "
            f"uniform {plan['uniform']}, dense {plan['dense']}; "
            f"Isc {fom.Isc:.6g} A, Voc {fom.Voc:.6g} V, Pmp {fom.Pmp:.6g} W"
        )
        if args.check:
            self_check(builder, plan, uniform, V, I)
    return 0


if __name__ == "__main__":
    sys.exit(main())
