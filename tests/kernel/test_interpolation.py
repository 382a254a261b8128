"""interp_monotonic_inc: one forward sweep over ascending queries, four methods."""

from __future__ import annotations

import numpy as np
import pytest
from abi import dptr, f64, interp_monotonic_inc
from hypothesis import given, settings
from hypothesis import strategies as st

LINEAR, SMOOTH, UPPER, LOWER = 0, 1, 2, 3
ALL_METHODS = [LINEAR, SMOOTH, UPPER, LOWER]
SENTINEL = -12345.5


def interp(
    x,
    y,
    xq,
    method: int = LINEAR,
    *,
    left: float = -1.0,
    right: float = -1.0,
    base=None,
) -> np.ndarray:
    """Run the kernel; ``base`` switches on additive mode and is the array added onto."""
    x, y, xq = f64(x), f64(y), f64(xq)
    additive = base is not None
    yq = f64(base).copy() if additive else np.full(xq.size, np.nan)
    interp_monotonic_inc(
        dptr(x), dptr(y), x.size, dptr(xq), xq.size, dptr(yq), additive, method, left, right
    )
    return yq


def hermite(x0, x1, y0, y1, g0, g1, q):
    """Cubic Hermite on [x0, x1] with end slopes g0, g1, from the textbook basis functions."""
    h = x1 - x0
    t = (np.asarray(q, dtype=float) - x0) / h
    h00 = 2 * t**3 - 3 * t**2 + 1
    h10 = t**3 - 2 * t**2 + t
    h01 = -2 * t**3 + 3 * t**2
    h11 = t**3 - t**2
    return h00 * y0 + h10 * h * g0 + h01 * y1 + h11 * h * g1


# ---- no-op inputs ----------------------------------------------------------------


@pytest.mark.parametrize(
    "null_arg, n, m",
    [
        ("x", 3, 4),
        ("y", 3, 4),
        ("xq", 3, 4),
        (None, 0, 4),
        (None, -2, 4),
        (None, 3, 0),
        (None, 3, -1),
    ],
)
def test_null_or_empty_inputs_write_nothing(null_arg, n, m):
    x, y, xq = f64([0, 1, 2]), f64([0, 1, 2]), f64([-1, 0.5, 1.5, 3])
    yq = np.full(4, SENTINEL)
    ptrs = {"x": dptr(x), "y": dptr(y), "xq": dptr(xq)}
    if null_arg:
        ptrs[null_arg] = None
    interp_monotonic_inc(ptrs["x"], ptrs["y"], n, ptrs["xq"], m, dptr(yq), False, 1, 0.0, 0.0)
    assert np.all(yq == SENTINEL)


def test_null_result_is_a_no_op():
    x = f64([0, 1, 2])
    interp_monotonic_inc(dptr(x), dptr(x), 3, dptr(x), 3, None, True, 0, 0.0, 0.0)


# ---- short tables -----------------------------------------------------------------


@pytest.mark.parametrize("method", ALL_METHODS)
def test_one_point_table_is_constant(method):
    xq = [-5.0, 2.0, 2.0, 9.0]
    assert np.array_equal(interp([2.0], [3.5], xq, method, left=7.0, right=7.0), np.full(4, 3.5))
    base = [1.0, -1.0, 0.0, 10.0]
    assert np.array_equal(interp([2.0], [3.5], xq, method, base=base), np.add(base, 3.5))


@pytest.mark.parametrize("method", ALL_METHODS + [-3, 9])
@pytest.mark.parametrize("left, right", [(0.0, 0.0), (-1.0, -1.0), (100.0, 0.5)])
def test_two_point_table_is_one_line_everywhere(method, left, right):
    # The line through (1, 2) and (3, 6) has slope 2, whatever the extension slopes.
    xq = np.array([-4.0, 0.0, 1.0, 2.0, 2.5, 3.0, 8.0])
    expected = 2.0 + 2.0 * (xq - 1.0)
    assert np.allclose(
        interp([1, 3], [2, 6], xq, method, left=left, right=right), expected, rtol=0, atol=1e-14
    )
    base = np.linspace(-1, 1, xq.size)
    got = interp([1, 3], [2, 6], xq, method, left=left, right=right, base=base)
    assert np.allclose(got, base + expected, rtol=0, atol=1e-14)


def test_two_point_vertical_table_is_a_step_not_nan():
    # Zero-width pair: the line has no slope; the value steps at the abscissa.
    got = interp([1.0, 1.0], [0.0, 2.0], [0.0, 1.0, 1.5])
    assert np.array_equal(got, [0.0, 0.0, 2.0])


# ---- extensions beyond the table ----------------------------------------------------

X5 = [0.0, 1.0, 2.0, 3.0, 4.0]
Y5 = [1.0, 2.0, 5.0, 6.0, 10.0]  # first segment slope 1, last 4


@pytest.mark.parametrize("method", ALL_METHODS)
@pytest.mark.parametrize(
    "left, right, xq, expected",
    [
        # slope 0 holds the end values exactly
        (0.0, 0.0, [-3.0, -0.5, 4.5, 7.0], [1.0, 1.0, 10.0, 10.0]),
        # a negative slope selects the end segment's slope
        (-1.0, -1.0, [-3.0, -0.5, 4.5, 7.0], [-2.0, 0.5, 12.0, 22.0]),
        (-0.25, -7.0, [-2.0, 5.0], [-1.0, 14.0]),
        # explicit slopes
        (0.5, 3.0, [-2.0, -1.0, 5.0, 6.0], [0.0, 0.5, 13.0, 16.0]),
        # queries exactly at the ends give the end values whatever the slopes
        (2.5, 0.75, [0.0, 4.0], [1.0, 10.0]),
        (-1.0, -1.0, [0.0, 0.0, 4.0, 4.0], [1.0, 1.0, 10.0, 10.0]),
    ],
)
def test_extensions(method, left, right, xq, expected):
    got = interp(X5, Y5, xq, method, left=left, right=right)
    assert np.array_equal(got, expected)
    base = np.arange(len(xq), dtype=float)
    assert np.array_equal(
        interp(X5, Y5, xq, method, left=left, right=right, base=base), base + expected
    )


@pytest.mark.parametrize("method", ALL_METHODS)
def test_queries_all_below_the_table_are_all_extended_left(method):
    xq = np.array([-5.0, -3.0, -1.0, 0.0])
    assert np.array_equal(interp(X5, Y5, xq, method, left=0.25, right=0.0), 1.0 + 0.25 * xq)


@pytest.mark.parametrize("method", ALL_METHODS)
def test_queries_all_above_the_table_are_all_extended_right(method):
    xq = np.array([4.0, 4.5, 10.0])
    assert np.array_equal(interp(X5, Y5, xq, method, left=0.0, right=2.0), 10.0 + 2.0 * (xq - 4.0))


@pytest.mark.parametrize(
    "x, y, left, right, xq, expected",
    [
        # vertical first segment with the end-segment rule: holds y[0] instead of -inf / nan
        ([1.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0], -1.0, 0.0, [0.0, 1.0], [0.0, 0.0]),
        # vertical last segment likewise holds y[n-1]
        ([0.0, 1.0, 2.0, 2.0], [0.0, 1.0, 2.0, 5.0], 0.0, -1.0, [2.0, 9.0], [5.0, 5.0]),
        # non-finite slopes passed by the caller
        (X5, Y5, np.nan, np.inf, [-1.0, 0.0, 4.0, 5.0], [1.0, 1.0, 10.0, 10.0]),
    ],
)
def test_non_finite_extension_slope_holds_the_end_value(x, y, left, right, xq, expected):
    for method in ALL_METHODS:
        assert np.array_equal(interp(x, y, xq, method, left=left, right=right), expected)


# ---- interior: straight line ----------------------------------------------------------


@pytest.mark.parametrize("method", [LINEAR, -1, 4, 100])
def test_linear_and_unknown_methods_match_numpy_interp(method):
    x = np.array([0.0, 0.5, 1.5, 2.0, 4.0, 7.0])
    y = np.array([-3.0, -1.0, 0.0, 0.0, 2.0, 8.0])
    xq = np.linspace(0.01, 6.99, 57)
    assert np.allclose(
        interp(x, y, xq, method, left=0.0, right=0.0), np.interp(xq, x, y), rtol=0, atol=1e-13
    )


@pytest.mark.parametrize("method, at_2", [(LINEAR, 3.0), (SMOOTH, 3.0), (UPPER, 3.0), (LOWER, 2.0)])
def test_interior_node_is_evaluated_at_the_right_end_of_the_interval_before_it(method, at_2):
    # At x = 2 the interval (1, 2] is used. Its slope 2 exceeds both neighbours'
    # (1 and 1), so the lower bound there follows the left neighbour's line from
    # x = 1, which reaches only 2 at the node; the other methods end at y[2].
    x, y = [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 3.0, 4.0]
    got = interp(x, y, [1.0, 2.0], method, left=0.0, right=0.0)
    assert np.allclose(got, [1.0, at_2], rtol=0, atol=1e-15)


def test_zero_width_interval_is_never_selected_and_neighbour_slopes_fall_back():
    # x repeats 1.0: the slope across the repeat is infinite; queries land in the
    # finite intervals on either side and every method gives the straight line there.
    x = [0.0, 1.0, 1.0, 2.0, 3.0]
    y = [0.0, 1.0, 2.0, 3.0, 4.0]
    xq = [0.5, 1.0, 1.5, 2.5]
    for method in ALL_METHODS:
        got = interp(x, y, xq, method, left=1.0, right=1.0)
        assert np.allclose(got, [0.5, 1.0, 2.5, 3.5], rtol=0, atol=1e-15), method


@pytest.mark.parametrize(
    "method, expected", [(LINEAR, 0.0), (SMOOTH, 0.0), (UPPER, 1e10), (LOWER, 0.0)]
)
def test_interval_with_overflowing_slope_is_a_step(method, expected):
    # 1e10 over 1e-310 overflows to an infinite slope: the upper bound takes the
    # right node, every other method the left one.
    x = [0.0, 1e-310, 1.0, 2.0]
    y = [0.0, 1e10, 1e10 + 1, 1e10 + 2]
    assert interp(x, y, [5e-311], method, left=0.0, right=0.0)[0] == expected


# ---- interior: smooth monotone ----------------------------------------------------------


def test_smooth_is_the_hermite_cubic_with_averaged_node_slopes():
    x = np.array([0.0, 1.0, 2.5, 3.0, 5.0])
    y = np.exp(x / 2)
    s = np.diff(y) / np.diff(x)
    left, right = 0.3, 7.0  # only the end intervals read them, as passed
    node_g = np.concatenate([[(left + s[0]) / 2], (s[:-1] + s[1:]) / 2, [(s[-1] + right) / 2]])
    for i in range(len(x) - 1):
        xq = np.linspace(x[i], x[i + 1], 9)[1:-1]
        expected = hermite(x[i], x[i + 1], y[i], y[i + 1], node_g[i], node_g[i + 1], xq)
        got = interp(x, y, xq, SMOOTH, left=left, right=right)
        assert np.allclose(got, expected, rtol=1e-13, atol=0), i


def test_smooth_clamps_to_the_interval_and_never_decreases():
    # A small rise between two steep neighbours: the Hermite cubic overshoots
    # above y[2] near x = 1.25 and below y[1] near x = 1.75.
    x, y = [0.0, 1.0, 2.0, 3.0], [0.0, 10.0, 10.1, 20.0]
    assert hermite(1.0, 2.0, 10.0, 10.1, 5.05, 5.0, 1.25) > 10.1
    assert hermite(1.0, 2.0, 10.0, 10.1, 5.05, 5.0, 1.75) < 10.0
    assert interp(x, y, [1.75], SMOOTH)[0] == 10.0  # clamped up to y[1]
    assert np.array_equal(
        interp(x, y, [1.25, 1.75], SMOOTH), [10.1, 10.1]
    )  # held at the previous value


def test_smooth_additive_keeps_the_running_sum_non_decreasing():
    # The check compares stored sums: a large base at the first query is carried on.
    x, y = [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]
    got = interp(x, y, [0.5, 1.5, 2.5], SMOOTH, left=1.0, right=1.0, base=[10.0, 0.0, 0.0])
    assert np.allclose(got, [10.5, 10.5, 10.5], rtol=0, atol=1e-14)
    assert got[1] == got[0] and got[2] == got[0]
    got = interp(x, y, [0.5, 1.5, 2.5], SMOOTH, left=1.0, right=1.0, base=[0.0, 1.0, 2.0])
    assert np.allclose(got, [0.5, 2.5, 4.5], rtol=0, atol=1e-15)


def test_smooth_replaces_a_non_finite_result_by_the_previous_one():
    # Two neighbouring slopes of 1.2e308 overflow their average: the cubic in
    # interval 1 evaluates to inf - inf, and the result falls back to the
    # previous query's value.
    x, y = [0.0, 1.0, 2.0, 3.0], [-1.5e308, -0.3e308, 0.9e308, 1.0e308]
    got = interp(x, y, [0.5, 1.5], SMOOTH, left=0.0, right=0.0)
    assert np.isfinite(got).all()
    assert got[1] == got[0]


# ---- interior: upper and lower bounds ---------------------------------------------------------

# Hand-worked cases on unit-spaced tables, one query in the middle of interval 1 or 2.
BOUND_CASES = [
    # bending upwards (slopes 1, 3, 5, 7): upper is the chord, lower the higher continued line
    pytest.param([0, 1, 4, 9, 16], 2.5, 6.5, 5.5, id="convex"),
    # bending downwards (slopes 7, 5, 3, 1): upper the lower continued line, lower the chord
    pytest.param([0, 7, 12, 15, 16], 1.5, 10.5, 9.5, id="concave"),
    # steeper than both neighbours (slopes 1, 4, 1, 1): chord lines from the nodes
    pytest.param([0, 1, 5, 6, 7], 1.5, 4.5, 1.5, id="steepest"),
    # flatter than both neighbours (slopes 4, 1, 4, 4), an inflection: both give the chord
    pytest.param([0, 4, 5, 9, 13], 1.5, 4.5, 4.5, id="flattest"),
]


@pytest.mark.parametrize("y, q, upper, lower", BOUND_CASES)
def test_upper_and_lower_bounds_hand_worked(y, q, upper, lower):
    x = np.arange(len(y), dtype=float)
    assert interp(x, y, [q], UPPER, left=0.0, right=0.0)[0] == pytest.approx(upper, abs=1e-14)
    assert interp(x, y, [q], LOWER, left=0.0, right=0.0)[0] == pytest.approx(lower, abs=1e-14)
    # several queries in one call reuse the handed-on slopes and must agree
    xq = np.linspace(0.1, len(y) - 1.1, 25)
    for method in (UPPER, LOWER):
        together = interp(x, y, xq, method, left=0.0, right=0.0)
        alone = [interp(x, y, [q], method, left=0.0, right=0.0)[0] for q in xq]
        assert np.array_equal(together, alone)


def test_end_intervals_read_the_extension_slopes_as_passed():
    # In the last interval the right neighbour's slope is the extension slope itself.
    # A negative one (the end-segment marker) is used as it stands, so the upper
    # bound of that interval rises to the right node.
    x, y = [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 4.0, 9.0]
    assert interp(x, y, [2.5], UPPER, left=0.0, right=-1.0)[0] == 9.0
    assert interp(x, y, [2.5], UPPER, left=0.0, right=7.0)[0] == pytest.approx(6.5)
    assert interp(x, y, [0.5], LOWER, left=-1.0, right=0.0)[0] == 0.0
    assert interp(x, y, [0.5], LOWER, left=1.0, right=0.0)[0] == pytest.approx(0.5)


@pytest.mark.parametrize("method", ALL_METHODS)
def test_additive_adds_onto_the_existing_values(method):
    x, y = [0.0, 1.0, 2.0, 4.0, 5.0], [0.0, 0.5, 2.0, 3.0, 6.0]
    xq = np.linspace(-1.0, 6.0, 31)
    base = np.linspace(0.0, 50.0, 31)  # non-decreasing, so the smooth check stays quiet
    plain = interp(x, y, xq, method, left=0.5, right=1.0)
    added = interp(x, y, xq, method, left=0.5, right=1.0, base=base)
    assert np.allclose(added, base + plain, rtol=1e-15, atol=1e-13)


# ---- properties on increasing data -----------------------------------------------------------


@st.composite
def increasing_tables(draw, min_n: int = 3, allow_repeats: bool = True):
    n = draw(st.integers(min_n, 25))
    dx_strategy = st.floats(0.01, 5.0)
    if allow_repeats:
        dx_strategy = st.one_of(dx_strategy, st.just(0.0))
    dx = draw(st.lists(dx_strategy, min_size=n - 1, max_size=n - 1))
    dx[0] = dx[0] or 0.5  # keep the ends strictly increasing
    dx[-1] = dx[-1] or 0.5
    dy = draw(
        st.lists(st.one_of(st.floats(0.0, 10.0), st.just(0.0)), min_size=n - 1, max_size=n - 1)
    )
    x = np.concatenate([[draw(st.floats(-10, 10))], np.zeros(n - 1)])
    x[1:] = x[0] + np.cumsum(dx)
    y = np.concatenate([[draw(st.floats(-10, 10))], np.zeros(n - 1)])
    y[1:] = y[0] + np.cumsum(dy)
    span = x[-1] - x[0]
    q = draw(st.lists(st.floats(0.0, 1.0), min_size=1, max_size=40))
    xq = np.sort(x[0] - 0.2 * span + 1.4 * span * np.array(q))
    # some queries exactly on nodes
    nodes = draw(st.lists(st.sampled_from(list(x)), max_size=5))
    xq = np.sort(np.concatenate([xq, nodes]))
    return x, y, xq


@st.composite
def extension_slopes(draw):
    return draw(st.sampled_from([-1.0, 0.0])), draw(st.sampled_from([-1.0, 0.0]))


@settings(max_examples=300, deadline=None)
@given(increasing_tables(), extension_slopes())
def test_upper_is_never_below_linear_and_linear_never_below_lower(table, slopes):
    x, y, xq = table
    left, right = slopes
    upper = interp(x, y, xq, UPPER, left=left, right=right)
    linear = interp(x, y, xq, LINEAR, left=left, right=right)
    lower = interp(x, y, xq, LOWER, left=left, right=right)
    tol = 1e-12 * (1.0 + np.abs(linear))
    assert np.all(upper >= linear - tol)
    assert np.all(linear >= lower - tol)


@settings(max_examples=300, deadline=None)
@given(increasing_tables(), extension_slopes())
def test_smooth_stays_in_its_interval_and_never_decreases(table, slopes):
    x, y, xq = table
    left, right = slopes
    got = interp(x, y, xq, SMOOTH, left=left, right=right)
    assert np.all(np.diff(got) >= 0)
    inside = (xq > x[0]) & (xq < x[-1])
    i = np.searchsorted(x, xq[inside], side="left") - 1  # query in (x[i], x[i+1]]
    assert np.all(got[inside] >= y[i])
    assert np.all(got[inside] <= y[i + 1])


@settings(max_examples=200, deadline=None)
@given(increasing_tables(), extension_slopes(), st.sampled_from([LINEAR, UPPER, LOWER]))
def test_result_at_a_query_does_not_depend_on_the_other_queries(table, slopes, method):
    # The sweep hands slopes from one interval to the next; the value at a query
    # must be what a call with that query alone gives.
    x, y, xq = table
    left, right = slopes
    together = interp(x, y, xq, method, left=left, right=right)
    alone = np.array([interp(x, y, [q], method, left=left, right=right)[0] for q in xq])
    assert np.array_equal(together, alone)


@settings(max_examples=200, deadline=None)
@given(increasing_tables(allow_repeats=False))
def test_linear_inside_the_table_matches_numpy(table):
    x, y, xq = table
    inside = xq[(xq > x[0]) & (xq < x[-1])]
    if inside.size:
        got = interp(x, y, inside, LINEAR)
        assert np.allclose(got, np.interp(inside, x, y), rtol=1e-12, atol=1e-12)
