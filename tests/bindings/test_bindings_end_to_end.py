"""A string of 60 two-diode cells computed batch by batch, against a direct solution of the cell."""

from __future__ import annotations

import numpy as np
import pytest
from bindings_fakes import VT, diode, group, resistor, source

from Orrelum import curvecore as cc

IL, I01, I02, G_SHUNT = 5.0, 1e-12, 1e-8, 0.05
N_CELLS = 60


def cell_current(V: float) -> float:
    """The two-diode cell from its physics: light current, two diodes, a shunt, in parallel."""
    return -IL + I01 * np.expm1(V / VT) + I02 * np.expm1(V / (2 * VT)) + G_SHUNT * V


def cell_open_circuit_voltage() -> float:
    low, high = 0.0, 1.0
    for _ in range(200):
        mid = 0.5 * (low + high)
        if cell_current(mid) < 0.0:
            low = mid
        else:
            high = mid
    return 0.5 * (low + high)


def make_string(cell_budget=None, string_budget=None):
    cells = []
    for _ in range(N_CELLS):
        elements = [
            source(IL),
            diode(I0=I01, n=1.0, max_I=1.2 * IL),
            diode(I0=I02, n=2.0, max_I=1.2 * IL),
            resistor(G_SHUNT),
        ]
        cells.append(
            group(
                elements, connection="parallel", type_number=6, area=1.0, max_num_points=cell_budget
            )
        )
    return group(cells, connection="series", max_num_points=string_budget), cells


def compute(string, cells, super_dense):
    elements = [e for c in cells for e in c.subgroups]
    for batch in (elements, cells, [string]):
        assert cc.run_multiple_jobs(batch, super_dense=super_dense) == 0


@pytest.mark.parametrize(
    "super_dense, cell_budget, string_budget",
    [(0, None, None), (500, None, None), (0, 2000, 2000)],
    ids=["default-density", "super-dense", "remeshed"],
)
def test_string_of_cells_matches_the_direct_solution(super_dense, cell_budget, string_budget):
    string, cells = make_string(cell_budget, string_budget)
    compute(string, cells, super_dense)

    Voc = N_CELLS * cell_open_circuit_voltage()
    Isc = cell_current(0.0)
    assert np.all(np.diff(string.IV_V) >= 0) and np.all(np.diff(string.IV_I) >= 0)
    assert np.interp(0.0, string.IV_I, string.IV_V) == pytest.approx(Voc, rel=1e-4)
    assert np.interp(0.0, string.IV_V, string.IV_I) == pytest.approx(Isc, rel=1e-4)
    # every cell of the string shares one curve
    for c in cells[1:]:
        np.testing.assert_array_equal(c.IV_I, cells[0].IV_I)
    # a cell's curve is exact at its grid voltages (the diodes are evaluated from their laws)
    V = cells[0].IV_V
    inside = (V > -1.0) & (V < 0.9)
    expected = np.array([cell_current(v) for v in V[inside]])
    np.testing.assert_allclose(cells[0].IV_I[inside], expected, rtol=1e-9, atol=1e-9)


def test_operating_points_of_the_string_obey_kirchhoff():
    string, cells = make_string()
    compute(string, cells, 0)
    V_string = 0.8 * N_CELLS * cell_open_circuit_voltage()
    string.operating_point = [V_string, None]
    cc.run_multiple_operating_points([string])
    I_string = string.operating_point[1]
    assert all(c.operating_point == [None, I_string] for c in cells)  # series: current handed down
    cc.run_multiple_operating_points(cells)
    assert sum(c.operating_point[0] for c in cells) == pytest.approx(V_string, rel=1e-6)
    # the cell's voltage solves the cell's own equation at the string current
    assert cell_current(cells[0].operating_point[0]) == pytest.approx(I_string, rel=1e-6)
    elements = [e for c in cells for e in c.subgroups]
    cc.run_multiple_operating_points(elements)
    for c in cells:
        assert all(e.operating_point[0] == c.operating_point[0] for e in c.subgroups)
        total = sum(e.operating_point[1] for e in c.subgroups)
        assert total == pytest.approx(I_string, rel=1e-6)
