"""merge_children_kway_ptr: multiset union of the children's ascending V or I arrays.

The children are real IVView records built through the ctypes mirror, with V and I
arrays that differ and lengths that differ from child to child, so a field out of
place or a wrong record size in the mirror shows up as a wrong merge.
"""

from __future__ import annotations

import ctypes as C

import numpy as np
import pytest
from abi import IVView, dptr, f64, make_view, merge_children_kway_ptr, view_array
from hypothesis import given, settings
from hypothesis import strategies as st

SENTINEL = -777.25


def merge(
    views,
    sort_V_or_I: int,
    capacity: int,
    n_children: int | None = None,
    out_size: int | None = None,
):
    """Run the merge; returns (out_len, written values, untouched tail of the output buffer)."""
    arr = view_array(views)
    n = len(views) if n_children is None else n_children
    size = max(capacity, 0) if out_size is None else out_size
    out = np.full(size + 4, SENTINEL)  # guard cells after the capacity
    out_len = C.c_int(-99)
    merge_children_kway_ptr(arr, sort_V_or_I, n, dptr(out), C.byref(out_len), capacity)
    k = out_len.value
    return k, out[:k].copy(), out[k:]


def child(V, I=None, **kw) -> IVView:
    """A view whose I array is an increasing transform of V, so the two always differ."""
    V = f64(V)
    I = f64(1000.0 + 3.0 * V) if I is None else f64(I)
    return make_view(V, I, **kw)


def empty_child() -> IVView:
    return make_view([], [])


# ---- table of cases --------------------------------------------------------------------


@pytest.mark.parametrize(
    "children, capacity, expected",
    [
        pytest.param([[0, 1, 2], [1, 3]], 10, [0, 1, 1, 2, 3], id="two-children"),
        pytest.param([[0, 1, 2], [1, 3]], 5, [0, 1, 1, 2, 3], id="capacity-exact"),
        pytest.param([[0, 1, 2], [1, 3]], 3, [0, 1, 1], id="capacity-cuts"),
        pytest.param([[0, 1, 2], [1, 3]], 1, [0], id="capacity-one"),
        pytest.param([[2.5]], 4, [2.5], id="single-value-child"),
        pytest.param(
            [[4.0], [-1, 0, 9], [0.5]], 10, [-1, 0, 0.5, 4, 9], id="single-values-interleave"
        ),
        pytest.param([[1, 1, 1], [1, 1]], 10, [1, 1, 1, 1, 1], id="all-equal-kept"),
        pytest.param([[], [3, 4], []], 10, [3, 4], id="empty-children-skipped"),
        pytest.param([[-np.inf, 0, np.inf], [1]], 10, [-np.inf, 0, 1, np.inf], id="infinities"),
    ],
)
@pytest.mark.parametrize("sort_V_or_I", [0, 1])
def test_merge_cases(children, capacity, expected, sort_V_or_I):
    views = [child(c) if len(c) else empty_child() for c in children]
    k, got, tail = merge(views, sort_V_or_I, capacity)
    expected = f64(expected)
    if sort_V_or_I:
        expected = 1000.0 + 3.0 * expected
    assert k == expected.size
    assert np.array_equal(got, expected)
    assert np.all(tail == SENTINEL)


@pytest.mark.parametrize(
    "views, n_children, capacity",
    [
        pytest.param([[0, 1], [2]], 0, 10, id="no-children"),
        pytest.param([[0, 1], [2]], -3, 10, id="negative-children"),
        pytest.param([[], []], 2, 10, id="all-empty"),
        pytest.param([[0, 1], [2]], 2, 0, id="capacity-zero"),
        pytest.param([[0, 1], [2]], 2, -5, id="capacity-negative"),
    ],
)
def test_nothing_to_merge_reports_zero_and_writes_nothing(views, n_children, capacity):
    views = [child(v) if len(v) else empty_child() for v in views]
    k, _, tail = merge(views, 1, capacity, n_children=n_children, out_size=6)
    assert k == 0
    assert np.all(tail == SENTINEL)


def test_null_children_or_output_reports_zero():
    out_len = C.c_int(-1)
    out = np.full(4, SENTINEL)
    merge_children_kway_ptr(None, 0, 3, dptr(out), C.byref(out_len), 4)
    assert out_len.value == 0 and np.all(out == SENTINEL)
    arr = view_array([child([1, 2])])
    out_len.value = -1
    merge_children_kway_ptr(arr, 0, 1, None, C.byref(out_len), 4)
    assert out_len.value == 0


def test_only_the_first_n_children_take_part():
    views = [child([0, 5]), child([1, 2]), child([3])]
    k, got, _ = merge(views, 0, 10, n_children=2)
    assert k == 4 and np.array_equal(got, [0, 1, 2, 5])


@pytest.mark.parametrize("sort_V_or_I, pick", [(0, "V"), (1, "I"), (7, "I"), (-1, "I")])
def test_selector_picks_V_or_I_of_every_child(sort_V_or_I, pick):
    # V and I differ in values and in spacing; the other record fields carry
    # distinct non-default values so that a shifted field would be read as data.
    keep: list = []
    curves_given = [
        ([0.0, 0.2, 0.4, 0.6], [-5.0, -4.0, 10.0, 11.0]),
        ([0.1, 0.3], [-4.5, 20.0]),
        ([-1.0, 0.25, 0.35, 2.0, 3.0], [-9.0, -8.0, 0.0, 1.0, 30.0]),
    ]
    views = [
        make_view(
            V,
            I,
            scale=7.5 + k,
            extrapolation_allowed=(k % 2 == 0, True),
            extrapolation_dI_dV=(0.125 * k, 99.0),
            has_I_domain_limit=(True, k == 1),
            type_number=2 + k,
            element_params=[1e-12, 1.5, 0.025, 0.7, 0.1, 1e10, 1.0, 42.0],
            keep=keep,
        )
        for k, (V, I) in enumerate(curves_given)
    ]
    k, got, tail = merge(views, sort_V_or_I, 20)
    expected = np.sort(np.concatenate([V if pick == "V" else I for V, I in curves_given]))
    assert k == expected.size
    assert np.array_equal(got, expected)
    assert np.all(tail == SENTINEL)


def test_negative_length_or_missing_array_counts_as_empty():
    bad = child([5.0, 6.0])
    bad.length = -2
    no_I = child([7.0, 8.0])
    no_I.I = None
    views = [child([0.0, 9.0]), bad, no_I]
    k, got, _ = merge(views, 1, 10)
    assert k == 2 and np.array_equal(got, [1000.0, 1027.0])
    k, got, _ = merge(views, 0, 10)  # V of the third child is present
    assert k == 4 and np.array_equal(got, [0.0, 7.0, 8.0, 9.0])


def test_children_are_not_modified():
    V1, I1 = f64([0, 1, 2]), f64([3, 4, 5])
    V2, I2 = f64([0.5]), f64([-1.0])
    views = [make_view(V1, I1), make_view(V2, I2)]
    before = [a.copy() for a in (V1, I1, V2, I2)]
    merge(views, 0, 10)
    merge(views, 1, 10)
    # make_view copies nothing for float64 contiguous input: these are the merged arrays
    for a, b in zip((V1, I1, V2, I2), before):
        assert np.array_equal(a, b)


# ---- property: sorted concatenation cut at capacity ---------------------------------------------

values = st.one_of(
    st.floats(-1e6, 1e6, allow_nan=False),
    st.integers(-3, 3).map(float),  # many exact ties
)


@st.composite
def children_lists(draw):
    k = draw(st.integers(0, 12))
    kids = []
    for _ in range(k):
        n = draw(st.integers(0, 20))
        V = np.sort(np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=float))
        I = np.sort(np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=float))
        kids.append((V, I))
    return kids


@settings(max_examples=300, deadline=None)
@given(children_lists(), st.integers(-2, 250), st.sampled_from([0, 1]))
def test_merge_equals_sorted_concatenation_cut_at_capacity(kids, capacity, sort_V_or_I):
    keep: list = []
    views = [make_view(V, I, keep=keep) for V, I in kids]
    k, got, tail = merge(views, sort_V_or_I, capacity)
    pool = [I if sort_V_or_I else V for V, I in kids]
    expected = np.sort(np.concatenate(pool)) if pool else np.empty(0)
    expected = expected[: max(capacity, 0)]
    assert k == expected.size
    assert np.array_equal(got, expected)
    assert np.all(tail == SENTINEL)


@pytest.mark.parametrize("k, max_len", [(100, 30), (257, 5), (40, 400)])
def test_many_children_of_uneven_lengths(k, max_len):
    # Deep heaps, children running out at different times, many ties.
    rng = np.random.default_rng(k * 1000 + max_len)
    keep: list = []
    kids = []
    for _ in range(k):
        n = int(rng.integers(0, max_len + 1))
        kids.append(
            (np.sort(rng.normal(size=n)), np.sort(rng.integers(-5, 6, size=n).astype(float)))
        )
    views = [make_view(V, I, keep=keep) for V, I in kids]
    total = sum(V.size for V, _ in kids)
    for sort_V_or_I, capacity in ((0, total), (1, total), (1, total // 3)):
        k_out, got, _ = merge(views, sort_V_or_I, capacity)
        pool = np.concatenate([I if sort_V_or_I else V for V, I in kids])
        assert k_out == capacity
        assert np.array_equal(got, np.sort(pool)[:capacity])
