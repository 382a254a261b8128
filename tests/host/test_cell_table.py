"""The cell table (one row per cell at the operating point) and the cell pictures."""

from __future__ import annotations

import csv
import os

import numpy as np
import pytest

from Orrelum import devices, layout, simulation
from Orrelum.circuit_file import build_circuit


@pytest.fixture(scope="module", params=[False, True], ids=["cell element", "detailed"])
def demo(request):
    """The demo module with its cells as cell elements (junction voltage from the
    element's attribute) and as trees (from the junction group)."""
    mod = devices.shaded_module_demo(detailed=request.param)
    simulation.set_operating_point_at_mpp(mod)
    return mod, simulation.cell_table(mod)


def test_demo_cell_voltages_add_up_to_the_modules(demo):
    """Per substring the cells' voltages add up to the substring's (bypassed or not),
    and the substrings' to the module's operating voltage."""
    mod, t = demo
    assert len(t) == 60
    assert t["V"].sum() == pytest.approx(mod.V, abs=1e-9)
    for s, sub in enumerate(mod.subgroups, start=1):
        sel = t["substring"] == s
        assert t["V"][sel].sum() == pytest.approx(sub.V, abs=1e-9)
        # Series cells carry one current: the substring's cells share it.
        np.testing.assert_allclose(t["I"][sel], t["I"][sel][0], rtol=1e-9)
    # The 20 % cell drives its substring's bypass diode on; the others stay off.
    on = t["bypass_conducting"]
    assert on[t["substring"] == 1].all() and not on[t["substring"] != 1].any()
    assert mod.subgroups[0].V < 0.0
    states = simulation.bypass_diodes(mod)
    assert [s.conducting for s in states] == [True, False, False]


def test_demo_power_and_bias_columns(demo):
    mod, t = demo
    np.testing.assert_allclose(t["P"], -t["V"] * t["I"])
    assert (t["P_generated"] >= 0).all() and (t["P_dissipated"] >= 0).all()
    np.testing.assert_allclose(t["P_generated"] - t["P_dissipated"], t["P"])
    # Power is conserved: the cells deliver the module's power plus what the bypass branches take.
    bypass_loss = sum(sub.subgroups[1].power for sub in mod.subgroups)  # diode and its lead
    assert t["P"].sum() == pytest.approx(-mod.V * mod.I + bypass_loss, rel=1e-6)
    # The junction of a detailed cell sits the series drop above its terminals.
    Rs = devices.PERC.Rs / devices.PERC.area
    np.testing.assert_allclose(t["V_junction"], t["V"] - t["I"] * Rs, atol=1e-9)
    hot = [h.path for h in simulation.hot_spots(mod)]
    assert (
        [t["path"][k] for k in np.flatnonzero(t["reverse_biased"])]
        == hot
        == ["substring 1/cells/cell 1.6"]
    )
    k = hot and t["path"].index(hot[0])
    assert (t["row"][k], t["column"][k], t["irradiance"][k]) == (6, 1, 0.2)


def test_string_and_array_places():
    arr = devices.array(
        2, modules=3, cells_per_substring=4, substrings=2, irradiance=[1.0, [1.0, 0.5, 1.0]]
    )
    simulation.set_operating_point_at_mpp(arr)
    t = simulation.cell_table(arr)
    assert len(t) == 2 * 3 * 8
    assert t["string"].tolist() == [1] * 24 + [2] * 24
    assert t["module"].tolist() == ([1] * 8 + [2] * 8 + [3] * 8) * 2
    assert t["index"].tolist() == list(range(1, 9)) * 6
    assert (t["irradiance"][32:40] == 0.5).all()
    # In each string the cells' voltages add up to the array's voltage (bypass diodes off here;
    # each string's current is interpolated on its curve at the array's voltage).
    for s in (1, 2):
        assert t["V"][t["string"] == s].sum() == pytest.approx(arr.V, rel=1e-6)


# A cell string's cells are solved on their laws at the string's current, its own voltage read
# off its thinned curve: the two agree within a millivolt, a chain of cell elements exactly.
@pytest.mark.parametrize("form, tolerance", [("element", 1e-9), ("string", 1e-3)])
def test_half_cut_halves_share_the_substring_voltage(form, tolerance):
    irradiance = np.where(np.arange(120) == 3, 0.3, 1.0)
    mod = devices.module(**layout.FORMATS[120], irradiance=irradiance, form=form)
    simulation.set_operating_point_at_mpp(mod)
    t = simulation.cell_table(mod)
    for s, sub in enumerate(mod.subgroups, start=1):
        for h in (1, 2):
            sel = (t["substring"] == s) & (t["half"] == h)
            assert sel.sum() == 20
            assert t["V"][sel].sum() == pytest.approx(sub.V, abs=tolerance)


def test_generic_tree_with_a_bypass_diode():
    """Cells and bypass diodes of a hand-made tree are found by their tags."""
    cell = {
        "type": "cell",
        "area": 100.0,
        "tag": "cell",
        "children": [
            {
                "type": "parallel",
                "children": [
                    {"type": "current_source", "IL": 0.04},
                    {"type": "forward_diode", "I0": 1e-13, "n": 1.0},
                ],
            },
            {"type": "resistor", "R": 0.5},
        ],
    }
    dim = {
        **cell,
        "children": [
            {
                **cell["children"][0],
                "children": [
                    {"type": "current_source", "IL": 0.01},
                    {"type": "forward_diode", "I0": 1e-13, "n": 1.0},
                    {"type": "resistor", "cond": 0.01},
                ],
            },
            cell["children"][1],
        ],
    }
    tree = {
        "type": "series",
        "children": [
            {
                "type": "parallel",
                "children": [
                    {"type": "series", "children": [cell, dim]},
                    {
                        "type": "reverse_diode",
                        "I0": 1e-8,
                        "n": 1.0,
                        "V_shift": 0.0,
                        "tag": "bypass",
                        "max_I": 20.0,
                    },
                ],
            },
            cell,
        ],
    }
    root, _ = build_circuit({"tree": tree})
    simulation.set_operating_point(root, I=-3.0)
    t = simulation.cell_table(root)
    assert t["bypass_conducting"].tolist() == [True, True, False]
    assert t["row"].tolist() == [0, 0, 0] and t["module"].tolist() == [0, 0, 0]  # no place
    assert t["V"].sum() == pytest.approx(root.V, abs=1e-6)
    assert t["V"][1] < 0.0 and t["reverse_biased"].tolist() == [False, True, False]


def test_before_an_operating_point_the_table_says_so():
    mod = devices.module(cells_per_substring=2, substrings=1)
    simulation.compute_IV(mod)
    with pytest.raises(simulation.SimulationError, match="operating point"):
        simulation.cell_table(mod)


def test_to_csv_neutralises_names_and_names_its_columns(tmp_path):
    mod = devices.module(cells_per_substring=2, substrings=2, name="=cmd|' /C calc'!A0")
    simulation.set_operating_point_at_mpp(mod)
    s = devices.string([mod], name="@evil")
    simulation.set_operating_point_at_mpp(s)
    t = simulation.cell_table(s)
    path = t.to_csv(tmp_path / "cells.csv")
    with path.open(newline="", encoding="utf-8") as fh:
        rows = list(csv.reader(fh))
    header, body = rows[0], rows[1:]
    assert {"V", "I", "P", "row", "column", "substring", "bypass_conducting"} <= set(header)
    assert len(body) == 4
    for row in body:
        assert not row[header.index("path")].startswith(("=", "+", "-", "@"))
    assert float(body[0][header.index("V")]) == pytest.approx(t["V"][0], rel=1e-9)
    assert body[0][header.index("bypass_conducting")] in ("0", "1")


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="pandas' import leaks under LeakSanitizer"
)
def test_to_pandas(demo):
    pd = pytest.importorskip("pandas")
    _, t = demo
    df = t.to_pandas()
    assert isinstance(df, pd.DataFrame) and list(df.columns) == t.columns and len(df) == 60
    assert df["V"].sum() == pytest.approx(t["V"].sum())


@pytest.mark.parametrize("quantity", ["P", "V", "irradiance", "temperature_C"])
def test_plot_cells_writes_a_picture(tmp_path, demo, quantity):
    pytest.importorskip("matplotlib")
    from Orrelum import plotting

    mod, _ = demo
    fig = plotting.plot_cells(mod, quantity, tmp_path / f"{quantity}.png")
    assert (tmp_path / f"{quantity}.png").read_bytes()[:4] == b"\x89PNG"
    # The module and a colour bar whose label carries the unit.
    labels = [ax.get_ylabel() for ax in fig.axes]
    unit = {"P": "(W)", "V": "(V)", "irradiance": "suns", "temperature_C": "°C"}[quantity]
    assert any(unit in label for label in labels)


def test_plot_cells_draws_strings_as_rows_of_modules(tmp_path):
    pytest.importorskip("matplotlib")
    from Orrelum import plotting

    arr = devices.array(2, modules=3, cells_per_substring=4, substrings=2)
    simulation.set_operating_point_at_mpp(arr)
    fig = plotting.plot_cells(arr, "P")
    mosaic = fig.axes[0]
    assert [t.get_text() for t in mosaic.get_xticklabels()] == ["module 1", "module 2", "module 3"]
    assert [t.get_text() for t in mosaic.get_yticklabels()] == ["string 1", "string 2"]
    assert len(mosaic.collections) == 6  # one mesh per module
    with pytest.raises(ValueError, match="unknown quantity"):
        plotting.plot_cells(arr, "colour")
    with pytest.raises(ValueError, match="too many to draw"):
        plotting.plot_cells(arr, "P", max_modules=5)


def test_tandem_cells_report_both_junctions():
    """A tandem's junction voltage is its two junctions' together; the row still adds up."""
    mod = devices.module(
        devices.TandemParameters(),
        cells_per_substring=4,
        substrings=2,
        irradiance=np.where(np.arange(8) == 1, 0.2, 1.0),
    )
    simulation.set_operating_point_at_mpp(mod)
    t = simulation.cell_table(mod)
    cells = simulation.cells(mod)
    assert len(t) == 8 and t["V"].sum() == pytest.approx(mod.V, abs=1e-9)
    for k, cell in enumerate(cells):
        top, bottom = (c for c in cell.children if getattr(c, "connection", None) == "parallel")
        assert t["V_junction"][k] == pytest.approx(top.V + bottom.V)
        assert t["reverse_biased"][k] == (min(top.V, bottom.V) < 0.0)


def test_plot_cells_shows_hostile_names_as_text(tmp_path):
    pytest.importorskip("matplotlib")
    from Orrelum import plotting

    mods = [
        devices.module(cells_per_substring=2, substrings=1, name=n)
        for n in (r"$\frac{1}{0}$", "模块 ½", "=1+1")
    ]
    s = devices.string(mods, name=r"\usepackage$")
    simulation.set_operating_point_at_mpp(s)
    fig = plotting.plot_cells(s, "V", tmp_path / "names.png")
    assert [t.get_text() for t in fig.axes[0].get_xticklabels()] == [
        r"$\frac{1}{0}$",
        "模块 ½",
        "=1+1",
    ]
    assert (tmp_path / "names.png").stat().st_size > 0


@pytest.mark.parametrize("half_cut", [False, True])
def test_the_tables_numbers_are_those_of_the_names(half_cut):
    """Everything a person reads counts from 1: "cell 2.3" is substring 2, its third cell."""
    mod = devices.module(cells_per_substring=4, substrings=2, half_cut=half_cut)
    simulation.set_operating_point(mod, V=1.0)
    t = simulation.cell_table(mod)
    for k, path in enumerate(t["path"]):
        numbers = [int(x) for x in path.rsplit("cell ", 1)[1].split(".")]
        s, c = numbers[0], numbers[-1]
        h = numbers[1] if half_cut else 0
        assert (t["substring"][k], t["half"][k]) == (s, h), path
        per_substring = 4 * (2 if half_cut else 1)
        assert t["index"][k] == (s - 1) * per_substring + (h - 1 if half_cut else 0) * 4 + c, path
    assert t["row"].min() == t["column"].min() == 1 and t["module"].tolist() == [1] * len(t)
