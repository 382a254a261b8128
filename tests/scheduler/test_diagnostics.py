"""Diagnostics: bounds of the root's curve and Kirchhoff-law errors of sibling operating points."""

from __future__ import annotations

import math

import numpy as np
import pytest
from sched_fakes import IV_Job_Heap, clock, group, kernel, leaf, settings, tree_RAB  # noqa: F401


def test_calc_uncertainty_brackets_and_restores(kernel, clock):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    heap.run_IV()
    V0, I0 = root.IV_V, root.IV_I
    V0_values, I0_values = V0.copy(), I0.copy()
    kernel.jobs_calls.clear()

    assert heap.calc_uncertainty() is None

    # Two refine passes on the existing grids, upper then lower interpolation.
    methods = [kw["interp_method"] for _, kw in kernel.jobs_calls]
    assert methods == [2, 2, 3, 3]
    assert all(
        kw["refine_mode"] is True and kw["use_existing_grid"] is True for _, kw in kernel.jobs_calls
    )
    # The fake kernel's slope is 1 + method: the stored bounds come from the right passes.
    np.testing.assert_array_equal(root.IV_I_upper, 3.0 * root.IV_V_upper)
    np.testing.assert_array_equal(root.IV_I_lower, 4.0 * root.IV_V_lower)
    # The root's curve equals its state on entry, as fresh arrays.
    np.testing.assert_array_equal(root.IV_V, V0_values)
    np.testing.assert_array_equal(root.IV_I, I0_values)
    for a in (root.IV_V, root.IV_I):
        assert not any(
            np.shares_memory(a, b)
            for b in (root.IV_V_upper, root.IV_I_upper, root.IV_V_lower, root.IV_I_lower)
        )
    assert not hasattr(root, "IV_V_temp") and not hasattr(root, "IV_I_temp")
    assert heap.timers["bounds"] == 5 * clock.step  # its own readings around two passes of two


def test_calc_uncertainty_without_a_curve_does_nothing(kernel):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    assert heap.calc_uncertainty() is None
    assert kernel.jobs_calls == [] and heap.timers["bounds"] == 0.0
    assert not any(hasattr(root, a) for a in ("IV_V_upper", "IV_V_lower", "IV_V_temp"))
    with pytest.raises(TypeError):
        heap.calc_uncertainty(1)


def test_calc_uncertainty_ignores_a_failed_pass(kernel):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    heap.run_IV()
    kernel._statuses = iter([2, 0, 0])
    heap.calc_uncertainty()
    assert hasattr(root, "IV_V_upper") and hasattr(root, "IV_V_lower")
    assert heap.timers["bounds"] > 0.0


def test_calc_uncertainty_exception_leaves_the_temporaries(kernel):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    heap.run_IV()
    kernel._statuses = iter([0, 0, 1])
    with pytest.raises(FloatingPointError):
        heap.calc_uncertainty()
    assert hasattr(root, "IV_V_temp") and hasattr(root, "IV_V_upper")
    assert not hasattr(root, "IV_V_lower")
    assert heap.timers["bounds"] == 0.0


def test_calc_uncertainty_needs_copyable_arrays(kernel):
    root = tree_RAB()["R"]
    heap = IV_Job_Heap(root)
    heap.run_IV()
    root.IV_I = [1.0, 2.0, 3.0]  # a list has copy(); a tuple has not
    heap.calc_uncertainty()
    root.IV_I = (1.0, 2.0)
    with pytest.raises(AttributeError):
        heap.calc_uncertainty()


# ---- Kirchhoff-law errors ---------------------------------------------------------------------


def subgroup(op, type_number=5):
    g = group("g", [leaf("e")], type_number=type_number)
    g.bottom_up_operating_point = op
    return g


def refined(root):
    root.refined_IV = True
    return IV_Job_Heap(root)


@pytest.mark.parametrize(
    "connection, ops, expected",
    [
        ("series", [[0.5, 1.0], [0.7, 1.2]], (0.0, 0.2)),
        ("parallel", [[0.5, 1.0], [0.7, 1.2]], (0.2, 0.0)),
        ("Series", [[0.5, 1.0], [0.7, 1.2]], (0.2, 0.0)),  # only exactly "series" is series
        ("series", [[0.5, 1.0]], (0.0, 0.0)),  # a single subgroup has no spread
        ("parallel", [[0.1, -2.0], [0.4, 3.0], [-0.3, 0.5]], (0.7, 0.0)),
        ("series", [[0.1, -2.0], [0.4, 3.0], [-0.3, 0.5]], (0.0, 5.0)),
        ("series", [(np.float32(1.0), 2), (3, np.float64(2.5))], (0.0, 0.5)),
    ],
)
def test_spread_of_one_group(connection, ops, expected):
    root = group("R", [subgroup(op) for op in ops], connection=connection)
    root.bottom_up_operating_point = [0.0, 0.0]
    result = refined(root).calc_Kirchoff_law_errors()
    assert type(result) is tuple and all(type(x) is float for x in result)
    assert result == pytest.approx(expected, abs=1e-12)


def test_worst_spread_over_the_hierarchy_ignores_elements():
    s1 = group("S1", [subgroup([0.2, 1.0]), subgroup([0.3, 1.5])], connection="series")
    s2 = group("S2", [subgroup([0.2, 1.0]), subgroup([0.3, 1.1]), leaf("e")], connection="series")
    p = group("P", [s1, s2, leaf("x", 2)], connection="parallel")
    s1.bottom_up_operating_point = [0.5, 1.25]
    s2.bottom_up_operating_point = [0.9, 1.05]
    p.bottom_up_operating_point = [0.7, 2.3]  # alone among R's subgroups: no spread
    root = group("R", [p, leaf("y")], connection="series")
    assert refined(root).calc_Kirchoff_law_errors() == pytest.approx((0.4, 0.5))


def test_groups_of_elements_only():
    root = group("R", [group("A", [leaf("a"), leaf("b")]), leaf("c")], connection="parallel")
    root.subgroups[0].bottom_up_operating_point = [1.0, 1.0]
    assert refined(root).calc_Kirchoff_law_errors() == (0.0, 0.0)


def test_nan_never_replaces_a_kept_value():
    nan = math.nan
    root = group(
        "R",
        [subgroup([0.1, 1.0]), subgroup([nan, nan]), subgroup([0.4, 1.0])],
        connection="parallel",
    )
    assert refined(root).calc_Kirchoff_law_errors() == pytest.approx((0.3, 0.0))
    root = group("R", [subgroup([nan, 1.0]), subgroup([0.1, 1.0])], connection="parallel")
    assert refined(root).calc_Kirchoff_law_errors() == (0.0, 0.0)


@pytest.mark.parametrize("flag", [False, 0, None, [], ""])
def test_not_refined_returns_none(flag):
    root = group("R", [subgroup([0.5, 1.0]), subgroup([0.7, 1.2])])
    root.refined_IV = flag
    assert IV_Job_Heap(root).calc_Kirchoff_law_errors() is None


@pytest.mark.parametrize(
    "breakage, error",
    [
        ("no bottom-up point", AttributeError),
        ("short point", IndexError),
        ("text point", TypeError),
        ("no connection", AttributeError),
        ("components None", TypeError),
    ],
)
def test_kirchhoff_errors(breakage, error):
    a, b = subgroup([0.5, 1.0]), subgroup([0.7, 1.2])
    root = group("R", [a, b])
    heap = refined(root)
    if breakage == "no bottom-up point":
        del b.bottom_up_operating_point
    elif breakage == "short point":
        b.bottom_up_operating_point = [0.7]
    elif breakage == "text point":
        b.bottom_up_operating_point = [0.7, "1.2"]
    elif breakage == "no connection":
        del root.connection
    else:
        heap.components = None
    with pytest.raises(error):
        heap.calc_Kirchoff_law_errors()
    with pytest.raises(TypeError):
        heap.calc_Kirchoff_law_errors(True)
