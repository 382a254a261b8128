"""Physical constants and the type codes of the compiled core, in one place.

The kernel reads its constants from ``parameters/constants.json``; the values
here agree with that file (a test holds them equal). Every other module of the
package imports its constants and codes from here.
"""

from __future__ import annotations

__all__ = [
    "Q",
    "K_B",
    "K_OVER_Q",
    "K_EV",
    "T_STC",
    "T_REF_K",
    "T_REF_C",
    "CELSIUS_TO_KELVIN",
    "T_NI_K",
    "NI_SI_300K",
    "CELL_ELEMENT",
    "CELL_STRING",
    "HOST_COMPUTED",
    "CURRENT_SOURCE",
    "RESISTOR",
    "FORWARD_DIODE",
    "REVERSE_DIODE",
    "INTRINSIC_SI_DIODE",
    "CIRCUIT_GROUP",
    "CELL_GROUP",
    "ELEMENT_TYPES",
    "GROUP_TYPES",
    "SERIES",
    "PARALLEL",
    "CONNECTIONS",
]

#: Elementary charge, C (SI 2019, exact).
Q = 1.602176634e-19
#: Boltzmann constant, J/K (SI 2019, exact).
K_B = 1.380649e-23
#: Boltzmann constant over the elementary charge, V/K (equally: k in eV/K).
K_OVER_Q = K_B / Q
#: The Boltzmann constant in eV/K (the same number as K_OVER_Q).
K_EV = K_OVER_Q

#: Standard test conditions temperature, K (25 °C): the reference of every cell parameter.
T_STC = 298.15
#: Reference temperature of cell parameters, K (T_STC).
T_REF_K = T_STC
#: Offset between the Celsius and the Kelvin scale.
CELSIUS_TO_KELVIN = 273.15
#: Reference temperature in °C.
T_REF_C = T_REF_K - CELSIUS_TO_KELVIN

#: Temperature of the tabulated intrinsic carrier density of silicon, K (the kernel's "T_ref").
T_NI_K = 300.0
#: Intrinsic carrier density of silicon at 300 K, cm^-3 (Altermatt et al., J. Appl. Phys. 93,
#: 1598 (2003)); the value Schenk's bandgap narrowing belongs with.
NI_SI_300K = 9.65e9

# Type codes (``_type_number``) understood by the compiled core.
#: A string of cells in series in one kernel job, their laws the rows of one array.
CELL_STRING = -3
#: A whole two-diode cell in one kernel job.
CELL_ELEMENT = -2
#: A curve the host computes (custom laws); the core only reads its samples.
HOST_COMPUTED = -1
#: :class:`~Orrelum.components.CurrentSource`, the light current.
CURRENT_SOURCE = 0
#: :class:`~Orrelum.components.Resistor`.
RESISTOR = 1
#: :class:`~Orrelum.components.ForwardDiode`.
FORWARD_DIODE = 2
#: :class:`~Orrelum.components.ReverseDiode` (breakdown).
REVERSE_DIODE = 3
#: :class:`~Orrelum.components.IntrinsicSiDiode`, intrinsic recombination of a silicon base.
INTRINSIC_SI_DIODE = 4
#: :class:`~Orrelum.components.CircuitGroup`, children in series or in parallel.
CIRCUIT_GROUP = 5
#: :class:`~Orrelum.components.CellGroup`, whose area turns per-cm² contents into amperes.
CELL_GROUP = 6

#: Codes of the closed-form elements, in code order.
ELEMENT_TYPES = (CURRENT_SOURCE, RESISTOR, FORWARD_DIODE, REVERSE_DIODE, INTRINSIC_SI_DIODE)
#: Codes of the groups (every code at or above CIRCUIT_GROUP combines children).
GROUP_TYPES = (CIRCUIT_GROUP, CELL_GROUP)

# Connections of a group's children.
#: One current through every child, voltages add.
SERIES = "series"
#: One voltage across every child, currents add.
PARALLEL = "parallel"
#: Every connection a group may have.
CONNECTIONS = (SERIES, PARALLEL)
