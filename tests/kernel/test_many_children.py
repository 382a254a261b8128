"""Groups of many children: long strings of cells, arrays of many strings.

With straight-line interpolation the kernel sums many children pairwise on the union of their
grids instead of interpolating every child at every grid point. The result must be the sum of
the children's piecewise-linear curves, with their straight-line extensions, on that union
clipped to the range the children share: checked here against a NumPy evaluation of that sum,
for child counts around the switch, odd and even, and with children of one and two points,
clipped ends and extensions, for series (V(I)) and parallel (I(V)) groups.
"""

from __future__ import annotations

import numpy as np
import pytest
from abi import make_view
from combine_helpers import PARALLEL, SERIES, forward_diode_view, run_group


def child_voltage(I, V, dI_dV, q):
    """V(q) of one child as the kernel reads it with straight lines: a constant for one
    point, one line for two, else the table with the extension slopes 1/dI_dV."""
    I = np.asarray(I, dtype=float)
    V = np.asarray(V, dtype=float)
    q = np.asarray(q, dtype=float)
    if I.size == 1:
        return np.full_like(q, V[0])
    if I.size == 2:
        s = (V[1] - V[0]) / (I[1] - I[0])
        return V[0] + s * (q - I[0])
    sL, sR = (1.0 / d if d > 0 else 1.0 for d in dI_dV)
    out = np.interp(q, I, V)
    out = np.where(q < I[0], V[0] + sL * (q - I[0]), out)
    return np.where(q > I[-1], V[-1] + sR * (q - I[-1]), out)


def random_children(rng, count, sizes=(1, 2, 5, 40, 200)):
    """Rising V(I) tables of assorted lengths and current ranges."""
    out = []
    for k in range(count):
        n = sizes[k % len(sizes)]
        lo = rng.uniform(-3.0, -1.0)
        I = np.sort(rng.uniform(lo, lo + rng.uniform(1.0, 6.0), n))
        while n > 1 and np.any(np.diff(I) <= 0):
            I = np.sort(rng.uniform(lo, lo + 3.0, n))
        V = np.cumsum(rng.uniform(0.0, 0.3, n)) - 0.5
        dI_dV = (rng.uniform(0.5, 20.0), rng.uniform(0.5, 20.0))
        out.append((I, V, dI_dV))
    return out


def reference(children, flags):
    union = np.unique(np.concatenate([c[0] for c in children]))
    lo, hi = union[0] - 1.0, union[-1] + 1.0
    for (I, _V, _d), f in zip(children, flags):
        if not f.get("extrapolation_allowed", (True, True))[0]:
            lo = max(lo, I[0])
        if not f.get("extrapolation_allowed", (True, True))[1]:
            hi = min(hi, I[-1])
    grid = union[(union >= lo) & (union <= hi)]
    V = sum(child_voltage(I, V, d, grid) for I, V, d in children)
    return grid, V


@pytest.mark.parametrize("count", [7, 8, 9, 24, 33, 48])
@pytest.mark.parametrize("clip", [False, True], ids=["extended", "clipped"])
def test_sum_of_many_children_is_the_sum_of_their_lines(count, clip):
    rng = np.random.default_rng(count)
    children = random_children(rng, count)
    flags = [{} for _ in children]
    if clip:  # two long children that cannot be extended bound the grid
        flags[3]["extrapolation_allowed"] = (False, True)
        flags[4]["extrapolation_allowed"] = (True, False)
    views = [make_view(V, I, extrapolation_dI_dV=d, **f) for (I, V, d), f in zip(children, flags)]
    res = run_group(SERIES, views)
    grid, V = reference(children, flags)
    np.testing.assert_array_equal(res.I, grid)
    scale = np.max(np.abs(V))
    np.testing.assert_allclose(res.V, V, rtol=1e-12, atol=1e-13 * scale)


def test_identical_children_add_up_exactly_on_their_shared_grid():
    I = np.linspace(-2.0, 1.0, 50)
    V = 0.7 * np.tanh(I) + 0.1
    res = run_group(SERIES, [make_view(V, I, extrapolation_dI_dV=(2.0, 2.0)) for _ in range(24)])
    np.testing.assert_array_equal(res.I, I)
    np.testing.assert_allclose(res.V, 24 * V, rtol=1e-14, atol=1e-14)


def test_a_child_with_a_repeated_current_keeps_its_step():
    """A repeated current is a vertical step of V(I): the value at the step's current is the
    one reached from below, the upper one holds right after it."""
    rng = np.random.default_rng(5)
    children = random_children(rng, 11, sizes=(40,))
    I, V, d = children[0]
    I = I.copy()
    I[20] = I[19]
    children[0] = (I, V, d)
    views = [make_view(V, I, extrapolation_dI_dV=d) for I, V, d in children]
    res = run_group(SERIES, views)
    k = int(np.searchsorted(res.I, I[19]))
    assert res.I[k] == I[19]
    others = sum(child_voltage(Ic, Vc, dc, res.I[k]) for Ic, Vc, dc in children[1:])
    assert res.V[k] == pytest.approx(others + V[19], rel=1e-12)
    just_above = res.I[k + 1]
    step_child = V[20] + (V[21] - V[20]) / (I[21] - I[20]) * (just_above - I[20])
    others_above = sum(child_voltage(Ic, Vc, dc, just_above) for Ic, Vc, dc in children[1:])
    assert res.V[k + 1] == pytest.approx(others_above + step_child, rel=1e-12)


def test_metadata_fold_over_many_children():
    rng = np.random.default_rng(2)
    children = random_children(rng, 12, sizes=(30,))
    views = [make_view(V, I, extrapolation_dI_dV=d) for I, V, d in children]
    res = run_group(SERIES, views, area=3.0)
    left = 1.0 / sum(1.0 / d[0] for _I, _V, d in children)
    right = 1.0 / sum(1.0 / d[1] for _I, _V, d in children)
    assert res.extrapolation_dI_dV == pytest.approx((3.0 * left, 3.0 * right), rel=1e-12)
    assert res.extrapolation_allowed == (True, True)
    grid, V = reference(children, [{}] * len(children))
    np.testing.assert_allclose(res.I, 3.0 * grid, rtol=1e-15)
    np.testing.assert_allclose(res.V, V, rtol=1e-12, atol=1e-13)


# ---- parallel groups: I(V) tables, end slopes dI/dV as they are ----------------------------


def child_current(V, I, dI_dV, q):
    V = np.asarray(V, dtype=float)
    I = np.asarray(I, dtype=float)
    q = np.asarray(q, dtype=float)
    if V.size == 1:
        return np.full_like(q, I[0])
    if V.size == 2:
        s = (I[1] - I[0]) / (V[1] - V[0])
        return I[0] + s * (q - V[0])
    sL = dI_dV[0] if dI_dV[0] >= 0 else (I[1] - I[0]) / (V[1] - V[0])
    sR = dI_dV[1] if dI_dV[1] >= 0 else (I[-1] - I[-2]) / (V[-1] - V[-2])
    out = np.interp(q, V, I)
    out = np.where(q < V[0], I[0] + sL * (q - V[0]), out)
    return np.where(q > V[-1], I[-1] + sR * (q - V[-1]), out)


@pytest.mark.parametrize("count", [7, 8, 9, 24, 33, 100])
@pytest.mark.parametrize("clip", [False, True], ids=["extended", "clipped"])
def test_parallel_sum_of_many_children_is_the_sum_of_their_lines(count, clip):
    rng = np.random.default_rng(100 + count)
    tables = random_children(rng, count)  # (V, I, dI_dV): the same shapes on the voltage axis
    flags = [{} for _ in tables]
    if clip:
        flags[3]["extrapolation_allowed"] = (False, True)
        flags[4]["extrapolation_allowed"] = (True, False)
    views = [make_view(V, I, extrapolation_dI_dV=d, **f) for (V, I, d), f in zip(tables, flags)]
    res = run_group(PARALLEL, views)
    union = np.unique(np.concatenate([t[0] for t in tables]))
    lo, hi = union[0] - 1.0, union[-1] + 1.0
    if clip:
        lo, hi = max(lo, tables[3][0][0]), min(hi, tables[4][0][-1])
    grid = union[(union >= lo) & (union <= hi)]
    I = sum(child_current(V, Ic, d, grid) for V, Ic, d in tables)
    np.testing.assert_array_equal(res.V, grid)
    np.testing.assert_allclose(res.I, I, rtol=1e-12, atol=1e-13 * np.max(np.abs(I)))
    assert res.extrapolation_dI_dV == pytest.approx(
        (sum(t[2][0] for t in tables), sum(t[2][1] for t in tables)), rel=1e-13
    )


def test_parallel_voltages_closer_than_a_nanovolt_are_thinned():
    rng = np.random.default_rng(9)
    tables = random_children(rng, 10, sizes=(20,))
    V0, I0, d0 = tables[0]
    V1, I1, d1 = tables[1]
    V1 = V1.copy()
    V1[5] = V0[5] + 1e-10  # a near twin of a voltage of the first child
    tables[1] = (V1, I1, d1)
    views = [make_view(V, I, extrapolation_dI_dV=d) for V, I, d in tables]
    res = run_group(PARALLEL, views)
    assert np.all(np.diff(res.V) >= 1e-9)
    assert V0[5] in res.V and V1[5] not in res.V
    k = int(np.searchsorted(res.V, V0[5]))
    expected = sum(child_current(V, I, d, V0[5]) for V, I, d in tables)
    assert res.I[k] == pytest.approx(expected, rel=1e-12)


def test_parallel_group_with_a_diode_child_evaluates_the_diode_law():
    """Diode children are evaluated from their law at every grid voltage; the pairwise
    sum, which would interpolate the diode's table, must not take over."""
    rng = np.random.default_rng(4)
    tables = random_children(rng, 9, sizes=(20,))
    diode = forward_diode_view(I0=1e-12, n=1.0, VT=0.025, V=np.linspace(-2.0, 0.7, 30))
    views = [make_view(V, I, extrapolation_dI_dV=d) for V, I, d in tables] + [diode]
    res = run_group(PARALLEL, views)
    law = 1e-12 * np.expm1(res.V / 0.025)
    law = np.where(res.V - 0.0 < -10.0, 0.0, law)
    others = sum(child_current(V, I, d, res.V) for V, I, d in tables)
    np.testing.assert_allclose(res.I - others, law, rtol=1e-9, atol=1e-12)
