"""Device builders: solar cells, modules, strings and arrays.

Cells follow the two-diode model with series and shunt resistance and a
reverse-breakdown branch, all per unit area inside a :class:`CellGroup` whose
``area`` (cm²) turns current densities into currents::

    cell (CellGroup, series, area A)
    ├── junction (parallel)
    │   ├── CurrentSource   IL  = Jsc · irradiance        A/cm²
    │   ├── ForwardDiode    J01, n = 1                     A/cm²
    │   ├── ForwardDiode    J02, n = 2                     A/cm²
    │   ├── Resistor        1/Rsh                          S/cm²
    │   ├── ReverseDiode    breakdown at -V_breakdown      A/cm²
    │   └── IntrinsicSiDiode (optional base)               A/cm²
    └── Resistor            1/Rs                           S/cm²

By default a cell is one :class:`CellElement` holding that whole law (the
core builds its curve from it, exact at every sample); ``detailed=True``
builds the tree above instead. Both give the same curve. Bishop's avalanche
breakdown (``breakdown="bishop"``) exists on the cell element only, and the
intrinsic-silicon base on the tree only.

A module is substrings in series; a substring is cells in series with one
bypass diode across it (for half-cut layouts: two strings of half cells in
parallel across one bypass diode). A string is modules in series and an array
strings in parallel.

A two-terminal tandem (:func:`tandem_cell`) is a bottom and a top junction in
series, the top one coupling a share of its radiative recombination into the
bottom one as extra light current (luminescent coupling).

Shading, heat and mismatch: ``irradiance`` scales each cell's light current
(in suns: 1.0 = 1000 W/m²); ``temperature_C`` is each cell's temperature in °C,
the cell parameters being given at 25 °C (see :func:`cell_law_at` for the laws);
``mismatch`` draws a relative spread of any cell parameter
per cell from a seeded random generator, so that results are reproducible.
Maps are given in wiring order or as rows × columns of the module seen from
the front (:mod:`Orrelum.layout` says where each cell sits).

Cells from pvlib's single-diode parameters: :func:`cell_from_single_diode` and
:func:`module_from_cec` (:mod:`Orrelum.pvlib_bridge`).
"""

from __future__ import annotations

import functools
import gc
import math
import pickle
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, fields, replace
from typing import Any

import numpy as np

from . import layout as _layout
from . import pvlib_bridge as _pvlib_bridge
from .components import (
    K_OVER_Q,
    CellElement,
    CellGroup,
    CellRecords,
    CellString,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    SchottkyDiode,
    _real,
    _slot_names,
    check_cell_rows,
    thermal_voltage,
)
from .constants import (
    CELSIUS_TO_KELVIN,
    NI_SI_300K,
    T_REF_C,
    T_REF_K,
    T_STC,  # noqa: F401 - kept as devices.T_STC for callers that read it here
)
from .pvlib_bridge import (
    SingleDiodeCell,
    cell_from_single_diode,
    fit_datasheet,
    fit_iv_curve,
    present,
)
from .pvlib_bridge import single_diode_cell as _single_diode_cell
from .temperature import (
    T_MAX_K,
    T_MIN_K,
    bandgap_exponent,
    check_irradiance,
    check_map,
    check_T_K,
    check_temperature_C,
    kelvin_alias,
    ni_silicon,
)
from .untrusted import check_labels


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

#: Schottky bypass diode (45 V / 20 A class): saturation current A, ideality, series Ω.
BYPASS_I0 = 7e-5
#: Ideality factor of the bypass diode.
BYPASS_N = 1.2
#: Series resistance of the bypass diode, Ω.
BYPASS_R = 0.005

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


@dataclass(frozen=True)
class _CellLaw:
    """A cell's law per unit area (A/cm², S/cm², Ω·cm²), and its area (cm²):
    what both forms of the cell are built from."""

    JL: float
    J01: float
    n1: float
    J02: float
    n2: float
    VT: float
    G_sh: float
    Rs: float
    J_breakdown: float
    n_breakdown: float
    V_breakdown: float
    area: float
    breakdown: str  # "exponential" (J_, n_, V_breakdown) or "bishop" (a, m, V_br)
    a: float
    m: float
    V_br: float


def _element_law(p: CellParameters, law: CellLaw) -> _CellLaw:
    """The law of a cell with parameters ``p``, scaled to its temperature and
    light by :func:`cell_law_at` (``law``)."""
    return _CellLaw(
        JL=law.Jph, J01=law.J01, n1=p.n1, J02=law.J02, n2=p.n2, VT=law.VT,
        G_sh=1.0 / law.Rsh, Rs=law.Rs, J_breakdown=law.J_breakdown, n_breakdown=law.n_breakdown,
        V_breakdown=law.V_breakdown, area=law.area, breakdown=p.breakdown, a=p.a_breakdown, m=p.m_breakdown,
        V_br=p.V_br,
    )  # fmt: skip


def _cell_element(law: _CellLaw, name: str | None) -> CellElement:
    """One cell element with the law in absolute units."""
    A = law.area
    if law.breakdown == "bishop":
        breakdown = {"breakdown": "bishop", "a": law.a, "m": law.m, "V_br": law.V_br}
    else:
        breakdown = {
            "I0_breakdown": law.J_breakdown * A,
            "n_breakdown": law.n_breakdown,
            "V_breakdown": law.V_breakdown,
        }
    return CellElement(
        law.JL * A, law.J01 * A, law.J02 * A, n1=law.n1, n2=law.n2, VT=law.VT, G_sh=law.G_sh * A, Rs=law.Rs / A,
        max_J=CELL_MAX_I, area=A, breakdown_points=BREAKDOWN_POINTS, name=name, tag="cell", **breakdown,
    )  # fmt: skip


@dataclass(frozen=True)
class CellLaw:
    """A cell's two-diode law at its operating temperature and irradiance: the
    values the cell builder puts into the circuit, per unit area.

    Attributes
    ----------
    T_K : float
        Operating temperature, K.
    irradiance : float
        Irradiance, suns.
    VT : float
        Thermal voltage k·T/q, V.
    Jph : float
        Light-generated current density, A/cm².
    J01, J02 : float
        Saturation current densities (ideality 1 and 2), A/cm².
    Rs, Rsh : float
        Series and shunt resistance, Ω·cm².
    J_breakdown, n_breakdown, V_breakdown : float
        Breakdown branch: A/cm², ideality, V (fixed with temperature).
    ni : float
        Intrinsic carrier density of silicon at ``T_K`` for the base, cm^-3.
    area : float
        Cell area, cm².
    """

    T_K: float
    irradiance: float
    VT: float
    Jph: float
    J01: float
    J02: float
    Rs: float
    Rsh: float
    J_breakdown: float
    n_breakdown: float
    V_breakdown: float
    ni: float
    area: float


def cell_law_at(
    params: CellParameters, temperature_C: float = T_REF_C, irradiance: float = 1.0
) -> CellLaw:
    """Scale a cell's parameters (given at 25 °C, one sun) to ``temperature_C`` (°C)
    and ``irradiance`` (suns).

    With T in kelvin, T_ref = 298.15 K and x = Eg(T_ref)/(k·T_ref) - Eg(T)/(k·T):

    - J01(T) = J01·(T/T_ref)³·exp(x)           (∝ ni², ideality-1 recombination)
    - J02(T) = J02·(T/T_ref)^1.5·exp(x/2)       (∝ ni, ideality-2 recombination)
    - Jph = Jsc·irradiance·(1 + alpha_Jsc·(T - T_ref))
    - VT = k·T/q; Rs, Rsh times (1 + alpha·(T - T_ref))
    - ni(T) of the intrinsic-silicon base from 9.65e9 cm^-3 at 300 K

    Every cell the builders make takes its law from here.
    """
    return _cell_law(params, check_temperature_C(temperature_C), check_irradiance(irradiance))


# Cells of a device mostly share their parameters, temperature and light: the
# law is computed once per distinct triple (errors are not cached).
@functools.lru_cache(maxsize=4096)
def _cell_law(params: CellParameters, temperature_C: float, irradiance: float) -> CellLaw:
    T = temperature_C + CELSIUS_TO_KELVIN
    dT = T - T_REF_K
    p = params
    if dT == 0.0:
        J01, J02, Jph_factor, Rs, Rsh = p.J01, p.J02, 1.0, p.Rs, p.Rsh
    else:
        x = bandgap_exponent(T, p.Eg0, p.Eg_alpha, p.Eg_beta)
        ratio = T / T_REF_K
        J01 = p.J01 * ratio**3 * math.exp(x)
        J02 = p.J02 * ratio**1.5 * math.exp(0.5 * x)
        Jph_factor = 1.0 + p.alpha_Jsc * dT
        Rs = p.Rs * (1.0 + p.alpha_Rs * dT)
        Rsh = p.Rsh * (1.0 + p.alpha_Rsh * dT)
        for what, value, coefficient in (
            ("Jsc", Jph_factor, "alpha_Jsc"),
            ("Rs", Rs, "alpha_Rs"),
            ("Rsh", Rsh, "alpha_Rsh"),
        ):
            if not value > 0.0 and getattr(p, coefficient) != 0.0:
                raise ValueError(
                    f"{coefficient} = {getattr(p, coefficient)!r} /K makes {what} non-positive at "
                    f"{temperature_C:g} °C; the coefficients are relative changes per kelvin"
                )
    return CellLaw(
        T_K=T,
        irradiance=irradiance,
        VT=thermal_voltage(T),
        Jph=p.Jsc * irradiance * Jph_factor,
        J01=J01,
        J02=J02,
        Rs=Rs,
        Rsh=Rsh,
        J_breakdown=p.J_breakdown,
        n_breakdown=p.n_breakdown,
        V_breakdown=p.V_breakdown,
        ni=ni_silicon(T, NI_SI_300K),
        area=p.area,
    )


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


def solar_cell(
    params: CellParameters | str = PERC,
    *,
    irradiance: float = 1.0,
    temperature_C: float = T_REF_C,
    name: str | None = None,
    detailed: bool | None = None,
    **overrides: Any,
) -> CellElement | CellGroup:
    """A two-diode solar cell (see the module docstring for its circuit).

    Parameters
    ----------
    params : CellParameters or str
        Base parameters at 25 °C, or a preset's name ("PERC", "TOPCON");
        keyword ``overrides`` replace single fields (for example ``Rs=0.6``
        or ``area=252.0``).
    irradiance : float
        Light level in suns (1.0 = 1000 W/m², 0 = dark, at most 20); scales
        the light current.
    temperature_C : float
        Cell temperature in °C (default 25); see :func:`cell_law_at`.
    name : str, optional
        Label of the cell in reports.
    detailed : bool, optional
        True builds the tree of elements, False one :class:`CellElement`;
        by default the cell element, or the tree for a cell with an
        intrinsic-silicon base (which the cell element does not hold).
    """
    if not isinstance(params, CellParameters):
        accepted = "a CellParameters (tandem cells: tandem_cell)"
        params = _preset(params, "solar_cell", accepted, tandem=False)
        if not isinstance(params, CellParameters):
            raise TypeError(
                f"solar_cell takes a preset name ('PERC', 'TOPCON') or {accepted}, "
                f"got {type(params).__name__}"
            )
    key = light_key = None
    if not overrides and detailed is not True and reuse_cells:
        # By identity: parameter sets are frozen, and the prototype holds its own.
        key = (id(params), type(temperature_C), temperature_C, type(irradiance), irradiance)
        try:
            prototype = _CELL_PROTOTYPES.get(key)
        except TypeError:  # unhashable light or temperature: built and checked the long way
            prototype = key = None
        if prototype is not None and prototype.params is params:
            return _copy_cell(prototype, name)
        light_key = None if key is None else key[:3]
        under_other_light = None if light_key is None else _LIGHT_PROTOTYPES.get(light_key)
        if under_other_light is not None and under_other_light.params is params:
            cell = _relit_copy(under_other_light, params, temperature_C, irradiance, name)
            if cell is not None:
                return cell
    known = _CELL_FIELDS
    unknown = set(overrides) - known
    if "T" in unknown:
        raise TypeError(_RETIRED_T)
    if unknown:
        raise TypeError(f"unknown cell parameter(s) {sorted(unknown)}; known: {sorted(known)}")
    p = params.replace(**overrides) if overrides else params
    owner = f"cell {name!r}" if name else "cell"
    _check_cell_parameters(p, owner)
    with_base = p.base_thickness > 0.0
    if detailed is None:
        detailed = with_base
    if p.breakdown not in ("exponential", "bishop"):
        raise ValueError(
            f"{owner}: breakdown must be 'exponential' or 'bishop', got {p.breakdown!r}"
        )
    if p.breakdown == "bishop":
        _real("a_breakdown", p.a_breakdown, nonnegative=True, owner=owner)
        _real("m_breakdown", p.m_breakdown, positive=True, owner=owner)
        if not _real("V_br", p.V_br, owner=owner) < 0.0:
            raise ValueError(
                f"{owner}: V_br must be negative (Bishop's breakdown voltage), got {p.V_br!r}"
            )
    if detailed and p.breakdown == "bishop":
        raise ValueError(
            f"{owner}: Bishop's breakdown exists on the cell element only; build it with detailed=False"
        )
    if not detailed and with_base:
        raise ValueError(
            f"{owner}: the cell element has no intrinsic-silicon base; use detailed=True or base_thickness=0"
        )
    try:
        scaled = cell_law_at(p, temperature_C, irradiance)
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: {exc}") from None
    law = _element_law(p, scaled)
    if not detailed:
        element = _cell_element(law, name)
        element.params = p
        element.irradiance = scaled.irradiance
        element.temperature_C = float(temperature_C)
        # A prototype is kept from the second cell of its kind on: a cell of
        # a mismatched plant, alike to no other, costs one set entry.
        if key is not None:
            if len(_CELL_SEEN) >= _CELL_PROTOTYPES_MAX:
                _CELL_SEEN.clear()
                _CELL_PROTOTYPES.clear()
                _LIGHT_PROTOTYPES.clear()
            for seen, store in ((key, _CELL_PROTOTYPES), (light_key, _LIGHT_PROTOTYPES)):
                if seen in _CELL_SEEN:
                    store[seen] = _copy_cell(element, None)
                else:
                    _CELL_SEEN.add(seen)
        return element

    VT = law.VT
    # A saturation current of 0 is an absent branch: left out, so that its
    # grid neither samples nor limits the junction's curve.
    junction: list[CircuitComponent] = [
        CurrentSource(law.JL, name="light"),
        *present(ForwardDiode(law.J01, law.n1, VT=VT, max_I=CELL_MAX_I, name="D1")),
        *present(ForwardDiode(law.J02, law.n2, VT=VT, max_I=CELL_MAX_I, name="D2")),
        Resistor(law.G_sh, name="shunt"),
        *present(
            ReverseDiode(
                law.J_breakdown,
                law.n_breakdown,
                law.V_breakdown,
                VT=VT,
                max_I=CELL_MAX_I,
                max_num_points=BREAKDOWN_POINTS,
                name="breakdown",
            )
        ),
    ]
    if p.base_thickness > 0.0:
        junction.append(
            IntrinsicSiDiode(
                p.base_doping,
                p.base_thickness,
                p.base_type,
                ni=scaled.ni,
                VT=VT,
                max_I=CELL_MAX_I,
                name="intrinsic",
            )
        )
    parallel = CircuitGroup(junction, "parallel", name="junction")
    cell = CellGroup(
        [parallel, Resistor(R=law.Rs, name="Rs")], "series", area=law.area, name=name, tag="cell"
    )
    cell.params = p
    cell.irradiance = scaled.irradiance
    cell.temperature_C = float(temperature_C)
    return cell


@dataclass(frozen=True)
class TopCellParameters:
    """Top (wide-gap) junction of a two-terminal tandem, per unit area.

    Attributes
    ----------
    Jsc : float
        Light-generated current density at one sun, A/cm².
    J01 : float
        Non-radiative saturation current density, ideality 1, A/cm².
    J_rad : float
        Radiative saturation current density, ideality 1, A/cm²: the light
        the junction emits, a share of which the bottom junction absorbs.
    J02 : float
        Saturation current density of the ideality-2 diode, A/cm².
    Rs, Rsh : float
        Series resistance of the top cell's layers (contacts, recombination
        junction) and its shunt resistance, Ω·cm².
    V_breakdown, J_breakdown, n_breakdown : float
        Reverse breakdown (as for :class:`CellParameters`).
    Eg : float
        Bandgap of the absorber, eV, taken as constant with temperature: the
        saturation currents follow ni² ∝ T³·exp(-Eg/kT) (ideality 1) and ni
        (ideality 2) from their 25 °C values. Other temperature effects of the
        top absorber are not modelled.
    """

    Jsc: float = 0.0205
    J01: float = 2.0e-22
    J_rad: float = 2.0e-24
    J02: float = 5.0e-14
    Rs: float = 1.0
    Rsh: float = 3000.0
    V_breakdown: float = 3.0
    J_breakdown: float = 1.0e-6
    n_breakdown: float = 2.0
    Eg: float = 1.68

    def replace(self, **changes: Any) -> TopCellParameters:
        return replace(self, **changes)


#: An illustrative perovskite top cell (about 1.68 eV) for a silicon tandem:
#: Voc about 1.16 V, external radiative efficiency J_rad/(J01 + J_rad) of 1 %,
#: reverse breakdown at a few volts as perovskite cells show. Self-consistent
#: round figures, not a measured device.
PEROVSKITE_TOP = TopCellParameters()
#: The silicon bottom cell under a perovskite top cell (TOPCon, M10): it only
#: receives the light the top cell lets through, about half of its one-sun current.
SILICON_BOTTOM = TOPCON.replace(Jsc=0.0195)


@dataclass(frozen=True)
class TandemParameters:
    """A two-terminal tandem cell: top and bottom junction and the share
    ``coupling`` (0 to 1) of the top junction's radiative current that the
    bottom junction absorbs (luminescent coupling). Its area is the bottom
    cell's. Accepted by :func:`module`, :func:`string` and :func:`array` in
    place of a :class:`CellParameters`."""

    top: TopCellParameters = PEROVSKITE_TOP
    bottom: CellParameters = SILICON_BOTTOM
    coupling: float = 0.3

    @property
    def area(self) -> float:
        return self.bottom.area

    @property
    def Jsc(self) -> float:
        """The larger light current density of the two junctions, A/cm²."""
        return max(self.top.Jsc, self.bottom.Jsc)

    def replace(self, **changes: Any) -> TandemParameters:
        area = changes.pop("area", None)
        new = replace(self, **changes)
        return new if area is None else replace(new, bottom=new.bottom.replace(area=area))


#: The default tandem: :data:`PEROVSKITE_TOP` on :data:`SILICON_BOTTOM`, 30 % coupling.
PEROVSKITE_SILICON = TandemParameters()

#: Cell presets by the names circuit files give them (upper or lower case).
CELL_PRESETS: dict[str, CellParameters | TandemParameters] = {
    "PERC": PERC,
    "TOPCON": TOPCON,
    "TANDEM": PEROVSKITE_SILICON,
}


def _preset(value: Any, builder: str, accepted: str, *, tandem: bool = True) -> Any:
    """A preset's parameters for its name; any other text is a TypeError naming what is accepted."""
    names = [k for k in CELL_PRESETS if tandem or k != "TANDEM"]
    if isinstance(value, str):
        if value.upper() in names:
            return CELL_PRESETS[value.upper()]
        raise TypeError(
            f"{builder}: unknown cell preset {value!r}; give one of {', '.join(map(repr, names))} "
            f"or {accepted}"
        )
    return value


def tandem_cell(
    top: TopCellParameters = PEROVSKITE_TOP,
    bottom: CellParameters = SILICON_BOTTOM,
    *,
    coupling: float = 0.3,
    irradiance: float = 1.0,
    temperature_C: float = T_REF_C,
    name: str | None = None,
) -> CellGroup:
    """A two-terminal tandem cell with luminescent coupling from top to bottom::

        tandem (CellGroup, series, area = bottom.area, tag "cell")
        ├── bottom (CellGroup, parallel): light, J01, J02, shunt, breakdown (, intrinsic)
        ├── top (CellGroup, parallel): light, J01, J_rad·coupling, J_rad·(1 - coupling),
        │                             J02, shunt, breakdown; photon_coupling_diodes = [J_rad·coupling]
        └── Resistor  top.Rs + bottom.Rs                Ω·cm²

    The bottom junction comes first: the core couples each subgroup's light
    into the one before it, evaluated at the emitter's own voltage, which for
    the top junction is the voltage across its diodes.

    Parameters
    ----------
    top, bottom : TopCellParameters, CellParameters
        The two junctions, per unit area; the tandem's area is ``bottom.area``.
    coupling : float
        Share (0 to 1) of the top junction's radiative current that the bottom
        junction absorbs and turns into current.
    irradiance : float
        Light level relative to one sun; scales both light currents.
    temperature_C : float
        Cell temperature, °C: the bottom junction follows silicon's laws
        (:func:`cell_law_at`), the top junction's saturation currents its own
        bandgap ``top.Eg``.
    """
    owner = f"tandem cell {name!r}" if name else "tandem cell"
    if not isinstance(top, TopCellParameters):
        raise TypeError(f"{owner}: top must be TopCellParameters, got {type(top).__name__}")
    if not isinstance(bottom, CellParameters):
        raise TypeError(f"{owner}: bottom must be CellParameters, got {type(bottom).__name__}")
    coupling = _real("coupling", coupling, nonnegative=True, owner=owner)
    if coupling > 1.0:
        raise ValueError(
            f"{owner}: coupling is a share of the radiative current, 0 to 1; got {coupling!r}"
        )
    for fname in ("J01", "J_rad", "J02", "J_breakdown"):
        _real(f"top.{fname}", getattr(top, fname), nonnegative=True, owner=owner)
    for fname in ("Rs", "Rsh", "Eg", "n_breakdown"):
        _real(f"top.{fname}", getattr(top, fname), positive=True, owner=owner)
    for fname in ("J01", "J02", "J_breakdown", "base_doping", "base_thickness"):
        _real(f"bottom.{fname}", getattr(bottom, fname), nonnegative=True, owner=owner)
    for fname in ("Rs", "Rsh", "area", "n_breakdown"):
        _real(f"bottom.{fname}", getattr(bottom, fname), positive=True, owner=owner)
    _real("top.Jsc", top.Jsc, owner=owner)
    try:
        law = cell_law_at(bottom, temperature_C, irradiance)
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: {exc}") from None
    irradiance = law.irradiance

    b = bottom
    VT_b = law.VT
    # Absent branches (a saturation current of 0) are left out, as in solar_cell; the
    # coupled emitter stays, being the top junction's coupling diode.
    lower: list[CircuitComponent] = [
        CurrentSource(law.Jph, name="light"),
        *present(ForwardDiode(law.J01, 1.0, VT=VT_b, max_I=CELL_MAX_I, name="D1")),
        *present(ForwardDiode(law.J02, 2.0, VT=VT_b, max_I=CELL_MAX_I, name="D2")),
        Resistor(R=law.Rsh, name="shunt"),
        *present(
            ReverseDiode(
                b.J_breakdown,
                b.n_breakdown,
                _real("bottom.V_breakdown", b.V_breakdown, owner=owner),
                VT=VT_b,
                max_I=CELL_MAX_I,
                max_num_points=BREAKDOWN_POINTS,
                name="breakdown",
            )
        ),
    ]
    if b.base_thickness > 0.0:
        lower.append(
            IntrinsicSiDiode(
                b.base_doping,
                b.base_thickness,
                b.base_type,
                ni=law.ni,
                VT=VT_b,
                max_I=CELL_MAX_I,
                name="intrinsic",
            )
        )

    t = top
    VT_t = law.VT
    # Saturation currents of the top absorber from its own (constant) bandgap.
    x = bandgap_exponent(law.T_K, t.Eg, 0.0, 1.0)
    ratio = law.T_K / T_REF_K
    f1, f2 = ratio**3 * math.exp(x), ratio**1.5 * math.exp(0.5 * x)
    emitter = ForwardDiode(
        t.J_rad * f1 * coupling, 1.0, VT=VT_t, max_I=CELL_MAX_I, name="radiative, coupled"
    )
    upper: list[CircuitComponent] = [
        CurrentSource(t.Jsc * irradiance, name="light"),
        *present(ForwardDiode(t.J01 * f1, 1.0, VT=VT_t, max_I=CELL_MAX_I, name="D1")),
        emitter,
        *present(
            ForwardDiode(
                t.J_rad * f1 * (1.0 - coupling), 1.0, VT=VT_t, max_I=CELL_MAX_I, name="radiative"
            )
        ),
        *present(ForwardDiode(t.J02 * f2, 2.0, VT=VT_t, max_I=CELL_MAX_I, name="D2")),
        Resistor(R=t.Rsh, name="shunt"),
        *present(
            ReverseDiode(
                t.J_breakdown,
                t.n_breakdown,
                _real("top.V_breakdown", t.V_breakdown, owner=owner),
                VT=VT_t,
                max_I=CELL_MAX_I,
                max_num_points=BREAKDOWN_POINTS,
                name="breakdown",
            )
        ),
    ]
    # Per unit area inside the tandem: the junctions have area 1, the tandem the cell's.
    bottom_junction = CellGroup(lower, "parallel", area=1.0, name="bottom", tag="subcell")
    top_junction = CellGroup(
        upper, "parallel", area=1.0, photon_coupling_diodes=[emitter], name="top", tag="subcell"
    )
    cell = CellGroup(
        [bottom_junction, top_junction, Resistor(R=t.Rs + law.Rs, name="Rs")],
        "series",
        area=b.area,
        name=name,
        tag="cell",
    )
    cell.params = TandemParameters(top, bottom, coupling)
    cell.irradiance = irradiance
    cell.temperature_C = float(temperature_C)
    return cell


def bypass_diode(
    max_I: float, *, T_K: float | None = None, name: str | None = "bypass", T: float | None = None
) -> CircuitGroup:
    """A bypass branch: a Schottky diode (anode at the substring's negative
    terminal) in series with its lead resistance.

    Across a substring the diode conducts when the substring's voltage turns
    negative, so in the substring's orientation it follows the reverse law
    with no breakdown offset. ``T_K`` is the diode's absolute temperature in
    kelvin (default 298.15 K); its saturation current follows SPICE's Schottky
    law (:class:`~Orrelum.components.SchottkyDiode`). ``T`` is the deprecated
    old name of ``T_K``.
    """
    key = None
    if T is None and reuse_cells:
        key = (type(max_I), max_I, type(T_K), T_K)
        try:
            parts = _BYPASS_PROTOTYPES.get(key)
        except TypeError:  # unhashable input: built and checked the long way
            parts = key = None
        if parts is not None:
            diode, saturation, lead = (_copy_element(part) for part in parts)
            pair = CircuitGroup([diode, saturation], "parallel", name="junction")
            return CircuitGroup([pair, lead], "series", name=name)
    max_I = _real("max_I", max_I, positive=True, owner="bypass diode")
    T_K = check_T_K(kelvin_alias(T_K, T, "bypass_diode", default=T_REF_K), "T_K", "bypass diode")
    # The diode grid's density is max_num_points/0.2 per ampere; bypass diodes
    # carry tens of amperes, so one point per 0.2 A keeps about 5·max_I points.
    diode = SchottkyDiode(
        BYPASS_I0, BYPASS_N, 0.0, T_K=T_K, max_I=max_I, max_num_points=1, name="diode", tag="bypass"
    )
    # The reverse law has no "-1" term, so on its own the diode would still carry
    # -I0 at 0 V; a constant +I0 beside it makes the pair Shockley's law exactly,
    # and a dark module then carries no current at short circuit.
    saturation = CurrentSource(-diode.I0, name="saturation")
    lead = Resistor(R=BYPASS_R, name="lead")
    if key is not None:
        # Every substring of a plant has one: the next ones are copies.
        if len(_BYPASS_PROTOTYPES) >= _CELL_PROTOTYPES_MAX:
            _BYPASS_PROTOTYPES.clear()
        _BYPASS_PROTOTYPES[key] = tuple(_copy_element(part) for part in (diode, saturation, lead))
    pair = CircuitGroup([diode, saturation], "parallel", name="junction")
    return CircuitGroup([pair, lead], "series", name=name)


def _mismatched(
    base: CellParameters,
    count: int,
    mismatch: Mapping[str, float] | None,
    distribution: str,
    rng: np.random.Generator,
) -> list[CellParameters]:
    draws = _mismatch_draws(base, count, mismatch, distribution, rng)
    if not draws:
        return [base] * count
    return [base.replace(**{k: float(v[i]) for k, v in draws.items()}) for i in range(count)]


def _mismatch_draws(
    base: CellParameters,
    count: int,
    mismatch: Mapping[str, float] | None,
    distribution: str,
    rng: np.random.Generator,
) -> dict[str, np.ndarray]:
    """Each spread parameter's value per cell (arrays of ``count``), drawn in the order given."""
    if not mismatch:
        return {}
    if distribution not in ("uniform", "normal"):
        raise ValueError(
            f"mismatch distribution must be 'uniform' or 'normal', got {distribution!r}"
        )
    numeric = {f.name for f in fields(CellParameters)} - _TEXT_FIELDS
    draws: dict[str, np.ndarray] = {}
    for key, rel in mismatch.items():
        if key not in numeric:
            raise ValueError(f"cannot spread cell parameter {key!r}; choose from {sorted(numeric)}")
        rel = _real(f"mismatch[{key!r}]", rel, nonnegative=True)
        if rel >= 1.0:
            # A spread of 100 % or more reaches zero or flips the sign: a percent was meant.
            raise ValueError(
                f"mismatch[{key!r}] = {rel:g} is a fraction of the value: {rel:g} means "
                f"{100 * rel:g} %; give {rel / 100:g} for {rel:g} %"
            )
        if distribution == "uniform":
            factors = 1.0 + rng.uniform(-rel, rel, count)
        else:
            factors = 1.0 + rng.normal(0.0, rel, count)
            if np.any(factors <= 0.0):
                k = int(np.argmax(factors <= 0.0))
                raise ValueError(
                    f"mismatch[{key!r}] = {rel:g} (normal) drew a factor {factors[k]:.3g} for "
                    f"cell {k + 1}, which would make {key} zero or negative; give a smaller "
                    "spread or the uniform distribution"
                )
        draws[key] = factors * getattr(base, key)
    return draws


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


def _law_rows(
    values: Mapping[str, Any],
    bishop: np.ndarray,
    temperature_C: np.ndarray,
    irradiance: np.ndarray,
    describe: Callable[[int], str],
) -> np.ndarray:
    """Cell-string rows of cells with the parameters ``values`` (one number for all cells, or
    an array of one per cell), scaled to their temperatures and light as :func:`cell_law_at`
    scales one cell, on whole arrays: the same numbers, bit for bit. An error names the first
    bad cell (``describe(index)``) and the parameter."""
    n = len(temperature_C)
    v = {key: np.broadcast_to(np.asarray(values[key], dtype=np.float64), (n,)) for key in values}
    for key, rule in _PARAMETER_RULES:
        x = v[key]
        ok = np.isfinite(x)
        if rule == "positive":
            ok &= x > 0.0
        elif rule == "nonnegative":
            ok &= x >= 0.0
        if not ok.all():
            k = int(np.argmin(ok))
            _real(key, float(x[k]), positive=rule == "positive", nonnegative=rule == "nonnegative",
                  owner=describe(k))  # fmt: skip
    T = temperature_C + CELSIUS_TO_KELVIN
    dT = T - T_REF_K
    x = bandgap_exponent(T, v["Eg0"], v["Eg_alpha"], v["Eg_beta"])
    ratio = T / T_REF_K
    hot = dT != 0.0  # at 25 °C the parameters are taken as they are
    J01 = np.where(hot, v["J01"] * ratio**3 * np.exp(x), v["J01"])
    J02 = np.where(hot, v["J02"] * ratio**1.5 * np.exp(0.5 * x), v["J02"])
    Jph_factor = np.where(hot, 1.0 + v["alpha_Jsc"] * dT, 1.0)
    Rs = np.where(hot, v["Rs"] * (1.0 + v["alpha_Rs"] * dT), v["Rs"])
    Rsh = np.where(hot, v["Rsh"] * (1.0 + v["alpha_Rsh"] * dT), v["Rsh"])
    for what, value, coefficient in (("Jsc", Jph_factor, "alpha_Jsc"), ("Rs", Rs, "alpha_Rs"),
                                     ("Rsh", Rsh, "alpha_Rsh")):  # fmt: skip
        bad = ~(value > 0.0) & (v[coefficient] != 0.0)
        if bad.any():
            k = int(np.argmax(bad))
            raise ValueError(
                f"{describe(k)}: {coefficient} = {float(v[coefficient][k])!r} /K makes {what} "
                f"non-positive at {float(temperature_C[k]):g} °C; the coefficients are relative "
                "changes per kelvin"
            )
    A = v["area"]
    rows = np.empty((n, CellString.ROW_LEN))
    rows[:, 0] = v["Jsc"] * irradiance * Jph_factor * A
    rows[:, 1] = J01 * A
    rows[:, 2] = v["n1"]
    rows[:, 3] = J02 * A
    rows[:, 4] = v["n2"]
    rows[:, 5] = K_OVER_Q * T
    rows[:, 6] = 1.0 / Rsh * A
    rows[:, 7] = Rs / A
    rows[:, 8] = np.where(bishop, 1.0, 0.0)
    rows[:, 9] = np.where(bishop, v["a_breakdown"], v["J_breakdown"] * A)
    rows[:, 10] = np.where(bishop, v["m_breakdown"], v["n_breakdown"])
    rows[:, 11] = np.where(bishop, v["V_br"], v["V_breakdown"])
    rows[:, 12] = CELL_MAX_I
    rows[:, 13] = A
    rows[:, 14] = BREAKDOWN_POINTS
    rows[:, 15] = 0.0
    return rows


_NUMERIC_FIELDS = tuple(f.name for f in fields(CellParameters) if f.name not in _TEXT_FIELDS)


class _ChainCells(CellRecords):
    """The cells of one chain of a module (a substring, or half of one) as arrays shared with
    the module: what a cell view shows of them is worked out when asked."""

    __slots__ = ("label", "lay", "bypass", "k0", "n", "base", "draws", "plist", "irr", "temps")

    def __init__(self, label: str, lay: Any, bypass: bool, k0: int, base: Any,
                 draws: Mapping[str, np.ndarray], plist: Sequence[Any] | None,
                 irr: np.ndarray, temps: np.ndarray) -> None:  # fmt: skip
        self.label, self.lay, self.bypass, self.k0 = label, lay, bypass, k0
        self.base, self.draws, self.plist = base, draws, plist
        self.irr, self.temps = irr, temps
        self.n = 0  # set by the string that holds them

    def identity(self) -> tuple:
        """What these records are, for a sweep's identical cases: the string's own slice of
        every array, and its distinct parameter sets. Single-diode cells are left to the rows,
        the light and the temperature, which hold all they are made from."""
        k0, k1 = self.k0, self.k0 + self.n
        distinct: tuple = ()
        if self.plist is not None and not isinstance(self.plist[k0], SingleDiodeCell):
            seen: dict[int, Any] = {}
            order = [seen.setdefault(id(p), (len(seen), p))[0] for p in self.plist[k0:k1]]
            distinct = (tuple(p for _, p in seen.values()), tuple(order))
        draws = tuple((key, v[k0:k1].tobytes()) for key, v in sorted(self.draws.items()))
        return (self.label, k0, self.n, self.bypass, self.lay, self.base, draws, distinct,
                self.irr[k0:k1].tobytes(), self.temps[k0:k1].tobytes())  # fmt: skip

    def name(self, index: int) -> str:
        return f"{self.label}{index + 1}"

    def place(self, index: int) -> Any:
        return self.lay.place(self.k0 + index, bypass=self.bypass)

    def params(self, index: int) -> Any:
        k = self.k0 + index
        if self.plist is not None:
            return self.plist[k]
        if not self.draws:
            return self.base
        return self.base.replace(**{key: float(v[k]) for key, v in self.draws.items()})

    def irradiance(self, index: int) -> float:
        return float(self.irr[self.k0 + index])

    def temperature_C(self, index: int) -> float:
        return float(self.temps[self.k0 + index])

    def conditions(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        k0, k1 = self.k0, self.k0 + count
        return self.irr[k0:k1], self.temps[k0:k1]

    def relit_row(self, index: int, irradiance: float, temperature_C: float) -> np.ndarray:
        p = self.params(index)
        if isinstance(p, SingleDiodeCell):
            raise ValueError(
                f"cell {self.name(index)!r}: cells from single-diode parameters carry their light "
                "and temperature already (pvlib's calcparams_* applied them); build the module anew "
                "for other conditions"
            )
        owner = f"cell {self.name(index)!r}"
        irradiance = check_irradiance(irradiance, "irradiance", owner)
        temperature_C = check_temperature_C(temperature_C, "temperature_C", owner)
        values = {key: getattr(p, key) for key in _NUMERIC_FIELDS}
        row = _law_rows(values, np.array([p.breakdown == "bishop"]), np.array([temperature_C]),
                        np.array([irradiance]), lambda _: owner)[0]  # fmt: skip
        self.irr[self.k0 + index] = irradiance
        self.temps[self.k0 + index] = temperature_C
        return row


def _collector_paused(build: Callable[..., CircuitGroup]) -> Callable[..., CircuitGroup]:
    """Runs a builder with the cyclic garbage collector paused: a large tree is
    hundreds of thousands of small objects that all live as long as the tree,
    and the collector's full passes over them while they are made find nothing
    to free but cost more than the making. Its previous state is restored."""

    @functools.wraps(build)
    def paused(*args: Any, **kwargs: Any) -> CircuitGroup:
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            return build(*args, **kwargs)
        finally:
            if was_enabled:
                gc.enable()

    return paused


@_collector_paused
def module(
    cell: CellParameters
    | TandemParameters
    | SingleDiodeCell
    | str
    | Sequence[CellParameters | SingleDiodeCell] = PERC,
    *,
    cells_per_substring: int | Sequence[int] = 20,
    substrings: int | None = None,
    half_cut: bool = False,
    irradiance: float | Sequence[float] | np.ndarray = 1.0,
    temperature_C: float | Sequence[float] | np.ndarray = T_REF_C,
    mismatch: Mapping[str, float] | None = None,
    mismatch_distribution: str = "uniform",
    seed: int | None = 0,
    bypass: bool = True,
    bypass_temperature_C: float | Sequence[float] | None = None,
    name: str | None = "module",
    layout: Any = None,
    detailed: bool | None = None,
    form: str | None = None,
) -> CircuitGroup:
    """A PV module: substrings in series, one bypass diode per substring.

    Parameters
    ----------
    cell : CellParameters, TandemParameters, SingleDiodeCell, str or list
        Parameters of a full cell, a preset's name ("PERC", "TOPCON",
        "TANDEM", as circuit files name them), or one per cell in wiring order (a
        :class:`TandemParameters` makes a module of tandem cells). With
        ``half_cut`` each half cell has half the area, and each substring is
        two parallel strings of ``cells_per_substring`` half cells. Cells from
        pvlib's single-diode parameters (:func:`cell_from_single_diode`) carry
        their irradiance and temperature already: leave ``irradiance`` and
        ``temperature_C`` out (see :func:`module_from_cec`).
    cells_per_substring : int or sequence of int
        Cells in series across each bypass diode (per half for ``half_cut``):
        one count for every substring, or one per substring, e.g.
        ``(24, 48, 24)`` for the common 96-cell module whose middle diode
        protects twice as many cells.
    substrings : int, optional
        Number of substrings: 3 by default, or the number of counts given.
    irradiance : float or array
        In suns (1.0 = 1000 W/m²): one value for every cell, one per cell in
        wiring order (substring by substring; for half-cut layouts the top
        half string, then the bottom one), or a rows × columns map of the
        module seen from the front (see :mod:`Orrelum.layout`).
    temperature_C : float or array
        Cell temperatures in °C (default 25), given like ``irradiance``.
    mismatch : dict, optional
        Relative spread per cell parameter, e.g. ``{"Jsc": 0.05}``: each cell's
        value is drawn from ``mismatch_distribution`` ("uniform": ±5 %;
        "normal": 5 % standard deviation) with the generator seeded by ``seed``.
    bypass : bool
        Put a bypass diode across each substring.
    bypass_temperature_C : float or array, optional
        Temperature of the bypass diodes in °C, one value or one per substring;
        by default each diode has the mean temperature of its substring's cells.
    layout : Layout or array_like, optional
        Where the cells sit (rows × columns): by default the serpentine of
        :mod:`Orrelum.layout`; a grid of wiring indices gives a custom order.
        The module keeps it as ``module.layout`` and every cell its place
        (substring, bypass diode, row, column) as ``cell.place``.
    detailed : bool, optional
        Build every cell as a tree of elements instead of one cell element
        (see :func:`solar_cell`); ``detailed=False`` builds cell elements.
    form : str, optional
        How the cells are built (see :data:`CELL_FORMS`): "string" (the default)
        makes each chain of cells one :class:`~Orrelum.components.CellString`,
        its cells the rows of one array, computed by the core in one job and
        seen through :func:`~Orrelum.components.cells` as light views; "element"
        one :class:`~Orrelum.components.CellElement` per cell; "tree" the tree
        of elements per cell (as ``detailed=True``). Tandem cells and cells with
        an intrinsic-silicon base are built as they always were.
    """
    accepted = "CellParameters, TandemParameters, SingleDiodeCell, or a list of one per cell"
    cell = _preset(cell, "module", accepted)
    if not isinstance(
        cell, (CellParameters, TandemParameters, SingleDiodeCell, _SingleDiodeCells, list, tuple)
    ):
        raise TypeError(
            f"module takes a preset name ({', '.join(map(repr, CELL_PRESETS))}) or {accepted}, "
            f"got {type(cell).__name__}"
        )
    form = _cell_form(form, detailed)
    key = _module_key(cell, cells_per_substring, substrings, half_cut, irradiance, temperature_C,
                      mismatch, bypass, bypass_temperature_C, layout, form)  # fmt: skip
    if key is not None and key in _MODULE_PROTOTYPES:
        # A module like one built before: a copy of it under its own name.
        mod = pickle.loads(_MODULE_PROTOTYPES[key])
        mod.name = check_labels(mod.kind, name, None)[0]
        return mod
    mod = _build_module(
        cell, cells_per_substring, substrings, half_cut, irradiance, temperature_C, mismatch,
        mismatch_distribution, seed, bypass, bypass_temperature_C, name, layout, form,
    )  # fmt: skip
    if key is not None:
        if len(_MODULE_PROTOTYPES) >= _CELL_PROTOTYPES_MAX:
            _MODULE_PROTOTYPES.clear()
        _MODULE_PROTOTYPES[key] = pickle.dumps(mod, protocol=pickle.HIGHEST_PROTOCOL)
    return mod


#: Modules of cell strings built before, by what they were built from (pickled: each use is a
#: copy that shares nothing with the others). A uniform plant builds one module and copies it.
_MODULE_PROTOTYPES: dict[tuple, bytes] = {}


def _module_key(cell: Any, cells_per_substring: Any, substrings: Any, half_cut: Any,
                irradiance: Any, temperature_C: Any, mismatch: Any, bypass: Any,
                bypass_temperature_C: Any, layout: Any, form: str) -> tuple | None:  # fmt: skip
    """What a module of alike cell strings is built from, or None where it is not that simple
    (maps, mismatch, a layout, per-cell or single-diode or tandem cells)."""
    if not reuse_cells or form != "string" or mismatch or layout is not None:
        return None
    if type(cell) is not CellParameters or cell.base_thickness > 0.0:
        return None
    scalars = (irradiance, temperature_C, bypass_temperature_C)
    if not all(type(v) in (float, int) for v in scalars if v is not None):
        return None
    counts = cells_per_substring if type(cells_per_substring) is int else None
    if counts is None and type(cells_per_substring) is tuple:
        counts = cells_per_substring if all(type(c) is int for c in cells_per_substring) else None
    if counts is None or not (substrings is None or type(substrings) is int):
        return None
    return (cell, counts, substrings, bool(half_cut), bool(bypass), *scalars)


def _build_module(
    cell: Any, cells_per_substring: Any, substrings: Any, half_cut: bool, irradiance: Any,
    temperature_C: Any, mismatch: Any, mismatch_distribution: str, seed: Any, bypass: bool,
    bypass_temperature_C: Any, name: str | None, layout: Any, form: str,
) -> CircuitGroup:  # fmt: skip
    counts = _layout.substring_counts(cells_per_substring, substrings)
    substrings = len(counts)
    halves = 2 if half_cut else 1
    n_cells = sum(counts) * halves
    # The serpentine of a shape is made once: modules of a plant share it (it is read-only).
    lay = (
        _serpentine(counts, bool(half_cut))
        if layout is None
        else _layout.resolve(layout, counts, None, half_cut)
    )
    sd_arrays = cell if isinstance(cell, _SingleDiodeCells) else None
    per_cell_params = cell if isinstance(cell, (list, tuple)) else None
    if sd_arrays is not None and len(sd_arrays) != n_cells:
        raise ValueError(
            f"cell gives {len(sd_arrays)} cells' parameters but the module has {n_cells} cells"
        )
    if per_cell_params is not None and len(per_cell_params) != n_cells:
        raise ValueError(
            f"cell gives {len(per_cell_params)} cells' parameters but the module has {n_cells} cells"
        )
    single_diode = (
        sd_arrays is not None
        or isinstance(cell, SingleDiodeCell)
        or (
            per_cell_params is not None
            and any(isinstance(c, SingleDiodeCell) for c in per_cell_params)
        )
    )
    if sd_arrays is not None:
        _no_maps_for_single_diode(irradiance, temperature_C, mismatch)
        irr = sd_arrays.irradiance
        temps = sd_arrays.temp_cell
    elif single_diode:
        _no_maps_for_single_diode(irradiance, temperature_C, mismatch)
        sd = list(per_cell_params) if per_cell_params is not None else [cell] * n_cells
        if not all(isinstance(c, SingleDiodeCell) for c in sd):
            raise TypeError(
                "a module's cells are all CellParameters or all SingleDiodeCell, not a mix"
            )
        irr = np.array([c.irradiance for c in sd])
        temps = np.array([c.temp_cell for c in sd])
    else:
        irr = _layout.per_cell(irradiance, lay, "irradiance")
        temps = _layout.per_cell(temperature_C, lay, "temperature_C")
        check_map(irr, check_irradiance, "irradiance", name and f"module {name!r}")
        check_map(temps, check_temperature_C, "temperature_C", name and f"module {name!r}")
    if bypass_temperature_C is not None:
        bypass_temps = np.asarray(bypass_temperature_C, dtype=np.float64).reshape(-1)
        if bypass_temps.size == 1:
            bypass_temps = np.full(substrings, bypass_temps[0])
        elif bypass_temps.size != substrings:
            raise ValueError(
                f"bypass_temperature_C gives {bypass_temps.size} values for {substrings} substrings"
            )
        check_map(
            bypass_temps, check_temperature_C, "bypass_temperature_C", name and f"module {name!r}"
        )
    make_cell: Callable[..., CircuitComponent] = solar_cell
    # A cell that cannot be a row (an intrinsic-silicon base) takes solar_cell's own choice.
    cell_options: dict[str, Any] = {"detailed": {"tree": True, "element": False}.get(form)}
    draws: dict[str, np.ndarray] = {}
    base: Any = None
    if sd_arrays is not None:
        params = sd_arrays.halved() if half_cut else sd_arrays
        lit = irr > 0.0
        # A full cell's light current at one sun (at least 1 A, for a dark module).
        Isc_cell = float(
            max(np.max(sd_arrays.I_L[lit] / irr[lit], initial=1.0), np.max(sd_arrays.I_L))
        )
    elif single_diode:
        params = [c.halved() for c in sd] if half_cut else sd
        # A full cell's light current at one sun (at least 1 A, for a dark module).
        Isc_cell = max(
            [c.I_L / c.irradiance for c in sd if c.irradiance > 0.0] + [c.I_L for c in sd] + [1.0]
        )
    elif per_cell_params is not None:
        if mismatch:
            raise ValueError(
                "mismatch spreads one cell's parameters over the module; with one set of "
                "parameters per cell, draw the spread into them instead"
            )
        for c in per_cell_params:
            if not isinstance(c, CellParameters):
                raise TypeError(
                    f"one set of cell parameters per cell must be CellParameters, got {type(c).__name__}"
                )
        params = [c.replace(area=c.area / 2.0) if half_cut else c for c in per_cell_params]
        Isc_cell = max(c.Jsc * c.area * halves for c in params)
    else:
        cell_params = cell.replace(area=cell.area / 2.0) if half_cut else cell
        rng = np.random.default_rng(seed)
        if isinstance(cell, TandemParameters):
            if mismatch:
                raise ValueError(
                    "mismatch spreads the parameters of single-junction cells; a tandem module takes none"
                )
            make_cell = _tandem_from
            cell_options = {}
            params = [cell_params] * n_cells
        elif form == "string" and not cell_params.base_thickness > 0.0:
            # Whole arrays: no parameter set per cell.
            base = cell_params
            draws = _mismatch_draws(cell_params, n_cells, mismatch, mismatch_distribution, rng)
            params = None
        else:
            params = _mismatched(cell_params, n_cells, mismatch, mismatch_distribution, rng)
        Isc_cell = cell.Jsc * cell.area  # A, full cell at one sun
    rows = None
    if form == "string" and not isinstance(cell, TandemParameters):
        rows = _module_rows(base, draws, params, single_diode, irr, temps, name, lay)
    if rows is not None:
        irr = np.array(irr, dtype=np.float64).reshape(-1)
        temps = np.array(temps, dtype=np.float64).reshape(-1)
    subs: list[CircuitComponent] = []
    k = 0
    for s, cells_per_substring in enumerate(counts):
        halves_chains: list[CircuitGroup] = []
        for h in range(halves):
            chain_name = "cells" if halves == 1 else f"half {h + 1}"
            if rows is not None:
                prefix = f"cell {s + 1}." if halves == 1 else f"cell {s + 1}.{h + 1}."
                records = _ChainCells(prefix, lay, bypass, k, base, draws, params, irr, temps)
                chain_rows = rows[k : k + cells_per_substring]
                records.n = cells_per_substring
                halves_chains.append(  # the module's rows were checked as a whole
                    CellString(chain_rows, cells=records, name=chain_name, checked=True)
                )
                k += cells_per_substring
                continue
            chain = []
            for c in range(cells_per_substring):
                label = f"cell {s + 1}.{c + 1}" if halves == 1 else f"cell {s + 1}.{h + 1}.{c + 1}"
                if single_diode:
                    one = _single_diode_cell(
                        params[k],
                        name=label,
                        max_J=CELL_MAX_I,
                        breakdown_points=BREAKDOWN_POINTS,
                        detailed=form == "tree",
                    )
                else:
                    one = make_cell(
                        params[k],
                        irradiance=float(irr[k]),
                        temperature_C=float(temps[k]),
                        name=label,
                        **cell_options,
                    )
                one.place = lay.place(k, bypass=bypass)
                chain.append(one)
                k += 1
            halves_chains.append(CircuitGroup(chain, "series", name=chain_name))
        cells_part = (
            halves_chains[0]
            if halves == 1
            else CircuitGroup(halves_chains, "parallel", name="halves")
        )
        if bypass:
            if bypass_temperature_C is None:
                # The diode sits in the junction box behind its substring: it
                # takes the substring's mean temperature.
                t_bypass = float(np.mean(temps[k - halves * cells_per_substring : k]))
            else:
                t_bypass = float(bypass_temps[s])
            # The bypass must carry the current of an unshaded string with
            # margin, or the module curve is clipped at its largest current.
            subs.append(
                CircuitGroup(
                    [cells_part, bypass_diode(3.0 * Isc_cell, T_K=t_bypass + CELSIUS_TO_KELVIN)],
                    "parallel",
                    name=f"substring {s + 1}",
                )
            )
        else:
            cells_part.name = f"substring {s + 1}"
            subs.append(cells_part)
    mod = CircuitGroup(subs, "series", name=name, tag="module")
    mod.n_cells = n_cells
    mod.layout = lay
    return mod


@functools.lru_cache(maxsize=64)
def _serpentine(counts: tuple[int, ...], half_cut: bool) -> Any:
    lay = _layout.resolve(None, counts, None, half_cut)
    lay.grid.setflags(write=False)
    return lay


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


def _module_rows(
    base: CellParameters | None,
    draws: Mapping[str, np.ndarray],
    params: Sequence[Any] | None,
    single_diode: bool,
    irr: np.ndarray,
    temps: np.ndarray,
    module_name: str | None,
    lay: Any,
) -> np.ndarray | None:
    """The rows of every cell of a module in wiring order, or None where cells cannot be
    rows (an intrinsic-silicon base needs the tree)."""
    n = len(np.reshape(irr, -1))
    where = f" of module {module_name!r}" if module_name else ""

    def describe(k: int) -> str:
        place = lay.place(k)
        within = k - lay._starts[place.substring] - place.half * lay.counts[place.substring]
        label = f"{place.substring + 1}.{within + 1}"
        if lay.half_cut:
            label = f"{place.substring + 1}.{place.half + 1}.{within + 1}"
        return f"cell {label!r} (row {place.row}, column {place.column}){where}"

    if isinstance(params, _SingleDiodeCells):
        return check_cell_rows(params.rows(), describe)
    if single_diode:
        # Each distinct cell (module_from_cec gives one for all) once, as a checked cell element.
        index_of: dict[int, int] = {}
        blocks: list[bytes] = []
        order = np.empty(n, dtype=np.intp)
        for k, c in enumerate(params or ()):
            j = index_of.get(id(c))
            if j is None:
                one = _single_diode_cell(c, max_J=CELL_MAX_I, breakdown_points=BREAKDOWN_POINTS)
                j = index_of[id(c)] = len(blocks)
                blocks.append(one._cell_block)
            order[k] = j
        return np.frombuffer(b"".join(blocks)).reshape(len(blocks), -1)[order]
    if params is not None:
        values = {key: np.array([getattr(p, key) for p in params]) for key in _NUMERIC_FIELDS}
        breakdowns = [p.breakdown for p in params]
    else:
        assert base is not None
        values = {key: draws.get(key, getattr(base, key)) for key in _NUMERIC_FIELDS}
        breakdowns = [base.breakdown]
    if np.any(np.asarray(values["base_thickness"]) > 0.0):
        return None
    for k, b in enumerate(breakdowns):
        if b not in ("exponential", "bishop"):
            raise ValueError(
                f"{describe(k)}: breakdown must be 'exponential' or 'bishop', got {b!r}"
            )
    bishop = np.array([b == "bishop" for b in breakdowns])
    temps_arr = np.asarray(temps, dtype=np.float64).reshape(-1)
    irr_arr = np.asarray(irr, dtype=np.float64).reshape(-1)
    if (
        params is None
        and not draws
        and (temps_arr == temps_arr[0]).all()
        and (irr_arr == irr_arr[0]).all()
    ):
        # Every cell alike (a uniform module): one row, repeated; a plant's modules share it.
        try:
            one = _uniform_row(base, float(temps_arr[0]), float(irr_arr[0]))
        except (ValueError, TypeError):  # said again, naming the cell
            _law_rows(values, bishop[:1], temps_arr[:1], irr_arr[:1], describe)
            raise
        rows = np.repeat(one[None, :], n, axis=0)
    else:
        rows = _law_rows(values, np.broadcast_to(bishop, (n,)), temps_arr, irr_arr, describe)
    return check_cell_rows(rows, describe)


@functools.lru_cache(maxsize=256)
def _uniform_row(p: CellParameters, temperature_C: float, irradiance: float) -> np.ndarray:
    values = {key: getattr(p, key) for key in _NUMERIC_FIELDS}
    row = _law_rows(values, np.array([p.breakdown == "bishop"]), np.array([temperature_C]),
                    np.array([irradiance]), lambda k: "cell")[0]  # fmt: skip
    row.setflags(write=False)
    return row


def _no_maps_for_single_diode(irradiance: Any, temperature_C: Any, mismatch: Any) -> None:
    given = [
        what
        for what, value, default in (
            ("irradiance", irradiance, 1.0),
            ("temperature_C", temperature_C, T_REF_C),
        )
        if not (np.ndim(value) == 0 and float(value) == default)
    ]
    if mismatch:
        given.append("mismatch")
    if given:
        raise ValueError(
            f"cells from single-diode parameters carry their irradiance and temperature already (pvlib's "
            f"calcparams_* applied them), so {' and '.join(given)} cannot be applied here: build the cells per "
            "irradiance and temperature, e.g. with module_from_cec(record, effective_irradiance=..., temp_cell=...)"
        )


def _per_member(value: Any, count: int, what: str, part: str) -> list[Any]:
    """One entry per member (module or string) of a map: one value for all, or a list of ``count`` entries."""
    if not isinstance(value, (list, tuple)) and np.ndim(value) == 0:
        return [value] * count
    if len(value) != count:
        raise ValueError(f"{what} gives {len(value)} {part} maps for {count} {part}s")
    return list(value)


#: Seed step between the members built from one description: the modules of a string draw
#: seed, seed + 1, ...; the strings of an array seed, seed + 1000, ... (room for their modules).
_SEED_STEP = {"module": 1, "string": 1000}


def _members(
    part: str, count: int, seed: int | None, *, irradiance: Any = None, temperature_C: Any = None
) -> list[dict[str, Any]]:
    """Keyword arguments of each of ``count`` members ("module" of a string or "string" of an
    array) built from one description: its ``name`` ("module 1", ...), its ``seed`` (so that the
    members' mismatch draws differ) and, where given, its entry of ``irradiance`` and
    ``temperature_C`` (one value for all members, or one entry per member)."""
    step = _SEED_STEP[part]
    given = {
        what: _per_member(value, count, what, part)
        for what, value in (("irradiance", irradiance), ("temperature_C", temperature_C))
        if value is not None
    }
    return [
        {
            "name": f"{part} {k + 1}",
            "seed": None if seed is None else seed + step * k,
            **{what: entries[k] for what, entries in given.items()},
        }
        for k in range(count)
    ]


def _tandem_from(
    p: TandemParameters, *, irradiance: float, temperature_C: float, name: str | None
) -> CellGroup:
    return tandem_cell(
        p.top,
        p.bottom,
        coupling=p.coupling,
        irradiance=irradiance,
        temperature_C=temperature_C,
        name=name,
    )


@_collector_paused
def string(
    modules: int | Sequence[CircuitComponent] = 10,
    *,
    irradiance: float | Sequence[Any] | None = None,
    temperature_C: float | Sequence[Any] | None = None,
    name: str | None = "string",
    **module_kwargs: Any,
) -> CircuitGroup:
    """Modules in series.

    ``modules`` is a count (every module built with ``module_kwargs``) or a
    list of ready modules. ``irradiance`` (suns) and ``temperature_C`` (°C)
    may each give one value or one per-cell map per module (a flat list in
    wiring order or a rows × columns map, as :func:`module` takes them).
    """
    if isinstance(modules, int):
        count = _count("modules", modules)
        members = _members(
            "module",
            count,
            module_kwargs.pop("seed", 0),
            irradiance=irradiance,
            temperature_C=temperature_C,
        )
        mods = [module(**member, **module_kwargs) for member in members]
    else:
        mods = list(modules)
    return CircuitGroup(mods, "series", name=name, tag="string")


@_collector_paused
def array(
    strings: int | Sequence[CircuitComponent] = 4,
    *,
    name: str | None = "array",
    **string_kwargs: Any,
) -> CircuitGroup:
    """Strings in parallel; ``strings`` is a count (each built with ``string_kwargs``) or a list.

    ``irradiance`` (suns) and ``temperature_C`` (°C) may each give one value or
    one entry per string (as :func:`string` takes them)."""
    if isinstance(strings, int):
        count = _count("strings", strings)
        members = _members(
            "string",
            count,
            string_kwargs.pop("seed", 0),
            irradiance=string_kwargs.pop("irradiance", None),
            temperature_C=string_kwargs.pop("temperature_C", None),
        )
        strs = [string(**member, **string_kwargs) for member in members]
    else:
        strs = list(strings)
    return CircuitGroup(strs, "parallel", name=name, tag="array")


def _count(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__} {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def shaded_module_demo(*, detailed: bool | None = None) -> CircuitGroup:
    """The built-in example: a 60-cell PERC module, three bypass diodes, one
    cell shaded to 20 % and two more to 60 % (``detailed``: see :func:`solar_cell`)."""
    irr = np.ones(60)
    irr[5] = 0.2
    irr[25] = 0.6
    irr[26] = 0.6
    return module(PERC, irradiance=irr, name="demo module", detailed=detailed)


def expected_Voc(
    params: CellParameters = PERC, irradiance: float = 1.0, temperature_C: float = T_REF_C
) -> float:
    """Open-circuit voltage of one cell from its two-diode law (V), for checks.

    The root is bracketed wherever it lies (a cell of high ideality, or one
    diode's law standing for a whole module, opens at tens of volts), then
    bisected to the last bit."""
    law = cell_law_at(params, temperature_C, irradiance)
    VT = law.VT
    J = law.Jph

    def net(V: float) -> float:
        """Junction current at V less the light current, A/cm²; rises with V."""
        try:
            return (
                law.J01 * math.expm1(V / (params.n1 * VT))
                + law.J02 * math.expm1(V / (params.n2 * VT))
                + V / law.Rsh
                - J
            )
        except OverflowError:
            return math.inf

    lo, hi = 0.0, 1.2
    while net(hi) < 0.0:
        lo, hi = hi, 2.0 * hi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            break
        lo, hi = (mid, hi) if net(mid) < 0 else (lo, mid)
    return 0.5 * (lo + hi)


class _SingleDiodeCells(Sequence):
    """The single-diode cells of one module as arrays (one entry per cell in wiring order): a
    sequence of :class:`SingleDiodeCell` made on demand, and the cells' rows on whole arrays."""

    def __init__(self, I_L: np.ndarray, I_0: np.ndarray, n: np.ndarray, R_s: np.ndarray,
                 R_sh: np.ndarray, temp_cell: np.ndarray, area: float, E: np.ndarray,
                 breakdown: str, bishop: Mapping[str, float]) -> None:  # fmt: skip
        self.I_L, self.I_0, self.n, self.R_s, self.R_sh = I_L, I_0, n, R_s, R_sh
        self.temp_cell, self.area, self.E = temp_cell, area, E
        self.breakdown, self.bishop = breakdown, dict(bishop)

    def __len__(self) -> int:
        return len(self.I_L)

    def __getitem__(self, k: Any) -> Any:
        if isinstance(k, slice):
            return [self[j] for j in range(*k.indices(len(self)))]
        return SingleDiodeCell(
            float(self.I_L[k]), float(self.I_0[k]), float(self.n[k]), float(self.R_s[k]),
            float(self.R_sh[k]), float(self.temp_cell[k]), self.area, float(self.E[k]),
            breakdown=self.breakdown, **self.bishop,
        )  # fmt: skip

    @property
    def irradiance(self) -> np.ndarray:
        return self.E / 1000.0

    def halved(self) -> _SingleDiodeCells:
        """The same cells cut in half (as :meth:`SingleDiodeCell.halved`)."""
        return _SingleDiodeCells(self.I_L / 2.0, self.I_0 / 2.0, self.n, 2.0 * self.R_s,
                                 2.0 * self.R_sh, self.temp_cell, self.area / 2.0, self.E,
                                 self.breakdown, self.bishop)  # fmt: skip

    def rows(self) -> np.ndarray:
        """The cell elements' blocks of these cells (as single_diode_cell builds them), as rows."""
        n = len(self)
        p = self[0]
        rows = np.empty((n, CellString.ROW_LEN))
        rows[:, 0] = self.I_L
        rows[:, 1] = self.I_0
        rows[:, 2] = self.n
        rows[:, 3] = 0.0
        rows[:, 4] = 2.0
        rows[:, 5] = K_OVER_Q * (self.temp_cell + CELSIUS_TO_KELVIN)
        with np.errstate(divide="ignore"):
            rows[:, 6] = np.where(np.isinf(self.R_sh), 0.0, 1.0 / self.R_sh)
        rows[:, 7] = self.R_s
        if self.breakdown == "bishop":
            rows[:, 8:12] = (1.0, p.breakdown_factor, p.breakdown_exp, p.breakdown_voltage)
        else:  # "none" is the exponential branch without current: an absent branch
            I0 = p.J_breakdown * self.area if self.breakdown == "exponential" else 0.0
            rows[:, 8:12] = (0.0, I0, p.n_breakdown, p.V_breakdown)
        rows[:, 12:16] = (CELL_MAX_I, self.area, BREAKDOWN_POINTS, 0.0)
        return rows


def module_from_cec(
    record: Mapping[str, Any] | Any,
    *,
    effective_irradiance: Any = 1000.0,
    temp_cell: Any = T_REF_C,
    cells_per_substring: int | Sequence[int] | None = None,
    substrings: int | None = None,
    half_cut: bool = False,
    layout: Any = None,
    bypass: bool = True,
    bypass_temperature_C: Any = None,
    name: str | None = "module",
    detailed: bool | None = None,
    form: str | None = None,
    EgRef: float = 1.121,
    dEgdT: float = -0.0002677,
    breakdown: str = "exponential",
    breakdown_factor: float = 0.0,
    breakdown_voltage: float = -5.5,
    breakdown_exp: float = 3.28,
) -> CircuitGroup:
    """A module from a row of pvlib's CEC table through ``pvlib.pvsystem.calcparams_cec``.

    Parameters
    ----------
    record : mapping
        ``pvlib.pvsystem.retrieve_sam("CECMod")[name]`` or a mapping with the
        same keys (alpha_sc, a_ref, I_L_ref, I_o_ref, R_sh_ref, R_s, Adjust,
        N_s; A_c, the module area in m², sets the cell area when present).
    effective_irradiance : float or array
        W/m²: one value, one per cell in wiring order, or a rows × columns map
        (see :mod:`Orrelum.layout`).
    temp_cell : float or array
        Cell temperature, °C, given like ``effective_irradiance``.
    cells_per_substring, substrings : int
        The module's shape; N_s cells in series in all, so by default
        ``N_s / substrings`` cells per substring in 3 substrings.
        ``cells_per_substring`` may give one count per substring instead,
        e.g. ``(24, 48, 24)``, adding up to N_s.
    half_cut : bool
        Each substring is two parallel strings of N_s/substrings half cells
        (twice N_s cells in all; each half cell carries half the currents and
        twice the resistances of the record's full cell). The maps then give
        one value per half cell.
    layout, bypass, bypass_temperature_C, name, detailed, form
        As for :func:`Orrelum.devices.module` (each cell a cell element's law
        with the ideality n and no second diode; by default the rows of cell
        strings, computed on whole arrays).
    EgRef, dEgdT : float
        Bandgap at reference conditions (eV) and its temperature coefficient
        (1/K), pvlib's defaults for silicon.
    breakdown, breakdown_factor, breakdown_voltage, breakdown_exp
        The cells' reverse breakdown, as for
        :func:`~Orrelum.pvlib_bridge.cell_from_single_diode`: "exponential"
        (default), "none", or "bishop" with pvlib's ``bishop88`` parameters
        (``breakdown_voltage`` is the module's, V).

    Raises
    ------
    ImportError
        Without pvlib ("pip install pvlib").
    KeyError
        When the record lacks one of the keys.
    """
    pvlib = _pvlib_bridge._pvlib()
    layout_mod = _layout

    cec = _pvlib_bridge.cec_parameters(record)
    Ns = int(cec["N_s"])
    if cells_per_substring is None:
        substrings = 3 if substrings is None else _count("substrings", substrings)
        if Ns % substrings:
            raise ValueError(
                f"the record's N_s = {Ns} cells do not split into {substrings} equal substrings; "
                "give cells_per_substring and substrings whose product is N_s, or one count per "
                "substring adding up to N_s"
            )
        cells_per_substring = Ns // substrings
    counts = layout_mod.substring_counts(cells_per_substring, substrings)
    if sum(counts) != Ns:
        raise ValueError(
            f"{layout_mod._shape_text(counts)} make {sum(counts)} cells in series, but the record "
            f"has N_s = {Ns}"
        )
    lay = layout_mod.resolve(layout, counts, None, half_cut)
    E = layout_mod.per_cell(effective_irradiance, lay, "effective_irradiance")
    T = layout_mod.per_cell(temp_cell, lay, "temp_cell")
    owner = f"module {name!r}" if name else "module"
    form = _cell_form(form, detailed)
    with np.errstate(invalid="ignore"):
        bad_E = ~(np.isfinite(E) & (E >= 0.0) & (E <= 20000.0))
        bad_T = ~((T + CELSIUS_TO_KELVIN >= T_MIN_K) & (T + CELSIUS_TO_KELVIN <= T_MAX_K))
    for k in np.flatnonzero(bad_E | bad_T)[:1]:  # the first bad cell, said as one cell says it
        if bad_E[k]:
            raise ValueError(
                f"{owner}: effective_irradiance of cell {k + 1} is in W/m² (1000 = one sun) and "
                f"must lie in 0 ... 20000, got {E[k]:g}"
            )
        check_temperature_C(float(T[k]), "temp_cell", owner)
    # A fitted record (fit_datasheet, fit_iv_curve) carries the conditions it was fitted at.
    refs = {}
    for key in ("irrad_ref", "temp_ref"):
        try:
            refs[key] = float(record[key])
        except (KeyError, IndexError, TypeError, ValueError):
            pass
    with np.errstate(divide="ignore"):
        I_L, I_0, R_s, R_sh, nNsVth = pvlib.pvsystem.calcparams_cec(
            E, T, cec["alpha_sc"], cec["a_ref"], cec["I_L_ref"], cec["I_o_ref"], cec["R_sh_ref"], cec["R_s"],
            cec["Adjust"], EgRef=EgRef, dEgdT=dEgdT, **refs,
        )  # fmt: skip
    I_L, I_0, R_s, R_sh, nNsVth = (
        np.broadcast_to(np.asarray(x, dtype=float), E.shape) for x in (I_L, I_0, R_s, R_sh, nNsVth)
    )
    area = None
    try:
        A_c = float(record["A_c"])
        if math.isfinite(A_c) and A_c > 0.0:
            area = A_c * 1e4 / Ns
    except (KeyError, IndexError, TypeError, ValueError):
        pass
    if area is None:
        area = max(1.0, float(cec["I_L_ref"]) / _pvlib_bridge._J_ONE_SUN)
    if form == "string":
        arrays = _single_diode_arrays(
            I_L, I_0, R_s, R_sh, nNsVth, Ns, T, area, E, breakdown, breakdown_factor,
            breakdown_voltage, breakdown_exp, owner,
        )  # fmt: skip
        return module(
            arrays, cells_per_substring=counts, half_cut=half_cut, layout=lay, bypass=bypass,
            bypass_temperature_C=bypass_temperature_C, name=name, form="string",
        )  # fmt: skip
    cells = []
    for k in range(E.size):
        cell = cell_from_single_diode(
            float(I_L[k]), float(I_0[k]), float(R_s[k]), float(R_sh[k]), float(nNsVth[k]), Ns,
            temp_cell=float(T[k]), area=area, effective_irradiance=float(E[k]), breakdown=breakdown,
            breakdown_factor=breakdown_factor, breakdown_voltage=breakdown_voltage,
            breakdown_exp=breakdown_exp,
        )  # fmt: skip
        cells.append(cell)
    return module(
        cells, cells_per_substring=counts, half_cut=half_cut, layout=lay,
        bypass=bypass, bypass_temperature_C=bypass_temperature_C, name=name, form=form,
    )  # fmt: skip


def _single_diode_arrays(
    I_L: np.ndarray, I_0: np.ndarray, R_s: np.ndarray, R_sh: np.ndarray, nNsVth: np.ndarray,
    Ns: int, T: np.ndarray, area: float, E: np.ndarray, breakdown: str, breakdown_factor: float,
    breakdown_voltage: float, breakdown_exp: float, owner: str,
) -> _SingleDiodeCells:  # fmt: skip
    """The cells :func:`cell_from_single_diode` makes of each entry, on whole arrays; the first
    bad entry is made alone, so that its error is the one a single cell raises."""
    kwargs = dict(breakdown=breakdown, breakdown_factor=breakdown_factor,
                  breakdown_voltage=breakdown_voltage, breakdown_exp=breakdown_exp)  # fmt: skip
    with np.errstate(invalid="ignore"):
        good = (
            np.isfinite(I_L) & (I_L >= 0.0) & np.isfinite(I_0) & (I_0 > 0.0) & np.isfinite(R_s)
            & (R_s >= 0.0) & (R_sh > 0.0) & ~np.isnan(R_sh) & np.isfinite(nNsVth) & (nNsVth > 0.0)
        )  # fmt: skip
    # The first bad cell (or the first cell, whose parameter set the others share) made alone.
    k = 0 if good.all() else int(np.argmin(good))
    try:
        first = cell_from_single_diode(
            float(I_L[k]), float(I_0[k]), float(R_s[k]), float(R_sh[k]), float(nNsVth[k]), Ns,
            temp_cell=float(T[k]), area=area, effective_irradiance=float(E[k]), **kwargs,
        )  # fmt: skip
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: cell {k + 1}: {exc}") from None
    VT = K_OVER_Q * (T + CELSIUS_TO_KELVIN)
    bishop = {}
    if breakdown == "bishop":
        bishop = {
            key: getattr(first, key)
            for key in ("breakdown_factor", "breakdown_voltage", "breakdown_exp")
        }
    return _SingleDiodeCells(
        I_L.astype(float), I_0.astype(float), nNsVth / (Ns * VT), R_s / Ns, R_sh / Ns,
        T.astype(float), float(area), E.astype(float), breakdown, bishop,
    )  # fmt: skip


def module_from_datasheet(
    *,
    v_oc: float,
    i_sc: float,
    v_mp: float,
    i_mp: float,
    alpha_sc: float,
    beta_voc: float,
    cells_in_series: int,
    effective_irradiance: Any = 1000.0,
    temp_cell: Any = T_REF_C,
    **module_options: Any,
) -> CircuitGroup:
    """A module from its datasheet: Voc, Isc, Vmp, Imp at STC, the temperature
    coefficients of Isc and Voc, and the cells in series.

    The five single-diode parameters come from De Soto's fit
    (:func:`~Orrelum.pvlib_bridge.fit_datasheet`, which says why that fit); the module is
    then built as :func:`module_from_cec` builds one from a row of the CEC table, at the
    light and temperature given (one value, one per cell or a map). At STC it reproduces
    the datasheet's Voc, Isc, Vmp and Imp.

    Parameters
    ----------
    v_oc, i_sc, v_mp, i_mp : float
        Datasheet values at STC (25 °C, 1000 W/m²): V, A, V, A.
    alpha_sc : float
        Temperature coefficient of Isc in A/K (a datasheet's %/K times Isc / 100).
    beta_voc : float
        Temperature coefficient of Voc in V/K (a datasheet's %/K times Voc / 100).
    cells_in_series : int
        Cells in series (60, 72, 120 half cells in two parallel strings count 60).
    effective_irradiance, temp_cell
        W/m² and °C, as for :func:`module_from_cec`.
    **module_options
        ``substrings``, ``cells_per_substring``, ``half_cut``, ``layout``, ``bypass``,
        ``bypass_temperature_C``, ``name``, ``detailed``: as for :func:`module_from_cec`.

    Returns
    -------
    CircuitGroup
        The module; ``module.datasheet_fit`` is the fitted record (pvlib's CEC keys, the
        method and the datasheet values): pass it to :func:`module_from_cec` for the same
        module under other conditions, or to pvlib.
    """
    record = _pvlib_bridge.fit_datasheet(
        v_oc=v_oc, i_sc=i_sc, v_mp=v_mp, i_mp=i_mp, alpha_sc=alpha_sc, beta_voc=beta_voc,
        cells_in_series=cells_in_series,
    )  # fmt: skip
    built = module_from_cec(
        record, effective_irradiance=effective_irradiance, temp_cell=temp_cell, **module_options
    )
    built.datasheet_fit = record
    return built


__all__ = [
    "BREAKDOWN_POINTS",
    "CELL_FORMS",
    "BYPASS_I0",
    "BYPASS_N",
    "BYPASS_R",
    "CELL_MAX_I",
    "PEROVSKITE_SILICON",
    "PEROVSKITE_TOP",
    "PERC",
    "CELL_PRESETS",
    "SILICON_BOTTOM",
    "TOPCON",
    "CellLaw",
    "CellParameters",
    "SingleDiodeCell",
    "TandemParameters",
    "TopCellParameters",
    "array",
    "bypass_diode",
    "cell_from_single_diode",
    "cell_law_at",
    "expected_Voc",
    "fit_datasheet",
    "fit_iv_curve",
    "module",
    "module_from_cec",
    "module_from_datasheet",
    "reuse_cells",
    "shaded_module_demo",
    "solar_cell",
    "string",
    "tandem_cell",
]
