"""The base of every component: what the compiled layers read and write, the tree it sits in,
and the checks of physical values that every component's constructor shares."""

from __future__ import annotations

import gc
import math
import numbers
from collections.abc import Collection, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import passes
from ..constants import HOST_COMPUTED, K_OVER_Q, T_STC
from ..temperature import check_T_K, kelvin_alias
from ..untrusted import check_labels
from .coupling import coupled_currents  # a module below the base: the groups import the base

if TYPE_CHECKING:
    from .groups import CircuitGroup

__all__ = ["CircuitComponent", "thermal_voltage"]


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
