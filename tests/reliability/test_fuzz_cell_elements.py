"""Random plants of cell elements (both breakdown laws) mixed with trees of elements: every pass
of the heap leaves ordered, finite curves, and each cell's operating point lies on its law."""

from __future__ import annotations

import numpy as np
import pytest
from hierarchy_fuzz import curve_faults, cutoff_tolerance

from Orrelum import devices
from Orrelum.components import CellElement, CircuitGroup
from Orrelum.curvetasks import IV_Job_Heap


def random_cell(rng: np.random.Generator, k: int):
    p = devices.PERC.replace(
        Jsc=float(rng.uniform(0.03, 0.045)), J01=float(10 ** rng.uniform(-14, -12)),
        J02=float(10 ** rng.uniform(-10, -7)), n1=float(rng.uniform(0.9, 1.3)), n2=float(rng.uniform(1.6, 2.4)),
        Rs=float(10 ** rng.uniform(-1.5, 0.3)), Rsh=float(10 ** rng.uniform(1, 4)), area=float(rng.uniform(50, 350)),
        V_breakdown=float(rng.uniform(3, 25)), J_breakdown=float(10 ** rng.uniform(-8, -4)),
        n_breakdown=float(rng.uniform(1, 4)), a_breakdown=float(10 ** rng.uniform(-3, -0.5)),
        m_breakdown=float(rng.uniform(2, 5)), V_br=float(-rng.uniform(4, 25)),
    )  # fmt: skip
    form = rng.choice(["exponential", "bishop", "detailed"])
    irr = float(rng.choice([1.0, rng.uniform(0.0, 1.2)]))
    temperature_C = float(rng.uniform(-3, 77))
    if form == "detailed":
        return devices.solar_cell(
            p, irradiance=irr, temperature_C=temperature_C, detailed=True, name=f"c{k}"
        )
    return devices.solar_cell(
        p.replace(breakdown=str(form)), irradiance=irr, temperature_C=temperature_C, name=f"c{k}"
    )


def random_plant(seed: int):
    rng = np.random.default_rng(seed)
    strings = []
    k = 0
    for _ in range(int(rng.integers(1, 4))):
        subs = []
        for _ in range(int(rng.integers(1, 4))):
            cells = []
            for _ in range(int(rng.integers(1, 12))):
                cells.append(random_cell(rng, k))
                k += 1
            chain = CircuitGroup(cells, "series")
            if rng.random() < 0.7:
                chain = CircuitGroup([chain, devices.bypass_diode(60.0)], "parallel")
            subs.append(chain)
        strings.append(CircuitGroup(subs, "series"))
    return CircuitGroup(strings, "parallel") if len(strings) > 1 else strings[0]


@pytest.mark.parametrize("seed", range(24))
def test_every_pass_keeps_curves_ordered_and_cells_on_their_law(seed):
    root = random_plant(seed)
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    V = root.IV_V
    heap.set_operating_point(
        V=float(0.5 * (V[0] + V[-1])) if V[-1] - V[0] < 50 else float(V[-1] * 0.6)
    )
    heap.refine_IV()
    heap.calc_uncertainty()
    for c in root.walk():
        assert curve_faults(c, strict=True, tolerance=cutoff_tolerance(c)) == []
    for cell in root.walk():
        if not isinstance(cell, CellElement):
            continue
        Vj = cell.junction_voltage
        assert np.isfinite(Vj) and (cell.breakdown != "bishop" or Vj > cell.V_br)
        # the operating point lies on the curve, whose samples are exact: the law at Vj is
        # within the chord error of the current
        scale = max(abs(cell.IL), abs(cell.I), 1e-3)
        assert abs(float(cell.junction_current(Vj)) - cell.I) <= 0.05 * scale
