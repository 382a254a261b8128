"""run_multiple_jobs on elements: arguments, parameter rows, capacities, statuses, write-back."""

from __future__ import annotations

import math

import numpy as np
import pytest
from bindings_fakes import (
    VT,
    Component,
    batch_layout,
    curve,
    diode,
    forward_diode_I,
    group,
    resistor,
    reverse_diode_I,
    si_diode,
    source,
)

from Orrelum import curvecore as cc

# --- arguments -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (([], False, False, 0, 0, False, "extra"), {}),
        (([],), {"refine": True}),
        ((), {"refine_mode": True}),
        (([],), {"components": []}),
    ],
    ids=["no-args", "seven-args", "unknown-keyword", "missing-components", "duplicate"],
)
def test_wrong_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        cc.run_multiple_jobs(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"components": 5}, TypeError),
        ({"components": [source(1.0)], "interp_method": 1.5}, TypeError),
        ({"components": [source(1.0)], "interp_method": 2**40}, OverflowError),
        ({"components": [Component(0.0, IL=1.0)]}, TypeError),
        ({"components": [source("abc")]}, ValueError),
        ({"components": [source(None)]}, TypeError),
        ({"components": [Component(0)]}, AttributeError),
    ],
    ids=[
        "not-a-sequence",
        "float-method",
        "huge-method",
        "float-type",
        "bad-real",
        "none-real",
        "missing-attribute",
    ],
)
def test_bad_values_raise_the_python_conversion_error(kwargs, error):
    with pytest.raises(error):
        cc.run_multiple_jobs(**kwargs)


def test_all_six_arguments_by_keyword_and_position():
    s = source(1.0)
    assert (
        cc.run_multiple_jobs(
            components=[s],
            refine_mode=0,
            parallel=1,
            interp_method=1,
            super_dense=0,
            use_existing_grid=[],
        )
        == 0
    )
    assert cc.run_multiple_jobs([s], False, True, 0, 0, False) == 0
    assert s.IV_I.tolist() == [-1.0]


def test_empty_batch_returns_zero():
    assert cc.run_multiple_jobs([]) == 0
    assert cc.run_multiple_jobs(()) == 0


def test_tuple_of_components_is_accepted():
    a, b = source(1.0), resistor(2.0)
    assert cc.run_multiple_jobs((a, b)) == 0
    assert a.IV_I.tolist() == [-1.0] and len(b.IV_V) == 2


# --- element curves: the per-type parameter rows reach the builders --------------------------


def test_current_source_and_resistor_curves_and_metadata():
    s, r_big, r_small = source(2.5), resistor(4.0), resistor(0.5)
    assert cc.run_multiple_jobs([s, r_big, r_small]) == 0
    assert s.IV_V.tolist() == [0.0] and s.IV_I.tolist() == [-2.5]
    assert s.extrapolation_allowed == [True, True]
    assert s.extrapolation_dI_dV == [0.0, 0.0]
    assert s.has_I_domain_limit == [True, True]
    np.testing.assert_allclose(r_big.IV_V, [-0.00025, 0.00025], rtol=1e-15)
    np.testing.assert_allclose(r_big.IV_I, [-0.001, 0.001], rtol=1e-15)
    assert r_big.extrapolation_dI_dV == [4.0, 4.0]
    assert r_big.has_I_domain_limit == [False, False]
    np.testing.assert_allclose(r_small.IV_V, [-0.001, 0.001], rtol=1e-15)


def test_metadata_types_are_new_lists_of_bools_and_float64():
    d = diode(I0=1e-12)
    old = d.extrapolation_allowed
    assert cc.run_multiple_jobs([d], super_dense=0) == 0
    assert d.extrapolation_allowed is not old
    assert all(type(x) is bool for x in d.extrapolation_allowed + d.has_I_domain_limit)
    assert all(type(x) is np.float64 for x in d.extrapolation_dI_dV)
    assert isinstance(d.IV_V, np.ndarray) and d.IV_V.dtype == np.float64 and d.IV_V.flags.writeable


@pytest.mark.parametrize(
    "reverse, law, flags, limits",
    [
        (False, forward_diode_I, [True, False], [True, False]),
        (True, reverse_diode_I, [False, True], [False, True]),
    ],
    ids=["forward", "reverse"],
)
def test_diode_curve_follows_its_law_with_all_four_parameters(reverse, law, flags, limits):
    d = diode(I0=3e-10, n=1.7, V_shift=0.3, reverse=reverse, max_I=0.5)
    assert cc.run_multiple_jobs([d], super_dense=0) == 0
    # max_num_points None -> default density 500 * max_I = 250 -> 255 points
    assert len(d.IV_V) == 255
    np.testing.assert_allclose(d.IV_I, law(d.IV_V, 3e-10, 1.7, VT, 0.3), rtol=1e-12, atol=0)
    assert d.extrapolation_allowed == flags
    assert d.has_I_domain_limit == limits
    # the span reaches max_I on the conducting side
    assert np.max(np.abs(d.IV_I)) >= 0.5


def test_diode_budget_comes_from_max_num_points_or_super_dense():
    d50 = diode(max_num_points=50)
    d_none = diode()
    assert cc.run_multiple_jobs([d50, d_none], super_dense=0) == 0
    assert (len(d50.IV_V), len(d_none.IV_V)) == (55, 105)
    assert cc.run_multiple_jobs([d50, d_none], super_dense=150.9) == 0  # int(150.9) = 150
    assert len(d50.IV_V) == len(d_none.IV_V) == 155
    assert cc.run_multiple_jobs([d50], super_dense=-3) == 0  # not > 0: no override
    assert len(d50.IV_V) == 55


def test_intrinsic_silicon_element_uses_its_base_type():
    p_type, n_type, unset = si_diode("p"), si_diode("n"), si_diode()
    del unset.base_type  # an element without base_type counts as p-type
    assert cc.run_multiple_jobs([p_type, n_type, unset], super_dense=0) == 0
    np.testing.assert_array_equal(unset.IV_I, p_type.IV_I)
    assert p_type.extrapolation_allowed == [True, False]
    assert np.all(np.isfinite(p_type.IV_I))
    # q and the narrowing table are loaded at import: the recombination current is not zero
    assert p_type.IV_I[-1] > 0.1
    # same doping, other base type: the enhancement factors differ, so does the current
    at_V = np.interp(0.6, n_type.IV_V, n_type.IV_I)
    assert not math.isclose(np.interp(0.6, p_type.IV_V, p_type.IV_I), at_V, rel_tol=1e-6)


# --- capacities ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, super_dense, length, capacity",
    [
        (lambda: source(1.0), 0, 1, 1),
        (lambda: resistor(1.0), 0, 2, 2),
        (lambda: diode(), 0, 105, 106),
        (lambda: diode(), 10000, 10005, 10006),
        (lambda: diode(max_num_points=50), 0, 55, 106),
        (lambda: diode(max_num_points=1000, max_I=0.4), 0, 2005, 2006),
        (lambda: si_diode(), 0, 105, 106),
        # a budget or max_I that gives a density below 1 still yields the five fixed points
        (lambda: diode(max_I=0.0), 0, 5, 6),
        (lambda: diode(max_I=-1.0), 0, 5, 5),
        (lambda: diode(max_I=-1e6, reverse=True), 0, 5, 5),
        (lambda: diode(max_I=1e-9), 0, 5, 6),
        (lambda: si_diode(max_I=-0.5), 0, 5, 5),
    ],
    ids=[
        "source",
        "resistor",
        "diode-default",
        "diode-super-dense",
        "diode-budget-50",
        "diode-budget-1000",
        "si-default",
        "max-I-zero",
        "max-I-negative",
        "reverse-max-I-very-negative",
        "max-I-tiny",
        "si-max-I-negative",
    ],
)
def test_element_capacity(make, super_dense, length, capacity):
    # A current source after the element shows where the element's room ends.
    element, after = make(), source(7.0)
    assert cc.run_multiple_jobs([element, after], super_dense=super_dense) == 0
    base, offsets, capacities = batch_layout([element, after])
    assert len(element.IV_V) == length
    assert capacities[0] == capacity
    assert offsets[1] == capacity  # the next slice starts at the capacity boundary
    assert after.IV_V.tolist() == [0.0] and after.IV_I.tolist() == [-7.0]


def test_slices_share_one_array_and_do_not_overlap():
    comps = [source(1.0), diode(), resistor(2.0), diode(reverse=True, V_shift=5.0)]
    assert cc.run_multiple_jobs(comps, super_dense=0) == 0
    base, offsets, capacities = batch_layout(comps)
    assert all(len(c.IV_V) <= cap for c, cap in zip(comps, capacities))
    assert comps[0].IV_I.base is comps[1].IV_I.base
    before = [c.IV_V.copy() for c in comps]
    comps[0].IV_V[:] = 99.0
    comps[1].IV_V[:] = -99.0
    np.testing.assert_array_equal(comps[2].IV_V, before[2])
    np.testing.assert_array_equal(comps[3].IV_V, before[3])


@pytest.mark.parametrize(
    "make, packed",
    [
        # two bypass-like diodes of 40 A: 2 x 20006 points of room, 2 x 205 written
        (
            lambda: [
                diode(max_I=40.0, max_num_points=1),
                source(3.0),
                diode(max_I=40.0, max_num_points=1, reverse=True, V_shift=2.0),
            ],
            True,
        ),
        # a small batch keeps its slots at the capacity boundaries
        (
            lambda: [
                diode(max_I=4.0, max_num_points=1),
                source(3.0),
                diode(max_I=4.0, max_num_points=1),
            ],
            False,
        ),
        # a large batch that fills its room is not copied
        (lambda: [diode(max_num_points=20000), diode(max_num_points=20000)], False),
    ],
    ids=["sparse-large", "sparse-small", "dense-large"],
)
def test_large_sparse_batches_are_packed(make, packed):
    comps = make()
    assert cc.run_multiple_jobs(comps, super_dense=0) == 0
    # The same jobs one at a time: the packed copy must hold the very same points.
    alone = make()
    for c in alone:
        assert cc.run_multiple_jobs([c], super_dense=0) == 0
    base, offsets, capacities = batch_layout(comps)
    written = sum(len(c.IV_V) for c in comps)
    assert (base.size == written) == packed
    assert comps[0].IV_I.base is comps[-1].IV_I.base
    if packed:  # each slice starts right after the one before
        assert offsets == [0] + list(np.cumsum([len(c.IV_V) for c in comps[:-1]]))
    for c, a in zip(comps, alone):
        np.testing.assert_array_equal(c.IV_V, a.IV_V)
        np.testing.assert_array_equal(c.IV_I, a.IV_I)
        assert c.IV_V.flags.c_contiguous and c.IV_V.flags.writeable and c.IV_I.flags.writeable
    # Writing into one curve leaves its neighbours alone.
    keep = [c.IV_V.copy() for c in comps]
    comps[0].IV_V[:] = 99.0
    for c, k in zip(comps[1:], keep[1:]):
        np.testing.assert_array_equal(c.IV_V, k)


# --- statuses ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, attribute",
    [
        (lambda: source(1.0), "IL"),
        (lambda: resistor(1.0), "cond"),
        (lambda: diode(), "I0"),
        (lambda: diode(), "n"),
        (lambda: diode(reverse=True), "VT"),
        (lambda: diode(), "V_shift"),
        (lambda: diode(), "max_I"),
        (lambda: si_diode(), "base_doping"),
        (lambda: si_diode(), "VT"),
        (lambda: si_diode(), "base_thickness"),
        (lambda: si_diode(), "max_I"),
        (lambda: si_diode(), "ni"),
    ],
)
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_element_parameter_returns_1_and_changes_nothing(make, attribute, bad):
    fine = source(1.0)
    element = make()
    setattr(element, attribute, bad)
    later = diode()
    assert cc.run_multiple_jobs([fine, element, later], super_dense=0) == 1
    for c in (fine, element, later):
        assert c.IV_V is None and c.IV_I is None
        assert c.extrapolation_allowed == [True, True]


def test_group_parameters_are_not_checked_for_finiteness():
    g = group([curve([-1, 1], [-1, 1])], type_number=5, max_I=math.nan, IL=math.nan)
    assert cc.run_multiple_jobs([g]) == 0


def test_empty_result_returns_2_and_writes_nothing_back():
    # Two bounded children whose current ranges do not overlap leave a series group no curve.
    low = curve([0.0, 1.0], [0.0, 1.0], has_I_domain_limit=[True, True])
    high = curve([0.0, 1.0], [2.0, 3.0], has_I_domain_limit=[True, True])
    failing = group([low, high], connection="series")
    fine = source(2.0)
    assert cc.run_multiple_jobs([fine, failing]) == 2
    assert fine.IV_V is None and failing.IV_V is None
    assert fine.has_I_domain_limit == [False, False]
