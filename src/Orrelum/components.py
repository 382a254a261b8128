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
"""

from __future__ import annotations

import gc
import math
import numbers
import struct
from collections.abc import Callable, Collection, Iterator, Sequence
from typing import Any

import numpy as np

from . import passes

# Constants and the core's type codes live in .constants; re-exported here, where they were
# first defined, so that ``from Orrelum.components import K_OVER_Q`` keeps working.
from .constants import (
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
from .temperature import check_T_K, kelvin_alias
from .untrusted import check_labels


def thermal_voltage(T_K: float | None = None, *, T: float | None = None) -> float:
    """Thermal voltage kT/q in volts at the absolute temperature ``T_K`` in kelvin
    (default 298.15 K, 25 °C; 150 ... 500 K). ``T`` is its deprecated old name."""
    T_K = kelvin_alias(T_K, T, "thermal_voltage", default=T_STC)
    return K_OVER_Q * check_T_K(T_K)


def _real(
    name: str,
    value: Any,
    *,
    positive: bool = False,
    nonnegative: bool = False,
    owner: str | None = None,
) -> float:
    """Validate a physical parameter and return it as a float.

    Booleans and non-numbers raise TypeError; NaN, infinity and values of the
    wrong sign raise ValueError. The message names the parameter (and owner).
    """
    # Plain floats skip the abstract-base-class checks, which cost more than
    # everything else in building a large tree.
    if type(value) is float:
        v = value
    else:
        if isinstance(value, bool) or not isinstance(
            value, (numbers.Real, np.floating, np.integer)
        ):
            where = f"{owner}: " if owner else ""
            raise TypeError(
                f"{where}{name} must be a real number, got {type(value).__name__} {value!r}"
            )
        try:
            v = float(value)
        except OverflowError:  # a whole number beyond any float
            where = f"{owner}: " if owner else ""
            raise ValueError(
                f"{where}{name} must be finite, got a whole number too large for a float"
            ) from None
    if not math.isfinite(v):
        where = f"{owner}: " if owner else ""
        raise ValueError(f"{where}{name} must be finite, got {v!r}")
    if positive and not v > 0.0:
        where = f"{owner}: " if owner else ""
        raise ValueError(f"{where}{name} must be positive, got {v!r}")
    if nonnegative and v < 0.0:
        where = f"{owner}: " if owner else ""
        raise ValueError(f"{where}{name} must not be negative, got {v!r}")
    return v


def _element_VT(VT: float | None, T_K: float | None, T: float | None, owner: str) -> float:
    """An element's thermal voltage from ``VT`` (V) or ``T_K`` (K; ``T`` is its deprecated
    old name); 25 °C when neither is given."""
    T_K = kelvin_alias(T_K, T, owner, stacklevel=4)  # the line that made the element
    if VT is not None and T_K is not None:
        raise TypeError(f"{owner}: give VT or T_K, not both")
    if VT is not None:
        return _real("VT", VT, positive=True, owner=owner)
    return K_OVER_Q * (T_STC if T_K is None else check_T_K(T_K, "T_K", owner))


def _optional_int(name: str, value: Any, owner: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(
            f"{owner}: {name} must be an integer or None, got {type(value).__name__} {value!r}"
        )
    return int(value)


class CircuitComponent:
    """Base class of every node of a circuit hierarchy.

    Parameters
    ----------
    name : str, optional
        A label used in reports, plots and error messages: free text (spaces,
        any printable Unicode) without control characters (line breaks, tabs,
        NUL, escape sequences), which raise ValueError.
    max_I : float, optional
        Largest current, in the element's own units (A, or A/cm² inside a
        cell group), that a sampled diode curve must reach. None uses the
        core's default of 0.2.
    max_num_points : int, optional
        Point budget: the density of a diode grid, or the size to which a
        group's combined curve is thinned. None leaves the core's defaults.
    tag : str, optional
        A role marker used by the analysis (for example "cell" or "bypass"),
        checked like ``name``.
    """

    # What the scheduler and the bindings read and write lives in slots: no
    # per-instance dictionary to allocate, and a read from C is one descriptor
    # call instead of a dictionary probe. The __dict__ slot keeps every other
    # attribute working (the uncertainty band's temporaries on the root, user
    # annotations); it is created only when one is set.
    __slots__ = (
        "name",
        "tag",
        "max_I",
        "max_num_points",
        "parent",
        "num_circuit_elements",
        "IV_V",
        "IV_I",
        "extrapolation_allowed",
        "extrapolation_dI_dV",
        "has_I_domain_limit",
        "operating_point",
        "bottom_up_operating_point",
        "normalized_operating_point",
        "refined_IV",
        "_job_heap",
        "__dict__",
        "__weakref__",
    )

    _type_number: int = HOST_COMPUTED
    kind: str = "component"

    def __init__(
        self,
        *,
        name: str | None = None,
        max_I: float | None = None,
        max_num_points: int | None = None,
        tag: str | None = None,
    ) -> None:
        # Names and tags are other people's text: refused when they hold control characters.
        self.name, self.tag = check_labels(self.kind, name, tag)
        owner = self.describe()
        self.max_I = None if max_I is None else _real("max_I", max_I, positive=True, owner=owner)
        self.max_num_points = _optional_int("max_num_points", max_num_points, owner)
        self.parent: CircuitGroup | None = None
        self.num_circuit_elements = 1
        self.IV_V: np.ndarray | None = None
        self.IV_I: np.ndarray | None = None
        self.extrapolation_allowed = [True, True]
        self.extrapolation_dI_dV = [0.0, 0.0]
        self.has_I_domain_limit = [False, False]
        self.operating_point: list | None = None
        self.bottom_up_operating_point: list | None = None
        self.normalized_operating_point: list | None = None
        self.refined_IV = False
        self._job_heap = None  # the root's IV_Job_Heap (Orrelum.simulation)

    # -- description -----------------------------------------------------
    def describe(self) -> str:
        """A short human-readable label: kind and name."""
        return f"{self.kind} {self.name!r}" if self.name else self.kind

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>" if self.name else f"<{type(self).__name__}>"

    # -- tree helpers ----------------------------------------------------
    @property
    def children(self) -> Sequence[CircuitComponent]:
        return ()

    def walk(self) -> Iterator[CircuitComponent]:
        """Every component of this subtree, depth first, this one first."""
        stack: list[CircuitComponent] = [self]
        while stack:
            comp = stack.pop()
            yield comp
            stack.extend(reversed(comp.children))

    def clear_IV(self) -> None:
        """Forget the curves and operating points of this subtree."""
        # The walk makes a list per group; on a large tree the collector would
        # otherwise run full passes over the whole tree while it goes.
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            for comp in self.walk():
                comp.IV_V = None
                comp.IV_I = None
                comp.operating_point = None
                comp.bottom_up_operating_point = None
                comp.normalized_operating_point = None
                comp.refined_IV = False
                comp._job_heap = None
        finally:
            if was_enabled:
                gc.enable()

    # -- results of this component ---------------------------------------
    @property
    def V(self) -> float | None:
        """Voltage of the operating point, V (None before one is set)."""
        op = self.operating_point
        return None if op is None or op[0] is None else float(op[0])

    @property
    def I(self) -> float | None:  # noqa: E743 - the physics' name
        """Current of the operating point (passive convention), A."""
        op = self.operating_point
        return None if op is None or op[1] is None else float(op[1])

    @property
    def coupled_I(self) -> float:
        """Current that light from the next subgroup of a photon-coupled series
        group generates in this component, in the units of its own current
        (A, or A/cm² inside a cell group); 0.0 without coupling.

        A coupled component's ``I`` is the current its own curve carries at its
        voltage: the current through its terminals plus this coupled current.
        """
        parent = self.parent
        if parent is None or parent.connection != "series":
            return 0.0
        shares = coupled_currents(parent)
        if shares is None:
            return 0.0
        for k, child in enumerate(parent.subgroups):
            if child is self:
                return shares[k]
        return 0.0

    @property
    def terminal_I(self) -> float | None:
        """Current through the terminals at the operating point, A (passive
        convention): ``I`` less the photon-coupled current (see :attr:`coupled_I`)."""
        I = self.I
        return None if I is None else I - self.coupled_I

    @property
    def power(self) -> float | None:
        """Power absorbed at the terminals at the operating point, V·I in W
        (negative when generating), with the terminal current :attr:`terminal_I`."""
        V, I = self.V, self.terminal_I
        return None if V is None or I is None else V * I

    # -- computing (the scheduler's passes live in Orrelum.passes) -------
    def compute_IV(self, *, force: bool = False):
        """Compute the IV curve of this subtree; returns the curve as an :class:`~Orrelum.simulation.IVCurve`."""
        return passes.compute_IV(self, force=force)

    def set_operating_point(self, V: float | None = None, I: float | None = None) -> None:  # noqa: E741
        """Fix the terminal voltage ``V`` or current ``I`` of this subtree's root
        and propagate the operating point to every component below it."""
        passes.set_operating_point(self, V=V, I=I)


class CircuitElement(CircuitComponent):
    """A leaf with a closed-form current law."""

    __slots__ = ()

    kind = "element"


class CurrentSource(CircuitElement):
    """Light-generated current ``IL`` (A, or A/cm² inside a cell group).

    Its current is -IL at every voltage (passive convention).
    """

    __slots__ = ("IL",)
    _type_number = CURRENT_SOURCE
    kind = "current source"

    def __init__(self, IL: float, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.IL = _real("IL", IL, owner=self.describe())

    def current(self, V: np.ndarray | float) -> np.ndarray:
        return np.full_like(np.asarray(V, dtype=float), -self.IL)


class Resistor(CircuitElement):
    """Ohmic element, I = cond·V.

    Give either the conductance ``cond`` (S, or S/cm²) or the resistance ``R``
    (Ω, or Ω·cm²). A zero conductance is an open circuit; a zero resistance
    (an ideal short) cannot be sampled and is rejected.
    """

    __slots__ = ("cond",)
    _type_number = RESISTOR
    kind = "resistor"

    def __init__(self, cond: float | None = None, *, R: float | None = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        owner = self.describe()
        if (cond is None) == (R is None):
            raise TypeError(f"{owner}: give exactly one of cond (conductance) or R (resistance)")
        if R is not None:
            R = _real("R", R, positive=True, owner=owner)
            cond = 1.0 / R
        self.cond = _real("cond", cond, nonnegative=True, owner=owner)

    @property
    def R(self) -> float:
        return math.inf if self.cond == 0.0 else 1.0 / self.cond

    def current(self, V: np.ndarray | float) -> np.ndarray:
        return self.cond * np.asarray(V, dtype=float)


class _DiodeBase(CircuitElement):
    __slots__ = ("I0", "n", "V_shift", "VT")

    def __init__(
        self,
        I0: float,
        n: float = 1.0,
        V_shift: float = 0.0,
        *,
        VT: float | None = None,
        T_K: float | None = None,
        T: float | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        owner = self.describe()
        self.I0 = _real("I0", I0, nonnegative=True, owner=owner)
        self.n = _real("n", n, positive=True, owner=owner)
        self.V_shift = _real("V_shift", V_shift, owner=owner)
        self.VT = _element_VT(VT, T_K, T, owner)


class ForwardDiode(_DiodeBase):
    """Shockley diode, I = I0·(exp((V - V_shift)/(n·VT)) - 1).

    ``I0`` in A (or A/cm²), ideality ``n``, thermal voltage ``VT`` in V (or the
    absolute temperature ``T_K`` in kelvin; default 25 °C), and an offset
    ``V_shift`` in V. The element has no temperature law of its own: ``T_K``
    sets its thermal voltage only.
    The sampled law is cut to exactly 0 more than 10 V below the shift.
    """

    __slots__ = ()
    _type_number = FORWARD_DIODE
    kind = "forward diode"

    def current(self, V: np.ndarray | float) -> np.ndarray:
        x = np.asarray(V, dtype=float) - self.V_shift
        with np.errstate(over="ignore"):
            out = self.I0 * np.expm1(x / (self.n * self.VT))
        return np.where(x < -10.0, 0.0, out)


class ReverseDiode(_DiodeBase):
    """Reverse breakdown, I = -I0·exp((-V - V_shift)/(n·VT)).

    ``V_shift`` is the magnitude of the breakdown voltage in V (positive):
    the current grows exponentially as V falls below -V_shift, and is cut to
    exactly 0 above 10 - V_shift.
    """

    __slots__ = ()
    _type_number = REVERSE_DIODE
    kind = "reverse diode"

    def current(self, V: np.ndarray | float) -> np.ndarray:
        x = -np.asarray(V, dtype=float) - self.V_shift
        with np.errstate(over="ignore"):
            out = -self.I0 * np.exp(x / (self.n * self.VT))
        return np.where(x < -10.0, 0.0, out)


class IntrinsicSiDiode(CircuitElement):
    """Intrinsic (Auger and radiative) recombination of a silicon base.

    Per unit area (A/cm²): use it inside a :class:`CellGroup` whose area is in
    cm². ``base_doping`` in cm^-3, ``base_thickness`` in cm, ``base_type`` "p"
    or "n", ``ni`` in cm^-3 (default 9.65e9, 300 K; the value at the element's
    temperature, see :func:`Orrelum.temperature.ni_silicon`), ``VT`` in V or
    ``T_K`` in kelvin.
    """

    __slots__ = ("base_doping", "base_thickness", "base_type", "ni", "VT")
    _type_number = INTRINSIC_SI_DIODE
    kind = "intrinsic-silicon diode"

    def __init__(
        self,
        base_doping: float,
        base_thickness: float,
        base_type: str = "p",
        *,
        ni: float = NI_SI_300K,
        VT: float | None = None,
        T_K: float | None = None,
        T: float | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        owner = self.describe()
        self.base_doping = _real("base_doping", base_doping, nonnegative=True, owner=owner)
        self.base_thickness = _real("base_thickness", base_thickness, nonnegative=True, owner=owner)
        if base_type not in ("p", "n"):
            raise ValueError(f"{owner}: base_type must be 'p' or 'n', got {base_type!r}")
        self.base_type = base_type
        self.ni = _real("ni", ni, positive=True, owner=owner)
        self.VT = _element_VT(VT, T_K, T, owner)


#: Breakdown laws of a :class:`CellElement`, by name and block code.
CELL_BREAKDOWN_LAWS = {"exponential": 0.0, "bishop": 1.0}
#: Elements of the cell group that a :class:`CellElement` stands for: light
#: current, two diodes, shunt, breakdown branch and series resistance.
CELL_ELEMENT_COUNT = 6
_CELL_BLOCK = struct.Struct("=16d")


class CellElement(CircuitComponent):
    """A whole two-diode cell as one element, computed by the core from its law.

    In absolute units (A, S, Ω; the device builders apply the cell's area)::

        I = -IL + I01·(exp(Vj/(n1·VT)) - 1) + I02·(exp(Vj/(n2·VT)) - 1)
            + G_sh·Vj + I_breakdown(Vj),      V = Vj + I·Rs

    with the junction voltage ``Vj`` and the breakdown branch either
    exponential, ``-I0_breakdown·exp((-Vj - V_breakdown)/(n_breakdown·VT))``
    (``V_breakdown`` > 0, as :class:`ReverseDiode`), or Bishop's avalanche
    multiplication of the shunt current, ``G_sh·Vj·a·(1 - Vj/V_br)^(-m)``
    (``V_br`` < 0; the curve ends short of its pole).

    The sampled curve is the one the equivalent :class:`CellGroup` of
    elements gives (parallel junction, then ``Rs`` in series), with every
    sample exact on the law: the junction voltage is sampled on the diode
    grids, and the series drop added. ``max_J`` (A per unit of ``area``) is
    the current density the diode grids reach and ``area`` the number of
    those units in the cell, so that the grids are the per-unit-area grids of
    the group (by default the area at which IL is a fifth of ``max_J``, at
    least 1, so that the grids reach five times the light current);
    ``max_num_points`` is the diodes' point budget and
    ``breakdown_points`` the breakdown branch's.

    After an operating point is set, :attr:`junction_voltage` and the branch
    currents :attr:`I_light`, :attr:`I_diode1`, :attr:`I_diode2`,
    :attr:`I_shunt`, :attr:`I_breakdown` (passive convention, A) follow
    from the law.

    Raises
    ------
    ValueError
        Naming the cell and the parameter, for a value that is not finite, a
        negative current, conductance or resistance, an ideality that is not
        positive, or a breakdown voltage on the wrong side of zero.
    """

    # The law and what the device builders record of a cell (its parameter
    # set, light and temperature) in slots: a plant holds millions of cells.
    __slots__ = ("breakdown", "_law", "_cell_block", "params", "irradiance", "temperature_C")
    _type_number = CELL_ELEMENT
    kind = "cell"

    def __init__(
        self,
        IL: float,
        I01: float,
        I02: float = 0.0,
        *,
        n1: float = 1.0,
        n2: float = 2.0,
        VT: float | None = None,
        T_K: float | None = None,
        T: float | None = None,
        G_sh: float = 0.0,
        Rs: float = 0.0,
        breakdown: str = "exponential",
        I0_breakdown: float = 0.0,
        n_breakdown: float = 1.0,
        V_breakdown: float = 15.0,
        a: float = 0.0,
        m: float = 3.28,
        V_br: float = -15.0,
        max_J: float = 0.2,
        area: float | None = None,
        breakdown_points: int = 30,
        **kwargs: Any,
    ) -> None:
        kwargs.setdefault("tag", "cell")
        super().__init__(**kwargs)
        owner = self.describe()
        self.num_circuit_elements = CELL_ELEMENT_COUNT
        if breakdown not in CELL_BREAKDOWN_LAWS:
            raise ValueError(
                f"{owner}: breakdown must be 'exponential' or 'bishop', got {breakdown!r}"
            )
        self.breakdown = breakdown
        if area is None:
            IL_, max_J_ = (
                _real("IL", IL, owner=owner),
                _real("max_J", max_J, positive=True, owner=owner),
            )
            area = max(1.0, 5.0 * abs(IL_) / max_J_)
        given = {
            "IL": IL, "I01": I01, "n1": n1, "I02": I02, "n2": n2, "G_sh": G_sh, "Rs": Rs,
            "max_J": max_J, "area": area,
        }  # fmt: skip
        if breakdown == "exponential":
            given.update(
                I0_breakdown=I0_breakdown, n_breakdown=n_breakdown, V_breakdown=V_breakdown
            )
        else:
            given.update(a=a, m=m, V_br=V_br)
        # Every value is checked before any is kept: a refused cell changes nothing.
        law = {key: _cell_law_value(key, value, owner) for key, value in given.items()}
        law["VT"] = _element_VT(VT, T_K, T, owner)
        points = _optional_int("breakdown_points", breakdown_points, owner)
        if points is None or points < 1:
            raise ValueError(
                f"{owner}: breakdown_points must be a positive integer, got {breakdown_points!r}"
            )
        law["breakdown_points"] = points
        self._law = law
        self._pack()

    def _pack(self) -> None:
        """The parameter block the core reads (layout in curvecore.h)."""
        p = self._law
        bishop = self.breakdown == "bishop"
        self._cell_block = _CELL_BLOCK.pack(
            p["IL"], p["I01"], p["n1"], p["I02"], p["n2"], p["VT"], p["G_sh"], p["Rs"],
            CELL_BREAKDOWN_LAWS[self.breakdown],
            p["a"] if bishop else p["I0_breakdown"],
            p["m"] if bishop else p["n_breakdown"],
            p["V_br"] if bishop else p["V_breakdown"],
            p["max_J"], p["area"], float(p["breakdown_points"]), 0.0,
        )  # fmt: skip

    def parameters(self) -> dict[str, Any]:
        """The law's parameters by name (a copy), with the breakdown form."""
        return {"breakdown": self.breakdown, **self._law}

    @property
    def Rsh(self) -> float:
        """Shunt resistance, Ω (infinite without a shunt)."""
        return math.inf if self.G_sh == 0.0 else 1.0 / self.G_sh

    # -- the law -----------------------------------------------------------
    def branch_currents(self, Vj: np.ndarray | float) -> dict[str, np.ndarray]:
        """Currents of the branches at junction voltages ``Vj`` (V), A, passive convention:
        keys "light", "diode1", "diode2", "shunt", "breakdown"."""
        V = np.asarray(Vj, dtype=float)
        VT = self.VT
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            # An absent diode (I0 = 0) carries nothing, also where its exponential overflows.
            d1 = np.where(
                (V < -10.0) | (self.I01 == 0.0), 0.0, self.I01 * np.expm1(V / (self.n1 * VT))
            )
            d2 = np.where(
                (V < -10.0) | (self.I02 == 0.0), 0.0, self.I02 * np.expm1(V / (self.n2 * VT))
            )
            shunt = self.G_sh * V
            if self.breakdown == "bishop":
                x = 1.0 - V / self.V_br
                bd = np.where(
                    x > 0.0, shunt * self.a * np.power(np.where(x > 0.0, x, 1.0), -self.m), np.nan
                )
                if self.a == 0.0 or self.G_sh == 0.0:
                    bd = np.zeros_like(V)
            else:
                y = -V - self.V_breakdown
                bd = np.where(
                    (y < -10.0) | (self.I0_breakdown == 0.0),
                    0.0,
                    -self.I0_breakdown * np.exp(y / (self.n_breakdown * VT)),
                )
        return {
            "light": np.full_like(V, -self.IL),
            "diode1": d1,
            "diode2": d2,
            "shunt": shunt,
            "breakdown": bd,
        }

    def junction_current(self, Vj: np.ndarray | float) -> np.ndarray:
        """Terminal current (A) at junction voltages ``Vj`` (V): the sum of the branches."""
        b = self.branch_currents(Vj)
        return b["light"] + b["diode1"] + b["diode2"] + b["shunt"] + b["breakdown"]

    def _branch_at_operating_point(self, key: str) -> float | None:
        Vj = self.junction_voltage
        return None if Vj is None else float(self.branch_currents(Vj)[key])

    @property
    def junction_voltage(self) -> float | None:
        """Junction voltage at the operating point, V - I·Rs (V; None before one is set)."""
        V, I = self.V, self.I
        return None if V is None or I is None else V - I * self.Rs

    @property
    def I_light(self) -> float | None:
        """Light branch current at the operating point, -IL (A)."""
        return self._branch_at_operating_point("light")

    @property
    def I_diode1(self) -> float | None:
        """Diode 1 current at the operating point (A)."""
        return self._branch_at_operating_point("diode1")

    @property
    def I_diode2(self) -> float | None:
        """Diode 2 current at the operating point (A)."""
        return self._branch_at_operating_point("diode2")

    @property
    def I_shunt(self) -> float | None:
        """Ohmic shunt current at the operating point (A)."""
        return self._branch_at_operating_point("shunt")

    @property
    def I_breakdown(self) -> float | None:
        """Breakdown branch current at the operating point (A); for Bishop's law the
        avalanche part of the shunt current."""
        return self._branch_at_operating_point("breakdown")


# -- cell strings ------------------------------------------------------------
#: Columns of a cell string's rows: the cell element's parameter block, except
#: that the last is the budget of the cell's two diode grids (0: the default).
CELL_ROW_COLUMNS = (
    "IL", "I01", "n1", "I02", "n2", "VT", "G_sh", "Rs", "breakdown", "I0_breakdown or a",
    "n_breakdown or m", "V_breakdown or V_br", "max_J", "area", "breakdown_points", "max_num_points",
)  # fmt: skip
_ROW_LEN = len(CELL_ROW_COLUMNS)
_BISHOP_NAMES = {9: "a", 10: "m", 11: "V_br"}
_EXPONENTIAL_NAMES = {9: "I0_breakdown", 10: "n_breakdown", 11: "V_breakdown"}


def _row_rules(rows: np.ndarray) -> list[tuple[int, np.ndarray, str]]:
    """(column, where the rule fails, what the rule says) for every rule of the rows' columns."""
    bishop = rows[:, 8] == 1.0
    col = rows.T
    return [
        (2, ~(col[2] > 0.0), "must be positive"),
        (4, ~(col[4] > 0.0), "must be positive"),
        (5, ~(col[5] > 0.0), "must be positive"),
        (12, ~(col[12] > 0.0), "must be positive"),
        (13, ~(col[13] > 0.0), "must be positive"),
        (1, ~(col[1] >= 0.0), "must be non-negative"),
        (3, ~(col[3] >= 0.0), "must be non-negative"),
        (6, ~(col[6] >= 0.0), "must be non-negative"),
        (7, ~(col[7] >= 0.0), "must be non-negative"),
        (9, ~(col[9] >= 0.0), "must be non-negative"),
        (10, ~(col[10] > 0.0), "must be positive"),
        (11, ~np.where(bishop, col[11] < 0.0, col[11] > 0.0),
         "must be positive (V_breakdown) or negative (Bishop's V_br)"),
        (8, ~((col[8] == 0.0) | bishop), "must be 0 (exponential) or 1 (Bishop)"),
        (14, ~((col[14] >= 1.0) & (col[14] == np.floor(col[14]))), "must be a positive integer"),
        (15, ~((col[15] >= 0.0) & (col[15] == np.floor(col[15])) & (col[15] < 2**31)),
         "must be 0 (the default) or a positive integer"),
    ]  # fmt: skip


def check_cell_rows(rows: Any, describe_cell: Callable[[int], str]) -> np.ndarray:
    """The rows of a cell string as a C-contiguous float64 array, checked on the whole array.

    Raises
    ------
    ValueError
        For a wrong shape, or naming the first cell (``describe_cell(index)``) and
        parameter whose value is not finite or out of its range.
    """
    arr = np.ascontiguousarray(rows, dtype=np.float64)
    if arr.ndim != 2 or arr.shape[0] < 1 or arr.shape[1] != _ROW_LEN:
        raise ValueError(
            f"a cell string's rows must have the shape (cells, {_ROW_LEN}) with at least one cell, "
            f"got {np.shape(rows)}"
        )
    bad = ~np.isfinite(arr)
    if bad.any():
        k, j = (int(x) for x in np.argwhere(bad)[0])
        raise ValueError(
            f"{describe_cell(k)}: {_column_name(arr, k, j)} must be finite, got {arr[k, j]!r}"
        )
    rules = _row_rules(arr)
    if not np.logical_or.reduce([fails for _, fails, _ in rules]).any():
        return arr
    for j, fails, rule in rules:
        if fails.any():
            k = int(np.argmax(fails))
            raise ValueError(
                f"{describe_cell(k)}: {_column_name(arr, k, j)} {rule}, got {arr[k, j]!r}"
            )
    return arr


def _column_name(rows: np.ndarray, k: int, j: int) -> str:
    names = _BISHOP_NAMES if rows[k, 8] == 1.0 else _EXPONENTIAL_NAMES
    return names.get(j, CELL_ROW_COLUMNS[j])


def rows_branch_currents(rows: np.ndarray, Vj: np.ndarray) -> dict[str, np.ndarray]:
    """Branch currents (A, passive convention) of cells with law rows ``rows`` at their
    junction voltages ``Vj`` (V), one per row: "light", "diode1", "diode2", "shunt",
    "breakdown", as :meth:`CellElement.branch_currents` gives them."""
    r = np.atleast_2d(rows)
    V = np.asarray(Vj, dtype=float)
    IL, I01, n1, I02, n2, VT, G, _, form, b0, b1, b2 = (r[:, j] for j in range(12))
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        d1 = np.where((V < -10.0) | (I01 == 0.0), 0.0, I01 * np.expm1(V / (n1 * VT)))
        d2 = np.where((V < -10.0) | (I02 == 0.0), 0.0, I02 * np.expm1(V / (n2 * VT)))
        shunt = G * V
        y = -V - b2
        exponential = np.where((y < -10.0) | (b0 == 0.0), 0.0, -b0 * np.exp(y / (b1 * VT)))
        x = 1.0 - V / np.where(b2 != 0.0, b2, -1.0)
        bishop = np.where(
            (b0 == 0.0) | (G == 0.0),
            0.0,
            np.where(x > 0.0, shunt * b0 * np.power(np.where(x > 0.0, x, 1.0), -b1), np.nan),
        )
    return {
        "light": -IL + 0.0 * V,
        "diode1": d1,
        "diode2": d2,
        "shunt": shunt,
        "breakdown": np.where(form == 1.0, bishop, exponential),
    }


class CellRecords:
    """What a cell string knows of its cells besides their laws: names, places,
    parameter sets, light and temperature, and how a new light or temperature
    turns into a row. The device builders give a subclass that holds these as
    arrays and computes them per cell only when asked."""

    __slots__ = ()

    def name(self, index: int) -> str | None:
        return None

    def place(self, index: int) -> Any:
        return None

    def params(self, index: int) -> Any:
        return None

    def irradiance(self, index: int) -> float | None:
        return None

    def temperature_C(self, index: int) -> float | None:
        return None

    def relit_row(self, index: int, irradiance: float, temperature_C: float) -> np.ndarray:
        """The row of cell ``index`` under new light and temperature (and records them)."""
        raise AttributeError("this cell string does not know how its cells' laws scale")

    def conditions(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        """Irradiance (suns) and temperature (°C) of the first ``count`` cells as arrays, NaN
        where a cell does not record one."""
        irr = np.array([_or_nan(self.irradiance(k)) for k in range(count)])
        temps = np.array([_or_nan(self.temperature_C(k)) for k in range(count)])
        return irr, temps


def _or_nan(value: float | None) -> float:
    return math.nan if value is None else float(value)


class CellString(CircuitComponent):
    """Cells in series as one element, computed by the core in one job.

    ``rows`` holds one cell law per row in the layout of :data:`CELL_ROW_COLUMNS`
    (the parameter block of :class:`CellElement`, in absolute units, plus the
    cell's diode point budget). The curve is the one a series group of the same
    cell elements gives; the cells themselves are not objects: :func:`cells`
    gives a light view (:class:`CellView`) of each, with its operating point
    from the arrays the operating-point pass stores here
    (``cell_junction_voltage``, ``cell_V``: arrays, V).

    ``cells`` (a :class:`CellRecords`) names the cells and says where they sit;
    the device builders give it.

    Raises
    ------
    ValueError
        For rows of the wrong shape, or naming the cell and the parameter, for a
        value that is not finite or out of its range.
    """

    __slots__ = (
        "_cell_rows",
        "cell_junction_voltage",
        "cell_V",
        "records",
        "_views",
        "_refined_junctions",
    )
    _type_number = CELL_STRING
    kind = "cell string"
    #: Values per row.
    ROW_LEN = _ROW_LEN
    #: Its cells carry one current, as a series group's children do.
    connection = "series"

    def __init__(
        self,
        rows: Any,
        *,
        cells: CellRecords | None = None,
        checked: bool = False,
        **kwargs: Any,
    ) -> None:
        budget_given = "max_num_points" in kwargs
        super().__init__(**kwargs)
        self.records = cells if cells is not None else CellRecords()
        # ``checked``: a float64 array the caller has passed through check_cell_rows.
        if checked and isinstance(rows, np.ndarray) and rows.dtype == np.float64:
            self._cell_rows = np.ascontiguousarray(rows)
        else:
            self._cell_rows = check_cell_rows(rows, self._describe_cell)
        self._cell_rows.flags.writeable = False
        n = self._cell_rows.shape[0]
        self.num_circuit_elements = CELL_ELEMENT_COUNT * n
        if not budget_given:
            self.max_num_points = default_max_num_points(self.num_circuit_elements)
        self.cell_junction_voltage: np.ndarray | None = None
        self.cell_V: np.ndarray | None = None
        self._views: tuple[CellView, ...] | None = None
        # The junction voltages the last refinement resampled the cells around (the core's).
        self._refined_junctions: np.ndarray | None = None

    def _describe_cell(self, index: int) -> str:
        name = self.records.name(index)
        place = self.records.place(index)
        where = f" ({place})" if place is not None else ""
        label = f"cell {name!r}" if name else f"cell {index}"
        return f"{label}{where} of {self.describe()}"

    @property
    def n_cells(self) -> int:
        """Number of cells."""
        return int(self._cell_rows.shape[0])

    @property
    def rows(self) -> np.ndarray:
        """The cells' law rows (read-only; :data:`CELL_ROW_COLUMNS`)."""
        return self._cell_rows

    def set_rows(self, rows: Any) -> None:
        """Replace every cell's law (checked as at construction) and mark the curves for
        recomputation."""
        arr = check_cell_rows(rows, self._describe_cell)
        if arr.shape[0] != self.n_cells:
            raise ValueError(f"{self.describe()}: {arr.shape[0]} rows for {self.n_cells} cells")
        arr.flags.writeable = False
        self._cell_rows = arr
        self.mark_changed()

    def _set_row(self, index: int, row: np.ndarray) -> None:
        rows = self._cell_rows.copy()
        rows[index] = row
        self.set_rows(rows)

    def mark_changed(self) -> None:
        """Forget this string's curve and operating points, and the curves of every
        group above it, so that the next pass recomputes them."""
        self.cell_junction_voltage = None
        self.cell_V = None
        self._refined_junctions = None
        node: CircuitComponent | None = self
        while node is not None:
            node.IV_V = None
            node.IV_I = None
            node.operating_point = None
            node.refined_IV = False
            node = node.parent

    def clear_IV(self) -> None:
        super().clear_IV()
        self.cell_junction_voltage = None
        self.cell_V = None
        self._refined_junctions = None

    def cell_views(self) -> tuple[CellView, ...]:
        """A view per cell, made on the first call and kept (the same objects after)."""
        if self._views is None:
            self._views = tuple(CellView(self, k) for k in range(self.n_cells))
        return self._views

    def branch_currents(self) -> dict[str, np.ndarray] | None:
        """Every cell's branch currents at the operating point (A), None before one is set."""
        Vj = self.cell_junction_voltage
        return None if Vj is None else rows_branch_currents(self._cell_rows, Vj)


class CellView:
    """One cell of a :class:`CellString`: a light handle made on demand, with what a
    cell element shows (name, place, parameters, light, temperature, operating
    point, junction voltage, branch currents). Setting ``irradiance`` or
    ``temperature_C`` rewrites the cell's row in its string and marks the string
    for recomputation."""

    __slots__ = ("string", "index")
    kind = "cell"
    tag = "cell"
    children: Sequence[CircuitComponent] = ()
    IV_V = None
    IV_I = None

    def __init__(self, string: CellString, index: int) -> None:
        self.string = string
        self.index = index

    def __repr__(self) -> str:
        return f"<CellView {self.name!r} of {self.string.describe()}>"

    def describe(self) -> str:
        return self.string._describe_cell(self.index)

    def walk(self) -> Iterator[CellView]:
        yield self

    @property
    def parent(self) -> CellString:
        return self.string

    @property
    def name(self) -> str | None:
        return self.string.records.name(self.index)

    @property
    def place(self) -> Any:
        return self.string.records.place(self.index)

    @property
    def params(self) -> Any:
        return self.string.records.params(self.index)

    @property
    def row(self) -> np.ndarray:
        """The cell's law row (:data:`CELL_ROW_COLUMNS`)."""
        return self.string.rows[self.index]

    @property
    def irradiance(self) -> float | None:
        """Irradiance, suns; setting it rescales the cell's law."""
        return self.string.records.irradiance(self.index)

    @irradiance.setter
    def irradiance(self, value: float) -> None:
        temperature = self.temperature_C
        row = self.string.records.relit_row(self.index, value, temperature)
        self.string._set_row(self.index, row)

    @property
    def temperature_C(self) -> float | None:
        """Cell temperature, °C; setting it rescales the cell's law."""
        return self.string.records.temperature_C(self.index)

    @temperature_C.setter
    def temperature_C(self, value: float) -> None:
        row = self.string.records.relit_row(self.index, self.irradiance, value)
        self.string._set_row(self.index, row)

    @property
    def breakdown(self) -> str:
        """The breakdown law: "exponential" or "bishop"."""
        return "bishop" if self.row[8] == 1.0 else "exponential"

    def parameters(self) -> dict[str, Any]:
        """The law's parameters by name (as :meth:`CellElement.parameters` gives them)."""
        r = self.row
        names = _BISHOP_NAMES if r[8] == 1.0 else _EXPONENTIAL_NAMES
        out: dict[str, Any] = {"breakdown": self.breakdown}
        for j, key in enumerate(CELL_ROW_COLUMNS):
            if j in (8, 15):  # the form is named above; the budget is the string's business
                continue
            out[names.get(j, key)] = int(r[j]) if j == 14 else float(r[j])
        return out

    def __getattr__(self, key: str) -> Any:
        # The law's parameters by their cell-element names (IL, I01, n1, ..., area).
        if key.startswith("_"):
            raise AttributeError(key)
        law = self.parameters()
        if key in law:
            return law[key]
        raise AttributeError(f"{self.describe()} has no attribute {key!r}")

    @property
    def Rs(self) -> float:
        """Series resistance, Ω."""
        return float(self.row[7])

    @property
    def Rsh(self) -> float:
        """Shunt resistance, Ω (infinite without a shunt)."""
        G = float(self.row[6])
        return math.inf if G == 0.0 else 1.0 / G

    @property
    def operating_point(self) -> list | None:
        V = self.string.cell_V
        I = self.string.I  # noqa: E741
        if V is None or I is None:
            return None
        return [float(V[self.index]), I]

    @property
    def V(self) -> float | None:
        """Terminal voltage at the operating point, V."""
        V = self.string.cell_V
        return None if V is None or self.string.I is None else float(V[self.index])

    @property
    def I(self) -> float | None:  # noqa: E743 - the physics' name
        """Current at the operating point (passive convention), A: the string's."""
        return None if self.string.cell_V is None else self.string.I

    terminal_I = I
    coupled_I = 0.0

    @property
    def power(self) -> float | None:
        """Power absorbed at the terminals at the operating point, W."""
        V, I = self.V, self.I
        return None if V is None or I is None else V * I

    @property
    def junction_voltage(self) -> float | None:
        """Junction voltage at the operating point, V - I·Rs (V)."""
        Vj = self.string.cell_junction_voltage
        return None if Vj is None or self.string.I is None else float(Vj[self.index])

    def _branch(self, key: str) -> float | None:
        Vj = self.junction_voltage
        if Vj is None:
            return None
        return float(rows_branch_currents(self.row[None, :], np.array([Vj]))[key][0])

    @property
    def I_light(self) -> float | None:
        """Light branch current at the operating point, -IL (A)."""
        return self._branch("light")

    @property
    def I_diode1(self) -> float | None:
        """Diode 1 current at the operating point (A)."""
        return self._branch("diode1")

    @property
    def I_diode2(self) -> float | None:
        """Diode 2 current at the operating point (A)."""
        return self._branch("diode2")

    @property
    def I_shunt(self) -> float | None:
        """Ohmic shunt current at the operating point (A)."""
        return self._branch("shunt")

    @property
    def I_breakdown(self) -> float | None:
        """Breakdown branch current at the operating point (A)."""
        return self._branch("breakdown")


# Sign rule of each law parameter of a cell element: any real, non-negative,
# positive, or negative (Bishop's breakdown voltage).
_CELL_LAW_RULES = {
    "IL": "real", "I01": "nonnegative", "n1": "positive", "I02": "nonnegative", "n2": "positive",
    "VT": "positive", "G_sh": "nonnegative", "Rs": "nonnegative", "max_J": "positive", "area": "positive",
    "I0_breakdown": "nonnegative", "n_breakdown": "positive", "V_breakdown": "positive",
    "a": "nonnegative", "m": "positive", "V_br": "negative",
}  # fmt: skip
_EXPONENTIAL_ONLY = ("I0_breakdown", "n_breakdown", "V_breakdown")
_BISHOP_ONLY = ("a", "m", "V_br")


def _cell_law_value(key: str, value: Any, owner: str) -> float:
    rule = _CELL_LAW_RULES[key]
    v = _real(
        key, value, positive=rule == "positive", nonnegative=rule == "nonnegative", owner=owner
    )
    if rule == "negative" and not v < 0.0:
        raise ValueError(f"{owner}: {key} must be negative (Bishop's breakdown voltage), got {v!r}")
    return v


def _cell_law_property(key: str) -> property:
    def get(self: CellElement) -> float:
        try:
            return self._law[key]
        except KeyError:
            raise AttributeError(
                f"{self.describe()} has no {key}: its breakdown law is {self.breakdown!r}"
            ) from None

    def set(self: CellElement, value: Any) -> None:
        if key not in self._law:
            raise AttributeError(
                f"{self.describe()} has no {key}: its breakdown law is {self.breakdown!r}"
            )
        if key == "breakdown_points":
            points = _optional_int(key, value, self.describe())
            if points is None or points < 1:
                raise ValueError(
                    f"{self.describe()}: breakdown_points must be a positive integer, got {value!r}"
                )
            value = points
        else:
            value = _cell_law_value(key, value, self.describe())
        # A new dictionary: cells copied from one prototype share theirs.
        self._law = {**self._law, key: value}
        self._pack()

    return property(get, set, doc=f"Law parameter {key} of the cell (validated when set).")


for _key in (*_CELL_LAW_RULES, "breakdown_points"):
    setattr(CellElement, _key, _cell_law_property(_key))
del _key


class CustomElement(CircuitComponent):
    """An element whose law the user gives as a Python function ``I = law(V)``.

    The function receives a float64 array of voltages (V) and must return the
    currents (A, passive convention) as an array of the same length, not
    decreasing with voltage. ``V_grid`` is the ascending array of voltages at
    which the law is sampled, or a tuple ``(V_min, V_max, num_points)``.
    """

    _type_number = HOST_COMPUTED
    kind = "custom element"

    def __init__(
        self,
        law: Callable[[np.ndarray], Any],
        V_grid: Sequence[float] | np.ndarray | tuple[float, float, int] = (-1.0, 1.0, 201),
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        owner = self.describe()
        if not callable(law):
            raise TypeError(
                f"{owner}: law must be callable as law(V) -> I, got {type(law).__name__}"
            )
        self.law = law
        if isinstance(V_grid, tuple) and len(V_grid) == 3 and not isinstance(V_grid[2], float):
            lo = _real("V_grid[0]", V_grid[0], owner=owner)
            hi = _real("V_grid[1]", V_grid[1], owner=owner)
            count = _optional_int("V_grid[2]", V_grid[2], owner)
            if count is None or count < 2 or not hi > lo:
                raise ValueError(
                    f"{owner}: V_grid (V_min, V_max, num_points) needs V_max > V_min and num_points >= 2"
                )
            grid = np.linspace(lo, hi, count)
        else:
            try:
                grid = np.array(V_grid, dtype=np.float64)
            except (TypeError, ValueError) as exc:
                raise TypeError(f"{owner}: V_grid must be an array of voltages: {exc}") from None
        if (
            grid.ndim != 1
            or grid.size < 2
            or not np.all(np.isfinite(grid))
            or np.any(np.diff(grid) <= 0)
        ):
            raise ValueError(
                f"{owner}: V_grid must be a 1-D array of at least 2 finite, strictly ascending voltages"
            )
        self.V_grid = np.ascontiguousarray(grid)

    # Called by the scheduler during the IV pass.
    def get_V_range(self) -> np.ndarray:
        return self.V_grid.copy()

    def calc_I(self, V: np.ndarray) -> np.ndarray:
        V = np.ascontiguousarray(V, dtype=np.float64)
        I = np.ascontiguousarray(self.law(V), dtype=np.float64)
        if I.shape != V.shape:
            raise ValueError(
                f"{self.describe()}: law returned shape {I.shape} for voltages of shape {V.shape}"
            )
        if not np.all(np.isfinite(I)):
            raise FloatingPointError(f"{self.describe()}: law returned non-finite currents")
        if np.any(np.diff(I) < 0):
            raise ValueError(
                f"{self.describe()}: law must not decrease with voltage (passive convention)"
            )
        return I

    def current(self, V: np.ndarray | float) -> np.ndarray:
        return self.calc_I(np.atleast_1d(np.asarray(V, dtype=float)))

    # Called by the scheduler during the operating-point pass, and by the user.
    def set_operating_point(self, V: float | None = None, I: float | None = None) -> None:  # noqa: E741
        if V is not None:
            V = float(V)
            self.operating_point = [V, float(self.calc_I(np.array([V]))[0])]
        elif I is not None:
            if self.IV_V is None:
                self.IV_V = self.get_V_range()
                self.IV_I = self.calc_I(self.IV_V)
            I = float(I)
            self.operating_point = [float(_interp_extend(I, self.IV_I, self.IV_V)), I]
        else:
            self.operating_point = [None, None]


def _interp_extend(x: float, xs: np.ndarray, ys: np.ndarray) -> float:
    """Linear interpolation with straight-line extension of the end segments."""
    n = len(xs)
    if n == 1:
        return float(ys[0])
    if x <= xs[0]:
        k = 0
    elif x >= xs[-1]:
        k = n - 2
    else:
        k = int(np.searchsorted(xs, x, side="right")) - 1
        k = min(max(k, 0), n - 2)
    dx = xs[k + 1] - xs[k]
    if dx == 0:
        return float(ys[k])
    return float(ys[k] + (ys[k + 1] - ys[k]) * (x - xs[k]) / dx)


class CircuitGroup(CircuitComponent):
    """Subgroups connected in ``"series"`` or ``"parallel"``.

    ``max_num_points`` defaults to a budget that grows with the number of
    elements below the group (see :func:`default_max_num_points`).
    """

    __slots__ = ("connection", "subgroups")
    _type_number = CIRCUIT_GROUP
    kind = "group"

    def __init__(
        self,
        subgroups: Sequence[CircuitComponent],
        connection: str = "series",
        **kwargs: Any,
    ) -> None:
        budget_given = "max_num_points" in kwargs
        super().__init__(**kwargs)
        owner = self.describe()
        if connection not in CONNECTIONS:
            raise ValueError(
                f"{owner}: connection must be 'series' or 'parallel', got {connection!r}"
            )
        self.connection = connection
        if isinstance(subgroups, CircuitComponent) or isinstance(subgroups, (str, bytes)):
            raise TypeError(f"{owner}: subgroups must be a sequence of components")
        subgroups = list(subgroups)
        if not subgroups:
            raise ValueError(f"{owner}: a group needs at least one subgroup")
        for k, child in enumerate(subgroups):
            if not isinstance(child, CircuitComponent):
                raise TypeError(
                    f"{owner}: subgroup {k} is {type(child).__name__}, not a circuit component"
                )
            if child is self:
                raise ValueError(f"{owner}: a group cannot contain itself")
        self.subgroups = subgroups
        for child in subgroups:
            child.parent = self
        self.num_circuit_elements = sum(int(c.num_circuit_elements) for c in subgroups)
        if not budget_given:
            self.max_num_points = default_max_num_points(self.num_circuit_elements)

    @property
    def children(self) -> Sequence[CircuitComponent]:
        return self.subgroups

    @property
    def area_factor(self) -> float:
        return 1.0


class CellGroup(CircuitGroup):
    """A group whose combined currents are multiplied by ``area``.

    Inside, give currents per unit area (A/cm², S/cm²) and ``area`` in cm²; the
    group's own curve is then in amperes. ``photon_coupling_diodes`` lists a
    diode of this group whose curve gives the light this cell emits into its
    neighbour (the preceding cell of a series string); its ``area`` scales the
    coupled current.
    """

    __slots__ = ("area", "photon_coupling_diodes")
    _type_number = CELL_GROUP
    kind = "cell"

    def __init__(
        self,
        subgroups: Sequence[CircuitComponent],
        connection: str = "series",
        *,
        area: float = 1.0,
        photon_coupling_diodes: Sequence[CircuitComponent] | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(subgroups, connection, **kwargs)
        owner = self.describe()
        self.area = _real("area", area, positive=True, owner=owner)
        if photon_coupling_diodes is not None:
            photon_coupling_diodes = list(photon_coupling_diodes)
            for d in photon_coupling_diodes:
                if not isinstance(d, CircuitComponent):
                    raise TypeError(f"{owner}: photon_coupling_diodes must hold circuit components")
            subtree = {id(c) for c in self.walk()}
            for d in photon_coupling_diodes:
                if id(d) not in subtree:
                    raise ValueError(
                        f"{owner}: photon-coupling diode {d.describe()} must be part of the cell, "
                        "so that its curve is computed before the cell's"
                    )
        self.photon_coupling_diodes = photon_coupling_diodes

    @property
    def area_factor(self) -> float:
        return self.area


def coupled_currents(group: CircuitComponent) -> list[float] | None:
    """Photon-coupled current received by each subgroup of a series ``group``
    at the present operating points, or None when no subgroup receives any.

    Subgroup i receives the light of subgroup i+1 when that one is a cell group
    listing a photon-coupling diode: the diode's current at subgroup i+1's
    voltage (straight line between its samples and along its end segments
    beyond them), times subgroup i+1's ``area`` (None counts as 1.0). This is
    the shift by which the core looks up subgroup i's curve, in the units of
    the group's currents per unit of the group's area.
    """
    if getattr(group, "connection", None) != "series":
        return None
    kids = list(getattr(group, "subgroups", None) or ())
    shares = [0.0] * len(kids)
    found = False
    for k in range(len(kids) - 1):
        emitter = kids[k + 1]
        if getattr(emitter, "_type_number", None) != CELL_GROUP:
            continue
        diodes = getattr(emitter, "photon_coupling_diodes", None)
        if not diodes:
            continue
        diode = diodes[0]
        V = emitter.V
        if (
            V is None
            or diode.IV_V is None
            or len(diode.IV_V) == 0
            or emitter.IV_V is None
            or len(emitter.IV_V) == 0
        ):
            continue
        scale = 1.0 if emitter.area is None else float(emitter.area)
        shares[k] = scale * _interp_extend(V, diode.IV_V, diode.IV_I)
        found = True
    return shares if found else None


def default_max_num_points(num_circuit_elements: int) -> int | None:
    """Point budget of a group's combined curve.

    Small groups (at most ``REMESH_NUM_ELEMENTS_THRESHOLD`` elements, such as a
    cell) keep every point of their children's union, so that cell curves stay
    exact at their samples. Larger groups are thinned to
    ``REMESH_POINTS_DENSITY`` points; the core raises that budget wherever the
    curve turns by more than its tolerable angle between retained points, so
    bends (bypass activation, the knee) keep their resolution.
    """
    threshold, density = _remesh_settings()
    if num_circuit_elements <= threshold:
        return None
    return int(density)


_curvecore_module: Any = None


def _remesh_settings() -> tuple[int, int]:
    global _curvecore_module
    try:
        if _curvecore_module is None:  # imported once: every group of a large tree asks
            from . import curvecore

            _curvecore_module = curvecore
        core = _curvecore_module
        return int(core.REMESH_NUM_ELEMENTS_THRESHOLD), int(core.REMESH_POINTS_DENSITY)
    except (ImportError, AttributeError):  # core not built yet: the documented defaults
        return 50, 500


class SchottkyDiode(ReverseDiode):
    """A reverse-law diode whose saturation current follows SPICE's temperature law.

    ``I0_ref`` (A) is the saturation current at 25 °C; at the absolute temperature
    ``T_K`` the element carries I0 = I0_ref·(T/T_ref)^(XTI/n)·exp((T/T_ref - 1)·EG/(n·k·T))
    and the thermal voltage k·T/q. The defaults EG = 0.69 eV and XTI = 2 are SPICE's
    Schottky values; the SPICE exporter writes the law itself (EG, XTI, TNOM and the
    instance temperature) so that ngspice applies it independently.
    """

    def __init__(
        self,
        I0_ref: float,
        n: float = 1.0,
        V_shift: float = 0.0,
        *,
        T_K: float = T_STC,
        EG: float = 0.69,
        XTI: float = 2.0,
        **kwargs: Any,
    ) -> None:
        from .temperature import schottky_saturation_current

        owner = f"{self.kind} {kwargs['name']!r}" if kwargs.get("name") else self.kind
        I0_ref = _real("I0_ref", I0_ref, nonnegative=True, owner=owner)
        n = _real("n", n, positive=True, owner=owner)
        T_K = check_T_K(T_K, "T_K", owner)
        EG = _real("EG", EG, nonnegative=True, owner=owner)
        XTI = _real("XTI", XTI, owner=owner)
        super().__init__(
            schottky_saturation_current(I0_ref, n, T_K, EG, XTI), n, V_shift, T_K=T_K, **kwargs
        )
        self.I0_ref = I0_ref
        self.T_K = T_K
        self.EG = EG
        self.XTI = XTI


# -- walking a hierarchy ----------------------------------------------------
def _slot_names(cls: type, skip: Collection[str] = ()) -> tuple[str, ...]:
    """The slot names of ``cls`` and its bases, the class's own first, without ``__dict__``,
    ``__weakref__`` and the names in ``skip`` (what copies and content keys walk over)."""
    out: list[str] = []
    for klass in cls.__mro__:
        slots = klass.__dict__.get("__slots__", ())
        for slot in (slots,) if isinstance(slots, str) else slots:
            if slot not in ("__dict__", "__weakref__") and slot not in skip and slot not in out:
                out.append(slot)
    return tuple(out)


def cells(root: CircuitComponent) -> list[Any]:
    """Every cell of the hierarchy (components tagged "cell", cell groups and cell
    elements, and a :class:`CellView` for each cell of a :class:`CellString`), in
    the order of the tree."""
    out: list[Any] = []
    for c in root.walk():
        if isinstance(c, CellString):
            out.extend(c.cell_views())
        elif c.tag == "cell" or (c.tag is None and isinstance(c, (CellGroup, CellElement))):
            out.append(c)
    return out


def _path_parts(component: CircuitComponent, root: CircuitComponent) -> list[str]:
    parts = []
    node = component
    while node is not None and node is not root:
        parent = node.parent
        if node.name:
            parts.append(node.name)
        elif isinstance(node, CellView):
            parts.append(f"cell[{node.index}]")
        elif parent is not None:
            parts.append(f"{node.kind}[{parent.subgroups.index(node)}]")
        else:
            parts.append(node.kind)
        node = parent
    return list(reversed(parts)) or [root.name or root.kind]


def path_of(component: CircuitComponent, root: CircuitComponent) -> str:
    """A readable path from ``root`` to ``component`` (names, or indices)."""
    return "/".join(_path_parts(component, root))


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
