"""Command-line options that several subcommands share: where to operate the circuit, and
where the many runs of ``sweep`` and ``energy`` go.

``orrelum demo``, ``run`` and ``sweep`` take the same ``--mpp`` / ``--voltage`` /
``--current`` / ``--refine`` options, whose defaults come from the circuit file's
``analysis`` table; the operating point they name is run by :func:`Orrelum.passes.operate`.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .errors import UsageError

__all__ = [
    "EXIT_INTERRUPTED",
    "add_operating_point_options",
    "add_where_to_run_options",
    "check_operating_point_args",
    "operating_point_of",
]


def add_operating_point_options(p: argparse.ArgumentParser, *, curve_only: bool = False) -> None:
    """``--mpp``, ``--voltage``, ``--current`` (and ``--curve-only``), one at most, and ``--refine``."""
    op = p.add_mutually_exclusive_group()
    op.add_argument(
        "--mpp", action="store_true", help="operate at the maximum power point (default)"
    )
    op.add_argument(
        "--voltage", type=float, metavar="V", help="operate at terminal voltage V (volts)"
    )
    op.add_argument(
        "--current",
        type=float,
        metavar="I",
        help="operate at terminal current I (amperes, delivered: positive for a generator)",
    )
    if curve_only:
        op.add_argument(
            "--curve-only",
            action="store_true",
            help="figures of merit of the curve only, no operating point",
        )
    p.add_argument(
        "--refine",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="refine the curves around the operating point (default: on)",
    )


def check_operating_point_args(args: argparse.Namespace) -> None:
    """A voltage or current that is not a finite number is the user's mistake."""
    for name, value in (("--voltage", args.voltage), ("--current", args.current)):
        if value is not None and not math.isfinite(value):
            raise UsageError(f"{name} must be a finite number")


def operating_point_of(args: argparse.Namespace, defaults: Mapping[str, Any]) -> tuple[Any, bool]:
    """``(operating_point, refine)`` as :func:`Orrelum.passes.operate` takes them: the command
    line's choice, else the file's ``analysis`` table (``defaults``), else the maximum power point
    with refinement. ``--curve-only`` gives None (no operating point)."""
    if getattr(args, "curve_only", False):
        op: Any = None
    elif args.voltage is not None:
        op = ("V", args.voltage)
    elif args.current is not None:
        op = ("I", args.current)
    elif args.mpp:
        op = "mpp"
    else:
        op = defaults.get("operating_point", "mpp")
    refine = args.refine if args.refine is not None else defaults.get("refine", True)
    return op, refine


def add_where_to_run_options(p: argparse.ArgumentParser) -> None:
    """``--scheduler`` and ``--workers``: a Dask cluster or the local process pool."""
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (e.g. tcp://10.0.0.5:8786) instead of this machine",
    )
    p.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="processes of the local pool (default: one per core)",
    )


#: Exit status of a run stopped by Ctrl-C, as the shell counts it (128 + SIGINT).
EXIT_INTERRUPTED = 130


def _kept(checkpoint: Path | None, what: str = "the cases finished so far") -> str:
    """What an interrupted run left in its checkpoint, for the message that ends it."""
    if checkpoint is None:
        return ""
    return f"; {what} are kept in {checkpoint}: run the same command again to go on"
