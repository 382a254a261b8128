"""Small stand-ins for the host's components, with the attributes the bindings read and write.

Each fake is a plain object; only what a test sets differs from the defaults below. Helpers read
the layout of a batch back from the slices that the bindings hand out.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

VT = 0.025851999786435535  # thermal voltage at 300 K, V


class Component:
    """A component with every attribute of the host protocol, set to a neutral default."""

    def __init__(self, type_number: int, **attributes: Any) -> None:
        self._type_number = type_number
        self.subgroups: list[Component] = []
        self.connection = "series"
        self.parent = None
        self.area = None
        self.max_num_points = None
        self.max_I = None
        self.num_circuit_elements = 1
        self.photon_coupling_diodes = None
        self.IV_V = None
        self.IV_I = None
        self.extrapolation_allowed = [True, True]
        self.extrapolation_dI_dV = [0.0, 0.0]
        self.has_I_domain_limit = [False, False]
        self.operating_point = [None, None]
        self.bottom_up_operating_point = None
        self.normalized_operating_point = None
        self.__dict__.update(attributes)

    def __repr__(self) -> str:
        return f"Component(type={self._type_number})"


def source(IL: float, **kw: Any) -> Component:
    return Component(0, IL=IL, **kw)


def resistor(cond: float, **kw: Any) -> Component:
    return Component(1, cond=cond, **kw)


def diode(
    I0: float = 1e-12,
    n: float = 1.0,
    V_shift: float = 0.0,
    max_I: Any = None,
    reverse: bool = False,
    **kw: Any,
) -> Component:
    return Component(3 if reverse else 2, I0=I0, n=n, VT=VT, V_shift=V_shift, max_I=max_I, **kw)


def si_diode(base_type: str = "p", **kw: Any) -> Component:
    attrs = dict(
        base_doping=1e16, VT=VT, base_thickness=0.018, ni=9.65e9, max_I=None, base_type=base_type
    )
    attrs.update(kw)
    return Component(4, **attrs)


def group(
    children: Sequence[Component], connection: str = "parallel", type_number: int = 5, **kw: Any
) -> Component:
    kw.setdefault("num_circuit_elements", len(children))
    g = Component(type_number, subgroups=list(children), connection=connection, **kw)
    for child in children:
        child.parent = g
    return g


def curve(V: Sequence[float], I: Sequence[float], **kw: Any) -> Component:
    """A finished component (type 7, no children) that only carries a curve."""
    return Component(
        7, IV_V=np.array(V, dtype=np.float64), IV_I=np.array(I, dtype=np.float64), **kw
    )


def address(a: np.ndarray) -> int:
    return a.__array_interface__["data"][0]


def batch_layout(components: Sequence[Component]) -> tuple[np.ndarray, list[int], list[int]]:
    """The batch array behind the components' IV_V, each job's offset in it and its capacity."""
    base = components[0].IV_V.base
    assert base is not None and base.ndim == 1
    for c in components:
        assert c.IV_V.base is base, "all curves of a batch are slices of one array"
    offsets = [(address(c.IV_V) - address(base)) // 8 for c in components]
    ends = offsets[1:] + [base.size]
    return base, offsets, [e - o for o, e in zip(offsets, ends)]


def forward_diode_I(V: np.ndarray, I0: float, n: float, VT: float, V_shift: float) -> np.ndarray:
    x = np.asarray(V) - V_shift
    return np.where(x < -10.0, 0.0, I0 * np.expm1(x / (n * VT)))


def reverse_diode_I(V: np.ndarray, I0: float, n: float, VT: float, V_shift: float) -> np.ndarray:
    x = -np.asarray(V) - V_shift
    return np.where(x < -10.0, 0.0, -I0 * np.exp(x / (n * VT)))


SETTING_NAMES = (
    "REFINE_V_HALF_WIDTH",
    "MAX_TOLERABLE_RADIANS_CHANGE",
    "REFINEMENT_POINTS_DENSITY",
    "_PARALLEL_MODE",
    "_SUPER_DENSE",
)


class SavedSettings:
    """Restores the module settings and their keys in solver_env_variables on exit."""

    def __init__(self, module: Any) -> None:
        self.module = module

    def __enter__(self) -> SavedSettings:
        sev = self.module.solver_env_variables
        self.attributes = {name: getattr(self.module, name) for name in SETTING_NAMES}
        self.keys = {name: sev[name] for name in SETTING_NAMES}
        return self

    def __exit__(self, *exc: Any) -> None:
        sev = self.module.solver_env_variables
        for name, value in self.attributes.items():
            setattr(self.module, name, value)
        for name, value in self.keys.items():
            sev.set(name, value)
