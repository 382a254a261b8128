"""The weather table: reading it (DataFrames, pvlib readers, CSV files, lists of rows), the
duration of its steps, and completing its rows with light in suns and cell temperatures."""

from __future__ import annotations

import hashlib
import math
import pickle
from collections.abc import Mapping, Sequence
from datetime import datetime
from pathlib import Path
from typing import Any

import numpy as np

__all__ = [
    "DEFAULT_WIND_SPEED",
    "LIGHT_COLUMNS",
    "POA_COMPONENTS",
    "complete_rows",
    "flat_values",
    "is_dark",
    "read_weather",
    "row_key",
    "step_hours_of",
]

#: Names of the columns that carry light: a step whose values in all of them
#: are zero or below is dark.
LIGHT_COLUMNS = ("irradiance", "poa_global")
#: Wind speed in m/s where a table gives ambient conditions but no wind.
DEFAULT_WIND_SPEED = 1.0


def read_weather(source: Any) -> list[dict[str, Any]]:
    """The rows of a weather table as dicts (``time`` included).

    ``source`` is a pandas DataFrame (a ``time`` column, or a DatetimeIndex),
    the tuple a reader of ``pvlib.iotools`` returns (its data is taken), the
    path of a CSV file, or a sequence of mappings. A CSV file may start with
    a byte-order mark and separate its cells with commas, semicolons or tabs
    (the reader of ``Orrelum.sweep.tables``). In a CSV file, a cell holding several
    numbers separated by spaces is read as an array (a per-cell or
    per-module map), a number as a float, anything else as text; an empty
    cell leaves the column out of that row. pvlib's plane-of-array
    components (``poa_direct``, ``poa_sky_diffuse``, ``poa_ground_diffuse``,
    as PVGIS gives them) add up to ``poa_global`` where a row has none.
    """
    return _weather(source)[0]


def _weather(source: Any) -> tuple[list[dict[str, Any]], list[str], str]:
    """The rows, where each comes from (for messages: "row 7" of a file, or the time) and the
    table's name."""
    from ..untrusted import escape_controls, shorten

    if isinstance(source, (str, Path)):
        rows, lines = _read_csv(Path(source))
        return rows, [f"row {n}" for n in lines], str(source)
    if isinstance(source, tuple) and source and hasattr(source[0], "columns"):
        source = source[0]  # pvlib.iotools: (data, metadata)
    if hasattr(source, "to_dict") and hasattr(source, "columns"):
        frame = source
        if "time" not in frame.columns:
            index = frame.index
            if not (
                str(getattr(index, "dtype", "")).startswith("datetime64") or index.name == "time"
            ):
                raise ValueError("the weather table needs a 'time' column or a DatetimeIndex")
            frame = frame.reset_index(names="time") if index.name != "time" else frame.reset_index()
        rows = frame.to_dict("records")
    elif isinstance(source, Sequence):
        rows = [dict(r) for r in source]
    else:
        raise TypeError(
            f"weather must be a DataFrame, a CSV path or a list of rows, got {type(source).__name__}"
        )
    out = []
    for k, row in enumerate(rows):
        if not isinstance(row, Mapping) or "time" not in row:
            raise ValueError(f"weather row {k}: every row needs a 'time'")
        row = {str(name): _array_or_value(value) for name, value in row.items()}
        _poa_from_components(row)
        out.append(row)
    places = [
        f"row {k + 1} (time {shorten(escape_controls(str(r['time'])), 40)})"
        for k, r in enumerate(out)
    ]
    return out, places, "the weather table"


POA_COMPONENTS = ("poa_direct", "poa_sky_diffuse", "poa_ground_diffuse")


def _poa_from_components(row: dict[str, Any]) -> None:
    if "poa_global" not in row and all(c in row for c in POA_COMPONENTS):
        try:
            row["poa_global"] = float(sum(float(row[c]) for c in POA_COMPONENTS))
        except (TypeError, ValueError):
            pass


def _array_or_value(value: Any) -> Any:
    if isinstance(value, (list, tuple, np.ndarray)):
        try:
            return np.asarray(value, dtype=np.float64)
        except ValueError:
            # One entry per module, a per-cell map for some and one number for others (as the
            # builders take them): kept entry by entry.
            return [_array_or_value(v) for v in value]
    return value


def flat_values(value: Any) -> np.ndarray:
    """Every number of a row's value as one flat array: a number, an array, or a list of those
    (one entry per module). Raises TypeError or ValueError for what is not numbers."""
    if isinstance(value, list):
        parts = [flat_values(v) for v in value]
        return np.concatenate(parts) if parts else np.empty(0)
    return np.asarray(value, dtype=np.float64).reshape(-1)


def _scaled(value: Any, factor: float) -> Any:
    """``factor`` times a share: a number, a map, or one entry per module of those."""
    if isinstance(value, list):
        return [_scaled(v, factor) for v in value]
    scaled = factor * np.asarray(value, dtype=np.float64)
    return float(scaled) if scaled.ndim == 0 else scaled


def _read_csv(path: Path) -> tuple[list[dict[str, Any]], list[int]]:
    from ..sweep.tables import read_table
    from ..untrusted import escape_controls, shorten

    table = read_table(path, "weather file")
    header = table.header
    if "time" not in header:
        raise ValueError(
            f"{path}: the weather file has no 'time' column; {table.describe_header()}"
        )
    for k, name in enumerate(header):
        if not name:
            raise ValueError(f"{path}: column {k + 1} has no name")
        if header.index(name) != k:
            raise ValueError(f"{path}: column {shorten(escape_controls(name), 80)!r} appears twice")
    if not table.rows:
        raise ValueError(f"{path}: the weather file has a header but no step")
    rows = []
    for line, cells in table.rows:
        if len(cells) != len(header):
            raise ValueError(f"{path}: row {line} has {len(cells)} cells, the header {len(header)}")
        row: dict[str, Any] = {}
        for name, cell in zip(header, cells):
            cell = cell.strip()
            if not cell:
                if name == "time":
                    raise ValueError(f"{path}: row {line} has no time")
                continue
            row[name] = _time_cell(cell) if name == "time" else _cell_value(cell)
        _poa_from_components(row)
        rows.append(row)
    return rows, [line for line, _ in table.rows]


def _time_cell(text: str) -> Any:
    """ISO 8601 text stays text; a plain number is a number of hours."""
    try:
        return float(text)
    except ValueError:
        return text


def _cell_value(text: str) -> Any:
    parts = text.replace(";", " ").split()
    try:
        numbers = [float(p) for p in parts]
    except ValueError:
        return text
    return (
        numbers[0]
        if len(numbers) == 1 and " " not in text.strip() and ";" not in text
        else np.asarray(numbers)
    )


def _as_datetime(value: Any) -> Any:
    if isinstance(value, datetime):
        return value
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[us]").item()
    if isinstance(value, str):
        return datetime.fromisoformat(value.strip())
    raise TypeError(f"not a time: {type(value).__name__}")


def step_hours_of(times: Sequence[Any], step_hours: float | None = None) -> np.ndarray:
    """Duration of each step in hours: the spacing to the next time; the last
    step lasts as long as the one before it. ``step_hours`` fixes every duration.

    Times are datetimes, ISO 8601 text or numpy datetimes (all with a time
    zone or all without), or plain numbers of hours.
    """
    from ..untrusted import escape_controls, shorten

    n = len(times)
    if step_hours is not None:
        if isinstance(step_hours, bool) or not (
            isinstance(step_hours, (int, float)) and step_hours > 0 and math.isfinite(step_hours)
        ):
            raise ValueError(f"step_hours must be a positive number of hours, got {step_hours!r}")
        return np.full(n, float(step_hours))
    if n == 0:
        return np.zeros(0)
    if n == 1:
        raise ValueError("a weather table of one step has no spacing: give step_hours")
    if all(
        isinstance(t, (int, float, np.integer, np.floating)) and not isinstance(t, bool)
        for t in times
    ):
        hours = np.asarray(times, dtype=np.float64)
    else:
        try:
            stamps = [_as_datetime(t) for t in times]
        except (TypeError, ValueError) as exc:
            raise ValueError(
                f"the weather's times must be ISO 8601 times or numbers of hours ({exc})"
            ) from None
        try:
            hours = np.array([(t - stamps[0]).total_seconds() / 3600.0 for t in stamps])
        except TypeError:
            raise ValueError("the weather's times mix times with and without a time zone") from None
    spacing = np.diff(hours)
    bad = np.flatnonzero(~(spacing > 0))
    if bad.size:
        k = int(bad[0]) + 1
        what = shorten(escape_controls(str(times[k])), 80)
        before = shorten(escape_controls(str(times[k - 1])), 80)
        raise ValueError(
            f"weather step {k + 1} (time {what}) does not come after the step before it ({before})"
        )
    return np.append(spacing, spacing[-1])


def complete_rows(
    rows: list[dict[str, Any]],
    temperature_model: str = "open_rack_glass_glass",
    temperature_C: float | None = None,
) -> None:
    """Add ``irradiance`` (suns) from ``poa_global`` and ``temperature_C`` from
    pvlib's SAPM cell temperature where a row gives ambient conditions only.

    The light of a row with ``poa_global`` and no ``irradiance`` is
    ``poa_global / 1000`` suns, times its ``shade`` (the share of the
    plane-of-array light each cell, module or string receives: one number or
    a map) when it has one. ``temperature_C`` (°C), when given, is the cell
    temperature of every row that gives neither ``temperature_C`` nor
    ``temp_air``."""
    for row in rows:
        if "irradiance" not in row and "poa_global" in row:
            light = _number(row["poa_global"], "poa_global", row) / 1000.0
            if "shade" in row:
                light = _scaled(row["shade"], light)
            row["irradiance"] = light
        if temperature_C is not None and "temperature_C" not in row and "temp_air" not in row:
            row["temperature_C"] = float(temperature_C)
    need = [row for row in rows if "temperature_C" not in row and "temp_air" in row]
    if not need:
        return
    try:
        from pvlib.temperature import TEMPERATURE_MODEL_PARAMETERS, sapm_cell
    except ImportError:
        raise ImportError(
            "the weather gives ambient temperatures (temp_air) but no cell temperatures (temperature_C): "
            "install pvlib for its cell temperature model, or give temperature_C"
        ) from None
    models = TEMPERATURE_MODEL_PARAMETERS["sapm"]
    if temperature_model not in models:
        raise ValueError(
            f"unknown temperature model {temperature_model!r}; pvlib's SAPM has {sorted(models)}"
        )
    for row in need:
        if "poa_global" not in row:
            raise ValueError(
                f"weather step at {row.get('time')}: temp_air without poa_global gives no cell temperature"
            )
    poa = np.array([_number(r["poa_global"], "poa_global", r) for r in need])
    air = np.array([_number(r["temp_air"], "temp_air", r) for r in need])
    wind = np.array(
        [_number(r.get("wind_speed", DEFAULT_WIND_SPEED), "wind_speed", r) for r in need]
    )
    cell = sapm_cell(np.maximum(poa, 0.0), air, wind, **models[temperature_model])
    for row, value in zip(need, np.asarray(cell, dtype=np.float64)):
        row["temperature_C"] = float(value)


def _number(value: Any, name: str, row: Mapping[str, Any]) -> float:
    try:
        x = float(value)
    except (TypeError, ValueError):
        x = math.nan
    if not math.isfinite(x):
        from ..untrusted import escape_controls, shorten

        raise ValueError(
            f"weather step at {shorten(escape_controls(str(row.get('time'))), 80)}: "
            f"{name} must be a finite number, got {shorten(escape_controls(repr(value)), 80)}"
        )
    return x


def is_dark(row: Mapping[str, Any]) -> bool:
    """True when the row carries light columns and all of them are zero or below."""
    seen = False
    for name in LIGHT_COLUMNS:
        if name in row:
            seen = True
            try:
                values = flat_values(row[name])
            except (TypeError, ValueError):
                return False
            if not np.all(values <= 0.0):
                return False
    return seen


def row_key(row: Mapping[str, Any]) -> bytes | None:
    """A content key of a row without its time: equal keys, equal circuits
    (None when a value cannot be keyed)."""
    parts = []
    for name in sorted(row):
        if name == "time":
            continue
        value = row[name]
        if isinstance(value, np.ndarray):
            value = (value.dtype.str, value.shape, value.tobytes())
        elif isinstance(value, float) and value == 0.0:
            value = 0.0  # -0.0 and 0.0 build the same circuit
        parts.append((name, value))
    try:
        return hashlib.blake2b(pickle.dumps(parts, protocol=4), digest_size=20).digest()
    except Exception:
        return None
