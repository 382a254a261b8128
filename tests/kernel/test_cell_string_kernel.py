"""The cell string's kernel entry points: its cells' operating points and its point count."""

import ctypes as C
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from abi import c_double_p, dptr, lib  # noqa: E402

from Orrelum import devices  # noqa: E402

operating_point = lib.cell_string_operating_point
operating_point.restype = None
operating_point.argtypes = [c_double_p, C.c_int, C.c_double, c_double_p, c_double_p]
num_points = lib.cell_string_num_points
num_points.restype = C.c_longlong
num_points.argtypes = [c_double_p, C.c_int, C.c_int]
element_points = lib.cell_element_num_points
element_points.restype = C.c_longlong
element_points.argtypes = [c_double_p, C.c_int]
junction_current = lib.calc_cell_element_I
junction_current.restype = None
junction_current.argtypes = [c_double_p, c_double_p, C.c_int, c_double_p, c_double_p]

ROW = np.frombuffer(devices.solar_cell()._cell_block).copy()
IL = ROW[0]


def _solve(rows: np.ndarray, I: float) -> tuple[np.ndarray, np.ndarray]:  # noqa: E741
    rows = np.ascontiguousarray(rows)
    Vj, V = np.empty(len(rows)), np.empty(len(rows))
    operating_point(dptr(rows), len(rows), I, dptr(Vj), dptr(V))
    return Vj, V


def _with(**cols: float) -> np.ndarray:
    row = ROW.copy()
    for j, value in cols.items():
        row[int(j[1:])] = value
    return row


@pytest.mark.parametrize(
    "row",
    [ROW, _with(c3=0.0), _with(c8=1.0, c9=0.1, c10=3.28, c11=-15.0), _with(c6=0.0)],
    ids=["two diodes", "one diode", "Bishop", "no shunt"],
)
@pytest.mark.parametrize("I", [-1.2 * IL, -IL, -0.5 * IL, 0.0, 0.5 * IL, 3.0 * IL])
def test_each_cell_carries_the_current_at_its_junction_voltage(row, I):  # noqa: E741
    """The junction voltage solved on the law gives back the current, and V = Vj + I·Rs."""
    Vj, V = _solve(row[None, :], I)
    got = np.empty(1)
    junction_current(dptr(row), dptr(Vj), 1, dptr(got), None)
    assert got[0] == pytest.approx(I, rel=1e-9, abs=1e-9 * IL)
    assert V[0] == Vj[0] + I * row[7]


def test_a_current_no_branch_can_carry_gives_nan():
    """Without shunt and breakdown nothing carries more than the light current in reverse."""
    row = _with(c6=0.0, c9=0.0)
    Vj, V = _solve(np.vstack([ROW, row]), -1.5 * IL)
    assert np.isfinite(Vj[0]) and Vj[0] < 0.0
    assert np.isnan(Vj[1]) and np.isnan(V[1])


def test_point_count_is_the_cells_with_their_budgets_and_refinement():
    rows = np.vstack([ROW, _with(c15=40.0), _with(c3=0.0)])
    each = [element_points(dptr(rows[0]), -1), element_points(dptr(rows[1]), 40),
            element_points(dptr(rows[2]), -1)]  # fmt: skip
    assert num_points(dptr(rows), 3, 0) == sum(each)
    assert num_points(dptr(rows), 3, 7) == sum(each) + 21
    assert num_points(None, 3, 0) == 0
