"""kirchhoff_report: worst voltage-law violation over series groups and worst current-law violation
over parallel groups, at the operating points themselves; the bypass report's names."""

from __future__ import annotations

import pytest
from test_photon_coupling import tandem

from Orrelum import devices, simulation
from Orrelum.components import CellGroup, CircuitGroup, CurrentSource, Resistor, ReverseDiode


def resistor_cell(area: float = 10.0) -> CellGroup:
    """A cell of area 10 cm²: a parallel pair of conductances per cm² in series with a resistor."""
    pair = CircuitGroup(
        [Resistor(0.2, name="g1"), Resistor(0.3, name="g2")], "parallel", name="pair"
    )
    return CellGroup([pair, Resistor(R=2.0, name="Rs")], "series", area=area, name="cell")


def test_exact_circuit_satisfies_both_laws():
    cell = resistor_cell()
    simulation.set_operating_point(cell, V=3.0)
    report = simulation.kirchhoff_report(cell)
    assert report.V_error == pytest.approx(0.0, abs=1e-12) and report.V_where == "cell"
    assert report.I_error == pytest.approx(0.0, abs=1e-12) and report.I_where == "pair"
    assert report.V_group is cell and report.I_group is cell.subgroups[0]


@pytest.mark.parametrize(
    "break_it, V_error, I_error, where",
    [
        # a voltage 10 mV off in the series group
        (
            lambda c: c.subgroups[1].operating_point.__setitem__(0, c.subgroups[1].V + 0.01),
            0.01,
            0.0,
            ("cell", None),
        ),
        # 1e-4 A/cm² too much in one conductance of the 10 cm² cell: 1 mA
        (
            lambda c: (
                c.subgroups[0]
                .subgroups[1]
                .operating_point.__setitem__(1, c.subgroups[0].subgroups[1].I + 1e-4)
            ),
            0.0,
            1e-3,
            (None, "pair"),
        ),
    ],
    ids=["series-voltage", "parallel-current-in-amperes"],
)
def test_violations_are_reported_in_volts_and_amperes_with_their_group(
    break_it, V_error, I_error, where
):
    cell = resistor_cell()
    simulation.set_operating_point(cell, V=3.0)
    break_it(cell)
    report = simulation.kirchhoff_report(cell)
    assert report.V_error == pytest.approx(V_error, abs=1e-12)
    assert report.I_error == pytest.approx(I_error, rel=1e-9, abs=1e-12)
    if where[0]:
        assert report.V_where == where[0]
    if where[1]:
        assert report.I_where == where[1]


def test_photon_coupled_tandem_adds_up():
    t = tandem(0.9)
    simulation.compute_IV(t)
    simulation.set_operating_point(t, V=1.8)
    report = simulation.kirchhoff_report(t)
    assert report.V_error < 5e-5
    # The coupled subcell's current is its curve's, which its elements add up to (to the accuracy
    # of its sampled curve); the coupled current does not count as a violation.
    assert report.I_error < 1e-2 * abs(t.I)
    t.subgroups[0].operating_point[0] -= 0.015  # the error of a walk that ignores the coupling
    assert simulation.kirchhoff_report(t).V_error == pytest.approx(0.015, abs=5e-5)


def test_needs_operating_points():
    cell = resistor_cell()
    simulation.compute_IV(cell)
    with pytest.raises(simulation.SimulationError, match="set_operating_point"):
        simulation.kirchhoff_report(cell)


def test_a_lone_element_has_nothing_to_check():
    r = Resistor(2.0)
    simulation.set_operating_point(r, V=1.0)
    assert simulation.kirchhoff_report(r) == simulation.KirchhoffReport(0.0, "", 0.0, "")


# --- bypass report names ------------------------------------------------------------------------


def test_bypass_diodes_are_named_by_what_they_protect():
    s = devices.string(2, cells_per_substring=2, substrings=2)
    simulation.compute_IV(s)
    simulation.set_operating_point(s, V=1.0)
    assert [b.path for b in simulation.bypass_diodes(s)] == [
        "module 1, substring 1",
        "module 1, substring 2",
        "module 2, substring 1",
        "module 2, substring 2",
    ]
    module = s.subgroups[1]
    assert [b.path for b in simulation.bypass_diodes(module)] == ["substring 1", "substring 2"]


def test_bypass_tagged_directly_beside_cells_is_named_by_its_group():
    cells = [devices.solar_cell(name=f"c{k}") for k in range(2)]
    chain = CircuitGroup(cells, "series")
    bypass = ReverseDiode(1e-5, 1.2, 0.0, tag="bypass", max_I=30.0)
    saturation = CurrentSource(-1e-5)
    sub = CircuitGroup([chain, bypass, saturation], "parallel", name="sub A")
    root = CircuitGroup([sub], "series", name="panel")
    simulation.compute_IV(root)
    simulation.set_operating_point(root, V=0.5)
    assert [b.path for b in simulation.bypass_diodes(root)] == ["sub A"]
    assert [b.path for b in simulation.bypass_diodes(sub)] == ["sub A"]
