"""The ``orrelum`` command line.

``orrelum demo``        the built-in partially shaded 60-cell module
``orrelum run FILE``    a circuit file (JSON or TOML, see Orrelum.circuit_file)
``orrelum sweep FILE``  a circuit file over a table of cases (see Orrelum.cli_sweep)
``orrelum energy FILE --weather TABLE.csv``  over a weather time series (see Orrelum.cli_energy)
``orrelum spice FILE [-o NETLIST]``  the ngspice netlist of a circuit file (see Orrelum.spice)

Both print the figures of merit, the conducting bypass diodes and the hottest
cells, and write the curve as CSV and (with matplotlib) an IV/PV plot.
A user's mistake gets one line on standard error and exit status 2.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .cli_errors import EXIT_USAGE, UsageError  # noqa: F401  (Orrelum.cli.UsageError stays importable)
from .cli_options import add_operating_point_options, check_operating_point_args, operating_point_of


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orrelum",
        description="IV curves and operating points of photovoltaic circuits.",
    )
    from . import __version__

    parser.add_argument("--version", action="version", version=f"orrelum {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def add_common(p: argparse.ArgumentParser) -> None:
        p.add_argument(
            "-o",
            "--out-dir",
            type=Path,
            default=Path("."),
            help="directory for the outputs (default: .)",
        )
        p.add_argument(
            "--csv", type=Path, help="path of the curve CSV (default: OUT_DIR/<name>_iv.csv)"
        )
        p.add_argument(
            "--plot", type=Path, help="path of the plot PNG (default: OUT_DIR/<name>_iv.png)"
        )
        p.add_argument("--no-plot", action="store_true", help="do not write a plot")
        add_operating_point_options(p)
        p.add_argument(
            "--band",
            action=argparse.BooleanOptionalAction,
            default=None,
            help="compute the uncertainty band and draw it on the plot",
        )
        p.add_argument(
            "--top", type=int, default=5, metavar="N", help="number of hottest cells to list"
        )

    demo = sub.add_parser("demo", help="run the built-in partially shaded 60-cell module")
    add_common(demo)
    run = sub.add_parser("run", help="run a circuit file (JSON or TOML)")
    run.add_argument("file", type=Path, help="circuit file")
    add_common(run)
    from .cli_sweep import add_sweep_parser

    add_sweep_parser(sub)
    from .cli_energy import add_energy_parser

    add_energy_parser(sub)
    spice = sub.add_parser(
        "spice",
        help="write the ngspice netlist of a circuit file",
        description="Write the ngspice netlist of a circuit file, as Orrelum.spice.to_netlist "
        "makes it (names appear only in comment lines, escaped). By default the netlist "
        "sweeps the terminal voltage from 0 V to 1.05 Voc in 200 steps (Voc of the circuit's "
        "curve) and writes the sweep to iv0.dat: run it with ngspice -b NETLIST.",
    )
    spice.add_argument("file", type=Path, help="circuit file (JSON or TOML)")
    spice.add_argument(
        "-o",
        "--output",
        type=Path,
        metavar="NETLIST",
        help="path of the netlist (default: <name>.cir in the current directory; - for stdout)",
    )
    spice.add_argument(
        "--sweep",
        type=float,
        nargs=3,
        metavar=("START", "STOP", "STEP"),
        help="DC sweep of the terminal voltage in volts (default: 0 to 1.05 Voc, 200 steps)",
    )
    spice.add_argument(
        "--no-sweep", action="store_true", help="the circuit and its terminal source only"
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return _dispatch(args)
    except UsageError as exc:
        from .untrusted import escape_controls

        print(f"orrelum: {escape_controls(str(exc))}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:  # pragma: no cover
        print("orrelum: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # output piped into a reader that stopped (e.g. head)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


def _dispatch(args: argparse.Namespace) -> int:
    from . import devices
    from .circuit_file import CircuitFileError, load_circuit

    if args.command == "sweep":
        from .cli_sweep import run_sweep

        return run_sweep(args)
    if args.command == "energy":
        from .cli_energy import run_energy

        return run_energy(args)
    if args.command == "spice":
        return _spice(args)
    if args.top < 0:
        raise UsageError("--top must not be negative")
    if args.command == "demo":
        root = devices.shaded_module_demo()
        options: dict[str, Any] = {}
        stem = "demo"
    else:
        try:
            root, options = load_circuit(args.file)
        except CircuitFileError as exc:
            raise UsageError(str(exc)) from None
        except MemoryError as exc:
            raise UsageError(f"{args.file}: the circuit does not fit in memory: {exc}") from None
        stem = args.file.stem
    return _run(root, options, args, stem)


def _run(root, options: dict[str, Any], args: argparse.Namespace, stem: str) -> int:
    from . import simulation
    from .passes import figures_or_reason, operate
    from .plotting import INSTALL_HINT, conditions_of, have_matplotlib, plot_iv

    out_dir: Path = args.out_dir
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create output directory {out_dir}: {exc.strerror}") from None

    op, refine = operating_point_of(args, options)
    band_wanted = args.band if args.band is not None else options.get("uncertainty", False)
    check_operating_point_args(args)

    # What the circuit of a file cannot do is news about that file.
    source = f"{args.file}: " if args.command == "run" else ""
    try:
        curve = simulation.compute_IV(root)
    except simulation.SimulationError as exc:
        raise UsageError(f"{source}{exc}") from None
    except FloatingPointError as exc:
        raise UsageError(f"{source}the circuit has a non-finite parameter: {exc}") from None
    except (OverflowError, MemoryError) as exc:
        # Point budgets or max_I too large for the core's buffers or for this machine.
        raise UsageError(f"{source}the curves of this circuit do not fit: {exc}") from None
    fom, no_fom = figures_or_reason(curve)

    band = None
    if band_wanted:
        band = simulation.uncertainty_band(root)
    no_mpp = f"{source}cannot operate at the maximum power point"
    if op == "mpp" and fom is None:
        raise UsageError(f"{no_mpp}: {no_fom}")
    if no_fom:
        print(f"note: no figures of merit: {no_fom}", file=sys.stderr)
    with warnings.catch_warnings():  # the report says it in its own words
        warnings.simplefilter("ignore", simulation.ExtrapolationWarning)
        done = operate(root, op, refine=refine)
    curve = done.curve
    if op == "mpp" and done.fom is None:  # a curve whose power was at the edge of nothing
        raise UsageError(f"{no_mpp}: {done.no_fom_reason}")
    # Figures only where the first curve had them: its note has been printed.
    fom = done.fom if fom is not None else None

    label = root.name or stem
    _print_report(label, curve, fom, root, args.top)

    csv_path = args.csv or out_dir / f"{stem}_iv.csv"
    _write_csv(csv_path, curve)
    print(f"curve written to {csv_path}")
    # The cells' table and picture go beside the curve's files.
    cells_base = csv_path.parent / f"{stem}_cells"
    table = simulation.cell_table(root)
    cells_csv = cells_base.with_suffix(".csv")
    try:
        table.to_csv(cells_csv)
    except OSError as exc:
        raise UsageError(f"cannot write {cells_csv}: {exc.strerror}") from None
    print(f"cells written to {cells_csv} ({len(table)} cell{'' if len(table) == 1 else 's'})")
    if not args.no_plot:
        if have_matplotlib():
            png = args.plot or out_dir / f"{stem}_iv.png"
            plot_iv(
                curve, fom, png, title=label, band=band, operating_point=(root.V, root.I),
                conditions=conditions_of(root),
            )  # fmt: skip
            print(f"plot written to {png}")
            if len(table):
                from .plotting import plot_cells

                cells_png = (args.plot.parent if args.plot else out_dir) / f"{stem}_cells.png"
                try:
                    plot_cells(root, "P", cells_png, title=f"{label}: power of each cell")
                    print(f"cell picture written to {cells_png}")
                except ValueError as exc:  # too many modules to draw
                    print(f"note: no cell picture: {exc}", file=sys.stderr)
        else:
            print(f"note: no plot written; {INSTALL_HINT}", file=sys.stderr)
    return 0


def _spice(args: argparse.Namespace) -> int:
    """Write the netlist of a circuit file (``orrelum spice``)."""
    from . import simulation, spice
    from .circuit_file import CircuitFileError, load_circuit
    from .passes import figures_or_reason

    try:
        root, _ = load_circuit(args.file)
    except CircuitFileError as exc:
        raise UsageError(str(exc)) from None
    if args.sweep is not None and args.no_sweep:
        raise UsageError("--sweep and --no-sweep exclude each other")
    sweep = None
    if args.sweep is not None:
        sweep = tuple(args.sweep)
    elif not args.no_sweep:
        try:
            fom, why = figures_or_reason(simulation.compute_IV(root))
        except (simulation.SimulationError, FloatingPointError) as exc:
            raise UsageError(f"{args.file}: {exc}") from None
        if fom is None:
            raise UsageError(
                f"{args.file}: no open-circuit voltage to sweep to ({why}); give --sweep START STOP STEP "
                "or --no-sweep"
            )
        sweep = (0.0, 1.05 * fom.Voc, 1.05 * fom.Voc / 200)
    try:
        netlist = spice.to_netlist(root, sweep=sweep)
    except ValueError as exc:  # SpiceExportError (no SPICE equivalent) or a bad sweep
        raise UsageError(f"{args.file}: {exc}") from None
    if args.output is not None and str(args.output) == "-":
        sys.stdout.write(netlist)
        return 0
    out = args.output or Path(f"{args.file.stem}.cir")
    try:
        out.write_text(netlist, encoding="utf-8")
    except OSError as exc:
        raise UsageError(f"cannot write {out}: {exc.strerror}") from None
    what = "" if sweep is None else f", sweeping {sweep[0]:g} ... {sweep[1]:.4g} V into iv0.dat"
    print(f"netlist written to {out}{what}; run it with: ngspice -b {out}")
    return 0


def _write_csv(path: Path, curve) -> None:
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        np.savetxt(
            path,
            np.column_stack([curve.V, curve.I, -curve.V * curve.I]),
            delimiter=",",
            header="V_volt,I_ampere_passive,P_delivered_watt",
            comments="",
            fmt="%.10g",
        )
    except OSError as exc:
        raise UsageError(f"cannot write {path}: {exc.strerror}") from None


def _fixed(value: float, digits: int) -> str:
    """``value`` with ``digits`` decimals, never "-0.000": a value that rounds to zero has no sign."""
    return f"{round(value, digits) + 0.0:.{digits}f}"


def _print_report(label: str, curve, fom, root, top: int) -> None:
    from . import simulation

    print(f"{label}: {len(curve)} curve points")
    if fom is not None:
        rows = [
            ("Isc", fom.Isc, "A"),
            ("Voc", fom.Voc, "V"),
            ("Pmp", fom.Pmp, "W"),
            ("Vmp", fom.Vmp, "V"),
            ("Imp", fom.Imp, "A"),
            ("FF", 100 * fom.FF, "%"),
        ]
        for name, value, unit in rows:
            print(f"  {name:<4}{_fixed(value, 4):>12} {unit}")
        maxima = curve.local_maxima()
        if len(maxima) > 1:  # a tracker can stop on any of them
            print(f"  local maxima of the power ({len(maxima)}, highest first):")
            for m in maxima:
                print(f"    V = {_fixed(m.V, 4)} V, I = {_fixed(m.I, 4)} A, P = {_fixed(m.P, 3)} W")
    if root.V is not None and root.I is not None:
        print(
            f"operating point: V = {_fixed(root.V, 4)} V, I = {_fixed(-root.I, 4)} A delivered, "
            f"P = {_fixed(-root.V * root.I, 3)} W"
        )
        beyond = simulation.beyond_curve(root)
        if beyond is not None:
            print(f"warning: {beyond}")
        states = simulation.bypass_diodes(root)
        on = [s for s in states if s.conducting]
        print(f"bypass diodes conducting: {len(on)} of {len(states)}")
        for s in on:
            print(f"  {s.path}: {_fixed(s.forward_current_A, 3)} A at {_fixed(-s.V, 3)} V")
        hot = simulation.hot_spots(root)
        if hot and top:
            print(f"hottest cells (reverse biased, dissipating): {len(hot)}")
            for h in hot[:top]:
                print(f"  {h.path}: {_fixed(h.power_W, 3)} W at {_fixed(h.V, 3)} V")
        else:
            print("no cell is driven into reverse bias")


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())

__all__ = [
    "EXIT_USAGE",
    "UsageError",
    "main",
]
