"""Cells at the edges of their laws: single-diode modules as one cell, absent diodes,
cells of high ideality, Bishop's breakdown, the digits of the maximum power point after a
refinement, and operating points beyond the computed curve. References: pvlib's own
solutions of the same laws (v_from_i, singlediode, bishop88) where pvlib is installed, the
laws themselves where not."""

from __future__ import annotations

import functools
import math
import os
import warnings

import numpy as np
import pytest

from Orrelum import curvecore, devices, simulation
from Orrelum.components import CellElement, CircuitGroup, ForwardDiode, Resistor, ReverseDiode
from Orrelum.devices import CellParameters
from Orrelum.pvlib_bridge import cell_from_single_diode, single_diode_cell

FORMS = [pytest.param(False, id="cell element"), pytest.param(True, id="tree")]

try:  # pvlib imports pandas, whose import-time allocations LeakSanitizer reports at exit
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        raise ImportError
    import pvlib
except ImportError:
    pvlib = None
needs_pvlib = pytest.mark.skipif(pvlib is None, reason="pvlib is not installed")

# Five single-diode parameters (pvlib's I_L, I_0, R_s, R_sh, nNsVth) and N_s.
MODULE_AS_ONE_CELL = (1.2, 6e-10, 10.0, 500.0, 4.06, 1)
SIXTY_CELLS = (9.0, 2e-10, 0.3, 400.0, 1.6, 60)
BISHOP = {
    "breakdown": "bishop",
    "breakdown_factor": 2e-3,
    "breakdown_voltage": -15.0,
    "breakdown_exp": 3.28,
}


def chain(params, detailed: bool, **breakdown):
    """The N_s cells of a single-diode law in series (no bypass diode)."""
    cell = cell_from_single_diode(*params, **breakdown)
    Ns = params[-1]
    if Ns == 1:
        return single_diode_cell(cell, detailed=detailed)
    return devices.module(
        cell, cells_per_substring=Ns, substrings=1, bypass=False, detailed=detailed
    )


def pvlib_figures(params, **breakdown):
    """Isc, Voc, Pmp, Vmp, Imp of pvlib's solution of the same law."""
    p = params[:5]
    if breakdown.get("breakdown") == "bishop":
        kw = {k: v for k, v in breakdown.items() if k != "breakdown"}
        i_mp, v_mp, p_mp = pvlib.singlediode.bishop88_mpp(*p, **kw)
        v_oc = pvlib.singlediode.bishop88_v_from_i(0.0, *p, **kw)
        i_sc = pvlib.singlediode.bishop88_i_from_v(0.0, *p, **kw)
        return float(i_sc), float(v_oc), float(p_mp), float(v_mp), float(i_mp)
    r = pvlib.pvsystem.singlediode(*p, method="newton")
    return tuple(float(r[k]) for k in ("i_sc", "v_oc", "p_mp", "v_mp", "i_mp"))


SINGLE_DIODE_CASES = [
    pytest.param(MODULE_AS_ONE_CELL, {}, id="module law as one cell"),
    pytest.param(MODULE_AS_ONE_CELL, {"breakdown": "none"}, id="one cell, no breakdown"),
    pytest.param(SIXTY_CELLS, {}, id="60 cells"),
    pytest.param(SIXTY_CELLS, BISHOP, id="60 cells, Bishop"),
    pytest.param(MODULE_AS_ONE_CELL, BISHOP, id="one cell, Bishop"),
]


@needs_pvlib
@pytest.mark.parametrize("detailed", FORMS)
@pytest.mark.parametrize("params, breakdown", SINGLE_DIODE_CASES)
def test_single_diode_laws_against_pvlib(params, breakdown, detailed):
    """Voc, Isc and Pmp of the first curve within 2e-4 of pvlib; after a refinement at the
    maximum power point Vmp, Imp and Pmp within 1e-4 (the first curve's Vmp is only as good
    as its samples: off by up to 4e-3). The tree's refinement window stays the junction
    group's few millivolts, narrow for a module's law in one cell: only its Pmp is held to 1e-4."""
    if detailed and breakdown.get("breakdown") == "bishop":
        with pytest.raises(ValueError, match="cell element only"):
            chain(params, detailed, **breakdown)
        return
    root = chain(params, detailed, **breakdown)
    Isc, Voc, Pmp, Vmp, Imp = pvlib_figures(params, **breakdown)
    first = simulation.compute_IV(root).figures_of_merit()
    assert (first.Isc, first.Voc, first.Pmp) == pytest.approx((Isc, Voc, Pmp), rel=2e-4)
    done = simulation.operate(root, "mpp", refine=True)
    if detailed and params[-1] == 1:
        assert done.fom.Pmp == pytest.approx(Pmp, rel=1e-4)
    else:
        assert (done.fom.Vmp, done.fom.Imp, done.fom.Pmp) == pytest.approx(
            (Vmp, Imp, Pmp), rel=1e-4
        )


@needs_pvlib
@pytest.mark.parametrize("detailed", FORMS)
def test_module_law_as_one_cell_opens_where_pvlib_does(detailed):
    """pvlib's v_from_i gives 86.320 V at I = 0; the curve runs on beyond it (the absent
    second diode's default span once ended it at 10 V)."""
    root = chain(MODULE_AS_ONE_CELL, detailed)
    curve = simulation.compute_IV(root)
    assert curve.I[-1] > 0.0 and curve.V[-1] > 90.0
    with warnings.catch_warnings():
        warnings.simplefilter("error", simulation.ExtrapolationWarning)
        simulation.set_operating_point(root, I=0.0)
    ref = pvlib.pvsystem.v_from_i(0.0, *MODULE_AS_ONE_CELL[:5])
    assert ref == pytest.approx(86.320, abs=1e-3)
    assert root.V == pytest.approx(ref, rel=1e-4)


@needs_pvlib
def test_bishop_breakdown_follows_bishop88_in_reverse_bias():
    """Bishop's branch of a cell is pvlib's: the current at the diode voltages bishop88 samples,
    down to near the pole, and the module's breakdown voltage shared by its cells."""
    params = SIXTY_CELLS
    kw = {k: v for k, v in BISHOP.items() if k != "breakdown"}
    root = chain(params, False, **BISHOP)
    curve = simulation.compute_IV(root)
    vd = np.linspace(-14.0, 0.5, 30)  # module-level diode voltages, above the pole at -15 V
    I_ref, V_ref, _ = pvlib.singlediode.bishop88(vd, *params[:5], **kw)
    I_ours = np.interp(V_ref, curve.V, curve.I)
    # pvlib's current is the delivered one; ours passive.
    np.testing.assert_allclose(-I_ours, I_ref, rtol=2e-4, atol=2e-4 * params[0])
    cell = simulation.cells(root)[0]
    assert (cell.breakdown, cell.V_br, cell.a, cell.m) == ("bishop", -15.0 / 60, 2e-3, 3.28)


@pytest.mark.parametrize("detailed", FORMS)
@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param({"J02": 0.0, "n1": 20.0}, id="ideality 20, no second diode"),
        pytest.param({"J02": 0.0}, id="no second diode"),
        pytest.param({"J01": 0.0, "n2": 2.0}, id="no first diode"),
        pytest.param({}, id="both diodes"),
    ],
)
def test_cells_open_where_their_law_does(overrides, detailed):
    """Voc from the law itself (expected_Voc) within 1e-4, and the curve reaches beyond it."""
    params = CellParameters(**overrides)
    cell = devices.solar_cell(params, detailed=detailed)
    curve = simulation.compute_IV(cell)
    fom = curve.figures_of_merit()
    assert fom.Voc == pytest.approx(devices.expected_Voc(params), rel=1e-4)
    assert curve.V[-1] > 1.05 * fom.Voc
    if detailed:  # the tree leaves absent diodes out
        names = [c.name for c in cell.subgroups[0].subgroups]
        assert ("D1" in names, "D2" in names) == (params.J01 > 0.0, params.J02 > 0.0)


def test_an_absent_element_carries_nothing_anywhere():
    """A saturation current of 0 gives 0 A at every voltage, also where the exponential of its
    ideality overflows, in the core's curve and the host's law."""
    cell = CellElement(1.0, 1e-9, 0.0, n1=1.5, n2=0.5, VT=0.0257, G_sh=1e-3, I0_breakdown=0.0)
    curve = simulation.compute_IV(cell)
    assert np.all(np.isfinite(curve.I)) and curve.I[-1] > 0.0
    Vj = np.array([-30.0, 0.0, 2.0, 5.0])
    branches = cell.branch_currents(Vj)
    assert np.all(branches["diode2"] == 0.0) and np.all(branches["breakdown"] == 0.0)
    np.testing.assert_allclose(
        np.interp(0.3, curve.V, curve.I), cell.junction_current(0.3), rtol=1e-3
    )


@pytest.mark.parametrize(
    "params, irradiance, Voc",
    [
        (devices.PERC, 1.0, 0.6857),
        (CellParameters(J02=0.0, n1=20.0), 1.0, 13.6795),
        (CellParameters(J01=1e-30, J02=0.0, n1=1.0), 1.0, 1.6924),
        (devices.PERC, 0.0, 0.0),
    ],
)
def test_expected_Voc_finds_the_root_wherever_it_lies(params, irradiance, Voc):
    got = devices.expected_Voc(params, irradiance)
    assert got == pytest.approx(Voc, abs=1e-4)
    law = devices.cell_law_at(params, 25.0, irradiance)
    net = (
        law.J01 * math.expm1(got / (params.n1 * law.VT))
        + law.J02 * math.expm1(got / (params.n2 * law.VT))
        + got / law.Rsh
        - law.Jph
    )
    assert abs(net) < 1e-12


@functools.cache
def _converged_mpp(shaded: int | None):
    """The refined maximum power point of the 60-cell module with every curve sampled densely
    (3000 points per diode grid; Vmp moves by 1e-5 from there to 20000)."""
    irr = np.ones(60)
    if shaded is not None:
        irr[shaded] = 0.2
    dense = devices.module(irradiance=irr)
    curvecore.solver_env_variables.set("_SUPER_DENSE", 3000)
    try:
        return simulation.operate(dense, "mpp", refine=True).fom
    finally:
        curvecore.solver_env_variables.set("_SUPER_DENSE", 0)


@pytest.mark.parametrize("detailed", FORMS)
@pytest.mark.parametrize(
    "irradiance",
    [pytest.param(None, id="uniform"), pytest.param(5, id="one cell shaded to 20 %")],
)
def test_refinement_resamples_cells_to_the_last_digits(irradiance, detailed):
    """After operate(refine=True) Vmp, Imp and Pmp agree with a converged reference (every
    curve sampled densely) to 1e-4; a module of cell elements gains samples around the point."""
    irr = np.ones(60)
    if irradiance is not None:
        irr[irradiance] = 0.2
    ref = _converged_mpp(irradiance)
    mod = devices.module(irradiance=irr, detailed=detailed)
    before = len(simulation.compute_IV(mod))
    cell = simulation.cells(mod)[0]
    cell_points = len(cell.IV_V)
    fom = simulation.operate(mod, "mpp", refine=True).fom
    assert len(cell.IV_V) > cell_points and len(mod.IV_V) > before
    assert (fom.Vmp, fom.Imp, fom.Pmp) == pytest.approx((ref.Vmp, ref.Imp, ref.Pmp), rel=1e-4)


def _tandem(**top):
    return devices.tandem_cell(
        devices.PEROVSKITE_TOP.replace(Jsc=0.018, Rsh=1e4, **top),
        devices.SILICON_BOTTOM.replace(Jsc=0.016, Rsh=1e4),
        coupling=0.9,
    )


@pytest.mark.parametrize(
    "top, V",
    [
        pytest.param({}, 0.0, id="current-mismatched tandem at short circuit"),
        pytest.param({"J_rad": 1e-18, "J01": 0.0}, 1.0, id="strongly emitting top"),
        pytest.param({"J_rad": 1e-20}, 1.3, id="strong coupling near the knee"),
    ],
)
def test_coupled_junction_voltages_add_up_before_refinement(top, V):
    """Where the coupled current bends the tandem's curve, the second pass samples the bend:
    the junction voltages add up to the tandem's voltage within 1 mV without a refinement
    (0.24 V off for the strongly emitting top before), and the current agrees with the
    refined one."""
    cell = _tandem(**top)
    simulation.compute_IV(cell)
    simulation.set_operating_point(cell, V=V)
    assert abs(sum(part.V for part in cell.subgroups) - V) < 1e-3
    I_first = cell.I
    simulation.refine_IV(cell)
    assert abs(sum(part.V for part in cell.subgroups) - V) < 1e-4
    assert I_first == pytest.approx(cell.I, rel=1e-4)


def test_operating_points_beyond_the_curve_are_reported():
    """Beyond an end that cannot be extended (an exponential sampled no further) the point is
    extrapolated: a warning says so with the curve's end; on the curve, or beyond a straight
    end, nothing is said."""
    mod = devices.module()
    curve = simulation.compute_IV(mod)
    for V, word in ((1000.0, "ends"), (-400.0, "begins")):
        with pytest.warns(
            simulation.ExtrapolationWarning, match=f"beyond its computed curve, which {word} at"
        ):
            simulation.set_operating_point(mod, V=V)
        assert word in simulation.beyond_curve(mod)
    line = CircuitGroup([Resistor(R=2.0), Resistor(R=3.0)], "series")
    with warnings.catch_warnings():
        warnings.simplefilter("error", simulation.ExtrapolationWarning)
        simulation.set_operating_point(mod, V=0.5 * curve.figures_of_merit().Voc)
        simulation.set_operating_point(line, V=1e3)
    assert simulation.beyond_curve(mod) is None and simulation.beyond_curve(line) is None


def test_forward_and_reverse_diodes_of_zero_saturation_current_carry_nothing():
    for diode in (ForwardDiode(0.0, 0.5, VT=0.0257), ReverseDiode(0.0, 0.5, 1.0, VT=0.0257)):
        curve = simulation.compute_IV(CircuitGroup([diode, Resistor(1.0)], "parallel"))
        np.testing.assert_allclose(curve.I, curve.V * 1.0, atol=1e-15)


def test_tandem_trees_leave_absent_branches_out_but_keep_the_emitter():
    cell = devices.tandem_cell(
        devices.PEROVSKITE_TOP.replace(J01=0.0, J_breakdown=0.0),
        devices.SILICON_BOTTOM.replace(J02=0.0),
        coupling=1.0,  # all of the radiative current coupled: no uncoupled share
    )
    bottom, top, _ = cell.subgroups
    assert [c.name for c in bottom.subgroups] == ["light", "D1", "shunt", "breakdown"]
    assert [c.name for c in top.subgroups] == ["light", "radiative, coupled", "D2", "shunt"]
    assert top.photon_coupling_diodes == [top.subgroups[1]]
    curve = simulation.compute_IV(cell)
    assert curve.V[-1] > curve.figures_of_merit().Voc
