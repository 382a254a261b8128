"""``orrelum demo`` and ``orrelum run FILE``: one circuit, its curve and its operating point.

Both print the figures of merit, the conducting bypass diodes and the hottest
cells, and write the curve as CSV, the cells' table beside it and (with
matplotlib) an IV/PV plot and a picture of the cells.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from .errors import UsageError
from .options import add_operating_point_options, check_operating_point_args, operating_point_of

__all__ = ["add_run_parsers", "run_circuit"]


def add_run_parsers(sub: Any) -> None:
    """Add the ``demo`` and ``run`` subcommands to the ``orrelum`` parser's subparsers."""
    demo = sub.add_parser("demo", help="run the built-in partially shaded 60-cell module")
    _add_common(demo)
    run = sub.add_parser("run", help="run a circuit file (JSON or TOML)")
    run.add_argument("file", type=Path, help="circuit file")
    _add_common(run)


def _add_common(p: argparse.ArgumentParser) -> None:
    """The options of ``demo`` and ``run``: where the outputs go and where to operate."""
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


def run_circuit(args: argparse.Namespace) -> int:
    """Run the ``demo`` or ``run`` subcommand; user mistakes raise ``cli.UsageError``."""
    from .. import devices
    from ..circuit_file import CircuitFileError, load_circuit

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
    out_dir: Path = args.out_dir
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create output directory {out_dir}: {exc.strerror}") from None

    op, refine = operating_point_of(args, options)
    band_wanted = args.band if args.band is not None else options.get("uncertainty", False)
    check_operating_point_args(args)
    curve, fom, band = _operate(root, args, op, refine, band_wanted)

    label = root.name or stem
    _print_report(label, curve, fom, root, args.top)
    _write_outputs(root, curve, fom, band, args, stem, label)
    return 0


def _operate(root, args: argparse.Namespace, op: Any, refine: bool, band_wanted: bool):
    """The circuit's curve, its figures of merit (None where the first curve had none) and its
    uncertainty band (None unless wanted), the circuit operated at ``op``."""
    from .. import simulation
    from ..passes import figures_or_reason, operate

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
    if op == "mpp" and done.fom is None:  # a curve whose power was at the edge of nothing
        raise UsageError(f"{no_mpp}: {done.no_fom_reason}")
    # Figures only where the first curve had them: its note has been printed.
    return done.curve, (done.fom if fom is not None else None), band


def _write_outputs(root, curve, fom, band, args: argparse.Namespace, stem: str, label: str) -> None:
    """The curve's CSV, the cells' table beside it, and (with matplotlib) the plot and the cells'
    picture."""
    from .. import simulation
    from ..plotting import INSTALL_HINT, conditions_of, have_matplotlib, plot_iv

    out_dir: Path = args.out_dir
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
    if args.no_plot:
        return
    if not have_matplotlib():
        print(f"note: no plot written; {INSTALL_HINT}", file=sys.stderr)
        return
    png = args.plot or out_dir / f"{stem}_iv.png"
    plot_iv(
        curve, fom, png, title=label, band=band, operating_point=(root.V, root.I),
        conditions=conditions_of(root),
    )  # fmt: skip
    print(f"plot written to {png}")
    if len(table):
        from ..plotting import plot_cells

        cells_png = (args.plot.parent if args.plot else out_dir) / f"{stem}_cells.png"
        try:
            plot_cells(root, "P", cells_png, title=f"{label}: power of each cell")
            print(f"cell picture written to {cells_png}")
        except ValueError as exc:  # too many modules to draw
            print(f"note: no cell picture: {exc}", file=sys.stderr)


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
    from .. import simulation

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
