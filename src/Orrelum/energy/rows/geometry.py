"""Rows of modules on the ground: the light of every cell, step by step.

Geometry (two-dimensional, as pvlib's row models are): the rows are
infinitely long, so every module of a row sees the same shadow band. Real
rows end, and their last modules are lit from the side at oblique sun; that
is left out (a row's end modules get at least the light given here). The band a row casts on
the one behind is pvlib's :func:`pvlib.shading.shaded_fraction1d`; it rises
from the lower edge of the shaded row. A cell inside the band loses its beam
light (pvlib's ``poa_direct``), a cell partly inside it the
shaded share of its area; the sky diffuse light of a cell in a shaded row is
reduced by the row in front, which hides the sky below
:func:`pvlib.shading.masking_angle` at the cell's height (isotropic sky: the
part of the plane's view of the sky that remains, ``(1 + cos(β + ψ)) /
(1 + cos β)``; the circumsolar part of pvlib's sky diffuse light is masked with it, not
shaded with the beam); the ground-reflected light stays. The front row (for
trackers, the row on the sun's side) has nothing in front: it is neither
shaded nor masked.

Modules on a row: ``portrait`` puts a module's long side (the rows of its
layout, row 0 at the top) up the slope; ``landscape`` puts its columns up
the slope, column 0 at the bottom. With ``modules_high=2`` the first module
of each pair sits at the bottom. For single-axis trackers "up" is the edge
that is higher when the tracker faces west (positive rotation); rows are
numbered from the east then.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ...devices import layout as _layout

__all__ = ["CELL_SIZE_M", "RowSystem"]

#: Side of a full cell (m): M10, 182 mm. A half cell is half as high.
CELL_SIZE_M = 0.182


def _pvlib() -> Any:
    try:
        import pvlib
    except ImportError:
        raise ImportError(
            "Orrelum.rows needs pvlib and pandas: pip install 'Orrelum[pvlib]'"
        ) from None
    return pvlib


@dataclass
class RowSystem:
    """Rows of modules, fixed or on single-axis trackers, and how they are wired.

    Parameters
    ----------
    module : CellParameters, str, mapping or pandas.Series
        The cell of :func:`Orrelum.devices.module` (``CellParameters`` or a
        preset name), or a row of pvlib's CEC module table (built with
        :func:`Orrelum.devices.module_from_cec` at every step's light and
        temperature; needs ``cells_per_substring``/``substrings`` when the
        record's cell count is not a common format).
    rows : int
        Number of rows (front row first; for trackers, from the east).
    modules_per_row : int
        Modules along one row (per level when ``modules_high`` is 2).
    latitude, longitude : float
        Site, degrees north and east; ``altitude`` in metres.
    tilt, azimuth : float
        Fixed rows: tilt from horizontal and azimuth (degrees, 180 = south).
    tracker : bool
        Single-axis trackers (horizontal axis along ``axis_azimuth``,
        default 180: north-south), turning up to ``max_angle`` degrees, with
        or without ``backtrack``.
    gcr : float, optional
        Ground coverage ratio (collector width over pitch); or give ``pitch`` (m).
    orientation : {"portrait", "landscape"}
    modules_high : {1, 2}
        Modules stacked up the slope.
    cells_per_substring, substrings, half_cut, layout
        The module's format and layout, as :func:`Orrelum.devices.module` takes them.
    modules_per_string : int, optional
        Modules in series per string, counted row by row (along the row,
        bottom level first); by default one string per row. All strings feed
        one inverter input in parallel.
    cell_size_m : float
        Side of a full cell (m): sets the module's size and the collector width.
    albedo : float
        Ground reflectance.
    transposition : str
        pvlib's sky diffuse model for the plane (``get_total_irradiance``).
    sky_masking : bool
        Reduce the sky diffuse light of shaded rows by the row in front.
    """

    module: Any = "PERC"
    rows: int = 3
    modules_per_row: int = 1
    latitude: float = 50.0
    longitude: float = 0.0
    altitude: float = 0.0
    tilt: float = 30.0
    azimuth: float = 180.0
    tracker: bool = False
    axis_azimuth: float = 180.0
    max_angle: float = 60.0
    backtrack: bool = True
    gcr: float | None = None
    pitch: float | None = None
    orientation: str = "portrait"
    modules_high: int = 1
    cells_per_substring: Any = 20
    substrings: int | None = None
    half_cut: bool = False
    layout: Any = None
    modules_per_string: int | None = None
    cell_size_m: float = CELL_SIZE_M
    albedo: float = 0.25
    transposition: str = "haydavies"
    sky_masking: bool = True
    temperature_model: str = "open_rack_glass_glass"
    _cells: Any = field(default=None, init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if self.orientation not in ("portrait", "landscape"):
            raise ValueError(f"orientation is 'portrait' or 'landscape', got {self.orientation!r}")
        if self.modules_high not in (1, 2):
            raise ValueError(f"modules_high is 1 or 2, got {self.modules_high!r}")
        for name in ("rows", "modules_per_row"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
        if (self.gcr is None) == (self.pitch is None):
            raise ValueError(
                "give either gcr= (collector width over pitch) or pitch= (m), not both"
            )
        if self.gcr is not None and not 0 < self.gcr < 1:
            raise ValueError(f"gcr is a ratio between 0 and 1 (exclusive), got {self.gcr!r}")
        if self.pitch is not None and not self.pitch >= self.collector_width_m:
            raise ValueError(
                f"pitch {self.pitch!r} m is shorter than the collector width "
                f"{self.collector_width_m:.3f} m: the rows would overlap"
            )
        n = self.n_modules
        per = self.modules_per_string or self.modules_per_row * self.modules_high
        if per < 1 or n % per:
            raise ValueError(
                f"{n} modules cannot be wired into strings of {per}: give modules_per_string "
                f"dividing {n}"
            )

    # -- sizes ------------------------------------------------------------------
    @property
    def module_layout(self) -> _layout.Layout:
        counts = _layout.substring_counts(self.cells_per_substring, self.substrings)
        return _layout.resolve(self.layout, counts, None, self.half_cut)

    @property
    def module_size_m(self) -> tuple[float, float]:
        """(height, width) of a module in metres, as its layout is drawn."""
        lay = self.module_layout
        h = self.cell_size_m / (2 if self.half_cut else 1)
        return lay.rows * h, lay.columns * self.cell_size_m

    @property
    def collector_width_m(self) -> float:
        """Width of a row up the slope (m)."""
        h, w = self.module_size_m
        return self.modules_high * (h if self.orientation == "portrait" else w)

    @property
    def pitch_m(self) -> float:
        return float(self.pitch) if self.pitch is not None else self.collector_width_m / self.gcr

    @property
    def ground_coverage(self) -> float:
        return self.collector_width_m / self.pitch_m

    @property
    def modules_per_level(self) -> int:
        return self.modules_per_row

    @property
    def n_modules(self) -> int:
        return self.rows * self.modules_per_row * self.modules_high

    @property
    def n_cells(self) -> int:
        return self.module_layout.n_cells

    @property
    def strings(self) -> list[list[int]]:
        """Module indices (row by row) of each string."""
        per = self.modules_per_string or self.modules_per_row * self.modules_high
        return [list(range(k, k + per)) for k in range(0, self.n_modules, per)]

    def cell_spans(self) -> np.ndarray:
        """Lower and upper edge of every cell of one row (fractions of the collector width
        from its lower edge), shape (modules of a row, cells, 2), modules in wiring order."""
        lay = self.module_layout
        pos = lay.positions
        if self.orientation == "portrait":
            lo = (lay.rows - 1 - pos[:, 0]) / lay.rows
            size = 1.0 / lay.rows
        else:
            lo = pos[:, 1] / lay.columns
            size = 1.0 / lay.columns
        out = []
        for _along in range(self.modules_per_row):
            for level in range(self.modules_high):
                a = (level + lo) / self.modules_high
                out.append(np.column_stack([a, a + size / self.modules_high]))
        # Wiring order along the row: position by position, bottom level first.
        return np.array(out)

    # -- the sky ------------------------------------------------------------------
    def sun_and_plane(self, weather: Any, label: str = "right") -> Any:
        """Solar position, the plane's orientation and its light components for every step.

        ``weather`` is horizontal weather (``ghi``, ``dni``, ``dhi`` in W/m², ``temp_air`` in
        °C, optional ``wind_speed``; a DatetimeIndex with a time zone). Returns a DataFrame:
        ``zenith``, ``sun_azimuth``, ``surface_tilt``, ``surface_azimuth``, ``rotation`` (the
        right-handed rotation about the row axis, degrees), ``beam``, ``sky``, ``ground``
        (W/m², on the unshaded plane), ``shaded_fraction`` (of the collector width),
        ``temperature_C`` (SAPM cell temperature of the unshaded plane).
        """
        pvlib = _pvlib()
        import pandas as pd

        missing = [c for c in ("ghi", "dni", "dhi", "temp_air") if c not in weather.columns]
        if missing:
            raise ValueError(
                "rows need horizontal weather with the columns ghi, dni, dhi and temp_air "
                f"(pvlib's names); missing: {', '.join(missing)}"
            )
        index = pd.DatetimeIndex(weather.index)
        step = pd.Series(index).diff().median() if len(index) > 1 else pd.Timedelta(hours=1)
        shift = {"right": -step / 2, "left": step / 2, "center": pd.Timedelta(0)}[label]
        site = pvlib.location.Location(self.latitude, self.longitude, altitude=self.altitude)
        sun = site.get_solarposition(index + shift)
        sun.index = index
        zen, az = sun["apparent_zenith"], sun["azimuth"]
        if self.tracker:
            tr = pvlib.tracking.singleaxis(
                zen, az, axis_azimuth=self.axis_azimuth, max_angle=self.max_angle,
                backtrack=self.backtrack, gcr=self.ground_coverage,
            )  # fmt: skip
            rotation = tr["tracker_theta"].fillna(0.0)
            tilt = tr["surface_tilt"].fillna(0.0)
            surf_az = tr["surface_azimuth"].fillna(self.axis_azimuth + 90.0)
            axis_az = self.axis_azimuth
        else:
            rotation = pd.Series(float(self.tilt), index=index)
            tilt = rotation.copy()
            surf_az = pd.Series(float(self.azimuth), index=index)
            axis_az = self.azimuth - 90.0
        poa = pvlib.irradiance.get_total_irradiance(
            tilt, surf_az, zen, az, weather["dni"], weather["ghi"], weather["dhi"],
            dni_extra=pvlib.irradiance.get_extra_radiation(index),
            airmass=pvlib.atmosphere.get_relative_airmass(zen),
            albedo=self.albedo, model=self.transposition,
        )  # fmt: skip
        up = zen < 90.0
        sf = pvlib.shading.shaded_fraction1d(
            zen.where(up, 0.0), az, axis_az, rotation,
            collector_width=self.collector_width_m, pitch=self.pitch_m,
        )  # fmt: skip
        sf = pd.Series(np.clip(np.nan_to_num(np.asarray(sf, dtype=float)), 0.0, 1.0), index=index)
        if self.rows == 1:
            sf[:] = 0.0  # no row to cast it
        poa_global = poa["poa_global"].fillna(0.0).clip(lower=0.0)
        wind = weather["wind_speed"] if "wind_speed" in weather.columns else 1.0
        params = pvlib.temperature.TEMPERATURE_MODEL_PARAMETERS["sapm"][self.temperature_model]
        cell_T = pvlib.temperature.sapm_cell(poa_global, weather["temp_air"], wind, **params)
        frame = pd.DataFrame(
            {
                "zenith": zen, "sun_azimuth": az, "surface_tilt": tilt,
                "surface_azimuth": surf_az, "rotation": rotation,
                "beam": poa["poa_direct"].fillna(0.0).clip(lower=0.0),
                "sky": poa["poa_sky_diffuse"].fillna(0.0).clip(lower=0.0),
                "ground": poa["poa_ground_diffuse"].fillna(0.0).clip(lower=0.0),
                "shaded_fraction": sf.where(up, 0.0), "temperature_C": cell_T.astype(float),
            },
            index=index,
        )  # fmt: skip
        return frame

    def cell_light(self, step: Mapping[str, float], *, rows_in_front: bool = True) -> np.ndarray:
        """Every cell's plane-of-array light (W/m²) at one step of :meth:`sun_and_plane`,
        shape (rows, modules of a row, cells); ``rows_in_front=False``: no row shades or masks.
        """
        spans = self.cell_spans()  # (modules, cells, 2), from the lower edge
        beam, sky, ground = float(step["beam"]), float(step["sky"]), float(step["ground"])
        flip = (
            self.tracker and float(step["rotation"]) < 0
        )  # facing east: the low edge is the other
        if flip:
            spans = 1.0 - spans[..., ::-1]
        lit = np.full(spans.shape[:2], beam + sky + ground)
        out = np.repeat(lit[None], self.rows, axis=0)
        if not rows_in_front or self.rows == 1:
            return out
        f = float(step["shaded_fraction"])
        share = np.clip((f - spans[..., 0]) / (spans[..., 1] - spans[..., 0]), 0.0, 1.0)
        mask = self._sky_kept(spans.mean(axis=-1), float(step["surface_tilt"]))
        shaded = beam * (1.0 - share) + sky * mask + ground
        front = self.rows - 1 if flip else 0
        for r in range(self.rows):
            if r != front:
                out[r] = shaded
        return out

    def _sky_kept(self, height: np.ndarray, tilt: float) -> np.ndarray:
        """Share of the isotropic sky diffuse light a point at ``height`` (fraction of the
        collector width from its lower edge) keeps behind the row in front."""
        if not self.sky_masking or tilt <= 0.0:
            return np.ones_like(height)
        psi = _pvlib().shading.masking_angle(tilt, self.ground_coverage, height)
        beta = math.radians(tilt)
        return (1.0 + np.cos(beta + np.radians(psi))) / (1.0 + math.cos(beta))
