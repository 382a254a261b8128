"""Operating points of photon-coupled series groups (tandem cells), checked against an independent
solution of the coupled junction equations.

The tandem below is a cell group of area A (cm²) holding, per unit area, a bottom junction, a top
junction and a series resistance. The top junction's radiative recombination is split into a
coupled and an uncoupled diode; the coupled one is listed in ``photon_coupling_diodes``, so a
share s of the top cell's radiative current is generated again in the bottom junction:

    J = J_top(V_top) = J_bottom(V_bottom) - s·J_rad(V_top),   V = V_bottom + V_top + J·Rs
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from Orrelum import simulation
from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    Resistor,
)

VT = 0.025693
AREA = 100.0
RS = 0.5  # Ω·cm²
RSH = 1e4  # Ω·cm²
JSC = 0.020  # A/cm², both junctions (current matched)
BOTTOM_J0 = 1e-13
TOP_J0 = 1e-22
TOP_JRAD = 1e-21


def junction_law(V: float, J0: float) -> float:
    return -JSC + J0 * math.expm1(V / VT) + V / RSH


def junction(J0: float, name: str, *, J_rad: float = 0.0, share: float = 0.0) -> CellGroup:
    kids = [
        CurrentSource(JSC, name="light"),
        ForwardDiode(J0, 1.0, VT=VT, name="D1"),
        Resistor(R=RSH, name="shunt"),
    ]
    coupled = None
    if J_rad:
        emitter = ForwardDiode(J_rad * share, 1.0, VT=VT, name="radiative, coupled")
        kids += [emitter, ForwardDiode(J_rad * (1.0 - share), 1.0, VT=VT, name="radiative")]
        coupled = [emitter]
    return CellGroup(kids, "parallel", area=1.0, photon_coupling_diodes=coupled, name=name)


def tandem(share: float, *, bottom=None) -> CellGroup:
    bottom = bottom if bottom is not None else junction(BOTTOM_J0, "bottom")
    top = junction(TOP_J0, "top", J_rad=TOP_JRAD, share=share)
    return CellGroup([bottom, top, Resistor(R=RS, name="Rs")], "series", area=AREA, name="tandem")


def bisect(f, lo: float, hi: float) -> float:
    f_lo = f(lo)
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        f_mid = f(mid)
        if (f_mid < 0.0) == (f_lo < 0.0):
            lo, f_lo = mid, f_mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def junction_voltages(J: float, share: float) -> tuple[float, float]:
    """Bottom and top junction voltages (V) at the terminal current density J (A/cm²)."""
    V_top = bisect(lambda v: junction_law(v, TOP_J0 + TOP_JRAD) - J, -50.0, 3.0)
    J_coupled = share * TOP_JRAD * math.expm1(V_top / VT)
    V_bottom = bisect(lambda v: junction_law(v, BOTTOM_J0) - (J + J_coupled), -50.0, 3.0)
    return V_bottom, V_top


def exact(V: float, share: float) -> tuple[float, float, float]:
    """Terminal current (A) and the bottom and top junction voltages (V) at terminal voltage V."""
    J = bisect(lambda J: sum(junction_voltages(J, share)) + J * RS - V, -0.0205, 0.5)
    return (J * AREA, *junction_voltages(J, share))


SHARES = [0.0, 0.3, 0.6, 0.9]
# Kirchhoff's voltage law holds to the accuracy of the sampled curves; without the coupled walk
# the sum misses by up to 15 mV at 1.8 V.
KVL_TOL = 5e-5
VOLTAGES = [-0.5, 0.0, 1.0, 1.6, 1.8]


@pytest.fixture(scope="module", params=SHARES, ids=lambda s: f"share{s}")
def computed(request):
    t = tandem(request.param)
    simulation.compute_IV(t)
    return request.param, t


@pytest.mark.parametrize("V", VOLTAGES)
def test_coupled_operating_point_matches_the_coupled_junction_equations(computed, V):
    share, t = computed
    simulation.set_operating_point(t, V=V)
    bottom, top, rs = t.subgroups
    # Kirchhoff's voltage law to interpolation accuracy.
    assert bottom.V + top.V + rs.V == pytest.approx(V, abs=KVL_TOL)
    I, V_bottom, V_top = exact(V, share)
    assert t.I == pytest.approx(I, abs=2e-3)  # 0.1 % of Isc
    assert bottom.V == pytest.approx(V_bottom, abs=2e-4)
    assert top.V == pytest.approx(V_top, abs=2e-4)
    # The coupled child stores the current its own curve carries: the group's current per unit
    # area plus the coupled current (read off the sampled coupling diode), which the elements
    # below it add up to.
    assert bottom.I == pytest.approx(t.I / AREA + bottom.coupled_I, rel=1e-12, abs=1e-15)
    J_coupled = share * TOP_JRAD * math.expm1(top.V / VT)
    assert bottom.coupled_I == pytest.approx(J_coupled, rel=2e-2, abs=1e-12)
    assert sum(k.I for k in bottom.subgroups) == pytest.approx(bottom.I, abs=2e-3 * JSC)
    assert top.I == rs.I == pytest.approx(t.I / AREA)


@pytest.mark.parametrize("I", [-1.9, -1.0, 0.0])
def test_known_terminal_current_walks_the_coupled_children_too(computed, I):
    share, t = computed
    simulation.set_operating_point(t, I=I)
    bottom, top, rs = t.subgroups
    assert bottom.V + top.V + rs.V == pytest.approx(t.V, abs=KVL_TOL)
    J = I / AREA
    V_bottom, V_top = junction_voltages(J, share)
    assert t.V == pytest.approx(V_bottom + V_top + J * RS, abs=2e-4)
    assert bottom.V == pytest.approx(V_bottom, abs=2e-4)


def bottom_law(V: np.ndarray) -> np.ndarray:
    return -JSC + BOTTOM_J0 * np.expm1(V / VT) + V / RSH


@pytest.mark.parametrize("share", [0.0, 0.9])
def test_host_computed_child_receives_the_shifted_current(share):
    custom = CustomElement(bottom_law, V_grid=(-1.0, 0.75, 3501), name="bottom")
    t = tandem(share, bottom=custom)
    simulation.compute_IV(t)
    for V in (1.0, 1.7):
        simulation.set_operating_point(t, V=V)
        _, top, rs = t.subgroups
        assert custom.V + top.V + rs.V == pytest.approx(V, abs=KVL_TOL)
        assert custom.I == pytest.approx(t.I / AREA + custom.coupled_I, rel=1e-12)
        assert (custom.coupled_I > 1e-3) == (share > 0 and V > 1.5)
        assert custom.V == pytest.approx(exact(V, share)[1], abs=2e-4)


def test_terminal_power_of_a_coupled_child_excludes_the_coupled_current():
    t = tandem(0.9)
    simulation.compute_IV(t)
    simulation.set_operating_point(t, V=1.8)
    bottom, top, rs = t.subgroups
    # Per unit area every child carries the terminal current; the powers add up to the group's.
    assert bottom.terminal_I == pytest.approx(t.I / AREA, rel=1e-9)
    assert (bottom.power + top.power + rs.power) * AREA == pytest.approx(t.power, rel=1e-5)
    assert top.coupled_I == 0.0 and rs.coupled_I == 0.0 and t.coupled_I == 0.0


def test_uncoupled_series_group_hands_down_the_same_current_to_every_child():
    t = tandem(0.0)
    t.subgroups[1].photon_coupling_diodes = None
    simulation.compute_IV(t)
    simulation.set_operating_point(t, V=1.2)
    assert {k.I for k in t.subgroups} == {t.I / AREA}


@pytest.mark.parametrize("V", [0.3, 1.2])
def test_cell_group_without_area_counts_as_area_one(V):
    """A cell group whose area is None is combined, operated and coupled with area 1.0."""
    reference, no_area = tandem(0.5), tandem(0.5)
    for t in (reference, no_area):
        t.area = 1.0
    no_area.area = None
    no_area.subgroups[1].area = None  # the emitter: its coupling scale
    for t in (reference, no_area):
        simulation.compute_IV(t)
        simulation.set_operating_point(t, V=V)
    np.testing.assert_array_equal(no_area.IV_I, reference.IV_I)
    assert [k.operating_point for k in no_area.walk()] == [
        k.operating_point for k in reference.walk()
    ]


def test_host_computed_child_of_a_cell_without_area():
    custom = CustomElement(lambda V: V / 2.0, V_grid=(-2.0, 2.0, 5), name="custom")
    cell = CellGroup([custom, Resistor(R=1.0)], "series", area=1.0)
    cell.area = None
    simulation.compute_IV(cell)
    simulation.set_operating_point(cell, V=1.5)
    assert custom.I == pytest.approx(0.5) and custom.V == pytest.approx(1.0)


def test_coupled_group_inside_a_string():
    """Two tandems in series: the coupling stays inside each tandem."""
    a, b = tandem(0.9), tandem(0.9)
    a.name, b.name = "a", "b"
    string = CircuitGroup([a, b], "series", name="string")
    simulation.compute_IV(string)
    simulation.set_operating_point(string, V=3.4)
    assert a.V + b.V == pytest.approx(3.4, abs=KVL_TOL)
    for t in (a, b):
        assert t.I == string.I
        assert sum(k.V for k in t.subgroups) == pytest.approx(t.V, abs=KVL_TOL)


def test_refined_maximum_power_point_keeps_the_coupled_voltages_adding_up():
    t = tandem(0.9)
    fom = simulation.set_operating_point_at_mpp(t)
    assert t.V == pytest.approx(fom.Vmp)
    assert sum(k.V for k in t.subgroups) == pytest.approx(t.V, abs=KVL_TOL)
    I, V_bottom, V_top = exact(t.V, 0.9)
    assert t.I == pytest.approx(I, abs=2e-3)
