"""``orrelum energy FILE --weather TABLE.csv`` for a file with a ``[rows]`` table.

The file describes rows of modules instead of a circuit::

    [rows]
    module = "PERC"          # a preset, or cec = "<name in pvlib's CEC module table>"
    rows = 3
    modules_per_row = 2
    tilt = 30.0              # or tracker = true, max_angle, backtrack
    gcr = 0.6                # or pitch (m)
    orientation = "portrait"
    latitude = 50.0
    longitude = 8.0

    [inverter]               # optional: cec = "<name in pvlib's CEC inverter table>" or its
    mppt = "best"            # parameters; mppt = "perturb_observe" tracks from step to step

Any keyword of :class:`Orrelum.rows.RowSystem` goes into ``[rows]``. The weather is horizontal:
``time`` (ISO 8601; without an offset it is UTC), ``ghi``, ``dni``, ``dhi`` (W/m²),
``temp_air`` (°C), optional ``wind_speed`` (m/s). Writes OUT_DIR/<name>_rows.csv (one row per
step) and OUT_DIR/<name>_losses.png (the waterfall), and prints the chain of losses.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .errors import UsageError

__all__ = ["run_rows"]

#: Keys of [inverter] that are not the inverter's parameters.
INVERTER_KEYS = ("cec", "mppt", "label")


def _system(table: Mapping[str, Any], path: Path) -> Any:
    from ..energy.rows import RowSystem

    known = {f.name for f in dataclasses.fields(RowSystem) if f.init}
    settings = dict(table)
    cec = settings.pop("cec", None)
    unknown = sorted(set(settings) - known)
    if unknown:
        raise UsageError(
            f"{path}: [rows] has unknown keys {unknown}; known: {sorted(known | {'cec'})}"
        )
    if cec is not None:
        import pvlib

        modules = pvlib.pvsystem.retrieve_sam("cecmod")
        if cec not in modules.columns:
            raise UsageError(f"{path}: [rows] cec = {cec!r} is not in pvlib's CEC module table")
        settings["module"] = modules[cec]
    try:
        return RowSystem(**settings)
    except (TypeError, ValueError) as exc:
        raise UsageError(f"{path}: [rows]: {exc}") from None


def _inverter(table: Mapping[str, Any], path: Path) -> Any:
    from ..energy.inverter import Inverter

    params = {k: v for k, v in table.items() if k not in INVERTER_KEYS}
    try:
        if "cec" in table:
            return Inverter.from_cec(str(table["cec"]))
        return Inverter(params) if params else None
    except (KeyError, ValueError) as exc:
        raise UsageError(f"{path}: [inverter]: {exc}") from None


def _weather(path: Path) -> Any:
    import pandas as pd

    try:
        frame = pd.read_csv(path, sep=None, engine="python", encoding="utf-8-sig")
    except (OSError, ValueError) as exc:
        raise UsageError(f"{path}: cannot be read as a table: {exc}") from None
    if "time" not in frame.columns:
        raise UsageError(f"{path}: horizontal weather needs a 'time' column")
    index = pd.DatetimeIndex(pd.to_datetime(frame.pop("time"), utc=True))
    frame.index = index
    return frame


def run_rows(args: argparse.Namespace, doc: Mapping[str, Any]) -> int:
    """Run ``orrelum energy`` on a file with a ``[rows]`` table."""
    from ..energy import rows
    from ..plotting import have_matplotlib

    extra = sorted(set(doc) - {"rows", "inverter"})
    if extra:
        raise UsageError(f"{args.file}: a rows file holds [rows] and [inverter], not {extra}")
    system = _system(doc["rows"], args.file)
    inv_table = doc.get("inverter", {})
    inverter = _inverter(inv_table, args.file)
    weather = _weather(args.weather)
    out_dir: Path = args.out_dir
    out_dir.mkdir(parents=True, exist_ok=True)
    try:
        result = rows.energy(
            system, weather, inverter, mppt=inv_table.get("mppt", "best"),
            label=inv_table.get("label", "right"), step_hours=args.step_hours,
            client=args.scheduler, max_workers=args.workers, progress=args.progress,
        )  # fmt: skip
    except (ImportError, ValueError) as exc:
        raise UsageError(str(exc)) from None
    print(result.table())
    csv_path = out_dir / f"{args.file.stem}_rows.csv"
    names = [f.name for f in dataclasses.fields(rows.RowStep) if f.name != "maxima"]
    with csv_path.open("w", newline="", encoding="utf-8") as fh:
        writer = csv.writer(fh)
        writer.writerow([*names, "local_maxima"])
        for s in result.steps:
            maxima = " ".join(f"{v:.2f}V:{p:.1f}W" for v, _i, p in s.maxima)
            writer.writerow([*(getattr(s, n) for n in names), maxima])
    print(f"steps written to {csv_path}")
    if not args.no_plot and have_matplotlib():
        png = out_dir / f"{args.file.stem}_losses.png"
        rows.plot_waterfall(result, png)
        print(f"plot written to {png}")
    failed = [s for s in result.steps if s.error]
    return 1 if failed else 0
