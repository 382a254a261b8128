"""run_multiple_jobs on groups: children's views, connection, area, photon coupling, refinement
sums and budgets, existing-grid mode."""

from __future__ import annotations

import numpy as np
import pytest
from bindings_fakes import (
    VT,
    Component,
    SavedSettings,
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


def line(slope: float, span: float = 1.0, **kw) -> Component:
    """A finished curve I = slope * V on [-span, span] that extends along its own slope."""
    return curve(
        [-span, span], [-slope * span, slope * span], extrapolation_dI_dV=[slope, slope], **kw
    )


@pytest.fixture
def saved_settings():
    with SavedSettings(cc) as saved:
        yield saved


# --- connection and area ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "connection, type_number, area, V, I, slopes",
    [
        ("parallel", 5, None, [-1, 1], [-3, 3], [3, 3]),
        ("parallel", 6, None, [-1, 1], [-3, 3], [3, 3]),
        ("parallel", 6, 2.5, [-1, 1], [-7.5, 7.5], [7.5, 7.5]),
        ("parallel", 5, 2.5, [-1, 1], [-3, 3], [3, 3]),  # area is read for type 6 only
        ("series", 5, None, [-3, -1.5, 1.5, 3], [-2, -1, 1, 2], [2 / 3, 2 / 3]),
        ("Parallel", 5, None, [-3, -1.5, 1.5, 3], [-2, -1, 1, 2], [2 / 3, 2 / 3]),
        (None, 5, None, [-3, -1.5, 1.5, 3], [-2, -1, 1, 2], [2 / 3, 2 / 3]),
        ("series", 6, 4.0, [-3, -1.5, 1.5, 3], [-8, -4, 4, 8], [8 / 3, 8 / 3]),
    ],
    ids=[
        "parallel",
        "parallel-type6",
        "parallel-area",
        "area-ignored-type5",
        "series",
        "capitalised-is-series",
        "none-is-series",
        "series-area",
    ],
)
def test_two_lines_combined(connection, type_number, area, V, I, slopes):
    g = group([line(1.0), line(2.0)], connection=connection, type_number=type_number, area=area)
    assert cc.run_multiple_jobs([g]) == 0
    np.testing.assert_allclose(g.IV_V, V, rtol=1e-14)
    np.testing.assert_allclose(g.IV_I, I, rtol=1e-14)
    np.testing.assert_allclose(np.array(g.extrapolation_dI_dV, dtype=float), slopes, rtol=1e-14)
    assert g.extrapolation_allowed == [True, True]


def test_children_metadata_reach_the_kernel():
    # A child that forbids extrapolation to the right clips a parallel grid at its last voltage
    # and the group loses the permission; domain limits of all children make the group's.
    short = curve(
        [-1.0, 0.5],
        [-1.0, 0.5],
        extrapolation_allowed=[True, False],
        extrapolation_dI_dV=[1.0, 1.0],
        has_I_domain_limit=[True, True],
    )
    long = curve(
        [-1.0, 0.0, 2.0],
        [-1.0, 0.0, 2.0],
        extrapolation_dI_dV=[1.0, 1.0],
        has_I_domain_limit=[True, True],
    )
    g = group([short, long], connection="parallel")
    assert cc.run_multiple_jobs([g]) == 0
    assert g.IV_V.max() == 0.5
    assert g.extrapolation_allowed == [True, False]
    assert g.has_I_domain_limit == [True, True]


# --- view layout: diode children are evaluated from their parameters ---------------------------


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_diode_child_is_evaluated_exactly_from_its_parameters(reverse):
    d = diode(I0=2e-9, n=1.3, V_shift=0.2, reverse=reverse, max_I=1.0)
    assert cc.run_multiple_jobs([d], super_dense=0) == 0
    # Spoil the table: the group must use the law, not the stored currents.
    d.IV_I = np.zeros_like(d.IV_I)
    g = group([d, line(0.0, span=20.0)], connection="parallel")
    assert cc.run_multiple_jobs([g]) == 0
    law = reverse_diode_I if reverse else forward_diode_I
    np.testing.assert_allclose(g.IV_I, law(g.IV_V, 2e-9, 1.3, VT, 0.2), rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("base_type", ["p", "n"])
def test_intrinsic_silicon_child_is_evaluated_from_its_view_parameters(base_type):
    si = si_diode(base_type)
    assert cc.run_multiple_jobs([si], super_dense=0) == 0
    own_V, own_I = si.IV_V.copy(), si.IV_I.copy()
    si.IV_I = np.zeros_like(si.IV_I)
    g = group([si], connection="parallel")
    assert cc.run_multiple_jobs([g]) == 0
    # on the grid shared with the element's own curve the group current is the element's
    common, gi, oi = np.intersect1d(g.IV_V, own_V, return_indices=True)
    assert len(common) > 50
    np.testing.assert_allclose(g.IV_I[gi], own_I[oi], rtol=1e-9, atol=1e-30)


def test_intrinsic_child_without_base_type_raises():
    si = si_diode()
    assert cc.run_multiple_jobs([si], super_dense=0) == 0
    del si.base_type
    with pytest.raises(AttributeError):
        cc.run_multiple_jobs([group([si])])


# --- capacities of groups ------------------------------------------------------------------------


def n_points(n: int, slope: float = 1.0) -> Component:
    V = np.linspace(-1.0, 1.0, n)
    return curve(V, slope * V, extrapolation_dI_dV=[slope, slope])


def pc_cell(n: int, pc_I: float = 0.0, area: float = 1.0, with_diode: bool = True) -> Component:
    """A finished type-6 child carrying a photon-coupling diode that emits pc_I at any voltage."""
    c = n_points(n)
    c._type_number = 6
    c.area = area
    c.photon_coupling_diodes = [curve([-100.0, 100.0], [pc_I, pc_I])] if with_diode else []
    return c


@pytest.mark.parametrize(
    "children, capacity",
    [
        (lambda: [n_points(50), n_points(70)], 120),
        (lambda: [n_points(50), pc_cell(70)], 240),
        (lambda: [pc_cell(50), pc_cell(70)], 360),
        (lambda: [n_points(50), pc_cell(70, with_diode=False)], 120),
        (lambda: [n_points(50), Component(5, IV_V=None, IV_I=None)], 50),
    ],
    ids=["plain", "one-coupled", "two-coupled", "empty-coupling-list", "child-without-curve"],
)
@pytest.mark.parametrize("connection", ["series", "parallel"])
def test_group_capacity(children, capacity, connection):
    g, after = group(children(), connection=connection), source(1.0)
    status = cc.run_multiple_jobs([g, after])
    assert status == 0
    base, offsets, capacities = batch_layout([g, after])
    assert capacities[0] == capacity
    assert len(g.IV_V) <= capacity


def test_photon_coupled_series_shifts_the_current_by_the_scaled_emission():
    # child 0 receives the current that child 1 emits (0.1 A) times child 1's area (2.0)
    lower = line(1.0, span=10.0)
    upper = line(
        1.0,
        span=10.0,
        _type_number=6,
        area=2.0,
        photon_coupling_diodes=[curve([-10.0, 10.0], [0.1, 0.1])],
    )
    g = group([lower, upper], connection="series")
    assert cc.run_multiple_jobs([g]) == 0
    np.testing.assert_allclose(g.IV_V, 2.0 * g.IV_I + 0.2, rtol=1e-12, atol=1e-12)
    # the second pass adds the grid shifted by the coupled current
    assert np.any(np.isclose(g.IV_I, -10.2))

    upper.photon_coupling_diodes = []
    assert cc.run_multiple_jobs([g]) == 0
    np.testing.assert_allclose(g.IV_V, 2.0 * g.IV_I, rtol=1e-12)


# --- point budgets of groups ------------------------------------------------------------------------


def test_super_dense_removes_the_budget_of_groups():
    # a bent curve of 400 points with a budget of 20 is thinned unless super_dense is on
    V = np.linspace(-0.2, 1.0, 400)
    child = curve(V, np.expm1(V / 0.05) - 1.0, extrapolation_dI_dV=[0.0, 0.0])
    g = group([child], connection="parallel", max_num_points=20)
    assert cc.run_multiple_jobs([g], super_dense=0) == 0
    thinned = len(g.IV_V)
    assert cc.run_multiple_jobs([g]) == 0  # default super_dense 10000: budget -1 for groups
    assert len(g.IV_V) == 400 and thinned < 400


# --- refinement pass -----------------------------------------------------------------------------------


def computed_elements(with_source: bool = True):
    els = [source(2.0), diode(I0=1e-12, max_I=3.0), resistor(0.01)]
    assert cc.run_multiple_jobs(els, super_dense=0) == 0
    for el, op in zip(els, ([0.5, -2.0], [0.5, 0.25], [0.5, 0.005])):
        el.operating_point = op
    return els if with_source else els[1:]


@pytest.mark.parametrize(
    "connection, type_number, area, bottom_up, normalized",
    [
        ("parallel", 5, None, [0.5, -2.0 + 0.25 + 0.005], [1.0, 3.0]),
        ("series", 5, None, [1.0, (0.25 + 0.005) / 2], [2.0, 1.0]),
        ("parallel", 6, 2.0, [0.5, 2.0 * (-2.0 + 0.25 + 0.005)], [1.0, 3.0]),
    ],
    ids=["parallel", "series", "area"],
)
def test_refinement_averages_the_children_operating_points(
    connection, type_number, area, bottom_up, normalized
):
    children = computed_elements(with_source=connection == "parallel")
    g = group(
        children,
        connection=connection,
        type_number=type_number,
        area=area,
        operating_point=[0.5, None],
    )
    assert cc.run_multiple_jobs([g], refine_mode=True, super_dense=0) == 0
    np.testing.assert_allclose(g.bottom_up_operating_point, bottom_up, rtol=1e-14)
    np.testing.assert_allclose(g.normalized_operating_point, normalized, rtol=1e-14)
    assert all(type(x) is float for x in g.bottom_up_operating_point)


def test_refinement_of_groups_of_groups_sums_their_averages():
    a = group(
        [line(1.0)], bottom_up_operating_point=[0.2, 1.0], normalized_operating_point=[1.0, 0.5]
    )
    b = group(
        [line(1.0)], bottom_up_operating_point=[0.4, 3.0], normalized_operating_point=[1.0, 1.5]
    )
    skipped = group([line(1.0)])  # no bottom-up point yet: left out of the sums
    for child in (a, b, skipped):
        child.IV_V, child.IV_I = np.array([-1.0, 1.0]), np.array([-1.0, 1.0])
    top = group([a, b, skipped], connection="series", operating_point=[0.6, None])
    assert cc.run_multiple_jobs([top], refine_mode=True) == 0
    np.testing.assert_allclose(top.bottom_up_operating_point, [0.6, 4.0 / 3], rtol=1e-14)
    np.testing.assert_allclose(top.normalized_operating_point, [2.0, 2.0 / 3], rtol=1e-14)


def test_refinement_points_join_the_capacity_of_a_group_of_elements(saved_settings):
    els = computed_elements()
    lengths = sum(len(e.IV_V) for e in els)
    g = group(els, connection="parallel", operating_point=[0.5, None], num_circuit_elements=4)
    after = group([line(1.0)], operating_point=[0.0, None])
    assert cc.run_multiple_jobs([g, after], refine_mode=True, super_dense=0) == 0
    assert batch_layout([g, after])[2][0] == lengths + 125 * 2  # 125 per sqrt(4) elements
    cc.REFINEMENT_POINTS_DENSITY = 16  # a module setting takes effect at the next call
    assert cc.run_multiple_jobs([g, after], refine_mode=True, super_dense=0) == 0
    assert batch_layout([g, after])[2][0] == lengths + 32
    # the extra voltages lie around the operating point
    assert np.sum(np.abs(g.IV_V - 0.5) < 0.01) >= 16
    cc.REFINEMENT_POINTS_DENSITY = -50  # never shrinks the room of the concatenated children
    assert cc.run_multiple_jobs([g, after], refine_mode=True, super_dense=0) == 0
    assert batch_layout([g, after])[2][0] == lengths


def test_refinement_needs_children():
    with pytest.raises(ZeroDivisionError):
        cc.run_multiple_jobs([source(1.0)], refine_mode=True)


def test_refinement_needs_the_group_operating_voltage():
    g = group(computed_elements(), operating_point=[None, 1.0])
    with pytest.raises(TypeError):
        cc.run_multiple_jobs([g], refine_mode=True)


# --- existing-grid mode ---------------------------------------------------------------------------------


def test_existing_grid_recomputes_groups_on_their_present_curve():
    children = [n_points(30, 1.0), n_points(40, 2.0)]
    g = group(children, connection="parallel", operating_point=[0.1, None])
    assert cc.run_multiple_jobs([g]) == 0
    grid = g.IV_V.copy()
    g.extrapolation_allowed, g.extrapolation_dI_dV, g.has_I_domain_limit = "a", "b", "c"
    children[1].IV_I = 3.0 * children[1].IV_V  # the child changed: the grid stays
    after = source(1.0)
    assert cc.run_multiple_jobs([g, after], use_existing_grid=True, refine_mode=True) == 0
    assert batch_layout([g, after])[2][0] == len(grid)
    np.testing.assert_array_equal(g.IV_V, grid)
    np.testing.assert_allclose(g.IV_I, 4.0 * grid, rtol=1e-12, atol=1e-15)
    assert (g.extrapolation_allowed, g.extrapolation_dI_dV, g.has_I_domain_limit) == ("a", "b", "c")
    assert g.bottom_up_operating_point is None  # no averages in existing-grid mode


def test_existing_grid_gives_elements_room_for_their_whole_curve():
    # An element is rebuilt by its builder, whatever its present curve holds.
    d, short = diode(), diode()
    short.IV_V, short.IV_I = np.zeros(3), np.zeros(3)
    after = source(1.0)
    assert cc.run_multiple_jobs([d, short, after], use_existing_grid=True, super_dense=0) == 0
    capacities = batch_layout([d, short, after])[2]
    assert capacities[:2] == [106, 106]
    assert len(d.IV_V) == len(short.IV_V) == 105
    assert after.IV_I.tolist() == [-1.0]
