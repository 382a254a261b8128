"""The friendly layer end to end, on the compiled core."""

import math
import pickle

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.analysis import figures_of_merit
from Orrelum.components import CircuitGroup, CurrentSource, CustomElement, ForwardDiode, Resistor


def _cell_current(V, p=devices.PERC, irradiance=1.0):
    """Terminal current (passive convention, A) of the two-diode cell at V, by bisection
    on the junction voltage: the independent reference for one cell."""
    VT = 1.380649e-23 * 298.15 / 1.602176634e-19  # the parameters hold at 25 °C
    A = p.area

    def J(Vj):
        return (
            p.J01 * math.expm1(Vj / VT)
            + p.J02 * math.expm1(Vj / (2 * VT))
            + Vj / p.Rsh
            - p.Jsc * irradiance
            - p.J_breakdown
            * math.exp((-Vj - p.V_breakdown) / (p.n_breakdown * VT))
            * (-Vj - p.V_breakdown >= -10)
        )

    lo, hi = -20.0, 1.5
    for _ in range(200):  # V = Vj + J(Vj)·Rs is increasing in Vj
        mid = 0.5 * (lo + hi)
        if mid + J(mid) * p.Rs < V:
            lo = mid
        else:
            hi = mid
    return J(0.5 * (lo + hi)) * A


def test_one_cell_agrees_with_the_two_diode_equation():
    cell = devices.solar_cell()
    curve = simulation.compute_IV(cell)
    fom = curve.figures_of_merit()
    Vq = np.linspace(-0.5, 0.72, 60)
    ref = np.array([_cell_current(v) for v in Vq])
    ours = np.interp(Vq, curve.V, curve.I)
    Isc = -_cell_current(0.0)
    assert np.max(np.abs(ours - ref)) < 2e-3 * Isc
    dense = np.linspace(-0.1, 0.75, 4001)
    ref_fom = figures_of_merit(dense, np.array([_cell_current(v) for v in dense]))
    assert fom.Isc == pytest.approx(ref_fom.Isc, rel=1e-4)
    assert fom.Voc == pytest.approx(ref_fom.Voc, rel=1e-4)
    assert fom.Pmp == pytest.approx(ref_fom.Pmp, rel=1e-3)
    assert fom.Voc == pytest.approx(devices.expected_Voc(), rel=2e-3)


@pytest.fixture(scope="module")
def shaded_module():
    mod = devices.shaded_module_demo()
    simulation.compute_IV(mod)
    return mod


def test_shaded_module_at_its_maximum_power_point(shaded_module):
    mod = shaded_module
    fom = simulation.set_operating_point_at_mpp(mod)
    assert mod.V == pytest.approx(fom.Vmp)
    # Kirchhoff at the operating point: substring voltages add up to the module's.
    assert sum(s.V for s in mod.subgroups) == pytest.approx(mod.V, abs=1e-6)
    bypass = simulation.bypass_diodes(mod)
    assert [b.conducting for b in bypass] == [True, False, False]
    hot = simulation.hot_spots(mod)
    assert hot[0].cell.name == "cell 1.6" and hot[0].V < -5.0
    assert hot[0].power_W == pytest.approx(hot[0].V * hot[0].I)
    for b in bypass:  # the diode sits on its own law
        d = b.diode
        assert d.I == pytest.approx(float(d.current(d.V)), rel=1e-3, abs=1e-6)


def test_kirchhoff_errors_are_small_on_a_refined_plateau(shaded_module):
    # Away from the steps where a bypass diode turns on, series siblings carry
    # one current once the curves are refined around the operating point.
    # (The voltage spread is not a measure here: a blocking bypass diode
    # carries zero current over a whole range of voltages, so the voltage read
    # off its curve at that current is not its terminal voltage.)
    mod = shaded_module
    simulation.set_operating_point(mod, V=15.0)
    simulation.refine_IV(mod)
    err_V, err_I = simulation.kirchhoff_errors(mod)
    fom = simulation.curve_of(mod).figures_of_merit()
    assert err_I < 1e-3 * fom.Isc
    assert err_V >= 0.0


def test_operating_point_by_current_and_by_voltage_agree(shaded_module):
    mod = shaded_module
    simulation.set_operating_point(mod, V=5.0)
    I5 = mod.I
    simulation.set_operating_point(mod, I=I5)
    assert mod.V == pytest.approx(5.0, abs=1e-3)


def test_uncertainty_band_brackets_the_curve(shaded_module):
    mod = shaded_module
    curve = simulation.curve_of(mod)
    sub_before = simulation.curve_of(mod.subgroups[0])
    band = simulation.uncertainty_band(mod)
    Vq = np.linspace(0.0, curve.figures_of_merit().Voc * 0.99, 300)
    up = np.interp(Vq, band.upper.V, band.upper.I)
    lo = np.interp(Vq, band.lower.V, band.lower.I)
    mid = np.interp(Vq, curve.V, curve.I)
    tol = 1e-9 * np.max(np.abs(mid))
    # "upper" bounds the power delivered: more current delivered (more negative
    # in the passive convention) at every voltage.
    assert np.all(up <= mid + tol) and np.all(lo >= mid - tol)
    assert np.any(up < mid - 1e3 * tol)
    # the normal curves are restored afterwards, down to the cells
    np.testing.assert_allclose(simulation.curve_of(mod).V, curve.V, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(simulation.curve_of(mod).I, curve.I, rtol=1e-12)
    sub = mod.subgroups[0]
    np.testing.assert_allclose(simulation.curve_of(sub).I, sub_before.I, rtol=1e-12)


def test_custom_element_law_in_a_circuit():
    # A user's linear law I = V/10 - 0.5 in series with a 10 ohm resistor:
    # the pair is I = V/20 - 0.25.
    custom = CustomElement(lambda V: V / 10 - 0.5, V_grid=(-10.0, 10.0, 41), name="mine")
    root = CircuitGroup([custom, Resistor(R=10.0)], "series")
    curve = simulation.compute_IV(root)
    Vq = np.linspace(-5, 5, 11)
    np.testing.assert_allclose(np.interp(Vq, curve.V, curve.I), Vq / 20 - 0.25, atol=1e-9)
    simulation.set_operating_point(root, V=2.0)
    assert custom.operating_point == pytest.approx([(2.0 / 20 - 0.25 + 0.5) * 10, 2.0 / 20 - 0.25])


def test_disjoint_series_members_raise_a_clear_error():
    # Two current sources in series cannot carry one current.
    root = CircuitGroup([CurrentSource(1.0), CurrentSource(2.0)], "series")
    with pytest.raises(simulation.SimulationError, match="do not overlap"):
        simulation.compute_IV(root)


def test_non_finite_parameter_changed_after_construction():
    d = ForwardDiode(1e-12)
    root = CircuitGroup([d, CurrentSource(1.0)], "parallel")
    d.I0 = float("nan")
    with pytest.raises(FloatingPointError):
        simulation.compute_IV(root)


def test_a_circuit_travels_without_its_heap():
    cell = devices.solar_cell()
    first = simulation.compute_IV(cell)
    clone = pickle.loads(pickle.dumps(cell))
    assert clone.__dict__.get("_job_heap") is None
    again = simulation.compute_IV(clone, force=True)
    np.testing.assert_array_equal(first.V, again.V)
    np.testing.assert_array_equal(first.I, again.I)


def test_errors_before_anything_is_computed():
    cell = devices.solar_cell()
    with pytest.raises(simulation.SimulationError, match="no IV curve"):
        simulation.curve_of(cell)
    with pytest.raises(simulation.SimulationError, match="operating point"):
        simulation.refine_IV(cell)
    with pytest.raises(TypeError, match="V or the terminal current I"):
        simulation.set_operating_point(cell)
