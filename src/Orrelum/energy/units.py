"""The units of the weather's columns, checked once per column before any step runs."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from .weather import LIGHT_COLUMNS, flat_values, is_dark

__all__ = [
    "IRRADIANCE_MAX_SUNS",
    "KELVIN_FROM",
    "POA_LOOKS_LIKE_KW",
    "POA_MAX_W_M2",
    "TEMP_AIR_RANGE_C",
    "WIND_MAX_M_S",
    "check_weather",
]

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
    if places is None:
        places = [f"row {k + 1}" for k in range(len(rows))]
    columns = _Columns(rows, places, source)
    _check_poa(columns)
    _check_temperatures(columns)
    _check_wind(columns)
    _check_irradiance(columns)
    _check_shade(columns)
    if temperature_C is not None:
        _check_constant_temperature(temperature_C)
        return
    _check_every_lit_row_has_temperature(columns)
    _check_not_horizontal(rows, source)


class _Columns:
    """The weather's rows, where each comes from, and the table's name: for the messages."""

    def __init__(self, rows: list[dict[str, Any]], places: Sequence[str], source: str) -> None:
        self.rows, self.places, self.source = rows, places, source

    def at(self, name: str, k: int) -> str:
        return f"{self.source}, column {name}, {self.places[k]}"

    def values(self, name: str) -> list[tuple[int, np.ndarray]]:
        """Row number and values of every row that has column ``name``, all finite."""
        from ..untrusted import escape_controls, shorten

        out = []
        for k, row in enumerate(self.rows):
            if name not in row:
                continue
            value = row[name]
            try:
                array = flat_values(value)
            except (TypeError, ValueError):
                array = np.array(math.nan)
            if not np.all(np.isfinite(array)):
                shown = shorten(escape_controls(repr(value)), 60)
                raise ValueError(f"{self.at(name, k)}: {name} must be a finite number, got {shown}")
            out.append((k, array))
        return out


def _check_poa(columns: _Columns) -> None:
    poa = columns.values("poa_global")
    if not poa:
        return
    peaks = [float(a.max()) for _, a in poa]
    k_max = poa[int(np.argmax(peaks))][0]
    peak = max(peaks)
    if 0.0 < peak <= POA_LOOKS_LIKE_KW:
        raise ValueError(
            f"{columns.at('poa_global', k_max)}: poa_global is in W/m², and its largest value is "
            f"{peak:g}: that is kW/m² or suns; multiply the column by 1000 "
            f"({peak:g} kW/m² is {peak * 1000:g} W/m²)"
        )
    if peak > POA_MAX_W_M2:
        raise ValueError(
            f"{columns.at('poa_global', k_max)}: {peak:g} W/m² is more than a plane of array "
            f"receives (at most about {POA_MAX_W_M2:g} W/m²); poa_global is in W/m²"
        )


def _check_temperatures(columns: _Columns) -> None:
    for name in ("temp_air", "temperature_C"):
        for k, a in columns.values(name):
            hot = float(a.max())
            if hot >= KELVIN_FROM:
                raise ValueError(
                    f"{columns.at(name, k)}: {hot:g} looks like kelvin; {name} is in °C: {hot:g} K "
                    f"is {hot - 273.15:.2f} °C (subtract 273.15 from the column)"
                )
            low, high = TEMP_AIR_RANGE_C
            if name == "temp_air" and not (low <= float(a.min()) and hot <= high):
                bad = hot if hot > high else float(a.min())
                raise ValueError(
                    f"{columns.at(name, k)}: an air temperature of {bad:g} °C is out of the range "
                    f"of weather ({low:g} to {high:g} °C); temp_air is in °C"
                )


def _check_wind(columns: _Columns) -> None:
    for k, a in columns.values("wind_speed"):
        if float(a.min()) < 0.0 or float(a.max()) > WIND_MAX_M_S:
            bad = float(a.min()) if float(a.min()) < 0 else float(a.max())
            raise ValueError(
                f"{columns.at('wind_speed', k)}: a wind speed of {bad:g} m/s is out of range "
                f"(0 to {WIND_MAX_M_S:g} m/s); wind_speed is in m/s (km/h / 3.6)"
            )


def _check_irradiance(columns: _Columns) -> None:
    for k, a in columns.values("irradiance"):
        if float(a.max()) > IRRADIANCE_MAX_SUNS:
            top = float(a.max())
            raise ValueError(
                f"{columns.at('irradiance', k)}: irradiance is in suns (1 sun = 1000 W/m²), and "
                f"{top:g} looks like W/m² ({top / 1000:g} suns); divide by 1000, or name the column "
                "poa_global (W/m²)"
            )


def _check_shade(columns: _Columns) -> None:
    for k, a in columns.values("shade"):
        row = columns.rows[k]
        at = columns.at("shade", k)
        if "poa_global" not in row:
            raise ValueError(
                f"{at}: shade is a share of the plane-of-array light, and this row has no "
                "poa_global (W/m²) to share; give poa_global, or the light itself as irradiance "
                "(suns)"
            )
        if "irradiance" in row:
            raise ValueError(
                f"{at}: the row gives both shade (relative to poa_global) and irradiance "
                "(absolute, suns): give one of them"
            )
        if float(a.min()) < 0.0 or float(a.max()) > 1.0:
            raise ValueError(
                f"{at}: shade is the share of the plane-of-array light a cell receives, from 0 "
                f"(none) to 1 (all of it), got {float(a.min()):g} to {float(a.max()):g}"
            )


def _check_constant_temperature(temperature_C: Any) -> None:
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


def _check_every_lit_row_has_temperature(columns: _Columns) -> None:
    for k, row in enumerate(columns.rows):
        if (
            "poa_global" in row
            and "temperature_C" not in row
            and "temp_air" not in row
            and not is_dark(row)
        ):
            raise ValueError(
                f"{columns.source}, {columns.places[k]}: poa_global gives the light but the row "
                "has no temperature; add a temp_air column (air, °C: the cell temperature then "
                "comes from pvlib's SAPM model) or a temperature_C column (cell, °C), or give one "
                "cell temperature for every step (energy_yield(..., temperature_C=25.0); "
                "--temperature-C on the command line)"
            )


def _check_not_horizontal(rows: list[dict[str, Any]], source: str) -> None:
    if any("ghi" in row for row in rows) and not any(
        name in row for row in rows for name in LIGHT_COLUMNS
    ):
        raise ValueError(
            f"{source} gives ghi, dni and dhi but no plane-of-array irradiance: turn them into "
            "poa_global and cell temperatures with Orrelum.energy.pvlib_weather(data, metadata, "
            "surface_tilt=..., surface_azimuth=...)"
        )
