"""The inverter that sees the whole curve: MPPT window, DC limits, local maxima, clipping.

An inverter input operates a curve at one point. It can only draw points
whose voltage lies in its MPPT window (``Mppt_low`` to ``Mppt_high``, and
not above ``Vdcmax``) and whose current stays below ``Idcmax``; among those
an ideal tracker finds the best. A perturb-and-observe tracker climbs from
the voltage it held at the step before and stops on the first maximum it
meets: on a shaded string's curve with several local maxima it can stay on a
lower one. Above ``Paco`` the inverter clips: it moves off the maximum until
its AC output is ``Paco``. Its efficiency is Sandia's model
(:func:`pvlib.inverter.sandia`).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..analysis import PowerPoint
from ..analysis import local_maxima as _local_maxima

__all__ = [
    "GRID_POINTS",
    "Inverter",
    "OperatingStep",
    "PowerPoint",
    "local_maxima",
]

#: Points of the voltage grid on which a curve's power is searched.
GRID_POINTS = 4001


def _delivered(curve: Any) -> tuple[np.ndarray, np.ndarray]:
    V = np.asarray(curve.V, dtype=np.float64)
    current = -np.asarray(curve.I, dtype=np.float64)
    return V, current


def _grid(
    V: np.ndarray, current: np.ndarray, lo: float, hi: float
) -> tuple[np.ndarray, np.ndarray]:
    """The curve resampled on a fine voltage grid between ``lo`` and ``hi`` (its own points
    in that range included), delivered current interpolated linearly."""
    inside = V[(V > lo) & (V < hi)]
    v = np.union1d(np.linspace(lo, hi, GRID_POINTS), inside)
    return v, np.interp(v, V, current)


def local_maxima(curve: Any) -> list[PowerPoint]:
    """Every local maximum of a curve's power, highest first (see
    :func:`Orrelum.analysis.local_maxima`)."""
    return _local_maxima(curve.V, curve.I)


@dataclass(frozen=True)
class Inverter:
    """An inverter from the parameters of pvlib's CEC inverter table.

    Parameters
    ----------
    parameters : mapping or pandas.Series
        At least ``Paco``, ``Pdco``, ``Vdco``, ``Pso``, ``C0`` to ``C3``,
        ``Pnt`` (Sandia's model, W and V), ``Mppt_low``, ``Mppt_high``,
        ``Vdcmax`` (V) and ``Idcmax`` (A). :meth:`from_cec` reads a row of
        pvlib's table by name.
    name : str
        For the reports.
    """

    parameters: Mapping[str, float]
    name: str = "inverter"

    def __post_init__(self) -> None:
        need = ("Paco", "Pdco", "Vdco", "Pso", "C0", "C1", "C2", "C3", "Pnt", "Mppt_low",
                "Mppt_high", "Vdcmax", "Idcmax")  # fmt: skip
        missing = [k for k in need if k not in self.parameters]
        if missing:
            raise ValueError(
                f"inverter parameters lack {', '.join(missing)} (the columns of pvlib's CEC "
                "inverter table: Inverter.from_cec(name) reads one)"
            )
        params = {k: float(self.parameters[k]) for k in need}
        if not 0 <= params["Mppt_low"] < params["Mppt_high"]:
            raise ValueError(
                f"the MPPT window {params['Mppt_low']} .. {params['Mppt_high']} V is empty"
            )
        object.__setattr__(self, "parameters", params)

    @classmethod
    def from_cec(cls, name: str) -> Inverter:
        """The inverter of pvlib's CEC table named ``name`` (needs pvlib)."""
        import pvlib

        table = pvlib.pvsystem.retrieve_sam("cecinverter")
        if name not in table.columns:
            close = [c for c in table.columns if name.lower()[:12] in c.lower()][:3]
            raise KeyError(f"no inverter {name!r} in pvlib's CEC table; close: {close}")
        return cls(dict(table[name]), name=name)

    @classmethod
    def sized_for(cls, dc_kW: float, mppt_low: float, mppt_high: float, *, ratio: float = 1.2,
                  efficiency: float = 0.98) -> Inverter:  # fmt: skip
        """A generic inverter of AC power ``dc_kW / ratio`` with a flat efficiency
        ``efficiency`` (Sandia's coefficients zero) and the given MPPT window."""
        paco = 1000.0 * dc_kW / ratio
        pdco = paco / efficiency
        return cls(
            {"Paco": paco, "Pdco": pdco, "Vdco": 0.5 * (mppt_low + mppt_high), "Pso": 0.002 * pdco,
             "C0": 0.0, "C1": 0.0, "C2": 0.0, "C3": 0.0, "Pnt": 0.0, "Mppt_low": mppt_low,
             "Mppt_high": mppt_high, "Vdcmax": mppt_high * 1.1, "Idcmax": 2.0 * pdco / mppt_low},
            name=f"{paco / 1000:.0f} kW",
        )  # fmt: skip

    @property
    def window(self) -> tuple[float, float]:
        p = self.parameters
        return p["Mppt_low"], min(p["Mppt_high"], p["Vdcmax"])

    def ac(self, v_dc: float, p_dc: float) -> float:
        """AC power (W) at a DC input (Sandia's model, clipped at ``Paco``; no night tare)."""
        import pvlib

        if p_dc <= 0:
            return 0.0
        return max(float(pvlib.inverter.sandia(v_dc, p_dc, self.parameters)), 0.0)

    def clip_dc(self, v_dc: float, p_dc: float) -> float:
        """The DC power (W) the inverter draws at ``v_dc`` when ``p_dc`` is offered: ``p_dc``,
        or less where its AC output reaches ``Paco`` (found by bisection on Sandia's model)."""
        paco = self.parameters["Paco"]
        if self.ac(v_dc, p_dc) < paco:
            return p_dc
        lo, hi = 0.0, p_dc
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            lo, hi = (mid, hi) if self.ac(v_dc, mid) < paco else (lo, mid)
        return hi

    def operate(self, curve: Any, start_V: float | None = None) -> OperatingStep:
        """The operating point on ``curve``: the best point inside the window, and where a
        tracker climbing from ``start_V`` stops (the best point when ``start_V`` is None; NaN
        starts from the open-circuit end of the window, as an inverter waking up does)."""
        V, current = _delivered(curve)
        gen = current > 0
        lo, hi = self.window
        if not np.any(gen) or V[gen].max() <= lo:
            return OperatingStep(math.nan, 0.0, 0.0, math.nan, 0.0)
        v, i = _grid(V, current, lo, min(hi, float(V[gen].max())))
        i = np.where(i > self.parameters["Idcmax"], 0.0, np.maximum(i, 0.0))
        p = v * i
        best = int(np.argmax(p))
        k = best
        if start_V is not None:
            # an inverter waking up starts from the open-circuit end of its window
            k = int(np.argmin(np.abs(v - start_V))) if math.isfinite(start_V) else p.size - 1
            while True:  # perturb and observe: step to the better neighbour while there is one
                left = p[k - 1] if k > 0 else -1.0
                right = p[k + 1] if k + 1 < p.size else -1.0
                if max(left, right) <= p[k]:
                    break
                k = k - 1 if left > right else k + 1
        return OperatingStep(
            float(v[best]), float(p[best]), float(i[best]), float(v[k]), float(p[k])
        )


@dataclass(frozen=True)
class OperatingStep:
    """Where an inverter input runs at one step: the best point inside its window
    (``best_V``, ``best_W``, ``best_A``) and where its tracker holds (``V``, ``P_W``)."""

    best_V: float
    best_W: float
    best_A: float
    V: float
    P_W: float
