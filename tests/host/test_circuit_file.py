"""Circuit files: what they build, and how mistakes are reported."""

import json
import pickle

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.circuit_file import CircuitFileError, build_circuit, load_circuit
from Orrelum.components import CellGroup, CircuitGroup, ForwardDiode


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_toml_module_with_sparse_shading_and_analysis(tmp_path):
    path = _write(
        tmp_path,
        "m.toml",
        """
[device]
kind = "module"
cell = { preset = "TOPCON", Rs = 0.5 }
cells_per_substring = 10
substrings = 2
[device.irradiance]
default = 0.9
cells = { "3" = 0.2 }
[analysis]
operating_point = { V = 5.0 }
refine = false
""",
    )
    root, analysis = load_circuit(path)
    cells = simulation.cells(root)
    assert len(cells) == 20
    assert [c.irradiance for c in cells[:4]] == [0.9, 0.9, 0.2, 0.9]
    assert cells[0].params.Rs == 0.5 and cells[0].params.J01 == 3.0e-14
    assert analysis == {"operating_point": ("V", 5.0), "refine": False}


def test_json_generic_tree(tmp_path):
    doc = {
        "tree": {
            "type": "cell",
            "area": 2.0,
            "connection": "parallel",
            "name": "c",
            "children": [
                {"type": "current_source", "IL": 0.04},
                {"type": "forward_diode", "I0": 1e-12, "n": 1.0, "tag": "x"},
                {"type": "series", "children": [{"type": "resistor", "R": 1000.0}]},
            ],
        }
    }
    root, analysis = load_circuit(_write(tmp_path, "t.json", json.dumps(doc)))
    assert isinstance(root, CellGroup) and root.area == 2.0 and root.connection == "parallel"
    assert isinstance(root.subgroups[1], ForwardDiode) and root.subgroups[1].tag == "x"
    assert isinstance(root.subgroups[2], CircuitGroup)
    assert analysis == {}


@pytest.mark.parametrize(
    "name, text, where, words",
    [
        ("a.toml", "[device\nkind=1", "", "not valid TOML"),
        ("a.json", '{"tree": ', "line 1 column 10", "not valid JSON"),
        ("a.yaml", "device: {}", "", "unknown file type"),
        ("a.json", "[1, 2]", "", "table"),
        ("a.json", '{"device": {"kind": "module"}, "tree": {}}', "", "exactly one"),
        ("a.json", '{"device": {"kind": "panel"}}', "device.kind", "expected one of"),
        (
            "a.json",
            '{"device": {"kind": "module", "irradiance": [1, 1]}}',
            "device.irradiance",
            "expected 60 values",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "irradiance": {"cells": {"61": 0.5}}}}',
            "device.irradiance.cells.61",
            "out of range",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "irradiance": -1}}',
            "device.irradiance",
            "negative",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "cell": {"Rs": "big"}}}',
            "device.cell.Rs",
            "expected a number",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "cell": {"Rs": -1}}}',
            "device",
            "Rs must be positive",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "colour": 1}}',
            "device.colour",
            "unknown module key",
        ),
        (
            "a.json",
            '{"tree": {"type": "series", "children": []}}',
            "tree.children",
            "non-empty list",
        ),
        (
            "a.json",
            '{"tree": {"type": "forward_diode", "I0": "x"}}',
            "tree",
            "I0 must be a real number",
        ),
        (
            "a.json",
            '{"tree": {"type": "series", "children": [{"type": "resistor", "R": 1, "L": 2}]}}',
            "tree.children[0].L",
            "unknown resistor key; known: ['R', 'cond', 'max_I', 'max_num_points', 'name', 'tag', 'type']",
        ),
        (
            "a.json",
            '{"tree": {"type": "series", "children": [{"type": "forward_diode", "I0": 1, "T_k": 300}]}}',
            "tree.children[0].T_k",
            "unknown forward_diode key; known: ['I0', 'T_K', 'VT', 'V_shift', 'max_I'",
        ),
        (
            "a.json",
            '{"tree": {"type": "current_source", "IL": 1, "T": 300}}',
            "tree.T",
            "unknown current_source key",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "mismatch": {"Jsc": 0.05}, "seed": -1}}',
            "device.seed",
            "expected a whole number of at least 0, got -1",
        ),
        (
            "a.json",
            '{"device": {"kind": "string", "module": {"seed": 1.5}}}',
            "device.module.seed",
            "expected a whole number of at least 0, got 1.5",
        ),
        (
            "a.json",
            '{"device": {"kind": "module", "irradiance": {"cells": {"6": 0.2, "6": 0.3}}}}',
            "device.irradiance.cells.6",
            "given twice",
        ),
        (
            "a.json",
            '{"device": {"kind": "cell", "name": "a", "name": "b"}}',
            "device.name",
            "given twice",
        ),
        (
            "a.json",
            '{"tree": {"type": "series", "connection": "x", "children": [{"type": "resistor", "R": 1}]}}',
            "tree.connection",
            "unknown key",
        ),
        (
            "a.json",
            '{"device": {"kind": "cell"}, "analysis": {"operating_point": "max"}}',
            "analysis.operating_point",
            "mpp",
        ),
    ],
)
def test_mistakes_name_the_file_and_the_place(tmp_path, name, text, where, words):
    path = _write(tmp_path, name, text)
    with pytest.raises(CircuitFileError) as info:
        load_circuit(path)
    err = info.value
    assert err.path == str(path)
    assert err.where == where
    assert words in err.message
    assert str(err).startswith(str(path))
    # It crosses to and from worker processes (Dask pickles what a task raises) whole.
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is CircuitFileError
    assert (str(back), back.path, back.where, back.message) == (
        str(err), err.path, err.where, err.message
    )  # fmt: skip


def test_missing_file(tmp_path):
    with pytest.raises(CircuitFileError, match="no such file"):
        load_circuit(tmp_path / "nope.json")


@pytest.mark.parametrize(
    "cell, top_J_rad, bottom_Jsc, coupling",
    [
        ('"TANDEM"', 2.0e-24, 0.0195, 0.3),
        (
            '{ top = { J_rad = 1e-22 }, bottom = { preset = "PERC", Jsc = 0.02 }, coupling = 0.6 }',
            1e-22,
            0.02,
            0.6,
        ),
        ('{ preset = "TANDEM", coupling = 0.0 }', 2.0e-24, 0.0195, 0.0),
        ('{ bottom = "TOPCON" }', 2.0e-24, 0.0415, 0.3),
    ],
    ids=["preset", "table", "preset-table", "bottom-preset"],
)
def test_tandem_cells_in_a_module(tmp_path, cell, top_J_rad, bottom_Jsc, coupling):
    path = _write(
        tmp_path,
        "t.toml",
        f"""
[device]
kind = "module"
cell = {cell}
cells_per_substring = 2
substrings = 1
""",
    )
    root, _ = load_circuit(path)
    tandems = [c for c in root.walk() if c.tag == "cell"]
    assert len(tandems) == 2
    p = tandems[0].params
    assert (p.top.J_rad, p.bottom.Jsc, p.coupling) == (top_J_rad, bottom_Jsc, coupling)
    top = tandems[0].subgroups[1]
    assert top.photon_coupling_diodes[0].I0 == pytest.approx(top_J_rad * coupling)


def test_tandem_cell_device(tmp_path):
    root, _ = load_circuit(
        _write(tmp_path, "c.toml", '[device]\nkind = "cell"\ncell = "tandem"\nname = "t"\n')
    )
    assert root.name == "t" and [k.name for k in root.subgroups] == ["bottom", "top", "Rs"]


@pytest.mark.parametrize(
    "cell, where, message",
    [
        ("{ top = { Jsc2 = 1 } }", "device.cell.top.Jsc2", "unknown top cell parameter"),
        ("{ coupling = 1.5 }", "device", "coupling"),
        ('{ coupling = "a lot" }', "device.cell.coupling", "expected a number"),
        ('{ preset = "PERC", coupling = 0.3 }', "device.cell.preset", "TANDEM"),
        ('{ bottom = "TANDEM" }', "device.cell.bottom", "single-junction"),
        ('{ preset = "TANDEM", Rs = 0.3 }', "device.cell.Rs", "unknown tandem cell key"),
    ],
    ids=[
        "top-key",
        "coupling-range",
        "coupling-text",
        "single-preset",
        "tandem-bottom",
        "single-key",
    ],
)
def test_tandem_mistakes_are_placed(tmp_path, cell, where, message):
    path = _write(tmp_path, "bad.toml", f'[device]\nkind = "module"\ncell = {cell}\n')
    with pytest.raises(CircuitFileError, match=message) as err:
        load_circuit(path)
    assert err.value.where == where


def test_tree_cell_marks_its_photon_coupling_diode(tmp_path):
    junction = [{"type": "current_source", "IL": 0.02}, {"type": "forward_diode", "I0": 1e-13}]
    doc = {
        "tree": {
            "type": "series",
            "name": "stack",
            "children": [
                {"type": "cell", "connection": "parallel", "name": "bottom", "children": junction},
                {
                    "type": "cell",
                    "connection": "parallel",
                    "name": "top",
                    "children": [
                        {"type": "current_source", "IL": 0.02},
                        {
                            "type": "forward_diode",
                            "I0": 1e-21,
                            "name": "emitter",
                            "photon_coupling": True,
                        },
                        {"type": "forward_diode", "I0": 1e-22, "photon_coupling": False},
                    ],
                },
            ],
        }
    }
    root, _ = load_circuit(_write(tmp_path, "t.json", json.dumps(doc)))
    bottom, top = root.subgroups
    assert bottom.photon_coupling_diodes is None
    assert [d.name for d in top.photon_coupling_diodes] == ["emitter"]
    doc["tree"]["children"][1]["children"][1]["photon_coupling"] = "yes"
    with pytest.raises(CircuitFileError, match="true or false") as err:
        load_circuit(_write(tmp_path, "bad.json", json.dumps(doc)))
    assert err.value.where == "tree.children[1].children[1].photon_coupling"


def test_a_cell_has_one_photon_coupling_diode():
    children = [
        {"type": "current_source", "IL": 0.02},
        {"type": "forward_diode", "I0": 1e-21, "photon_coupling": True},
        {"type": "forward_diode", "I0": 1e-22, "photon_coupling": False},
        {"type": "forward_diode", "I0": 1e-23, "photon_coupling": True},
    ]
    doc = {"tree": {"type": "cell", "connection": "parallel", "children": children}}
    with pytest.raises(CircuitFileError, match=r"one photon-coupling diode.*children\[1\]") as err:
        build_circuit(doc)
    assert err.value.where == "tree.children[3].photon_coupling"


@pytest.mark.parametrize("kind", ["cell", "module"])
@pytest.mark.parametrize("detailed", [True, False])
def test_detailed_is_refused_on_tandem_cells_alike(kind, detailed):
    with pytest.raises(CircuitFileError, match="tandem cell is always built as a tree") as err:
        build_circuit({"device": {"kind": kind, "cell": "TANDEM", "detailed": detailed}})
    assert err.value.where == "device.detailed"


def _shaded(cells):
    return {
        "device": {
            "kind": "module",
            "cells_per_substring": 2,
            "substrings": 4,
            "irradiance": {"cells": cells},
        }
    }


@pytest.mark.parametrize("key", ["6", "8", 6])
def test_cell_numbers_in_plain_digits_are_read(key):
    root, _ = build_circuit(_shaded({key: 0.25}))
    light = [c.irradiance for c in simulation.cells(root)]
    assert light[int(key) - 1] == 0.25 and sum(x == 0.25 for x in light) == 1


@pytest.mark.parametrize("key", ["6_0", " 6", "6 ", "+6", "-6", "06", "0x6", "6.0", "", "٦"])
def test_cell_numbers_in_other_forms_are_refused(key):
    with pytest.raises(CircuitFileError, match=r'digits alone, 1 to 8 \(such as "6"') as err:
        build_circuit(_shaded({key: 0.25}))
    assert err.value.where == f"device.irradiance.cells.{key}"


def test_a_cell_number_given_twice_is_refused():
    # Files give text keys only; a Python caller may mix whole numbers and text.
    with pytest.raises(CircuitFileError, match=r"cell 6 is given twice \(also as 6\)") as err:
        build_circuit(_shaded({6: 0.2, "6": 0.3}))
    assert err.value.where == "device.irradiance.cells.6"


# -- strings and arrays are the device builders' ------------------------------------------------

SMALL = {"cells_per_substring": 2, "substrings": 1, "mismatch": {"Jsc": 0.05}}


@pytest.mark.parametrize(
    "device, build",
    [
        pytest.param(
            {
                "kind": "string",
                "modules": 3,
                "seed": 5,
                "module": SMALL,
                "temperature_C": 40.0,
                "irradiance": [0.5, {"default": 0.8, "cells": {"2": 0.3}}, 1.0],
            },
            lambda: devices.string(
                3, seed=5, **SMALL, temperature_C=40.0, irradiance=[0.5, np.array([0.8, 0.3]), 1.0]
            ),
            id="string",
        ),
        pytest.param(
            {
                "kind": "string",
                "modules": 2,
                "seed": None,
                "name": "s",
                "module": {**SMALL, "mismatch": None},
            },
            lambda: devices.string(2, seed=None, name="s", **{**SMALL, "mismatch": None}),
            id="string-unseeded",
        ),
        pytest.param(
            {
                "kind": "array",
                "strings": 2,
                "string": {"modules": 2, "module": SMALL},
                "irradiance": [0.9, [1.0, 0.4]],
                "temperature_C": [30.0, 50.0],
            },
            lambda: devices.array(
                2, modules=2, **SMALL, irradiance=[0.9, [1.0, 0.4]], temperature_C=[30.0, 50.0]
            ),
            id="array",
        ),
    ],
)
def test_strings_and_arrays_of_a_file_are_the_device_builders(device, build):
    from Orrelum.sweep.reuse import fingerprint

    root, _ = build_circuit({"device": device})
    expected = build()
    # Component for component: every parameter, name, tag, seed draw and connection, floats bit for bit.
    assert fingerprint(root) is not None and fingerprint(root) == fingerprint(expected)
    names = [(c.name, c.tag) for c in root.walk()]
    assert names == [(c.name, c.tag) for c in expected.walk()]
    assert [c.params for c in simulation.cells(root)] == [
        c.params for c in simulation.cells(expected)
    ]
    np.testing.assert_array_equal(simulation.compute_IV(root).I, simulation.compute_IV(expected).I)


def test_a_module_table_inside_a_string_keeps_its_own_name_and_seed():
    # The file's own values win over the builder's "module k" and seed + k.
    device = {
        "kind": "string",
        "modules": 2,
        "seed": 3,
        "module": {**SMALL, "name": "m", "seed": 7},
    }
    root, _ = build_circuit({"device": device})
    twin = devices.module(**SMALL, name="m", seed=7)
    assert [m.name for m in root.subgroups] == ["m", "m"]
    assert [c.params for c in simulation.cells(root)] == [
        c.params for c in simulation.cells(twin)
    ] * 2
