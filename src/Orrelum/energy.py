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
DatetimeIndex; what ``pvlib.iotools`` readers return goes in as it comes), a
CSV file (commas, semicolons or tabs; a byte-order mark is fine), or a list of
mappings. Columns the module knows:

``time``
    Timestamps (ISO 8601 text, datetimes) or numbers of hours.
``irradiance`` (suns, 1.0 = 1000 W/m²) and ``temperature_C`` (°C)
    One value, one per module, or a per-cell map (an array; in a CSV file the
    numbers of one cell separated by spaces): as ``make_circuit`` takes them.
    A row's ``irradiance`` is the light of that step, absolute.
``poa_global`` (W/m²), ``temp_air`` (°C), ``wind_speed`` (m/s, default 1)
    Plane-of-array irradiance and ambient conditions. A row without
    ``irradiance`` gets ``poa_global / 1000`` suns; a row without
    ``temperature_C`` gets the cell temperature of pvlib's SAPM model
    (``temperature_model`` names its parameter set; needs pvlib). A lit row
    with ``poa_global`` and no temperature at all is refused (add
    ``temp_air`` or ``temperature_C``, or pass ``temperature_C=``).
``shade`` (0 to 1)
    Shading relative to ``poa_global``: the share of the plane-of-array light
    each cell (module, string) receives, one number or a map. The row's light
    is then ``poa_global / 1000 * shade``: one rule combines a time-varying
    irradiance and a shading pattern. (An absolute per-cell map cannot follow
    ``poa_global``; give it as ``shade``.)

Units are checked once, at the column, before any step runs
(:func:`check_weather`): kW/m² in ``poa_global``, kelvin in ``temp_air``,
W/m² in ``irradiance`` are refused with the file, the column and the row.
Horizontal weather (``ghi``, ``dni``, ``dhi``: TMY3, EPW) becomes
plane-of-array weather through :func:`pvlib_weather`.

Any other column is passed to ``make_circuit`` as it is. A step whose
``irradiance`` and ``poa_global`` are all zero (or below) is dark: it gives no
power and is not solved. Steps whose rows agree in every column but ``time``
are computed once (``dedupe=False`` turns that off, for a ``make_circuit``
that reads the time). A step that fails is reported with its time and its
error; the totals cover the others, with a warning (:class:`StepsFailedWarning`);
when no step could be solved, :func:`energy_yield` raises RuntimeError.

Besides the energy, the totals give the system's STC power (``kWp``), the
plane-of-array insolation, the specific yield (kWh/kWp) and the performance
ratio (specific yield over the insolation in kWh/m²). Every solved step can
be kept in a checkpoint file as it arrives (``checkpoint=``), from which a
stopped run goes on.
"""

from __future__ import annotations

import hashlib
import math
import pickle
import warnings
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
    poa_global_W_m2: float = math.nan
    cell_temperature_mean_C: float = math.nan
    cell_temperature_max_C: float = math.nan

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class EnergyYield:
    """The steps of an energy run and their totals.

    Energies are sums over the steps that did not fail (each times its
    ``hours``); ``failed`` lists the others.

    Attributes
    ----------
    steps : list of EnergyStep
        One per row of the weather table, in its order.
    hot_threshold_W : float
        A step counts towards ``hot_hours`` when its hottest cell dissipates
        more than this (W).
    kWp : float
        The system's power at standard test conditions (1000 W/m², cells at
        25 °C), kW; NaN when unknown.
    resumed : int
        Solved steps read back from a checkpoint instead of computed.
    """

    steps: list[EnergyStep]
    hot_threshold_W: float
    kWp: float = math.nan
    resumed: int = 0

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

    @property
    def poa_insolation_kWh_m2(self) -> float:
        """Plane-of-array irradiation over the steps that did not fail (kWh/m²); NaN when a
        lit step's irradiance is unknown."""
        return float(sum(s.poa_global_W_m2 * s.hours for s in self.steps if s.ok)) / 1000.0

    @property
    def specific_yield_kWh_kWp(self) -> float:
        """Energy per kW of STC power (kWh/kWp); NaN without ``kWp``."""
        return self.energy_kWh / self.kWp if self.kWp > 0 else math.nan

    @property
    def performance_ratio(self) -> float:
        """Specific yield over the plane-of-array insolation in kWh/m² (the hours at 1 kW/m²
        that would give it at STC efficiency): what temperature, low light, mismatch and
        shading left of it. NaN when either is unknown."""
        sun_hours = self.poa_insolation_kWh_m2
        if not sun_hours > 0:
            return math.nan
        return self.specific_yield_kWh_kWp / sun_hours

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
            "resumed_steps": self.resumed,
            "kWp": self.kWp,
            "poa_insolation_kWh_m2": self.poa_insolation_kWh_m2,
            "specific_yield_kWh_kWp": self.specific_yield_kWh_kWp,
            "performance_ratio": self.performance_ratio,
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
    from .untrusted import escape_controls, shorten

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
        return np.asarray(value, dtype=np.float64)
    return value


def _read_csv(path: Path) -> tuple[list[dict[str, Any]], list[int]]:
    from .sweep.tables import read_table
    from .untrusted import escape_controls, shorten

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
                light = light * np.asarray(row["shade"], dtype=np.float64)
                if light.ndim == 0:
                    light = float(light)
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


#: What the weather's columns may hold: the range of plausible values of each (in its unit),
#: and what a value outside it most likely is. Checked once per column, before any step runs.
#: poa_global: a clear-sky plane reaches 1000-1200 W/m², cloud edges briefly 1500-1800.
POA_MAX_W_M2 = 2000.0
#: A column of poa_global whose largest value is at most this looks like kW/m² or suns.
POA_LOOKS_LIKE_KW = 2.0
#: Air and cell temperatures at or above this (°C) are kelvin: 200 K is -73 °C.
KELVIN_FROM = 200.0
TEMP_AIR_RANGE_C = (-90.0, 65.0)
WIND_MAX_M_S = 60.0
#: An irradiance (suns) above this is W/m² in the wrong column.
IRRADIANCE_MAX_SUNS = 3.0


def check_weather(
    rows: list[dict[str, Any]],
    places: Sequence[str] | None = None,
    source: str = "the weather table",
    temperature_C: float | None = None,
) -> None:
    """Check the units of the weather's columns once, before any step runs.

    ``poa_global`` must be in W/m² (a column whose largest value is at most
    ``POA_LOOKS_LIKE_KW`` looks like kW/m² or suns), ``temp_air`` and
    ``temperature_C`` in °C (kelvin is refused with the °C value), wind in
    m/s, ``irradiance`` in suns and ``shade`` a share (0 to 1) of
    ``poa_global``. A lit row with ``poa_global`` needs a temperature: a
    ``temp_air`` or ``temperature_C`` of its own, or ``temperature_C`` given
    here for every step. Raises ValueError naming the table, the column and
    the row (``places[k]`` says where row ``k`` is).
    """
    from .untrusted import escape_controls, shorten

    if places is None:
        places = [f"row {k + 1}" for k in range(len(rows))]

    def at(name: str, k: int) -> str:
        return f"{source}, column {name}, {places[k]}"

    def values(name: str) -> list[tuple[int, np.ndarray]]:
        out = []
        for k, row in enumerate(rows):
            if name not in row:
                continue
            value = row[name]
            try:
                array = np.asarray(value, dtype=np.float64)
            except (TypeError, ValueError):
                array = np.array(math.nan)
            if not np.all(np.isfinite(array)):
                shown = shorten(escape_controls(repr(value)), 60)
                raise ValueError(f"{at(name, k)}: {name} must be a finite number, got {shown}")
            out.append((k, array))
        return out

    poa = values("poa_global")
    if poa:
        peaks = [float(a.max()) for _, a in poa]
        k_max = poa[int(np.argmax(peaks))][0]
        peak = max(peaks)
        if 0.0 < peak <= POA_LOOKS_LIKE_KW:
            raise ValueError(
                f"{at('poa_global', k_max)}: poa_global is in W/m², and its largest value is "
                f"{peak:g}: that is kW/m² or suns; multiply the column by 1000 "
                f"({peak:g} kW/m² is {peak * 1000:g} W/m²)"
            )
        if peak > POA_MAX_W_M2:
            raise ValueError(
                f"{at('poa_global', k_max)}: {peak:g} W/m² is more than a plane of array receives "
                f"(at most about {POA_MAX_W_M2:g} W/m²); poa_global is in W/m²"
            )
    for name in ("temp_air", "temperature_C"):
        for k, a in values(name):
            hot = float(a.max())
            if hot >= KELVIN_FROM:
                raise ValueError(
                    f"{at(name, k)}: {hot:g} looks like kelvin; {name} is in °C: {hot:g} K is "
                    f"{hot - 273.15:.2f} °C (subtract 273.15 from the column)"
                )
            low, high = TEMP_AIR_RANGE_C
            if name == "temp_air" and not (low <= float(a.min()) and hot <= high):
                bad = hot if hot > high else float(a.min())
                raise ValueError(
                    f"{at(name, k)}: an air temperature of {bad:g} °C is out of the range of "
                    f"weather ({low:g} to {high:g} °C); temp_air is in °C"
                )
    for k, a in values("wind_speed"):
        if float(a.min()) < 0.0 or float(a.max()) > WIND_MAX_M_S:
            bad = float(a.min()) if float(a.min()) < 0 else float(a.max())
            raise ValueError(
                f"{at('wind_speed', k)}: a wind speed of {bad:g} m/s is out of range "
                f"(0 to {WIND_MAX_M_S:g} m/s); wind_speed is in m/s (km/h / 3.6)"
            )
    for k, a in values("irradiance"):
        if float(a.max()) > IRRADIANCE_MAX_SUNS:
            top = float(a.max())
            raise ValueError(
                f"{at('irradiance', k)}: irradiance is in suns (1 sun = 1000 W/m²), and {top:g} "
                f"looks like W/m² ({top / 1000:g} suns); divide by 1000, or name the column "
                "poa_global (W/m²)"
            )
    for k, a in values("shade"):
        row = rows[k]
        if "poa_global" not in row:
            raise ValueError(
                f"{at('shade', k)}: shade is a share of the plane-of-array light, and this row "
                "has no poa_global (W/m²) to share; give poa_global, or the light itself as "
                "irradiance (suns)"
            )
        if "irradiance" in row:
            raise ValueError(
                f"{at('shade', k)}: the row gives both shade (relative to poa_global) and "
                "irradiance (absolute, suns): give one of them"
            )
        if float(a.min()) < 0.0 or float(a.max()) > 1.0:
            raise ValueError(
                f"{at('shade', k)}: shade is the share of the plane-of-array light a cell "
                f"receives, from 0 (none) to 1 (all of it), got {float(a.min()):g} to "
                f"{float(a.max()):g}"
            )
    if temperature_C is not None:
        if (
            isinstance(temperature_C, bool)
            or not isinstance(temperature_C, (int, float))
            or not math.isfinite(temperature_C)
        ):
            raise ValueError(f"temperature_C must be a number of °C, got {temperature_C!r}")
        if temperature_C >= KELVIN_FROM:
            raise ValueError(
                f"temperature_C={temperature_C:g} looks like kelvin; it is in °C: "
                f"{temperature_C:g} K is {temperature_C - 273.15:.2f} °C"
            )
        return
    for k, row in enumerate(rows):
        if (
            "poa_global" in row
            and "temperature_C" not in row
            and "temp_air" not in row
            and not is_dark(row)
        ):
            raise ValueError(
                f"{source}, {places[k]}: poa_global gives the light but the row has no temperature; "
                "add a temp_air column (air, °C: the cell temperature then comes from pvlib's SAPM "
                "model) or a temperature_C column (cell, °C), or give one cell temperature for "
                "every step (energy_yield(..., temperature_C=25.0); --temperature-C on the "
                "command line)"
            )
    if any("ghi" in row for row in rows) and not any(
        name in row for row in rows for name in LIGHT_COLUMNS
    ):
        raise ValueError(
            f"{source} gives ghi, dni and dhi but no plane-of-array irradiance: turn them into "
            "poa_global and cell temperatures with Orrelum.energy.pvlib_weather(data, metadata, "
            "surface_tilt=..., surface_azimuth=...)"
        )


def pvlib_weather(
    data: Any,
    metadata: Mapping[str, Any] | None = None,
    *,
    surface_tilt: float,
    surface_azimuth: float,
    latitude: float | None = None,
    longitude: float | None = None,
    altitude: float | None = None,
    albedo: float | None = None,
    transposition: str = "haydavies",
    temperature_model: str = "open_rack_glass_glass",
    label: str = "right",
    year: int | None = None,
) -> Any:
    """Plane-of-array irradiance and cell temperatures from horizontal weather, through pvlib.

    One call turns what ``pvlib.iotools`` reads (TMY3, EPW, PVGIS, ...:
    ``ghi``, ``dni``, ``dhi``, ``temp_air``, ``wind_speed``, in W/m², °C and
    m/s) into the weather of :func:`energy_yield`: pvlib's solar position
    (``Location.get_solarposition``), the transposition to the plane
    (``irradiance.get_total_irradiance`` with ``transposition``, the
    extraterrestrial irradiance and the relative air mass) and the SAPM cell
    temperature (``temperature.sapm_cell`` with ``temperature_model``).

    Parameters
    ----------
    data : DataFrame or tuple
        A reader's DataFrame (a DatetimeIndex, with a time zone), or the
        tuple the reader returns: ``pvlib_weather(*read_epw(path), ...)``
        and ``pvlib_weather(read_tmy3(path), ...)`` both work.
    metadata : mapping, optional
        The reader's metadata: ``latitude``, ``longitude`` and ``altitude``
        come from it when not given.
    surface_tilt, surface_azimuth : float
        The plane's tilt from horizontal and its azimuth (degrees, clockwise
        from north: 180 faces south).
    latitude, longitude, altitude : float, optional
        Degrees north and east, metres above sea level.
    albedo : float, optional
        Ground reflectance for the ground-reflected part (default: the
        data's ``albedo`` column where it has one, as TMY3 does, else 0.25).
    label : {"right", "left", "center"}
        Where a timestamp sits in its interval: TMY3 and EPW label the end of
        each hour ("right"), so the sun is placed half an interval earlier.
    year : int, optional
        Typical-year files put each month of a different year; their times
        are moved onto one year (by default the first row's) so that they
        follow each other.

    Returns
    -------
    DataFrame
        Indexed by time: ``poa_global`` (W/m²), ``temp_air`` (°C),
        ``wind_speed`` (m/s) and ``temperature_C`` (cell, °C).
    """
    try:
        import pandas as pd
        import pvlib
    except ImportError:
        raise ImportError(
            "pvlib_weather needs pvlib and pandas: pip install pvlib pandas (in a checkout of Orrelum: pip install '.[pvlib]')"
        ) from None
    if isinstance(data, tuple):
        data, *rest = data
        if metadata is None and rest and isinstance(rest[-1], Mapping):
            metadata = rest[-1]
    meta = dict(metadata or {})
    lat = latitude if latitude is not None else meta.get("latitude")
    lon = longitude if longitude is not None else meta.get("longitude")
    alt = altitude if altitude is not None else meta.get("altitude", 0.0)
    if lat is None or lon is None:
        raise ValueError(
            "pvlib_weather needs the site: give latitude= and longitude=, or the reader's metadata"
        )
    missing = [c for c in ("ghi", "dni", "dhi", "temp_air") if c not in data.columns]
    if missing:
        raise ValueError(
            f"pvlib_weather needs the columns ghi, dni, dhi and temp_air (pvlib's names: read with "
            f"map_variables=True); missing: {', '.join(missing)}"
        )
    if label not in ("right", "left", "center"):
        raise ValueError(f"label must be 'right', 'left' or 'center', got {label!r}")
    frame = data.copy()
    index = pd.DatetimeIndex(frame.index)
    if not index.is_monotonic_increasing:
        index = _one_year(index, year)
        frame.index = index
    step = pd.Series(index).diff().median() if len(index) > 1 else pd.Timedelta(hours=1)
    shift = {"right": -step / 2, "left": step / 2, "center": pd.Timedelta(0)}[label]
    site = pvlib.location.Location(float(lat), float(lon), altitude=float(alt or 0.0))
    sun = site.get_solarposition(index + shift)
    sun.index = index
    poa = pvlib.irradiance.get_total_irradiance(
        surface_tilt,
        surface_azimuth,
        sun["apparent_zenith"],
        sun["azimuth"],
        frame["dni"],
        frame["ghi"],
        frame["dhi"],
        dni_extra=pvlib.irradiance.get_extra_radiation(index),
        airmass=pvlib.atmosphere.get_relative_airmass(sun["apparent_zenith"]),
        albedo=albedo
        if albedo is not None
        else (frame["albedo"].fillna(0.25) if "albedo" in frame.columns else 0.25),
        model=transposition,
    )
    poa_global = poa["poa_global"].fillna(0.0).clip(lower=0.0)
    wind = (
        frame["wind_speed"]
        if "wind_speed" in frame.columns
        else pd.Series(DEFAULT_WIND_SPEED, index=index)
    )
    models = pvlib.temperature.TEMPERATURE_MODEL_PARAMETERS["sapm"]
    if temperature_model not in models:
        raise ValueError(
            f"unknown temperature model {temperature_model!r}; pvlib's SAPM has {sorted(models)}"
        )
    cell = pvlib.temperature.sapm_cell(
        poa_global, frame["temp_air"], wind, **models[temperature_model]
    )
    return pd.DataFrame(
        {
            "poa_global": poa_global.astype(float),
            "temp_air": frame["temp_air"].astype(float),
            "wind_speed": wind.astype(float),
            "temperature_C": cell.astype(float),
        },
        index=index,
    )


def _one_year(index: Any, year: int | None) -> Any:
    """The times of a typical-year file (months of different years) on one year, in order."""
    import pandas as pd

    year = int(index[0].year if year is None else year)
    moved = []
    for t in index:
        try:
            moved.append(t.replace(year=year))
        except ValueError:  # 29 February of a leap year onto a common one
            moved.append(t.replace(year=year, day=28))
    out = pd.DatetimeIndex(moved)
    # The last hour of 31 December, labelled 00:00 of 1 January, belongs after the others.
    values = list(out)
    for k in range(1, len(values)):
        if values[k] <= values[k - 1]:
            values[k] = values[k] + pd.DateOffset(years=1)
    return pd.DatetimeIndex(values)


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


def step_measures(root: Any) -> dict[str, Any]:
    """What an energy step reads off its circuit on the worker: each module's own maximum
    power (``modules_W``, see :func:`module_powers`), the mean and the highest cell
    temperature (°C) and the brightest cell's irradiance (suns) over the cells that record
    them (None when none does)."""
    from .components import CellString

    temps = []
    light = []
    stack = [root]
    while stack:
        node = stack.pop()
        if isinstance(node, CellString):
            # A string's cells are rows of arrays, not nodes: read their conditions whole.
            g, t = node.records.conditions(node.n_cells)
            temps.extend(float(x) for x in t[np.isfinite(t)])
            light.extend(float(x) for x in g[np.isfinite(g)])
            continue
        if getattr(node, "kind", None) == "cell":
            t = getattr(node, "temperature_C", None)
            g = getattr(node, "irradiance", None)
            if isinstance(t, (int, float)) and math.isfinite(t):
                temps.append(float(t))
            if isinstance(g, (int, float)) and math.isfinite(g):
                light.append(float(g))
            continue
        stack.extend(node.children)
    return {
        "modules_W": list(module_powers(root)),
        "cell_T_mean_C": float(np.mean(temps)) if temps else None,
        "cell_T_max_C": max(temps) if temps else None,
        "cell_G_max": max(light) if light else None,
    }


class StepsFailedWarning(RuntimeWarning):
    """Some steps of an energy run failed: the totals cover the others."""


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
    temperature_C: float | None = None,
    dedupe: bool = True,
    kWp: float | None = None,
    checkpoint: str | Path | None = None,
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
        step's row (a dict of its columns, ``time`` included). It may be
        defined anywhere: a module, a script, a notebook cell (it travels to
        the worker processes by value).
    weather : DataFrame, tuple, str, Path or list of mapping
        The steps (see :func:`read_weather`; :func:`pvlib_weather` turns
        horizontal weather into plane-of-array weather). Units are checked
        once, before any step runs (:func:`check_weather`).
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
    temperature_C : float, optional
        Cell temperature (°C) of every step whose row has neither
        ``temperature_C`` nor ``temp_air``. Without it, a row that gives
        ``poa_global`` and no temperature is refused.
    dedupe : bool
        Compute steps whose rows agree in every column but ``time`` once.
    kWp : float, optional
        The system's power at STC (kW). By default the circuit of the first
        lit row with its light at 1 sun (``irradiance`` 1 everywhere,
        ``poa_global`` 1000 W/m², no ``shade``) and its cells at 25 °C,
        operated at its maximum power point here; give it when
        ``make_circuit`` takes its light from other columns.
    checkpoint : str or Path, optional
        A file that keeps every solved step as it arrives (see
        :func:`Orrelum.sweep`); run again with the same file and the steps
        recorded there are read back (``EnergyYield.resumed`` counts them).
        A file of another run (other weather, another circuit) is refused.
    max_workers, chunksize, progress, timeout
        As for :func:`Orrelum.sweep` (its progress bar counts the steps solved).

    Raises
    ------
    RuntimeError
        When no step could be solved (quoting the first step's error). When
        only some failed, the totals cover the others and a
        :class:`StepsFailedWarning` (a RuntimeWarning) says how many failed.
    """
    result = run_energy(
        make_circuit,
        weather,
        client=client,
        step_hours=step_hours,
        hot_threshold_W=hot_threshold_W,
        top=top,
        refine=refine,
        temperature_model=temperature_model,
        temperature_C=temperature_C,
        dedupe=dedupe,
        kWp=kWp,
        checkpoint=checkpoint,
        max_workers=max_workers,
        chunksize=chunksize,
        progress=progress,
        timeout=timeout,
    )
    failed = result.failed
    if failed:
        lit = sum(1 for s in result.steps if not s.dark)
        if len(failed) == lit:
            raise RuntimeError(
                f"none of the {lit} lit steps could be solved; the first error: {failed[0].error}"
            )
        warnings.warn(
            f"{len(failed)} of {lit} lit steps failed and are left out of the totals; the first: "
            f"{failed[0].error}",
            StepsFailedWarning,
            stacklevel=2,
        )
    return result


def stc_row(row: Mapping[str, Any]) -> dict[str, Any]:
    """``row`` at standard test conditions: its light at 1 sun (``irradiance`` 1 everywhere,
    ``poa_global`` 1000 W/m², ``shade`` dropped) and its cells at 25 °C."""
    out = {k: v for k, v in row.items() if k not in ("shade", "temp_air", "wind_speed")}
    irr = row.get("irradiance", 1.0)
    out["irradiance"] = np.ones_like(irr, dtype=np.float64) if np.ndim(irr) else 1.0
    t = row.get("temperature_C", 25.0)
    out["temperature_C"] = np.full_like(t, 25.0, dtype=np.float64) if np.ndim(t) else 25.0
    if "poa_global" in row:
        out["poa_global"] = 1000.0
    return out


def run_energy(
    make_circuit: Callable[[Mapping[str, Any]], Any],
    weather: Any,
    *,
    client: Any = None,
    step_hours: float | None = None,
    hot_threshold_W: float = 10.0,
    top: int = 5,
    refine: bool = True,
    temperature_model: str = "open_rack_glass_glass",
    temperature_C: float | None = None,
    dedupe: bool = True,
    kWp: float | None = None,
    checkpoint: str | Path | None = None,
    max_workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
    timeout: float | None = None,
    source: str | None = None,
) -> EnergyYield:
    """:func:`energy_yield` without its verdict on failed steps (the command line gives its own)."""
    from .sweep.api import run
    from .sweep.cases import make_options
    from .untrusted import escape_controls, shorten

    if (
        isinstance(hot_threshold_W, bool)
        or not isinstance(hot_threshold_W, (int, float))
        or not math.isfinite(hot_threshold_W)
    ):
        raise ValueError(
            f"hot_threshold_W must be a finite number of watts, got {hot_threshold_W!r}"
        )
    if kWp is not None and (
        isinstance(kWp, bool)
        or not isinstance(kWp, (int, float))
        or not (kWp > 0 or math.isnan(kWp))
    ):
        raise ValueError(f"kWp must be a positive number of kW, got {kWp!r}")
    rows, places, name = _weather(weather)
    check_weather(rows, places, source or name, temperature_C)
    hours = step_hours_of([r["time"] for r in rows], step_hours)
    complete_rows(rows, temperature_model, temperature_C)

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

    options = make_options("mpp", refine, False, True, top, step_measures)
    results, resumed = (
        run(
            make_circuit,
            [rows[k] for k in solve],
            options,
            client=client,
            max_workers=max_workers,
            chunksize=chunksize,
            progress=progress,
            timeout=timeout,
            checkpoint=checkpoint,
            kind="energy",
            desc="Solving steps",
            label=lambda i: f"the step at {rows[solve[i]]['time']}",
        )
        if solve
        else ([], 0)
    )
    by_row = dict(zip(solve, results))

    steps = []
    nan = math.nan
    for k, row in enumerate(rows):
        when, h = row["time"], float(hours[k])
        src = owner[k]
        poa = _row_poa(row)
        t_mean, t_max = _row_temperatures(row)
        if src is None:
            steps.append(
                EnergyStep(
                    k,
                    when,
                    h,
                    0.0,
                    nan,
                    nan,
                    0.0,
                    0.0,
                    0,
                    "",
                    0.0,
                    (),
                    True,
                    None,
                    poa_global_W_m2=0.0 if math.isnan(poa) else poa,
                    cell_temperature_mean_C=t_mean,
                    cell_temperature_max_C=t_max,
                )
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
                    poa,
                    t_mean,
                    t_max,
                )
            )
            continue
        fom = r.fom
        Pmp = 0.0 if fom is None else float(fom.Pmp)
        Vmp = nan if fom is None else float(fom.Vmp)
        Imp = nan if fom is None else float(fom.Imp)
        measured = r.measured if isinstance(r.measured, Mapping) else {}
        modules = measured.get("modules_W") or []
        P_free = float(sum(modules)) if modules else Pmp
        if math.isnan(poa) and measured.get("cell_G_max") is not None:
            poa = 1000.0 * float(measured["cell_G_max"])
        if measured.get("cell_T_mean_C") is not None:
            t_mean = float(measured["cell_T_mean_C"])
            t_max = float(measured["cell_T_max_C"])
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
                poa,
                t_mean,
                t_max,
            )
        )
    if kWp is None:
        # Nothing was solved: no power to rate against, and the verdict says why.
        solved = [k for k in solve if by_row[k].ok]
        kWp = _stc_kWp(make_circuit, rows, solved, refine) if solved else math.nan
    return EnergyYield(steps, float(hot_threshold_W), float(kWp), resumed)


def _row_poa(row: Mapping[str, Any]) -> float:
    if "poa_global" in row:
        try:
            return float(row["poa_global"])
        except (TypeError, ValueError):
            return math.nan
    return math.nan


def _row_temperatures(row: Mapping[str, Any]) -> tuple[float, float]:
    try:
        t = np.asarray(row["temperature_C"], dtype=np.float64)
    except (KeyError, TypeError, ValueError):
        return math.nan, math.nan
    if t.size == 0:
        return math.nan, math.nan
    return float(t.mean()), float(t.max())


def _stc_kWp(
    make_circuit: Callable[[Mapping[str, Any]], Any],
    rows: list[dict[str, Any]],
    solve: list[int],
    refine: bool,
) -> float:
    """The STC power of the first lit row's circuit (kW); NaN, with a warning, when it fails."""
    from .sweep import run_case

    if not solve:
        return math.nan
    r = run_case(stc_row(rows[solve[0]]), make_circuit, operating_point="mpp", refine=refine)
    if not r.ok or r.fom is None:
        warnings.warn(
            "the system's STC power could not be found (make_circuit at 1 sun and 25 °C: "
            f"{r.error or r.note}); give kWp= for the specific yield and the performance ratio",
            RuntimeWarning,
            stacklevel=3,
        )
        return math.nan
    return float(r.fom.Pmp) / 1000.0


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
    "poa_global_W_m2",
    "cell_temperature_mean_C",
    "cell_temperature_max_C",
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
        _num(s.poa_global_W_m2),
        _num(s.cell_temperature_mean_C),
        _num(s.cell_temperature_max_C),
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
        f"kWp (power at STC): {_shown(t['kWp'], '.6g')}",
        f"poa_insolation_kWh_m2: {_shown(t['poa_insolation_kWh_m2'], '.6g')}",
        f"specific_yield_kWh_kWp: {_shown(t['specific_yield_kWh_kWp'], '.6g')}",
        f"performance_ratio: {_shown(t['performance_ratio'], '.4f')}",
    ]
    if t["resumed_steps"]:
        lines.append(f"{t['resumed_steps']} solved steps were read back from the checkpoint")
    if t["failed_steps"]:
        lines.append(f"the {t['failed_steps']} failed steps are left out of these totals")
    return "\n".join(lines)


def _shown(x: float, number_format: str) -> str:
    return "unknown" if not math.isfinite(x) else format(x, number_format)


__all__ = [
    "EnergyStep",
    "EnergyYield",
    "StepsFailedWarning",
    "check_weather",
    "complete_rows",
    "energy_yield",
    "format_totals",
    "is_dark",
    "module_powers",
    "modules_of",
    "plot_energy",
    "pvlib_weather",
    "read_weather",
    "row_key",
    "run_energy",
    "stc_row",
    "step_hours_of",
    "step_measures",
    "write_steps_csv",
]
