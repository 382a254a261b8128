"""Independent NumPy evaluation of the intrinsic-silicon recombination current,
and a fixture that owns the kernel's process-wide charge and narrowing table.

The reference is written from the physics (Richter et al., Phys. Rev. B 86,
165202 (2012), relative radiative coefficient 1; narrowing looked up
linearly in a table of excess density versus volts) without the kernel's
sweeps or its table search.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest
from abi import curvecore_set_bandgap_table, curvecore_set_q, dptr, f64

import Orrelum.curvecore as curvecore_module

Q = 1.602176634e-19  # elementary charge, C

# Bandgap narrowing (V) of a p-type base with 1e15 cm^-3 against the excess
# carrier density (cm^-3), Schenk's model at 300 K.
SCHENK_TABLE = (
    np.array([1e10, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20]),
    np.array([1.402e-3, 1.864e-3, 4.124e-3, 11.18e-3, 29.47e-3, 59.74e-3, 113.2e-3]),
)


@dataclass(frozen=True)
class Base:
    """A silicon base as the law sees it."""

    doping: float = 1.5e16  # cm^-3
    base_type: int = 0  # 0 p-type, else n-type
    thickness: float = 0.015  # cm
    ni: float = 9.65e9  # cm^-3
    VT: float = 0.025852  # V


def narrowing(delta_n: np.ndarray, table) -> np.ndarray:
    """Narrowing at delta_n: straight line inside the table, constant beyond
    its ends; a one-point table is constant, a two-point table one line."""
    delta_n = np.asarray(delta_n, dtype=float)
    if table is None:
        return np.zeros_like(delta_n)
    x, y = (np.asarray(a, dtype=float) for a in table)
    if x.size == 1:
        return np.full_like(delta_n, y[0])
    if x.size == 2:
        return y[0] + (y[1] - y[0]) / (x[1] - x[0]) * (delta_n - x[0])
    return np.interp(delta_n, x, y)


def intrinsic_current(V, base: Base, *, q: float = Q, table=None, area: float = 1.0):
    """Current (A per cm^2 of base when area is 1) and the size of the two
    terms whose difference it is, for judging rounding near equilibrium."""
    V = np.asarray(V, dtype=float)
    N, ni, VT = base.doping, base.ni, base.VT
    majority = N / 2 + np.sqrt(N**2 / 4 + ni**2)
    minority = ni**2 / majority
    n0, p0 = (minority, majority) if base.base_type == 0 else (majority, minority)
    geeh = 1 + 13 * (1 - np.tanh((n0 / 3.3e17) ** 0.66))
    gehh = 1 + 7.5 * (1 - np.tanh((p0 / 7e17) ** 0.63))
    np_product = ni**2 * np.exp(V / VT)
    # Positive root of dn^2 + N dn = np, in the form without cancellation.
    delta_n = 2 * np_product / (np.sqrt(N**2 + 4 * np_product) + N)
    ni_eff_sq = ni**2 * np.exp(narrowing(delta_n, table) / VT)
    B = (2.5e-31 * geeh * n0 + 8.5e-32 * gehh * p0 + 3e-29 * delta_n**0.92) + 4.73e-15
    scale = q * base.thickness * area
    return B * (np_product - ni_eff_sq) * scale, B * (np_product + ni_eff_sq) * abs(scale)


def assert_matches_reference(got, V, base: Base, **kwargs) -> None:
    ref, magnitude = intrinsic_current(V, base, **kwargs)
    assert np.all(np.isfinite(ref)), "reference not finite: choose gentler inputs"
    err = np.abs(np.asarray(got) - ref)
    bad = ~(err <= 1e-12 * magnitude)  # NaN counts as a mismatch
    assert not bad.any(), (
        f"at V={np.asarray(V)[bad]}: kernel {np.asarray(got)[bad]}, reference {ref[bad]}"
    )


def set_table(x, y) -> None:
    x, y = f64(x), f64(y)
    curvecore_set_bandgap_table(dptr(x), dptr(y), x.size)


def restore_kernel_globals() -> None:
    """Back to what the module itself loads: its charge (0 while it loads
    none) and the host's narrowing table when the host provides one."""
    q = getattr(curvecore_module, "_q", None)
    curvecore_set_q(float(q) if q is not None else 0.0)
    try:
        from Orrelum.utilities_silicon import bandgap_narrowing_RT
    except ImportError:
        return
    arr = np.asarray(bandgap_narrowing_RT, dtype=np.float64)
    set_table(arr[:, 0], arr[:, 1])


@pytest.fixture
def kernel_globals():
    """Sets the physical charge and the Schenk table; the test may change
    either. Restores the module's own state afterwards."""
    curvecore_set_q(Q)
    set_table(*SCHENK_TABLE)
    yield
    restore_kernel_globals()
