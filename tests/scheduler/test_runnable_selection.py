"""Runnable-job selection: batch contents and order in both directions, the cursor, refine mode
and host-computed (-1) components."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given
from hypothesis import settings as hyp_settings
from hypothesis import strategies as st
from sched_fakes import (
    HostComputed,
    IV_Job_Heap,
    drain,
    group,
    leaf,
    names_of,
    tree_RAB,
    tree_seven,
)


def give_curves(components):
    for c in components:
        c.IV_V = np.zeros(2)


@pytest.mark.parametrize(
    "make, forward, backward",
    [
        (tree_RAB, [["A2", "A1", "B"], ["A"], ["R"]], [["R"], ["A", "B"], ["A1", "A2"]]),
        (
            tree_seven,
            [["C1", "A2", "A1"], ["C", "B", "A"], ["R"]],
            [["R"], ["A", "B", "C"], ["A1", "A2", "C1"]],
        ),
    ],
)
def test_batches_in_both_directions(make, forward, backward):
    heap = IV_Job_Heap(make()["R"])
    assert drain(heap) == forward
    heap.reset(forward=False)
    assert drain(heap, forward=False) == backward


def test_cursor_steps_of_the_forward_pass():
    heap = IV_Job_Heap(tree_RAB()["R"])
    assert names_of(heap.get_runnable_curvetasks()) == ["A2", "A1", "B"]
    assert names_of(heap.get_runnable_curvetasks()) == ["A"]
    assert names_of(heap.get_runnable_curvetasks()) == ["R"]
    for _ in range(2):  # a finished pass stays finished
        assert heap.get_runnable_curvetasks() == []
    heap.reset()
    assert names_of(heap.get_runnable_curvetasks(True, False)) == ["A2", "A1", "B"]


def test_entries_with_curves_are_passed_over():
    parts = tree_RAB()
    give_curves([parts["A1"], parts["B"]])
    heap = IV_Job_Heap(parts["R"])
    assert drain(heap) == [["A2"], ["A"], ["R"]]
    give_curves(parts.values())
    heap.reset()
    assert drain(heap) == []


def test_refine_mode_reselects_groups_only():
    parts = tree_RAB()
    give_curves(parts.values())
    heap = IV_Job_Heap(parts["R"])
    # Leaves with curves are passed over; A is not ready in the first call.
    assert drain(heap, refine_mode=True) == [[], ["A"], ["R"]]
    parts["A2"].IV_V = None
    heap.reset()
    assert drain(heap, refine_mode=True) == [["A2"], ["A"], ["R"]]


def test_refine_mode_is_ignored_backwards():
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.reset(False)
    assert drain(heap, forward=False, refine_mode=True) == [["R"], ["A", "B"], ["A1", "A2"]]


def test_an_empty_group_is_a_leaf():
    E = group("E", [])
    heap = IV_Job_Heap(group("R", [E, leaf("a")]))
    assert drain(heap) == [["a", "E"], ["R"]]
    give_curves(heap.components)
    heap.reset()
    assert drain(heap, refine_mode=True) == [[], ["R"]]  # E has no children to refine from


@pytest.mark.parametrize(
    "forward, expected",
    [
        (1, [["A2", "A1", "B"], ["A"], ["R"]]),
        ("", [["R"], ["A", "B"], ["A1", "A2"]]),
        ([], [["R"], ["A", "B"], ["A1", "A2"]]),
    ],
)
def test_reset_takes_a_truth_value(forward, expected):
    heap = IV_Job_Heap(tree_RAB()["R"])
    drain(heap)
    heap.reset(forward)
    assert drain(heap, forward=bool(forward)) == expected
    heap.reset(forward=bool(forward))


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda h: h.get_runnable_curvetasks(True, False, 1), TypeError),
        (lambda h: h.get_runnable_curvetasks(direction=True), TypeError),
        (lambda h: h.get_runnable_curvetasks(forward=BadTruth()), ZeroDivisionError),
        (lambda h: h.get_runnable_curvetasks(refine_mode=BadTruth()), ZeroDivisionError),
        (lambda h: h.reset(True, True), TypeError),
        (lambda h: h.reset(backward=True), TypeError),
        (lambda h: h.reset(BadTruth()), ZeroDivisionError),
    ],
)
def test_argument_errors(call, error):
    heap = IV_Job_Heap(tree_RAB()["R"])
    with pytest.raises(error):
        call(heap)


def test_forward_host_computed_entries():
    x = HostComputed("x", slope=3.0)
    y = HostComputed("y")
    y.IV_V = np.array([0.0, 1.0])  # already has a curve: passed over, also in refine mode
    root = group("R", [leaf("a"), x, y])
    heap = IV_Job_Heap(root)
    assert drain(heap) == [["a"], ["R"]]
    assert [c[0] for c in x.calls] == ["get_V_range", "calc_I"]
    assert x.calls[1][1] is x.IV_V  # calc_I evaluates the grid as stored
    np.testing.assert_allclose(x.IV_I, 3.0 * np.linspace(-1.0, 1.0, 5))
    give_curves([heap.components[1]])
    heap.reset()
    assert drain(heap, refine_mode=True) == [[], ["R"]]
    assert len(x.calls) == 2 and y.calls == []


def test_host_computed_root_in_both_directions():
    root = HostComputed("root")
    heap = IV_Job_Heap(root)
    assert drain(heap) == []
    assert [c[0] for c in root.calls] == ["get_V_range", "calc_I"]
    heap.reset(False)
    assert drain(heap, forward=False) == []
    assert len(root.calls) == 2  # no parent: nothing is set on the root


@pytest.mark.parametrize(
    "connection, type_number, area, expected",
    [
        ("series", 6, 2, ("set_operating_point", None, 1.5)),
        ("series", 5, 2, ("set_operating_point", None, 3.0)),
        ("series", 6, None, ("set_operating_point", None, 3.0)),  # a cell without area: area 1.0
        ("parallel", 6, 2, ("set_operating_point", 0.5, None)),
        ("Series", 5, None, ("set_operating_point", 0.5, None)),  # only exactly "series" is series
        (None, 5, None, ("set_operating_point", 0.5, None)),
    ],
)
def test_backward_host_computed_entry_gets_the_shared_quantity(
    connection, type_number, area, expected
):
    x = HostComputed("x")
    parent = group("P", [leaf("a"), x], connection=connection, type_number=type_number, area=area)
    heap = IV_Job_Heap(group("R", [parent]))
    heap.reset(False)
    assert names_of(heap.get_runnable_curvetasks(forward=False)) == ["R"]
    assert names_of(heap.get_runnable_curvetasks(forward=False)) == ["P"]
    parent.operating_point = [0.5, 3.0]  # what the parent's batch computes
    assert names_of(heap.get_runnable_curvetasks(forward=False)) == ["a"]
    assert x.calls == [expected]


@pytest.mark.parametrize(
    "handed, expected",
    [
        ([None, 1.75], 1.75),  # what a photon-coupled parent's step handed down: taken as it is
        ([0.1, 1.75], 1.5),  # not half-known: the parent's current per unit area
        (None, 1.5),
    ],
)
def test_backward_host_computed_entry_under_a_series_parent_takes_the_handed_current(
    handed, expected
):
    x = HostComputed("x")
    parent = group("P", [leaf("a"), x], connection="series", type_number=6, area=2)
    heap = IV_Job_Heap(group("R", [parent]))
    heap.reset(False)
    heap.get_runnable_curvetasks(forward=False)
    heap.get_runnable_curvetasks(forward=False)
    parent.operating_point = [0.5, 3.0]
    x.operating_point = handed
    heap.get_runnable_curvetasks(forward=False)
    assert x.calls == [("set_operating_point", None, expected)]


def test_host_method_errors_propagate_and_the_cursor_keeps_its_place():
    class Failing(HostComputed):
        def get_V_range(self):
            raise RuntimeError("no range")

    bad = Failing("bad")
    root = group("R", [leaf("a"), bad, leaf("b")])
    heap = IV_Job_Heap(root)
    with pytest.raises(RuntimeError, match="no range"):
        heap.get_runnable_curvetasks()
    # b and bad were accepted before the failure; the walk resumes with a.
    assert names_of(heap.get_runnable_curvetasks()) == ["a"]


@pytest.mark.parametrize("forward", [True, False])
def test_components_none(forward):
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.reset(forward)
    heap.components = None
    with pytest.raises(TypeError):
        heap.get_runnable_curvetasks(forward=forward)


def test_shortened_components_raise_instead_of_reading_past_the_end():
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.components = heap.components[:2]
    with pytest.raises(IndexError):
        heap.get_runnable_curvetasks()
    heap.reset(False)
    assert names_of(heap.get_runnable_curvetasks(forward=False)) == ["R"]
    with pytest.raises(IndexError):
        heap.get_runnable_curvetasks(forward=False)


# ---- property: every schedule respects the tree ------------------------------------------------


@st.composite
def trees(draw, depth=0):
    """Random trees of groups and leaves; some leaves already have curves or are host-computed."""
    if depth < 4 and draw(st.booleans()):
        n = draw(st.integers(0, 4))
        kids = [draw(trees(depth=depth + 1)) for _ in range(n)]
        return group("g", kids, connection=draw(st.sampled_from(["series", "parallel"])))
    kind = draw(st.sampled_from(["plain", "plain", "curve", "host"]))
    if kind == "host":
        return HostComputed("h")
    c = leaf("l")
    if kind == "curve":
        c.IV_V = np.zeros(1)
    return c


def all_entries(root):
    """Independent breadth-first reference: (component, parent entry index) per entry."""
    out = [(root, -1)]
    k = 0
    while k < len(out):
        c = out[k][0]
        if c._type_number >= 5:
            out.extend((child, k) for child in c.subgroups)
        k += 1
    return out


def forward_pass(heap, entries, refine_mode):
    """Drive one bottom-up pass as the IV pass does; returns, per entry id, the call numbers in
    which it was batched or computed by the host."""
    position = {id(c): k for k, (c, _) in enumerate(entries)}
    when = {}
    heap.reset()
    for call in range(len(entries) + 1):
        had_curve = {id(c) for c, _ in entries if c.IV_V is not None}
        batch = heap.get_runnable_curvetasks(refine_mode=refine_mode)
        idx = [position[id(c)] for c in batch]
        assert idx == sorted(idx, reverse=True)
        for c, _ in entries:
            if c._type_number == -1 and id(c) not in had_curve and c.IV_V is not None:
                when.setdefault(id(c), []).append(call)
        for c in batch:
            assert c._type_number != -1
            when.setdefault(id(c), []).append(call)
            c.IV_V = np.zeros(1)  # what the kernel does
    return when


def check_forward(entries, when, refine_mode, had_curve_before):
    for k, (c, parent_idx) in enumerate(entries):
        assert c.IV_V is not None  # every entry has a curve after the pass
        has_children = c._type_number >= 5 and len(c.subgroups) > 0
        expected_runs = (
            1 if (id(c) not in had_curve_before or (refine_mode and has_children)) else 0
        )
        assert len(when.get(id(c), [])) == expected_runs, (k, c)
        if parent_idx >= 0 and id(c) in when:
            parent = entries[parent_idx][0]
            assert when[id(c)][0] < when[id(parent)][0]  # children strictly before parents


@hyp_settings(max_examples=150, deadline=None)
@given(trees())
def test_schedules_respect_dependencies(root):
    entries = all_entries(root)
    heap = IV_Job_Heap(root)
    assert [id(c) for c in heap.components] == [id(c) for c, _ in entries]

    before = {id(c) for c, _ in entries if c.IV_V is not None}
    check_forward(entries, forward_pass(heap, entries, False), False, before)
    before = {id(c) for c, _ in entries}
    check_forward(entries, forward_pass(heap, entries, True), True, before)

    # Top-down: every entry but the host-computed ones exactly once, in ascending order, in a
    # later batch than its parent.
    position = {id(c): k for k, (c, _) in enumerate(entries)}
    for c, _ in entries:
        c.operating_point = [0.5, 1.0]  # what each parent's batch would have computed
    heap.reset(False)
    batch_of = {}
    for call in range(len(entries) + 1):
        batch = heap.get_runnable_curvetasks(forward=False)
        idx = [position[id(c)] for c in batch]
        assert idx == sorted(idx)
        for c in batch:
            assert id(c) not in batch_of
            batch_of[id(c)] = call
    for c, parent_idx in entries:
        assert (id(c) in batch_of) == (c._type_number != -1)
        if parent_idx >= 0 and id(c) in batch_of:
            assert batch_of[id(c)] > batch_of[id(entries[parent_idx][0])]
