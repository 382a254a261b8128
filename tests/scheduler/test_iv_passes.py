"""IV passes: batches handed to the kernel bindings, call arguments, status codes, timers, the
progress bar and dynamic dispatch of the overridable operations."""

from __future__ import annotations

import numpy as np
import pytest
from sched_fakes import (  # noqa: F401
    HostComputed,
    IV_Job_Heap,
    bars,
    clock,
    curvetasks,
    group,
    kernel,
    leaf,
    names_of,
    settings,
    tree_RAB,
    wide_tree,
)

NONFINITE = "Non-finite (NaN/Inf) detected in circuit element parameters"


def batches(kernel):
    return [names for names, _ in kernel.jobs_calls]


def test_run_IV_batches_and_call_arguments(kernel, settings):
    settings["_SUPER_DENSE"] = 321
    parts = tree_RAB()
    heap = IV_Job_Heap(parts["R"])
    assert heap.run_IV() is True
    assert batches(kernel) == [["A2", "A1", "B"], ["A"], ["R"]]
    for _, kwargs in kernel.jobs_calls:
        assert list(kwargs) == [
            "refine_mode",
            "parallel",
            "interp_method",
            "super_dense",
            "use_existing_grid",
        ]
        assert kwargs == dict(
            refine_mode=False,
            parallel=False,
            interp_method=0,
            super_dense=321,
            use_existing_grid=False,
        )
    assert all(c.IV_V is not None for c in parts.values())


def test_caller_objects_reach_the_kernel_unchanged(kernel):
    heap = IV_Job_Heap(tree_RAB()["R"])
    method, grid = np.int64(1), "yes"
    assert heap.run_IV(refine_mode=[1], interp_method=method, use_existing_grid=grid) is True
    for _, kwargs in kernel.jobs_calls:
        assert kwargs["refine_mode"] is True
        assert kwargs["interp_method"] is method
        assert kwargs["use_existing_grid"] is grid


@pytest.mark.parametrize(
    "mode, root_points, expected",
    [
        (True, 50, True),
        (True, None, False),
        (1, 0, True),
        (False, 50, False),
    ],
)
def test_parallel_request(kernel, settings, mode, root_points, expected):
    settings["_PARALLEL_MODE"] = mode
    root = tree_RAB()["R"]
    root.max_num_points = root_points
    heap = IV_Job_Heap(root)
    heap.run_IV()
    heap.set_operating_point(V=0.1)
    assert {kw["parallel"] for _, kw in kernel.jobs_calls} == {expected}
    assert {kw["parallel"] for _, kw in kernel.op_calls} == {expected}


def test_root_points_read_only_in_parallel_mode(kernel, settings):
    root = tree_RAB()["R"]
    del root.max_num_points
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    settings["_PARALLEL_MODE"] = True
    with pytest.raises(AttributeError):
        heap.run_IV()


class RecordingHeap(IV_Job_Heap):
    """Records every dispatched call of the overridable operations."""

    def __init__(self, root):
        self.log = []
        super().__init__(root)

    def build(self):
        self.log.append("build")
        super().build()

    def reset(self, forward=True):
        self.log.append(("reset", forward))
        super().reset(forward)

    def get_runnable_curvetasks(self, forward=True, refine_mode=False):
        self.log.append(("select", forward, refine_mode))
        return super().get_runnable_curvetasks(forward, refine_mode)

    def run_IV(self, refine_mode=False, interp_method=0, use_existing_grid=False):
        self.log.append(("run_IV", refine_mode, interp_method, use_existing_grid))
        return super().run_IV(refine_mode, interp_method, use_existing_grid)

    def set_operating_point(self, V=None, I=None):
        self.log.append(("set_operating_point", V, I))
        return super().set_operating_point(V, I)


@pytest.mark.parametrize(
    "args, error",
    [
        (dict(interp_method="2"), TypeError),
        (dict(interp_method=1.0), TypeError),
        (dict(interp_method=2**31), OverflowError),
        (dict(use_existing_grid=np.array([1, 2])), ValueError),
    ],
)
def test_argument_errors_come_before_the_reset(kernel, args, error):
    heap = RecordingHeap(tree_RAB()["R"])
    heap.log.clear()
    with pytest.raises(error):
        heap.run_IV(**args)
    assert heap.log == [
        ("run_IV", False, args.get("interp_method", 0), args.get("use_existing_grid", False))
    ]
    assert kernel.jobs_calls == []


@pytest.mark.parametrize("missing", ["_PARALLEL_MODE", "_SUPER_DENSE"])
def test_missing_setting(kernel, settings, missing):
    del settings[missing]
    heap = IV_Job_Heap(tree_RAB()["R"])
    with pytest.raises(KeyError):
        heap.run_IV()


def test_dispatch_from_every_internal_call(kernel):
    heap = RecordingHeap(tree_RAB()["R"])
    assert heap.log == ["build"]

    heap.log.clear()
    heap.run_IV()
    assert (
        heap.log == [("run_IV", False, 0, False), ("reset", True)] + [("select", True, False)] * 3
    )

    heap.log.clear()
    heap.set_operating_point(V=0.2)
    assert (
        heap.log
        == [("set_operating_point", 0.2, None), ("reset", False)] + [("select", False, False)] * 3
    )

    heap.log.clear()
    heap.refine_IV()
    assert heap.log == [("run_IV", True, 0, False), ("reset", True)] + [("select", True, True)] * 3

    heap.log.clear()
    heap.calc_uncertainty()
    assert heap.log[0] == ("run_IV", True, 2, True)
    assert heap.log.count(("reset", True)) == 2
    assert ("run_IV", True, 3, True) in heap.log


def test_overridden_operations_replace_the_builtin_ones(kernel):
    class Custom(IV_Job_Heap):
        def build(self):
            super().build()
            self.components.append(self.components[0])  # visible proof that this one ran

        def get_runnable_curvetasks(self, forward=True, refine_mode=False):
            batch = super().get_runnable_curvetasks(forward, refine_mode)
            return batch[::-1]

    heap = Custom(tree_RAB()["R"])
    assert len(heap.components) == 6
    heap.run_IV()
    assert batches(kernel) == [["B", "A1", "A2"], ["A"], ["R"]]


@pytest.mark.parametrize("result", [("A",), "A", 0, {"A": 1}])
def test_selection_result_must_be_a_list(kernel, result):
    class Bad(IV_Job_Heap):
        def get_runnable_curvetasks(self, forward=True, refine_mode=False):
            super().get_runnable_curvetasks(forward, refine_mode)
            return result

    heap = Bad(tree_RAB()["R"])
    with pytest.raises(TypeError, match="list"):
        heap.run_IV()
    heap.components[0].IV_V = np.zeros(2)
    with pytest.raises(TypeError, match="list"):
        heap.set_operating_point(V=0.0)


def test_selection_may_return_none(kernel):
    class Quiet(IV_Job_Heap):
        def get_runnable_curvetasks(self, forward=True, refine_mode=False):
            batch = super().get_runnable_curvetasks(forward, refine_mode)
            return batch or None

    heap = Quiet(tree_RAB()["R"])
    assert heap.run_IV() is True
    assert batches(kernel) == [["A2", "A1", "B"], ["A"], ["R"]]


@pytest.mark.parametrize("forward", [True, False])
def test_a_selection_that_cannot_advance_raises_instead_of_hanging(kernel, forward):
    class Stuck(IV_Job_Heap):
        def get_runnable_curvetasks(self, forward=True, refine_mode=False):
            return []

    heap = Stuck(tree_RAB()["R"])
    with pytest.raises(RuntimeError, match="cannot advance"):
        heap.run_IV() if forward else heap.set_operating_point(V=0.1)


def test_run_IV_override_result_is_ignored_by_internal_callers(kernel):
    class Odd(IV_Job_Heap):
        def run_IV(self, *args, **kwargs):
            super().run_IV(*args, **kwargs)
            return "not a bool"

    root = tree_RAB()["R"]
    heap = Odd(root)
    assert heap.run_IV() == "not a bool"
    heap.set_operating_point(V=0.2)
    heap.refine_IV()
    heap.calc_uncertainty()
    assert hasattr(root, "IV_V_upper")


def test_status_1_raises_and_keeps_earlier_curves(kernel):
    kernel._statuses = iter([0, 1])
    parts = tree_RAB()
    heap = IV_Job_Heap(parts["R"])
    with pytest.raises(FloatingPointError) as info:
        heap.run_IV()
    assert str(info.value) == NONFINITE
    assert parts["A1"].IV_V is not None and parts["R"].IV_V is None
    assert heap.timers["IV"] == 0.0


def test_status_2_returns_false(kernel, clock):
    parts = tree_RAB()
    heap = IV_Job_Heap(parts["R"])
    kernel._statuses = iter([0, 2])
    assert heap.run_IV() is False
    assert heap.timers["IV"] == 0.0
    # The cursor stopped below the failing batch: R is still pending.
    assert names_of(heap.get_runnable_curvetasks()) == ["R"]
    # The next pass starts afresh and recomputes A (it still has no curve).
    kernel.jobs_calls.clear()
    assert heap.run_IV() is True
    assert batches(kernel) == [["A"], ["R"]]
    assert heap.timers["IV"] > 0.0


@pytest.mark.parametrize(
    "status, outcome",
    [
        (7, True),
        (-3, True),
        (np.int32(0), True),
        (np.int8(2), False),
        (True, FloatingPointError),
        ("0", TypeError),
        (2.0, TypeError),
        (2**40, OverflowError),
    ],
)
def test_status_conversion(kernel, status, outcome):
    kernel._statuses = iter([status])
    heap = IV_Job_Heap(tree_RAB()["R"])
    if isinstance(outcome, bool):
        assert heap.run_IV() is outcome
    else:
        with pytest.raises(outcome):
            heap.run_IV()


def test_timers_of_the_passes(kernel, clock):
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.timers["IV"] = heap.timers["refine"] = -1.0
    heap.run_IV()
    iv = heap.timers["IV"]
    assert iv > 0.0 and iv % clock.step == 0.0
    heap.run_IV(refine_mode=True)  # refine passes leave the IV timer alone
    assert heap.timers["IV"] == iv and heap.timers["refine"] == -1.0
    heap.run_IV()
    assert heap.timers["IV"] == iv  # same number of clock readings, same duration


def test_a_pass_with_every_curve_present_calls_no_kernel(kernel):
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.run_IV()
    kernel.jobs_calls.clear()
    assert heap.run_IV() is True
    assert kernel.jobs_calls == []


def test_refine_mode_recombines_every_group(kernel):
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.run_IV()
    kernel.jobs_calls.clear()
    assert heap.run_IV(refine_mode=True) is True
    assert batches(kernel) == [["A"], ["R"]]
    assert all(kw["refine_mode"] is True for _, kw in kernel.jobs_calls)


def test_host_computed_components_in_the_pass(kernel):
    x = HostComputed("x")
    root = group("R", [leaf("a"), x])
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    assert batches(kernel) == [["a"], ["R"]]
    assert x.IV_I is not None


def test_refine_IV_needs_a_curve_and_an_operating_point(kernel, clock):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    assert heap.refine_IV() is None
    assert kernel.jobs_calls == [] and heap.timers["refine"] == 0.0
    heap.run_IV()
    kernel.jobs_calls.clear()
    assert heap.refine_IV() is None  # still no operating point
    assert kernel.jobs_calls == []

    heap.set_operating_point(V=0.3)
    after_op = heap.timers["refine"]
    kernel.jobs_calls.clear()
    heap.refine_IV()
    assert batches(kernel) == [["A"], ["R"]]
    assert all(
        kw["refine_mode"] is True and kw["interp_method"] == 0 and kw["use_existing_grid"] is False
        for _, kw in kernel.jobs_calls
    )
    grown = heap.timers["refine"] - after_op
    assert grown > 0.0
    heap.refine_IV()  # adds the same duration again
    assert heap.timers["refine"] == pytest.approx(after_op + 2 * grown)
    with pytest.raises(TypeError):
        heap.refine_IV(True)


def test_refine_IV_ignores_a_failed_pass_but_not_an_exception(kernel):
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.run_IV()
    heap.set_operating_point(V=0.3)
    before = heap.timers["refine"]
    kernel._statuses = iter([2])
    heap.refine_IV()
    assert heap.timers["refine"] > before
    before = heap.timers["refine"]
    kernel._statuses = iter([1])
    with pytest.raises(FloatingPointError):
        heap.refine_IV()
    assert heap.timers["refine"] == before


@pytest.mark.parametrize("n_entries, shown", [(100000, False), (100001, True)])
def test_progress_bar_threshold(kernel, bars, n_entries, shown):
    heap = IV_Job_Heap(wide_tree(n_entries - 1))
    assert heap.run_IV() is True
    assert batches(kernel) == [["root"]]
    if not shown:
        assert bars == []
        return
    (bar,) = bars
    assert bar.total == n_entries
    assert bar.desc == "Processing the circuit hierarchy: "
    assert sum(bar.updates) == n_entries
    assert bar.closed == 1


@pytest.mark.parametrize("failure", ["status1", "status2", "selection"])
def test_progress_bar_is_closed_on_every_exit(kernel, bars, failure):
    root = wide_tree(100000, with_curves=False)

    class Failing(IV_Job_Heap):
        def get_runnable_curvetasks(self, forward=True, refine_mode=False):
            if failure == "selection" and len(bars) and bars[0].updates:
                raise LookupError("selection failed")
            return super().get_runnable_curvetasks(forward, refine_mode)

    heap = Failing(root)
    kernel._statuses = iter([1 if failure == "status1" else 0, 2])
    if failure == "status2":
        assert heap.run_IV() is False
    else:
        with pytest.raises((FloatingPointError, LookupError)):
            heap.run_IV()
    (bar,) = bars
    assert bar.closed == 1
