"""Physical layouts: where each cell sits, and maps drawn in rows and columns."""

from __future__ import annotations

import json

import numpy as np
import pytest

from Orrelum import devices, layout, simulation
from Orrelum.circuit_file import CircuitFileError, build_circuit, load_circuit


@pytest.mark.parametrize(
    "n_cells, shape, substrings, half_cut",
    [
        (60, (10, 6), 3, False),
        (72, (12, 6), 3, False),
        (96, (12, 8), 4, False),
        (120, (20, 6), 3, True),
        (144, (24, 6), 3, True),
    ],
)
def test_common_formats(n_cells, shape, substrings, half_cut):
    lay = layout.standard(n_cells)
    assert lay.shape == shape and lay.n_cells == n_cells and lay.half_cut == half_cut
    assert (lay.grid >= 0).all()  # no empty places
    mod = devices.module(**layout.FORMATS[n_cells])
    assert mod.layout == lay and mod.n_cells == n_cells
    cols_per_sub = shape[1] // substrings
    for cell in simulation.cells(mod):
        p = cell.place
        # Substrings side by side, from the left; each cell knows its bypass diode.
        assert p.column // cols_per_sub == p.substring == p.bypass
        assert lay.grid[p.row, p.column] == p.index
    # Neighbours in wiring order are neighbours on the module (no wire jumps across it).
    steps = np.abs(np.diff(lay.positions, axis=0)).sum(axis=1)
    per_string = n_cells // substrings // (2 if half_cut else 1)
    within = np.arange(1, n_cells) % per_string != 0
    assert (steps[within] == 1).all()


def test_serpentine_of_a_60_cell_module():
    """Seen from the front: down the first column, up the second, the next substring to the right."""
    g = layout.standard(60).grid
    assert [g[r, 0] for r in range(10)] == list(range(10))
    assert [g[r, 1] for r in range(9, -1, -1)] == list(range(10, 20))
    assert g[0, 2] == 20 and g[9, 5] == 50 and g[0, 5] == 59


def test_half_cut_halves_start_and_end_in_the_middle():
    lay = layout.standard(120)
    g = lay.grid
    # Top string of substring 1 (cells 0..19), then its bottom string (20..39).
    assert g[9, 0] == 0 and g[0, 0] == 9 and g[9, 1] == 19
    assert g[10, 0] == 20 and g[19, 0] == 29 and g[10, 1] == 39
    places = [lay.place(k) for k in (0, 19, 20, 39)]
    assert [(p.half, p.substring) for p in places] == [(0, 0), (0, 0), (1, 0), (1, 0)]


def test_map_in_rows_and_columns_matches_the_wiring_order():
    """A shading pattern drawn on the module equals the same pattern in wiring order."""
    drawn = np.ones((10, 6))
    drawn[0:3, 0] = 0.3  # a strip over the top of the first column
    drawn[9, 3] = 0.1  # a cell at the bottom of the fourth column
    heat = np.full((10, 6), 40.0)
    heat[9, 3] = 75.0
    wiring = np.ones(60)
    wiring[[0, 1, 2]] = 0.3
    wiring[30] = 0.1  # substring 2 goes down column 2 (cells 20..29) and up column 3 (30..39)
    heat_w = np.full(60, 40.0)
    heat_w[30] = 75.0
    a = devices.module(irradiance=drawn, temperature_C=heat)
    b = devices.module(irradiance=wiring, temperature_C=heat_w)
    ca, cb = simulation.compute_IV(a), simulation.compute_IV(b)
    np.testing.assert_array_equal(ca.V, cb.V)
    np.testing.assert_array_equal(ca.I, cb.I)
    simulation.set_operating_point_at_mpp(a)
    t = simulation.cell_table(a)
    shaded = np.flatnonzero(t["irradiance"] == 0.1)
    assert shaded.tolist() == [30] and (t["row"][30], t["column"][30]) == (10, 4)
    np.testing.assert_array_equal(a.layout.to_grid(t["irradiance"]), drawn)


def test_custom_wiring_order():
    """A drawn wiring order (here a module wired row by row) places the map accordingly."""
    grid = np.arange(12).reshape(3, 4)  # substring 1: row 0 and half of row 1 ...
    lay = layout.custom(grid, cells_per_substring=6, substrings=2)
    irr = np.ones((3, 4))
    irr[2, 3] = 0.25
    mod = devices.module(cells_per_substring=6, substrings=2, layout=lay, irradiance=irr)
    cells = simulation.cells(mod)
    assert cells[11].irradiance == 0.25 and cells[11].place.substring == 1
    assert [c.irradiance for c in cells[:11]] == [1.0] * 11


@pytest.mark.parametrize(
    "grid, match",
    [
        ([[0, 1, 2], [3, 4, 4]], r"repeated \[4\]"),
        ([[0, 1, 2], [3, 4, -1]], r"missing \[5\]"),
        ([[0, 1, 2], [3, 4, 9]], r"missing \[5\].*out of range \[9\]"),
        ([0, 1, 2, 3, 4, 5], "2-D grid"),
        ([[0, 1, 2], [3, 4, 10**30]], "whole wiring indices"),
        ([[0, 1, 2], [3, 4, 5.5]], "whole wiring indices"),
        ([[0, 1, 2], [3, 4, "5"]], "whole wiring indices"),
    ],
)
def test_bad_custom_layouts(grid, match):
    with pytest.raises(ValueError, match=match):
        layout.custom(grid, cells_per_substring=3, substrings=2)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"irradiance": np.ones((6, 10))}, r"6 × 10 map .* 10 rows × 6 columns"),
        ({"temperature_C": np.ones((3, 20))}, r"3 × 20 map"),
        ({"irradiance": np.ones((2, 5, 6))}, "3 dimensions"),
        ({"layout": layout.standard(72)}, "substrings of 24 cells"),
    ],
)
def test_maps_of_the_wrong_shape_are_refused(kwargs, match):
    with pytest.raises(ValueError, match=match):
        devices.module(**kwargs)


def test_string_of_modules_with_drawn_maps():
    shade = np.ones((10, 6))
    shade[4, 4] = 0.2
    s = devices.string(3, irradiance=[1.0, shade, 1.0])
    simulation.set_operating_point_at_mpp(s)
    t = simulation.cell_table(s)
    k = np.flatnonzero(t["irradiance"] < 1.0)
    assert k.size == 1
    assert (t["module"][k[0]], t["row"][k[0]], t["column"][k[0]], t["substring"][k[0]]) == (
        2,
        5,
        5,
        3,
    )


def test_circuit_file_map_in_rows_and_custom_layout(tmp_path):
    rows = [[1.0] * 6 for _ in range(10)]
    rows[9][3] = 0.1
    doc = {"device": {"kind": "module", "irradiance": rows, "temperature_C": 30.0}}
    path = tmp_path / "drawn.json"
    path.write_text(json.dumps(doc))
    root, _ = load_circuit(path)
    cells = simulation.cells(root)
    assert cells[30].irradiance == 0.1 and sum(c.irradiance for c in cells) == pytest.approx(59.1)
    # A custom wiring order: 1-based numbers, 0 where there is no cell.
    doc = {
        "device": {
            "kind": "module",
            "cells_per_substring": 2,
            "substrings": 2,
            "layout": [[1, 2, 0], [3, 0, 4]],
            "irradiance": [[1.0, 1.0, 0.0], [1.0, 0.0, 0.5]],
        }
    }
    root, _ = build_circuit(doc)
    assert [c.irradiance for c in simulation.cells(root)] == [1.0, 1.0, 1.0, 0.5]
    assert root.layout.place(3).column == 2


@pytest.mark.parametrize(
    "device, where",
    [
        ({"irradiance": [[1.0] * 6] * 9}, "device.irradiance"),
        ({"irradiance": [[1.0] * 6] * 9 + [[1.0] * 5 + ["x"]]}, r"device.irradiance\[9\]\[5\]"),
        (
            {"layout": [[1, 2], [3, "4"]], "cells_per_substring": 2, "substrings": 2},
            r"device.layout\[1\]\[1\]",
        ),
        ({"layout": [[1, 2], [3, 3]], "cells_per_substring": 2, "substrings": 2}, "device.layout"),
        (
            {"layout": [[1, 2], [3, 10**30]], "cells_per_substring": 2, "substrings": 2},
            r"device.layout\[1\]\[1\]",
        ),
    ],
)
def test_circuit_file_layout_mistakes_are_placed(device, where):
    with pytest.raises(CircuitFileError, match=where):
        build_circuit({"device": {"kind": "module", **device}})


@pytest.mark.parametrize(
    "grid, where, words",
    [
        (
            [[1, 4], [2, 2], [0, 0]],
            "device.layout[1][1]",
            "cell 2 is already at [1][0]; each cell number 1..4",
        ),
        (
            [[1, 0], [2, 3], [0, 0]],
            "device.layout",
            "lacks cell number(s) 4; each cell number 1..4",
        ),
        ([[0, 0], [0, 0]], "device.layout", "lacks cell number(s) 1, 2, 3, 4;"),
    ],
    ids=["repeated", "missing", "empty"],
)
def test_circuit_file_layout_mistakes_are_told_in_the_files_numbers(grid, where, words):
    # The file numbers cells from 1 with 0 for no cell; the Python grid's 0-based
    # wiring indices and -1 must not show through.
    device = {"kind": "module", "layout": grid, "cells_per_substring": 2, "substrings": 2}
    with pytest.raises(CircuitFileError) as err:
        build_circuit({"device": device})
    assert err.value.where == where
    assert words in err.value.message and "(0 where there is no cell)" in err.value.message
    assert "wiring index" not in err.value.message and "-1" not in err.value.message


@pytest.mark.parametrize("half_cut, shape", [(False, (5, 2)), (True, (10, 2))])
def test_odd_substrings_fill_one_column(half_cut, shape):
    lay = devices.module(cells_per_substring=5, substrings=2, half_cut=half_cut).layout
    assert lay.shape == shape
    assert all(lay.place(k).column == lay.place(k).substring for k in range(lay.n_cells))


def test_one_set_of_parameters_per_cell():
    """A list of CellParameters in wiring order gives each cell its own; other things are refused."""
    params = [devices.PERC] * 7 + [devices.PERC.replace(Jsc=0.01)]
    mod = devices.module(params, cells_per_substring=4, substrings=2, irradiance=np.ones((2, 4)))
    simulation.set_operating_point_at_mpp(mod)
    assert simulation.cell_table(mod)["reverse_biased"].tolist() == [False] * 7 + [True]
    with pytest.raises(TypeError, match="must be CellParameters"):
        devices.module([devices.PERC] * 7 + [{"Jsc": 0.01}], cells_per_substring=4, substrings=2)
    with pytest.raises(ValueError, match="7 cells' parameters"):
        devices.module([devices.PERC] * 7, cells_per_substring=4, substrings=2)


@pytest.mark.parametrize("half_cut, shape", [(False, (12, 8)), (True, (24, 8))])
def test_substrings_of_their_own_sizes(half_cut, shape):
    """The common 96-cell module with 24, 48 and 24 cells across its three bypass diodes: the
    middle substring fills four columns of the smallest one's rows; places, maps drawn on the
    module, the tree and the cell table follow its counts."""
    counts = (24, 48, 24)
    halves = 2 if half_cut else 1
    irr = np.ones(shape)
    irr[0, 3] = 0.2  # a leaf on the fourth column: the middle substring
    mod = devices.module(
        cells_per_substring=counts, half_cut=half_cut, irradiance=irr, form="element"
    )
    lay = mod.layout
    assert lay.shape == shape and lay.counts == counts and lay.cells_per_substring == counts
    assert mod.n_cells == 96 * halves and (lay.grid >= 0).all()
    per_sub = [sum(1 for c in simulation.cells(mod) if c.place.substring == s) for s in range(3)]
    assert per_sub == [halves * n for n in counts]
    assert [len(sub.subgroups[0].subgroups) for sub in mod.subgroups] == (
        list(counts) if not half_cut else [2] * 3
    )
    shaded = [c for c in simulation.cells(mod) if c.irradiance == 0.2]
    assert len(shaded) == 1 and shaded[0].place.substring == 1
    assert (shaded[0].place.row, shaded[0].place.column) == (0, 3)
    steps = np.abs(np.diff(lay.positions, axis=0)).sum(axis=1)
    ends = np.cumsum([n for n in counts for _ in range(halves)])[:-1]
    assert (np.delete(steps, ends - 1) == 1).all()  # the wire never jumps within a string
    simulation.set_operating_point_at_mpp(mod)
    table = simulation.cell_table(mod)
    assert [int((table["substring"] == s).sum()) for s in (1, 2, 3)] == per_sub


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (
            {"cells_per_substring": (24, 48, 24), "substrings": 4},
            ValueError,
            "gives 3 substrings' counts",
        ),
        (
            {"cells_per_substring": (24, 0, 24)},
            ValueError,
            r"cells_per_substring\[1\] must be at least 1",
        ),
        ({"cells_per_substring": (24, 4.5)}, TypeError, "whole number"),
        ({"cells_per_substring": ()}, ValueError, "no substring"),
    ],
)
def test_bad_substring_counts(kwargs, error, match):
    with pytest.raises(error, match=match):
        devices.module(**kwargs)


def test_a_layout_of_other_substrings_is_refused():
    with pytest.raises(
        ValueError, match="substrings of 24, 48, 24 cells, but the module has 4 substrings of 24"
    ):
        devices.module(**layout.FORMATS[96], layout=layout.serpentine((24, 48, 24)))


def test_circuit_file_substrings_of_their_own_sizes(tmp_path):
    path = tmp_path / "m.toml"
    path.write_text(
        '[device]\nkind = "module"\ncells_per_substring = [24, 48, 24]\n'
        '[device.irradiance]\ndefault = 1.0\ncells = { "31" = 0.2 }\n'
    )
    mod, _ = load_circuit(path)
    irr = np.ones(96)
    irr[30] = 0.2
    same = devices.module(cells_per_substring=(24, 48, 24), irradiance=irr)
    assert mod.layout == same.layout
    assert [c.irradiance for c in simulation.cells(mod)] == [
        c.irradiance for c in simulation.cells(same)
    ]
    assert (
        simulation.compute_IV(mod).figures_of_merit()
        == simulation.compute_IV(same).figures_of_merit()
    )
    for text, where in (
        ("cells_per_substring = [24, 0, 24]", "device.cells_per_substring[1]"),
        ("cells_per_substring = [24, 48]\nsubstrings = 3", "device.cells_per_substring"),
    ):
        path.write_text(f'[device]\nkind = "module"\n{text}\n')
        with pytest.raises(CircuitFileError, match=where.replace("[", r"\[")):
            load_circuit(path)
