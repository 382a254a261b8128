"""Intrinsic-silicon recombination current and the intrinsic-diode builder,
checked against an independent NumPy evaluation of the same physics."""

from __future__ import annotations

import math

import numpy as np
import pytest
from abi import build_Si_intrinsic_diode_iv, calc_intrinsic_Si_I, curvecore_set_q, dptr, f64, iptr
from silicon_reference import (
    SCHENK_TABLE,
    Base,
    Q,
    assert_matches_reference,
    intrinsic_current,
    kernel_globals,  # noqa: F401  (fixture)
    set_table,
)

PERC_BASE = Base(doping=1.5e16, base_type=0, thickness=0.015)
TOPCON_BASE = Base(doping=4.5e15, base_type=1, thickness=0.012)
HEAVY_N_BASE = Base(doping=1e18, base_type=1, thickness=0.02, ni=1e10, VT=0.0257)
LIGHT_P_BASE = Base(doping=1e14, base_type=0, thickness=0.018, ni=1e10, VT=0.0257)
BASES = [PERC_BASE, TOPCON_BASE, HEAVY_N_BASE, LIGHT_P_BASE]

TABLES = {
    "schenk": SCHENK_TABLE,
    "one_point": (np.array([1e15]), np.array([0.004])),
    # Two points: one straight line through both, also beyond them.
    "two_points": (np.array([1e14, 1e20]), np.array([0.002, 0.1])),
}

# From reverse bias through the table's low end to beyond its high end (1e20).
VOLTAGES = np.concatenate([[-0.5, -0.1, 0.0], np.linspace(0.05, 1.3, 60)])


def calc(V, base: Base, *, area=1.0, additive=False, out=None, scratch=True) -> np.ndarray:
    V = f64(V)
    n = V.size
    out = np.zeros(n) if out is None else f64(out).copy()
    delta_n, BGN, pn = (np.full(n, np.nan) for _ in range(3)) if scratch else (None, None, None)
    calc_intrinsic_Si_I(
        dptr(V),
        n,
        base.ni,
        base.VT,
        base.doping,
        base.base_type,
        base.thickness,
        area,
        dptr(out),
        additive,
        dptr(delta_n),
        dptr(BGN),
        dptr(pn),
    )
    return out


@pytest.mark.parametrize("table_name", sorted(TABLES))
@pytest.mark.parametrize("base", BASES, ids=["perc_p", "topcon_n", "heavy_n", "light_p"])
@pytest.mark.parametrize("area", [1.0, 3.5])
def test_law_matches_reference(kernel_globals, base, table_name, area):
    table = TABLES[table_name]
    set_table(*table)
    got = calc(VOLTAGES, base, area=area)
    assert_matches_reference(got, VOLTAGES, base, table=table, area=area)


@pytest.mark.parametrize("base", BASES, ids=["perc_p", "topcon_n", "heavy_n", "light_p"])
def test_single_point_form_agrees_with_the_sweep(kernel_globals, base):
    sweep = calc(VOLTAGES, base)
    single = np.array([calc([v], base, scratch=False)[0] for v in VOLTAGES])
    np.testing.assert_array_equal(single, sweep)
    # Without scratch arrays a multi-point call falls back to point-by-point
    # evaluation instead of writing through null pointers.
    np.testing.assert_array_equal(calc(VOLTAGES, base, scratch=False), sweep)


def test_additive_mode_adds_onto_existing_currents(kernel_globals):
    existing = np.linspace(-3.0, 2.0, VOLTAGES.size)
    got = calc(VOLTAGES, PERC_BASE, additive=True, out=existing)
    ref, _ = intrinsic_current(VOLTAGES, PERC_BASE, table=SCHENK_TABLE)
    np.testing.assert_allclose(got, existing + ref, rtol=1e-12, atol=1e-15)
    got_single = np.array(
        [
            calc([v], PERC_BASE, additive=True, out=[e], scratch=False)[0]
            for v, e in zip(VOLTAGES, existing)
        ]
    )
    np.testing.assert_array_equal(got_single, got)


@pytest.mark.parametrize("additive", [False, True])
def test_zero_charge_gives_exactly_zero_current(kernel_globals, additive):
    curvecore_set_q(0.0)
    existing = np.linspace(-1.0, 1.0, VOLTAGES.size)
    got = calc(VOLTAGES, PERC_BASE, additive=additive, out=existing)
    np.testing.assert_array_equal(got, existing if additive else 0.0)


def test_doping_type_matters(kernel_globals):
    p_type = calc(VOLTAGES, Base(doping=1e16, base_type=0))
    n_type = calc(VOLTAGES, Base(doping=1e16, base_type=1))
    # In low injection the Auger rate is set by the majority carrier, which
    # swaps with the type; at high injection both bases converge.
    low_injection = (VOLTAGES > 0.2) & (VOLTAGES < 0.6)
    assert np.all(np.abs(p_type[low_injection] / n_type[low_injection] - 1) > 0.1)
    # Any nonzero type code is n-type.
    np.testing.assert_array_equal(calc(VOLTAGES, Base(doping=1e16, base_type=-3)), n_type)


def test_equilibrium_and_narrowing_sign(kernel_globals):
    """No narrowing: no net recombination at V = 0. Positive narrowing raises
    ni_eff above ni, so at V = 0 the rate is slightly negative."""
    set_table([1e15], [0.0])
    assert calc([0.0], PERC_BASE)[0] == 0.0
    assert calc([0.0, 0.1], PERC_BASE)[0] == 0.0
    set_table([1e15], [0.01])
    at_zero = calc([0.0, 0.1], PERC_BASE)[0]
    assert at_zero < 0.0
    assert at_zero == pytest.approx(
        intrinsic_current([0.0], PERC_BASE, table=([1e15], [0.01]))[0][0]
    )


@pytest.mark.parametrize("n_V", [0, -1])
def test_no_points_writes_nothing(kernel_globals, n_V):
    V = f64([0.6])
    out = f64([7.0])
    calc_intrinsic_Si_I(
        dptr(V), n_V, 1e10, 0.0257, 1e16, 0, 0.018, 1.0, dptr(out), False, None, None, None
    )
    calc_intrinsic_Si_I(
        None, 1, 1e10, 0.0257, 1e16, 0, 0.018, 1.0, dptr(out), False, None, None, None
    )
    assert out[0] == 7.0


# ---- the element builder ----------------------------------------------------


def si_params(base: Base, *, max_I=0.2, base_type_value=None) -> np.ndarray:
    """Job-layout vector of an intrinsic-silicon diode."""
    type_value = float(base.base_type) if base_type_value is None else base_type_value
    return f64([base.doping, 1.0, base.VT, base.thickness, max_I, base.ni, type_value, 0.0])


def build(params: np.ndarray, max_num_points: int):
    capacity = int(max(100, max_num_points) / 0.2 * params[4] + 6.999999)
    out_V, out_I = np.full(capacity, np.nan), np.full(capacity, np.nan)
    scratch = [np.full(capacity, np.nan) for _ in range(3)]
    out_len = np.zeros(1, dtype=np.int32)
    build_Si_intrinsic_diode_iv(
        dptr(params),
        max_num_points,
        dptr(out_V),
        dptr(out_I),
        iptr(out_len),
        *(dptr(s) for s in scratch),
    )
    n = int(out_len[0])
    assert np.all(np.isnan(out_V[n:])), "wrote past the reported length"
    return out_V[:n], out_I[:n]


def log_fraction(k: int, D: float) -> float:
    return math.log(k) / math.log(D - 1.0)


@pytest.mark.parametrize(
    "base, max_I, max_num_points",
    [
        (PERC_BASE, 0.2, 0),
        (PERC_BASE, 0.05, 100),
        (TOPCON_BASE, 1.0, 40),
        (HEAVY_N_BASE, 0.2, 300),
        (LIGHT_P_BASE, 10.0, 8),
    ],
    ids=["perc_default", "perc_small_I", "topcon_1A", "heavy_n_dense", "light_p_10A"],
)
def test_builder_grid_span_and_currents(kernel_globals, base, max_I, max_num_points):
    V, I = build(si_params(base, max_I=max_I), max_num_points)
    D = (max_num_points / 0.2) * max_I if max_num_points > 0 else 500.0 * max_I
    N = math.floor(D)
    assert V.size == N + 5
    np.testing.assert_array_equal(V[:6], [-11.0, -10.1, -1.1, -1.0, 0.0, 0.0])
    assert np.all(np.diff(V) >= 0)
    # The span is where the current reaches max_I, found to within 10 %.
    Voc = V[6] / log_fraction(2, D)
    np.testing.assert_allclose(
        V[4 + np.arange(1, N + 1)], Voc * np.log(np.arange(1, N + 1)) / math.log(D - 1), rtol=1e-13
    )
    I_span, _ = intrinsic_current([Voc], base, table=SCHENK_TABLE)
    assert max_I <= I_span[0] <= 1.1 * max_I
    assert I[-1] >= max_I
    assert_matches_reference(I, V, base, table=SCHENK_TABLE)


@pytest.mark.parametrize("stored, same_as", [(0.5, 0.0), (-0.5, 0.0), (2.0, 1.0), (-1.0, 1.0)])
def test_builder_truncates_the_base_type(kernel_globals, stored, same_as):
    base = Base(doping=1e16)
    V, I = build(si_params(base, base_type_value=stored), 0)
    V_ref, I_ref = build(si_params(base, base_type_value=same_as), 0)
    np.testing.assert_array_equal(V, V_ref)
    np.testing.assert_array_equal(I, I_ref)


def test_builder_without_charge_gives_a_finite_all_zero_curve(kernel_globals):
    """With q = 0 every evaluation of the span search gives 0; the search
    stops at its starting voltage instead of stepping to infinity."""
    curvecore_set_q(0.0)
    V, I = build(si_params(PERC_BASE), 0)
    assert V.size == 105
    assert np.all(np.isfinite(V))
    np.testing.assert_array_equal(I, 0.0)
    assert V[6] == pytest.approx(0.7 * log_fraction(2, 100.0), rel=1e-14)


def test_builder_current_scales_with_the_charge(kernel_globals):
    V1, I1 = build(si_params(PERC_BASE), 0)
    curvecore_set_q(2 * Q)
    V2, I2 = build(si_params(PERC_BASE), 0)
    # Twice the current at every voltage moves the span down by about VT ln 2.
    assert V2[-1] < V1[-1]
    assert_matches_reference(I2, V2, PERC_BASE, table=SCHENK_TABLE, q=2 * Q)
