"""Modules from a datasheet and from a measured IV curve, through pvlib's De Soto fit."""

import os

import numpy as np
import pytest

from Orrelum import devices, simulation

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("pandas' import (through pvlib) leaks under LeakSanitizer", allow_module_level=True)
pvlib = pytest.importorskip("pvlib")

# Datasheet values at STC (V, A, V, A, A/K, V/K, cells): a 60-cell and two 72-cell modules.
SHEETS = {
    "60-cell 275 W": dict(
        v_oc=38.3,
        i_sc=9.31,
        v_mp=31.3,
        i_mp=8.8,
        alpha_sc=0.00493,
        beta_voc=-0.1187,
        cells_in_series=60,
    ),
    "72-cell 350 W": dict(
        v_oc=46.5,
        i_sc=9.8,
        v_mp=38.2,
        i_mp=9.16,
        alpha_sc=0.0049,
        beta_voc=-0.135,
        cells_in_series=72,
    ),
    "72-cell 545 W": dict(
        v_oc=49.6,
        i_sc=13.9,
        v_mp=41.6,
        i_mp=13.1,
        alpha_sc=0.0064,
        beta_voc=-0.124,
        cells_in_series=72,
    ),
}
FIGURES = {"v_oc": "Voc", "i_sc": "Isc", "v_mp": "Vmp", "i_mp": "Imp"}


@pytest.mark.parametrize("sheet", SHEETS.values(), ids=SHEETS)
def test_a_datasheet_module_reproduces_its_datasheet_at_stc(sheet):
    mod = devices.module_from_datasheet(**sheet)
    fom = simulation.set_operating_point_at_mpp(mod)
    for key, figure in FIGURES.items():
        assert getattr(fom, figure) == pytest.approx(sheet[key], rel=5e-3), key
    assert fom.Pmp == pytest.approx(sheet["v_mp"] * sheet["i_mp"], rel=5e-4)
    record = mod.datasheet_fit
    assert record["fit"].startswith("De Soto") and record["Adjust"] == 0.0
    assert (
        record["N_s"] == sheet["cells_in_series"] and record["R_s"] > 0 and record["R_sh_ref"] > 0
    )
    # The record is a CEC-shaped row: the same module under other conditions, and Voc moves
    # with temperature by the datasheet's coefficient.
    hot = devices.module_from_cec(record, temp_cell=45.0)
    dVoc = simulation.compute_IV(hot).figures_of_merit().Voc - fom.Voc
    assert dVoc / 20.0 == pytest.approx(sheet["beta_voc"], rel=0.05)


@pytest.mark.parametrize(
    ("change", "error", "words"),
    [
        ({"v_mp": 40.0}, ValueError, "v_mp = 40 V must be below v_oc"),
        ({"i_mp": 9.5}, ValueError, "i_mp = 9.5 A must be below i_sc"),
        ({"beta_voc": 0.1187}, ValueError, "beta_voc must be negative"),
        ({"cells_in_series": 60.5}, ValueError, "cells_in_series must be a whole number"),
        ({"v_oc": "38.3"}, TypeError, "v_oc must be a real number"),
        ({"v_mp": 12.0, "i_mp": 4.0}, ValueError, "describes no working module"),
    ],
)
def test_datasheet_mistakes(change, error, words):
    with pytest.raises(error, match=words):
        devices.fit_datasheet(**{**SHEETS["60-cell 275 W"], **change})


@pytest.mark.parametrize(("key", "value"), [("alpha_sc", 0.053), ("beta_voc", -0.31)])
def test_coefficients_given_in_percent_are_warned_about(key, value):
    with pytest.warns(UserWarning, match=f"{key} is in .*/K, not %/K"):
        try:
            devices.fit_datasheet(**{**SHEETS["60-cell 275 W"], key: value})
        except ValueError:  # a fit of such values may also find nothing: the warning came first
            pass


def _measured(E, T):
    """A curve "measured" on a module of known single-diode parameters, 150 points."""
    record = pvlib.pvsystem.retrieve_sam("CECMod")["Canadian_Solar_Inc__CS6K_275M"]
    keys = ("alpha_sc", "a_ref", "I_L_ref", "I_o_ref", "R_sh_ref", "R_s", "Adjust")
    params = pvlib.pvsystem.calcparams_cec(E, T, *(record[k] for k in keys))
    Voc = float(pvlib.pvsystem.singlediode(*params)["v_oc"])
    V = np.linspace(0.0, 1.005 * Voc, 150)  # a little past open circuit, as a tracer sweeps
    return V, np.asarray(pvlib.pvsystem.i_from_v(V, *params), dtype=float), record


def test_a_measured_curve_is_fitted_the_same_way_and_reproduced():
    V, I, record = _measured(800.0, 40.0)
    fit = devices.fit_iv_curve(
        V, I, alpha_sc=float(record["alpha_sc"]), beta_voc=float(record["beta_oc"]),
        cells_in_series=int(record["N_s"]), effective_irradiance=800.0, temp_cell=40.0,
    )  # fmt: skip
    assert (fit["irrad_ref"], fit["temp_ref"]) == (800.0, 40.0)
    assert fit["rms_residual_A"] < 1e-3 * I[0]  # the whole curve, not only its three points
    mod = devices.module_from_cec(fit, effective_irradiance=800.0, temp_cell=40.0)
    fom = simulation.set_operating_point_at_mpp(mod)
    for key, figure in FIGURES.items():
        assert getattr(fom, figure) == pytest.approx(fit[key], rel=5e-3), key


@pytest.mark.parametrize(
    ("cut", "words"),
    [
        (slice(0, 100), "ends before its open-circuit point"),
        (slice(40, 150), "too far from short circuit"),
    ],
)
def test_a_measured_curve_must_run_from_short_to_open_circuit(cut, words):
    V, I, record = _measured(1000.0, 25.0)
    with pytest.raises(ValueError, match=words):
        devices.fit_iv_curve(V[cut], I[cut], alpha_sc=0.005, beta_voc=-0.12, cells_in_series=60)


def test_a_whole_module_curve_is_fitted_from_short_to_open_circuit():
    """A traced curve reaches into bypass conduction below 0 V and forward current past Voc:
    the residuals are those from short to open circuit, where the single-diode fit holds."""
    sheet = SHEETS["60-cell 275 W"]
    curve = simulation.compute_IV(devices.module_from_datasheet(**sheet))
    assert curve.V[0] < 0.0 and curve.I[-1] > 5.0  # both ends beyond the generating quadrant
    fit = devices.fit_iv_curve(
        curve.V,
        -curve.I,
        alpha_sc=sheet["alpha_sc"],
        beta_voc=sheet["beta_voc"],
        cells_in_series=60,
    )
    # 0.3 % of Isc: the MPP read off the curve's points moves the fit a little
    assert fit["rms_residual_A"] < 5e-3 * sheet["i_sc"]
    assert fit["v_oc"] == pytest.approx(sheet["v_oc"], rel=1e-4)
