"""The ``orrelum`` command line.

``orrelum demo``        the built-in partially shaded 60-cell module
``orrelum run FILE``    a circuit file (JSON or TOML, see Orrelum.circuit_file)
``orrelum sweep FILE``  a circuit file over a table of cases (see Orrelum.cli.sweep)
``orrelum energy FILE --weather TABLE.csv``  over a weather time series (see Orrelum.cli.energy)
``orrelum spice FILE [-o NETLIST]``  the ngspice netlist of a circuit file (see Orrelum.spice)

``demo`` and ``run`` print the figures of merit, the conducting bypass diodes and
the hottest cells, and write the curve as CSV and (with matplotlib) an IV/PV plot
(see Orrelum.cli.run). A user's mistake gets one line on standard error and exit
status 2. Each command has its module here; ``options`` holds the options they
share, ``changes`` the changes of a circuit file by dotted path (the cases of
``sweep``, the columns of ``energy``), ``errors`` the user-mistake exception.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .errors import EXIT_USAGE, UsageError
from .run import _fixed  # noqa: F401  (the report's number format, at the package's address)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orrelum",
        description="IV curves and operating points of photovoltaic circuits.",
    )
    from .. import __version__

    parser.add_argument("--version", action="version", version=f"orrelum {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    from .energy import add_energy_parser
    from .run import add_run_parsers
    from .spice import add_spice_parser
    from .sweep import add_sweep_parser

    add_run_parsers(sub)
    add_sweep_parser(sub)
    add_energy_parser(sub)
    add_spice_parser(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return _dispatch(args)
    except UsageError as exc:
        from ..untrusted import escape_controls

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
    if args.command == "sweep":
        from .sweep import run_sweep

        return run_sweep(args)
    if args.command == "energy":
        from .energy import run_energy

        return run_energy(args)
    if args.command == "spice":
        from .spice import run_spice

        return run_spice(args)
    from .run import run_circuit

    return run_circuit(args)


__all__ = [
    "EXIT_USAGE",
    "UsageError",
    "main",
]
