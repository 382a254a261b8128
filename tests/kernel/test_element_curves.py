"""Curves of the closed-form elements and the diode voltage grid."""

from __future__ import annotations

import math

import numpy as np
import pytest
from abi import (
    build_current_source_iv,
    build_diode_iv,
    build_resistor_iv,
    dptr,
    f64,
    get_V_range,
    iptr,
)

SENTINEL_ROOM = 16  # extra buffer beyond the expected length, checked untouched


def run_builder(builder, params, expected_capacity, *args):
    out_V = np.full(expected_capacity + SENTINEL_ROOM, np.nan)
    out_I = np.full(expected_capacity + SENTINEL_ROOM, np.nan)
    out_len = np.full(1, -7, dtype=np.int32)
    params = f64(params)
    if builder is build_diode_iv:
        builder(dptr(params), args[0], dptr(out_V), dptr(out_I), iptr(out_len), args[1])
    else:
        builder(dptr(params), dptr(out_V), dptr(out_I), iptr(out_len))
    n = int(out_len[0])
    assert np.all(np.isnan(out_V[n:])) and np.all(np.isnan(out_I[n:])), "wrote past out_len"
    return out_V[:n], out_I[:n]


def diode(params, max_num_points=0, reverse=False, capacity=None):
    if capacity is None:
        max_I = params[4]
        capacity = int(max(100, max_num_points) / 0.2 * max_I + 6.999999)
    return run_builder(build_diode_iv, params, capacity, max_num_points, reverse)


def diode_params(I0=1e-12, n=1.0, VT=0.025852, V_shift=0.0, max_I=0.2):
    return [I0, n, VT, V_shift, max_I, 0.0, 0.0, 0.0]


def density(max_num_points, max_I):
    return (max_num_points / 0.2) * max_I if max_num_points > 0 else 500.0 * max_I


# ---- current source and resistor ---------------------------------------------


@pytest.mark.parametrize("IL, I", [(2.5, -2.5), (0.0, 0.0), (-0.3, 0.3)])
def test_current_source_is_one_point(IL, I):
    V_out, I_out = run_builder(build_current_source_iv, [IL] + [0.0] * 7, 1)
    np.testing.assert_array_equal(V_out, [0.0])
    np.testing.assert_array_equal(I_out, [I])


@pytest.mark.parametrize(
    "cond, V, I",
    [
        (4.0, [-0.001 / 4, 0.001 / 4], [-0.001, 0.001]),  # steep: current bounded by 1 mA
        (0.5, [-0.001, 0.001], [-0.0005, 0.0005]),  # shallow: voltage bounded by 1 mV
        (1.0, [-0.001, 0.001], [-0.001, 0.001]),  # the shallow form
        (1000.0, [-1e-6, 1e-6], [-0.001, 0.001]),
        (0.0, [-0.001, 0.001], [0.0, 0.0]),  # open circuit
    ],
)
def test_resistor_is_two_points_on_its_line(cond, V, I):
    V_out, I_out = run_builder(build_resistor_iv, [cond] + [0.0] * 7, 2)
    np.testing.assert_allclose(V_out, V, rtol=1e-15)
    np.testing.assert_allclose(I_out, I, rtol=1e-15)
    np.testing.assert_array_equal(I_out, cond * V_out)


@pytest.mark.parametrize("builder", [build_current_source_iv, build_resistor_iv])
def test_null_parameters_give_an_empty_curve(builder):
    out = np.full(4, np.nan)
    out_len = np.full(1, -7, dtype=np.int32)
    builder(None, dptr(out), dptr(out), iptr(out_len))
    assert out_len[0] == 0 and np.all(np.isnan(out))


# ---- diode grids ---------------------------------------------------------------


@pytest.mark.parametrize(
    "max_num_points, max_I, n_points",
    [
        (0, 0.2, 105),  # default density: 100 logarithmic points at 0.2
        (-1, 0.2, 105),
        (50, 0.2, 55),
        (50, 0.4, 105),
        (100, 0.3, 155),
        (7, 1.0, 40),
        (10000, 0.2, 10005),
    ],
)
@pytest.mark.parametrize("reverse", [False, True])
def test_diode_point_count(max_num_points, max_I, n_points, reverse):
    V, I = diode(diode_params(max_I=max_I), max_num_points, reverse)
    assert V.size == I.size == n_points
    out_V = np.full(n_points + SENTINEL_ROOM, np.nan)
    assert (
        get_V_range(
            dptr(f64(diode_params(max_I=max_I))),
            max_num_points,
            False,
            reverse,
            dptr(out_V),
            None,
            None,
            None,
        )
        == n_points
    )
    np.testing.assert_array_equal(out_V[:n_points], V)


@pytest.mark.parametrize(
    "I0, n, VT, V_shift, max_I, max_num_points",
    [
        (1e-12, 1.0, 0.025852, 0.0, 0.2, 0),
        (3e-9, 2.0, 0.025852, 0.0, 0.05, 200),
        (1e-13, 1.0, 0.0257, 0.35, 9.0, 30),
        (1e-6, 1.5, 0.03, -2.0, 0.2, 0),
    ],
)
def test_forward_diode_grid_and_currents(I0, n, VT, V_shift, max_I, max_num_points):
    V, I = diode([I0, n, VT, V_shift, max_I, 0, 0, 0], max_num_points)
    D = density(max_num_points, max_I)
    N = math.floor(D)
    Voc = n * VT * math.log(max_I / I0)
    k = np.arange(1, N + 1)
    expected_V = np.concatenate(
        [
            [V_shift - 11.0, V_shift - 10.1, V_shift - 1.1, V_shift - 1.0, V_shift],
            V_shift + np.log(k) / math.log(D - 1.0) * Voc,
        ]
    )
    np.testing.assert_allclose(V, expected_V, rtol=1e-14, atol=1e-14)
    assert V[4] == V[5] == V_shift
    assert np.all(np.diff(V) >= 0)
    # Two points inside the cut-off carry exactly nothing, the next two -I0.
    np.testing.assert_array_equal(I[:2], 0.0)
    np.testing.assert_allclose(I[2:4], -I0, rtol=1e-6)
    np.testing.assert_allclose(
        I,
        np.where(V - V_shift < -10, 0.0, I0 * np.expm1((V - V_shift) / (n * VT))),
        rtol=1e-12,
        atol=1e-300,
    )
    # The span reaches max_I; the last point lies a little beyond it.
    assert I[-1] >= max_I
    assert np.all(I[V - V_shift <= Voc * (1 + 1e-12)] <= max_I * (1 + 1e-9))


@pytest.mark.parametrize(
    "I0, n, VT, V_shift, max_I, max_num_points",
    [
        (1e-12, 1.0, 0.025852, 15.0, 0.2, 0),
        (1e-5, 3.0, 0.025852, 12.0, 1.0, 20),
        (1e-9, 1.0, 0.0257, 0.0, 0.2, 64),
    ],
)
def test_reverse_diode_grid_and_currents(I0, n, VT, V_shift, max_I, max_num_points):
    V, I = diode([I0, n, VT, V_shift, max_I, 0, 0, 0], max_num_points, reverse=True)
    D = density(max_num_points, max_I)
    N = math.floor(D)
    Voc = n * VT * math.log(max_I / I0)
    k = np.arange(N, 0, -1)
    expected_V = np.concatenate(
        [
            -V_shift - np.log(k) / math.log(D - 1.0) * Voc,
            [-V_shift, 1.0 - V_shift, 1.1 - V_shift, 10.1 - V_shift, 11.0 - V_shift],
        ]
    )
    np.testing.assert_allclose(V, expected_V, rtol=1e-14, atol=1e-14)
    assert V[N - 1] == V[N] == -V_shift
    assert np.all(np.diff(V) >= 0)
    # Breakdown law: no "-1" term, cut off 10 V above -V_shift.
    np.testing.assert_array_equal(I[-2:], 0.0)
    assert np.all(I[:-2] < 0)
    np.testing.assert_allclose(
        I,
        np.where(-V - V_shift < -10, 0.0, -I0 * np.exp((-V - V_shift) / (n * VT))),
        rtol=1e-12,
        atol=1e-300,
    )
    assert I[0] <= -max_I
    assert np.all(np.diff(I[:-3]) >= 0)


@pytest.mark.parametrize("I0", [0.0, -1e-12])
@pytest.mark.parametrize("reverse", [False, True])
def test_diode_without_saturation_current_spans_ten_volts(I0, reverse):
    V, _ = diode(diode_params(I0=I0, V_shift=0.5), 0, reverse)
    far_end = V[0] if reverse else V[-1]
    shift = -0.5 if reverse else 0.5
    assert abs(far_end - shift) == pytest.approx(10.0 * math.log(100) / math.log(99), rel=1e-14)


def test_intrinsic_grid_without_thickness_spans_ten_volts_unshifted():
    # Slot [3] is the base thickness; 0 means no law evaluation and the default span.
    params = f64([1e16, 1.0, 0.025852, 0.0, 0.2, 9.65e9, 0.0, 0.0])
    out_V = np.full(105 + SENTINEL_ROOM, np.nan)
    assert get_V_range(dptr(params), 0, True, False, dptr(out_V), None, None, None) == 105
    np.testing.assert_array_equal(out_V[:6], [-11.0, -10.1, -1.1, -1.0, 0.0, 0.0])
    assert out_V[104] == pytest.approx(10.0 * math.log(100) / math.log(99), rel=1e-14)


# ---- densities that give no logarithmic grid --------------------------------


def fixed_points(V_shift, reverse):
    if reverse:
        return [-V_shift, 1.0 - V_shift, 1.1 - V_shift, 10.1 - V_shift, 11.0 - V_shift]
    return [V_shift - 11.0, V_shift - 10.1, V_shift - 1.1, V_shift - 1.0, V_shift]


@pytest.mark.parametrize(
    "max_num_points, max_I",
    [
        (0, 0.001),  # D = 0.5
        (0, 0.0),  # D = 0
        (10, -0.2),  # negative density
        (0, float("nan")),
        (0, float("inf")),
        (0, 1e300),  # finite, but N would not fit an int
        (2**31 - 1, 0.2),  # N + 5 would overflow
    ],
)
@pytest.mark.parametrize("reverse", [False, True])
def test_density_without_a_usable_count_gives_the_five_fixed_points(max_num_points, max_I, reverse):
    V, I = diode(diode_params(max_I=max_I, V_shift=0.4), max_num_points, reverse, capacity=5)
    np.testing.assert_array_equal(V, fixed_points(0.4, reverse))
    assert np.all(np.isfinite(I))


@pytest.mark.parametrize(
    "max_num_points, max_I, D",
    [
        (0, 0.002, 1.0),
        (0, 0.003, 1.5),
        (1, 0.4, 2.0),  # ln(D - 1) = 0: log spacing would give NaN and infinity
        (0, 0.0038, 1.9),
    ],
)
@pytest.mark.parametrize("reverse", [False, True])
def test_density_between_one_and_two_spreads_points_evenly(max_num_points, max_I, D, reverse):
    assert density(max_num_points, max_I) == pytest.approx(D, rel=1e-15)
    if D == 2.0:
        assert density(max_num_points, max_I) == 2.0
    params = diode_params(I0=1e-12, max_I=max_I, V_shift=0.4)
    V, I = diode(params, max_num_points, reverse)
    N = math.floor(density(max_num_points, max_I))
    assert V.size == N + 5
    assert np.all(np.isfinite(V)) and np.all(np.isfinite(I))
    assert np.all(np.diff(V) >= 0)
    Voc = 0.025852 * math.log(max_I / 1e-12)
    section = V[:N][::-1] if reverse else V[5:]
    assert section[0] == (-0.4 if reverse else 0.4)
    if N == 2:  # evenly spaced from the shift to the end of the span
        assert abs(section[1] - section[0]) == pytest.approx(Voc, rel=1e-14)


@pytest.mark.parametrize("reverse", [False, True])
def test_null_arguments_are_no_ops(reverse):
    out_V = np.full(8, np.nan)
    params = f64(diode_params())
    assert get_V_range(None, 0, False, False, dptr(out_V), None, None, None) == 0
    assert get_V_range(dptr(params), 0, False, False, None, None, None, None) == 0
    out_len = np.full(1, -7, dtype=np.int32)
    build_diode_iv(None, 0, dptr(out_V), dptr(out_V), iptr(out_len), reverse)
    assert out_len[0] == 0 and np.all(np.isnan(out_V))
