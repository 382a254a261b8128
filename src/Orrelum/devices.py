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

Shading and mismatch: ``irradiance`` scales each cell's light current
(1.0 = one sun); ``mismatch`` draws a relative spread of any cell parameter
per cell from a seeded random generator, so that results are reproducible.
"""

from __future__ import annotations

import functools
import gc
import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, fields, replace
from typing import Any

import numpy as np

from .components import (
    NI_SI_300K,
    T_STC,
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    _real,
    thermal_voltage,
)


@dataclass(frozen=True)
class CellParameters:
    """Two-diode cell parameters per unit area.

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
    T : float
        Cell temperature, K (sets the thermal voltage of every diode).
    V_breakdown : float
        Magnitude of the reverse-breakdown voltage, V.
    J_breakdown : float
        Current density of the breakdown branch at -V_breakdown, A/cm².
    n_breakdown : float
        Ideality of the breakdown branch: the larger, the softer the knee.
    base_doping, base_thickness, base_type : float, float, str
        Optional intrinsic-silicon base (cm^-3, cm, "p" or "n"); a thickness of
        0 leaves the intrinsic recombination out.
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
    T: float = T_STC
    V_breakdown: float = 15.0
    J_breakdown: float = 1.0e-6
    n_breakdown: float = 2.0
    base_doping: float = 1.5e16
    base_thickness: float = 0.0
    base_type: str = "p"
    n1: float = 1.0
    n2: float = 2.0
    breakdown: str = "exponential"
    a_breakdown: float = 0.1
    m_breakdown: float = 3.28
    V_br: float = -15.0

    def replace(self, **changes: Any) -> CellParameters:
        return replace(self, **changes)


#: A p-type PERC cell (M10 format), 686 mV, FF 81 %, 22.8 %.
PERC = CellParameters()
#: An n-type TOPCon cell (M10 format), 717 mV, FF 82 %, 24.3 %.
TOPCON = CellParameters(
    Jsc=0.0415, J01=3.0e-14, J02=1.5e-9, Rs=0.45, Rsh=5000.0, base_doping=4.5e15, base_type="n"
)

#: Schottky bypass diode (45 V / 20 A class): saturation current A, ideality, series Ω.
BYPASS_I0 = 7e-5
BYPASS_N = 1.2
BYPASS_R = 0.005

# Diode grids are sampled up to max_I; cell laws are per cm², so 0.2 A/cm² is
# about five times a one-sun current density and covers forward operation of
# a cell pushed by its string.
CELL_MAX_I = 0.2
# Point budget of the breakdown branch's grid (the default is 100). Its
# exponential spans only n·VT·ln(max_I/J_breakdown), about 0.6 V, so 30
# logarithmic points keep every chord within 0.1 mV of the law; every point of
# a cell curve is carried into the union grid of each string it sits in, and
# the default's 105 breakdown points made 40 % of them.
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


def _cell_law(p: CellParameters, irradiance: float) -> _CellLaw:
    """The law of a cell with parameters ``p`` at ``irradiance`` (suns)."""
    return _CellLaw(
        JL=p.Jsc * irradiance, J01=p.J01, n1=p.n1, J02=p.J02, n2=p.n2, VT=thermal_voltage(p.T),
        G_sh=1.0 / p.Rsh, Rs=p.Rs, J_breakdown=p.J_breakdown, n_breakdown=p.n_breakdown,
        V_breakdown=p.V_breakdown, area=p.area, breakdown=p.breakdown, a=p.a_breakdown, m=p.m_breakdown, V_br=p.V_br,
    )  # fmt: skip


def _cell_element(law: _CellLaw, name: str | None) -> CellElement:
    """One cell element with the law in absolute units."""
    A = law.area
    if law.breakdown == "bishop":
        breakdown = {"breakdown": "bishop", "a": law.a, "m": law.m, "V_br": law.V_br}
    else:
        breakdown = {"I0_breakdown": law.J_breakdown * A, "n_breakdown": law.n_breakdown, "V_breakdown": law.V_breakdown}
    return CellElement(
        law.JL * A, law.J01 * A, law.J02 * A, n1=law.n1, n2=law.n2, VT=law.VT, G_sh=law.G_sh * A, Rs=law.Rs / A,
        max_J=CELL_MAX_I, area=A, breakdown_points=BREAKDOWN_POINTS, name=name, tag="cell", **breakdown,
    )  # fmt: skip


def solar_cell(
    params: CellParameters = PERC,
    *,
    irradiance: float = 1.0,
    name: str | None = None,
    detailed: bool | None = None,
    **overrides: Any,
) -> CellElement | CellGroup:
    """A two-diode solar cell (see the module docstring for its circuit).

    Parameters
    ----------
    params : CellParameters
        Base parameters; keyword ``overrides`` replace single fields
        (for example ``Rs=0.6`` or ``area=252.0``).
    irradiance : float
        Light level relative to one sun; scales the light current (0 = dark).
    name : str, optional
        Label of the cell in reports.
    detailed : bool, optional
        True builds the tree of elements, False one :class:`CellElement`;
        by default the cell element, or the tree for a cell with an
        intrinsic-silicon base (which the cell element does not hold).
    """
    known = _CELL_FIELDS
    unknown = set(overrides) - known
    if unknown:
        raise TypeError(f"unknown cell parameter(s) {sorted(unknown)}; known: {sorted(known)}")
    p = params.replace(**overrides) if overrides else params
    owner = f"cell {name!r}" if name else "cell"
    irradiance = _real("irradiance", irradiance, nonnegative=True, owner=owner)
    for fname in ("J01", "J02", "J_breakdown", "base_doping", "base_thickness"):
        _real(fname, getattr(p, fname), nonnegative=True, owner=owner)
    for fname in ("Rs", "Rsh", "area", "T", "n_breakdown"):
        _real(fname, getattr(p, fname), positive=True, owner=owner)
    _real("Jsc", p.Jsc, owner=owner)
    _real("V_breakdown", p.V_breakdown, owner=owner)
    for fname in ("n1", "n2"):
        _real(fname, getattr(p, fname), positive=True, owner=owner)
    with_base = p.base_thickness > 0.0
    if detailed is None:
        detailed = with_base
    if p.breakdown not in ("exponential", "bishop"):
        raise ValueError(f"{owner}: breakdown must be 'exponential' or 'bishop', got {p.breakdown!r}")
    if p.breakdown == "bishop":
        _real("a_breakdown", p.a_breakdown, nonnegative=True, owner=owner)
        _real("m_breakdown", p.m_breakdown, positive=True, owner=owner)
        if not _real("V_br", p.V_br, owner=owner) < 0.0:
            raise ValueError(f"{owner}: V_br must be negative (Bishop's breakdown voltage), got {p.V_br!r}")
    if detailed and p.breakdown == "bishop":
        raise ValueError(f"{owner}: Bishop's breakdown exists on the cell element only; build it with detailed=False")
    if not detailed and with_base:
        raise ValueError(
            f"{owner}: the cell element has no intrinsic-silicon base; use detailed=True or base_thickness=0"
        )
    law = _cell_law(p, irradiance)
    if not detailed:
        element = _cell_element(law, name)
        element.params = p
        element.irradiance = irradiance
        return element

    VT = law.VT
    junction: list[CircuitComponent] = [
        CurrentSource(law.JL, name="light"),
        ForwardDiode(law.J01, law.n1, VT=VT, max_I=CELL_MAX_I, name="D1"),
        ForwardDiode(law.J02, law.n2, VT=VT, max_I=CELL_MAX_I, name="D2"),
        Resistor(law.G_sh, name="shunt"),
        ReverseDiode(
            law.J_breakdown, law.n_breakdown, law.V_breakdown, VT=VT, max_I=CELL_MAX_I, max_num_points=BREAKDOWN_POINTS,
            name="breakdown",
        ),
    ]
    if p.base_thickness > 0.0:
        junction.append(
            IntrinsicSiDiode(
                p.base_doping, p.base_thickness, p.base_type, ni=NI_SI_300K, VT=VT, max_I=CELL_MAX_I, name="intrinsic"
            )
        )
    parallel = CircuitGroup(junction, "parallel", name="junction")
    cell = CellGroup([parallel, Resistor(R=law.Rs, name="Rs")], "series", area=law.area, name=name, tag="cell")
    cell.params = p
    cell.irradiance = irradiance
    return cell


def bypass_diode(max_I: float, *, T: float = T_STC, name: str | None = "bypass") -> CircuitGroup:
    """A bypass branch: a Schottky diode (anode at the substring's negative
    terminal) in series with its lead resistance.

    Across a substring the diode conducts when the substring's voltage turns
    negative, so in the substring's orientation it follows the reverse law
    with no breakdown offset.
    """
    max_I = _real("max_I", max_I, positive=True, owner="bypass diode")
    # The diode grid's density is max_num_points/0.2 per ampere; bypass diodes
    # carry tens of amperes, so one point per 0.2 A keeps about 5·max_I points.
    diode = ReverseDiode(
        BYPASS_I0, BYPASS_N, 0.0, VT=thermal_voltage(T), max_I=max_I, max_num_points=1, name="diode", tag="bypass"
    )
    # The reverse law has no "-1" term, so on its own the diode would still carry
    # -I0 at 0 V; a constant +I0 beside it makes the pair Shockley's law exactly,
    # and a dark module then carries no current at short circuit.
    saturation = CurrentSource(-BYPASS_I0, name="saturation")
    pair = CircuitGroup([diode, saturation], "parallel", name="junction")
    return CircuitGroup([pair, Resistor(R=BYPASS_R, name="lead")], "series", name=name)


def _per_cell(value: Any, count: int, what: str) -> np.ndarray:
    arr = np.asarray(value, dtype=np.float64)
    if arr.ndim == 0:
        return np.full(count, float(arr))
    arr = arr.reshape(-1)
    if arr.size != count:
        raise ValueError(f"{what} has {arr.size} entries but the device has {count} cells")
    return arr


def _mismatched(
    base: CellParameters,
    count: int,
    mismatch: Mapping[str, float] | None,
    distribution: str,
    rng: np.random.Generator,
) -> list[CellParameters]:
    if not mismatch:
        return [base] * count
    if distribution not in ("uniform", "normal"):
        raise ValueError(f"mismatch distribution must be 'uniform' or 'normal', got {distribution!r}")
    numeric = {f.name for f in fields(CellParameters)} - _TEXT_FIELDS
    draws: dict[str, np.ndarray] = {}
    for key, rel in mismatch.items():
        if key not in numeric:
            raise ValueError(f"cannot spread cell parameter {key!r}; choose from {sorted(numeric)}")
        rel = _real(f"mismatch[{key!r}]", rel, nonnegative=True)
        if distribution == "uniform":
            factors = 1.0 + rng.uniform(-rel, rel, count)
        else:
            factors = 1.0 + rng.normal(0.0, rel, count)
        draws[key] = np.maximum(factors, 0.0) * getattr(base, key)
    return [base.replace(**{k: float(v[i]) for k, v in draws.items()}) for i in range(count)]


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
    cell: CellParameters = PERC,
    *,
    cells_per_substring: int = 20,
    substrings: int = 3,
    half_cut: bool = False,
    irradiance: float | Sequence[float] | np.ndarray = 1.0,
    mismatch: Mapping[str, float] | None = None,
    mismatch_distribution: str = "uniform",
    seed: int | None = 0,
    bypass: bool = True,
    name: str | None = "module",
    detailed: bool | None = None,
) -> CircuitGroup:
    """A PV module: substrings in series, one bypass diode per substring.

    Parameters
    ----------
    cell : CellParameters
        Parameters of a full cell. With ``half_cut`` each half cell has half
        the area, and each substring is two parallel strings of
        ``cells_per_substring`` half cells.
    irradiance : float or array
        One value for every cell, or one per cell in module order (substring by
        substring; for half-cut layouts the first half string, then the second).
    mismatch : dict, optional
        Relative spread per cell parameter, e.g. ``{"Jsc": 0.05}``: each cell's
        value is drawn from ``mismatch_distribution`` ("uniform": ±5 %;
        "normal": 5 % standard deviation) with the generator seeded by ``seed``.
    bypass : bool
        Put a bypass diode across each substring.
    detailed : bool, optional
        Build every cell as a tree of elements instead of one cell element
        (see :func:`solar_cell`).
    """
    cells_per_substring = _count("cells_per_substring", cells_per_substring)
    substrings = _count("substrings", substrings)
    halves = 2 if half_cut else 1
    n_cells = cells_per_substring * substrings * halves
    cell_params = cell.replace(area=cell.area / 2.0) if half_cut else cell
    irr = _per_cell(irradiance, n_cells, "irradiance")
    rng = np.random.default_rng(seed)
    params = _mismatched(cell_params, n_cells, mismatch, mismatch_distribution, rng)
    Isc_cell = cell.Jsc * cell.area  # A, full cell at one sun
    subs: list[CircuitComponent] = []
    k = 0
    for s in range(substrings):
        halves_chains: list[CircuitGroup] = []
        for h in range(halves):
            chain = []
            for c in range(cells_per_substring):
                label = f"cell {s + 1}.{c + 1}" if halves == 1 else f"cell {s + 1}.{h + 1}.{c + 1}"
                chain.append(solar_cell(params[k], irradiance=float(irr[k]), name=label, detailed=detailed))
                k += 1
            halves_chains.append(CircuitGroup(chain, "series", name="cells" if halves == 1 else f"half {h + 1}"))
        cells_part = halves_chains[0] if halves == 1 else CircuitGroup(halves_chains, "parallel", name="halves")
        if bypass:
            # The bypass must carry the current of an unshaded string with
            # margin, or the module curve is clipped at its largest current.
            subs.append(
                CircuitGroup(
                    [cells_part, bypass_diode(3.0 * Isc_cell, T=cell.T)], "parallel", name=f"substring {s + 1}"
                )
            )
        else:
            cells_part.name = f"substring {s + 1}"
            subs.append(cells_part)
    mod = CircuitGroup(subs, "series", name=name, tag="module")
    mod.n_cells = n_cells
    return mod


@_collector_paused
def string(
    modules: int | Sequence[CircuitComponent] = 10,
    *,
    irradiance: float | Sequence[Any] | None = None,
    name: str | None = "string",
    **module_kwargs: Any,
) -> CircuitGroup:
    """Modules in series.

    ``modules`` is a count (every module built with ``module_kwargs``) or a
    list of ready modules. ``irradiance`` may give one value or one per-cell
    map per module.
    """
    if isinstance(modules, int):
        count = _count("modules", modules)
        maps: list[Any] = [1.0] * count
        if irradiance is not None:
            if not isinstance(irradiance, (list, tuple)) and np.ndim(irradiance) == 0:
                maps = [irradiance] * count
            else:
                if len(irradiance) != count:
                    raise ValueError(f"irradiance gives {len(irradiance)} module maps for {count} modules")
                maps = list(irradiance)
        seed = module_kwargs.pop("seed", 0)
        mods = [
            module(irradiance=maps[m], name=f"module {m + 1}", seed=None if seed is None else seed + m, **module_kwargs)
            for m in range(count)
        ]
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
    """Strings in parallel; ``strings`` is a count (each built with ``string_kwargs``) or a list."""
    if isinstance(strings, int):
        count = _count("strings", strings)
        seed = string_kwargs.pop("seed", 0)
        maps = string_kwargs.pop("irradiance", None)
        per_string = isinstance(maps, (list, tuple)) or (maps is not None and np.ndim(maps) > 0)
        if per_string and len(maps) != count:
            raise ValueError(f"irradiance gives {len(maps)} string maps for {count} strings")
        strs = [
            string(
                name=f"string {s + 1}",
                seed=None if seed is None else seed + 1000 * s,
                irradiance=maps[s] if per_string else maps,
                **string_kwargs,
            )
            for s in range(count)
        ]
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


def expected_Voc(params: CellParameters = PERC, irradiance: float = 1.0) -> float:
    """Open-circuit voltage of one cell from its two-diode law (V), for checks."""
    VT = thermal_voltage(params.T)
    J = params.Jsc * irradiance
    lo, hi = 0.0, 1.2
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        net = (
            params.J01 * math.expm1(mid / (params.n1 * VT))
            + params.J02 * math.expm1(mid / (params.n2 * VT))
            + mid / params.Rsh
            - J
        )
        lo, hi = (mid, hi) if net < 0 else (lo, mid)
    return 0.5 * (lo + hi)
