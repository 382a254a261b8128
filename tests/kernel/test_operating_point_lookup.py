"""interp_monotonic_inc_scalar: one operating-point lookup per job.

Diodes evaluate their own law at the query voltage; every other job (and any
job marked -1) interpolates its table linearly and continues the end segments.
"""

from __future__ import annotations

import ctypes as C
import math
from dataclasses import dataclass, field

import numpy as np
import pytest
from abi import c_double_p, dptr, f64, interp_monotonic_inc_scalar, iptr
from hypothesis import given, settings
from hypothesis import strategies as st
from silicon_reference import SCHENK_TABLE, Base, intrinsic_current, kernel_globals  # noqa: F401

SENTINEL = -4242.5
VT = 0.025852  # thermal voltage at 300 K, V


@dataclass
class Job:
    x: list | None
    y: list | None
    q: float
    t: int = -1
    params: list = field(default_factory=list)
    n: int | None = None  # table length passed; defaults to len(x)
    null_out: bool = False


def lookup(jobs: list[Job], *, parallel: int = 0) -> np.ndarray:
    """Run one batch; returns the results (SENTINEL where nothing was written)."""
    k = len(jobs)
    keep = []
    xs = (c_double_p * k)()
    ys = (c_double_p * k)()
    ns = np.zeros(k, dtype=np.int32)
    xqs = f64([j.q for j in jobs])
    results = np.full(k, SENTINEL)
    yqs = (c_double_p * k)()
    params = np.zeros((k, 8))
    types = np.array([j.t for j in jobs], dtype=np.int32)
    for i, j in enumerate(jobs):
        for name, dst in (("x", xs), ("y", ys)):
            values = getattr(j, name)
            if values is not None:
                arr = f64(values)
                keep.append(arr)
                dst[i] = dptr(arr)
        ns[i] = j.n if j.n is not None else len(j.x if j.x is not None else j.y)
        if not j.null_out:
            yqs[i] = C.cast(results.ctypes.data + 8 * i, c_double_p)
        params[i, : len(j.params)] = j.params
    interp_monotonic_inc_scalar(
        xs, ys, iptr(ns), dptr(xqs), yqs, k, parallel, dptr(params), iptr(types)
    )
    return results


def forward_diode(I0, n, VT, V_shift, V):
    x = V - V_shift
    return 0.0 if x < -10.0 else I0 * math.expm1(x / (n * VT))


def reverse_diode(I0, n, VT, V_shift, V):
    x = -V - V_shift
    return 0.0 if x < -10.0 else -I0 * math.exp(x / (n * VT))


# A table whose interpolation could never be mistaken for a diode current.
FAR_TABLE = ([-1.0, 0.0, 1.0], [500.0, 600.0, 700.0])
DIODE = [1e-12, 1.3, VT, 0.25]  # I0, n, VT, V_shift


# ---- skip rules -----------------------------------------------------------------------


@pytest.mark.parametrize("t", [-1, 0, 1, 2, 3, 4, 5, 6])
@pytest.mark.parametrize("missing", ["x", "y", "n0", "n_negative", "out"])
def test_job_without_table_or_result_is_skipped_whatever_its_type(t, missing):
    x, y = FAR_TABLE
    skipped = Job(
        None if missing == "x" else x,
        None if missing == "y" else y,
        0.5,
        t=t,
        params=[1e-12, 1.0, VT, 0.0, 0.2, 1e10, 0.0, 0.0] if t == 4 else DIODE,
        n={"n0": 0, "n_negative": -3}.get(missing),
        null_out=missing == "out",
    )
    neighbour = Job([0.0, 1.0], [0.0, 2.0], 0.25)
    got = lookup([neighbour, skipped, neighbour])
    assert got[0] == 0.5 and got[2] == 0.5  # the jobs around it still run
    assert got[1] == SENTINEL


def test_null_batch_arrays_or_no_jobs_do_nothing():
    out = np.full(1, SENTINEL)
    x = f64([0.0, 1.0])
    xs = (c_double_p * 1)(dptr(x))
    yqs = (c_double_p * 1)(dptr(out))
    ns = np.array([2], dtype=np.int32)
    q = f64([0.5])
    types = np.array([-1], dtype=np.int32)
    interp_monotonic_inc_scalar(xs, xs, iptr(ns), dptr(q), yqs, 0, 0, None, iptr(types))
    interp_monotonic_inc_scalar(None, xs, iptr(ns), dptr(q), yqs, 1, 0, None, iptr(types))
    interp_monotonic_inc_scalar(xs, xs, None, dptr(q), yqs, 1, 0, None, iptr(types))
    assert out[0] == SENTINEL
    # element_params is read only by the diode laws: a table job runs without it
    interp_monotonic_inc_scalar(xs, xs, iptr(ns), dptr(q), yqs, 1, 0, None, iptr(types))
    assert out[0] == 0.5


# ---- diode laws -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "q",
    [-20.0, DIODE[3] - 10.0 - 1e-9, DIODE[3] - 10.0, -1.0, 0.0, DIODE[3], 0.5, 0.7, 0.9],
)
def test_forward_diode_evaluates_its_law(q):
    got = lookup([Job(*FAR_TABLE, q, t=2, params=DIODE)])[0]
    assert got == pytest.approx(forward_diode(*DIODE, q), rel=1e-13, abs=1e-30)


@pytest.mark.parametrize(
    "q", [-0.9, -0.6, -DIODE[3], 0.0, 0.3, 10.0 - DIODE[3], 10.0 - DIODE[3] + 1e-9, 20.0]
)
def test_reverse_diode_evaluates_its_law(q):
    got = lookup([Job(*FAR_TABLE, q, t=3, params=DIODE)])[0]
    assert got == pytest.approx(reverse_diode(*DIODE, q), rel=1e-13, abs=1e-30)


def test_forward_diode_at_its_shift_carries_exactly_zero_whatever_its_table():
    params = [3e-9, 2.0, VT, 0.42]
    assert lookup([Job([0.0, 0.42, 1.0], [-1.0, 99.0, 100.0], 0.42, t=2, params=params)])[0] == 0.0


def test_diode_job_marked_minus_one_interpolates_its_table():
    x, y = FAR_TABLE
    got = lookup([Job(x, y, 0.5, t=-1, params=DIODE), Job(x, y, 0.5, t=2, params=DIODE)])
    assert got[0] == 650.0
    assert got[1] == pytest.approx(forward_diode(*DIODE, 0.5), rel=1e-13)


def test_each_job_reads_its_own_parameter_row():
    rows = [[1e-12, 1.0, VT, 0.0], [5e-3, 2.0, 0.03, 0.1], [2e-6, 1.5, 0.02, 5.0]]
    types = [2, 3, 2]
    qs = [0.55, -5.05, 5.1]
    got = lookup([Job(*FAR_TABLE, q, t=t, params=row) for q, t, row in zip(qs, types, rows)])
    expected = [
        forward_diode(*rows[0], qs[0]),
        reverse_diode(*rows[1], qs[1]),
        forward_diode(*rows[2], qs[2]),
    ]
    assert got == pytest.approx(expected, rel=1e-13)
    # mixed with table jobs in one batch, the rows still line up by job index
    got = lookup(
        [Job(*FAR_TABLE, 0.5), Job(*FAR_TABLE, qs[1], t=3, params=rows[1]), Job(*FAR_TABLE, -0.5)]
    )
    assert got[0] == 650.0 and got[2] == 550.0
    assert got[1] == pytest.approx(expected[1], rel=1e-13)


def test_parallel_flag_changes_nothing():
    jobs = [Job(*FAR_TABLE, q, t=t, params=DIODE) for q in (-0.5, 0.3, 0.8) for t in (-1, 2, 3)]
    assert np.array_equal(lookup(jobs, parallel=1), lookup(jobs, parallel=0))


# ---- table lookup ----------------------------------------------------------------------------

TABLE_CASES = [
    # one point: constant
    pytest.param([2.0], [7.0], -100.0, 7.0, id="n1-far-left"),
    pytest.param([2.0], [7.0], 2.0, 7.0, id="n1-at-node"),
    # two points: one line on both sides
    pytest.param([1.0, 3.0], [2.0, 6.0], -1.0, -2.0, id="n2-left"),
    pytest.param([1.0, 3.0], [2.0, 6.0], 2.0, 4.0, id="n2-inside"),
    pytest.param([1.0, 3.0], [2.0, 6.0], 5.0, 10.0, id="n2-right"),
    # end segments continued, ends hit exactly
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], -2.0, -4.0, id="left-extension"),
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], 0.0, 0.0, id="first-node"),
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], 5.0, 4.0, id="right-extension"),
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], 3.0, 3.0, id="last-node"),
    # binary search
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], 2.0, 2.5, id="interior"),
    pytest.param([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], 1.0, 2.0, id="interior-node"),
    pytest.param(
        [0.0, 1.0, 2.0, 4.0, 8.0, 9.0],
        [0.0, 1.0, 3.0, 4.0, 9.0, 10.0],
        6.0,
        6.5,
        id="deeper-search",
    ),
    # repeated abscissae: the rightmost node at or below the query
    pytest.param([0.0, 1.0, 1.0, 2.0], [0.0, 1.0, 3.0, 4.0], 1.0, 3.0, id="repeat-at-node"),
    pytest.param([0.0, 1.0, 1.0, 2.0], [0.0, 1.0, 3.0, 4.0], 0.5, 0.5, id="repeat-before"),
    pytest.param([0.0, 1.0, 1.0, 2.0], [0.0, 1.0, 3.0, 4.0], 1.5, 3.5, id="repeat-after"),
    pytest.param(
        [0.0, 1.0, 1.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0], 1.0, 3.0, id="triple-repeat"
    ),
    # a vertical end segment holds the end value instead of giving inf * 0
    pytest.param([1.0, 1.0, 2.0], [0.0, 1.0, 2.0], 1.0, 0.0, id="vertical-first-at-node"),
    pytest.param([1.0, 1.0, 2.0], [0.0, 1.0, 2.0], 0.5, 0.0, id="vertical-first-left"),
    pytest.param([0.0, 1.0, 1.0], [0.0, 1.0, 5.0], 1.0, 5.0, id="vertical-last-at-node"),
    pytest.param([0.0, 1.0, 1.0], [0.0, 1.0, 5.0], 4.0, 5.0, id="vertical-last-right"),
    pytest.param([1.0, 1.0], [0.0, 2.0], 1.0, 0.0, id="vertical-pair-at-node"),
    pytest.param([1.0, 1.0], [0.0, 2.0], 3.0, 2.0, id="vertical-pair-right"),
]


@pytest.mark.parametrize("x, y, q, expected", TABLE_CASES)
@pytest.mark.parametrize("t", [-1, 0, 1, 5, 6])
def test_table_lookup(x, y, q, expected, t):
    assert lookup([Job(x, y, q, t=t, params=DIODE)])[0] == expected


def test_shorter_length_than_the_arrays_uses_only_that_prefix():
    # n = 2 of a longer table: one line through the first two points
    assert lookup([Job([0.0, 1.0, 2.0], [0.0, 1.0, 10.0], 2.0, n=2)])[0] == 2.0


@st.composite
def tables_and_queries(draw):
    n = draw(st.integers(2, 30))
    dx = np.array(draw(st.lists(st.floats(0.01, 3.0), min_size=n - 1, max_size=n - 1)))
    dy = np.array(draw(st.lists(st.floats(0.0, 5.0), min_size=n - 1, max_size=n - 1)))
    x = draw(st.floats(-5, 5)) + np.concatenate([[0.0], np.cumsum(dx)])
    y = draw(st.floats(-5, 5)) + np.concatenate([[0.0], np.cumsum(dy)])
    span = x[-1] - x[0]
    q = draw(st.lists(st.floats(-0.5, 1.5), min_size=1, max_size=10))
    return x, y, x[0] + span * np.array(q)


@settings(max_examples=200, deadline=None)
@given(tables_and_queries())
def test_table_lookup_matches_a_numpy_reference(data):
    x, y, qs = data
    got = lookup([Job(x, y, q) for q in qs] + [Job(x, y, xk) for xk in x])
    s_first = (y[1] - y[0]) / (x[1] - x[0])
    s_last = (y[-1] - y[-2]) / (x[-1] - x[-2])
    expected = np.where(
        qs <= x[0],
        y[0] + s_first * (qs - x[0]),
        np.where(qs >= x[-1], y[-1] + s_last * (qs - x[-1]), np.interp(qs, x, y)),
    )
    assert np.allclose(got[: qs.size], expected, rtol=1e-12, atol=1e-12)
    # a query on a node yields that node's ordinate exactly, except that a
    # two-point table is one line through y[0], which may round at x[1]
    if x.size > 2:
        assert np.array_equal(got[qs.size :], y)
    else:
        assert got[qs.size] == y[0] and np.isclose(got[qs.size + 1], y[1], rtol=1e-15, atol=1e-15)


# ---- intrinsic-silicon diode -------------------------------------------------------------------


def silicon_row(base, max_I: float = 0.2, base_type_value: float | None = None) -> list[float]:
    """Job-layout parameter vector of an intrinsic-silicon diode."""
    bt = float(base.base_type) if base_type_value is None else base_type_value
    return [base.doping, 1.0, base.VT, base.thickness, max_I, base.ni, bt, 0.0]


@pytest.mark.parametrize(
    "base_type_value, as_type",
    [(0.0, 0), (0.5, 0), (0.99, 0), (1.0, 1), (2.0, 1), (-1.0, 1)],
)
def test_intrinsic_silicon_diode_evaluates_the_silicon_law(
    kernel_globals, base_type_value, as_type
):
    base = Base(doping=1.5e16, base_type=as_type, thickness=0.015, ni=9.65e9, VT=0.025852)
    qs = [0.0, 0.3, 0.55, 0.65, 0.72]
    row = silicon_row(base, base_type_value=base_type_value)
    got = lookup([Job(*FAR_TABLE, q, t=4, params=row) for q in qs])
    ref, magnitude = intrinsic_current(np.array(qs), base, table=SCHENK_TABLE)
    assert np.all(np.abs(got - ref) <= 1e-12 * magnitude)


def test_intrinsic_silicon_p_and_n_bases_differ(kernel_globals):
    p = Base(doping=1e16, base_type=0)
    n = Base(doping=1e16, base_type=1)
    got = lookup(
        [
            Job(*FAR_TABLE, 0.7, t=4, params=silicon_row(p)),
            Job(*FAR_TABLE, 0.7, t=4, params=silicon_row(n)),
        ]
    )
    assert got[0] > 0 and got[1] > 0 and got[0] != got[1]
