"""One two-diode solar cell: a cell element, or the tree of its elements.

The two-diode law with series and shunt resistance and a reverse-breakdown branch, per unit
area inside a cell group of the cell's area; :mod:`Orrelum.devices` draws its circuit. By
default a cell is one :class:`~Orrelum.components.CellElement` holding that whole law (the core
builds its curve from it, exact at every sample); ``detailed=True`` builds the tree of its
elements instead. Both give the same curve.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from ..components.base import _real
from ..constants import T_REF_C
from . import copies as _copies
from .copies import (
    _CELL_PROTOTYPES,
    _CELL_PROTOTYPES_MAX,
    _CELL_SEEN,
    _LIGHT_PROTOTYPES,
    _copy_cell,
    _relit_copy,
)
from .laws import CellLaw, cell_law_at
from .parameters import (
    _CELL_FIELDS,
    _RETIRED_T,
    BREAKDOWN_POINTS,
    CELL_MAX_I,
    PERC,
    CellParameters,
    _check_cell_parameters,
)
from .presets import _preset
from .single_diode import present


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


def solar_cell(
    params: CellParameters | str = PERC,
    *,
    irradiance: float = 1.0,
    temperature_C: float = T_REF_C,
    name: str | None = None,
    detailed: bool | None = None,
    **overrides: Any,
) -> CellElement | CellGroup:
    """A two-diode solar cell (see :mod:`Orrelum.devices` for its circuit).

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
        params = _cell_parameters(params)
    key = light_key = None
    if not overrides and detailed is not True and _copies.reuse_cells:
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
    p = _with_overrides(params, overrides)
    owner = f"cell {name!r}" if name else "cell"
    detailed = _checked_form(p, owner, detailed)
    try:
        scaled = cell_law_at(p, temperature_C, irradiance)
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: {exc}") from None
    law = _element_law(p, scaled)
    built = _cell_tree(p, law, scaled, name) if detailed else _cell_element(law, name)
    built.params = p
    built.irradiance = scaled.irradiance
    built.temperature_C = float(temperature_C)
    if not detailed and key is not None:
        _keep_prototype(built, key, light_key)
    return built


def _cell_parameters(params: Any) -> CellParameters:
    """The parameters of a preset's name; anything else that is no :class:`CellParameters` is a
    TypeError naming what is accepted."""
    accepted = "a CellParameters (tandem cells: tandem_cell)"
    params = _preset(params, "solar_cell", accepted, tandem=False)
    if not isinstance(params, CellParameters):
        raise TypeError(
            f"solar_cell takes a preset name ('PERC', 'TOPCON') or {accepted}, "
            f"got {type(params).__name__}"
        )
    return params


def _with_overrides(params: CellParameters, overrides: dict[str, Any]) -> CellParameters:
    """``params`` with single fields replaced; an unknown field is a TypeError naming the known ones."""
    known = _CELL_FIELDS
    unknown = set(overrides) - known
    if "T" in unknown:
        raise TypeError(_RETIRED_T)
    if unknown:
        raise TypeError(f"unknown cell parameter(s) {sorted(unknown)}; known: {sorted(known)}")
    return params.replace(**overrides) if overrides else params


def _checked_form(p: CellParameters, owner: str, detailed: bool | None) -> bool:
    """Check the parameters and the breakdown law for the form asked for; True for the tree."""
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
    return bool(detailed)


def _keep_prototype(element: CellElement, key: tuple, light_key: tuple) -> None:
    """Keep a copy of ``element`` as the prototype of its kind, from the second cell of that
    kind on: a cell of a mismatched plant, alike to no other, costs one set entry."""
    if len(_CELL_SEEN) >= _CELL_PROTOTYPES_MAX:
        _CELL_SEEN.clear()
        _CELL_PROTOTYPES.clear()
        _LIGHT_PROTOTYPES.clear()
    for seen, store in ((key, _CELL_PROTOTYPES), (light_key, _LIGHT_PROTOTYPES)):
        if seen in _CELL_SEEN:
            store[seen] = _copy_cell(element, None)
        else:
            _CELL_SEEN.add(seen)


def _cell_tree(p: CellParameters, law: _CellLaw, scaled: CellLaw, name: str | None) -> CellGroup:
    """The cell as the tree of its elements (per unit area inside a cell group)."""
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
    return CellGroup(
        [parallel, Resistor(R=law.Rs, name="Rs")], "series", area=law.area, name=name, tag="cell"
    )


def _cell_maker(
    params: Sequence[CellParameters], irradiance: np.ndarray, temperature_C: np.ndarray, form: str
) -> Callable[[int, str], CircuitComponent]:
    """Cell ``k`` of a module with its label, built by :func:`solar_cell` in ``form`` ("tree",
    "element"; for "string", a cell that cannot be a row takes solar_cell's own choice)."""
    detailed = {"tree": True, "element": False}.get(form)

    def make(k: int, label: str) -> CircuitComponent:
        return solar_cell(
            params[k],
            irradiance=float(irradiance[k]),
            temperature_C=float(temperature_C[k]),
            name=label,
            detailed=detailed,
        )

    return make


__all__ = [
    "solar_cell",
]
