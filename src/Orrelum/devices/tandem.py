"""Two-terminal tandem cells: a wide-gap top junction on a silicon bottom junction.

:func:`tandem_cell` puts the two junctions in series, the top one coupling a share of its
radiative recombination into the bottom one as extra light current (luminescent coupling).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Any

from ..components import (
    CellGroup,
    CircuitComponent,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from ..components.base import _real
from ..constants import T_REF_C, T_REF_K
from ..temperature import bandgap_exponent
from .laws import CellLaw, cell_law_at
from .parameters import BREAKDOWN_POINTS, CELL_MAX_I, TOPCON, CellParameters
from .single_diode import present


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
    coupling = _checked_tandem(top, bottom, coupling, owner)
    try:
        law = cell_law_at(bottom, temperature_C, irradiance)
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: {exc}") from None
    # Per unit area inside the tandem: the junctions have area 1, the tandem the cell's.
    lower = _bottom_junction(bottom, law, owner)
    upper, emitter = _top_junction(top, law, coupling, owner)
    bottom_junction = CellGroup(lower, "parallel", area=1.0, name="bottom", tag="subcell")
    top_junction = CellGroup(
        upper, "parallel", area=1.0, photon_coupling_diodes=[emitter], name="top", tag="subcell"
    )
    cell = CellGroup(
        [bottom_junction, top_junction, Resistor(R=top.Rs + law.Rs, name="Rs")],
        "series",
        area=bottom.area,
        name=name,
        tag="cell",
    )
    cell.params = TandemParameters(top, bottom, coupling)
    cell.irradiance = law.irradiance
    cell.temperature_C = float(temperature_C)
    return cell


def _checked_tandem(top: Any, bottom: Any, coupling: Any, owner: str) -> float:
    """Check both junctions' parameters and the coupling (a share, 0 to 1); the coupling."""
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
    return coupling


def _bottom_junction(b: CellParameters, law: CellLaw, owner: str) -> list[CircuitComponent]:
    """The silicon junction's branches per unit area, at the law's temperature and light."""
    VT_b = law.VT
    # Absent branches (a saturation current of 0) are left out, as in solar_cell.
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
    return lower


def _top_junction(
    t: TopCellParameters, law: CellLaw, coupling: float, owner: str
) -> tuple[list[CircuitComponent], ForwardDiode]:
    """The top junction's branches per unit area, and its coupled emitter: the share of its
    radiative current the bottom junction absorbs. The emitter stays even at 0, being the
    junction's coupling diode."""
    VT_t = law.VT
    # Saturation currents of the top absorber from its own (constant) bandgap.
    x = bandgap_exponent(law.T_K, t.Eg, 0.0, 1.0)
    ratio = law.T_K / T_REF_K
    f1, f2 = ratio**3 * math.exp(x), ratio**1.5 * math.exp(0.5 * x)
    emitter = ForwardDiode(
        t.J_rad * f1 * coupling, 1.0, VT=VT_t, max_I=CELL_MAX_I, name="radiative, coupled"
    )
    upper: list[CircuitComponent] = [
        CurrentSource(t.Jsc * law.irradiance, name="light"),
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
    return upper, emitter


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


__all__ = [
    "PEROVSKITE_SILICON",
    "PEROVSKITE_TOP",
    "SILICON_BOTTOM",
    "TandemParameters",
    "TopCellParameters",
    "tandem_cell",
]
