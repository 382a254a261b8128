"""Two-diode cell parameters at 25 °C, the two silicon presets, and their checks.

A :class:`CellParameters` holds one cell's law per unit area; :mod:`Orrelum.devices.laws`
scales it to a temperature and a light level, :mod:`Orrelum.devices.cell` builds its circuit.
"""

from __future__ import annotations

from dataclasses import dataclass, fields, replace
from typing import Any

from ..components.base import _real


@dataclass(frozen=True)
class CellParameters:
    """Two-diode cell parameters per unit area, at 25 °C (298.15 K).

    The operating temperature is not a cell parameter: give it as
    ``temperature_C`` to :func:`solar_cell`, :func:`module`, :func:`string` or
    :func:`array`; :func:`cell_law_at` scales these parameters to it. (The
    former field ``T``, the operating temperature in kelvin, is retired.)

    Attributes
    ----------
    Jsc : float
        Light-generated current density at one sun, A/cm².
    J01, J02 : float
        Saturation current densities of the ideality-1 and ideality-2 diodes, A/cm².
    Rs, Rsh : float
        Series and shunt resistance, Ω·cm².
    area : float
        Cell area, cm².
    V_breakdown : float
        Magnitude of the reverse-breakdown voltage, V.
    J_breakdown : float
        Current density of the breakdown branch at -V_breakdown, A/cm².
    n_breakdown : float
        Ideality of the breakdown branch: the larger, the softer the knee.
    base_doping, base_thickness, base_type : float, float, str
        Optional intrinsic-silicon base (cm^-3, cm, "p" or "n"); a thickness of
        0 leaves the intrinsic recombination out.
    alpha_Jsc : float
        Relative change of Jsc per kelvin, 1/K (4e-4 for silicon cells).
    alpha_Rs, alpha_Rsh : float
        Relative change of Rs and Rsh per kelvin, 1/K (default 0: fixed).
    Eg0, Eg_alpha, Eg_beta : float
        Bandgap law Eg(T) = Eg0 - Eg_alpha·T²/(T + Eg_beta) in eV (T in K);
        silicon (Thurmond 1975) by default. It sets how J01 (∝ ni²) and J02
        (∝ ni) grow with temperature.
    n1, n2 : float
        Idealities of the two diodes.
    breakdown : str
        "exponential" (the branch above, from V_breakdown, J_breakdown and
        n_breakdown) or "bishop": Bishop's avalanche multiplication of the shunt
        current, (V/Rsh)·a_breakdown·(1 - V/V_br)^(-m_breakdown), cell element only.
    a_breakdown, m_breakdown, V_br : float
        Bishop's factor, exponent and breakdown voltage (V, negative).
    """

    Jsc: float = 0.0410
    J01: float = 1.0e-13
    J02: float = 3.0e-9
    Rs: float = 0.40
    Rsh: float = 3000.0
    area: float = 330.0
    V_breakdown: float = 15.0
    J_breakdown: float = 1.0e-6
    n_breakdown: float = 2.0
    base_doping: float = 1.5e16
    base_thickness: float = 0.0
    base_type: str = "p"
    alpha_Jsc: float = 4.0e-4
    alpha_Rs: float = 0.0
    alpha_Rsh: float = 0.0
    Eg0: float = 1.170
    Eg_alpha: float = 4.73e-4
    Eg_beta: float = 636.0
    n1: float = 1.0
    n2: float = 2.0
    breakdown: str = "exponential"
    a_breakdown: float = 0.1
    m_breakdown: float = 3.28
    V_br: float = -15.0

    def replace(self, **changes: Any) -> CellParameters:
        if "T" in changes:
            raise TypeError(_RETIRED_T)
        return replace(self, **changes)


_RETIRED_T = (
    "the cell parameter T is retired: cell parameters are given at 25 °C, and a cell's operating "
    "temperature is given in °C as temperature_C (solar_cell, module, string, array, or "
    "device.temperature_C in a circuit file)"
)


def _no_T(self: CellParameters) -> Any:
    raise AttributeError(_RETIRED_T)


# The retired field: reading it says where the temperature went.
CellParameters.T = property(_no_T)  # type: ignore[assignment, misc]


#: A p-type PERC cell (M10 format), 686 mV, FF 81 %, 22.8 %.
PERC = CellParameters()
#: An n-type TOPCon cell (M10 format), 717 mV, FF 82 %, 24.3 %.
TOPCON = CellParameters(
    Jsc=0.0415, J01=3.0e-14, J02=1.5e-9, Rs=0.45, Rsh=5000.0, base_doping=4.5e15, base_type="n"
)

#: Diode grids are sampled up to max_I; cell laws are per cm², so 0.2 A/cm² is
#: about five times a one-sun current density and covers forward operation of
#: a cell pushed by its string.
CELL_MAX_I = 0.2
#: Point budget of the breakdown branch's grid (the default is 100). Its
#: exponential spans only n·VT·ln(max_I/J_breakdown), about 0.6 V, so 30
#: logarithmic points keep every chord within 0.1 mV of the law; every point of
#: a cell curve is carried into the union grid of each string it sits in, and
#: the default's 105 breakdown points made 40 % of them.
BREAKDOWN_POINTS = 30


_CELL_FIELDS = frozenset(f.name for f in fields(CellParameters))
_TEXT_FIELDS = frozenset({"base_type", "breakdown"})
_NUMERIC_FIELDS = tuple(f.name for f in fields(CellParameters) if f.name not in _TEXT_FIELDS)


# Sign rules of the numeric cell parameters, as solar_cell checks them one cell at a time.
_PARAMETER_RULES = (
    *((f, "nonnegative") for f in ("J01", "J02", "J_breakdown", "base_doping", "base_thickness")),
    *((f, "positive") for f in ("Rs", "Rsh", "area", "n_breakdown", "Eg0", "Eg_beta")),
    *(
        (f, "real")
        for f in ("Jsc", "V_breakdown", "alpha_Jsc", "alpha_Rs", "alpha_Rsh", "Eg_alpha")
    ),
    *((f, "positive") for f in ("n1", "n2")),
)

# Parameter sets found valid, by identity (frozen, and kept alive here so that
# no other object takes their id): the cells of a plant mostly share one set,
# and its twenty checks cost as much as the rest of a cell element's making.
_VALID_CELL_PARAMETERS: dict[int, CellParameters] = {}
_VALID_CELL_PARAMETERS_MAX = 256


def _check_cell_parameters(p: CellParameters, owner: str) -> None:
    """Raise (naming ``owner`` and the field) unless every numeric field of ``p`` is valid."""
    if _VALID_CELL_PARAMETERS.get(id(p)) is p:
        return
    for fname in ("J01", "J02", "J_breakdown", "base_doping", "base_thickness"):
        _real(fname, getattr(p, fname), nonnegative=True, owner=owner)
    for fname in ("Rs", "Rsh", "area", "n_breakdown", "Eg0", "Eg_beta"):
        _real(fname, getattr(p, fname), positive=True, owner=owner)
    for fname in ("Jsc", "V_breakdown", "alpha_Jsc", "alpha_Rs", "alpha_Rsh", "Eg_alpha"):
        _real(fname, getattr(p, fname), owner=owner)
    for fname in ("n1", "n2"):
        _real(fname, getattr(p, fname), positive=True, owner=owner)
    if len(_VALID_CELL_PARAMETERS) < _VALID_CELL_PARAMETERS_MAX:
        _VALID_CELL_PARAMETERS[id(p)] = p


__all__ = [
    "BREAKDOWN_POINTS",
    "CELL_MAX_I",
    "CellParameters",
    "PERC",
    "TOPCON",
]
