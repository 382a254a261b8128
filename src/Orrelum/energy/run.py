"""The energy run: every weather step's circuit operated at its maximum power point, steps that
agree computed once, dark steps skipped, and the system's STC power for the totals."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .measures import step_measures
from .steps import EnergyStep, EnergyYield, StepsFailedWarning
from .units import check_weather
from .weather import _weather, complete_rows, flat_values, is_dark, row_key, step_hours_of

__all__ = [
    "energy_yield",
    "run_energy",
    "stc_row",
]


def energy_yield(  # long: docstring (the body is a call and its verdict)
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
    _verdict(result.failed, sum(1 for s in result.steps if not s.dark))
    return result


def _verdict(failed: list[EnergyStep], lit: int) -> None:
    """Raise when no lit step was solved (totals over none would be numbers from nothing); warn,
    at the caller of :func:`energy_yield`, when some failed."""
    if not failed:
        return
    if len(failed) == lit:
        raise RuntimeError(
            f"none of the {lit} lit steps could be solved; the first error: {failed[0].error}"
        )
    warnings.warn(
        f"{len(failed)} of {lit} lit steps failed and are left out of the totals; the first: "
        f"{failed[0].error}",
        StepsFailedWarning,
        stacklevel=3,
    )


def _filled(value: Any, fill: float) -> Any:
    """``value``'s shape (a number, a map, or one entry per module of those) filled with ``fill``."""
    if isinstance(value, list):
        return [_filled(v, fill) for v in value]
    return np.full_like(value, fill, dtype=np.float64) if np.ndim(value) else fill


def stc_row(row: Mapping[str, Any]) -> dict[str, Any]:
    """``row`` at standard test conditions: its light at 1 sun (``irradiance`` 1 everywhere,
    ``poa_global`` 1000 W/m², ``shade`` dropped) and its cells at 25 °C."""
    out = {k: v for k, v in row.items() if k not in ("shade", "temp_air", "wind_speed")}
    out["irradiance"] = _filled(row.get("irradiance", 1.0), 1.0)
    out["temperature_C"] = _filled(row.get("temperature_C", 25.0), 25.0)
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
    from ..sweep.api import run
    from ..sweep.cases import make_options

    _check_totals_arguments(hot_threshold_W, kWp)
    rows, places, name = _weather(weather)
    check_weather(rows, places, source or name, temperature_C)
    hours = step_hours_of([r["time"] for r in rows], step_hours)
    complete_rows(rows, temperature_model, temperature_C)
    owner, solve = _plan(rows, dedupe)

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
    steps = [_step(k, row, float(hours[k]), owner[k], by_row) for k, row in enumerate(rows)]
    if kWp is None:
        # Nothing was solved: no power to rate against, and the verdict says why.
        solved = [k for k in solve if by_row[k].ok]
        kWp = _stc_kWp(make_circuit, rows, solved, refine) if solved else math.nan
    return EnergyYield(steps, float(hot_threshold_W), float(kWp), resumed)


def _check_totals_arguments(hot_threshold_W: Any, kWp: Any) -> None:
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


def _plan(rows: list[dict[str, Any]], dedupe: bool) -> tuple[list[int | None], list[int]]:
    """Which step each row takes its result from (None: dark, nothing to solve) and the rows
    to solve: the first of the rows that agree in every column but the time."""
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
    return owner, solve


def _step(k: int, row: Mapping[str, Any], h: float, src: int | None, by_row: Mapping[int, Any]):
    """Step ``k`` of ``h`` hours from the result of row ``src`` (None: a dark step)."""
    from ..untrusted import escape_controls, shorten

    when = row["time"]
    nan = math.nan
    poa = _row_poa(row)
    t_mean, t_max = _row_temperatures(row)
    if src is None:
        return EnergyStep(
            k, when, h, 0.0, nan, nan, 0.0, 0.0, 0, "", 0.0, (), True, None,
            poa_global_W_m2=0.0 if math.isnan(poa) else poa,
            cell_temperature_mean_C=t_mean,
            cell_temperature_max_C=t_max,
        )  # fmt: skip
    r = by_row[src]
    shared = None if src == k else src
    seconds = r.seconds if src == k else 0.0
    if not r.ok:
        error = shorten(escape_controls(f"at {when}: {r.error}"), 600)
        return EnergyStep(
            k, when, h, nan, nan, nan, nan, nan, 0, "", nan, (), False, shared, error, seconds,
            poa, t_mean, t_max,
        )  # fmt: skip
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
    return EnergyStep(
        k, when, h, Pmp, Vmp, Imp, P_free, P_free - Pmp,
        0 if hs is None else hs.bypass_conducting,
        hot[0][0] if hot else "",
        hot[0][1] if hot else 0.0,
        hot, False, shared, None, seconds, poa, t_mean, t_max,
    )  # fmt: skip


def _row_poa(row: Mapping[str, Any]) -> float:
    if "poa_global" in row:
        try:
            return float(row["poa_global"])
        except (TypeError, ValueError):
            return math.nan
    return math.nan


def _row_temperatures(row: Mapping[str, Any]) -> tuple[float, float]:
    try:
        t = flat_values(row["temperature_C"])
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
    from ..sweep import run_case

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
