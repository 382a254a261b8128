"""The kernel's exports fuzzed through ctypes, with inputs that keep each one's preconditions.

Inputs are arrays of exactly the documented size (so that the sanitizer build sees any read past
them); outputs and scratch are followed by a guard band of sentinels (so that the normal build
sees any write past them). Beyond staying in bounds, each export must keep its contract: a
merge is the sorted union, a remesh keeps a subsequence with both ends, an element or group
curve fits its capacity and is ordered along its grid.
"""

from __future__ import annotations

import ctypes as C
import sys
from pathlib import Path

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "kernel"))

import abi  # noqa: E402
from abi import IVJobDesc, IVView, dptr, iptr, make_view, view_array  # noqa: E402

GUARD = 16
SENTINEL = -7.77e277

finite = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_infinity=False)
positive_step = st.floats(min_value=0.0, max_value=10.0, allow_nan=False, allow_infinity=False)
anything = st.floats(allow_nan=True, allow_infinity=True)
FUZZ = settings(max_examples=150, deadline=None)


def guarded(n: int, dtype=np.float64) -> np.ndarray:
    """n cells followed by a guard band of sentinels; the first n cells are garbage too."""
    a = np.full(max(n, 0) + GUARD, SENTINEL if dtype == np.float64 else -12345, dtype=dtype)
    return a


def guard_intact(a: np.ndarray, n: int) -> bool:
    sentinel = SENTINEL if a.dtype == np.float64 else -12345
    return bool(np.all(a[max(n, 0) :] == sentinel))


@st.composite
def curves(draw, min_len: int = 1, max_len: int = 40):
    """An ascending curve: voltages ascending, current non-decreasing (repeats allowed)."""
    n = draw(st.integers(min_len, max_len))
    V = draw(finite) + np.cumsum(draw(st.lists(positive_step, min_size=n, max_size=n)))
    I = draw(finite) + np.cumsum(draw(st.lists(positive_step, min_size=n, max_size=n)))
    return np.ascontiguousarray(V), np.ascontiguousarray(I)


@st.composite
def child_views(draw, keep: list, max_children: int = 6):
    n_children = draw(st.integers(1, max_children))
    views = []
    for _ in range(n_children):
        V, I = draw(curves())
        t = draw(st.sampled_from([0, 1, 2, 3, 4, 5, 6]))
        params = draw(
            st.lists(
                st.floats(min_value=-50, max_value=50, allow_nan=False), min_size=8, max_size=8
            )
        )
        if t == 4:
            params[0], params[1], params[2], params[3], params[4] = 1e16, 0.0258, 0.018, 9.65e9, 0.0
        views.append(
            make_view(
                V,
                I,
                scale=draw(finite),
                type_number=t,
                element_params=params,
                extrapolation_allowed=(draw(st.booleans()), draw(st.booleans())),
                extrapolation_dI_dV=(draw(finite), draw(finite)),
                has_I_domain_limit=(draw(st.booleans()), draw(st.booleans())),
                keep=keep,
            )
        )
    return views


# -- interpolation -------------------------------------------------------------------------------


@FUZZ
@given(
    curves(),
    st.lists(finite, min_size=1, max_size=50),
    st.integers(-1, 5),
    st.booleans(),
    anything,
    anything,
)
def test_interpolation_writes_exactly_its_queries(table, queries, method, additive, left, right):
    x, y = table
    xq = np.ascontiguousarray(np.sort(queries))
    yq = guarded(xq.size)
    yq[: xq.size] = 1.0
    abi.interp_monotonic_inc(
        dptr(x), dptr(y), x.size, dptr(xq), xq.size, dptr(yq), additive, method, left, right
    )
    assert guard_intact(yq, xq.size)
    inside = (xq >= x[0]) & (xq <= x[-1])
    if method in (0, 1, 2, 3, 5, -1) and x[-1] > x[0]:
        base = 1.0 if additive else 0.0
        got = yq[: xq.size][inside] - base
        assert np.all(got >= y[0] - 1e-9 * (1 + abs(y[0]))) and np.all(
            got <= y[-1] + 1e-9 * (1 + abs(y[-1]))
        )


# -- merge ------------------------------------------------------------------------------------


@FUZZ
@given(st.data(), st.integers(-2, 400), st.booleans())
def test_merge_is_the_smallest_part_of_the_sorted_union(data, capacity, currents):
    keep: list = []
    views = data.draw(child_views(keep))
    arrays = [np.ctypeslib.as_array(v.I if currents else v.V, shape=(v.length,)) for v in views]
    union = np.sort(np.concatenate(arrays))
    out = guarded(max(capacity, 0))
    out_len = C.c_int(-99)
    abi.merge_children_kway_ptr(
        view_array(views), 1 if currents else 0, len(views), dptr(out), C.byref(out_len), capacity
    )
    expected = union[: max(capacity, 0)]
    assert out_len.value == expected.size
    np.testing.assert_array_equal(out[: expected.size], expected)
    assert guard_intact(out, max(capacity, 0))


# -- remesh -----------------------------------------------------------------------------------


@FUZZ
@given(
    curves(min_len=1, max_len=80),
    st.integers(-3, 60),
    st.sampled_from([0, 1, 2]),
    st.integers(0, 40),
    finite,
    finite,
    anything,
    anything,
    anything,
)
def test_remesh_keeps_a_subsequence_with_both_ends(
    curve, budget, refine_mode, refinement_points, op_V, bu_V, norm_V, half_width, max_change
):
    V0, I0 = curve
    n = V0.size
    V, I = guarded(n), guarded(n)
    V[:n], I[:n] = V0, I0
    accum, accum_mpp, idx = guarded(n), guarded(n), guarded(n, np.int32)
    out_len = C.c_int(n)
    abi.remesh_IV(
        op_V,
        bu_V,
        norm_V,
        refine_mode,
        budget,
        refinement_points,
        dptr(V),
        dptr(I),
        C.byref(out_len),
        half_width,
        max_change,
        dptr(accum),
        dptr(accum_mpp),
        iptr(idx),
    )
    k = out_len.value
    assert 1 <= k <= n
    assert all(guard_intact(a, n) for a in (V, I, accum, accum_mpp, idx))
    # A subsequence of the original points, first and last included.
    positions = []
    j = 0
    for v, i in zip(V[:k], I[:k]):
        while j < n and not (V0[j] == v and I0[j] == i):
            j += 1
        assert j < n, "a retained point is not an original point in order"
        positions.append(j)
        j += 1
    # Both ends survive (a run of identical points may match an earlier copy of the last one).
    assert positions[0] == 0
    assert V[k - 1] == V0[-1] and I[k - 1] == I0[-1]


# -- element jobs ------------------------------------------------------------------------------


def builder_points(budget: int, max_I: float) -> int:
    """What a grid builder writes: N + 5 with N = floor(D), D = budget / 0.2 * max_I."""
    D = (budget / 0.2) * max_I if budget > 0 else 500.0 * max_I
    if not (D >= 1.0) or not (D < 2**31 - 5):
        return 5
    return int(np.floor(D)) + 5


@FUZZ
@given(
    st.sampled_from([0, 1, 2, 3, 4]),
    st.lists(anything, min_size=8, max_size=8),
    st.integers(-5, 300),
    st.floats(min_value=-1.0, max_value=2.0, allow_nan=False),
)
def test_element_jobs_fill_exactly_their_builders_points(type_number, params, budget, max_I):
    params = list(params)
    params[4] = max_I
    if type_number == 4:
        params[1] = 1.0
    row = np.ascontiguousarray(params, dtype=np.float64)
    capacity = {0: 1, 1: 2}.get(type_number, builder_points(budget, max_I))
    out_V, out_I = guarded(capacity), guarded(capacity)
    scratch = [guarded(capacity) for _ in range(3)]
    out_len = C.c_int(-1)
    allowed = (C.c_bool * 2)()
    slopes = (C.c_double * 2)()
    limits = (C.c_bool * 2)()
    abi.combine_iv_job(
        -1,
        type_number,
        0,
        None,
        None,
        None,
        0,
        budget,
        1.0,
        capacity,
        dptr(row),
        dptr(out_V),
        dptr(out_I),
        C.byref(out_len),
        allowed,
        slopes,
        limits,
        0,
        0,
        0.0,
        0.0,
        0.0,
        0,
        0,
        0,
        0.005,
        *(dptr(s) for s in scratch),
        None,
        None,
        None,
        None,
        None,
    )
    assert out_len.value == capacity
    assert guard_intact(out_V, capacity) and guard_intact(out_I, capacity)
    assert all(guard_intact(s, capacity) for s in scratch)


# -- group jobs --------------------------------------------------------------------------------


@FUZZ
@given(
    st.data(),
    st.sampled_from([0, 1]),
    st.booleans(),
    st.sampled_from([0, 1]),
    st.integers(0, 3),
    st.integers(0, 30),
    st.floats(min_value=-5, max_value=5, allow_nan=False),
    anything,
)
def test_group_jobs_stay_within_their_capacity(
    data, connection, coupled, refine_mode, method, refinement_points, op_V, area
):
    keep: list = []
    children = data.draw(child_views(keep))
    pc = data.draw(child_views(keep, max_children=len(children))) if coupled else []
    pc = (pc + [IVView() for _ in children])[: len(children)] if coupled else []
    n = len(children)
    all_elements = int(all(v.type_number < 5 for v in children))
    total = sum(v.length for v in children)
    multiplier = 1 + sum(1 for v in pc if v.length > 0)
    capacity = multiplier * total
    if refine_mode and all_elements:
        capacity += refinement_points
    out_V, out_I = guarded(capacity), guarded(capacity)
    scratch = [guarded(capacity) for _ in range(8)]
    out_len = C.c_int(-1)
    allowed = (C.c_bool * 2)()
    slopes = (C.c_double * 2)()
    limits = (C.c_bool * 2)()
    abi.combine_iv_job(
        connection,
        5,
        n,
        None,
        view_array(children),
        view_array(pc) if coupled else None,
        int(coupled),
        -1,
        area,
        capacity,
        None,
        dptr(out_V),
        dptr(out_I),
        C.byref(out_len),
        allowed,
        slopes,
        limits,
        refine_mode,
        all_elements,
        op_V,
        op_V + 0.01,
        0.1,
        refinement_points,
        method,
        0,
        0.5,
        *(dptr(s) for s in scratch),
    )
    k = out_len.value
    assert 0 <= k <= capacity
    assert guard_intact(out_V, capacity) and guard_intact(out_I, capacity)
    assert all(guard_intact(s, capacity) for s in scratch)
    grid = out_I[:k] if connection == 0 else out_V[:k]
    if np.isfinite(area) and area > 0:
        assert np.all(np.diff(grid) >= 0) or not np.all(np.isfinite(grid))


@FUZZ
@given(
    st.data(),
    st.sampled_from([0, 1]),
    st.integers(0, 3),
    st.integers(-3, 50),
    st.floats(min_value=0.0, max_value=0.1),
    st.sampled_from([0, 1]),
)
def test_batches_recombine_and_remesh_within_their_buffers(
    data, connection, method, budget, max_change, existing_grid
):
    keep: list = []
    jobs = []
    outputs = []
    n_jobs = data.draw(st.integers(1, 4))
    for _ in range(n_jobs):
        children = data.draw(child_views(keep))
        keep.append(children)
        arr = view_array(children)
        keep.append(arr)
        capacity = sum(v.length for v in children)
        this = None
        if existing_grid:
            V, I = data.draw(curves())
            this = make_view(V, I, keep=keep)
            keep.append(this)
            capacity = this.length
        out = [
            guarded(capacity),
            guarded(capacity),
            C.c_int(-1),
            (C.c_bool * 2)(),
            (C.c_double * 2)(),
            (C.c_bool * 2)(),
        ]
        outputs.append((capacity, out))
        job = IVJobDesc()
        job.connection = connection
        job.circuit_component_type_number = 5
        job.n_children = len(children)
        job.this_IV = C.pointer(this) if this is not None else None
        job.children_IVs = C.cast(arr, C.POINTER(IVView))
        job.max_num_points = budget
        job.area = 1.0
        job.abs_max_num_points = capacity
        job.out_V, job.out_I = dptr(out[0]), dptr(out[1])
        job.out_len = C.pointer(out[2])
        job.out_extrapolation_allowed = C.cast(out[3], C.POINTER(C.c_bool))
        job.out_extrapolation_dI_dV = C.cast(out[4], C.POINTER(C.c_double))
        job.out_has_I_domain_limit = C.cast(out[5], C.POINTER(C.c_bool))
        jobs.append(job)
    job_array = (IVJobDesc * n_jobs)(*jobs)
    largest = max(c for c, _ in outputs)
    ok = abi.combine_curvetasks_batch(
        n_jobs, job_array, 0, 0, method, existing_grid, 0.005, max_change, 1, 0, largest
    )
    for capacity, out in outputs:
        assert 0 <= out[2].value <= capacity
        assert guard_intact(out[0], capacity) and guard_intact(out[1], capacity)
    assert ok == all(out[2].value > 0 for _, out in outputs)


# -- operating-point lookup and the silicon law ------------------------------------------------------


@FUZZ
@given(st.lists(curves(max_len=30), min_size=1, max_size=8), st.data())
def test_operating_point_lookup_matches_linear_interpolation(tables, data):
    n = len(tables)
    xs = (abi.c_double_p * n)(*(dptr(x) for x, _ in tables))
    ys = (abi.c_double_p * n)(*(dptr(y) for _, y in tables))
    ns = np.array([x.size for x, _ in tables], dtype=np.int32)
    xq = np.array([data.draw(finite) for _ in tables])
    results = guarded(n)
    yqs = (abi.c_double_p * n)(*(dptr(results[k:]) for k in range(n)))
    params = np.zeros((n, 8))
    types = np.full(n, -1, dtype=np.int32)
    abi.interp_monotonic_inc_scalar(
        xs, ys, iptr(ns), dptr(xq), yqs, n, 0, params.ctypes.data_as(abi.c_double_p), iptr(types)
    )
    assert guard_intact(results, n)
    for k, (x, y) in enumerate(tables):
        if x.size >= 2 and x[0] < xq[k] < x[-1] and np.all(np.diff(x) > 0):
            assert results[k] == np.float64(np.interp(xq[k], x, y)) or np.isclose(
                results[k], np.interp(xq[k], x, y)
            )


@FUZZ
@given(
    st.lists(st.floats(min_value=-2.0, max_value=1.2), min_size=1, max_size=40),
    st.booleans(),
    st.floats(min_value=0.0, max_value=1e19),
    st.sampled_from([0, 1]),
)
def test_silicon_law_writes_exactly_its_voltages(voltages, additive, doping, base_type):
    V = np.ascontiguousarray(np.sort(voltages))
    n = V.size
    out = guarded(n)
    out[:n] = 0.0
    scratch = [guarded(n) for _ in range(3)]
    abi.calc_intrinsic_Si_I(
        dptr(V),
        n,
        9.65e9,
        0.0258,
        doping,
        base_type,
        0.018,
        1.0,
        dptr(out),
        additive,
        *(dptr(s) for s in scratch),
    )
    assert guard_intact(out, n) and all(guard_intact(s, n) for s in scratch)
    assert np.all(np.isfinite(out[:n]))
