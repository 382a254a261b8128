"""Operating-point pass: the root's half-known operating point, top-down batches, host-computed
components, the timer and the progress bar."""

from __future__ import annotations

import numpy as np
import pytest
from sched_fakes import (  # noqa: F401
    HostComputed,
    IV_Job_Heap,
    bars,
    clock,
    group,
    kernel,
    leaf,
    settings,
    tree_RAB,
    tree_seven,
    wide_tree,
)


def computed_heap(root):
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    return heap


@pytest.mark.parametrize(
    "kwargs, stored",
    [
        (dict(V=0.0), [0.0, None]),
        (dict(I=-1e-3), [None, -0.001]),
        (dict(V=0.6, I=1.0), [0.6, None]),
        (dict(), [None, None]),
        (dict(V=np.float32(0.25)), [np.float32(0.25), None]),
    ],
)
def test_root_receives_the_terminal_quantity(kernel, kwargs, stored):
    heap = computed_heap(tree_RAB()["R"])
    kernel.run_multiple_operating_points = lambda comps, parallel=False: kernel.op_snapshots.append(
        [comps[0].operating_point]
    )
    heap.set_operating_point(**kwargs)
    first = kernel.op_snapshots[0][0]
    assert first == stored
    assert [type(x) for x in first] == [type(x) for x in stored]  # stored without conversion


def test_positional_arguments(kernel):
    root = tree_RAB()["R"]
    heap = computed_heap(root)
    heap.set_operating_point(None, 0.5)
    assert kernel.op_snapshots[0] == [[None, 0.5]]
    with pytest.raises(TypeError):
        heap.set_operating_point(0.1, 0.2, 0.3)
    with pytest.raises(TypeError):
        heap.set_operating_point(U=0.1)


@pytest.mark.parametrize(
    "make, expected",
    [
        (tree_RAB, [["R"], ["A", "B"], ["A1", "A2"]]),
        (tree_seven, [["R"], ["A", "B", "C"], ["A1", "A2", "C1"]]),
    ],
)
def test_top_down_batches(kernel, make, expected):
    parts = make()
    heap = computed_heap(parts["R"])
    heap.set_operating_point(V=0.4)
    assert [names for names, _ in kernel.op_calls] == expected
    assert all(kw == {"parallel": False} for _, kw in kernel.op_calls)
    # Each batch found its members' half-known operating points already in place.
    for snapshot in kernel.op_snapshots[1:]:
        for op in snapshot:
            assert (op[0] is None) != (op[1] is None)
    assert all(None not in c.operating_point for c in parts.values())


def test_single_element_heap_is_one_batch(kernel):
    e = leaf("e", 2)
    heap = computed_heap(e)
    heap.set_operating_point(I=0.2)
    assert [names for names, _ in kernel.op_calls] == [["e"]]


def test_host_computed_root(kernel):
    root = HostComputed("root")
    heap = computed_heap(root)
    root.calls.clear()
    heap.set_operating_point(V=0.7)
    assert root.operating_point == [0.7, None]
    assert kernel.op_calls == [] and root.calls == []


def test_host_computed_member_gets_its_parent_quantity(kernel):
    x = HostComputed("x")
    P = group("P", [leaf("a"), x], connection="series", type_number=6, area=2.0)
    root = group("R", [P], connection="parallel")
    heap = computed_heap(root)
    heap.set_operating_point(V=0.5)
    assert [names for names, _ in kernel.op_calls] == [["R"], ["P"], ["a"]]
    (call,) = [c for c in x.calls if c[0] == "set_operating_point"]
    assert call == ("set_operating_point", None, P.operating_point[1] / 2.0)


def test_timer_is_this_calls_duration(kernel, clock):
    heap = computed_heap(tree_RAB()["R"])
    heap.timers["refine"] = 99.0
    heap.set_operating_point(V=0.1)
    assert heap.timers["refine"] == clock.step  # replaced, not added to
    heap.set_operating_point(V=0.2)
    assert heap.timers["refine"] == clock.step


class ResetLog(IV_Job_Heap):
    def __init__(self, root):
        self.resets = []
        super().__init__(root)

    def reset(self, forward=True):
        self.resets.append(forward)
        super().reset(forward)


@pytest.mark.parametrize(
    "breakage, error",
    [
        ("no setting", KeyError),
        ("components None", TypeError),
        ("no max_num_points", AttributeError),
    ],
)
def test_errors_before_the_reset(kernel, settings, breakage, error):
    root = tree_RAB()["R"]
    heap = ResetLog(root)
    heap.run_IV()
    heap.resets.clear()
    if breakage == "no setting":
        del settings["_PARALLEL_MODE"]
    elif breakage == "components None":
        settings["_PARALLEL_MODE"] = True  # the root is read before the reset only then
        heap.components = None
    else:
        settings["_PARALLEL_MODE"] = True
        del root.max_num_points
    with pytest.raises(error):
        heap.set_operating_point(V=0.1)
    assert heap.resets == []


def test_components_none_without_parallel_mode(kernel):
    heap = computed_heap(tree_RAB()["R"])
    heap.components = None
    with pytest.raises(TypeError):
        heap.set_operating_point(V=0.1)


def test_root_refusing_the_assignment(kernel):
    class Frozen:
        _type_number = 0
        IV_V = np.zeros(2)
        max_num_points = None

        def __setattr__(self, name, value):
            raise AttributeError(f"read-only {name}")

    heap = ResetLog(Frozen())
    with pytest.raises(AttributeError, match="read-only operating_point"):
        heap.set_operating_point(V=0.1)
    assert heap.resets == [False]


def test_kernel_errors_propagate_and_the_next_call_starts_afresh(kernel):
    parts = tree_RAB()
    heap = computed_heap(parts["R"])
    real = kernel.run_multiple_operating_points

    def failing(comps, parallel=False):
        if comps[0].name == "A":
            raise ZeroDivisionError("area 0")
        return real(comps, parallel)

    kernel.run_multiple_operating_points = failing
    with pytest.raises(ZeroDivisionError):
        heap.set_operating_point(V=0.3)
    kernel.run_multiple_operating_points = real
    kernel.op_calls.clear()
    heap.set_operating_point(V=0.3)
    assert [names for names, _ in kernel.op_calls] == [["R"], ["A", "B"], ["A1", "A2"]]


@pytest.mark.parametrize("n_entries, shown", [(100000, False), (100001, True)])
def test_progress_bar(kernel, bars, n_entries, shown):
    heap = computed_heap(wide_tree(n_entries - 1))
    bars.clear()
    kernel.run_multiple_operating_points = lambda comps, parallel=False: None
    heap.set_operating_point(V=0.0)
    if not shown:
        assert bars == []
        return
    (bar,) = bars
    assert bar.total == n_entries and bar.desc == "Processing the circuit hierarchy: "
    assert sum(bar.updates) == n_entries and bar.closed == 1


def test_progress_bar_closed_after_an_error(kernel, bars):
    heap = computed_heap(wide_tree(100000))
    bars.clear()

    def failing(comps, parallel=False):
        if len(comps) > 1:
            raise MemoryError("batch too large")

    kernel.run_multiple_operating_points = failing
    with pytest.raises(MemoryError):
        heap.set_operating_point(V=0.0)
    (bar,) = bars
    assert bar.closed == 1
