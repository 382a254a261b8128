"""Horizontal weather (TMY3, EPW, PVGIS) onto the plane of the array, through pvlib."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .weather import DEFAULT_WIND_SPEED

__all__ = [
    "pvlib_weather",
]


def pvlib_weather(  # long: docstring (the body is short: the steps are below)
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
    site = _site(metadata, latitude, longitude, altitude)
    _check_columns(data, label)
    frame = data.copy()
    index = pd.DatetimeIndex(frame.index)
    if not index.is_monotonic_increasing:
        index = _one_year(index, year)
        frame.index = index
    poa_global = _poa_global(frame, index, site, surface_tilt, surface_azimuth, albedo,
                             transposition, label)  # fmt: skip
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


def _site(
    metadata: Mapping[str, Any] | None,
    latitude: float | None,
    longitude: float | None,
    altitude: float | None,
) -> tuple[Any, Any, Any]:
    """Latitude, longitude (degrees) and altitude (m) of the site: the arguments given, else the
    reader's metadata."""
    meta = dict(metadata or {})
    lat = latitude if latitude is not None else meta.get("latitude")
    lon = longitude if longitude is not None else meta.get("longitude")
    alt = altitude if altitude is not None else meta.get("altitude", 0.0)
    if lat is None or lon is None:
        raise ValueError(
            "pvlib_weather needs the site: give latitude= and longitude=, or the reader's metadata"
        )
    return lat, lon, alt


def _check_columns(data: Any, label: str) -> None:
    missing = [c for c in ("ghi", "dni", "dhi", "temp_air") if c not in data.columns]
    if missing:
        raise ValueError(
            f"pvlib_weather needs the columns ghi, dni, dhi and temp_air (pvlib's names: read with "
            f"map_variables=True); missing: {', '.join(missing)}"
        )
    if label not in ("right", "left", "center"):
        raise ValueError(f"label must be 'right', 'left' or 'center', got {label!r}")


def _poa_global(
    frame: Any,
    index: Any,
    site: tuple[Any, Any, Any],
    surface_tilt: float,
    surface_azimuth: float,
    albedo: float | None,
    transposition: str,
    label: str,
) -> Any:
    """Plane-of-array irradiance (W/m², none below zero) at ``site`` (latitude, longitude,
    altitude), the sun placed where ``label`` says the timestamps sit in their intervals."""
    import pandas as pd
    import pvlib

    lat, lon, alt = site
    location = pvlib.location.Location(float(lat), float(lon), altitude=float(alt or 0.0))
    step = pd.Series(index).diff().median() if len(index) > 1 else pd.Timedelta(hours=1)
    shift = {"right": -step / 2, "left": step / 2, "center": pd.Timedelta(0)}[label]
    sun = location.get_solarposition(index + shift)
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
    return poa["poa_global"].fillna(0.0).clip(lower=0.0)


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
