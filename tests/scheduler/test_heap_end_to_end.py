"""The heap with the real kernel bindings on a 60-cell module of fake components.

Each cell is a current source, two forward diodes and a shunt in parallel, in series with a
series resistor; three substrings of 20 cells each carry a bypass diode (reverse diode law) in
parallel. Cell 5 of substring 0 is shaded. The checks are circuit laws, not the code's steps.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np
import pytest
from sched_fakes import IV_Job_Heap

from Orrelum import curvecore

pytestmark = pytest.mark.skipif(
    not hasattr(curvecore, "run_multiple_jobs"),
    reason="the kernel bindings are not built into this tree yet",
)

VT = 0.02569  # thermal voltage at 25 degC, volts
IL_FULL, IL_SHADED = 0.04, 0.01  # photocurrents, amperes
SHADED = 5  # index of the shaded cell in substring 0
CURRENT_TOL = 1e-3 * IL_FULL  # what linear interpolation between curve samples allows
VOLTAGE_TOL = 1e-4


class Part:
    """A host component with every attribute that the kernel bindings read."""

    def __init__(self, type_number: int, name: str = "", **params) -> None:
        self.name = name
        self._type_number = type_number
        self.subgroups: list = []
        self.connection = None
        self.parent = None
        self.area = None
        self.max_num_points = None
        self.max_I = None
        self.IL = self.cond = self.I0 = 0.0
        self.n, self.VT, self.V_shift = 1.0, VT, 0.0
        self.base_doping = self.base_thickness = self.ni = 0.0
        self.base_type = "p"
        self.num_circuit_elements = 1
        self.photon_coupling_diodes = None
        self.IV_V = self.IV_I = None
        self.extrapolation_allowed = [False, False]
        self.extrapolation_dI_dV = [0.0, 0.0]
        self.has_I_domain_limit = [False, False]
        self.operating_point = None
        self.bottom_up_operating_point = None
        self.normalized_operating_point = None
        self.refined_IV = False
        for key, value in params.items():
            setattr(self, key, value)

    def __repr__(self) -> str:
        return f"<{self.name or self._type_number}>"


def combine(children: list, connection: str, name: str = "") -> Part:
    g = Part(5, name, connection=connection)
    g.subgroups = children
    for child in children:
        child.parent = g
    g.num_circuit_elements = sum(c.num_circuit_elements for c in children)
    return g


def make_cell(IL: float, name: str) -> Part:
    junction = combine(
        [Part(0, IL=IL), Part(2, I0=1e-13, n=1.0), Part(2, I0=1e-9, n=2.0), Part(1, cond=1e-3)],
        "parallel",
        name + ".junction",
    )
    return combine([junction, Part(1, cond=1.0)], "series", name)


def make_module() -> dict:
    cells = [make_cell(IL_SHADED if k == SHADED else IL_FULL, f"cell{k}") for k in range(60)]
    strings = [combine(cells[20 * s : 20 * s + 20], "series", f"string{s}") for s in range(3)]
    bypasses = [Part(3, f"bypass{s}", I0=1e-9, n=1.0) for s in range(3)]
    substrings = [combine([strings[s], bypasses[s]], "parallel", f"substring{s}") for s in range(3)]
    root = combine(substrings, "series", "module")
    return dict(root=root, cells=cells, strings=strings, bypasses=bypasses, substrings=substrings)


def walk(c: Part) -> Iterator[Part]:
    yield c
    for child in c.subgroups:
        yield from walk(child)


def curve_current(c: Part, V: float) -> float:
    """I(V) from the component's stored samples, extended by its own end slopes."""
    x, y = c.IV_V, c.IV_I
    if V < x[0]:
        assert c.extrapolation_allowed[0]
        return y[0] + c.extrapolation_dI_dV[0] * (V - x[0])
    if V > x[-1]:
        assert c.extrapolation_allowed[1]
        return y[-1] + c.extrapolation_dI_dV[1] * (V - x[-1])
    return float(np.interp(V, x, y))


@pytest.fixture
def module():
    parts = make_module()
    heap = IV_Job_Heap(parts["root"])
    assert len(heap.components) == 1 + 3 + 3 * 2 + 60 * 2 + 60 * 5
    assert heap.run_IV() is True
    parts["heap"] = heap
    return parts


def test_every_component_gets_a_monotonic_curve(module):
    for c in walk(module["root"]):
        V, I = c.IV_V, c.IV_I
        assert V is not None and len(V) == len(I) >= 1
        assert np.all(np.diff(V) >= 0.0)
        # Current rises with voltage, but for the forward diodes' cut-off 10 V below their shift,
        # where the law drops from -I0 to exactly 0.
        assert np.all(np.diff(I) >= -1e-9)
    # Short circuit: a generator, limited by its best substrings, delivers about IL.
    assert curve_current(module["root"], 0.0) == pytest.approx(-IL_FULL, rel=0.01)


@pytest.mark.parametrize("V", [0.0, 5.0, 10.0, 20.0, 25.0, 30.0, 38.0])
def test_circuit_laws_hold_at_every_operating_point(module, V):
    root = module["root"]
    module["heap"].set_operating_point(V=V)
    assert root.operating_point[0] == V
    assert root.operating_point[1] == pytest.approx(curve_current(root, V), abs=CURRENT_TOL)

    for g in walk(root):
        Vg, Ig = g.operating_point
        assert Vg is not None and Ig is not None
        # Each component sits on its own curve.
        assert curve_current(g, Vg) == pytest.approx(Ig, abs=CURRENT_TOL)
        if g._type_number < 5:
            continue
        members = [c.operating_point for c in g.subgroups]
        if g.connection == "series":
            assert all(m[1] == Ig for m in members)  # one current
            assert sum(m[0] for m in members) == pytest.approx(Vg, abs=VOLTAGE_TOL)
        else:
            assert all(m[0] == Vg for m in members)  # one voltage
            assert sum(m[1] for m in members) == pytest.approx(Ig, abs=CURRENT_TOL)

    for string, substring in zip(module["strings"], module["substrings"]):
        cell_sum = sum(c.operating_point[0] for c in string.subgroups)
        assert cell_sum == pytest.approx(substring.operating_point[0], abs=VOLTAGE_TOL)


@pytest.mark.parametrize("V", [0.0, 10.0, 20.0])
def test_shaded_cell_drives_its_bypass_diode_into_conduction(module, V):
    module["heap"].set_operating_point(V=V)
    cells, bypasses, substrings = module["cells"], module["bypasses"], module["substrings"]
    I_module = module["root"].operating_point[1]
    assert I_module < -IL_SHADED  # more current than the shaded cell generates
    # The shaded cell is driven into reverse bias and its substring below zero volts ...
    assert cells[SHADED].operating_point[0] < -1.0
    assert substrings[0].operating_point[0] < -0.3
    assert all(c.operating_point[0] > 0.3 for k, c in enumerate(cells[:20]) if k != SHADED)
    # ... so its bypass diode carries a real share of the module current; the others do not.
    assert bypasses[0].operating_point[1] < -0.1 * IL_FULL
    for b in bypasses[1:]:
        assert abs(b.operating_point[1]) < 1e-9


def test_bypass_stays_off_below_the_shaded_current(module):
    module["heap"].set_operating_point(I=-0.5 * IL_SHADED)
    assert module["root"].operating_point[0] > 30.0
    for b, s in zip(module["bypasses"], module["substrings"]):
        assert abs(b.operating_point[1]) < 1e-9 and s.operating_point[0] > 0.0


def test_operating_point_set_by_current(module):
    root = module["root"]
    module["heap"].set_operating_point(I=-0.02)
    V = root.operating_point[0]
    assert curve_current(root, V) == pytest.approx(-0.02, abs=CURRENT_TOL)
    assert all(s.operating_point[1] == -0.02 for s in module["substrings"])


def test_refinement_and_diagnostics(module):
    heap, root = module["heap"], module["root"]
    heap.set_operating_point(V=25.0)
    assert heap.calc_Kirchoff_law_errors() is None  # not refined yet
    window = (24.5, 25.5)
    before = np.count_nonzero((root.IV_V > window[0]) & (root.IV_V < window[1]))
    heap.refine_IV()
    after = np.count_nonzero((root.IV_V > window[0]) & (root.IV_V < window[1]))
    assert after > before  # extra samples around the operating point
    heap.set_operating_point(V=25.0)
    root.refined_IV = True

    worst_V, worst_I = heap.calc_Kirchoff_law_errors()
    assert 0.0 <= worst_V < VOLTAGE_TOL
    assert 0.0 < worst_I < CURRENT_TOL  # series strings: 20 bottom-up currents, nearly one

    V_root, I_root = root.IV_V.copy(), root.IV_I.copy()
    heap.calc_uncertainty()
    np.testing.assert_array_equal(root.IV_V, V_root)
    np.testing.assert_array_equal(root.IV_I, I_root)
    assert not hasattr(root, "IV_V_temp") and heap.timers["bounds"] > 0.0

    # The bounds bracket the root's curve: at a given current the upper curve lies at or
    # right of it, the lower curve at or left of it (to rounding), and they do differ.
    lo = max(I_root[0], root.IV_I_upper[0], root.IV_I_lower[0])
    hi = min(I_root[-1], root.IV_I_upper[-1], root.IV_I_lower[-1])
    currents = np.linspace(lo, hi, 2001)[1:-1]
    V_mid = np.interp(currents, I_root, V_root)
    V_up = np.interp(currents, root.IV_I_upper, root.IV_V_upper)
    V_low = np.interp(currents, root.IV_I_lower, root.IV_V_lower)
    slack = 1e-9 * np.max(np.abs(V_root))
    assert np.all(V_up >= V_mid - slack)
    assert np.all(V_low <= V_mid + slack)
    assert np.max(V_up - V_low) > 1e-6


class HostResistor(Part):
    """A resistor whose curve and operating point the host computes itself (type -1)."""

    def __init__(self, R: float) -> None:
        super().__init__(-1, "host")
        self.R = R
        self.extrapolation_allowed = [True, True]
        self.extrapolation_dI_dV = [1.0 / R, 1.0 / R]
        self.received: list = []

    def get_V_range(self) -> np.ndarray:
        return np.linspace(-1.0, 1.0, 11)

    def calc_I(self, V: np.ndarray) -> np.ndarray:
        return V / self.R

    def set_operating_point(self, V=None, I=None) -> None:
        self.received.append((V, I))


def test_host_computed_component_with_the_kernel():
    host = HostResistor(2.0)
    branch = combine([host, Part(1, cond=1.0)], "series")  # 2 ohm + 1 ohm
    root = combine([branch, Part(1, cond=0.5)], "parallel")  # with 2 ohm: 6/5 ohm
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    assert curve_current(root, 0.9) == pytest.approx(0.9 * 5.0 / 6.0)
    heap.set_operating_point(V=0.9)
    assert root.operating_point[1] == pytest.approx(0.75)
    assert branch.operating_point == pytest.approx([0.9, 0.3])
    assert host.received == [(None, pytest.approx(0.3))]


def test_kernel_status_codes():
    bad = combine([Part(1, cond=1.0), Part(0, IL=float("nan"))], "parallel")
    with pytest.raises(FloatingPointError) as info:
        IV_Job_Heap(bad).run_IV()
    assert str(info.value) == "Non-finite (NaN/Inf) detected in circuit element parameters"
    empty = combine([Part(1, cond=1.0), combine([], "series")], "parallel")
    assert IV_Job_Heap(empty).run_IV() is False
