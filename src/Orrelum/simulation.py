"""The friendly layer over the compiled scheduler.

One :class:`~Orrelum.curvetasks.IV_Job_Heap` is kept on the root of each
computed hierarchy (attribute ``_job_heap``; heaps pickle to None, so a
circuit sent to another process arrives without it and builds a new one).

Typical use::

    from Orrelum import devices, simulation
    module = devices.module(irradiance=shading_map)
    curve = simulation.compute_IV(module)
    fom = curve.figures_of_merit()
    simulation.set_operating_point_at_mpp(module)
    simulation.hot_spots(module)
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .analysis import FiguresOfMerit, figures_of_merit
from .components import CellGroup, CircuitComponent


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


@dataclass(frozen=True)
class UncertaintyBand:
    """Upper and lower bounds of the root curve from one-sided interpolation."""

    upper: IVCurve
    lower: IVCurve


def uncertainty_band(root: CircuitComponent) -> UncertaintyBand:
    """Bracket the root curve between the upper and lower interpolation bounds."""
    if root.IV_V is None:
        compute_IV(root)
    heap = _heap(root)
    heap.calc_uncertainty()
    band = UncertaintyBand(
        upper=IVCurve(np.array(root.IV_V_upper), np.array(root.IV_I_upper)),
        lower=IVCurve(np.array(root.IV_V_lower), np.array(root.IV_I_lower)),
    )
    # The bound passes left the groups with one-sided curves: recombine every
    # group on its own grid with straight-line interpolation, which restores
    # the curves it had (the root's is restored by the heap itself).
    if not heap.run_IV(refine_mode=True, interp_method=0, use_existing_grid=True):
        raise SimulationError("the curves could not be restored after the uncertainty passes")
    return band


def kirchhoff_errors(root: CircuitComponent) -> tuple[float, float]:
    """Worst spread (V, A) of sibling bottom-up operating points where
    Kirchhoff's laws require agreement; needs a refined hierarchy."""
    if not root.refined_IV:
        raise SimulationError("Kirchhoff errors need a refined hierarchy: call refine_IV first")
    result = _heap(root).calc_Kirchoff_law_errors()
    return (float(result[0]), float(result[1]))


@dataclass(frozen=True)
class HotSpot:
    """A cell driven into reverse bias, dissipating power."""

    cell: CircuitComponent
    V: float
    I: float  # noqa: E741
    power_W: float
    path: str = field(default="")


def cells(root: CircuitComponent) -> list[CircuitComponent]:
    """Every cell of the hierarchy (components tagged "cell" or cell groups)."""
    return [c for c in root.walk() if c.tag == "cell" or (c.tag is None and isinstance(c, CellGroup))]


def hot_spots(root: CircuitComponent, *, min_power_W: float = 0.0) -> list[HotSpot]:
    """Cells in reverse bias that absorb more than ``min_power_W``, hottest first."""
    found = []
    for cell in cells(root):
        V, I = cell.V, cell.I
        if V is None or I is None:
            raise SimulationError("set an operating point before looking for hot spots")
        p = V * I
        if V < 0.0 and p > min_power_W:
            found.append(HotSpot(cell, V, I, p, path=path_of(cell, root)))
    found.sort(key=lambda h: h.power_W, reverse=True)
    return found


@dataclass(frozen=True)
class BypassState:
    """A bypass diode at the operating point.

    ``V`` and ``I`` are in the orientation of the substring it protects
    (passive convention), so a conducting bypass diode has ``I < 0``;
    ``forward_current_A`` is the current it carries in its own forward
    direction.
    """

    diode: CircuitComponent
    V: float
    I: float  # noqa: E741
    forward_current_A: float
    conducting: bool
    path: str = ""


def bypass_diodes(root: CircuitComponent, *, threshold_A: float = 1e-3) -> list[BypassState]:
    """State of every bypass diode (tag "bypass"): conducting when its forward
    current exceeds ``threshold_A``."""
    states = []
    for d in root.walk():
        if d.tag != "bypass":
            continue
        V, I = d.V, d.I  # noqa: E741
        if V is None or I is None:
            raise SimulationError("set an operating point before asking for bypass diodes")
        states.append(BypassState(d, V, I, -I, -I > threshold_A, path=path_of(d, root)))
    return states


def path_of(component: CircuitComponent, root: CircuitComponent) -> str:
    """A readable path from ``root`` to ``component`` (names, or indices)."""
    parts = []
    node = component
    while node is not None and node is not root:
        parent = node.parent
        if node.name:
            parts.append(node.name)
        elif parent is not None:
            parts.append(f"{node.kind}[{parent.subgroups.index(node)}]")
        else:
            parts.append(node.kind)
        node = parent
    return "/".join(reversed(parts)) or (root.name or root.kind)


__all__ = [
    "BypassState",
    "HotSpot",
    "IVCurve",
    "SimulationError",
    "UncertaintyBand",
    "bypass_diodes",
    "cells",
    "compute_IV",
    "curve_of",
    "hot_spots",
    "kirchhoff_errors",
    "path_of",
    "refine_IV",
    "set_operating_point",
    "set_operating_point_at_mpp",
    "uncertainty_band",
]
