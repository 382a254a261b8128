"""Cells at their own temperature, the Schottky bypass law, and units a user
cannot get wrong.

The check values are those of a two-diode PERC cell with silicon's laws
(Thurmond's bandgap, J01 ∝ ni², J02 ∝ ni, Jsc +0.04 %/K): Voc 705.3 / 685.7 /
645.9 / 605.7 mV at 15 / 25 / 45 / 65 °C, dVoc/dT about -2.0 mV/K, Pmp about
-0.35 %/K, Isc +0.04 %/K.
"""

from __future__ import annotations

import math
import shutil
import warnings

import numpy as np
import pytest

from Orrelum import devices, simulation, spice, temperature
from Orrelum.circuit_file import CircuitFileError, build_circuit
from Orrelum.cli_sweep import _assign
from Orrelum.components import (
    ForwardDiode,
    IntrinsicSiDiode,
    ReverseDiode,
    SchottkyDiode,
    thermal_voltage,
)
from Orrelum.simulation import compute_IV
from Orrelum.utilities_silicon import schenk_bandgap_narrowing

K_EV = 8.617333262e-5
needs_ngspice = pytest.mark.skipif(
    shutil.which("ngspice") is None, reason="ngspice is not installed"
)


def _cells(root):
    return simulation.cells(root)


def _bypasses(root):
    return [c for c in root.walk() if isinstance(c, SchottkyDiode)]


# -- the laws -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "temperature_C, Voc_mV", [(15.0, 705.3), (25.0, 685.7), (45.0, 645.9), (65.0, 605.7)]
)
def test_perc_open_circuit_voltage_check_values(temperature_C, Voc_mV):
    assert devices.expected_Voc(devices.PERC, 1.0, temperature_C) * 1e3 == pytest.approx(
        Voc_mV, abs=0.05
    )
    # The computed curve of the cell element agrees with the law.
    fom = compute_IV(devices.solar_cell(temperature_C=temperature_C)).figures_of_merit()
    assert fom.Voc * 1e3 == pytest.approx(Voc_mV, abs=0.06)


@pytest.fixture(scope="module")
def perc_figures():
    return {
        t: compute_IV(devices.solar_cell(temperature_C=t)).figures_of_merit()
        for t in (15.0, 25.0, 35.0)
    }


@pytest.mark.parametrize(
    "figure, coefficient, tolerance",
    [
        ("Voc", -2.0e-3, 0.1e-3),  # V/K (absolute)
        ("Pmp", -0.35e-2, 0.02e-2),  # 1/K (relative to 25 °C)
        ("Isc", 0.04e-2, 0.002e-2),  # 1/K
    ],
)
def test_perc_temperature_coefficients(perc_figures, figure, coefficient, tolerance):
    slope = (getattr(perc_figures[35.0], figure) - getattr(perc_figures[15.0], figure)) / 20.0
    if figure != "Voc":
        slope /= getattr(perc_figures[25.0], figure)
    assert slope == pytest.approx(coefficient, abs=tolerance)


def test_the_laws_hold_at_reference_and_scale_as_ni():
    p = devices.PERC.replace(alpha_Rs=3e-3, alpha_Rsh=-2e-3)
    ref = devices.cell_law_at(p, 25.0, 1.0)
    # At 25 °C the parameters are the cell's own, exactly.
    assert (ref.Jph, ref.J01, ref.J02, ref.Rs, ref.Rsh, ref.T_K) == (
        p.Jsc,
        p.J01,
        p.J02,
        p.Rs,
        p.Rsh,
        298.15,
    )
    assert temperature.silicon_bandgap(298.15) == pytest.approx(1.1250, abs=5e-5)
    assert temperature.ni_silicon(300.0) == 9.65e9
    hot = devices.cell_law_at(p, 75.0, 0.5)
    ni_ratio = temperature.ni_silicon(348.15) / temperature.ni_silicon(298.15)
    # J01 is ideality-1 recombination (∝ ni²), J02 ideality-2 (∝ ni): the bandgap law
    # and the ni law must tell the same story.
    assert hot.J01 / p.J01 == pytest.approx(ni_ratio**2, rel=1e-12)
    assert hot.J02 / p.J02 == pytest.approx(ni_ratio, rel=1e-12)
    assert hot.Jph == pytest.approx(p.Jsc * 0.5 * (1 + 4e-4 * 50.0), rel=1e-15)
    assert (hot.Rs, hot.Rsh) == pytest.approx((p.Rs * 1.15, p.Rsh * 0.9), rel=1e-15)
    assert hot.VT == pytest.approx(K_EV * 348.15, rel=1e-15)


def test_cell_elements_carry_the_scaled_law():
    p = devices.PERC.replace(base_thickness=0.015)
    cell = devices.solar_cell(p, temperature_C=60.0, irradiance=0.8)
    law = devices.cell_law_at(p, 60.0, 0.8)
    by_name = {c.name: c for c in cell.walk()}
    assert by_name["D1"].I0 == law.J01 and by_name["D2"].I0 == law.J02
    assert by_name["light"].IL == law.Jph
    assert by_name["intrinsic"].ni == pytest.approx(temperature.ni_silicon(333.15), rel=1e-15)
    assert by_name["intrinsic"].VT == by_name["D1"].VT == pytest.approx(K_EV * 333.15, rel=1e-15)
    assert cell.temperature_C == 60.0


@pytest.mark.parametrize("T_K", [250.0, 298.15, 320.15, 360.0])
def test_schottky_saturation_current_is_spices_law(T_K):
    d = SchottkyDiode(7e-5, 1.2, T_K=T_K)
    expected = (
        7e-5
        * (T_K / 298.15) ** (2.0 / 1.2)
        * math.exp((T_K / 298.15 - 1.0) * 0.69 / (1.2 * K_EV * T_K))
    )
    assert d.I0 == pytest.approx(expected, rel=1e-13)
    assert d.VT == pytest.approx(K_EV * T_K, rel=1e-15)


@needs_ngspice
@pytest.mark.parametrize("T_K", [273.15, 320.15, 358.15])
def test_bypass_branch_temperature_law_matches_ngspice(T_K):
    """ngspice applies its own IS(T) to the 25 °C model (EG, XTI, TNOM, instance temp):
    an independent check of the host's law over the conducting range."""
    from Orrelum import simulation

    branch = devices.bypass_diode(40.0, T_K=T_K)
    netlist = spice.to_netlist(branch)
    # The 25 °C saturation current and the law go to ngspice, not our scaled value.
    assert ".model dmod1 D(IS=7e-05 N=1.2" in netlist and "EG=0.69 XTI=2.0 TNOM=25.0)" in netlist
    assert f"temp={T_K - 273.15!r}" in netlist
    V, I = spice.run_ngspice(branch, -0.6, 0.0, 241)  # noqa: E741
    ours = simulation.compute_IV(branch)
    # Within the sampled range (1 A to 30 A) our voltage at ngspice's currents: an
    # error of 1 K in the law would shift it by about 2.5 mV.
    on = (I < -1.0) & (I > -30.0)
    assert on.sum() > 10
    V_ours = np.interp(I[on], ours.I, ours.V)
    np.testing.assert_allclose(V_ours, V[on], rtol=0, atol=3e-4)


# -- maps of temperature --------------------------------------------------------------------


def test_module_takes_a_per_cell_map_and_bypass_diodes_the_substring_mean():
    t = np.full(60, 30.0)
    t[5] = 90.0
    mod = devices.module(temperature_C=t)
    assert [c.temperature_C for c in _cells(mod)] == list(t)
    T_bypass = [d.T_K - 273.15 for d in _bypasses(mod)]
    assert T_bypass == pytest.approx([33.0, 30.0, 30.0], abs=1e-12)
    given = devices.module(temperature_C=t, bypass_temperature_C=[50.0, 55.0, 60.0])
    assert [d.T_K for d in _bypasses(given)] == pytest.approx([323.15, 328.15, 333.15])
    # Half-cut: the diode sees both halves of its substring.
    half = devices.module(
        cells_per_substring=2, substrings=1, half_cut=True, temperature_C=[20, 40, 60, 80]
    )
    assert _bypasses(half)[0].T_K == pytest.approx(50.0 + 273.15)


def test_string_and_array_hand_maps_to_their_modules():
    small = {"cells_per_substring": 2, "substrings": 1}
    s = devices.string(2, temperature_C=[[40.0, 41.0], 50.0], **small)
    assert [c.temperature_C for c in _cells(s)] == [40.0, 41.0, 50.0, 50.0]
    a = devices.array(2, modules=1, temperature_C=[30.0, [[60.0, 61.0]]], **small)
    assert [c.temperature_C for c in _cells(a)] == [30.0, 30.0, 60.0, 61.0]
    with pytest.raises(ValueError, match="temperature_C gives 3 module maps for 2 modules"):
        devices.string(2, temperature_C=[1.0, 2.0, 3.0], **small)


CELL_FILE = {"device": {"kind": "module", "cells_per_substring": 3, "substrings": 2}}


@pytest.mark.parametrize(
    "device, expected",
    [
        ({"temperature_C": 50}, [50.0] * 6),
        ({"temperature_C": [20, 21, 22, 23, 24, 25]}, [20.0, 21.0, 22.0, 23.0, 24.0, 25.0]),
        (
            {"temperature_C": {"default": 40, "cells": {"2": 80}}},
            [40.0, 80.0, 40.0, 40.0, 40.0, 40.0],
        ),
        ({"temperature_C": {"cells": {"6": 70}}}, [25.0] * 5 + [70.0]),
    ],
    ids=["one", "list", "map", "map-default-25"],
)
def test_circuit_file_temperature_maps(device, expected):
    doc = {"device": {**CELL_FILE["device"], **device}}
    root, _ = build_circuit(doc)
    assert [c.temperature_C for c in _cells(root)] == expected


def test_circuit_file_string_maps_and_bypass_temperature():
    doc = {
        "device": {
            "kind": "string",
            "modules": 2,
            "module": {"cells_per_substring": 2, "substrings": 1, "bypass_temperature_C": 60},
            "temperature_C": [{"default": 30, "cells": {"1": 70}}, 45],
        }
    }
    root, _ = build_circuit(doc)
    assert [c.temperature_C for c in _cells(root)] == [70.0, 30.0, 45.0, 45.0]
    assert [d.T_K for d in _bypasses(root)] == pytest.approx([333.15, 333.15])


def test_sweep_path_sets_one_cells_temperature():
    doc = {"device": {**CELL_FILE["device"], "temperature_C": 45}}
    for path, value in (
        (("device", "temperature_C", "cells", "3"), 85),
        (("device", "cell", "alpha_Jsc"), 5e-4),
    ):
        _assign(doc, path, value, "plant.toml")
    root, _ = build_circuit(doc)
    assert [c.temperature_C for c in _cells(root)] == [45.0, 45.0, 85.0, 45.0, 45.0, 45.0]
    assert _cells(root)[0].params.alpha_Jsc == 5e-4


# -- units a user cannot get wrong -----------------------------------------------------------


def _tree(element):
    return {"tree": {"type": "series", "children": [element]}}


UNIT_ERRORS = [
    (
        "irradiance in W/m²",
        lambda: devices.solar_cell(irradiance=1000),
        r"irradiance is in suns \(1.0 = 1000 W/m²\).*got 1000 \(if you meant 1000 W/m², give 1\)",
    ),
    (
        "negative irradiance",
        lambda: devices.solar_cell(irradiance=-0.1),
        "irradiance is in suns .*cannot be negative",
    ),
    (
        "module irradiance",
        lambda: devices.module(irradiance=[1.0] * 59 + [800.0]),
        r"in suns .*\(entry 59 of 60\)",
    ),
    (
        "temperature in K",
        lambda: devices.solar_cell(temperature_C=318.15),
        "temperature_C is in °C.*meant 318.15 K",
    ),
    ("too cold", lambda: devices.solar_cell(temperature_C=-200), "temperature_C is in °C"),
    (
        "module map",
        lambda: devices.module(temperature_C=[25.0] * 59 + [400.0]),
        r"in °C.*entry 59 of 60",
    ),
    (
        "string",
        lambda: devices.string(2, temperature_C=500.0, cells_per_substring=1, substrings=1),
        "in °C",
    ),
    ("bypass", lambda: devices.module(bypass_temperature_C=330.0), "bypass_temperature_C is in °C"),
    (
        "thermal voltage °C",
        lambda: thermal_voltage(25.0),
        "T_K is an absolute temperature in kelvin",
    ),
    (
        "element °C",
        lambda: ForwardDiode(1e-12, T_K=60.0),
        "forward diode: T_K .*kelvin.*meant 60 °C, that is 333.15 K",
    ),
    ("element hot", lambda: ReverseDiode(1e-6, T_K=600.0), "reverse diode: T_K .*kelvin"),
    (
        "bypass diode °C",
        lambda: devices.bypass_diode(10.0, T_K=45.0),
        "T_K is an absolute temperature in kelvin",
    ),
    ("Schottky", lambda: SchottkyDiode(7e-5, T_K=100.0), "T_K .*between 150 and 500 K"),
    (
        "file W/m²",
        lambda: build_circuit({"device": {"kind": "cell", "irradiance": 1000}}),
        r"at device.irradiance: irradiance is in suns \(1.0 = 1000 W/m²\)",
    ),
    (
        "file cell map",
        lambda: build_circuit(
            {"device": {"kind": "module", "temperature_C": {"cells": {"7": 330}}}}
        ),
        "at device.temperature_C.cells.7: temperature_C is in °C",
    ),
    (
        "file element",
        lambda: build_circuit(_tree({"type": "forward_diode", "I0": 1e-12, "T_K": 25})),
        r"at tree.children\[0\]: forward diode: T_K .*kelvin",
    ),
]


@pytest.mark.parametrize(
    "build, message", [case[1:] for case in UNIT_ERRORS], ids=[c[0] for c in UNIT_ERRORS]
)
def test_values_in_the_wrong_unit_are_refused_naming_the_unit(build, message):
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize(
    "old, new",
    [
        (lambda: thermal_voltage(T=320.0), lambda: thermal_voltage(T_K=320.0)),
        (lambda: ForwardDiode(1e-12, T=320.0).VT, lambda: ForwardDiode(1e-12, T_K=320.0).VT),
        (
            lambda: ReverseDiode(1e-6, 2.0, 15.0, T=320.0).VT,
            lambda: ReverseDiode(1e-6, 2.0, 15.0, T_K=320.0).VT,
        ),
        (
            lambda: IntrinsicSiDiode(1e16, 0.01, T=320.0).VT,
            lambda: IntrinsicSiDiode(1e16, 0.01, T_K=320.0).VT,
        ),
        (
            lambda: _bypasses(devices.bypass_diode(10.0, T=320.0))[0].I0,
            lambda: _bypasses(devices.bypass_diode(10.0, T_K=320.0))[0].I0,
        ),
        (
            lambda: schenk_bandgap_narrowing(1e16, N_A=1e15, T=320.0),
            lambda: schenk_bandgap_narrowing(1e16, N_A=1e15, T_K=320.0),
        ),
    ],
    ids=["thermal_voltage", "forward", "reverse", "intrinsic", "bypass_diode", "bandgap narrowing"],
)
def test_old_kelvin_keyword_T_still_works_but_warns(old, new):
    with pytest.warns(DeprecationWarning, match="T_K"):
        value = old()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert value == new()


@pytest.mark.parametrize(
    "use, error",
    [
        (lambda: devices.PERC.T, AttributeError),
        (lambda: devices.PERC.replace(T=330.0), TypeError),
        (lambda: devices.solar_cell(T=330.0), TypeError),
        (lambda: build_circuit({"device": {"kind": "cell", "cell": {"T": 330}}}), CircuitFileError),
    ],
    ids=["attribute", "replace", "solar_cell", "circuit file"],
)
def test_retired_cell_temperature_field_says_where_the_temperature_went(use, error):
    with pytest.raises(error, match="retired.*25 °C.*temperature_C"):
        use()


@pytest.mark.parametrize("temperature_C", [0.0, 25.0, 65.0])
def test_tandem_bottom_junction_follows_silicon_and_top_its_bandgap(temperature_C):
    from Orrelum import simulation

    tandem = devices.tandem_cell(temperature_C=temperature_C)
    law = devices.cell_law_at(devices.SILICON_BOTTOM, temperature_C)
    bottom, top = tandem.subgroups[0], tandem.subgroups[1]
    assert bottom.subgroups[1].I0 == pytest.approx(law.J01, rel=1e-12)
    assert bottom.subgroups[0].IL == pytest.approx(law.Jph, rel=1e-12)
    assert top.subgroups[1].VT == pytest.approx(law.VT, rel=1e-12)
    assert tandem.temperature_C == temperature_C
    fom = simulation.compute_IV(tandem).figures_of_merit()
    reference = simulation.compute_IV(devices.tandem_cell()).figures_of_merit()
    # Both junctions lose voltage with heat: about -2 mV/K for silicon plus the top's share.
    dV = fom.Voc - reference.Voc
    assert (temperature_C - 25.0) * dV <= 0.0
    if temperature_C != 25.0:
        assert -6e-3 < dV / (temperature_C - 25.0) < -2e-3
