"""operate(): at the maximum power point, a voltage or a current; refined; set again. The command
line, sweeps and energy runs all go through it, so its sequence is pinned here against the passes
called one by one."""

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.analysis import voltage_at
from Orrelum.components import CircuitGroup, Resistor
from Orrelum.passes import Operation, operate

# One shaded cell per substring, each cell a tree of elements: refinement moves the maximum power
# point, so a sequence that skipped setting it again would show.
SHADE = np.ones(8)
SHADE[1] = 0.3
SHADE[6] = 0.6


def small_module(irradiance=SHADE):
    return devices.module(
        cells_per_substring=4, substrings=2, irradiance=irradiance, name="small", detailed=True
    )


@pytest.fixture(scope="module")
def fom():
    return simulation.compute_IV(small_module()).figures_of_merit()


def by_hand(root, operating_point, refine):
    """The sequence as the callers spelled it out before they shared operate()."""
    if operating_point == "mpp":
        fom = simulation.compute_IV(root).figures_of_merit()
        simulation.set_operating_point(root, V=fom.Vmp)
        if refine:
            simulation.refine_IV(root)
            fom = simulation.curve_of(root).figures_of_merit()
            simulation.set_operating_point(root, V=fom.Vmp)
        return
    kind, value = operating_point
    at = {"V": value} if kind == "V" else {"I": -value}
    simulation.set_operating_point(root, **at)
    if refine:
        simulation.refine_IV(root)
        if kind == "I":
            simulation.set_operating_point(root, **at)


def operating_points(fom):
    return {"mpp": "mpp", "V": ("V", 0.8 * fom.Voc), "I": ("I", 0.6 * fom.Isc)}


@pytest.mark.parametrize("refine", [True, False], ids=["refined", "unrefined"])
@pytest.mark.parametrize("mode", ["mpp", "V", "I"])
def test_each_mode_is_the_sequence_by_hand(fom, mode, refine):
    op = operating_points(fom)[mode]
    root, twin = small_module(), small_module()
    done = operate(root, op, refine=refine)
    by_hand(twin, op, refine)

    assert isinstance(done, Operation)
    assert root.refined_IV is refine
    # The curve it returns is the root's final one, rated as a whole.
    final = simulation.curve_of(root)
    np.testing.assert_array_equal(done.curve.V, final.V)
    np.testing.assert_array_equal(done.curve.I, final.I)
    assert done.fom == final.figures_of_merit() and done.no_fom_reason is None
    # Same operating point, same curves as the passes called one by one.
    assert (root.V, root.I) == (twin.V, twin.I)
    np.testing.assert_array_equal(final.V, simulation.curve_of(twin).V)
    for mine, theirs in zip(simulation.cells(root), simulation.cells(twin)):
        assert (mine.V, mine.I) == (theirs.V, theirs.I)


@pytest.mark.parametrize("refine", [True, False], ids=["refined", "unrefined"])
@pytest.mark.parametrize("mode", ["mpp", "V", "I"])
def test_each_mode_ends_where_it_was_asked(fom, mode, refine):
    op = operating_points(fom)[mode]
    root = small_module()
    done = operate(root, op, refine=refine)
    if mode == "mpp":
        assert root.V == done.fom.Vmp  # the maximum of the final (refined) curve
        assert (root.V == fom.Vmp) is not refine  # which moved with the refinement
        assert done.fom == simulation.set_operating_point_at_mpp(small_module(), refine=refine)
    elif mode == "V":
        assert root.V == pytest.approx(op[1], abs=1e-12)
    else:
        # Delivered current in, passive current on the root; after refinement the current is
        # set again, so it holds on the refined curve too.
        assert -root.I == pytest.approx(op[1], rel=1e-9)
        assert root.V == pytest.approx(voltage_at(done.curve.V, done.curve.I, -op[1]), abs=1e-6)


def test_present_curves_are_used_as_they_are():
    root = small_module()
    first = simulation.compute_IV(root)
    heap = root._job_heap
    done = operate(root, "mpp", refine=False)
    assert root._job_heap is heap
    np.testing.assert_array_equal(done.curve.V, first.V)


def passive_load():
    """Two resistors in series: a curve through the origin that generates nothing."""
    return CircuitGroup([Resistor(R=1.0), Resistor(R=3.0)], "series", name="load")


def test_a_circuit_without_power_has_no_maximum_power_point():
    load = passive_load()
    done = operate(load, "mpp")
    assert done.fom is None and "generates no power" in done.no_fom_reason
    assert load.operating_point is None and not load.refined_IV  # nothing was operated
    with pytest.raises(ValueError, match="generates no power"):
        simulation.set_operating_point_at_mpp(passive_load())


@pytest.mark.parametrize("refine", [True, False], ids=["refined", "unrefined"])
@pytest.mark.parametrize(
    "op, V, I", [(("V", 2.0), 2.0, 0.5), (("I", -0.5), 2.0, 0.5)], ids=["voltage", "current"]
)
def test_a_circuit_without_power_operates_at_a_voltage_or_current_without_figures(op, V, I, refine):
    load = passive_load()
    done = operate(load, op, refine=refine)
    assert done.fom is None and "generates no power" in done.no_fom_reason
    assert (load.V, load.I) == pytest.approx((V, I), rel=1e-9)
    assert load.refined_IV is refine


@pytest.mark.parametrize(
    "op, pattern",
    [
        (None, "operate needs an operating point"),
        ("max", "operating_point must be"),
        (("P", 1.0), "operating_point must be"),
        (("V", float("nan")), "V must be a finite number"),
        (("I", True), "I must be a finite number"),
    ],
)
def test_an_unknown_operating_point_is_refused_before_any_pass(op, pattern):
    root = small_module()
    with pytest.raises(ValueError, match=pattern):
        operate(root, op)
    assert root.IV_V is None
