"""The cell element: a whole two-diode cell with its breakdown branch as one element, its law's
parameters checked and packed into the block the core reads."""

from __future__ import annotations

import math
import struct
from typing import Any

import numpy as np

from ..constants import CELL_ELEMENT
from .base import CircuitComponent, _element_VT, _optional_int, _real

__all__ = ["CELL_BREAKDOWN_LAWS", "CELL_ELEMENT_COUNT", "CellElement"]

#: Breakdown laws of a :class:`CellElement`, by name and block code.
CELL_BREAKDOWN_LAWS = {"exponential": 0.0, "bishop": 1.0}
#: Elements of the cell group that a :class:`CellElement` stands for: light
#: current, two diodes, shunt, breakdown branch and series resistance.
CELL_ELEMENT_COUNT = 6
_CELL_BLOCK = struct.Struct("=16d")

# Sign rule of each law parameter of a cell element: any real, non-negative,
# positive, or negative (Bishop's breakdown voltage).
_CELL_LAW_RULES = {
    "IL": "real", "I01": "nonnegative", "n1": "positive", "I02": "nonnegative", "n2": "positive",
    "VT": "positive", "G_sh": "nonnegative", "Rs": "nonnegative", "max_J": "positive", "area": "positive",
    "I0_breakdown": "nonnegative", "n_breakdown": "positive", "V_breakdown": "positive",
    "a": "nonnegative", "m": "positive", "V_br": "negative",
}  # fmt: skip


def _cell_law_value(key: str, value: Any, owner: str) -> float:
    rule = _CELL_LAW_RULES[key]
    v = _real(
        key, value, positive=rule == "positive", nonnegative=rule == "nonnegative", owner=owner
    )
    if rule == "negative" and not v < 0.0:
        raise ValueError(f"{owner}: {key} must be negative (Bishop's breakdown voltage), got {v!r}")
    return v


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
