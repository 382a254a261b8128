"""Component classes: validation at construction and the attributes the core relies on."""

import math

import numpy as np
import pytest

from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    thermal_voltage,
)


@pytest.mark.parametrize(
    "make, exc, words",
    [
        (lambda: CurrentSource("1.0"), TypeError, "IL must be a real number"),
        (lambda: CurrentSource(True), TypeError, "IL must be a real number"),
        (lambda: CurrentSource(float("nan")), ValueError, "IL must be finite"),
        (lambda: Resistor(), TypeError, "exactly one of cond"),
        (lambda: Resistor(1.0, R=1.0), TypeError, "exactly one of cond"),
        (lambda: Resistor(-1.0), ValueError, "cond must not be negative"),
        (lambda: Resistor(R=0.0), ValueError, "R must be positive"),
        (lambda: ForwardDiode(-1e-12), ValueError, "I0 must not be negative"),
        (lambda: ForwardDiode(1e-12, 0.0), ValueError, "n must be positive"),
        (lambda: ForwardDiode(1e-12, VT=0.02, T_K=300.0), TypeError, "VT or T_K"),
        (lambda: ReverseDiode(1e-6, 1.0, math.inf), ValueError, "V_shift must be finite"),
        (lambda: IntrinsicSiDiode(1e16, 0.015, "x"), ValueError, "base_type"),
        (lambda: CircuitGroup([Resistor(1.0)], "Series"), ValueError, "connection must be"),
        (lambda: CircuitGroup([], "series"), ValueError, "at least one subgroup"),
        (lambda: CircuitGroup([Resistor(1.0), "R2"], "series"), TypeError, "subgroup 1 is str"),
        (lambda: CellGroup([Resistor(1.0)], area=-2.0), ValueError, "area must be positive"),
        (lambda: CellGroup([Resistor(1.0)], area=None), TypeError, "area must be a real number"),
        (
            lambda: CellGroup([Resistor(1.0)], photon_coupling_diodes=[ForwardDiode(1e-12)]),
            ValueError,
            "must be part of the cell",
        ),
        (
            lambda: ForwardDiode(1e-12, max_num_points=2.5),
            TypeError,
            "max_num_points must be an integer",
        ),
        (lambda: ForwardDiode(1e-12, max_I=0.0), ValueError, "max_I must be positive"),
        (lambda: CustomElement(42), TypeError, "law must be callable"),
        (
            lambda: CustomElement(lambda v: v, V_grid=[0.0, 0.0, 1.0]),
            ValueError,
            "strictly ascending",
        ),
    ],
)
def test_invalid_parameters_are_rejected_with_the_parameter_named(make, exc, words):
    with pytest.raises(exc, match=words):
        make()


def test_error_message_names_the_component():
    with pytest.raises(ValueError, match="forward diode 'D7': n must be positive"):
        ForwardDiode(1e-12, -1.0, name="D7")


def test_fresh_components_carry_the_protocol_attributes():
    d = ForwardDiode(1e-12, 1.0, name="d")
    r = Resistor(R=4.0)
    cell = CellGroup([CircuitGroup([d, CurrentSource(0.04)], "parallel"), r], area=10.0)
    for comp in cell.walk():
        assert comp.IV_V is None and comp.IV_I is None
        assert comp.extrapolation_allowed == [True, True]
        assert comp.extrapolation_dI_dV == [0.0, 0.0]
        assert comp.has_I_domain_limit == [False, False]
        assert comp.operating_point is None
    assert (cell._type_number, d._type_number, r._type_number) == (6, 2, 1)
    assert r.cond == pytest.approx(0.25)
    assert d.parent.parent is cell and r.parent is cell
    assert cell.num_circuit_elements == 3
    assert d.VT == pytest.approx(thermal_voltage(298.15)) == pytest.approx(0.0256926, rel=1e-5)
    # Separate lists per component: the core writes them in place.
    assert d.extrapolation_allowed is not r.extrapolation_allowed


def test_group_budget_grows_only_past_the_element_threshold():
    small = CircuitGroup([Resistor(1.0) for _ in range(10)], "series")
    big = CircuitGroup([Resistor(1.0) for _ in range(200)], "series")
    explicit = CircuitGroup([Resistor(1.0) for _ in range(200)], "series", max_num_points=77)
    assert small.max_num_points is None
    assert big.max_num_points == 500
    assert explicit.max_num_points == 77


def test_custom_element_samples_and_solves_its_own_law():
    law = lambda V: 0.1 * V - 0.05  # noqa: E731
    el = CustomElement(law, V_grid=(-1.0, 1.0, 21), name="mine")
    V = el.get_V_range()
    assert V.dtype == np.float64 and V.flags.c_contiguous and V[0] == -1.0 and V[-1] == 1.0
    np.testing.assert_allclose(el.calc_I(V), law(V))
    el.set_operating_point(I=0.0)
    assert el.operating_point == pytest.approx([0.5, 0.0])
    el.set_operating_point(V=0.2)
    assert el.operating_point == pytest.approx([0.2, -0.03])


@pytest.mark.parametrize(
    "law, exc",
    [
        (lambda V: -V, ValueError),  # falls with voltage
        (lambda V: V[:-1], ValueError),  # wrong length
        (lambda V: V * np.nan, FloatingPointError),
    ],
)
def test_custom_element_rejects_bad_laws(law, exc):
    with pytest.raises(exc):
        CustomElement(law).calc_I(np.linspace(-1, 1, 5))


@pytest.mark.parametrize("V", [-12.0, -0.3, 0.0, 0.55, 0.7])
def test_closed_form_laws_match_their_definitions(V):
    VT = 0.025
    fd = ForwardDiode(1e-12, 1.3, 0.1, VT=VT)
    rd = ReverseDiode(1e-6, 2.0, 15.0, VT=VT)
    assert fd.current(V) == pytest.approx(
        0.0 if V - 0.1 < -10 else 1e-12 * math.expm1((V - 0.1) / (1.3 * VT))
    )
    assert rd.current(V) == pytest.approx(
        0.0 if -V - 15.0 < -10 else -1e-6 * math.exp((-V - 15.0) / (2 * VT))
    )


def test_clear_IV_forgets_curves_below_the_root():
    leaf = Resistor(1.0)
    root = CircuitGroup([leaf], "series")
    leaf.IV_V = np.zeros(2)
    root.operating_point = [1.0, 2.0]
    root.clear_IV()
    assert leaf.IV_V is None and root.operating_point is None


def test_run_time_attributes_live_in_slots_and_others_still_work():
    import pickle

    from Orrelum import devices, simulation

    root = devices.module(cells_per_substring=3, substrings=2)
    simulation.set_operating_point_at_mpp(root)
    band = simulation.uncertainty_band(root)
    comps = list(root.walk())
    assert root._job_heap is not None and band.upper.V.size > 0
    # Attributes outside the slots: the uncertainty band's curves (its temporaries are
    # deleted again), the device builders' annotations of cells, a user's own.
    assert (
        root.IV_V_upper is not None
        and root.IV_I_lower is not None
        and not hasattr(root, "IV_V_temp")
    )
    cell = simulation.cells(root)[0]
    assert cell.irradiance == 1.0 and cell.params is not None
    leaf = comps[-1]
    leaf.note = "checked"
    assert leaf.note == "checked" and vars(leaf) == {"note": "checked"}
    # A pickled copy keeps slots and dictionary alike; its heap travels as None.
    clone = pickle.loads(pickle.dumps(root))
    assert clone._job_heap is None
    assert np.array_equal(clone.IV_V, root.IV_V) and clone.operating_point == root.operating_point
    assert clone.IV_V_upper.tobytes() == root.IV_V_upper.tobytes()
    root.clear_IV()
    assert root._job_heap is None and all(c.IV_V is None for c in comps)
