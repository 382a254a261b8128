"""Curves and operating points of a hierarchy: the passes of the compiled scheduler.

This module sits under both :mod:`Orrelum.components` (whose ``compute_IV`` and
``set_operating_point`` methods call it) and :mod:`Orrelum.simulation` (which
re-exports everything here as its public API); it imports neither, so the two
do not import each other.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .analysis import FiguresOfMerit, figures_of_merit

if TYPE_CHECKING:
    from .components import CircuitComponent

__all__ = [
    "IVCurve",
    "SimulationError",
    "compute_IV",
    "curve_of",
    "refine_IV",
    "set_operating_point",
    "set_operating_point_at_mpp",
]


class SimulationError(RuntimeError):
    """The core could not combine the curves of a hierarchy."""


@dataclass(frozen=True)
class IVCurve:
    """A sampled IV curve: voltages ascending (V), currents (A, passive convention)."""

    V: np.ndarray
    I: np.ndarray  # noqa: E741

    def figures_of_merit(self) -> FiguresOfMerit:
        return figures_of_merit(self.V, self.I)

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
        raise SimulationError(f"{component.describe()} has no IV curve yet: call compute_IV on its root first")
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


def set_operating_point(root: CircuitComponent, V: float | None = None, I: float | None = None) -> None:  # noqa: E741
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


def set_operating_point_at_mpp(root: CircuitComponent, *, refine: bool = True) -> FiguresOfMerit:
    """Operate ``root`` at its maximum power point; with ``refine`` the curves
    are recomputed with extra points around it and the point is found again."""
    fom = compute_IV(root).figures_of_merit() if root.IV_V is None else curve_of(root).figures_of_merit()
    set_operating_point(root, V=fom.Vmp)
    if refine:
        refine_IV(root)
        fom = curve_of(root).figures_of_merit()
        set_operating_point(root, V=fom.Vmp)
    return fom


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


# Users meet these two in simulation's namespace (tracebacks, pickles, reprs).
SimulationError.__module__ = "Orrelum.simulation"
IVCurve.__module__ = "Orrelum.simulation"
