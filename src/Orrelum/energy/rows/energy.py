"""A year of rows: per-cell light, every step's curve, the inverter, and the losses split.

The chain of losses, each against the one before (kWh):

``no_rows_dc_kWh``
    Every module at its own maximum power point with no row in front (the
    same sun, temperatures and modules; no shadow band, no sky masking).
``shading_loss_kWh``
    What the rows in front take: the modules' own maximum power points
    lose it to the shadow band and the masked sky (their bypass diodes
    included). Beside it, ``martinez_loss_kWh`` and ``linear_loss_kWh`` are
    what pvlib's :func:`pvlib.shading.direct_martinez` and a loss
    proportional to the shaded share of the beam light give on the same steps.
``mismatch_loss_kWh``
    Modules that no longer share one current in a string, strings that no
    longer share one voltage: the sum of the modules' own maxima less the
    system's maximum (``dc_mpp_kWh``, what :func:`Orrelum.energy.energy_yield`
    gives for the same per-cell maps).
``window_loss_kWh``
    The best point inside the inverter's MPPT window and DC current limit,
    below the global maximum.
``trapping_loss_kWh``
    A perturb-and-observe tracker that stays on a local maximum (zero
    without ``tracker=True``).
``clipping_loss_kWh``
    DC power the inverter leaves on the curve to hold its output at ``Paco``.
``inverter_loss_kWh``
    DC in less AC out (Sandia's efficiency); ``ac_kWh`` is what remains.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ..inverter import Inverter, local_maxima
from .geometry import RowSystem

__all__ = ["RowStep", "RowsEnergy", "build_circuit", "energy", "weather_steps"]


def build_circuit(system: RowSystem, row: Mapping[str, Any]) -> Any:
    """The circuit of one step: ``row["irradiance"]`` holds every cell's light (suns) module by
    module (row by row, each in wiring order), ``row["temperature_C"]`` the cells' temperature
    (°C). Strings of modules in series, the strings in parallel."""
    from ... import components

    light = np.asarray(row["irradiance"], dtype=np.float64).reshape(system.n_modules, -1)
    temp = row["temperature_C"]
    modules = [_module(system, light[m], temp, f"module {m + 1}") for m in range(system.n_modules)]
    strings = [
        components.CircuitGroup(
            [modules[m] for m in s], "series", name=f"string {k + 1}", tag="string"
        )
        for k, s in enumerate(system.strings)
    ]
    if len(strings) == 1:
        return strings[0]
    return components.CircuitGroup(strings, "parallel", name="array", tag="array")


def _module(system: RowSystem, light: np.ndarray, temp: Any, name: str) -> Any:
    from ... import devices

    shape = {"half_cut": system.half_cut, "layout": system.layout}
    record = system.module
    if isinstance(record, Mapping) or hasattr(record, "index") and "I_L_ref" in record:
        counts = {
            "cells_per_substring": system.cells_per_substring,
            "substrings": system.substrings,
        }
        return devices.module_from_cec(
            record,
            effective_irradiance=1000.0 * light,
            temp_cell=temp,
            name=name,
            **counts,
            **shape,
        )
    return devices.module(
        record, irradiance=light, temperature_C=temp, name=name,
        cells_per_substring=system.cells_per_substring, substrings=system.substrings, **shape,
    )  # fmt: skip


@dataclass(frozen=True)
class RowStep:
    """One step of a rows run: powers in W, voltages in V (see the module's chain of losses)."""

    time: Any
    hours: float
    shaded_fraction: float
    no_rows_W: float
    modules_W: float
    dc_mpp_W: float
    best_W: float
    tracked_W: float
    dc_W: float
    ac_W: float
    martinez_W: float
    linear_W: float
    operating_V: float
    maxima: tuple[tuple[float, float, float], ...] = ()
    bypass_conducting: int = 0
    error: str | None = None


@dataclass
class RowsEnergy:
    """The steps and totals of :func:`energy` (energies in kWh, see the module's notes)."""

    system: RowSystem
    inverter: Inverter
    steps: list[RowStep]
    weather: Any = None
    kWp: float = math.nan
    sky: Any = field(default=None, repr=False)

    def _sum(self, attr: str) -> float:
        return (
            float(sum(getattr(s, attr) * s.hours for s in self.steps if s.error is None)) / 1000.0
        )

    def _diff(self, a: str, b: str) -> float:
        return self._sum(a) - self._sum(b)

    no_rows_dc_kWh = property(lambda self: self._sum("no_rows_W"))
    modules_kWh = property(lambda self: self._sum("modules_W"))
    dc_mpp_kWh = property(lambda self: self._sum("dc_mpp_W"))
    dc_kWh = property(lambda self: self._sum("dc_W"))
    ac_kWh = property(lambda self: self._sum("ac_W"))
    shading_loss_kWh = property(lambda self: self._diff("no_rows_W", "modules_W"))
    martinez_loss_kWh = property(lambda self: self._diff("no_rows_W", "martinez_W"))
    linear_loss_kWh = property(lambda self: self._diff("no_rows_W", "linear_W"))
    mismatch_loss_kWh = property(lambda self: self._diff("modules_W", "dc_mpp_W"))
    window_loss_kWh = property(lambda self: self._diff("dc_mpp_W", "best_W"))
    trapping_loss_kWh = property(lambda self: self._diff("best_W", "tracked_W"))
    clipping_loss_kWh = property(lambda self: self._diff("tracked_W", "dc_W"))
    inverter_loss_kWh = property(lambda self: self._diff("dc_W", "ac_W"))

    LOSSES = ("shading", "mismatch", "window", "trapping", "clipping", "inverter")

    def totals(self) -> dict[str, float]:
        """Energies and losses (kWh), the shares of the losses in % of ``no_rows_dc_kWh``."""
        out = {"no_rows_dc_kWh": self.no_rows_dc_kWh}
        for name in self.LOSSES:
            out[f"{name}_loss_kWh"] = getattr(self, f"{name}_loss_kWh")
        out.update(
            dc_mpp_kWh=self.dc_mpp_kWh, dc_kWh=self.dc_kWh, ac_kWh=self.ac_kWh,
            martinez_loss_kWh=self.martinez_loss_kWh, linear_loss_kWh=self.linear_loss_kWh,
            kWp=self.kWp, specific_yield_kWh_kWp=self.ac_kWh / self.kWp if self.kWp > 0 else math.nan,
        )  # fmt: skip
        return out

    def to_dataframe(self) -> Any:
        """The steps as a pandas DataFrame indexed by time (``maxima`` as a column of tuples)."""
        import pandas as pd

        names = [f.name for f in dataclasses.fields(RowStep) if f.name != "time"]
        frame = pd.DataFrame({n: [getattr(s, n) for s in self.steps] for n in names})
        frame.index = pd.DatetimeIndex([s.time for s in self.steps], name="time")
        return frame

    def table(self) -> str:
        """The chain of losses as text: each line kWh and % of the energy without rows."""
        ref = self.no_rows_dc_kWh
        lines = [f"{'no row in front (DC)':<28}{ref:12.1f} kWh"]
        for name in self.LOSSES:
            loss = getattr(self, f"{name}_loss_kWh")
            pct = 100 * loss / ref if ref > 0 else math.nan
            lines.append(f"{'  − ' + name:<28}{loss:12.1f} kWh {pct:6.2f} %")
        lines.append(f"{'AC out':<28}{self.ac_kWh:12.1f} kWh")
        for label, loss in (
            ("pvlib Martinez", self.martinez_loss_kWh),
            ("linear", self.linear_loss_kWh),
        ):
            pct = 100 * loss / ref if ref > 0 else math.nan
            lines.append(f"{'  shading, ' + label:<28}{loss:12.1f} kWh {pct:6.2f} %")
        return "\n".join(lines)


def weather_steps(
    system: RowSystem, weather: Any, label: str = "right"
) -> tuple[Any, list[dict[str, Any]]]:
    """The sky of every step (:meth:`RowSystem.sun_and_plane`) and the weather table of
    :func:`Orrelum.energy.energy_yield` it gives: per step ``time``, ``irradiance`` (every
    cell's light in suns, module by module), ``temperature_C`` and ``poa_global`` (the
    unshaded plane, W/m²)."""
    sky = system.sun_and_plane(weather, label)
    steps = []
    for when, s in sky.iterrows():
        light = system.cell_light(s)
        steps.append(
            {
                "time": when,
                "irradiance": (light / 1000.0).reshape(-1),
                "temperature_C": float(s["temperature_C"]),
                "poa_global": float(s["beam"] + s["sky"] + s["ground"]),
            }
        )
    return sky, steps


def _measure(system: RowSystem, root: Any) -> dict[str, Any]:
    from ..measures import module_powers

    return {"modules_W": list(module_powers(root))}


def energy(
    system: RowSystem,
    weather: Any,
    inverter: Inverter | None = None,
    *,
    mppt: str = "best",
    label: str = "right",
    step_hours: float | None = None,
    client: Any = None,
    max_workers: int | None = None,
    progress: bool | None = None,
    refine: bool = True,
    checkpoint: str | Path | None = None,
) -> RowsEnergy:
    """Energy of a row system over a weather table, with its losses split (module notes).

    Parameters
    ----------
    system : RowSystem
    weather : DataFrame
        Horizontal weather with a time-zone-aware DatetimeIndex: ``ghi``,
        ``dni``, ``dhi`` (W/m²), ``temp_air`` (°C), optional ``wind_speed``
        (m/s); e.g. ``Location.get_clearsky`` with ``temp_air`` added.
    inverter : Inverter, optional
        Default: :meth:`Inverter.sized_for` the system's STC power (DC/AC 1.2)
        with a window from 40 % to 110 % of a string's STC maximum-power voltage.
    mppt : {"best", "perturb_observe"}
        "best": every step at the best point inside the window; "perturb_observe":
        a tracker that climbs from the previous step's voltage (and may stay on a
        local maximum).
    label : {"right", "left", "center"}
        Where a timestamp sits in its interval (as :func:`Orrelum.energy.pvlib_weather`);
        instantaneous clear-sky values are "center".
    step_hours : float, optional
        Duration of every step (default: the spacing of the index).
    client, max_workers, progress, refine
        As for :func:`Orrelum.energy.energy_yield`.
    checkpoint : str or Path, optional
        A file that keeps every solved step (its curve included) as it arrives; the same call
        with the same file goes on where a stopped run ended (see :func:`Orrelum.sweep`).
    """
    from ...sweep import sweep
    from ..weather import step_hours_of

    if mppt not in ("best", "perturb_observe"):
        raise ValueError(f"mppt is 'best' or 'perturb_observe', got {mppt!r}")
    tracker = mppt == "perturb_observe"
    sky, rows = weather_steps(system, weather, label)
    hours = step_hours_of([r["time"] for r in rows], step_hours)
    make = functools.partial(build_circuit, system)
    ref_module, kWp, vmp = _reference(system, sky, refine)
    if inverter is None:
        inverter = Inverter.sized_for(kWp, 0.4 * vmp, 1.1 * vmp)
    lit = [k for k, r in enumerate(rows) if r["poa_global"] > 0]
    # Steps under a moving sun hardly repeat, and fingerprinting a plant's circuit to find a
    # repeat costs several times its solution: every step is solved (reuse=False).
    results = sweep(
        make, [rows[k] for k in lit], client=client, operating_point="mpp", refine=refine,
        curves=True, hot_spots=True, top=1, measure=functools.partial(_measure, system),
        max_workers=max_workers, progress=progress, reuse=False, checkpoint=checkpoint,
    )  # fmt: skip
    by_step = dict(zip(lit, results))
    steps = _operated(system, inverter, tracker, sky, rows, hours, ref_module, by_step)
    _verdict(steps, len(lit))
    return RowsEnergy(system, inverter, steps, rows, kWp, sky)


def _operated(
    system: RowSystem,
    inverter: Inverter,
    tracker: bool,
    sky: Any,
    rows: list[dict[str, Any]],
    hours: Any,
    ref_module: Any,
    by_step: dict[int, Any],
) -> list[RowStep]:
    """Every step's curve operated by the inverter, in time order: a tracker holds its voltage
    from one step to the next, and wakes up at the open-circuit end after a dark step."""
    steps: list[RowStep] = []
    held = math.nan
    for k, row in enumerate(rows):
        s = sky.iloc[k]
        r = by_step.get(k)
        no_rows = system.n_modules * ref_module[k]
        if r is None or r.fom is None or r.error is not None:
            held = math.nan  # dark: the tracker wakes up at the open-circuit end next time
            err = None if r is None or r.error is None else r.error
            steps.append(RowStep(row["time"], float(hours[k]), float(s["shaded_fraction"]), no_rows,
                                 *([0.0] * 8), math.nan, error=err))  # fmt: skip
            continue
        op = inverter.operate(r.curve, held if tracker else None)
        tracked = op.P_W if tracker else op.best_W
        v = op.V if tracker else op.best_V
        held = v
        dc = inverter.clip_dc(v, tracked) if tracked > 0 else 0.0
        martinez, linear = _simple_models(system, s, no_rows)
        steps.append(
            RowStep(
                row["time"], float(hours[k]), float(s["shaded_fraction"]), no_rows,
                float(sum(r.measured["modules_W"])), float(r.fom.Pmp), op.best_W, tracked, dc,
                inverter.ac(v, dc), martinez, linear, v,
                tuple((q.V, q.I, q.P) for q in local_maxima(r.curve)),
                r.hot_spots.bypass_conducting if r.hot_spots is not None else 0,
            )
        )  # fmt: skip
    return steps


def _verdict(steps: list[RowStep], lit: int) -> None:
    """Totals over no solved step would be numbers from nothing: refuse them; warn when only
    some steps failed."""
    import warnings

    from ..steps import StepsFailedWarning

    failed = [s for s in steps if s.error is not None]
    if lit == 0:
        raise ValueError("the sun never lights the rows in this weather: no step to solve")
    if len(failed) == lit:
        raise RuntimeError(
            f"none of the {lit} lit steps could be solved; the first error: {failed[0].error}"
        )
    if failed:
        warnings.warn(
            f"{len(failed)} of {lit} lit steps failed and are left out of the totals; the first "
            f"(at {failed[0].time}): {failed[0].error}",
            StepsFailedWarning,
            stacklevel=3,
        )


def _reference(system: RowSystem, sky: Any, refine: bool) -> tuple[list[float], float, float]:
    """One module's maximum power (W) at every step with no row in front (all modules of the
    system see the same then), the system's STC power (kW) and a string's STC voltage (V)."""
    from ... import simulation

    cache: dict[tuple[float, float], float] = {}
    out = []
    n = system.n_cells
    for _, s in sky.iterrows():
        g = float(s["beam"] + s["sky"] + s["ground"])
        key = (round(g, 9), round(float(s["temperature_C"]), 9))
        if g <= 0:
            out.append(0.0)
            continue
        if key not in cache:
            mod = _module(system, np.full(n, g / 1000.0), key[1], "module")
            cache[key] = float(simulation.operate(mod, "mpp", refine=refine).fom.Pmp)
        out.append(cache[key])
    stc = _module(system, np.ones(n), 25.0, "module")
    fom = simulation.operate(stc, "mpp", refine=refine).fom
    per_string = len(system.strings[0])
    return out, system.n_modules * float(fom.Pmp) / 1000.0, per_string * float(fom.Vmp)


def _simple_models(system: RowSystem, s: Any, no_rows_W: float) -> tuple[float, float]:
    """System power (W) by pvlib's Martinez factor and by the linear model: each shaded row
    loses that share of its power without rows in front; the masked sky stays in both."""
    import pvlib

    f = float(s["shaded_fraction"])
    if system.rows == 1 or no_rows_W <= 0:
        return no_rows_W, no_rows_W
    dark = system.cell_light({**s.to_dict(), "beam": 0.0})  # masked sky and ground
    back = dark[1] if not (system.tracker and float(s["rotation"]) < 0) else dark[0]
    poa = float(s["beam"] + s["sky"] + s["ground"])
    beam = float(s["beam"])
    diffuse_kept = float(np.mean(back))
    blocks = _blocks(system)
    shaded_blocks = _shaded_blocks(system, f)
    per_row = no_rows_W / system.rows
    if poa <= 0:
        return no_rows_W, no_rows_W
    masked_poa = beam + diffuse_kept
    kept_m = (
        (1 - float(pvlib.shading.direct_martinez(masked_poa, beam, f, shaded_blocks, blocks)))
        * masked_poa
        / poa
    )
    kept_l = (beam * (1 - f) + diffuse_kept) / poa
    shaded_rows = system.rows - 1
    return (per_row * (1 + shaded_rows * kept_m), per_row * (1 + shaded_rows * kept_l))


def _blocks(system: RowSystem) -> int:
    """Bypass blocks of a module as the shadow rises: the substrings."""
    return system.module_layout.substrings


def _shaded_blocks(system: RowSystem, f: float) -> int:
    """Substrings of a module holding a cell inside a band of height ``f`` (the mean over the
    modules of a row, rounded up)."""
    if f <= 0:
        return 0
    spans = system.cell_spans()
    lay = system.module_layout
    sub = np.array([lay.place(i).substring for i in range(lay.n_cells)])
    counts = [len(set(sub[spans[m, :, 0] < f].tolist())) for m in range(spans.shape[0])]
    return int(math.ceil(float(np.mean(counts))))
