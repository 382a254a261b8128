"""combine_iv_job: element dispatch and metadata, area factor, grid source, bad codes."""

from __future__ import annotations

import numpy as np
import pytest
from abi import make_view
from combine_helpers import (
    ELEMENT,
    PARALLEL,
    SERIES,
    PrivateKernel,
    current_source_view,
    empty_view,
    forward_diode_view,
    resistor_view,
    run_element,
    run_group,
)

DIODE = [1e-12, 1.0, 0.025, 0.0, 0.2]  # I0, n, VT, V_shift, max_I
REVERSE = [1e-6, 1.5, 0.025, 12.0, 0.2]
# base_doping, (unused), VT, base_thickness, max_I, ni, base_type_number
INTRINSIC = [1.5e16, 1.0, 0.025852, 0.015, 0.2, 9.65e9, 0.0]


def _first_slope(res):
    return (res.I[1] - res.I[0]) / (res.V[1] - res.V[0])


def _last_slope(res):
    return (res.I[-1] - res.I[-2]) / (res.V[-1] - res.V[-2])


# type, params, allowed, limits, slopes (callables of the result for table slopes)
ELEMENT_CASES = [
    pytest.param(0, [2.5], (True, True), (True, True), lambda r: (0.0, 0.0), id="current-source"),
    pytest.param(1, [4.0], (True, True), (False, False), lambda r: (4.0, 4.0), id="resistor"),
    pytest.param(
        2, DIODE, (True, False), (True, False), lambda r: (0.0, _last_slope(r)), id="forward"
    ),
    pytest.param(
        3, REVERSE, (False, True), (False, True), lambda r: (_first_slope(r), 0.0), id="reverse"
    ),
]


@pytest.mark.parametrize("type_number, params, allowed, limits, slopes", ELEMENT_CASES)
def test_element_curve_metadata(type_number, params, allowed, limits, slopes):
    res = run_element(type_number, params)
    assert res.out_len > 0
    assert res.extrapolation_allowed == allowed
    assert res.has_I_domain_limit == limits
    assert res.extrapolation_dI_dV == slopes(res)


def test_intrinsic_element_has_forward_diode_metadata(tmp_path):
    kernel = PrivateKernel(tmp_path)
    kernel.load_silicon_globals()
    res = run_element(4, INTRINSIC, fn=kernel.combine_iv_job)
    assert res.out_len > 2 and np.all(np.isfinite(res.I))
    assert res.I[-1] > 0
    assert res.extrapolation_allowed == (True, False)
    assert res.has_I_domain_limit == (True, False)
    assert res.extrapolation_dI_dV == (0.0, _last_slope(res))


def test_element_values():
    src = run_element(0, [2.5])
    assert (src.V.tolist(), src.I.tolist()) == ([0.0], [-2.5])
    res = run_element(1, [4.0])
    np.testing.assert_array_equal(res.I, 4.0 * res.V)


@pytest.mark.parametrize("type_number, params", [(0, [2.5]), (1, [4.0]), (2, DIODE), (3, REVERSE)])
def test_element_curves_never_carry_area(type_number, params):
    ref = run_element(type_number, params, area=1.0)
    for area in (2.0, 0.5, 330.0):
        res = run_element(type_number, params, area=area)
        np.testing.assert_array_equal(res.V, ref.V)
        np.testing.assert_array_equal(res.I, ref.I)
        assert res.extrapolation_dI_dV == ref.extrapolation_dI_dV


@pytest.mark.parametrize(
    "connection, type_number, params",
    [
        pytest.param(ELEMENT, -1, [1.0], id="host-computed-code"),
        pytest.param(ELEMENT, 6, [1.0], id="group-code-as-element"),
        pytest.param(ELEMENT, 1, None, id="no-parameters"),
        pytest.param(2, 5, [1.0], id="unknown-connection"),
    ],
)
def test_jobs_without_a_builder_or_combination_are_empty(connection, type_number, params):
    res = run_element(type_number, params, connection=connection)
    assert res.out_len == 0


# ---- area factor ---------------------------------------------------------------------------


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
@pytest.mark.parametrize("area", [2.0, 0.25, 330.0])
def test_group_area_scales_currents_and_slopes_not_voltages(connection, area):
    children = [resistor_view(2.0), resistor_view(0.5), current_source_view(0.03)]
    if connection == SERIES:
        children = [resistor_view(2.0), resistor_view(0.5)]
    ref = run_group(connection, children, area=1.0)
    res = run_group(connection, children, area=area)
    assert ref.out_len > 0 and res.out_len == ref.out_len
    np.testing.assert_array_equal(res.V, ref.V)
    np.testing.assert_allclose(res.I, area * ref.I, rtol=1e-15, atol=0)
    assert res.extrapolation_dI_dV == pytest.approx(
        (area * ref.extrapolation_dI_dV[0], area * ref.extrapolation_dI_dV[1]), rel=1e-15
    )
    assert res.extrapolation_allowed == ref.extrapolation_allowed
    assert res.has_I_domain_limit == ref.has_I_domain_limit


# ---- grid source ---------------------------------------------------------------------------
#
# Concatenation sorts the whole union; the k-way merge relies on each child
# being sorted. A child whose samples are out of order (0.0, 0.3, 0.1) shows
# which one built the grid: sorted, 0.1 takes its place between 0.0 and 0.3;
# merged, it follows 0.3 (and the parallel thinning, which keeps only rising
# voltages, drops it).


def _out_of_order_child():
    return make_view([0.0, 0.3, 0.1], [0.0, 0.3, 0.1], extrapolation_dI_dV=(1.0, 1.0))


def _filler(n_points, offset):
    x = np.linspace(-2.0, 2.0, n_points) + offset
    return make_view(x, x, extrapolation_dI_dV=(1.0, 1.0))


def _grid_was_sorted(connection, children, **kw):
    res = run_group(connection, children, **kw)
    grid = res.I if connection == SERIES else res.V
    assert res.out_len > 0
    if connection == SERIES:
        return bool(np.all(np.diff(grid) > 0))
    return 0.1 in grid.tolist()


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
@pytest.mark.parametrize(
    "sizes, sorted_expected",
    [
        pytest.param((197,), True, id="2-children-200-points-concatenated"),
        pytest.param((198,), False, id="2-children-201-points-merged"),
        pytest.param((97, 200), True, id="3-children-300-points-concatenated"),
        pytest.param((97, 201), False, id="3-children-301-points-merged"),
        pytest.param((297, 601), False, id="3-children-901-points-merged"),
    ],
)
def test_grid_source_follows_points_per_child(connection, sizes, sorted_expected):
    children = [_out_of_order_child()] + [_filler(n, 1e-3 * (k + 1)) for k, n in enumerate(sizes)]
    assert _grid_was_sorted(connection, children) is sorted_expected


@pytest.mark.parametrize(
    "refine_mode, all_elements, sorted_expected",
    [(1, 1, True), (1, 0, False), (0, 1, False)],
)
def test_parallel_group_of_elements_refining_always_concatenates(
    refine_mode, all_elements, sorted_expected
):
    children = [_out_of_order_child(), _filler(198, 1e-3)]  # 201 points: merged by the count
    flags = dict(refine_mode=refine_mode, all_children_are_elements=all_elements)
    assert _grid_was_sorted(PARALLEL, children, **flags) is sorted_expected


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
def test_concatenation_that_does_not_fit_keeps_the_smallest_values(connection):
    """A capacity below the children's total point count (a direct caller's
    mistake: the bindings never give less) truncates like the merge does,
    instead of writing past the buffer."""
    xa, xb = np.linspace(0, 1, 5), np.linspace(0.05, 1.05, 5)
    a = make_view(xa, xa, extrapolation_dI_dV=(1.0, 1.0))
    b = make_view(xb, xb, extrapolation_dI_dV=(1.0, 1.0))
    res = run_group(connection, [a, b], capacity=6)
    grid = res.I if connection == SERIES else res.V
    np.testing.assert_array_equal(grid, np.sort(np.r_[xa, xb])[:6])


# ---- children that cannot be read ------------------------------------------------------------


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
def test_empty_child_contributes_nothing(connection):
    """A child without points changes neither the curve nor the metadata, whatever its flags."""
    if connection == SERIES:
        base = [resistor_view(2.0), forward_diode_view()]
    else:
        base = [current_source_view(0.03), forward_diode_view()]
    ghost = empty_view(
        extrapolation_allowed=(False, False),
        has_I_domain_limit=(True, True) if connection == SERIES else (False, False),
        extrapolation_dI_dV=(5.0, 7.0),
    )
    ref = run_group(connection, base)
    res = run_group(connection, [base[0], ghost, base[1]])
    assert ref.out_len > 0
    np.testing.assert_array_equal(res.V, ref.V)
    np.testing.assert_array_equal(res.I, ref.I)
    assert res.extrapolation_allowed == ref.extrapolation_allowed
    assert res.extrapolation_dI_dV == ref.extrapolation_dI_dV
    assert res.has_I_domain_limit == ref.has_I_domain_limit


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
def test_group_of_empty_children_is_empty(connection):
    assert run_group(connection, [empty_view(), empty_view()], capacity=4).out_len == 0
    assert run_group(connection, [], capacity=4).out_len == 0


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
def test_child_with_points_but_no_arrays_fails_the_job(connection):
    broken = empty_view()
    broken.length = 3  # arrays stay null
    res = run_group(connection, [resistor_view(1.0), broken], capacity=8)
    assert res.out_len == 0


@pytest.mark.parametrize("connection", [SERIES, PARALLEL])
def test_not_a_number_in_a_grid_axis_fails_the_job(connection):
    """A NaN sample has no place on a sorted grid; the job reports an empty
    curve instead of combining on a grid of undefined order."""
    axis = np.array([-1.0, 0.0, np.nan, 1.0])
    bad = make_view(axis, axis, extrapolation_dI_dV=(1.0, 1.0))
    res = run_group(connection, [bad, resistor_view(1.0)])
    assert res.out_len == 0
