"""Thinning of combined curves along their accumulated change of direction."""

from __future__ import annotations

import ctypes as C

import numpy as np
import pytest
from abi import dptr, iptr, remesh_IV
from hypothesis import given, settings
from hypothesis import strategies as st

GUARD = 8  # sentinel cells past the end of every scratch array


def remesh(
    V,
    I,
    max_num_points: int,
    *,
    refine_mode: int = 0,
    refinement_points: int = 0,
    op_pt_V: float = 0.0,
    bottom_up_op_pt_V: float = 0.0,
    normalized_op_pt_V: float = 0.0,
    refine_V_half_width: float = 0.0,
    max_tolerable_radians_change: float = 0.0,
    near_mpp_scratch: bool = True,
) -> tuple[np.ndarray, np.ndarray]:
    """Run the kernel on copies of V, I with scratch sized exactly as documented
    (n-1 doubles, n ints) plus a guard band, filled with garbage, so that reads of
    unwritten scratch or writes past its end show up."""
    V = np.array(V, dtype=np.float64)
    I = np.array(I, dtype=np.float64)
    n_in = V.size
    accum = np.full(max(n_in - 1, 0) + GUARD, np.nan)
    accum_mpp = np.full(max(n_in - 1, 0) + GUARD, np.nan)
    idx = np.full(n_in + GUARD, -12345, dtype=np.int32)
    out_len = C.c_int(n_in)
    remesh_IV(
        op_pt_V,
        bottom_up_op_pt_V,
        normalized_op_pt_V,
        refine_mode,
        max_num_points,
        refinement_points,
        dptr(V),
        dptr(I),
        C.byref(out_len),
        refine_V_half_width,
        max_tolerable_radians_change,
        dptr(accum),
        dptr(accum_mpp) if near_mpp_scratch else None,
        iptr(idx),
    )
    assert np.isnan(accum[-GUARD:]).all() and np.isnan(accum_mpp[-GUARD:]).all()
    assert (idx[-GUARD:] == -12345).all()
    assert 0 < out_len.value <= n_in
    return V[: out_len.value].copy(), I[: out_len.value].copy()


def kept_indices(V0, I0, V, I) -> np.ndarray:
    """Positions in the original curve of the points kept, matched as (V, I) pairs
    in order; fails when the result is not an ordered subset of the original or
    does not start and end with the original end points."""
    assert (V[0], I[0]) == (V0[0], I0[0]) and (V[-1], I[-1]) == (V0[-1], I0[-1])
    positions = []
    j = 0
    for v, i in zip(V, I):
        while j < len(V0) and not (V0[j] == v and I0[j] == i):
            j += 1
        assert j < len(V0), f"point ({v}, {i}) is not one of the original points in order"
        positions.append(j)
        j += 1
    return np.asarray(positions)


# ---- curves -------------------------------------------------------------------


def solar_cell_I(V: np.ndarray) -> np.ndarray:
    """One-diode cell, passive sign convention: IL = 40 mA, I0 = 1 pA, n = 1 at
    25 C, shunt 1 kOhm. Flat below the knee, a sharp bend near 0.55 V."""
    VT = 0.025693
    return -0.04 + 1e-12 * np.expm1(V / VT) + V / 1000.0


@pytest.fixture
def cell_curve() -> tuple[np.ndarray, np.ndarray]:
    V = np.linspace(-1.0, 0.7, 1701)
    return V, solar_cell_I(V)


def quarter_circle(n_points: int) -> tuple[np.ndarray, np.ndarray, float]:
    """A curve that is a quarter circle of radius 2 once V is divided by the last
    voltage (0.5 V, not the 1 V span) and I by the smaller end magnitude (1 A, not
    the 3 A at the other end), sampled evenly in angle: every interior point turns
    by the same chord 2 sin(dt/2), so the total turn is known in closed form. Any
    other choice of the two scales would make it an ellipse with another turn."""
    t = np.linspace(0.0, np.pi / 2, n_points)
    V = np.sin(t) - 0.5  # -0.5 V .. 0.5 V
    I = -1.0 - 2.0 * np.cos(t)  # -3 A .. -1 A
    dt = (np.pi / 2) / (n_points - 1)
    total_turn = (n_points - 2) * 2.0 * np.sin(dt / 2)
    return V, I, total_turn


def breakdown_then_straight() -> tuple[np.ndarray, np.ndarray]:
    """A reverse-breakdown bend below -0.75 V, then an exactly straight line: the
    voltages are multiples of 1/1024 and I = V/2 - 1/4 is exact there, so every
    tail segment has bit-identical direction and adds no turn at all."""
    V = np.arange(-1024, 717) / 1024.0
    I = V / 2 - 0.25
    bend = V < -0.75
    I[bend] -= 0.5 * np.exp(-(V[bend] + 0.95) / 0.03)
    return V, I


# ---- leaving curves alone -----------------------------------------------------


@pytest.mark.parametrize(
    "n_points, max_num_points", [(50, 50), (50, 51), (3, 1000), (2, 0), (1, 0)]
)
def test_curve_within_budget_or_too_short_is_unchanged(n_points, max_num_points):
    V = np.linspace(-1.0, 0.7, n_points)
    I = solar_cell_I(V)
    V2, I2 = remesh(V, I, max_num_points)
    np.testing.assert_array_equal(V2, V)
    np.testing.assert_array_equal(I2, I)


@pytest.mark.parametrize("refine_mode", [0, 1])
def test_straight_line_is_unchanged(refine_mode):
    # No direction change anywhere, so there is nothing to spread the budget over.
    # Dyadic steps make every segment's direction bit-identical (a linspace line
    # carries rounding-level turns, which the remesh would spread points over).
    V = np.arange(-500, 500) / 512.0
    I = 0.375 * V - 0.125
    V2, I2 = remesh(
        V,
        I,
        50,
        refine_mode=refine_mode,
        refinement_points=10,
        op_pt_V=0.5,
        bottom_up_op_pt_V=0.5,
        normalized_op_pt_V=1.0,
        refine_V_half_width=0.1,
    )
    assert V2.size == 1000
    np.testing.assert_array_equal(I2, I)


@pytest.mark.parametrize(
    "max_num_points, expected",
    [(2, "unchanged"), (1, "unchanged"), (-5, "unchanged"), (3, "thinned")],
)
def test_budget_of_two_or_less_has_no_spacing(cell_curve, max_num_points, expected):
    V, I = cell_curve
    V2, _ = remesh(V, I, max_num_points)
    if expected == "unchanged":
        assert V2.size == V.size
    else:
        assert 2 < V2.size <= 3 + 3


def test_missing_required_scratch_leaves_curve_alone(cell_curve):
    # Refine mode 1 needs the near-window accumulation; without it nothing is done.
    V, I = cell_curve
    V2, _ = remesh(
        V,
        I,
        20,
        refine_mode=1,
        refinement_points=10,
        op_pt_V=0.55,
        bottom_up_op_pt_V=0.55,
        normalized_op_pt_V=0.6,
        refine_V_half_width=0.05,
        near_mpp_scratch=False,
    )
    assert V2.size == V.size
    # Other modes never read it.
    V3, _ = remesh(V, I, 20, refine_mode=2, near_mpp_scratch=False)
    V4, _ = remesh(V, I, 20, refine_mode=0)
    np.testing.assert_array_equal(V3, V4)


def test_null_curve_pointers_are_ignored():
    out_len = C.c_int(100)
    remesh_IV(0, 0, 0, 0, 10, 0, None, None, C.byref(out_len), 0.0, 0.0, None, None, None)
    assert out_len.value == 100


# ---- what is kept -------------------------------------------------------------


@pytest.mark.parametrize("max_num_points", [10, 20, 50, 100])
def test_thinned_cell_curve_is_an_ordered_subset_with_both_ends(cell_curve, max_num_points):
    V, I = cell_curve
    V2, I2 = remesh(V, I, max_num_points)
    kept = kept_indices(V, I, V2, I2)
    assert kept[0] == 0 and kept[-1] == V.size - 1
    assert np.all(np.diff(kept) > 0)
    # At most one point per budget step plus the three special points.
    assert V2.size <= max_num_points + 3
    assert V2.size >= max_num_points // 2


def test_points_follow_the_bend(cell_curve):
    # Of 20 points, the knee (0.45 V .. 0.65 V, an eighth of the span) holds most.
    V, I = cell_curve
    V2, _ = remesh(V, I, 20)
    in_knee = np.count_nonzero((V2 > 0.45) & (V2 < 0.65))
    assert in_knee >= 14


def test_even_spacing_along_a_uniform_turn():
    # A uniformly turning curve gets evenly spaced points: one every
    # (n - 2) / (budget - 2) segments, give or take one.
    V, I, _ = quarter_circle(1001)
    V2, I2 = remesh(V, I, 52)
    kept = kept_indices(V, I, V2, I2)
    # The points nearest to 0 V and to 5 % of either end voltage are kept as
    # special points.
    special = [
        int(np.argmin(np.abs(V[:-1] - target))) for target in (0.05 * V[0], 0.0, 0.05 * V[-1])
    ]
    regular = kept[~np.isin(kept, special)]
    steps = np.diff(regular[1:-1])
    assert np.all(np.abs(steps - 999 / 50) <= 1.0)
    assert 52 <= V2.size <= 52 + 3


def test_special_points_near_short_circuit_are_kept(cell_curve):
    # From -1 V to 0.7 V: 5 % of the end voltages are -0.05 V and 0.035 V. The flat
    # part of the cell curve earns no regular point, so these three and the first
    # point are the only ones below the knee.
    V, I = cell_curve
    V2, _ = remesh(V, I, 20)
    nearest = [int(np.argmin(np.abs(V[:-1] - target))) for target in (-0.05, 0.0, 0.035)]
    np.testing.assert_array_equal(V2[V2 < 0.3], np.concatenate([[V[0]], V[nearest]]))


def test_special_points_need_a_regular_point_after_them():
    # All the turn lies in the breakdown bend below -0.75 V; after the bend no
    # regular point is chosen, so the points near 0 V are not kept either.
    V, I = breakdown_then_straight()
    V2, I2 = remesh(V, I, 20)
    assert V2.size < 30
    assert np.count_nonzero((V2 > -0.7) & (V2 < V[-1])) == 0
    kept = kept_indices(V, I, V2, I2)
    assert kept[-1] == V.size - 1


def test_repeated_points_add_no_turn_and_keep_the_direction(cell_curve):
    # Doubling points (as at the repeated voltage of a diode grid) must leave the
    # selection alone: the zero-length segment is skipped and the turn across it
    # is measured against the direction before it.
    V, I = cell_curve
    dup = np.array([300, 1500, 1550, 1600, 1650])
    Vd = np.insert(V, dup, V[dup])
    Id = np.insert(I, dup, I[dup])
    V1, I1 = remesh(V, I, 30)
    V2, I2 = remesh(Vd, Id, 30)
    keep = np.concatenate([[True], (np.diff(V2) != 0) | (np.diff(I2) != 0)])
    np.testing.assert_array_equal(V2[keep], V1)
    np.testing.assert_array_equal(I2[keep], I1)


# ---- the tolerable turn between kept points -------------------------------------


def test_tolerable_turn_that_needs_every_point_leaves_curve_unchanged():
    V, I, total_turn = quarter_circle(401)
    # total / limit + 2 just reaches the point count.
    V2, _ = remesh(V, I, 10, max_tolerable_radians_change=total_turn / 399 * (1 - 1e-9))
    assert V2.size == 401
    # Half a point short of it, the curve is thinned to the raised budget.
    V3, _ = remesh(V, I, 10, max_tolerable_radians_change=total_turn / 398.5)
    assert V3.size == 400


@pytest.mark.parametrize(
    "max_num_points, quotient, expected_size",
    [
        (10, 38.0, 40),  # limit raises the budget to 40
        (10, 38.7, 40),  # 40.7 points: the raised budget is truncated
        (60, 38.0, 60),  # the budget already allows more points: limit has no effect
        (10, 0.0, 10),  # no limit
    ],
)
def test_tolerable_turn_raises_the_budget(max_num_points, quotient, expected_size):
    V, I, total_turn = quarter_circle(1001)
    limit = total_turn / quotient if quotient else 0.0
    V2, I2 = remesh(V, I, max_num_points, max_tolerable_radians_change=limit)
    # The points nearest 0 V and 5 % of the end voltages may come on top.
    assert expected_size <= V2.size <= expected_size + 3
    kept_indices(V, I, V2, I2)


# ---- refinement window around the operating point --------------------------------


def test_window_without_bend_leaves_curve_unchanged():
    # The window 0.1 .. 0.3 V lies on the exactly straight tail.
    V, I = breakdown_then_straight()
    V2, _ = remesh(
        V,
        I,
        20,
        refine_mode=1,
        refinement_points=10,
        op_pt_V=0.18,
        bottom_up_op_pt_V=0.22,
        normalized_op_pt_V=1.0,
        refine_V_half_width=0.08,
    )
    assert V2.size == V.size
    # Mode 0 thins the same curve.
    assert remesh(V, I, 20)[0].size < 30


@pytest.mark.parametrize("refinement_points", [5, 10, 20])
@pytest.mark.parametrize("op_pt_V, bottom_up_op_pt_V", [(0.55, 0.56), (0.56, 0.55)])
def test_window_with_bend_gets_extra_points(
    cell_curve, refinement_points, op_pt_V, bottom_up_op_pt_V
):
    V, I = cell_curve
    half_width = 0.6 * 0.05  # normalized voltage x half width factor
    left, right = (
        min(op_pt_V, bottom_up_op_pt_V) - half_width,
        max(op_pt_V, bottom_up_op_pt_V) + half_width,
    )
    V0, _ = remesh(V, I, 20)
    V1, I1 = remesh(
        V,
        I,
        20,
        refine_mode=1,
        refinement_points=refinement_points,
        op_pt_V=op_pt_V,
        bottom_up_op_pt_V=bottom_up_op_pt_V,
        normalized_op_pt_V=0.6,
        refine_V_half_width=0.05,
    )
    kept = kept_indices(V, I, V1, I1)
    assert kept[0] == 0 and kept[-1] == V.size - 1
    extra = np.setdiff1d(V1, V0)
    assert refinement_points - 2 <= extra.size <= refinement_points + 1
    # The extra points sit in the window (one grid step of slack at its edges).
    step = V[1] - V[0]
    assert np.all((extra >= left - step) & (extra <= right + step))


# ---- invariants over arbitrary monotone curves ----------------------------------


@st.composite
def monotone_curves(draw):
    n = draw(st.integers(3, 300))
    dV = np.array(
        draw(
            st.lists(
                st.sampled_from([0.0, 1e-3, 0.01, 0.02, 0.05, 0.3]), min_size=n - 1, max_size=n - 1
            )
        )
    )
    dI = np.array(draw(st.lists(st.floats(0.0, 2.0), min_size=n - 1, max_size=n - 1)))
    V0 = draw(st.floats(-2.0, 0.0))
    I0 = draw(st.floats(-3.0, -0.01))
    V = V0 + np.concatenate([[0.0], np.cumsum(dV)])
    I = I0 + np.concatenate([[0.0], np.cumsum(dI**3)])
    return V, I


@settings(max_examples=300, deadline=None)
@given(
    curve=monotone_curves(),
    max_num_points=st.integers(-1, 320),
    refine_mode=st.sampled_from([0, 1, 2]),
    refinement_points=st.integers(-1, 40),
    op=st.tuples(st.floats(-1.0, 2.0), st.floats(-1.0, 2.0), st.floats(0.0, 2.0)),
    limit=st.sampled_from([0.0, -1.0, 0.01, 0.1, 1.0]),
)
def test_remesh_keeps_an_ordered_subset(
    curve, max_num_points, refine_mode, refinement_points, op, limit
):
    V, I = curve
    V2, I2 = remesh(
        V,
        I,
        max_num_points,
        refine_mode=refine_mode,
        refinement_points=refinement_points,
        op_pt_V=op[0],
        bottom_up_op_pt_V=op[1],
        normalized_op_pt_V=op[2],
        refine_V_half_width=0.1,
        max_tolerable_radians_change=limit,
    )
    if V.size <= max_num_points:
        assert V2.size == V.size
    kept = kept_indices(V, I, V2, I2)
    assert np.all(np.diff(kept) > 0)
    if V2.size < V.size and refine_mode != 1 and limit <= 0.0:
        assert V2.size <= max_num_points + 3
