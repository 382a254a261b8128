"""The module of constants agrees with the JSON the kernel reads, and its type codes mean to the
compiled core what their names say."""

import json

import numpy as np
import pytest

from Orrelum import (
    components,
    constants,
    curvecore,
    simulation,
    spice,
    temperature,
    utilities_silicon,
)
from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)


def test_module_agrees_with_the_json_the_kernel_reads():
    data = json.loads((curvecore.PARAM_DIR / "constants.json").read_text())
    assert data["q"] == constants.Q
    assert data["k"] == constants.K_B
    assert data["k_over_q"] == pytest.approx(constants.K_OVER_Q, rel=1e-15)
    assert data["T_ref"] == constants.T_NI_K
    assert data["VT"] == pytest.approx(constants.K_OVER_Q * constants.T_NI_K, rel=1e-15)
    assert data["ni_Si_300K"] == constants.NI_SI_300K
    # The charge the kernel was handed at import is the same number.
    assert curvecore._q == constants.Q


@pytest.mark.parametrize(
    "module, names",
    [
        (
            components,
            [
                "K_OVER_Q",
                "T_STC",
                "NI_SI_300K",
                "CELL_ELEMENT",
                "HOST_COMPUTED",
                "CURRENT_SOURCE",
                "RESISTOR",
                "FORWARD_DIODE",
                "REVERSE_DIODE",
                "INTRINSIC_SI_DIODE",
                "CIRCUIT_GROUP",
                "CELL_GROUP",
                "CONNECTIONS",
            ],
        ),
        (temperature, ["T_REF_K", "T_REF_C", "CELSIUS_TO_KELVIN", "T_NI_K", "K_EV"]),
        (utilities_silicon, ["NI_SI_300K"]),
        (spice, ["K_OVER_Q", "T_STC"]),
    ],
    ids=lambda x: getattr(x, "__name__", "names"),
)
def test_old_homes_re_export_the_same_objects(module, names):
    for name in names:
        assert getattr(module, name) == getattr(constants, name), name


def test_type_codes_are_the_documented_numbers():
    codes = {
        name: getattr(constants, name)
        for name in (
            "CELL_ELEMENT",
            "HOST_COMPUTED",
            "CURRENT_SOURCE",
            "RESISTOR",
            "FORWARD_DIODE",
            "REVERSE_DIODE",
            "INTRINSIC_SI_DIODE",
            "CIRCUIT_GROUP",
            "CELL_GROUP",
        )
    }
    assert list(codes.values()) == list(range(-2, 7))
    assert constants.CONNECTIONS == ("series", "parallel")


def _conductance(component):
    curve = simulation.compute_IV(component)
    return float((curve.I[-1] - curve.I[0]) / (curve.V[-1] - curve.V[0]))


VT = constants.K_OVER_Q * constants.T_STC


# Each element's code must make the core sample the law the host names for it.
@pytest.mark.parametrize(
    "make",
    [
        lambda: CurrentSource(IL=2.0),
        lambda: Resistor(R=4.0),
        lambda: ForwardDiode(I0=1e-12, n=1.0, VT=VT),
        lambda: ReverseDiode(I0=1e-9, n=1.0, V_shift=5.0, VT=VT),
    ],
    ids=["current source", "resistor", "forward diode", "reverse diode"],
)
def test_bindings_read_each_code_as_its_law(make):
    element = make()
    assert element._type_number in constants.ELEMENT_TYPES
    curve = simulation.compute_IV(element)
    assert curve.V.size >= 1
    scale = max(1e-12, float(np.max(np.abs(curve.I))))
    np.testing.assert_allclose(curve.I, element.current(curve.V), rtol=1e-6, atol=1e-9 * scale)


def test_group_codes_combine_children():
    plain = CircuitGroup([Resistor(R=1.0), Resistor(R=3.0)], constants.SERIES)
    cell = CellGroup([Resistor(R=1.0), Resistor(R=3.0)], constants.SERIES, area=2.0)
    assert (plain._type_number, cell._type_number) == (
        constants.CIRCUIT_GROUP,
        constants.CELL_GROUP,
    )
    assert _conductance(plain) == pytest.approx(0.25, rel=1e-6)
    # The cell group's area multiplies its combined current.
    assert _conductance(cell) == pytest.approx(0.5, rel=1e-6)
    assert (
        IntrinsicSiDiode(base_doping=1e15, base_thickness=0.018)._type_number
        == constants.INTRINSIC_SI_DIODE
    )
