"""Elements with a closed-form current law (current source, resistor, forward and reverse
diodes, the Schottky bypass diode, intrinsic silicon), and the element whose law the user gives
as a Python function."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..constants import (
    CURRENT_SOURCE,
    FORWARD_DIODE,
    HOST_COMPUTED,
    INTRINSIC_SI_DIODE,
    NI_SI_300K,
    RESISTOR,
    REVERSE_DIODE,
    T_STC,
)
from ..temperature import check_T_K, schottky_saturation_current
from .base import CircuitComponent, _element_VT, _optional_int, _real
from .coupling import _interp_extend

__all__ = [
    "CircuitElement",
    "CurrentSource",
    "CustomElement",
    "ForwardDiode",
    "IntrinsicSiDiode",
    "Resistor",
    "ReverseDiode",
    "SchottkyDiode",
]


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
