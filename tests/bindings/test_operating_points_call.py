"""run_multiple_operating_points: element laws, table lookups, hand-down to children, missing
tables, misuse."""

from __future__ import annotations

import gc
import math
import sys

import numpy as np
import pytest
from bindings_fakes import (
    VT,
    Component,
    curve,
    diode,
    forward_diode_I,
    group,
    reverse_diode_I,
    si_diode,
)

from Orrelum import curvecore as cc


def table(V, I, op) -> Component:
    return curve(V, I, operating_point=list(op))


# --- arguments ------------------------------------------------------------------------------------


def test_empty_batch_returns_an_empty_float64_array():
    result = cc.run_multiple_operating_points([])
    assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.shape == (0,)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (([], False, 1), {}),
        (([],), {"parallel": True, "other": 1}),
        ((), {"parallel": 1}),
    ],
    ids=["none", "three", "unknown-keyword", "missing-components"],
)
def test_wrong_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        cc.run_multiple_operating_points(*args, **kwargs)


def test_result_is_none_and_parallel_may_be_given_by_keyword():
    c = table([0.0, 1.0], [0.0, 2.0], [0.5, None])
    assert cc.run_multiple_operating_points([c]) is None
    assert cc.run_multiple_operating_points(components=[c], parallel=[1]) is None
    assert c.operating_point == [0.5, 1.0]


# --- element laws and table lookups ----------------------------------------------------------------


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_diode_at_known_voltage_uses_its_law_not_its_table(reverse):
    d = diode(I0=1e-11, n=1.2, V_shift=0.1, reverse=reverse)
    d.IV_V, d.IV_I = np.array([-1.0, 1.0]), np.array([5.0, 5.0])  # a table that is plainly wrong
    d.operating_point = [0.6, None]
    cc.run_multiple_operating_points([d])
    law = reverse_diode_I if reverse else forward_diode_I
    assert d.operating_point[0] == 0.6
    assert math.isclose(d.operating_point[1], float(law(0.6, 1e-11, 1.2, VT, 0.1)), rel_tol=1e-13)
    assert type(d.operating_point[1]) is float


def test_forward_diode_at_its_shift_carries_no_current():
    d = diode(I0=1e-9, V_shift=0.4)
    d.IV_V, d.IV_I = np.array([-1.0, 1.0]), np.array([3.0, 4.0])
    d.operating_point = [0.4, None]
    cc.run_multiple_operating_points([d])
    assert d.operating_point == [0.4, 0.0]


def test_diode_at_known_current_interpolates_its_table():
    d = diode(I0=1e-9)
    d.IV_V, d.IV_I = np.array([0.0, 0.5, 0.7]), np.array([0.0, 0.01, 0.03])
    d.operating_point = [None, 0.02]
    cc.run_multiple_operating_points([d])
    assert d.operating_point == [pytest.approx(0.6, rel=1e-14), 0.02]


def test_intrinsic_silicon_element_at_known_voltage_uses_the_silicon_law():
    si = si_diode("n", max_I=0.5)
    assert cc.run_multiple_jobs([si], super_dense=0) == 0
    k = len(si.IV_V) - 3
    expected = si.IV_I[k]
    si.IV_I = np.zeros_like(si.IV_I)
    si.operating_point = [float(si.IV_V[k]), None]
    cc.run_multiple_operating_points([si])
    assert math.isclose(si.operating_point[1], expected, rel_tol=1e-9)


@pytest.mark.parametrize(
    "V, I, op, expected",
    [
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [2.0, None], [2.0, 2.5]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [1.0, None], [1.0, 2.0]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [-1.0, None], [-1.0, -2.0]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [5.0, None], [5.0, 4.0]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [3.0, None], [3.0, 3.0]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [None, 2.5], [2.0, 2.5]),
        ([0.0, 1.0, 3.0], [0.0, 2.0, 3.0], [None, 4.0], [5.0, 4.0]),
        ([0.0, 2.0], [1.0, 2.0], [None, 0.0], [-2.0, 0.0]),
        ([0.5], [7.0], [9.0, None], [9.0, 7.0]),
        ([0.5], [7.0], [None, -1.0], [0.5, -1.0]),
    ],
    ids=[
        "inside",
        "at-node",
        "below",
        "above",
        "at-last-node",
        "known-I",
        "known-I-above",
        "two-points-extended",
        "one-point",
        "one-point-known-I",
    ],
)
def test_table_lookup(V, I, op, expected):
    c = table(V, I, op)
    cc.run_multiple_operating_points([c])
    assert c.operating_point == pytest.approx(expected, rel=1e-14, abs=1e-15)


@pytest.mark.parametrize(
    "make",
    [
        lambda: table([], [], [0.3, None]),
        lambda: table([], [], [None, 0.3]),
        lambda: Component(7, operating_point=[0.3, None]),
        lambda: Component(7, IV_V=np.zeros(0), IV_I=None, operating_point=[0.3, None]),
        lambda: diode(operating_point=[0.6, None]),  # no table: not even the law is evaluated
    ],
    ids=["empty-known-V", "empty-known-I", "absent", "empty-and-absent", "diode-without-table"],
)
def test_component_without_a_table_receives_nan(make):
    c = make()
    known = 0 if c.operating_point[0] is not None else 1
    given = c.operating_point[known]
    fine = table([0.0, 1.0], [0.0, 1.0], [0.5, None])
    cc.run_multiple_operating_points([c, fine])
    assert c.operating_point[known] == given
    assert math.isnan(c.operating_point[1 - known])
    assert fine.operating_point == [0.5, 0.5]


# --- hand-down to children ---------------------------------------------------------------------------


def children(n=3):
    return [table([0.0, 1.0], [0.0, 1.0], [None, None]) for _ in range(n)]


def test_series_cell_hands_its_current_divided_by_its_area():
    kids = children()
    g = group(kids, connection="series", type_number=6, area=2.0, operating_point=[None, 0.5])
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    assert g.operating_point == [1.0, 0.5]
    assert [k.operating_point for k in kids] == [[None, 0.25]] * 3
    assert len({id(k.operating_point) for k in kids}) == 3  # a new list for every child


def test_series_cell_without_area_hands_its_current_as_it_is():
    kids = children()
    g = group(kids, connection="series", type_number=6, area=None, operating_point=[None, 0.5])
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    assert [k.operating_point for k in kids] == [[None, 0.5]] * 3


def emitter(V, I, pc_V, pc_I, area) -> Component:
    """A cell child (type 6) whose first photon-coupling diode has the curve (pc_V, pc_I)."""
    c = table(V, I, [None, None])
    c._type_number, c.area = 6, area
    c.photon_coupling_diodes = [curve(pc_V, pc_I)]
    return c


@pytest.mark.parametrize(
    "scale, expected",
    # chain: c2 at 0.5 -> V2 = 1.0; c1 at 0.5 + 0.1*V2*scale; c0 at 0.5 + 0.1*V1
    [(3.0, [0.58, 0.8, 0.5]), (None, [0.56, 0.6, 0.5])],
    ids=["scale-3", "area-none-scale-1"],
)
def test_coupled_series_children_are_walked_last_to_first(scale, expected):
    c0 = table([0.0, 1.0], [0.0, 1.0], [None, None])  # V = I
    c1 = emitter([0.0, 1.0], [0.0, 1.0], [0.0, 4.0], [0.0, 0.4], 1.0)  # V = I, emits 0.1 V
    c2 = emitter([0.0, 4.0], [0.0, 2.0], [0.0, 4.0], [0.0, 0.4], scale)  # V = 2 I
    g = group(
        [c0, c1, c2], connection="series", type_number=6, area=2.0, operating_point=[None, 1.0]
    )
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    handed = [k.operating_point for k in (c0, c1, c2)]
    assert all(op[0] is None for op in handed)
    assert [op[1] for op in handed] == pytest.approx(expected, rel=1e-15)
    # The children's own batch arrives at the voltages the walk used.
    cc.run_multiple_operating_points([c0, c1, c2])
    assert [k.operating_point[0] for k in (c0, c1, c2)] == pytest.approx(expected[:2] + [1.0])


def test_coupling_shifts_by_the_end_segment_beyond_the_diode_table():
    # c1 at 0.5 -> V1 = 0.5; the diode table ends at (0.2 V, 0.1) with slope 1: it emits 0.4 at 0.5 V.
    c0 = table([0.0, 1.0], [0.0, 1.0], [None, None])
    c1 = emitter([0.0, 1.0], [0.0, 1.0], [0.0, 0.1, 0.2], [0.0, 0.0, 0.1], 1.0)
    g = group([c0, c1], connection="series", operating_point=[None, 0.5])
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    assert c0.operating_point == [None, pytest.approx(0.9)]
    assert c1.operating_point == [None, 0.5]


@pytest.mark.parametrize(
    "change",
    [
        lambda c0, c1: setattr(c1, "photon_coupling_diodes", []),
        lambda c0, c1: setattr(c1, "_type_number", 5),  # only cell groups emit
        lambda c0, c1: (
            setattr(c1.photon_coupling_diodes[0], "IV_V", None)
            or setattr(c1.photon_coupling_diodes[0], "IV_I", None)
        ),
        lambda c0, c1: (
            setattr(c1, "IV_V", None) or setattr(c1, "IV_I", None)
        ),  # emitter without curve
    ],
    ids=["no-diode", "not-a-cell", "diode-without-curve", "emitter-without-curve"],
)
def test_no_effective_coupling_hands_the_same_current(change):
    c0 = table([0.0, 1.0], [0.0, 1.0], [None, None])
    c1 = emitter([0.0, 1.0], [0.0, 1.0], [0.0, 1.0], [0.5, 0.5], 1.0)
    change(c0, c1)
    g = group([c0, c1], connection="series", operating_point=[None, 0.25])
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    assert [c0.operating_point, c1.operating_point] == [[None, 0.25], [None, 0.25]]


def test_coupling_into_a_parallel_group_is_ignored():
    c0 = table([0.0, 1.0], [0.0, 1.0], [None, None])
    c1 = emitter([0.0, 1.0], [0.0, 1.0], [0.0, 1.0], [0.5, 0.5], 1.0)
    g = group([c0, c1], connection="parallel", operating_point=[0.25, None])
    g.IV_V, g.IV_I = np.array([0.0, 2.0]), np.array([0.0, 1.0])
    cc.run_multiple_operating_points([g])
    assert [c0.operating_point, c1.operating_point] == [[0.25, None], [0.25, None]]


@pytest.mark.parametrize("connection", ["parallel", "Series", None, "SERIES"])
def test_any_other_group_hands_its_voltage(connection):
    kids = children()
    g = group(kids, connection=connection, operating_point=[0.7, None])
    g.IV_V, g.IV_I = np.array([0.0, 1.0]), np.array([0.0, 2.0])
    cc.run_multiple_operating_points([g])
    assert g.operating_point == [0.7, pytest.approx(1.4)]
    assert [k.operating_point for k in kids] == [[0.7, None]] * 3


def test_own_operating_point_is_completed_in_place():
    g = group(children(2), connection="series", operating_point=[0.5, None])
    g.IV_V, g.IV_I = np.array([0.0, 1.0]), np.array([0.0, 2.0])
    op = g.operating_point
    cc.run_multiple_operating_points([g])
    assert g.operating_point is op and op == [0.5, 1.0]
    assert [k.operating_point for k in g.subgroups] == [[None, 1.0], [None, 1.0]]


def test_hand_down_then_next_batch_completes_the_children():
    kids = [table([0.0, 1.0], [0.0, s], [None, None]) for s in (1.0, 2.0, 4.0)]
    g = group(kids, connection="parallel", operating_point=[0.5, None])
    g.IV_V, g.IV_I = np.array([0.0, 1.0]), np.array([0.0, 7.0])
    cc.run_multiple_operating_points([g])
    cc.run_multiple_operating_points(kids)
    assert [k.operating_point for k in kids] == [[0.5, 0.5], [0.5, 1.0], [0.5, 2.0]]
    assert sum(k.operating_point[1] for k in kids) == g.operating_point[1]


# --- misuse -------------------------------------------------------------------------------------------


def test_immutable_operating_point_raises_after_earlier_components_are_updated():
    first = table([0.0, 1.0], [0.0, 1.0], [0.5, None])
    frozen = table([0.0, 1.0], [0.0, 1.0], [0.5, None])
    frozen.operating_point = (0.5, None)
    with pytest.raises(TypeError):
        cc.run_multiple_operating_points([first, frozen])
    assert first.operating_point == [0.5, 0.5]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: table([0.0, 1.0], [0.0, 1.0], [None, None]), TypeError),
        (lambda: table([0.0, 1.0], [0.0, 1.0], [0.5]), IndexError),
        (lambda: table([0.0, 1.0], [0.0, 1.0], ["x", None]), ValueError),
        (
            lambda: group(
                children(),
                type_number=6,
                area=0,
                operating_point=[0.1, None],
                IV_V=np.array([0.0, 1.0]),
                IV_I=np.array([0.0, 1.0]),
            ),
            ZeroDivisionError,
        ),
        (
            lambda: group(
                children(),
                type_number=6,
                area=0,
                connection="series",
                operating_point=[0.1, None],
                IV_V=np.array([0.0, 1.0]),
                IV_I=np.array([0.0, 1.0]),
            ),
            ZeroDivisionError,
        ),
        (
            lambda: group(
                [],
                subgroups=5,
                operating_point=[0.1, None],
                IV_V=np.array([0.0, 1.0]),
                IV_I=np.array([0.0, 1.0]),
            ),
            TypeError,
        ),
        (
            lambda: Component(
                7,
                IV_V=np.array([0.0, 1.0, 2.0]),
                IV_I=np.array([0.0, 1.0]),
                operating_point=[0.5, None],
            ),
            ValueError,
        ),
        (
            lambda: Component(
                7, IV_V=np.array([0.0, 1.0]), IV_I=[0.0, 1.0], operating_point=[0.5, None]
            ),
            TypeError,
        ),
        (
            lambda: Component(
                7, operating_point=[0.5, None], IV_V=np.zeros(2, np.float32), IV_I=np.zeros(2)
            ),
            ValueError,
        ),
    ],
    ids=[
        "both-unknown",
        "one-entry",
        "bad-voltage",
        "area-zero",
        "area-zero-series",
        "subgroups-not-iterable",
        "unequal-lengths",
        "list-curve",
        "float32-curve",
    ],
)
def test_misuse_raises_the_python_error(make, error):
    with pytest.raises(error):
        cc.run_multiple_operating_points([make()])


def test_unequal_curve_lengths_name_the_component():
    c = Component(
        7, IV_V=np.array([0.0, 1.0, 2.0]), IV_I=np.array([0.0, 1.0]), operating_point=[None, 0.5]
    )
    with pytest.raises(ValueError, match="component 1 \\(Component\\) of the batch"):
        cc.run_multiple_operating_points([table([0.0, 1.0], [0.0, 1.0], [0.5, None]), c])


def test_repeated_calls_leave_reference_counts_unchanged():
    kids = children()
    g = group(
        kids,
        connection="series",
        type_number=6,
        area=2.0,
        operating_point=[None, 0.5],
        IV_V=np.array([0.0, 2.0]),
        IV_I=np.array([0.0, 1.0]),
    )
    d = diode(IV_V=np.array([-1.0, 1.0]), IV_I=np.array([0.0, 1.0]), operating_point=[0.5, None])
    watched = [g, d, g.IV_V, g.IV_I, d.IV_V, d.IV_I, g.subgroups, *kids]

    def one_round():
        g.operating_point = [None, 0.5]
        d.operating_point = [0.5, None]
        cc.run_multiple_operating_points([g, d])
        cc.run_multiple_operating_points(kids)
        with pytest.raises(TypeError):
            cc.run_multiple_operating_points([d, table([0.0, 1.0], [0.0, 1.0], [None, None])])

    one_round()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        one_round()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize("known, raises", [("V", True), ("I", False)], ids=["law", "table"])
def test_intrinsic_element_without_base_type(known, raises):
    # The IV pass takes such an element as p-type; its law at a known voltage needs the base
    # type, a lookup of its table at a known current does not.
    si = si_diode(max_I=0.5)
    assert cc.run_multiple_jobs([si], super_dense=0) == 0
    del si.base_type
    k = len(si.IV_V) - 3  # forward bias, where the current rises strictly
    si.operating_point = [float(si.IV_V[k]), None] if known == "V" else [None, float(si.IV_I[k])]
    if raises:
        with pytest.raises(AttributeError, match="base_type"):
            cc.run_multiple_operating_points([si])
    else:
        cc.run_multiple_operating_points([si])
        assert si.operating_point[0] == si.IV_V[k]
