"""Circuit components of a photovoltaic hierarchy.

Leaves are circuit elements with a closed-form current law (current source,
resistor, forward diode, reverse diode, intrinsic-silicon diode) or a law the
user supplies as a Python function (:class:`CustomElement`). Inner nodes are
circuit groups whose subgroups are connected in series (one current, voltages
add) or in parallel (one voltage, currents add). A :class:`CellGroup` also
carries an area factor that multiplies the currents of its combined curve, so
that the elements inside it can be given per unit area (A/cm², S/cm²).

Every component carries the attributes that the compiled scheduler and kernel
bindings read and write: ``_type_number``, ``IV_V``/``IV_I`` (the sampled curve,
voltages ascending, passive sign convention: an illuminated cell carries
negative current at zero voltage), the extrapolation metadata,
``operating_point`` ([V, I]) and the point budgets ``max_I`` and
``max_num_points``.

Sign convention: the current of every component is counted positive when it
flows into its positive terminal (passive convention), so a generating cell
has V > 0 and I < 0 and the power it absorbs, V·I, is negative.

The classes live in one module per concept: :mod:`~Orrelum.components.base` (the base
component and the checks its constructors share), :mod:`~Orrelum.components.elements` (the
closed-form elements and the custom element), :mod:`~Orrelum.components.cell_element` (a whole
two-diode cell as one element), :mod:`~Orrelum.components.string_rows` (a cell string's rows,
their checks and the records of its cells), :mod:`~Orrelum.components.cell_string` (the string
and its cells' views), :mod:`~Orrelum.components.groups` (groups and their point budgets),
:mod:`~Orrelum.components.coupling` (photon coupling's currents) and
:mod:`~Orrelum.components.walking` (the cells of a tree, paths). Every name is importable from
here, where users and pickles know it.
"""

from __future__ import annotations

# Constants and the core's type codes live in ..constants; re-exported here, where they were
# first defined, so that ``from Orrelum.components import K_OVER_Q`` keeps working.
from ..constants import (
    CELL_ELEMENT,
    CELL_GROUP,
    CELL_STRING,
    CIRCUIT_GROUP,
    CONNECTIONS,
    CURRENT_SOURCE,
    FORWARD_DIODE,
    HOST_COMPUTED,
    INTRINSIC_SI_DIODE,
    K_OVER_Q,
    NI_SI_300K,
    RESISTOR,
    REVERSE_DIODE,
    T_STC,
)

# The private helpers other modules of the package used from here stay reachable at this address.
from .base import CircuitComponent, _real, _slot_names, thermal_voltage  # noqa: F401
from .cell_element import CELL_BREAKDOWN_LAWS, CELL_ELEMENT_COUNT, CellElement
from .cell_string import CellString, CellView
from .coupling import coupled_currents
from .elements import (
    CircuitElement,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    SchottkyDiode,
)
from .groups import CellGroup, CircuitGroup, default_max_num_points
from .string_rows import CELL_ROW_COLUMNS, CellRecords, check_cell_rows, rows_branch_currents
from .walking import _path_parts, cells, path_of  # noqa: F401

__all__ = [
    "CELL_ELEMENT",
    "CELL_GROUP",
    "CIRCUIT_GROUP",
    "CONNECTIONS",
    "CURRENT_SOURCE",
    "FORWARD_DIODE",
    "HOST_COMPUTED",
    "INTRINSIC_SI_DIODE",
    "K_OVER_Q",
    "NI_SI_300K",
    "RESISTOR",
    "REVERSE_DIODE",
    "T_STC",
    "CELL_BREAKDOWN_LAWS",
    "CELL_ELEMENT_COUNT",
    "CELL_ROW_COLUMNS",
    "CELL_STRING",
    "CellElement",
    "CellRecords",
    "CellString",
    "CellView",
    "CellGroup",
    "CircuitComponent",
    "CircuitElement",
    "CircuitGroup",
    "CurrentSource",
    "CustomElement",
    "ForwardDiode",
    "IntrinsicSiDiode",
    "Resistor",
    "ReverseDiode",
    "SchottkyDiode",
    "cells",
    "check_cell_rows",
    "coupled_currents",
    "default_max_num_points",
    "path_of",
    "rows_branch_currents",
    "thermal_voltage",
]
