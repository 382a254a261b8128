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

import math
from dataclasses import dataclass, field

import numpy as np

from .analysis import FiguresOfMerit, figures_of_merit  # noqa: F401  (re-exported)
from .components import (  # noqa: F401  (cells and path_of are this layer's API)
    CellElement,
    CellGroup,
    CircuitComponent,
    cells,
    coupled_currents,
    path_of,
)
from .components.walking import _path_parts
from .passes import (  # noqa: F401  (the passes are this layer's API; _heap for the helpers below)
    ExtrapolationWarning,
    IVCurve,
    Operation,
    SimulationError,
    _heap,
    beyond_curve,
    compute_IV,
    curve_of,
    operate,
    refine_IV,
    set_operating_point,
    set_operating_point_at_mpp,
)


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
    Kirchhoff's laws require agreement; needs a refined hierarchy.

    In a photon-coupled series group the subcells' currents differ by the
    coupled currents (see :attr:`CircuitComponent.coupled_I`), and the current
    spread includes them; :func:`kirchhoff_report` checks the operating points
    themselves."""
    if not root.refined_IV:
        raise SimulationError("Kirchhoff errors need a refined hierarchy: call refine_IV first")
    result = _heap(root).calc_Kirchoff_law_errors()
    return (float(result[0]), float(result[1]))


@dataclass(frozen=True)
class KirchhoffReport:
    """How far the operating points are from Kirchhoff's laws, worst cases.

    Attributes
    ----------
    V_error : float
        Largest ``abs(sum of the subgroups' voltages - the group's voltage)`` over the
        series groups, V.
    V_where : str
        Path of that series group ("" when there is none).
    I_error : float
        Largest ``abs(sum of the subgroups' currents - the group's current)`` over the
        parallel groups, A (currents inside cell groups are scaled by the
        enclosing areas into amperes).
    I_where : str
        Path of that parallel group ("" when there is none).
    V_group, I_group : CircuitComponent or None
        The two groups themselves.
    """

    V_error: float
    V_where: str
    I_error: float
    I_where: str
    V_group: CircuitComponent | None = field(default=None, repr=False, compare=False)
    I_group: CircuitComponent | None = field(default=None, repr=False, compare=False)


def kirchhoff_report(root: CircuitComponent) -> KirchhoffReport:
    """Check Kirchhoff's laws on the present operating points of every group.

    Series groups: the subgroups' voltages must add up to the group's voltage
    (also across photon-coupled subcells, whose currents differ by the coupled
    current). Parallel groups: the subgroups' currents must add up to the
    group's current (times its ``area`` for a cell group). Unlike
    :func:`kirchhoff_errors` this needs no refinement pass and looks at the
    operating points themselves, not at averages of sibling groups.

    A series group whose subgroup carries an almost constant current over a
    wide range of voltages, such as a blocking bypass branch, hands that
    subgroup a current at which its voltage is not determined: the voltage
    read off its curve can then be volts away, and such a group shows up as
    the worst voltage-law violation.
    """
    worst_V, where_V = 0.0, None
    worst_I, where_I = 0.0, None
    stack: list[tuple[CircuitComponent, float]] = [(root, 1.0)]
    while stack:
        comp, scale = stack.pop()
        kids = comp.children
        if not kids:
            continue
        op = comp.operating_point
        if op is None or op[0] is None or op[1] is None:
            raise SimulationError(
                f"{comp.describe()} has no operating point: call set_operating_point on the root first"
            )
        area = getattr(comp, "area", None) if isinstance(comp, CellGroup) else None
        area = 1.0 if area is None else float(area)
        inner = scale * area
        kid_ops = [k.operating_point for k in kids]
        if any(o is None or o[0] is None or o[1] is None for o in kid_ops):
            raise SimulationError(
                f"a subgroup of {comp.describe()} has no operating point: call set_operating_point on the root first"
            )
        if comp.connection == "series":
            err = abs(math.fsum(float(o[0]) for o in kid_ops) - float(op[0]))
            if where_V is None or err > worst_V:
                worst_V, where_V = err, comp
        else:
            err = abs(area * math.fsum(float(o[1]) for o in kid_ops) - float(op[1])) * scale
            if where_I is None or err > worst_I:
                worst_I, where_I = err, comp
        stack.extend((k, inner) for k in kids)
    return KirchhoffReport(
        V_error=worst_V,
        V_where="" if where_V is None else path_of(where_V, root),
        I_error=worst_I,
        I_where="" if where_I is None else path_of(where_I, root),
        V_group=where_V,
        I_group=where_I,
    )


@dataclass(frozen=True)
class HotSpot:
    """A cell driven into reverse bias, dissipating power."""

    cell: CircuitComponent
    V: float
    I: float  # noqa: E741
    power_W: float
    path: str = field(default="")


def _terminal_currents(components: list[CircuitComponent]) -> list[float | None]:
    """The terminal current of each component (``I`` less any photon-coupled
    current), with the coupling of each parent worked out once."""
    shares_of: dict[int, tuple[list[float] | None, dict[int, int]]] = {}
    out: list[float | None] = []
    for comp in components:
        I = comp.I  # noqa: E741
        parent = comp.parent
        if I is None or parent is None or parent.connection != "series":
            out.append(I)
            continue
        entry = shares_of.get(id(parent))
        if entry is None:
            entry = (coupled_currents(parent), {})
            if entry[0] is not None:
                entry[1].update({id(k): i for i, k in enumerate(parent.subgroups)})
            shares_of[id(parent)] = entry
        shares, index = entry
        out.append(I if shares is None else I - shares[index[id(comp)]])
    return out


def hot_spots(root: CircuitComponent, *, min_power_W: float = 0.0) -> list[HotSpot]:
    """Cells in reverse bias that absorb more than ``min_power_W``, hottest first.

    ``I`` of a hot spot is the current through the cell's terminals: for a
    subcell lit by its neighbour's photon coupling, its curve's current less
    the coupled current (see :attr:`CircuitComponent.coupled_I`)."""
    found = []
    all_cells = cells(root)
    for cell, I in zip(all_cells, _terminal_currents(all_cells)):  # noqa: E741
        V = cell.V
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
    current exceeds ``threshold_A``.

    ``path`` names the diode by the part it protects, as a user knows it:
    ``"module 3, substring 1"`` for the diode across substring 1 of module 3
    of a string (the names from ``root`` down to the smallest group that holds
    both the diode and cells)."""
    tagged = [d for d in root.walk() if d.tag == "bypass"]
    if not tagged:
        return []
    holds_cells = _groups_holding_cells(root)
    states = []
    for d in tagged:
        V, I = d.V, d.I  # noqa: E741
        if V is None or I is None:
            raise SimulationError("set an operating point before asking for bypass diodes")
        protected = d.parent
        while protected is not None and protected is not root and id(protected) not in holds_cells:
            protected = protected.parent
        where = path_of(d, root) if protected is None else ", ".join(_path_parts(protected, root))
        states.append(BypassState(d, V, I, -I, -I > threshold_A, path=where))
    return states


def _groups_holding_cells(root: CircuitComponent) -> set[int]:
    """ids of the groups below and including ``root`` whose subtree holds a cell."""
    found: set[int] = set()
    for cell in cells(root):
        node = cell.parent
        while node is not None and id(node) not in found:
            found.add(id(node))
            if node is root:
                break
            node = node.parent
    return found


# The cell table lives in its own module; it is part of this layer's API.
from .cell_table import CellTable, cell_table  # noqa: E402

__all__ = [
    "BypassState",
    "CellTable",
    "ExtrapolationWarning",
    "HotSpot",
    "IVCurve",
    "KirchhoffReport",
    "Operation",
    "SimulationError",
    "UncertaintyBand",
    "beyond_curve",
    "bypass_diodes",
    "cell_table",
    "cells",
    "compute_IV",
    "curve_of",
    "hot_spots",
    "kirchhoff_errors",
    "kirchhoff_report",
    "operate",
    "path_of",
    "refine_IV",
    "set_operating_point",
    "set_operating_point_at_mpp",
    "uncertainty_band",
]
