"""Cells and modules from pvlib's single-diode parameters, against pvlib's own
single-diode solution."""

from __future__ import annotations

import builtins
import math
import os
import shutil

import numpy as np
import pytest

from Orrelum import devices, simulation, spice
from Orrelum.pvlib_bridge import CEC_KEYS, SingleDiodeCell

# pvlib imports pandas, whose import-time allocations live as long as the process and are
# reported by LeakSanitizer at exit: the sanitizer run leaves these comparisons of numbers
# to the ordinary run.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("pandas' import leaks under LeakSanitizer", allow_module_level=True)
pvlib = pytest.importorskip("pvlib")


@pytest.fixture(scope="module")
def cec_table():
    return pvlib.pvsystem.retrieve_sam("CECMod")


def _spread_records(table, count: int = 6):
    """Records spread evenly over the table (and over its technologies and sizes)."""
    names = list(table.columns)
    picks = []
    for k in np.linspace(0, len(names) - 1, count).astype(int):
        # The nearest record from there on with a usual cell count.
        for name in names[k:]:
            if int(table[name]["N_s"]) in (36, 54, 60, 66, 72, 96, 120, 144) and name not in picks:
                picks.append(name)
                break
    return picks


def _substrings(Ns: int) -> int:
    return 3 if Ns % 3 == 0 else 2 if Ns % 2 == 0 else 1


@pytest.mark.parametrize("detailed", [False, True], ids=["cell element", "detailed"])
def test_cec_modules_match_pvlib_singlediode(cec_table, detailed):
    """Pmp within 0.2 %, Voc and Isc within 0.1 % of pvlib.pvsystem.singlediode,
    over records spread over the table, irradiances and temperatures."""
    names = _spread_records(cec_table)
    assert len(names) >= 5
    worst = {"Pmp": 0.0, "Voc": 0.0, "Isc": 0.0}
    for name in names:
        rec = cec_table[name]
        Ns = int(rec["N_s"])
        for E, T in ((1000.0, 25.0), (200.0, 10.0), (800.0, 60.0)):
            mod = devices.module_from_cec(
                rec,
                effective_irradiance=E,
                temp_cell=T,
                substrings=_substrings(Ns),
                detailed=detailed,
            )
            fom = simulation.compute_IV(mod).figures_of_merit()
            p = pvlib.pvsystem.calcparams_cec(
                E,
                T,
                rec["alpha_sc"],
                rec["a_ref"],
                rec["I_L_ref"],
                rec["I_o_ref"],
                rec["R_sh_ref"],
                rec["R_s"],
                rec["Adjust"],
            )
            ref = pvlib.pvsystem.singlediode(*p)
            for key, ours, theirs in (
                ("Pmp", fom.Pmp, ref["p_mp"]),
                ("Voc", fom.Voc, ref["v_oc"]),
                ("Isc", fom.Isc, ref["i_sc"]),
            ):
                worst[key] = max(worst[key], abs(ours / float(theirs) - 1.0))
                limit = 2e-3 if key == "Pmp" else 1e-3
                assert ours == pytest.approx(float(theirs), rel=limit), (name, E, T, key)
    print(f"worst relative deviations ({'detailed' if detailed else 'cell element'}):", worst)


def test_cell_from_single_diode_splits_the_module():
    """One of N_s cells: I_L, I_0, n = nNsVth/(N_s·VT), R_s/N_s, R_sh/N_s; VT at temp_cell."""
    VT45 = 1.380649e-23 * (45 + 273.15) / 1.602176634e-19
    cell = devices.cell_from_single_diode(
        9.5, 2e-10, 0.36, 400.0, 1.3 * 60 * VT45, 60, temp_cell=45.0
    )
    assert (cell.I_L, cell.I_0, cell.R_s, cell.R_sh) == pytest.approx(
        (9.5, 2e-10, 0.006, 400.0 / 60)
    )
    assert cell.n == pytest.approx(1.3)
    assert cell.VT == pytest.approx(VT45)
    # A string of 60 such cells is pvlib's module: its Voc solves the single-diode equation.
    chain = devices.module([cell] * 60, cells_per_substring=20, bypass=False)
    fom = simulation.compute_IV(chain).figures_of_merit()
    ref = pvlib.pvsystem.singlediode(9.5, 2e-10, 0.36, 400.0, 1.3 * 60 * VT45)
    assert fom.Voc == pytest.approx(ref["v_oc"], rel=1e-3)
    assert fom.Pmp == pytest.approx(ref["p_mp"], rel=2e-3)


def test_per_cell_maps_call_pvlib_per_cell(cec_table):
    """A shaded cell gets calcparams_cec at its own irradiance and temperature; the
    module keeps each cell's light and heat for the reports."""
    rec = cec_table[_spread_records(cec_table, 3)[1]]
    Ns = int(rec["N_s"])
    E = np.full(Ns, 900.0)
    E[4] = 300.0
    T = np.full(Ns, 40.0)
    T[4] = 70.0
    mod = devices.module_from_cec(
        rec, effective_irradiance=E, temp_cell=T, substrings=_substrings(Ns)
    )
    cells = simulation.cells(mod)
    p = pvlib.pvsystem.calcparams_cec(
        300.0,
        70.0,
        rec["alpha_sc"],
        rec["a_ref"],
        rec["I_L_ref"],
        rec["I_o_ref"],
        rec["R_sh_ref"],
        rec["R_s"],
        rec["Adjust"],
    )
    assert cells[4].params.I_L == pytest.approx(float(p[0]))
    assert cells[4].params.I_0 == pytest.approx(float(p[1]))
    assert cells[4].temperature_C == 70.0 and cells[4].irradiance == pytest.approx(0.3)
    assert cells[5].irradiance == pytest.approx(0.9)
    simulation.set_operating_point_at_mpp(mod)
    table = simulation.cell_table(mod)
    assert table["temperature_C"][4] == 70.0


def test_half_cut_cec_module_has_the_full_modules_curve(cec_table):
    """Two parallel strings of half cells (half the currents, twice the resistances)
    give the full-cell module's curve."""
    rec = cec_table[_spread_records(cec_table, 4)[2]]
    Ns = int(rec["N_s"])
    subs = _substrings(Ns)
    full = simulation.compute_IV(devices.module_from_cec(rec, substrings=subs)).figures_of_merit()
    half_mod = devices.module_from_cec(rec, substrings=subs, half_cut=True)
    assert half_mod.n_cells == 2 * Ns
    half = simulation.compute_IV(half_mod).figures_of_merit()
    assert half.Pmp == pytest.approx(full.Pmp, rel=2e-3)
    assert half.Voc == pytest.approx(full.Voc, rel=1e-3)


@pytest.mark.parametrize("missing", CEC_KEYS)
def test_a_record_lacking_a_key_is_named(missing):
    rec = {
        "alpha_sc": 0.004,
        "a_ref": 1.6,
        "I_L_ref": 9.0,
        "I_o_ref": 1e-10,
        "R_sh_ref": 300.0,
        "R_s": 0.3,
        "Adjust": 10.0,
        "N_s": 60,
    }
    del rec[missing]
    with pytest.raises(KeyError, match=f"lacks '{missing}'"):
        devices.module_from_cec(rec)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"effective_irradiance": -5.0}, "W/m²"),
        ({"effective_irradiance": 2e5}, "W/m²"),
        ({"temp_cell": 400.0}, "temp_cell"),
        ({"substrings": 7}, "N_s = 60"),
        ({"cells_per_substring": 10, "substrings": 3}, "N_s = 60"),
        ({"effective_irradiance": np.ones((5, 5)) * 1000}, "10 rows × 6 columns"),
    ],
)
def test_bad_module_options_are_refused(kwargs, match):
    rec = {
        "alpha_sc": 0.004,
        "a_ref": 1.6,
        "I_L_ref": 9.0,
        "I_o_ref": 1e-10,
        "R_sh_ref": 300.0,
        "R_s": 0.3,
        "Adjust": 10.0,
        "N_s": 60,
    }
    with pytest.raises(ValueError, match=match):
        devices.module_from_cec(rec, **kwargs)


def test_without_pvlib_the_error_says_how_to_install(monkeypatch):
    real_import = builtins.__import__

    def no_pvlib(name, *args, **kwargs):
        if name == "pvlib" or name.startswith("pvlib."):
            raise ImportError("No module named 'pvlib'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pvlib)
    with pytest.raises(
        ImportError,
        match=r"pip install pvlib \(in a checkout of Orrelum: pip install '\.\[pvlib\]'\)",
    ):
        devices.module_from_cec({"N_s": 60})


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"irradiance": 0.5}, "irradiance"),
        ({"temperature_C": 50.0}, "temperature_C"),
        ({"mismatch": {"I_L": 0.05}}, "mismatch"),
    ],
)
def test_single_diode_cells_refuse_a_second_light_or_heat_law(kwargs, match):
    cell = devices.cell_from_single_diode(9.0, 1e-10, 0.3, 300.0, 1.5, 60)
    with pytest.raises(ValueError, match=match):
        devices.module(cell, **kwargs)


@pytest.mark.parametrize(
    "args, match",
    [
        ((9.0, -1e-10, 0.3, 300.0, 1.5, 60), "I_0"),
        ((9.0, 1e-10, 0.3, 300.0, 0.0, 60), "nNsVth"),
        ((9.0, 1e-10, 0.3, 300.0, 1.5, 0), "cells_in_series"),
        ((math.nan, 1e-10, 0.3, 300.0, 1.5, 60), "I_L"),
    ],
)
def test_cell_from_single_diode_refuses_bad_values(args, match):
    with pytest.raises(ValueError, match=match):
        devices.cell_from_single_diode(*args)


def test_dark_cells_have_no_shunt_current_of_their_own():
    """At 0 W/m² calcparams gives an infinite R_sh: the cell is an open shunt, and the
    dark module carries no current at 0 V."""
    cell = devices.cell_from_single_diode(0.0, 1e-10, 0.3, math.inf, 1.5, 60, area=250.0)
    assert isinstance(cell, SingleDiodeCell) and math.isinf(cell.R_sh)
    mod = devices.module([cell] * 60)
    curve = simulation.compute_IV(mod)
    assert abs(np.interp(0.0, curve.V, curve.I)) < 1e-6


@pytest.mark.skipif(shutil.which("ngspice") is None, reason="ngspice is not installed")
def test_shaded_cec_module_agrees_with_ngspice():
    """A CEC module under a drawn shadow (bypass diodes at work, cells in breakdown's
    way) against ngspice on the exported netlist of the same cells."""
    from Orrelum import spice

    rec = {
        "alpha_sc": 0.004,
        "a_ref": 1.6,
        "I_L_ref": 9.0,
        "I_o_ref": 1e-10,
        "R_sh_ref": 300.0,
        "R_s": 0.3,
        "Adjust": 10.0,
        "N_s": 60,
    }
    E = np.full((10, 6), 900.0)
    E[2:8, 2] = 250.0
    mod = devices.module_from_cec(rec, effective_irradiance=E, temp_cell=45.0)
    curve = simulation.compute_IV(mod)
    fom = curve.figures_of_merit()
    V, I = spice.run_ngspice(mod, float(curve.V[0]), 1.01 * fom.Voc, 300)  # noqa: E741
    assert (-V * I).max() == pytest.approx(fom.Pmp, rel=1e-3)
    assert np.max(np.abs(np.interp(V, curve.V, curve.I) - I)) < 5e-3 * fom.Isc


def test_cec_module_in_a_circuit_file(tmp_path, cec_table):
    """kind = "cec_module": a record named from the table, maps drawn in W/m² and °C."""
    import json

    from Orrelum.circuit_file import load_circuit

    name = "Canadian_Solar_Inc__CS6K_275M"
    rows = [[900.0] * 6 for _ in range(10)]
    rows[4][2] = 200.0
    path = tmp_path / "cec.json"
    path.write_text(
        json.dumps(
            {
                "device": {
                    "kind": "cec_module",
                    "record": name,
                    "effective_irradiance": rows,
                    "temp_cell": 40.0,
                    "name": "roof",
                }
            }
        )
    )
    root, _ = load_circuit(path)
    E = np.array(rows)
    direct = devices.module_from_cec(
        cec_table[name], effective_irradiance=E, temp_cell=40.0, name="roof"
    )
    a, b = simulation.compute_IV(root), simulation.compute_IV(direct)
    np.testing.assert_array_equal(a.I, b.I)
    assert simulation.cells(root)[24].irradiance == pytest.approx(
        0.2
    )  # down column 2 from cell 20: row 4 is 24


@pytest.mark.parametrize(
    "device, where",
    [
        ({"record": "no such module"}, "device.record: no module 'no such module'"),
        ({"record": {"N_s": 60}}, "device.record: the CEC record lacks 'alpha_sc'"),
        (
            {"record": "Canadian_Solar_Inc__CS6K_275M", "effective_irradiance": -3},
            "device.effective_irradiance: .*W/m²",
        ),
        (
            {"record": "Canadian_Solar_Inc__CS6K_275M", "temp_cell": [[25.0] * 6] * 9},
            "device.temp_cell: a map",
        ),
        (
            {"record": "Canadian_Solar_Inc__CS6K_275M", "irradiance": 1.0},
            "device.irradiance: unknown key",
        ),
        ({"record": "Canadian_Solar_Inc__CS6K_275M", "substrings": 7}, "N_s = 60"),
    ],
)
def test_cec_module_file_mistakes_are_placed(device, where):
    from Orrelum.circuit_file import CircuitFileError, build_circuit

    with pytest.raises(CircuitFileError, match=where):
        build_circuit({"device": {"kind": "cec_module", **device}})


@pytest.mark.parametrize(
    "breakdown, element, tree_has_breakdown",
    [
        ("exponential", {"breakdown": "exponential", "V_breakdown": 15.0}, True),
        ("none", {"breakdown": "exponential", "I0_breakdown": 0.0}, False),
        ("bishop", {"breakdown": "bishop", "a": 2e-3, "m": 3.5, "V_br": -0.25}, None),
    ],
)
def test_breakdown_forms_of_single_diode_cells(breakdown, element, tree_has_breakdown):
    """Bishop's form takes pvlib's names, the module's breakdown voltage shared by its 60
    cells; "none" leaves the branch out of the tree and without current in the element."""
    kw = {"breakdown_factor": 2e-3, "breakdown_voltage": -15.0, "breakdown_exp": 3.5}
    cell = devices.cell_from_single_diode(
        9.0, 2e-10, 0.3, 400.0, 1.6, 60, breakdown=breakdown, **kw
    )
    one = devices.module(cell, cells_per_substring=60, substrings=1)
    el = simulation.cells(one)[0]
    assert {k: el.parameters()[k] for k in element} == pytest.approx(element)
    if tree_has_breakdown is None:
        with pytest.raises(ValueError, match="Bishop's breakdown exists on the cell element only"):
            devices.module(cell, cells_per_substring=60, substrings=1, detailed=True)
        return
    tree = devices.module(cell, cells_per_substring=60, substrings=1, detailed=True)
    junction = simulation.cells(tree)[0].subgroups[0]
    assert ("breakdown" in [c.name for c in junction.subgroups]) == tree_has_breakdown


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"breakdown": "avalanche"}, "breakdown must be one of 'none', 'exponential', 'bishop'"),
        ({"breakdown": "bishop", "breakdown_voltage": 5.5}, "breakdown_voltage is Bishop's"),
        (
            {"breakdown": "bishop", "breakdown_factor": -1.0},
            "breakdown_factor must not be negative",
        ),
        ({"breakdown": "bishop", "breakdown_exp": 0.0}, "breakdown_exp must be positive"),
    ],
)
def test_breakdown_mistakes_are_named(kwargs, match):
    with pytest.raises(ValueError, match=match):
        devices.cell_from_single_diode(9.0, 2e-10, 0.3, 400.0, 1.6, 60, **kwargs)


def test_module_from_cec_with_substrings_of_their_own_and_bishop(cec_table):
    """A 96-cell record as 24, 48 and 24 cells per bypass diode, its cells with Bishop's
    breakdown: passed through, and the module's curve is pvlib's under uniform light."""
    name = next(n for n in cec_table.columns if int(cec_table[n]["N_s"]) == 96)
    rec = cec_table[name]
    mod = devices.module_from_cec(
        rec, cells_per_substring=(24, 48, 24), breakdown="bishop", breakdown_factor=1e-3,
        breakdown_voltage=-96 * 5.5,
    )  # fmt: skip
    assert mod.layout.counts == (24, 48, 24)
    assert {c.breakdown for c in simulation.cells(mod)} == {"bishop"}
    assert simulation.cells(mod)[0].V_br == pytest.approx(-5.5)
    p = pvlib.pvsystem.calcparams_cec(1000.0, 25.0, *(rec[k] for k in CEC_KEYS[:-1]))
    fom = simulation.compute_IV(mod).figures_of_merit()
    assert fom.Pmp == pytest.approx(float(pvlib.pvsystem.singlediode(*p)["p_mp"]), rel=4e-4)
    with pytest.raises(
        ValueError,
        match=r"substrings of 24, 48, 20 cells make 92 cells in series, but the record has N_s = 96",
    ):
        devices.module_from_cec(rec, cells_per_substring=(24, 48, 20))


@pytest.mark.parametrize("bypass, low, high", [(True, 5e-3, 7e-3), (False, 0.0, 5e-4)])
def test_bypass_leakage_is_what_parts_a_hot_dim_module_from_pvlib(cec_table, bypass, low, high):
    """At 60 °C and 200 W/m² a module of less than 1 A loses 6.2e-3 of pvlib's Pmp to its
    bypass diodes' reverse leakage (which pvlib's model leaves out); without them it agrees."""
    rec = cec_table["Sharp_NA_V128H1"]
    mod = devices.module_from_cec(rec, effective_irradiance=200.0, temp_cell=60.0, bypass=bypass)
    p = pvlib.pvsystem.calcparams_cec(200.0, 60.0, *(rec[k] for k in CEC_KEYS[:-1]))
    ref = float(pvlib.pvsystem.singlediode(*p)["p_mp"])
    fom = simulation.compute_IV(mod).figures_of_merit()
    assert low <= 1.0 - fom.Pmp / ref <= high


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"half_cut": True},
        {"breakdown": "bishop", "breakdown_factor": 0.1},
        {"breakdown": "none"},
    ],
    ids=["plain", "half-cut", "Bishop", "no breakdown"],
)
def test_cec_module_as_cell_strings_is_its_module_of_cell_elements(cec_table, kwargs):
    """Built on whole arrays, the strings hold the laws the cell elements hold: the same netlist,
    card for card, the same parameter set behind every cell, the same maximum power."""
    rec = cec_table.iloc[:, 100]
    n = 120 if kwargs.get("half_cut") else 60
    maps = dict(
        effective_irradiance=np.linspace(150.0, 1000.0, n), temp_cell=np.linspace(20.0, 65.0, n)
    )
    a = devices.module_from_cec(rec, **maps, **kwargs)
    b = devices.module_from_cec(rec, **maps, **kwargs, form="element")
    assert spice.to_netlist(a) == spice.to_netlist(b)
    assert [c.params for c in simulation.cells(a)] == [c.params for c in simulation.cells(b)]
    fa, fb = simulation.operate(a).fom, simulation.operate(b).fom
    assert fa.Pmp == pytest.approx(fb.Pmp, rel=1e-6)


def test_cec_module_names_the_cell_of_a_bad_parameter(cec_table):
    rec = cec_table.iloc[:, 100].copy()
    rec["R_s"] = -0.1
    with pytest.raises(ValueError, match=r"module 'module': cell 1: .*R_s must not be negative"):
        devices.module_from_cec(rec, effective_irradiance=np.linspace(100.0, 1000.0, 60))
