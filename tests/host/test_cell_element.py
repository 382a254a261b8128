"""The cell element: one component per cell whose curve the core builds from the
two-diode law. Against its tree of elements (same samples, metadata, module
figures, operating points), against pvlib's bishop88 and ngspice for Bishop's
breakdown, and its refusals of bad parameters."""

from __future__ import annotations

import math
import os
import shutil
import struct

import numpy as np
import pytest

from Orrelum import devices, simulation, spice
from Orrelum.circuit_file import CircuitFileError, build_circuit
from Orrelum.components import CELL_ELEMENT, CellElement, CellGroup, IntrinsicSiDiode
from Orrelum.simulation import compute_IV

needs_ngspice = pytest.mark.skipif(
    shutil.which("ngspice") is None, reason="ngspice is not installed"
)

PERC = devices.PERC
CELL_CASES = [
    (PERC, 1.0, 25.0),
    (PERC, 0.2, 25.0),
    (PERC, 0.0, 25.0),  # dark: the light branch carries nothing
    (
        devices.TOPCON.replace(n1=1.1, n2=1.8, Rsh=40.0, area=100.0),
        0.7,
        25.0,
    ),  # free idealities, low shunt
    (PERC.replace(Rs=3.0, J_breakdown=1e-4, V_breakdown=9.0, n_breakdown=3.0), 1.0, 56.85),
]
CELL_IDS = ["PERC", "PERC 0.2 sun", "PERC dark", "TOPCon free n", "lossy hot"]


def _shared(Va, Vb):
    """Index pairs of the samples the two ascending voltage tables share."""
    k = np.clip(np.searchsorted(Vb, Va), 1, Vb.size - 1)
    pick = np.where(np.abs(Vb[k - 1] - Va) < np.abs(Vb[k] - Va), k - 1, k)
    same = np.abs(Vb[pick] - Va) <= 1e-12 * np.maximum(1.0, np.abs(Va))
    return np.nonzero(same)[0], pick[same]


@pytest.mark.parametrize("params, irradiance, temperature_C", CELL_CASES, ids=CELL_IDS)
def test_both_forms_give_the_same_curve_and_metadata(params, irradiance, temperature_C):
    element = devices.solar_cell(params, irradiance=irradiance, temperature_C=temperature_C)
    tree = devices.solar_cell(
        params, irradiance=irradiance, temperature_C=temperature_C, detailed=True
    )
    assert isinstance(element, CellElement) and isinstance(tree, CellGroup)
    compute_IV(element)
    compute_IV(tree)
    ia, ib = _shared(element.IV_V, tree.IV_V)
    # The tree keeps two more points (its series resistor's own currents); every
    # sample of the element is one of the tree's.
    assert ia.size == element.IV_V.size and tree.IV_V.size - ia.size <= 2
    scale = np.abs(tree.IV_I).max()
    np.testing.assert_allclose(element.IV_I[ia], tree.IV_I[ib], rtol=1e-9, atol=1e-9 * scale)
    assert element.extrapolation_allowed == tree.extrapolation_allowed == [False, False]
    assert element.has_I_domain_limit == tree.has_I_domain_limit
    np.testing.assert_allclose(element.extrapolation_dI_dV, tree.extrapolation_dI_dV, rtol=1e-12)


@pytest.mark.parametrize(
    "params, irradiance, temperature_C",
    CELL_CASES[:1] + CELL_CASES[3:],
    ids=[CELL_IDS[0], *CELL_IDS[3:]],
)
def test_every_sample_lies_on_the_law(params, irradiance, temperature_C):
    cell = devices.solar_cell(params, irradiance=irradiance, temperature_C=temperature_C)
    compute_IV(cell)
    Vj = cell.IV_V - cell.IV_I * cell.Rs
    law = cell.junction_current(Vj)
    np.testing.assert_allclose(cell.IV_I, law, rtol=1e-12, atol=1e-12 * np.abs(law).max())


def test_module_figures_and_operating_points_agree_with_the_tree():
    shading = np.ones(60)
    shading[[4, 31, 32]] = [0.3, 0.6, 0.6]
    kwargs = dict(irradiance=shading, mismatch={"Jsc": 0.03, "Rsh": 0.3}, seed=5)
    element, tree = (
        devices.module(**kwargs, form="element"),
        devices.module(**kwargs, detailed=True),
    )
    assert element.num_circuit_elements == tree.num_circuit_elements
    assert [g.max_num_points for g in element.subgroups] == [
        g.max_num_points for g in tree.subgroups
    ]
    fa, fb = compute_IV(element).figures_of_merit(), compute_IV(tree).figures_of_merit()
    for figure in ("Pmp", "Vmp", "Imp", "Voc", "Isc"):
        assert getattr(fa, figure) == pytest.approx(getattr(fb, figure), rel=1e-6), figure

    # One terminal voltage with the shaded cells in reverse: every cell's junction
    # voltage and branch currents match the tree's elements (times the area).
    for root in (element, tree):
        simulation.set_operating_point(root, V=0.5 * fb.Vmp)
    for a, b in zip(simulation.cells(element), simulation.cells(tree)):
        junction, _ = b.subgroups
        branches = [e.I * b.area for e in junction.subgroups]
        assert a.V == pytest.approx(b.V, abs=1e-6) and a.I == pytest.approx(b.I, abs=1e-5)
        assert a.junction_voltage == pytest.approx(junction.V, abs=1e-6)
        got = [a.I_light, a.I_diode1, a.I_diode2, a.I_shunt, a.I_breakdown]
        np.testing.assert_allclose(got, branches, rtol=1e-5, atol=1e-6)
        assert sum(got) == pytest.approx(a.I, abs=1e-3 * fb.Isc)
    assert min(c.V for c in simulation.cells(element)) < 0.0  # a shaded cell in reverse
    hot = [(h.path, h.V) for h in simulation.hot_spots(element)]
    assert [p for p, _ in hot] == [h.path for h in simulation.hot_spots(tree)] and hot
    states = [(s.path, s.conducting) for s in simulation.bypass_diodes(element)]
    assert states == [(s.path, s.conducting) for s in simulation.bypass_diodes(tree)]


def test_builder_choices_of_form():
    assert devices.solar_cell()._type_number == CELL_ELEMENT
    assert (
        devices.solar_cell().num_circuit_elements
        == devices.solar_cell(detailed=True).num_circuit_elements
    )
    with_base = devices.solar_cell(base_thickness=0.018)  # the element has no base: the tree
    assert any(isinstance(c, IntrinsicSiDiode) for c in with_base.walk())
    with pytest.raises(ValueError, match="no intrinsic-silicon base"):
        devices.solar_cell(base_thickness=0.018, detailed=False)
    with pytest.raises(ValueError, match="cell 'b'.*Bishop.*cell element only"):
        devices.solar_cell(breakdown="bishop", detailed=True, name="b")
    with pytest.raises(ValueError, match="cell 'b': V_br must be negative"):
        devices.solar_cell(breakdown="bishop", V_br=5.0, name="b")
    with pytest.raises(ValueError, match="breakdown must be"):
        devices.solar_cell(breakdown="zener")


GOOD = dict(
    IL=13.5,
    I01=3.3e-11,
    I02=1e-6,
    G_sh=0.1,
    Rs=1e-3,
    I0_breakdown=3e-4,
    n_breakdown=2.0,
    V_breakdown=15.0,
)


@pytest.mark.parametrize(
    "changes, parameter",
    [
        (dict(IL=math.nan), "IL"),
        (dict(I01=math.inf), "I01"),
        (dict(I02=-1e-9), "I02"),
        (dict(Rs=-0.1), "Rs"),
        (dict(G_sh=-1.0), "G_sh"),
        (dict(n1=0.0), "n1"),
        (dict(n2=-2.0), "n2"),
        (dict(n_breakdown=0.0), "n_breakdown"),
        (dict(V_breakdown=-15.0), "V_breakdown"),  # the exponential branch takes a positive shift
        (dict(V_breakdown=0.0), "V_breakdown"),
        (dict(breakdown="bishop", V_br=15.0), "V_br"),  # Bishop's V_br is negative
        (dict(breakdown="bishop", V_br=0.0), "V_br"),
        (dict(breakdown="bishop", a=-0.1), "a"),
        (dict(breakdown="bishop", m=0.0), "m"),
    ],
)
def test_bad_parameters_are_refused_by_name(changes, parameter):
    with pytest.raises(ValueError, match=rf"cell 'c7'.*\b{parameter}\b"):
        CellElement(**{**GOOD, **changes}, name="c7")
    cell = CellElement(**GOOD, name="c7")
    block = cell._cell_block
    if parameter in changes and not (changes.get("breakdown") == "bishop"):
        with pytest.raises(ValueError, match=rf"cell 'c7'.*\b{parameter}\b"):
            setattr(cell, parameter, changes[parameter])
        assert getattr(cell, parameter) == GOOD.get(
            parameter, getattr(CellElement(**GOOD), parameter)
        )
        assert cell._cell_block == block  # nothing changed


def test_a_changed_parameter_reaches_the_core():
    cell = CellElement(**GOOD)
    before = compute_IV(cell).figures_of_merit().Isc
    cell.IL = 2 * GOOD["IL"]
    after = compute_IV(cell, force=True).figures_of_merit().Isc
    assert after == pytest.approx(2 * before, rel=1e-6)
    with pytest.raises(AttributeError, match="breakdown law is 'exponential'"):
        cell.V_br = -5.0


def test_a_block_that_is_not_finite_stops_the_pass():
    cell = CellElement(**GOOD)
    values = list(struct.unpack("=16d", cell._cell_block))
    values[1] = math.nan
    cell._cell_block = struct.pack("=16d", *values)
    with pytest.raises(FloatingPointError):
        compute_IV(cell)


# -- Bishop's avalanche breakdown -------------------------------------------------------------

BISHOP = dict(
    IL=9.0,
    I01=2e-10,
    n1=1.05,
    G_sh=1 / 12.0,
    Rs=0.004,
    breakdown="bishop",
    a=0.05,
    m=3.5,
    V_br=-5.5,
)


def _bishop_cell(**changes):
    return CellElement(**{**BISHOP, **changes}, VT=0.0257, area=240.0, max_J=0.2, name="bishop")


def test_bishop_curve_ends_short_of_its_pole():
    cell = _bishop_cell()
    compute_IV(cell)
    Vj = cell.IV_V - cell.IV_I * cell.Rs
    assert BISHOP["V_br"] < Vj[0] < 0.0
    assert cell.extrapolation_allowed == [False, False]
    # the breakdown branch reaches the grid current (0.2 A per unit of area) at the first point
    assert -cell.IV_I[0] == pytest.approx(0.2 * 240.0, rel=0.2)
    assert np.all(np.diff(cell.IV_V) > 0) and np.all(np.diff(cell.IV_I) > 0)
    # without multiplication there is no pole, and the left end may be continued
    plain = _bishop_cell(a=0.0)
    compute_IV(plain)
    assert plain.extrapolation_allowed == [True, False]


# pvlib imports pandas, whose import-time allocations live as long as the process and are
# reported by LeakSanitizer at exit; the sanitizer run (tools/sanitized.sh) leaves this
# comparison of numbers to the ordinary run.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="pandas' import leaks under LeakSanitizer"
)
def test_bishop_samples_agree_with_pvlib_bishop88():
    singlediode = pytest.importorskip("pvlib.singlediode")
    cell = _bishop_cell()
    compute_IV(cell)
    Vj = cell.IV_V - cell.IV_I * cell.Rs
    i, v, _ = singlediode.bishop88(
        Vj, BISHOP["IL"], BISHOP["I01"], BISHOP["Rs"], 1 / BISHOP["G_sh"], BISHOP["n1"] * 0.0257,
        breakdown_factor=BISHOP["a"], breakdown_voltage=BISHOP["V_br"], breakdown_exp=BISHOP["m"],
    )  # fmt: skip
    scale = np.abs(cell.IV_I).max()
    np.testing.assert_allclose(cell.IV_I, -i, rtol=1e-10, atol=1e-12 * scale)
    np.testing.assert_allclose(cell.IV_V, v, rtol=1e-10, atol=1e-12)


@needs_ngspice
def test_bishop_export_matches_the_law_in_ngspice():
    cell = _bishop_cell()
    compute_IV(cell)
    V_start, V_stop = float(cell.IV_V[0]) + 0.05, 0.7
    V, I = spice.run_ngspice(cell, V_start, V_stop, 241)  # noqa: E741
    # the law at ngspice's voltages: V = Vj + I(Vj)·Rs solved for Vj by bisection
    lo = np.full_like(V, BISHOP["V_br"] + 1e-9)
    hi = np.full_like(V, 2.0)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        above = mid + cell.junction_current(mid) * cell.Rs > V
        lo, hi = np.where(above, lo, mid), np.where(above, mid, hi)
    I_law = cell.junction_current(0.5 * (lo + hi))
    scale = np.abs(I_law).max()
    assert scale > 2 * BISHOP["IL"]  # deep enough into breakdown to see the multiplication
    np.testing.assert_allclose(I, I_law, rtol=0, atol=2e-6 * scale)
    # and our sampled curve within the accuracy curves are judged by
    ours = np.interp(V, cell.IV_V, cell.IV_I)
    assert np.max(np.abs(ours - I)) <= 1e-3 * scale


def test_bishop_module_and_hot_spot():
    irr = np.ones(60)
    irr[3] = 0.1
    mod = devices.module(
        PERC.replace(breakdown="bishop", V_br=-6.0, a_breakdown=0.05), irradiance=irr, bypass=False
    )
    fom = compute_IV(mod).figures_of_merit()
    simulation.set_operating_point(mod, I=-0.8 * fom.Isc)
    (hot, *_) = simulation.hot_spots(mod)
    assert hot.cell.name == "cell 1.4" and -6.0 < hot.cell.junction_voltage < -1.0


# -- exporter and circuit files ---------------------------------------------------------------


def _cards(netlist: str) -> dict[str, list[str]]:
    body = netlist.split(".control")[0].splitlines()[4:]
    return {line.split()[0]: line.split()[1:] for line in body if line and line[0] in "IRDVB"}


def test_both_forms_export_the_same_netlist():
    """Same element names, nodes and models, values equal up to rounding: the
    ngspice references hold for either form."""
    a = spice.to_netlist(devices.module(detailed=False, irradiance=np.linspace(0.5, 1.0, 60)))
    b = spice.to_netlist(devices.module(detailed=True, irradiance=np.linspace(0.5, 1.0, 60)))
    ca, cb = _cards(a), _cards(b)
    assert ca.keys() == cb.keys()
    for name, fields in ca.items():
        other = cb[name]
        assert [f for f in fields if "=" not in f][:2] == other[:2], name
        for x, y in zip(fields[2:], other[2:]):
            x, y = x.split("=")[-1], y.split("=")[-1]
            try:
                assert float(x) == pytest.approx(float(y), rel=1e-14), name
            except ValueError:
                assert x == y, name
    ma = sorted(line for line in a.splitlines() if line.startswith(".model"))
    mb = sorted(line for line in b.splitlines() if line.startswith(".model"))
    assert len(ma) == len(mb)


def test_circuit_files_take_cell_elements_and_the_detailed_form():
    doc = {
        "tree": {
            "type": "series",
            "children": [
                {
                    "type": "cell_element",
                    "IL": 9.0,
                    "I01": 1e-10,
                    "G_sh": 0.1,
                    "Rs": 0.002,
                    "name": "a",
                },
                {
                    "type": "cell_element",
                    "IL": 9.0,
                    "I01": 1e-10,
                    "G_sh": 0.1,
                    "breakdown": "bishop",
                    "V_br": -5.0,
                    "a": 0.1,
                },
            ],
        }
    }
    root, _ = build_circuit(doc)
    assert [type(c) for c in root.subgroups] == [CellElement, CellElement]
    assert root.subgroups[1].breakdown == "bishop"
    assert compute_IV(root).figures_of_merit().Voc > 1.0
    module = {
        "device": {"kind": "module", "cells_per_substring": 2, "substrings": 1, "detailed": True}
    }
    assert all(isinstance(c, CellGroup) for c in simulation.cells(build_circuit(module)[0]))
    cell = {"device": {"kind": "cell", "cell": {"breakdown": "bishop", "V_br": -7.0}}}
    assert build_circuit(cell)[0].V_br == -7.0
    for doc, where in [
        ({"device": {"kind": "module", "detailed": "yes"}}, "device.detailed"),
        ({"device": {"kind": "cell", "cell": {"breakdown": "zener"}}}, "device.cell.breakdown"),
        ({"tree": {"type": "cell_element", "IL": 1.0, "I01": -1.0}}, "tree"),
    ]:
        with pytest.raises(CircuitFileError) as err:
            build_circuit(doc)
        assert err.value.where == where
