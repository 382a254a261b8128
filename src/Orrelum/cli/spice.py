"""``orrelum spice FILE [-o NETLIST]``: the ngspice netlist of a circuit file."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from .errors import UsageError

__all__ = ["add_spice_parser", "run_spice"]


def add_spice_parser(sub: Any) -> None:
    """Add the ``spice`` subcommand to the ``orrelum`` parser's subparsers."""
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


def run_spice(args: argparse.Namespace) -> int:
    """Write the netlist of a circuit file (``orrelum spice``)."""
    from .. import simulation, spice
    from ..circuit_file import CircuitFileError, load_circuit
    from ..passes import figures_or_reason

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
