"""Figures of merit of an IV curve.

All figures are read off the piecewise-linear curve through the samples, not
by picking the best sample: Isc and Voc by interpolation at V = 0 and I = 0,
and the maximum power point by maximising the power exactly on every segment
(the power along a straight segment is a parabola in V).
"""

from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

__all__ = [
    "NO_POWER_RELATIVE",
    "MAXIMA_PROMINENCE",
    "FiguresOfMerit",
    "PowerPoint",
    "current_at",
    "figures_of_merit",
    "local_maxima",
    "voltage_at",
]

#: A short-circuit current at or below this share of the largest current on the curve is
#: rounding noise (a dark module's 5e-20 A beside 15 A), not generation: the curve
#: generates no power, for a cell and a module alike.
NO_POWER_RELATIVE = 1e-12


@dataclass(frozen=True)
class FiguresOfMerit:
    """Figures of merit of a generating device (generator convention).

    Attributes
    ----------
    Isc : float
        Short-circuit current, A (positive for an illuminated device).
    Voc : float
        Open-circuit voltage, V.
    Pmp : float
        Maximum power delivered, W.
    Vmp, Imp : float
        Voltage (V) and delivered current (A, positive) at the maximum power point.
    FF : float
        Fill factor Pmp / (Voc·Isc), dimensionless.
    """

    Isc: float
    Voc: float
    Pmp: float
    Vmp: float
    Imp: float
    FF: float

    def as_dict(self) -> dict[str, float]:
        return asdict(self)


def _as_curve(V: np.ndarray, I: np.ndarray) -> tuple[np.ndarray, np.ndarray]:  # noqa: E741
    V = np.asarray(V, dtype=np.float64)
    I = np.asarray(I, dtype=np.float64)  # noqa: E741
    if V.ndim != 1 or V.shape != I.shape:
        raise ValueError(
            f"V and I must be 1-D arrays of one length, got shapes {V.shape} and {I.shape}"
        )
    if V.size < 2:
        raise ValueError("a curve needs at least two points")
    if not (np.all(np.isfinite(V)) and np.all(np.isfinite(I))):
        raise ValueError("the curve holds non-finite values")
    if np.any(np.diff(V) < 0):
        raise ValueError("voltages must be ascending")
    return V, I


def current_at(V: np.ndarray, I: np.ndarray, V_query: float) -> float:  # noqa: E741
    """Current (A) at ``V_query`` on the piecewise-linear curve, end segments extended."""
    V, I = _as_curve(V, I)  # noqa: E741
    # Collapse repeated voltages to their last sample so np.interp sees a function.
    keep = np.append(np.diff(V) > 0, True)
    Vu, Iu = V[keep], I[keep]
    if Vu.size == 1:
        return float(Iu[0])
    if V_query < Vu[0]:
        s = (Iu[1] - Iu[0]) / (Vu[1] - Vu[0])
        return float(Iu[0] + s * (V_query - Vu[0]))
    if V_query > Vu[-1]:
        s = (Iu[-1] - Iu[-2]) / (Vu[-1] - Vu[-2])
        return float(Iu[-1] + s * (V_query - Vu[-1]))
    return float(np.interp(V_query, Vu, Iu))


def voltage_at(V: np.ndarray, I: np.ndarray, I_query: float) -> float:  # noqa: E741
    """Voltage (V) where the curve first reaches current ``I_query`` (A)."""
    V, I = _as_curve(V, I)  # noqa: E741
    above = np.nonzero(I >= I_query)[0]
    if above.size == 0:
        k = V.size - 2  # extend the last segment
    elif above[0] == 0:
        k = 0
    else:
        k = int(above[0]) - 1
    dI = I[k + 1] - I[k]
    if dI == 0.0:
        if above.size and above[0] == 0:
            return float(V[0])
        raise ValueError(f"the curve never reaches I = {I_query} A")
    return float(V[k] + (V[k + 1] - V[k]) * (I_query - I[k]) / dI)


def figures_of_merit(V: np.ndarray, I: np.ndarray) -> FiguresOfMerit:  # noqa: E741
    """Isc, Voc, Pmp, Vmp, Imp and FF of a curve in the passive convention.

    Raises ValueError when the curve does not cross the power-generating
    quadrant (no current at short circuit, or no open-circuit point).
    """
    V, I = _as_curve(V, I)  # noqa: E741
    Isc = -current_at(V, I, 0.0)
    scale = float(np.max(np.abs(I)))
    if not Isc > NO_POWER_RELATIVE * scale:
        raise ValueError(
            f"the curve generates no power: it delivers {Isc + 0.0:.3g} A at V = 0, "
            f"next to {scale:.3g} A on the curve"
        )
    if I[-1] < 0.0:
        raise ValueError(
            "the curve ends before its open-circuit point: raise max_I or the voltage range"
        )
    Voc = voltage_at(V, I, 0.0)
    Vmp, Pmp = _maximum_power(V, I, Voc)
    Imp = Pmp / Vmp if Vmp > 0 else 0.0
    ideal = Voc * Isc  # can underflow to 0 for a curve of almost no power
    FF = Pmp / ideal if ideal > 0 else 0.0
    return FiguresOfMerit(Isc=Isc, Voc=Voc, Pmp=Pmp, Vmp=Vmp, Imp=Imp, FF=FF)


def _maximum_power(V: np.ndarray, I: np.ndarray, Voc: float) -> tuple[float, float]:  # noqa: E741
    """Exact maximum of P = -V·I(V) on the piecewise-linear curve, 0 <= V <= Voc."""
    # Cut the curve to [0, Voc] with interpolated end points.
    inside = (V > 0.0) & (V < Voc)
    Vs = np.concatenate(([0.0], V[inside], [Voc]))
    Is = np.concatenate(([current_at(V, I, 0.0)], I[inside], [0.0]))
    P = -Vs * Is
    best = int(np.argmax(P))
    Vbest, Pbest = float(Vs[best]), float(P[best])
    dV = np.diff(Vs)
    ok = dV > 0
    s = np.zeros_like(dV)
    s[ok] = np.diff(Is)[ok] / dV[ok]
    # On a segment I = a + s·V with a = I_k - s·V_k; P = -(a·V + s·V²), stationary at V = -a/(2s).
    a = Is[:-1] - s * Vs[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        Vstar = np.where(s > 0, -a / (2.0 * s), np.nan)
    cand = ok & (s > 0) & (Vstar > Vs[:-1]) & (Vstar < Vs[1:])
    if np.any(cand):
        Pc = -(a[cand] * Vstar[cand] + s[cand] * Vstar[cand] ** 2)
        k = int(np.argmax(Pc))
        if Pc[k] > Pbest:
            Vbest, Pbest = float(Vstar[cand][k]), float(Pc[k])
    return Vbest, Pbest


#: A dip between two maxima below this share of the highest power is ripple, not a second maximum.
MAXIMA_PROMINENCE = 0.005
#: Points of the voltage grid on which local maxima are searched.
MAXIMA_GRID_POINTS = 4001


@dataclass(frozen=True)
class PowerPoint:
    """A point of a curve: voltage (V), delivered current (A) and power (W)."""

    V: float
    I: float  # noqa: E741
    P: float


def local_maxima(V: np.ndarray, I: np.ndarray) -> list[PowerPoint]:  # noqa: E741
    """Every local maximum of a curve's delivered power, highest first.

    ``V`` ascending (V), ``I`` in the passive convention (A, negative when generating).
    The power is searched on the generating part of the curve (0 to the open-circuit
    voltage) on a fine grid; two maxima count as distinct only when the power dips between
    them by more than ``MAXIMA_PROMINENCE`` of the highest one (the kinks of the sampled
    curve are not maxima). A shaded string's curve has one per group of bypassed substrings.
    """
    V = np.asarray(V, dtype=np.float64)
    current = -np.asarray(I, dtype=np.float64)
    gen = current > 0
    if not np.any(gen & (V > 0)):
        return []
    voc = float(V[gen].max())
    inside = V[(V > 0) & (V < voc)]
    v = np.union1d(np.linspace(0.0, voc, MAXIMA_GRID_POINTS), inside)
    i = np.interp(v, V, current)
    p = v * i
    floor = MAXIMA_PROMINENCE * float(p.max())
    left = np.r_[-np.inf, p[:-1]]
    right = np.r_[p[1:], -np.inf]
    found: list[int] = []
    for j in np.flatnonzero((p >= left) & (p > right)):
        # a peak stands apart from the one before when the power dips between them
        if found and min(p[found[-1]], p[j]) - p[found[-1] : j + 1].min() <= floor:
            if p[j] > p[found[-1]]:
                found[-1] = int(j)
            continue
        found.append(int(j))
    points = [PowerPoint(float(v[j]), float(i[j]), float(p[j])) for j in found if p[j] > 0]
    return sorted(points, key=lambda q: -q.P)
