"""run_multiple_jobs and run_multiple_operating_points with cell elements (type -2):
the parameter block, its capacity, the dense budget, existing-grid mode, and
operating points read from the table."""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest
from bindings_fakes import batch_layout, group, source

from Orrelum import curvecore as cc
from Orrelum.components import CellElement


def cell(**kw) -> CellElement:
    p = dict(
        IL=13.5,
        I01=3.3e-11,
        I02=1e-6,
        G_sh=0.11,
        Rs=1.2e-3,
        I0_breakdown=3.3e-4,
        n_breakdown=2.0,
        area=330.0,
    )
    p.update(kw)
    return CellElement(**p, name="c")


def test_capacity_is_the_union_of_the_grids_and_dense_budgets_reach_every_grid():
    c, after = cell(), source(1.0)
    assert cc.run_multiple_jobs([c, after], super_dense=0) == 0
    # two diode grids of 105, the breakdown's of 35, the shunt's two points and 0 V
    assert batch_layout([c, after])[2][0] == 105 + 105 + 35 + 3
    normal = len(c.IV_V)
    assert cc.run_multiple_jobs([c, after], super_dense=1000) == 0
    assert batch_layout([c, after])[2][0] == 3 * 1005 + 3
    assert len(c.IV_V) > 2 * 1000 > normal


def test_existing_grid_rebuilds_the_whole_curve():
    c, after = cell(), source(1.0)
    assert cc.run_multiple_jobs([c], super_dense=0) == 0
    full = c.IV_V.copy()
    c.IV_V, c.IV_I = np.zeros(3), np.zeros(3)
    assert cc.run_multiple_jobs([c, after], use_existing_grid=True, super_dense=0) == 0
    np.testing.assert_array_equal(c.IV_V, full)


def test_a_cell_element_child_is_read_from_its_table():
    # in parallel with a constant current: the group's curve is the cell's shifted by it
    c = cell()
    assert cc.run_multiple_jobs([c], super_dense=0) == 0
    extra = source(2.0)
    assert cc.run_multiple_jobs([extra]) == 0
    g = group([c, extra], connection="parallel")
    assert cc.run_multiple_jobs([g], super_dense=0) == 0
    np.testing.assert_allclose(
        g.IV_I, np.interp(g.IV_V, c.IV_V, c.IV_I) - 2.0, rtol=1e-12, atol=1e-9
    )


@pytest.mark.parametrize("known", ["V", "I"])
def test_operating_point_interpolates_the_table(known):
    c = cell()
    assert cc.run_multiple_jobs([c], super_dense=0) == 0
    V = 0.55
    I = float(np.interp(V, c.IV_V, c.IV_I))  # noqa: E741
    c.operating_point = [V, None] if known == "V" else [None, I]
    cc.run_multiple_operating_points([c])
    assert c.operating_point == pytest.approx([V, I], rel=1e-12)


def test_bad_blocks():
    c = cell()
    values = list(struct.unpack("=16d", c._cell_block))
    values[7] = math.inf
    c._cell_block = struct.pack("=16d", *values)
    assert cc.run_multiple_jobs([c]) == 1  # a parameter that is not finite: nothing computed
    assert c.IV_V is None
    c._cell_block = b"short"
    with pytest.raises(TypeError, match="_cell_block must be bytes of 16 float64 values"):
        cc.run_multiple_jobs([c])


@pytest.mark.parametrize(
    "kw, scale",
    [({}, 1.0), ({"I02": 0.0, "n1": 40.0}, 40.0)],
    ids=["two diodes", "one diode of ideality 40"],
)
def test_a_refinement_resamples_the_cell_around_its_junction_voltage(kw, scale):
    """REFINEMENT_POINTS_DENSITY·sqrt(6) junction voltages over ±REFINE_V_HALF_WIDTH times the
    smallest present ideality around V - I·Rs, each exact on the law; the capacity holds them.
    A refinement on the present grids keeps the refined curve; a cell without an operating
    point is rebuilt as it was."""
    c, after = cell(**kw), cell()  # a cell without an operating point: rebuilt as it was
    assert cc.run_multiple_jobs([c], super_dense=0) == 0
    plain = c.IV_V.copy()
    V, I = float(plain[len(plain) // 2]), float(np.interp(plain[len(plain) // 2], c.IV_V, c.IV_I))
    c.operating_point = [V, I]
    assert cc.run_multiple_jobs([c, after], refine_mode=True, super_dense=0) == 0
    count = int(cc.REFINEMENT_POINTS_DENSITY * math.sqrt(6))
    assert batch_layout([c, after])[2][0] == cell_capacity(c) + count
    Vj = c.IV_V - c.IV_I * c.Rs
    np.testing.assert_allclose(c.IV_I, c.junction_current(Vj), rtol=1e-12, atol=1e-12)
    half = cc.REFINE_V_HALF_WIDTH * scale
    window = np.abs(Vj - (V - I * c.Rs)) <= half * (1 + 1e-9)
    assert count - 2 <= window.sum() <= count + 5
    refined = c.IV_V.copy()
    assert cc.run_multiple_jobs([c], refine_mode=True, use_existing_grid=True, super_dense=0) == 0
    np.testing.assert_array_equal(c.IV_V, refined)
    c.operating_point = None
    assert cc.run_multiple_jobs([c], refine_mode=True, super_dense=0) == 0
    np.testing.assert_array_equal(c.IV_V, plain)


def cell_capacity(c: CellElement) -> int:
    fresh, after = (
        cell(**{k: v for k, v in c.parameters().items() if k in ("I02", "n1")}),
        source(1.0),
    )
    assert cc.run_multiple_jobs([fresh, after], super_dense=0) == 0
    return batch_layout([fresh, after])[2][0]
