"""``orrelum energy FILE --weather TABLE.csv``: a circuit file over a weather time series.

The weather table has a ``time`` column (ISO 8601 times, or numbers of hours)
and one row per step. Its other columns change the circuit file for that
step:

- ``irradiance`` (suns) and ``temperature_C`` (°C) set the device's
  ``irradiance`` and ``temperature_C``: one number, or several separated by
  spaces (a per-cell map for a module, one value per module for a string);
- a dotted path (``device.irradiance.cells.6``) sets that value, as the
  columns of ``orrelum sweep --cases`` do;
- ``poa_global`` (W/m²), ``temp_air`` (°C) and ``wind_speed`` (m/s) give the
  irradiance (``poa_global / 1000`` suns) and the cell temperature (pvlib's
  SAPM model) where the row has no ``irradiance`` or ``temperature_C``.

Writes OUT_DIR/<name>_energy.csv (one row per step) and, with matplotlib,
OUT_DIR/<name>_energy.png, and prints the totals. Exit status: 0 when every
step ran, 1 when some failed (their rows say why and when), 2 for a mistake
of the user's.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .cli_errors import UsageError
from .cli_options import add_where_to_run_options
from .cli_sweep import _FileCircuit

EXIT_STEPS_FAILED = 1
#: Columns that describe the weather rather than a value of the file.
WEATHER_COLUMNS = ("time", "poa_global", "temp_air", "wind_speed")
#: Plain columns that set a value of the device.
DEVICE_COLUMNS = ("irradiance", "temperature_C")


def add_energy_parser(sub: Any) -> None:
    """Add the ``energy`` subcommand to the ``orrelum`` parser's subparsers."""
    p = sub.add_parser(
        "energy",
        help="run a circuit file over a weather time series: energy and mismatch losses",
        description=__doc__.split("\n\n", 1)[1].replace("``", ""),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("file", type=Path, help="circuit file (JSON or TOML)")
    p.add_argument(
        "--weather",
        type=Path,
        required=True,
        metavar="TABLE",
        help="CSV with a 'time' column and one row per step (columns: see above)",
    )
    p.add_argument(
        "-o",
        "--out-dir",
        type=Path,
        default=Path("."),
        help="directory for the outputs (default: .)",
    )
    p.add_argument("--no-plot", action="store_true", help="do not write the PNG")
    p.add_argument(
        "--hot-threshold",
        type=float,
        default=10.0,
        metavar="W",
        help="count the hours with a cell dissipating more than W watts (default: 10)",
    )
    p.add_argument(
        "--step-hours",
        type=float,
        metavar="H",
        help="duration of every step in hours (default: the spacing of the times)",
    )
    p.add_argument(
        "--temperature-model",
        default="open_rack_glass_glass",
        metavar="NAME",
        help="pvlib SAPM parameter set for cell temperatures from temp_air (default: open_rack_glass_glass)",
    )
    add_where_to_run_options(p)
    p.add_argument("--timeout", type=float, metavar="SECONDS", help="give up after this long")
    p.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar (default: on a terminal, for long runs)",
    )


class _FileStep:
    """Builds one step's circuit from the file's document and the step's row (picklable):
    the row's columns are changes of the file, as a sweep case's are."""

    def __init__(self, doc: Mapping[str, Any], path: str) -> None:
        self.circuit = _FileCircuit(doc, path)

    def __call__(self, row: Mapping[str, Any]):
        changes = []
        for name, value in row.items():
            if name in WEATHER_COLUMNS:
                continue
            if isinstance(value, np.ndarray):
                value = [float(v) for v in value]
            changes.append(
                (("device", name) if name in DEVICE_COLUMNS else tuple(name.split(".")), value)
            )
        return self.circuit(tuple(changes))


def run_energy(args: argparse.Namespace) -> int:
    """Run the ``energy`` subcommand; user mistakes raise ``cli.UsageError``."""
    from .circuit_file import CircuitFileError, read_document
    from .energy import energy_yield, format_totals, plot_energy, read_weather
    from .plotting import have_matplotlib
    from .untrusted import escape_controls, shorten

    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be at least 1")
    if args.scheduler is not None and args.workers is not None:
        raise UsageError(
            "--workers sizes the local pool; with --scheduler the cluster has its own workers"
        )
    if args.timeout is not None and not args.timeout > 0:
        raise UsageError("--timeout must be a positive number of seconds")
    try:
        doc = dict(read_document(args.file))
    except CircuitFileError as exc:
        raise UsageError(str(exc)) from None
    doc.pop("cases", None)
    doc.pop("analysis", None)
    try:
        rows = read_weather(args.weather)
    except (OSError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    for name in rows[0]:
        if (
            name not in WEATHER_COLUMNS
            and name not in DEVICE_COLUMNS
            and ("." not in name or any(not part for part in name.split(".")))
        ):
            raise UsageError(
                f"{args.weather}: column {shorten(escape_controls(name), 80)!r} is neither a weather column "
                f"({', '.join(WEATHER_COLUMNS + DEVICE_COLUMNS)}) nor a dotted path such as device.irradiance.cells.6"
            )
    if "device" not in doc and any(name in DEVICE_COLUMNS for row in rows for name in row):
        raise UsageError(
            f"{args.file} is a tree: irradiance and temperature columns need a device file "
            "(or dotted paths into the tree)"
        )

    out_dir: Path = args.out_dir
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create output directory {out_dir}: {exc.strerror}") from None
    stem = args.file.stem
    try:
        result = energy_yield(
            _FileStep(doc, str(args.file)),
            rows,
            client=args.scheduler,
            step_hours=args.step_hours,
            hot_threshold_W=args.hot_threshold,
            temperature_model=args.temperature_model,
            max_workers=args.workers,
            progress=args.progress,
            timeout=args.timeout,
        )
    except (ImportError, ConnectionError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    except TimeoutError:
        raise UsageError(f"the energy run did not finish within {args.timeout} s") from None

    csv_path = out_dir / f"{stem}_energy.csv"
    try:
        result.write_csv(csv_path)
    except OSError as exc:
        raise UsageError(f"cannot write {csv_path}: {exc.strerror}") from None
    for line in format_totals(result).splitlines():
        print(escape_controls(line))
    print(f"steps written to {csv_path}")
    if not args.no_plot:
        if have_matplotlib():
            png = out_dir / f"{stem}_energy.png"
            plot_energy(result, png)
            print(f"plot written to {png}")
        else:
            print(
                "matplotlib is not installed: no plot (pip install 'Orrelum[plot]')",
                file=sys.stderr,
            )
    failed = result.failed
    for s in failed[:5]:
        print(escape_controls(f"  step {s.index + 1}: {s.error}"), file=sys.stderr)
    if len(failed) > 5:
        print(f"  ... and {len(failed) - 5} more (see the error column)", file=sys.stderr)
    return EXIT_STEPS_FAILED if failed else 0


__all__ = [
    "add_energy_parser",
    "run_energy",
]
