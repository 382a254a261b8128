"""Cell strings: cells in series as the rows of one array, computed by the core in one job.

The string stands for the series group of the same cell elements: its curve, its operating
point and every cell's voltages must be theirs, and ngspice's on the exported netlist."""

from __future__ import annotations

import re
import shutil
import subprocess

import numpy as np
import pytest

from Orrelum import devices, simulation, spice
from Orrelum.components import CellString, CircuitGroup, cells

needs_ngspice = pytest.mark.skipif(
    shutil.which("ngspice") is None, reason="ngspice is not installed"
)

RNG = np.random.default_rng(25)

# (parameters, irradiance per cell, temperature °C, module options): the string of the first
# substring of each module; a shaded cell drives the string's junctions into reverse.
CASES = {
    "uniform": (devices.PERC, np.ones(20), 25.0, {}),
    "mismatched, one cell shaded": (
        devices.PERC, np.where(np.arange(20) == 7, 0.1, RNG.uniform(0.6, 1.0, 20)), 25.0,
        {"mismatch": {"Jsc": 0.03, "Rsh": 0.5}},
    ),
    "hot TOPCon": (devices.TOPCON, RNG.uniform(0.3, 1.0, 20), 65.0, {}),
    "Bishop's breakdown": (
        devices.PERC.replace(breakdown="bishop"), np.where(np.arange(20) == 3, 0.2, 1.0), 25.0, {},
    ),
}  # fmt: skip


def _pair(case: str) -> tuple[CellString, CircuitGroup]:
    """The first chain of the same module built as a cell string and as cell elements."""
    params, irr, temp, opts = CASES[case]
    kwargs = dict(cell=params, cells_per_substring=20, substrings=1, bypass=False,
                  irradiance=irr, temperature_C=temp, seed=3, **opts)  # fmt: skip
    string = devices.module(**kwargs).subgroups[0]
    group = devices.module(**kwargs, form="element").subgroups[0]
    assert isinstance(string, CellString) and isinstance(group, CircuitGroup)
    string.parent = group.parent = None
    return string, group


@pytest.mark.parametrize("case", CASES)
def test_string_is_its_series_group_of_cell_elements(case):
    string, group = _pair(case)
    np.testing.assert_array_equal(
        string.rows[:, :15], np.array([np.frombuffer(c._cell_block)[:15] for c in group.subgroups])
    )
    assert string.num_circuit_elements == group.num_circuit_elements
    assert string.max_num_points == group.max_num_points
    a, b = simulation.compute_IV(string), simulation.compute_IV(group)
    Isc = abs(b.figures_of_merit().Isc)
    # Every point of the string on the group's curve, and the other way round.
    assert np.max(np.abs(np.interp(a.V, b.V, b.I) - a.I)) <= 1e-5 * Isc
    assert np.max(np.abs(np.interp(b.V, a.V, a.I) - b.I)) <= 1e-5 * Isc
    fa, fb = a.figures_of_merit(), b.figures_of_merit()
    assert fa.Pmp == pytest.approx(fb.Pmp, rel=1e-5)
    assert (string.extrapolation_allowed, string.has_I_domain_limit) == (
        group.extrapolation_allowed, group.has_I_domain_limit,
    )  # fmt: skip

    for root in (string, group):
        simulation.operate(root, "mpp", refine=True)
    assert string.V * string.I == pytest.approx(group.V * group.I, rel=1e-5)
    views, elements = cells(string), group.subgroups
    assert len(views) == len(elements) == 20
    for v, e in zip(views, elements):
        assert v.name == e.name and v.place == e.place and v.params == e.params
        assert v.irradiance == e.irradiance and v.temperature_C == e.temperature_C
        assert v.V == pytest.approx(e.V, abs=1e-4)
        assert v.junction_voltage == pytest.approx(e.junction_voltage, abs=1e-4)
        got = [v.I_light, v.I_diode1, v.I_diode2, v.I_shunt, v.I_breakdown]
        want = [e.I_light, e.I_diode1, e.I_diode2, e.I_shunt, e.I_breakdown]
        np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-6)
    # The cells solved on their laws add up to the string's voltage read off its curve.
    assert float(string.cell_V.sum()) == pytest.approx(string.V, abs=1e-3)
    np.testing.assert_allclose(
        string.cell_V - string.cell_junction_voltage, string.I * string.rows[:, 7]
    )


@needs_ngspice
@pytest.mark.parametrize("case", ["mismatched, one cell shaded", "hot TOPCon"])
def test_cells_operating_points_agree_with_ngspice_op(case, tmp_path):
    string, _ = _pair(case)
    string.name = None
    simulation.compute_IV(string)
    V = 0.6 * simulation.curve_of(string).figures_of_merit().Voc
    simulation.operate(string, ("V", V), refine=True)
    netlist = spice.to_netlist(string).replace("vterm tp 0 DC 0", f"vterm tp 0 DC {V!r}")
    netlist = netlist.replace(".end", ".control\nop\nprint all\n.endc\n.end")
    path = tmp_path / "op.cir"
    path.write_text(netlist)
    out = subprocess.run(["ngspice", "-b", str(path)], capture_output=True, text=True, timeout=120)
    node = {m[1]: float(m[2]) for m in re.finditer(r"^(\S+) = (\S+)$", out.stdout, re.M)}
    node.update({"tp": V, "0": 0.0})
    tops = ["tp"] + [f"nrx{k}" for k in range(1, 20)]
    bottoms = tops[1:] + ["0"]
    V_cells = np.array([node[a] - node[b] for a, b in zip(tops, bottoms)])
    V_junction = np.array([node[a] - node[f"nr_{k}x1"] for k, a in enumerate(tops)])
    np.testing.assert_allclose(string.cell_V, V_cells, atol=1e-4)
    np.testing.assert_allclose(string.cell_junction_voltage, V_junction, atol=1e-4)
    assert -node["vterm#branch"] == pytest.approx(string.I, abs=1e-4 * abs(string.I) + 1e-6)


def test_spice_export_of_a_string_is_that_of_its_cell_elements():
    kwargs = dict(irradiance=RNG.uniform(0.2, 1.0, 120), half_cut=True, mismatch={"Jsc": 0.02})
    assert spice.to_netlist(devices.module(**kwargs)) == spice.to_netlist(
        devices.module(**kwargs, form="element")
    )


ROW = np.frombuffer(devices.solar_cell()._cell_block).copy()


def _rows(column: int, value: float) -> np.ndarray:
    rows = np.tile(ROW, (4, 1))
    rows[2, column] = value
    return rows


@pytest.mark.parametrize(
    "rows, message",
    [
        (np.tile(ROW, (3, 1))[:, :15], r"shape \(cells, 16\)"),
        (np.zeros((0, 16)), r"shape \(cells, 16\)"),
        (_rows(1, np.nan), r"cell 2 of cell string 's': I01 must be finite, got .*nan"),
        (_rows(1, -1e-12), r"cell 2 of cell string 's': I01 must be non-negative"),
        (_rows(2, 0.0), r"cell 2 .*: n1 must be positive"),
        (_rows(11, -3.0), r"cell 2 .*: V_breakdown must be positive"),
        (_rows(14, 2.5), r"cell 2 .*: breakdown_points must be a positive integer"),
        (_rows(8, 2.0), r"cell 2 .*: breakdown must be 0 \(exponential\) or 1 \(Bishop\)"),
    ],
)
def test_bad_rows_name_the_cell_and_the_parameter(rows, message):
    with pytest.raises(ValueError, match=message):
        CellString(rows, name="s")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(cell=devices.PERC.replace(alpha_Rsh=-0.01), temperature_C=np.where(np.arange(60) == 44, 150.0, 25.0)),
         r"cell '3\.5' \(row \d+, column \d+\) of module 'module': alpha_Rsh = -0.01 /K makes Rsh "
         "non-positive at 150 °C"),
        (dict(cell=[devices.PERC] * 59 + [devices.PERC.replace(Rsh=-5.0)]),
         r"cell '3\.20' \(row 0, column 5\) of module 'module': Rsh must be positive"),
    ],
)  # fmt: skip
def test_device_builders_name_the_bad_cell(kwargs, message):
    with pytest.raises(ValueError, match=message):
        devices.module(**kwargs)


def test_setting_a_cells_light_rewrites_its_row_and_reaches_the_curves():
    irr = np.ones(60)
    mod = devices.module(irradiance=irr)
    simulation.operate(mod, "mpp", refine=False)
    view = cells(mod)[25]
    string = view.string
    view.irradiance = 0.3
    assert string.IV_V is None and mod.IV_V is None and string.cell_V is None
    assert mod.subgroups[0].subgroups[0].IV_V is not None  # the other substrings keep theirs
    assert view.irradiance == 0.3 and view.V is None
    irr[25] = 0.3
    expected = devices.module(irradiance=irr)
    np.testing.assert_array_equal(string.rows, expected.subgroups[1].subgroups[0].rows)
    simulation.operate(mod, "mpp", refine=False)
    simulation.operate(expected, "mpp", refine=False)
    assert (mod.V, mod.I) == (expected.V, expected.I)
    view.temperature_C = 70.0
    assert view.temperature_C == 70.0 and view.params is devices.PERC
    with pytest.raises(ValueError, match="cell 'cell 2.6'.*irradiance"):
        view.irradiance = -1.0


def test_identical_strings_share_one_curve_and_others_do_not():
    arr = devices.array(2, modules=2, cells_per_substring=6)
    simulation.compute_IV(arr)
    strings = [c for c in arr.walk() if isinstance(c, CellString)]
    assert len(strings) == 12 and all(s.IV_V is strings[0].IV_V for s in strings)
    cells(arr)[0].irradiance = 0.5
    simulation.compute_IV(arr, force=True)
    assert strings[0].IV_V is not strings[1].IV_V and strings[1].IV_V is strings[2].IV_V


@pytest.mark.parametrize("form, kind", [("string", CellString), ("element", CircuitGroup)])
def test_forms_of_the_builders(form, kind):
    mod = devices.module(cells_per_substring=4, form=form)
    assert isinstance(mod.subgroups[0].subgroups[0], kind)
    assert len(cells(mod)) == 12
    with pytest.raises(ValueError, match="contradicts"):
        devices.module(form="string", detailed=True)
    with pytest.raises(ValueError, match="form must be one of"):
        devices.module(form="rows")


def test_modules_alike_are_copies_that_share_nothing():
    a = devices.module(cells_per_substring=5, irradiance=0.8, name="a")
    b = devices.module(cells_per_substring=5, irradiance=0.8, name="b")
    assert (a.name, b.name) == ("a", "b") and a.subgroups[0] is not b.subgroups[0]
    sa, sb = a.subgroups[0].subgroups[0], b.subgroups[0].subgroups[0]
    np.testing.assert_array_equal(sa.rows, sb.rows)
    cells(a)[0].irradiance = 0.2
    assert cells(b)[0].irradiance == 0.8 and sb.rows[0, 0] != sa.rows[0, 0]
    with pytest.raises(ValueError, match="control characters"):
        devices.module(cells_per_substring=5, irradiance=0.8, name="bad\nname")
