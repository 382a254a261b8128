"""A cell driven into reverse breakdown: its sampled curve against the two-diode law.

The breakdown branch has a smaller point budget than the other diodes; this checks that the
cell curve still follows the law there, in the units the accuracy of curves is judged in
(the cell's Voc for voltages), and that the forward part is untouched by it.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from Orrelum import devices, simulation


def _voltage_at(I_target: float, p=devices.PERC) -> float:  # noqa: N803
    """Terminal voltage (V) at which the cell carries I_target (A, passive convention),
    by bisection on the junction voltage of the per-area law."""
    VT = 1.380649e-23 * 298.15 / 1.602176634e-19  # the parameters hold at 25 °C
    J_target = I_target / p.area

    def J(Vj):
        return (
            p.J01 * math.expm1(Vj / VT)
            + p.J02 * math.expm1(Vj / (2 * VT))
            + Vj / p.Rsh
            - p.Jsc
            - p.J_breakdown * math.exp((-Vj - p.V_breakdown) / (p.n_breakdown * VT))
        )

    lo, hi = -17.0, 0.0  # J rises with Vj
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if J(mid) < J_target else (lo, mid)
    Vj = 0.5 * (lo + hi)
    return Vj + J_target * p.Rs


@pytest.fixture(scope="module", params=[False, True], ids=["cell element", "detailed"])
def cell_curve(request):
    return simulation.compute_IV(devices.solar_cell(detailed=request.param))


@pytest.mark.parametrize(
    "multiple_of_Isc, in_breakdown",
    [(1.05, False), (1.5, True), (2.0, True), (3.0, True), (4.0, True)],
    ids=["shunt", "1.5 Isc", "2 Isc", "3 Isc", "4 Isc"],
)
def test_reverse_voltage_at_a_current(cell_curve, multiple_of_Isc, in_breakdown):
    p = devices.PERC
    Isc = p.Jsc * p.area
    I_target = -multiple_of_Isc * Isc
    ref = _voltage_at(I_target)
    assert (ref < -p.V_breakdown + 0.5) == in_breakdown, "the case lies where it is meant to"
    ours = float(np.interp(I_target, cell_curve.I, cell_curve.V))
    Voc = devices.expected_Voc()
    assert abs(ours - ref) < 1e-3 * Voc, f"V at {I_target:.1f} A: {ours:.6f} V, law {ref:.6f} V"


def test_breakdown_grid_is_the_smaller_one():
    assert devices.solar_cell().breakdown_points == devices.BREAKDOWN_POINTS
    cell = devices.solar_cell(detailed=True)
    breakdown = next(c for c in cell.walk() if c.name == "breakdown")
    forward = next(c for c in cell.walk() if c.name == "D1")
    assert breakdown.max_num_points == devices.BREAKDOWN_POINTS
    assert forward.max_num_points is None
