"""``orrelum energy FILE --weather TABLE.csv``: a circuit file over a weather time series.

The weather table has a ``time`` column (ISO 8601 times, or numbers of hours)
and one row per step; commas, semicolons or tabs separate its cells, and a
byte-order mark (Excel's CSV UTF-8) is fine. Its other columns change the
circuit file for that step:

- ``irradiance`` (suns) and ``temperature_C`` (°C) set the device's
  ``irradiance`` and ``temperature_C``: one number, or several separated by
  spaces (a per-cell map for a module, one value per module for a string);
- a dotted path (``device.irradiance.cells.6``) sets that value, as the
  columns of ``orrelum sweep --cases`` do, on top of the columns above
  (``device.temperature_C.cells.6 = 85`` makes one cell hot);
- ``poa_global`` (W/m²), ``temp_air`` (°C) and ``wind_speed`` (m/s) give the
  irradiance (``poa_global / 1000`` suns) and the cell temperature (pvlib's
  SAPM model) where the row has no ``irradiance`` or ``temperature_C``;
  without a temperature column, give --temperature-C;
- ``shade`` (a number or a per-cell map, 0 to 1) and ``shade.cells.N`` give
  shading relative to ``poa_global``: the cell receives that share of the
  plane-of-array light. An absolute per-cell irradiance (in the file or a
  ``device.irradiance...`` column) cannot follow ``poa_global`` and is
  refused.

Units are checked before any step runs: poa_global in W/m², temperatures in
°C, wind in m/s.

A file with a ``[rows]`` table (rows of modules shading each other, and an
optional ``[inverter]``) takes horizontal weather instead (``time``, ``ghi``,
``dni``, ``dhi``, ``temp_air``) and prints its losses from the rows' shadow to
the inverter's output (see ``Orrelum.cli.rows``).

Writes OUT_DIR/<name>_energy.csv (one row per step) and, with matplotlib,
OUT_DIR/<name>_energy.png, and prints the totals (energy, mismatch loss, hot
hours, kWp at STC, specific yield, performance ratio). With --checkpoint FILE
every solved step is kept as it arrives; run the same command again to go on
after a crash or Ctrl-C. Exit status: 0 when every step ran, 1 when some
failed (their rows say why and when), 2 for a mistake of the user's.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .changes import _FileCircuit
from .errors import UsageError
from .options import EXIT_INTERRUPTED, _kept, add_where_to_run_options

EXIT_STEPS_FAILED = 1
#: What an interrupted run keeps in its checkpoint.
SOLVED = "the steps solved so far"
#: Columns that describe the weather rather than a value of the file.
WEATHER_COLUMNS = ("time", "poa_global", "temp_air", "wind_speed", "shade")
#: A column ``shade.cells.N``: cell N's share of the plane-of-array light.
SHADE_CELL = re.compile(r"shade\.cells\.(\d+)")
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
    p.add_argument(
        "--temperature-C",
        dest="temperature_C",
        type=float,
        metavar="C",
        help="cell temperature (°C) of every step whose row has neither temperature_C nor temp_air",
    )
    p.add_argument(
        "--kwp",
        type=float,
        metavar="KW",
        help="the system's power at STC in kW (default: the file's device at 1 sun and 25 °C)",
    )
    p.add_argument(
        "--checkpoint",
        type=Path,
        metavar="FILE",
        help="keep every solved step in FILE as it arrives; run again with it to go on where a run stopped",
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
    the row's columns are changes of the file, as a sweep case's are. The device's light and
    temperature come first, then the dotted paths on top of them."""

    def __init__(self, doc: Mapping[str, Any], path: str) -> None:
        self.circuit = _FileCircuit(doc, path)

    def __call__(self, row: Mapping[str, Any]):
        device, paths = [], []
        for name, value in row.items():
            if name in WEATHER_COLUMNS:
                continue
            if isinstance(value, np.ndarray):
                value = [float(v) for v in value]
            shaded = SHADE_CELL.fullmatch(name)
            if shaded:
                # Relative to the plane of array: this step's poa_global sets the level.
                light = float(row["poa_global"]) / 1000.0
                paths.append((("device", "irradiance", "cells", shaded.group(1)), light * value))
            elif name in DEVICE_COLUMNS:
                device.append((("device", name), value))
            else:
                paths.append((tuple(name.split(".")), value))
        return self.circuit(tuple(device + paths))


def _check_maps(
    doc: Mapping[str, Any],
    rows: list[dict[str, Any]],
    file: Path,
    weather: Path,
    constant_temperature: bool,
):
    """Refuse a per-cell map the weather would replace: the file's temperature map under the
    weather's cell temperatures, and absolute per-cell irradiance where poa_global sets the
    light (its relative form is ``shade``)."""
    from ..untrusted import escape_controls, shorten

    device = doc.get("device")
    temps = device.get("temperature_C") if isinstance(device, Mapping) else None
    if (
        temps is not None
        and not (isinstance(temps, (int, float)) and not isinstance(temps, bool))
        and (constant_temperature or any("temperature_C" in r or "temp_air" in r for r in rows))
    ):
        raise UsageError(
            f"{file}: device.temperature_C is a per-cell map, and the weather sets the cell "
            "temperature of each step, which would replace it; give the cells that differ as "
            "weather columns device.temperature_C.cells.N (°C, set on top of each step's "
            "temperature), and leave temperature_C out of the file"
        )
    if not any("poa_global" in row and "irradiance" not in row for row in rows):
        return
    hint = (
        "give the shading relative to the plane-of-array light instead: a weather column "
        "shade.cells.N (cell N receives that share of poa_global, e.g. shade.cells.6 = 0.2) or "
        "shade (a share per cell, separated by spaces)"
    )
    for name in rows[0]:
        if name.startswith("device.irradiance"):
            raise UsageError(
                f"{weather}: column {shorten(escape_controls(name), 80)!r} is an absolute "
                f"irradiance (suns) and poa_global sets the light of each step; {hint}"
            )
    if isinstance(device, Mapping):
        irr = device.get("irradiance")
        if irr is not None and not (isinstance(irr, (int, float)) and not isinstance(irr, bool)):
            raise UsageError(
                f"{file}: device.irradiance is a per-cell map of absolute irradiance (suns), and "
                f"the weather's poa_global sets the light of each step, so the map cannot be "
                f"combined with it; {hint}, and leave irradiance out of the file"
            )
    has_map = any("shade" in row and np.ndim(row["shade"]) > 0 for row in rows)
    has_cells = any(SHADE_CELL.fullmatch(name) for row in rows for name in row)
    if has_map and has_cells:
        raise UsageError(
            f"{weather}: give the shading as one shade map or as shade.cells.N columns, not both"
        )


def _stc_kWp(doc: Mapping[str, Any], path: str, refine: bool) -> float:
    """The file's device at 1 sun and 25 °C (kW); NaN for a tree or a device that fails."""
    import copy

    from ..sweep import run_case

    if not isinstance(doc.get("device"), Mapping):
        return math.nan
    stc = copy.deepcopy(dict(doc))
    stc["device"] = dict(stc["device"], irradiance=1.0, temperature_C=25.0)
    r = run_case((), _FileCircuit(stc, path), operating_point="mpp", refine=refine)
    return math.nan if r.fom is None else float(r.fom.Pmp) / 1000.0


def run_energy(args: argparse.Namespace) -> int:
    """Run the ``energy`` subcommand; user mistakes raise ``cli.UsageError``."""
    from ..circuit_file import CircuitFileError, read_document

    _check_run_options(args)
    try:
        doc = dict(read_document(args.file))
    except CircuitFileError as exc:
        raise UsageError(str(exc)) from None
    if "rows" in doc:
        from .rows import run_rows

        return run_rows(args, doc)
    doc.pop("cases", None)
    doc.pop("analysis", None)
    _check_weather_columns(doc, args)

    out_dir: Path = args.out_dir
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create output directory {out_dir}: {exc.strerror}") from None
    kWp = args.kwp if args.kwp is not None else _stc_kWp(doc, str(args.file), True)
    if math.isnan(kWp):
        print(
            f"orrelum: the STC power of {args.file} is not known (a tree, or a device that cannot "
            "be built at 1 sun and 25 °C): give --kwp for the specific yield and the performance ratio",
            file=sys.stderr,
        )
    result = _run_steps(doc, args, kWp)
    if result is None:
        return EXIT_INTERRUPTED  # said once, with where the work is kept
    return _report(result, args, out_dir, args.file.stem)


def _check_run_options(args: argparse.Namespace) -> None:
    """Where and how long to run, and the system's STC power, before anything is read."""
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be at least 1")
    if args.scheduler is not None and args.workers is not None:
        raise UsageError(
            "--workers sizes the local pool; with --scheduler the cluster has its own workers"
        )
    if args.timeout is not None and not args.timeout > 0:
        raise UsageError("--timeout must be a positive number of seconds")
    if args.kwp is not None and not args.kwp > 0:
        raise UsageError("--kwp must be a positive number of kW")


def _check_weather_columns(doc: Mapping[str, Any], args: argparse.Namespace) -> None:
    """Every column of the weather is weather, a value of the device or a dotted path into the
    file, and none of them would silently replace a per-cell map of the file."""
    from ..energy.weather import _weather
    from ..untrusted import escape_controls, shorten

    try:
        rows, _, _ = _weather(args.weather)
    except (OSError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    names = list(dict.fromkeys(name for row in rows for name in row))
    for name in names:
        if (
            name not in WEATHER_COLUMNS
            and name not in DEVICE_COLUMNS
            and ("." not in name or any(not part for part in name.split(".")))
        ):
            raise UsageError(
                f"{args.weather}: column {shorten(escape_controls(name), 80)!r} is neither a weather column "
                f"({', '.join(WEATHER_COLUMNS + DEVICE_COLUMNS)}) nor a dotted path such as device.irradiance.cells.6"
            )
        if name.startswith("shade.") and not SHADE_CELL.fullmatch(name):
            raise UsageError(
                f"{args.weather}: column {shorten(escape_controls(name), 80)!r}: shading columns "
                "are shade (a share per cell) and shade.cells.N (cell N's share)"
            )
    if "device" not in doc and any(
        name in DEVICE_COLUMNS or name.startswith("shade") for name in names
    ):
        raise UsageError(
            f"{args.file} is a tree: irradiance, temperature and shade columns need a device file "
            "(or dotted paths into the tree)"
        )
    for name in names:
        if SHADE_CELL.fullmatch(name) and any(
            name in row and "poa_global" not in row for row in rows
        ):
            raise UsageError(
                f"{args.weather}: column {name} is relative to poa_global, and a row has no poa_global"
            )
    _check_maps(doc, rows, args.file, args.weather, args.temperature_C is not None)


def _run_steps(doc: Mapping[str, Any], args: argparse.Namespace, kWp: float) -> Any:
    """The run's EnergyYield; None when Ctrl-C stopped a run whose steps a checkpoint keeps.
    Warnings are printed once, in the command line's words; failed steps are the report's."""
    import warnings

    from ..energy.run import run_energy
    from ..energy.steps import StepsFailedWarning
    from ..untrusted import escape_controls

    caught: list = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            return run_energy(
                _FileStep(doc, str(args.file)),
                args.weather,
                client=args.scheduler,
                step_hours=args.step_hours,
                hot_threshold_W=args.hot_threshold,
                temperature_model=args.temperature_model,
                temperature_C=args.temperature_C,
                kWp=kWp,
                checkpoint=args.checkpoint,
                max_workers=args.workers,
                progress=args.progress,
                timeout=args.timeout,
            )
    except (ImportError, ConnectionError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    except TimeoutError:
        raise UsageError(
            f"the energy run did not finish within {args.timeout} s{_kept(args.checkpoint, SOLVED)}"
        ) from None
    except KeyboardInterrupt:
        if args.checkpoint is not None:
            print(
                f"orrelum: interrupted{_kept(args.checkpoint, SOLVED)}",
                file=sys.stderr,
            )
            return None
        raise
    finally:
        for w in caught:
            if not issubclass(w.category, StepsFailedWarning):
                print(escape_controls(f"warning: {w.message}"), file=sys.stderr)


def _report(result: Any, args: argparse.Namespace, out_dir: Path, stem: str) -> int:
    """Write the steps (``<stem>_energy.csv``) and the picture (``<stem>_energy.png``) into
    ``out_dir``, print the totals and the first failed steps; the exit status."""
    from ..energy.pictures import plot_energy
    from ..energy.steps import format_totals
    from ..plotting import have_matplotlib
    from ..untrusted import escape_controls

    csv_path = out_dir / f"{stem}_energy.csv"
    try:
        result.write_csv(csv_path)
    except OSError as exc:
        raise UsageError(f"cannot write {csv_path}: {exc.strerror}") from None
    failed = result.failed
    lit = sum(1 for s in result.steps if not s.dark)
    if failed and len(failed) == lit:
        # Totals over no solved step would be numbers from nothing.
        print(f"none of the {lit} lit steps could be solved; steps written to {csv_path}")
    else:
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
                    "matplotlib is not installed: no plot (pip install matplotlib; in a checkout of Orrelum: pip install '.[plot]')",
                    file=sys.stderr,
                )
    for s in failed[:5]:
        print(escape_controls(f"  step {s.index + 1}: {s.error}"), file=sys.stderr)
    if len(failed) > 5:
        print(f"  ... and {len(failed) - 5} more (see the error column)", file=sys.stderr)
    return EXIT_STEPS_FAILED if failed else 0


__all__ = [
    "add_energy_parser",
    "run_energy",
]
