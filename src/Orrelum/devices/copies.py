"""Cells and bypass branches made as copies of a checked prototype.

Most cells of a plant are alike: the builders keep the first cell (or bypass branch) of each
kind as a prototype and hand out copies of it, which skip the checks and the law's computation.
:data:`reuse_cells` turns this off (the results are the same).
"""

from __future__ import annotations

import functools
from typing import Any

from ..components import CellElement, CircuitComponent
from ..components.base import _slot_names
from ..untrusted import check_labels
from .laws import cell_law_at
from .parameters import CellParameters

#: Cells built by :func:`solar_cell` with the same parameters, light and
#: temperature are copies of one checked prototype instead of being validated
#: and computed anew: most cells of a plant are alike. False builds each cell
#: the long way (the results are the same).
reuse_cells = True
_CELL_PROTOTYPES: dict[tuple, CellElement] = {}
# By parameter set and temperature, whatever the light: cells of a plant under
# uneven light differ only in their light current.
_LIGHT_PROTOTYPES: dict[tuple, CellElement] = {}
_CELL_SEEN: set[tuple] = set()
_CELL_PROTOTYPES_MAX = 4096


# What a component keeps of its own from the moment it is made: set afresh on
# every copy, never taken from the prototype.
_FRESH_STATE = frozenset({
    "name", "tag", "parent", "IV_V", "IV_I", "extrapolation_allowed", "extrapolation_dI_dV",
    "has_I_domain_limit", "operating_point", "bottom_up_operating_point", "normalized_operating_point",
    "refined_IV", "_job_heap",
})  # fmt: skip


# What a copy takes over as it is: immutable values, and the law dictionary,
# which a cell replaces instead of changing it when a parameter is set.
_COPIED = (
    "max_I",
    "max_num_points",
    "num_circuit_elements",
    "breakdown",
    "_law",
    "_cell_block",
    "params",
    "irradiance",
    "temperature_C",
)


@functools.cache
def _extra_slots(cls: type) -> tuple[str, ...]:
    """Slot names of ``cls`` and its bases beyond the known ones (a subclass's own)."""
    return _slot_names(cls, _FRESH_STATE | frozenset(_COPIED))


def _copy_cell(prototype: CellElement, name: str | None) -> CellElement:
    """A new, unconnected cell element with the prototype's law and ``name``.

    Everything the cell may change in place (the curve metadata lists) is the
    copy's own; the rest is immutable or replaced when set."""
    cls = type(prototype)
    cell = cls.__new__(cls)
    cell.max_I = prototype.max_I
    cell.max_num_points = prototype.max_num_points
    cell.num_circuit_elements = prototype.num_circuit_elements
    cell.breakdown = prototype.breakdown
    cell._law = prototype._law
    cell._cell_block = prototype._cell_block
    cell.params = prototype.params
    cell.irradiance = prototype.irradiance
    cell.temperature_C = prototype.temperature_C
    for slot in _extra_slots(cls):
        try:
            object.__setattr__(cell, slot, getattr(prototype, slot))
        except AttributeError:  # an unset slot stays unset
            pass
    # Prototypes are made by solar_cell alone: nothing of theirs lives outside the slots.
    cell.name = None if name is None else check_labels(cell.kind, name, None)[0]
    cell.tag = prototype.tag
    cell.parent = cell.IV_V = cell.IV_I = cell._job_heap = None
    cell.operating_point = cell.bottom_up_operating_point = cell.normalized_operating_point = None
    cell.extrapolation_allowed = [True, True]
    cell.extrapolation_dI_dV = [0.0, 0.0]
    cell.has_I_domain_limit = [False, False]
    cell.refined_IV = False
    return cell


_BYPASS_PROTOTYPES: dict[tuple, tuple[CircuitComponent, ...]] = {}


@functools.cache
def _element_slots(cls: type) -> tuple[str, ...]:
    """Slot names of ``cls`` and its bases that a copy takes over (the law, the budgets)."""
    return _slot_names(cls, _FRESH_STATE)


def _copy_element(prototype: CircuitComponent) -> CircuitComponent:
    """A new, unconnected element with the prototype's law, name and tag (already checked)."""
    cls = type(prototype)
    element = cls.__new__(cls)
    for slot in _element_slots(cls):
        try:
            object.__setattr__(element, slot, getattr(prototype, slot))
        except AttributeError:  # an unset slot stays unset
            pass
    state = getattr(prototype, "__dict__", None)
    if state:
        element.__dict__.update(state)  # plain numbers (a Schottky diode's temperature law)
    element.name, element.tag = prototype.name, prototype.tag
    element.parent = element.IV_V = element.IV_I = element._job_heap = None
    element.operating_point = element.bottom_up_operating_point = (
        element.normalized_operating_point
    ) = None
    element.extrapolation_allowed = [True, True]
    element.extrapolation_dI_dV = [0.0, 0.0]
    element.has_I_domain_limit = [False, False]
    element.refined_IV = False
    return element


def _relit_copy(
    prototype: CellElement,
    params: CellParameters,
    temperature_C: Any,
    irradiance: Any,
    name: str | None,
) -> CellElement | None:
    """A copy of ``prototype`` under ``irradiance``: the light current as the
    long way computes it (``cell_law_at``, then times the area), nothing else
    changed. None when the light is refused: the long way raises then."""
    try:
        scaled = cell_law_at(params, temperature_C, irradiance)
    except (ValueError, TypeError):
        return None
    cell = _copy_cell(prototype, name)
    cell._law = {**prototype._law, "IL": scaled.Jph * scaled.area}
    cell.irradiance = scaled.irradiance
    cell._pack()
    return cell


__all__ = [
    "reuse_cells",
]
