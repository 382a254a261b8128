"""Curves and operating points of a hierarchy: the passes of the compiled scheduler.

This module sits under both :mod:`Orrelum.components` (whose ``compute_IV`` and
``set_operating_point`` methods call it) and :mod:`Orrelum.simulation` (which
re-exports everything here as its public API); it imports neither, so the two
do not import each other.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .analysis import FiguresOfMerit, PowerPoint, figures_of_merit, local_maxima

if TYPE_CHECKING:
    from .components import CircuitComponent

__all__ = [
    "ExtrapolationWarning",
    "IVCurve",
    "Operation",
    "SimulationError",
    "compute_IV",
    "curve_of",
    "beyond_curve",
    "figures_or_reason",
    "operate",
    "checked_operating_point",
    "refine_IV",
    "set_operating_point",
    "set_operating_point_at_mpp",
]


class SimulationError(RuntimeError):
    """The core could not combine the curves of a hierarchy."""


class ExtrapolationWarning(UserWarning):
    """An operating point lies beyond the computed curve, where its values are
    extrapolated instead of computed."""


@dataclass(frozen=True)
class IVCurve:
    """A sampled IV curve: voltages ascending (V), currents (A, passive convention)."""

    V: np.ndarray
    I: np.ndarray  # noqa: E741

    def figures_of_merit(self) -> FiguresOfMerit:
        return figures_of_merit(self.V, self.I)

    def local_maxima(self) -> list[PowerPoint]:
        """Every local maximum of the delivered power (V, delivered A, W), highest first: the
        global one and those a tracker can stop on (see :func:`Orrelum.analysis.local_maxima`)."""
        return local_maxima(self.V, self.I)

    @property
    def P(self) -> np.ndarray:
        """Power delivered, -V·I in W (positive when generating)."""
        return -self.V * self.I

    def __len__(self) -> int:
        return int(self.V.size)


def _heap(root: CircuitComponent):
    heap = getattr(root, "_job_heap", None)
    if heap is None:
        from .curvetasks import IV_Job_Heap

        heap = IV_Job_Heap(root)
        root._job_heap = heap
    return heap


def curve_of(component: CircuitComponent) -> IVCurve:
    """The present curve of ``component`` as copies (raises if none was computed)."""
    if component.IV_V is None or component.IV_I is None:
        raise SimulationError(
            f"{component.describe()} has no IV curve yet: call compute_IV on its root first"
        )
    return IVCurve(np.array(component.IV_V, copy=True), np.array(component.IV_I, copy=True))


def compute_IV(root: CircuitComponent, *, force: bool = False) -> IVCurve:
    """Compute the IV curve of every component below ``root``.

    Curves that already exist are reused unless ``force`` is true (set it
    after changing a parameter, or call ``root.clear_IV()``).
    """
    if force:
        root.clear_IV()
    heap = _heap(root)
    if not heap.run_IV():
        raise SimulationError(
            f"the curves of {root.describe()} could not be combined: the current ranges of "
            "series-connected subgroups do not overlap (check max_I and the element parameters)"
        )
    return curve_of(root)


def set_operating_point(
    root: CircuitComponent, V: float | None = None, I: float | None = None
) -> None:  # noqa: E741
    """Fix the terminal voltage ``V`` (V) or current ``I`` (A) of ``root`` and
    propagate the operating point to every component below it."""
    if V is None and I is None:
        raise TypeError("give the terminal voltage V or the terminal current I")
    if root.IV_V is None:
        compute_IV(root)
    heap = _heap(root)
    if V is not None:
        heap.set_operating_point(V=float(V))
    else:
        heap.set_operating_point(I=float(I))
    why = beyond_curve(root)
    if why is not None:
        warnings.warn(why, ExtrapolationWarning, stacklevel=2)


def beyond_curve(root: CircuitComponent) -> str | None:
    """Why the operating point of ``root`` is not a computed one, or None.

    The core reads an operating point beyond the end of a curve off the
    straight line through its last samples. That is the law where the curve
    ends in a straight branch (a shunt, a resistor), and a guess where it ends
    in an exponential (a diode, a breakdown branch) that was sampled no further:
    the point and everything below it are extrapolated, not computed.
    """
    op = root.operating_point
    if op is None or op[0] is None or op[1] is None or root.IV_V is None or len(root.IV_V) < 2:
        return None
    V, I = float(op[0]), float(op[1])  # noqa: E741
    Vs, Is = root.IV_V, root.IV_I
    # Rounding of a point set at the very end of the curve is not a departure from it.
    tol_V = 1e-9 * (abs(Vs[-1]) + abs(Vs[0]))
    tol_I = 1e-9 * (abs(Is[-1]) + abs(Is[0]))
    ends = (
        ("begins", V < Vs[0] - tol_V or I < Is[0] - tol_I, Vs[0], Is[0]),
        ("ends", V > Vs[-1] + tol_V or I > Is[-1] + tol_I, Vs[-1], Is[-1]),
    )
    for side, (word, beyond, V_end, I_end) in enumerate(ends):
        if beyond and not root.extrapolation_allowed[side]:
            return (
                f"the operating point of {root.describe()} (V = {V:.6g} V, I = {I:.6g} A) lies beyond "
                f"its computed curve, which {word} at V = {V_end:.6g} V, I = {I_end:.6g} A: there the "
                "values of every component are extrapolated along the curves' end segments, not "
                "computed. Choose an operating point on the curve, or sample the curves further "
                "(a larger max_I, or max_J of the cells)."
            )
    return None


def set_operating_point_at_mpp(root: CircuitComponent, *, refine: bool = True) -> FiguresOfMerit:
    """Operate ``root`` at its maximum power point; with ``refine`` the curves
    are recomputed with extra points around it and the point is found again."""
    done = operate(root, "mpp", refine=refine)
    if done.fom is None:
        raise ValueError(done.no_fom_reason)
    return done.fom


def figures_or_reason(curve: IVCurve) -> tuple[FiguresOfMerit | None, str | None]:
    """The figures of merit of ``curve`` and None, or None and why it has none
    (a curve that generates no power, or one too short to rate)."""
    try:
        return curve.figures_of_merit(), None
    except ValueError as exc:
        return None, str(exc)


_OPERATING_POINT_HELP = '"mpp", ("V", volts), ("I", delivered amperes) or None'


def checked_operating_point(operating_point: Any) -> str | tuple[str, float] | None:
    """Check an operating point as :func:`operate` takes it, and return it with a float value:
    ``"mpp"``, ``("V", volts)``, ``("I", delivered amperes)`` or None."""
    op = operating_point
    if isinstance(op, str):
        if op != "mpp":
            raise ValueError(f"operating_point must be {_OPERATING_POINT_HELP}, got {op!r}")
    elif op is not None:
        if not (isinstance(op, (tuple, list)) and len(op) == 2 and op[0] in ("V", "I")):
            raise ValueError(f"operating_point must be {_OPERATING_POINT_HELP}, got {op!r}")
        value = op[1]
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, float))
            or not math.isfinite(value)
        ):
            raise ValueError(
                f"the operating point's {op[0]} must be a finite number, got {value!r}"
            )
        op = (op[0], float(value))
    return op


@dataclass(frozen=True)
class Operation:
    """What :func:`operate` leaves on the root.

    Attributes
    ----------
    curve : IVCurve
        The root's final curve (the refined one, when refined).
    fom : FiguresOfMerit or None
        Its figures of merit; None when it has none (see ``no_fom_reason``).
    no_fom_reason : str or None
        Why ``fom`` is None (the curve generates no power, say).
    """

    curve: IVCurve
    fom: FiguresOfMerit | None
    no_fom_reason: str | None = None


def operate(
    root: CircuitComponent,
    operating_point: str | tuple[str, float] = "mpp",
    *,
    refine: bool = True,
) -> Operation:
    """Operate ``root`` at its maximum power point, at a voltage or at a current,
    refine the curves around that point and set it again.

    Parameters
    ----------
    root : CircuitComponent
        The root of the hierarchy; its curves are computed first when it has
        none (present curves are used as they are).
    operating_point : str or tuple
        ``"mpp"``: the maximum power point of the root's curve;
        ``("V", volts)``: a terminal voltage; ``("I", amperes)``: a terminal
        current given as delivered (positive for a generator).
    refine : bool
        Recompute every group's curve with extra points around its operating
        point, then set the point again on the refined curves: at the refined
        curve's maximum power point, or at the same current (the voltage of a
        current moved with the refinement); a voltage stays where it was.

    Returns
    -------
    Operation
        The final curve and its figures of merit. At the maximum power point
        of a curve that generates no power, no operating point is set and
        ``fom`` is None with the reason; when power vanishes only on the
        refined curve, the point stays at the first curve's maximum.
    """
    op = checked_operating_point(operating_point)
    if op is None:
        raise ValueError(
            'operate needs an operating point: "mpp", ("V", volts) or ("I", delivered amperes)'
        )
    if op == "mpp":
        curve = compute_IV(root) if root.IV_V is None else curve_of(root)
        fom, why = figures_or_reason(curve)
        if fom is None:
            return Operation(curve, None, why)
        set_operating_point(root, V=fom.Vmp)
        if not refine:
            return Operation(curve, fom)
        curve = refine_IV(root)
        fom, why = figures_or_reason(curve)
        if fom is not None:
            set_operating_point(root, V=fom.Vmp)
        return Operation(curve, fom, why)
    kind, value = op
    # Currents are given as delivered; the core counts them passive (negative when generating).
    at = {"V": value} if kind == "V" else {"I": -value}
    set_operating_point(root, **at)
    if refine:
        refine_IV(root)
        if kind == "I":
            set_operating_point(root, **at)
    curve = curve_of(root)
    return Operation(curve, *figures_or_reason(curve))


def refine_IV(root: CircuitComponent) -> IVCurve:
    """Recompute every group's curve with extra points around its operating point."""
    if root.operating_point is None:
        raise SimulationError("set an operating point before refining")
    heap = _heap(root)
    heap.refine_IV()
    root.refined_IV = True
    op = root.operating_point
    # The refined curves moved under the operating point: propagate it afresh.
    if op[0] is not None:
        heap.set_operating_point(V=op[0])
    return curve_of(root)


# Users meet these in simulation's namespace (tracebacks, pickles, reprs).
SimulationError.__module__ = "Orrelum.simulation"
ExtrapolationWarning.__module__ = "Orrelum.simulation"
IVCurve.__module__ = "Orrelum.simulation"
Operation.__module__ = "Orrelum.simulation"
