"""Energy over time: a table of weather steps, one circuit per step, energy and mismatch losses.

``energy_yield(make_circuit, weather)`` walks a time series (hourly shading
maps and temperatures over a year, say): ``make_circuit(row)`` builds the
circuit of one step from that step's row of the table, every step is operated
at its maximum power point, and the step's figures are kept:

- ``Pmp_W``, ``Vmp_V``, ``Imp_A``: the circuit's maximum power point;
- ``P_no_mismatch_W``: the power the same modules would give if each one ran
  at its own maximum power point (computed on the worker from each module's
  own curve of the same pass), and ``mismatch_loss_W`` the difference;
- ``bypass_conducting``: bypass diodes conducting at the operating point;
- ``hottest_cell`` and ``hottest_cell_W``: the cell dissipating the most
  power (reverse biased) and that power.

The modules are the groups tagged "module" (what :func:`devices.module` and
the circuit files build), outermost first: a module inside a module counts
once. A circuit without any such group counts as one module, so its mismatch
loss is zero: the mismatch inside one module (its shaded cells, its bypass
diodes) is part of that module's own curve, and the loss reported here is the
loss between modules.

Energy is the sum of each step's ``Pmp`` times its duration. A step lasts
until the next one (the spacing of the time index); the last step lasts as
long as the one before it (or ``step_hours`` when given, which then sets the
duration of every step). A gap in the data therefore lengthens the step
before it.

The weather table is a pandas DataFrame (a ``time`` column, or a
DatetimeIndex), a CSV file, or a list of mappings. Columns the module knows:

``time``
    Timestamps (ISO 8601 text, datetimes) or numbers of hours.
``irradiance`` (suns, 1.0 = 1000 W/m²) and ``temperature_C`` (°C)
    One value, one per module, or a per-cell map (an array; in a CSV file the
    numbers of one cell separated by spaces): as ``make_circuit`` takes them.
``poa_global`` (W/m²), ``temp_air`` (°C), ``wind_speed`` (m/s, default 1)
    Plane-of-array irradiance and ambient conditions. A row without
    ``irradiance`` gets ``poa_global / 1000``; a row without
    ``temperature_C`` gets the cell temperature of pvlib's SAPM model
    (``temperature_model`` names its parameter set; needs pvlib).

Any other column is passed to ``make_circuit`` as it is. A step whose
``irradiance`` and ``poa_global`` are all zero (or below) is dark: it gives no
power and is not solved. Steps whose rows agree in every column but ``time``
are computed once (``dedupe=False`` turns that off, for a ``make_circuit``
that reads the time). A step that fails is reported with its time and its
error; it adds nothing to the totals, which say how many steps failed.
"""

from __future__ import annotations

import csv
import hashlib
import math
import pickle
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

import numpy as np

#: Names of the columns that carry light: a step whose values in all of them
#: are zero or below is dark.
LIGHT_COLUMNS = ("irradiance", "poa_global")
#: Wind speed in m/s where a table gives ambient conditions but no wind.
DEFAULT_WIND_SPEED = 1.0


@dataclass(frozen=True)
class EnergyStep:
    """One step of an energy run. Powers in W (delivered), voltages in V, currents in A.

    ``index`` is the step's position in ``EnergyYield.steps`` (from 0, as
    Python counts); ``shared_with`` is the index of the step whose computation
    this step reused, None when it was solved for itself or is dark (a dark
    step needs no computation). The CSV and the messages number steps from 1
    (the table's data rows). ``hot_cells`` lists up to ``top``
    cells ``(path, power_W)`` dissipating power, hottest first. On error the
    powers are NaN and ``error`` says what went wrong.
    """

    index: int
    time: Any
    hours: float
    Pmp_W: float
    Vmp_V: float
    Imp_A: float
    P_no_mismatch_W: float
    mismatch_loss_W: float
    bypass_conducting: int
    hottest_cell: str
    hottest_cell_W: float
    hot_cells: tuple[tuple[str, float], ...] = ()
    dark: bool = False
    shared_with: int | None = None
    error: str | None = None
    seconds: float = field(default=0.0, compare=False)

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class EnergyYield:
    """The steps of an energy run and their totals.

    Attributes
    ----------
    steps : list of EnergyStep
        One per row of the weather table, in its order.
    hot_threshold_W : float
        A step counts towards ``hot_hours`` when its hottest cell dissipates
        more than this (W).
    """

    steps: list[EnergyStep]
    hot_threshold_W: float

    def _sum(self, attr: str) -> float:
        return float(sum(getattr(s, attr) * s.hours for s in self.steps if s.ok)) / 1000.0

    @property
    def energy_kWh(self) -> float:
        """Energy at the maximum power point, summed over the steps (kWh)."""
        return self._sum("Pmp_W")

    @property
    def no_mismatch_kWh(self) -> float:
        """Energy with every module at its own maximum power point (kWh)."""
        return self._sum("P_no_mismatch_W")

    @property
    def mismatch_loss_kWh(self) -> float:
        """Energy lost to mismatch between modules (kWh)."""
        return self._sum("mismatch_loss_W")

    @property
    def mismatch_loss_percent(self) -> float:
        """The mismatch loss as a share of ``no_mismatch_kWh`` (%)."""
        ref = self.no_mismatch_kWh
        return 100.0 * self.mismatch_loss_kWh / ref if ref > 0 else 0.0

    @property
    def hot_hours(self) -> float:
        """Hours with a cell dissipating more than ``hot_threshold_W``."""
        return float(
            sum(s.hours for s in self.steps if s.ok and s.hottest_cell_W > self.hot_threshold_W)
        )

    @property
    def hours(self) -> float:
        return float(sum(s.hours for s in self.steps))

    @property
    def failed(self) -> list[EnergyStep]:
        return [s for s in self.steps if not s.ok]

    @property
    def computed(self) -> int:
        """Steps that were solved (the others were dark or shared a solved step)."""
        return sum(1 for s in self.steps if not s.dark and s.shared_with is None)

    def totals(self) -> dict[str, float | int]:
        return {
            "steps": len(self.steps),
            "hours": self.hours,
            "energy_kWh": self.energy_kWh,
            "no_mismatch_kWh": self.no_mismatch_kWh,
            "mismatch_loss_kWh": self.mismatch_loss_kWh,
            "mismatch_loss_percent": self.mismatch_loss_percent,
            "hot_hours": self.hot_hours,
            "hot_threshold_W": self.hot_threshold_W,
            "computed_steps": self.computed,
            "dark_steps": sum(1 for s in self.steps if s.dark),
            "failed_steps": len(self.failed),
        }

    def write_csv(self, path: str | Path) -> None:
        """One row per step (text cells neutralised for spreadsheets)."""
        write_steps_csv(path, self.steps)

    def to_dataframe(self) -> Any:
        """The steps as a pandas DataFrame indexed by time (needs pandas)."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_dataframe needs pandas: pip install pandas") from None
        # The CSV's columns, time apart: it becomes the index below.
        names = [name for name in CSV_COLUMNS if name != "time"]
        frame = pd.DataFrame({name: [getattr(s, name) for s in self.steps] for name in names})
        frame["time"] = [s.time for s in self.steps]
        return frame.set_index("time")


# -- the weather table -----------------------------------------------------------


def read_weather(source: Any) -> list[dict[str, Any]]:
    """The rows of a weather table as dicts (``time`` included).

    ``source`` is a pandas DataFrame (a ``time`` column, or a DatetimeIndex),
    the path of a CSV file, or a sequence of mappings. In a CSV file, a cell
    holding several numbers separated by spaces is read as an array (a
    per-cell or per-module map), a number as a float, anything else as text;
    an empty cell leaves the column out of that row.
    """
    if isinstance(source, (str, Path)):
        return _read_csv(Path(source))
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
        out.append({str(name): _array_or_value(value) for name, value in row.items()})
    return out


def _array_or_value(value: Any) -> Any:
    if isinstance(value, (list, tuple, np.ndarray)):
        return np.asarray(value, dtype=np.float64)
    return value


def _read_csv(path: Path) -> list[dict[str, Any]]:
    from .untrusted import escape_controls, shorten

    try:
        with path.open(newline="", encoding="utf-8") as fh:
            table = [r for r in csv.reader(fh) if any(c.strip() for c in r)]
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such weather file") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ValueError(
            f"{path}: the weather file cannot be read ({getattr(exc, 'strerror', None) or exc})"
        ) from None
    if not table:
        raise ValueError(
            f"{path}: the weather file is empty; it needs a header with a 'time' column and one row per step"
        )
    header = [h.strip() for h in table[0]]
    if "time" not in header:
        raise ValueError(f"{path}: the weather file has no 'time' column")
    for k, name in enumerate(header):
        if not name:
            raise ValueError(f"{path}: column {k + 1} has no name")
        if header.index(name) != k:
            raise ValueError(f"{path}: column {shorten(escape_controls(name), 80)!r} appears twice")
    if len(table) < 2:
        raise ValueError(f"{path}: the weather file has a header but no step")
    rows = []
    for line, cells in enumerate(table[1:], start=2):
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
        rows.append(row)
    return rows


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
    from .untrusted import escape_controls, shorten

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
    rows: list[dict[str, Any]], temperature_model: str = "open_rack_glass_glass"
) -> None:
    """Add ``irradiance`` (suns) from ``poa_global`` and ``temperature_C`` from
    pvlib's SAPM cell temperature where a row gives ambient conditions only."""
    for row in rows:
        if "irradiance" not in row and "poa_global" in row:
            row["irradiance"] = _number(row["poa_global"], "poa_global", row) / 1000.0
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
        from .untrusted import escape_controls, shorten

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
                values = np.asarray(row[name], dtype=np.float64)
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


# -- per step, on the worker -------------------------------------------------------


def modules_of(root: Any) -> list[Any]:
    """The outermost groups tagged "module" below and including ``root``."""
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node.tag == "module":
            found.append(node)
            continue
        stack.extend(reversed(list(node.children)))
    return found


def module_powers(root: Any) -> tuple[float, ...]:
    """Each module's own maximum power (W) from its curve of the pass; the
    root stands for the one module of a circuit without any."""
    from . import simulation

    out = []
    for mod in modules_of(root) or [root]:
        try:
            out.append(float(simulation.curve_of(mod).figures_of_merit().Pmp))
        except ValueError:  # a dark module generates nothing
            out.append(0.0)
    return tuple(out)


# -- the run ---------------------------------------------------------------------


def energy_yield(
    make_circuit: Callable[[Mapping[str, Any]], Any],
    weather: Any,
    *,
    client: Any = None,
    step_hours: float | None = None,
    hot_threshold_W: float = 10.0,
    top: int = 5,
    refine: bool = True,
    temperature_model: str = "open_rack_glass_glass",
    dedupe: bool = True,
    max_workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
    timeout: float | None = None,
) -> EnergyYield:
    """Operate the circuit of every weather step at its maximum power point
    and sum the energy and the mismatch losses (see the module's notes).

    Parameters
    ----------
    make_circuit : callable
        ``make_circuit(row)`` returns the root of one step's circuit from that
        step's row (a dict of its columns, ``time`` included). It must pickle
        (a function at the top level of a module) unless ``max_workers=1``.
    weather : DataFrame, str, Path or list of mapping
        The steps (see :func:`read_weather`).
    client : None, dask.distributed.Client or str
        As for :func:`Orrelum.sweep`: None runs on a local process pool.
    step_hours : float, optional
        Duration of every step in hours (default: from the time spacing).
    hot_threshold_W : float
        Power dissipated in one cell (W) above which a step counts towards
        ``EnergyYield.hot_hours``.
    top : int
        How many of the hottest cells each step keeps.
    refine : bool
        Refine the curves around each maximum power point.
    temperature_model : str
        pvlib SAPM parameter set for cell temperatures from ``temp_air``.
    dedupe : bool
        Compute steps whose rows agree in every column but ``time`` once.
    max_workers, chunksize, progress, timeout
        As for :func:`Orrelum.sweep` (its progress bar counts the steps solved).
    """
    from .sweep import sweep
    from .untrusted import escape_controls, shorten

    if (
        isinstance(hot_threshold_W, bool)
        or not isinstance(hot_threshold_W, (int, float))
        or not math.isfinite(hot_threshold_W)
    ):
        raise ValueError(
            f"hot_threshold_W must be a finite number of watts, got {hot_threshold_W!r}"
        )
    rows = read_weather(weather)
    hours = step_hours_of([r["time"] for r in rows], step_hours)
    complete_rows(rows, temperature_model)

    owner: list[int | None] = []
    first_of: dict[bytes, int] = {}
    solve: list[int] = []
    for k, row in enumerate(rows):
        if is_dark(row):
            owner.append(None)
            continue
        key = row_key(row) if dedupe else None
        if key is not None and key in first_of:
            owner.append(first_of[key])
            continue
        if key is not None:
            first_of[key] = k
        owner.append(k)
        solve.append(k)

    results = (
        sweep(
            make_circuit,
            [rows[k] for k in solve],
            client=client,
            operating_point="mpp",
            refine=refine,
            hot_spots=True,
            top=top,
            measure=module_powers,
            max_workers=max_workers,
            chunksize=chunksize,
            progress=progress,
            timeout=timeout,
        )
        if solve
        else []
    )
    by_row = dict(zip(solve, results))

    steps = []
    nan = math.nan
    for k, row in enumerate(rows):
        when, h = row["time"], float(hours[k])
        src = owner[k]
        if src is None:
            steps.append(
                EnergyStep(k, when, h, 0.0, nan, nan, 0.0, 0.0, 0, "", 0.0, (), True, None)
            )
            continue
        r = by_row[src]
        if not r.ok:
            error = shorten(escape_controls(f"at {when}: {r.error}"), 600)
            steps.append(
                EnergyStep(
                    k,
                    when,
                    h,
                    nan,
                    nan,
                    nan,
                    nan,
                    nan,
                    0,
                    "",
                    nan,
                    (),
                    False,
                    None if src == k else src,
                    error,
                    r.seconds if src == k else 0.0,
                )
            )
            continue
        fom = r.fom
        Pmp = 0.0 if fom is None else float(fom.Pmp)
        Vmp = nan if fom is None else float(fom.Vmp)
        Imp = nan if fom is None else float(fom.Imp)
        P_free = float(sum(r.measured)) if r.measured else Pmp
        hs = r.hot_spots
        hot = tuple((path, float(p)) for path, _V, _I, p in hs.hottest) if hs is not None else ()
        steps.append(
            EnergyStep(
                k,
                when,
                h,
                Pmp,
                Vmp,
                Imp,
                P_free,
                P_free - Pmp,
                0 if hs is None else hs.bypass_conducting,
                hot[0][0] if hot else "",
                hot[0][1] if hot else 0.0,
                hot,
                False,
                None if src == k else src,
                None,
                r.seconds if src == k else 0.0,
            )
        )
    return EnergyYield(steps, float(hot_threshold_W))


# -- output ----------------------------------------------------------------------

CSV_COLUMNS = (
    "time",
    "hours",
    "Pmp_W",
    "Vmp_V",
    "Imp_A",
    "P_no_mismatch_W",
    "mismatch_loss_W",
    "hottest_cell_W",
    "bypass_conducting",
    "hottest_cell",
    "dark",
    "shared_with",
    "error",
)


def _num(x: float) -> str:
    return "" if x is None or not math.isfinite(x) else f"{x:.10g}"


def _time_text(t: Any) -> str:
    return t.isoformat() if hasattr(t, "isoformat") else str(t)


def _csv_row(s: EnergyStep) -> list[Any]:
    return [
        _time_text(s.time),
        _num(s.hours),
        _num(s.Pmp_W),
        _num(s.Vmp_V),
        _num(s.Imp_A),
        _num(s.P_no_mismatch_W),
        _num(s.mismatch_loss_W),
        _num(s.hottest_cell_W),
        str(s.bypass_conducting) if s.ok else "",
        s.hottest_cell,
        "1" if s.dark else "0",
        "" if s.shared_with is None else str(s.shared_with + 1),  # step numbers count from 1
        s.error or "",
    ]


def write_steps_csv(path: str | Path, steps: Sequence[EnergyStep]) -> None:
    """One row per step; times, cell paths and errors hold other people's text."""
    from .untrusted import csv_writer

    with Path(path).open("w", newline="", encoding="utf-8") as fh:
        w = csv_writer(fh)
        w.writerow(CSV_COLUMNS)
        for s in steps:
            w.writerow(_csv_row(s))


#: Runs longer than this (hours) are drawn per day: hourly lines of a year hide the losses.
DAILY_PLOT_HOURS = 14 * 24


def plot_energy(result: EnergyYield, path: str | Path | None = None, *, cells: int = 12) -> Any:
    """Power over time with the mismatch loss shaded; below it the mismatch loss
    alone in the same unit on its own panel; and a heat map of the cells that
    dissipated the most energy (among each step's hottest). Every amount is
    drawn from zero. Runs longer than two weeks are drawn per day (kWh per day,
    Wh dissipated per day). Needs matplotlib; returns the figure (saved to
    ``path`` when given)."""
    try:
        import matplotlib

        if path is not None:
            matplotlib.use("Agg", force=False)
        import matplotlib.dates as mdates
        import matplotlib.pyplot as plt
    except ImportError:
        from .plotting import INSTALL_HINT

        raise ImportError(INSTALL_HINT) from None

    steps = result.steps
    hours = np.array([s.hours for s in steps])
    try:
        x = np.array([mdates.date2num(_as_datetime(s.time)) for s in steps])  # days
        dates = True
    except (TypeError, ValueError):
        x = np.cumsum(np.append(0.0, hours[:-1]))  # hours
        dates = False
    P = np.array([s.Pmp_W if s.ok else np.nan for s in steps]) / 1000.0
    P_free = np.array([s.P_no_mismatch_W if s.ok else np.nan for s in steps]) / 1000.0

    energy: dict[str, float] = {}
    for s in steps:
        for where, p in s.hot_cells:
            energy[where] = energy.get(where, 0.0) + p * s.hours
    names = sorted(energy, key=energy.get, reverse=True)[:cells]
    heat = np.zeros((len(names), len(steps)))
    row_of = {n: i for i, n in enumerate(names)}
    for j, s in enumerate(steps):
        for where, p in s.hot_cells:
            if where in row_of:
                heat[row_of[where], j] = p

    daily = hours.sum() > DAILY_PLOT_HOURS
    if daily:
        day = np.floor(x if dates else x / 24.0)
        starts, which = np.unique(day, return_inverse=True)
        P = np.bincount(which, np.nan_to_num(P) * hours)
        P_free = np.bincount(which, np.nan_to_num(P_free) * hours)
        heat = np.array(
            [np.bincount(which, row * hours, minlength=starts.size) for row in heat]
        ).reshape(len(names), starts.size)
        x = starts if dates else starts * 24.0
        x_end = x[-1] + (1.0 if dates else 24.0)
        power_label, heat_label = "energy per day (kWh)", "dissipated per day (Wh)"
    else:
        x_end = x[-1] + (hours[-1] / 24.0 if dates else hours[-1])
        power_label, heat_label = "power (kW)", "dissipated (W)"

    # The loss in the energy's own unit, on its own panel beside it (never on a second scale
    # over the energy, where a loss of 0.3 % would look as tall as the energy).
    loss_label = "mismatch loss per day (kWh)" if daily else "mismatch loss (kW)"
    fig, (ax1, ax_loss, ax2) = plt.subplots(
        3,
        1,
        figsize=(11, 9.0),
        sharex=True,
        gridspec_kw={"height_ratios": [3, 1.4, 2]},
        constrained_layout=True,
    )
    xs, top, free = np.append(x, x_end), np.append(P, P[-1]), np.append(P_free, P_free[-1])
    loss_label_text = (
        f"mismatch loss: {result.mismatch_loss_kWh:.4g} kWh ({result.mismatch_loss_percent:.2f} %)"
    )
    ax1.fill_between(
        xs,
        top,
        free,
        where=free > top,
        color="tab:red",
        alpha=0.5,
        step="post",
        linewidth=0,
        label=loss_label_text,
    )
    ax1.step(
        xs,
        top,
        where="post",
        color="tab:blue",
        linewidth=0.9,
        label=f"at the MPP: {result.energy_kWh:.4g} kWh",
    )
    failed = [i for i, s in enumerate(steps) if not s.ok]
    if failed:
        where_failed = (
            np.array([mdates.date2num(_as_datetime(steps[i].time)) for i in failed])
            if dates
            else np.cumsum(np.append(0.0, hours[:-1]))[failed]
        )
        ax1.plot(
            where_failed,
            np.zeros(len(failed)),
            "x",
            color="black",
            label=f"{len(failed)} failed steps",
        )
    lost = np.maximum(np.nan_to_num(free - top), 0.0)
    ax_loss.fill_between(xs, 0.0, lost, step="post", color="tab:red", alpha=0.6, linewidth=0)
    ax_loss.set_ylabel(loss_label)
    ax_loss.set_title(loss_label_text, fontsize=10)
    ax_loss.grid(alpha=0.3)
    # Amounts, drawn from zero.
    drawn = np.append(free, top)
    peak = float(np.max(drawn[np.isfinite(drawn)])) if np.isfinite(drawn).any() else 0.0
    ax1.set_ylim(0.0, max(1e-9, 1.08 * peak))
    ax_loss.set_ylim(0.0, max(1e-9, 1.15 * float(lost.max())))
    ax1.set_ylabel(power_label)
    ax1.set_title("At the maximum power point, and what each module at its own MPP would add")
    ax1.legend(loc="upper right", fontsize=8)
    ax1.grid(alpha=0.3)
    if names:
        mesh = ax2.pcolormesh(
            np.append(x, x_end),
            np.arange(len(names) + 1),
            heat,
            cmap="inferno",
            shading="flat",
            vmin=0.0,  # energy dissipated: from none
        )
        fig.colorbar(mesh, ax=ax2, label=heat_label)
        ax2.set_yticks(np.arange(len(names)) + 0.5)
        ax2.set_yticklabels([_short_label(n) for n in names], fontsize=7)
        ax2.invert_yaxis()
        ax2.set_title(
            f"Hottest cells (most energy dissipated first); above {result.hot_threshold_W:g} W "
            f"for {result.hot_hours:.4g} h"
        )
    else:
        ax2.text(
            0.5, 0.5, "no cell in reverse bias", ha="center", va="center", transform=ax2.transAxes
        )
        ax2.set_yticks([])
    if dates:
        locator = mdates.AutoDateLocator()
        ax2.xaxis.set_major_locator(locator)
        ax2.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    else:
        ax2.set_xlabel("time (h)")
    if path is not None:
        fig.savefig(path, dpi=110)
        plt.close(fig)
    return fig


def _short_label(path: str, limit: int = 40) -> str:
    from .untrusted import escape_controls

    text = escape_controls(path)
    return text if len(text) <= limit else "…" + text[-(limit - 1) :]


def format_totals(result: EnergyYield) -> str:
    """The totals as a few lines of text."""
    t = result.totals()
    lines = [
        f"steps: {t['steps']} over {t['hours']:.6g} h ({t['computed_steps']} solved, {t['dark_steps']} dark, "
        f"{t['failed_steps']} failed)",
        f"energy_kWh: {t['energy_kWh']:.6g}",
        f"no_mismatch_kWh: {t['no_mismatch_kWh']:.6g}",
        f"mismatch_loss_kWh: {t['mismatch_loss_kWh']:.6g}",
        f"mismatch_loss_percent: {t['mismatch_loss_percent']:.4g}",
        f"hot_hours (a cell above {t['hot_threshold_W']:g} W): {t['hot_hours']:.6g}",
    ]
    if t["failed_steps"]:
        lines.append(f"the {t['failed_steps']} failed steps are left out of these totals")
    return "\n".join(lines)


__all__ = [
    "EnergyStep",
    "EnergyYield",
    "complete_rows",
    "energy_yield",
    "format_totals",
    "is_dark",
    "module_powers",
    "modules_of",
    "plot_energy",
    "read_weather",
    "row_key",
    "step_hours_of",
    "write_steps_csv",
]
