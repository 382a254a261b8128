"""One way to describe the cells of a module, whatever their kind.

Every kind of cell description (one parameter set for all cells, one per cell, cells from
pvlib's single-diode parameters, tandems, ...) is a :class:`CellDescription`: it checks itself,
says its preset's name, and makes N cells at given lights and temperatures in a given form
(:data:`CELL_FORMS`), with the mismatch draws where the kind has them. :func:`module` asks every
kind the same questions; a new kind of cell is one subclass, in one file.

The values users give the builders (a :class:`~Orrelum.devices.CellParameters`, a list of one
per cell, a :class:`~Orrelum.devices.SingleDiodeCell`, a
:class:`~Orrelum.devices.TandemParameters`) become descriptions through :func:`describe_cells`,
which looks their type up among the kinds registered with :func:`register_kind`.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Callable, Hashable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..components import CircuitComponent
from ..temperature import check_irradiance, check_map, check_temperature_C
from .layout import Layout, per_cell

#: The forms in which the device builders make cells: "string" (cells in series as rows of one
#: :class:`~Orrelum.components.CellString`), "element" (one cell element each) or "tree".
CELL_FORMS = ("string", "element", "tree")


def _cell_form(form: str | None, detailed: bool | None) -> str:
    """The form asked for; ``detailed`` (True: "tree", False: "element") where none is named."""
    if form is None:
        return "string" if detailed is None else ("tree" if detailed else "element")
    if form not in CELL_FORMS:
        raise ValueError(f"form must be one of {', '.join(map(repr, CELL_FORMS))}, got {form!r}")
    if detailed is not None and (form == "tree") != bool(detailed):
        raise ValueError(f"detailed={detailed!r} contradicts form={form!r}; give one of them")
    return form


@dataclass(frozen=True)
class CellRequest:
    """What a module asks of its cell description.

    Attributes
    ----------
    count : int
        Cells of the module (half cells of a half-cut module count one each).
    irradiance, temperature_C : Any
        As the module was given them: suns and °C, one value, one per cell or a map.
    layout : Layout
        Where the cells sit; maps are read through it.
    form : str
        One of :data:`CELL_FORMS`.
    half_cut : bool
        The cells are half cells: half the area and the currents of the described cell.
    mismatch : mapping or None
        Relative spread per cell parameter; ``distribution`` and ``seed`` of its draws.
    module_name : str or None
        The module's name, for messages.
    describe : callable
        ``describe(k)`` names cell ``k`` (wiring order) and its place, for messages.
    """

    count: int
    irradiance: Any
    temperature_C: Any
    layout: Layout
    form: str
    half_cut: bool
    mismatch: Mapping[str, float] | None
    distribution: str
    seed: Any
    module_name: str | None
    describe: Callable[[int], str]


@dataclass
class CellBatch:
    """The cells a description made for one module, in wiring order.

    Attributes
    ----------
    irradiance, temperature_C : array
        Each cell's light (suns) and temperature (°C).
    full_cell_Isc : float
        A full cell's light current at one sun, A: the bypass diodes are sized from it.
    rows : array or None
        The cells as rows of cell strings (form "string"), or None where they cannot be rows:
        the module then builds them one by one with ``make``.
    make : callable
        ``make(k, label)``: cell ``k`` as one component (a cell element or a tree).
    params, base, draws
        What the cells' views in a cell string show as their parameters: one set per cell
        (``params``), or one set (``base``) and the mismatch draws of each parameter.
    """

    irradiance: np.ndarray
    temperature_C: np.ndarray
    full_cell_Isc: float
    rows: np.ndarray | None
    make: Callable[[int, str], CircuitComponent]
    params: Sequence[Any] | None = None
    base: Any = None
    draws: Mapping[str, np.ndarray] = field(default_factory=dict)


class CellDescription(ABC):
    """What every kind of cell description answers.

    An abstract base rather than a :class:`typing.Protocol`: the builders accept descriptions
    beside plain values (parameter sets, lists, preset names) and tell them apart with
    ``isinstance``, and the base gives every kind the common answers (no preset name, no
    reuse, nothing to count, conditions read from the maps), so that a kind writes only
    what is its own.
    """

    def preset_name(self) -> str | None:
        """The name of the preset these cells are ("PERC", ...), or None."""
        return None

    def prototype_key(self) -> Hashable | None:
        """What identifies these cells when modules of alike cell strings are copied from one
        built before; None (the default) builds every module anew."""
        return None

    def check(self, count: int) -> None:
        """Raise unless these cells can fill a module of ``count`` cells (by default they can)."""
        return None

    def conditions(self, request: CellRequest) -> tuple[np.ndarray, np.ndarray]:
        """Each cell's irradiance (suns) and temperature (°C): by default the module's values or
        maps, read through its layout and checked."""
        name = request.module_name
        irr = per_cell(request.irradiance, request.layout, "irradiance")
        temps = per_cell(request.temperature_C, request.layout, "temperature_C")
        check_map(irr, check_irradiance, "irradiance", name and f"module {name!r}")
        check_map(temps, check_temperature_C, "temperature_C", name and f"module {name!r}")
        return irr, temps

    @abstractmethod
    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        """The module's cells at these lights and temperatures, in the form asked for."""


_KINDS: list[tuple[type, Callable[[Any], CellDescription]]] = []
_PER_CELL_KINDS: list[tuple[type, Callable[[Any], CellDescription]]] = []


def register_kind(
    value_type: type,
    one: Callable[[Any], CellDescription] | None = None,
    per_cell: Callable[[Any], CellDescription] | None = None,
) -> None:
    """Let the builders take values of ``value_type`` as their ``cell`` argument.

    Parameters
    ----------
    value_type : type
        The type of the values (``object``, for lists only: the kind of every list that no
        other kind claims).
    one : callable, optional
        ``one(value)``: the description of a module whose cells are all ``value``.
    per_cell : callable, optional
        ``per_cell(values)``: the description of a list of one value per cell in wiring
        order, chosen when any entry is a ``value_type`` (kinds tried in the order registered).
    """
    if one is not None:
        _KINDS.append((value_type, one))
    if per_cell is not None:
        _PER_CELL_KINDS.append((value_type, per_cell))
        _PER_CELL_KINDS.sort(key=lambda entry: entry[0] is object)  # the catch-all last


def describe_cells(value: Any) -> CellDescription | None:
    """The description of a builder's ``cell`` argument, or None for a value no kind takes."""
    if isinstance(value, CellDescription):
        return value
    if isinstance(value, (list, tuple)):
        for value_type, kind in _PER_CELL_KINDS:
            if value_type is object or any(isinstance(c, value_type) for c in value):
                return kind(value)
        return None
    for value_type, kind in _KINDS:
        if isinstance(value, value_type):
            return kind(value)
    return None


__all__ = [
    "CELL_FORMS",
    "CellBatch",
    "CellDescription",
    "CellRequest",
    "describe_cells",
    "register_kind",
]
