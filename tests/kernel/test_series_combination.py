"""Series combination: children share a current, their voltages add."""

from __future__ import annotations

import numpy as np
import pytest
from abi import make_view
from combine_helpers import (
    SERIES,
    empty_view,
    evaluate_I,
    forward_diode_view,
    resistor_view,
    run_group,
)


def line_view(I, dV_dI=1.0, V0=0.0, **kw):
    """A straight V(I) = V0 + dV_dI * I table over the currents I."""
    I = np.asarray(I, dtype=float)
    kw.setdefault("extrapolation_dI_dV", (1.0 / dV_dI, 1.0 / dV_dI))
    return make_view(V0 + dV_dI * I, I, **kw)


# ---- closed forms ----------------------------------------------------------------------------


@pytest.mark.parametrize("g1, g2", [(2.0, 0.5), (4.0, 4.0), (0.1, 30.0), (1.0, 1.0), (1e3, 1e-3)])
@pytest.mark.parametrize("area", [1.0, 2.0])
def test_two_resistors_in_series_are_one_resistor_over_the_whole_line(g1, g2, area):
    g = 1.0 / (1.0 / g1 + 1.0 / g2)
    res = run_group(SERIES, [resistor_view(g1), resistor_view(g2)], area=area)
    assert res.extrapolation_allowed == (True, True)
    assert res.has_I_domain_limit == (False, False)
    assert res.extrapolation_dI_dV == pytest.approx((area * g, area * g), rel=1e-14)
    Vq = np.linspace(-50.0, 50.0, 1001)
    np.testing.assert_allclose(evaluate_I(res, Vq), area * g * Vq, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("g", [1.0, 20.0, 0.05])
def test_diode_in_series_with_resistor_adds_the_resistor_drop(g):
    diode = forward_diode_view(I0=1e-12, n=1.2, VT=0.025, V=np.linspace(-0.3, 0.75, 60))
    dV, dI = diode._keep
    res = run_group(SERIES, [diode, resistor_view(g)])

    # The grid is every child current the diode can carry (the resistor's
    # negative current lies below the diode's lower limit), each once.
    h = 0.001 / g if g > 1 else 0.001
    union = np.unique(np.r_[dI, -g * h, g * h])
    np.testing.assert_array_equal(res.I, union[(union >= dI[0]) & (union <= dI[-1])])
    np.testing.assert_allclose(res.V, np.interp(res.I, dI, dV) + res.I / g, rtol=1e-13, atol=1e-15)

    assert res.extrapolation_allowed == (True, False)
    assert res.has_I_domain_limit == (True, False)
    last = diode.extrapolation_dI_dV[1]
    # The diode's flat left end keeps the chain flat there: below its cut-off
    # it carries no current, whatever the resistor in series.
    assert res.extrapolation_dI_dV == pytest.approx((0.0, 1.0 / (1.0 / g + 1.0 / last)), rel=1e-14)


@pytest.mark.parametrize("method", [1, 2])
def test_smooth_and_upper_methods_are_exact_at_the_children_nodes(method):
    # (The lower bound may pass below a node where an interval is steeper than both neighbours.)
    diode = forward_diode_view(I0=1e-12, n=1.0, VT=0.025)
    dV, dI = diode._keep
    res = run_group(SERIES, [diode, resistor_view(1e4)], interp_method=method)
    nodes = np.isin(res.I, dI)
    assert nodes.sum() == 41
    np.testing.assert_allclose(res.V[nodes], dV + dI / 1e4, rtol=1e-13, atol=1e-15)


# ---- limits and metadata ---------------------------------------------------------------------


def test_lower_domain_limits_start_the_grid_at_the_highest():
    forward_like = dict(extrapolation_allowed=(True, False), has_I_domain_limit=(True, False))
    a = line_view(np.linspace(-1.0, 5.0, 7), **forward_like)
    b = line_view(np.linspace(-2.0, 5.0, 8), **forward_like)
    res = run_group(SERIES, [a, b])
    assert res.I[0] == -1.0
    assert res.has_I_domain_limit == (True, False)
    np.testing.assert_allclose(res.V, 2 * res.I)


@pytest.mark.parametrize(
    "low_kw, high_kw",
    [
        pytest.param(
            dict(has_I_domain_limit=(False, True)),
            dict(has_I_domain_limit=(True, False)),
            id="domain-limits",
        ),
        pytest.param(
            dict(extrapolation_allowed=(True, False)),
            dict(extrapolation_allowed=(False, True)),
            id="no-extrapolation",
        ),
    ],
)
@pytest.mark.parametrize("gap", [1.0, 0.0], ids=["disjoint", "touching"])
def test_children_without_a_common_current_give_an_empty_curve(low_kw, high_kw, gap):
    low = line_view(np.linspace(-2.0, -gap, 5), **low_kw)
    high = line_view(np.linspace(0.0, 1.0, 5), **high_kw)
    res = run_group(SERIES, [low, high])
    assert res.out_len == 0


def test_child_without_right_extrapolation_clips_the_grid_at_its_last_current():
    short = line_view([-1.0, 0.0, 0.5], extrapolation_allowed=(True, False))
    long = line_view(np.linspace(-1.0, 3.0, 9), dV_dI=2.0)
    res = run_group(SERIES, [short, long])
    assert res.I[-1] == 0.5 and res.I[0] == -1.0
    assert res.extrapolation_allowed == (True, False)
    assert res.has_I_domain_limit == (False, False)
    np.testing.assert_allclose(res.V, 3 * res.I)


@pytest.mark.parametrize(
    "child_slopes, group_slope",
    [
        ([2.0, 2.0], 1.0),
        ([0.0, 3.0], 0.0),  # a flat child makes the chain flat, wherever it stands
        ([3.0, 0.0], 0.0),
        ([2.0, 0.0, 3.0], 0.0),
        ([1.0, 2.0, 2.0], 0.5),
        ([4.0], 4.0),
    ],
)
def test_end_slopes_fold_as_series_conductances(child_slopes, group_slope):
    children = [
        make_view([-1.0, 1.0], [-1.0, 1.0], extrapolation_dI_dV=(s, 2 * s)) for s in child_slopes
    ]
    res = run_group(SERIES, children)
    assert res.extrapolation_dI_dV == pytest.approx((group_slope, 2 * group_slope), rel=1e-15)


def test_repeated_currents_appear_once():
    a = line_view([-1.0, 0.0, 0.0, 1.0])
    b = line_view([-1.0, 0.5, 1.0])
    res = run_group(SERIES, [a, b])
    np.testing.assert_array_equal(res.I, [-1.0, 0.0, 0.5, 1.0])


@pytest.mark.parametrize("end_slope, inverse", [(0.0, 1.0), (-2.0, 1.0), (4.0, 0.25)])
def test_child_end_slope_sets_its_extension(end_slope, inverse):
    """Beyond its table a child follows dV/dI = 1/slope, or 1 V/A where its slope is not positive."""
    child = make_view([0.0, 0.5, 1.0], [-1.0, 0.0, 1.0], extrapolation_dI_dV=(end_slope, end_slope))
    wide = make_view([0.0, 0.0], [-3.0, 3.0], extrapolation_dI_dV=(1.0, 1.0))  # V = 0 on [-3, 3]
    res = run_group(SERIES, [child, wide])
    np.testing.assert_array_equal(res.I, [-3.0, -1.0, 0.0, 1.0, 3.0])
    np.testing.assert_allclose(
        res.V, [-2.0 * inverse, 0.0, 0.5, 1.0, 1.0 + 2.0 * inverse], rtol=1e-15
    )


def test_existing_grid_divides_by_area_and_keeps_initial_metadata():
    a = line_view(np.linspace(-1.0, 1.0, 5), dV_dI=0.5, has_I_domain_limit=(True, True))
    b = line_view([-2.0, 2.0], dV_dI=2.0, extrapolation_allowed=(False, False))
    stored = np.array(
        [-8.0, -3.0, 0.0, 1.0, 6.0, 12.0]
    )  # scaled by area 4, partly beyond the children
    this = make_view(np.zeros_like(stored), stored)
    res = run_group(SERIES, [a, b], area=4.0, use_existing_grid=1, this=this)
    np.testing.assert_array_equal(res.I, stored)
    np.testing.assert_allclose(res.V, 2.5 * stored / 4.0, rtol=1e-14, atol=1e-15)
    assert res.extrapolation_allowed == (True, True)
    assert res.extrapolation_dI_dV == (0.0, 0.0)
    assert res.has_I_domain_limit == (False, False)


def test_interpolation_method_reaches_the_children_unchanged():
    """On a V(I) table that curves upwards, the upper bound is the chord and the
    lower bound lies below it between the nodes."""
    I = np.array([0.0, 1.0, 2.0, 3.0])
    convex = make_view(I**2, I, extrapolation_dI_dV=(4.0, 0.1))
    between = make_view(np.zeros(3), [0.5, 1.5, 2.5], extrapolation_dI_dV=(1.0, 1.0))
    chord = np.interp([0.5, 1.5, 2.5], I, I**2)
    upper = run_group(SERIES, [convex, between], interp_method=2)
    lower = run_group(SERIES, [convex, between], interp_method=3)
    mid = np.isin(upper.I, [0.5, 1.5, 2.5])
    np.testing.assert_allclose(upper.V[mid], chord, rtol=1e-15)
    assert np.all(lower.V[mid] < chord)


# ---- photon coupling -------------------------------------------------------------------------


def _coupled_children():
    # child 0: V = I/2; child 1: V = I, emitting 0.5 A/V up to 1 V and 2 A/V beyond, times 2.
    child0 = line_view([-3.0, 3.0], dV_dI=0.5)
    child1 = line_view([-2.0, 2.0], dV_dI=1.0)
    emitter = make_view([0.0, 1.0, 2.0], [0.0, 0.5, 2.5], scale=2.0)
    return [child0, child1], [None, emitter]


def test_coupled_pair_by_hand():
    """V = V1(I) + V0(I + 2 Ipc(V1(I))). The first pass runs on the children's
    currents (-3, -2, 2, 3); their shifted copies I - 2 Ipc = (0, 0, -3, -6)
    join the grid for the second pass. The emitter's kink at V1 = 1 V bends the
    curve at I = 1 (V = 2 there, where the line from 0 to 2 A reads 2.75 V):
    the bend-following pass adds it."""
    children, pc = _coupled_children()
    res = run_group(SERIES, children, pc=pc)
    np.testing.assert_array_equal(res.I, [-6.0, -3.0, -2.0, 0.0, 1.0, 2.0, 3.0])
    np.testing.assert_allclose(
        res.V, [-12.0, -6.0, -4.0, 0.0, 2.0, 5.5, 9.0], rtol=1e-15, atol=1e-15
    )
    assert res.extrapolation_dI_dV == pytest.approx((2.0 / 3.0, 2.0 / 3.0), rel=1e-15)
    assert res.extrapolation_allowed == (True, True)


def test_coupled_pair_on_existing_grid_runs_one_pass():
    children, pc = _coupled_children()
    this = make_view(np.zeros(4), [-3.0, -2.0, 2.0, 3.0])
    res = run_group(SERIES, children, pc=pc, use_existing_grid=1, this=this)
    np.testing.assert_array_equal(res.I, [-3.0, -2.0, 2.0, 3.0])
    np.testing.assert_allclose(res.V, [-6.0, -4.0, 5.5, 9.0], rtol=1e-15)


def test_second_pass_clips_shifted_currents_to_the_children():
    children, pc = _coupled_children()
    children[0] = line_view([-3.0, 3.0], dV_dI=0.5, has_I_domain_limit=(True, False))
    res = run_group(SERIES, children, pc=pc)
    np.testing.assert_array_equal(res.I, [-3.0, -2.0, 0.0, 1.0, 2.0, 3.0])  # -6 lies below child 0
    np.testing.assert_allclose(res.V, [-6.0, -4.0, 0.0, 2.0, 5.5, 9.0], rtol=1e-15, atol=1e-15)
    assert res.has_I_domain_limit == (True, False)


def _three_children():
    diode = forward_diode_view(I0=1e-12, n=1.0, VT=0.025)
    return [resistor_view(0.3), diode, line_view(np.linspace(-0.5, 2.0, 11), dV_dI=0.7)]


@pytest.mark.parametrize(
    "pc",
    [
        pytest.param("empty", id="every-coupling-curve-empty"),
        pytest.param("first-only", id="only-the-first-child-emits"),
    ],
)
@pytest.mark.parametrize("method", [0, 1, 2, 3])
def test_coupling_without_a_coupled_neighbour_gives_the_uncoupled_curve(pc, method):
    children = _three_children()
    if pc == "empty":
        pcs = [empty_view(scale=1.0) for _ in children]
    else:
        # child 0 has no lower neighbour to couple into
        pcs = [make_view([0.0, 1.0], [0.0, 5.0], scale=3.0), None, None]
    ref = run_group(SERIES, children, interp_method=method)
    res = run_group(SERIES, children, pc=pcs, has_photon_coupling=1, interp_method=method)
    np.testing.assert_array_equal(res.I, ref.I)
    np.testing.assert_allclose(res.V, ref.V, rtol=1e-14, atol=1e-15)
    assert res.extrapolation_dI_dV == ref.extrapolation_dI_dV
    assert res.extrapolation_allowed == ref.extrapolation_allowed
    assert res.has_I_domain_limit == ref.has_I_domain_limit


def test_coupling_without_scratch_fails_the_job():
    children, pc = _coupled_children()
    assert run_group(SERIES, children, pc=pc, scratch=False).out_len == 0


# ---- capacity --------------------------------------------------------------------------------
#
# The second pass holds the first-pass grid plus one shifted copy of it per
# coupled child. The bindings give one grid's worth of the children's points
# per child with a coupling diode plus one: when every child but the first is
# coupled and no current repeats or is clipped, the enlarged grid fills that
# capacity exactly. run_group checks that nothing lands past it.


@pytest.mark.parametrize("n_children, points", [(2, 5), (4, 7), (2, 150), (3, 120)])
def test_worst_case_second_pass_fits_the_bindings_capacity(n_children, points):
    children, pcs = [], [None]
    for k in range(n_children):
        children.append(line_view(np.linspace(-1.0, 1.0, points) + 0.013 * k, dV_dI=0.2 + 0.1 * k))
        if k:
            pcs.append(make_view([-5.0, 0.0, 5.0], [-0.3 * k, 0.01 * k, 0.17 * k], scale=1.0 + k))
    total = n_children * points
    res = run_group(SERIES, children, pc=pcs)
    assert res.capacity == n_children * total
    assert total < res.out_len <= res.capacity
    assert np.all(np.diff(res.I) > 0)


@pytest.mark.parametrize(
    "capacity, grid",
    [
        (4, [-3.0, -2.0, 2.0, 3.0]),  # no room: the first pass stands
        (5, [-3.0, -2.0, 0.0, 2.0, 3.0]),  # room for the shifted currents, not for the bend
        (6, [-3.0, -2.0, 0.0, 1.0, 2.0, 3.0]),  # and for the bend at 1 A
    ],
)
def test_shifted_currents_are_cut_to_a_short_capacity(capacity, grid):
    children, pc = _coupled_children()
    res = run_group(SERIES, children, pc=pc, capacity=capacity)
    np.testing.assert_array_equal(res.I, grid)
    expected = {-3.0: -6.0, -2.0: -4.0, 0.0: 0.0, 1.0: 2.0, 2.0: 5.5, 3.0: 9.0}
    np.testing.assert_allclose(res.V, [expected[i] for i in grid], rtol=1e-15, atol=1e-15)
