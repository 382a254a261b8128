"""Circuit files: what they build, and how mistakes are reported."""

import json

import pytest

from Orrelum.circuit_file import CircuitFileError, load_circuit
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
    cells = [c for c in root.walk() if c.tag == "cell"]
    assert len(cells) == 20
    assert [c.irradiance for c in cells[:4]] == [0.9, 0.9, 0.2, 0.9]
    assert cells[0].params.Rs == 0.5 and cells[0].params.J01 == 3.0e-14
    assert analysis == {"operating_point": ("V", 5.0), "refine": False}


def test_json_generic_tree(tmp_path):
    doc = {
        "tree": {
            "type": "cell", "area": 2.0, "connection": "parallel", "name": "c",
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
        ("a.json", '{"device": {"kind": "module", "irradiance": [1, 1]}}', "device.irradiance", "expected 60 values"),
        ("a.json", '{"device": {"kind": "module", "irradiance": {"cells": {"61": 0.5}}}}',
         "device.irradiance.cells.61", "out of range"),
        ("a.json", '{"device": {"kind": "module", "irradiance": -1}}', "device.irradiance", "negative"),
        ("a.json", '{"device": {"kind": "module", "cell": {"Rs": "big"}}}', "device.cell.Rs", "expected a number"),
        ("a.json", '{"device": {"kind": "module", "cell": {"Rs": -1}}}', "device", "Rs must be positive"),
        ("a.json", '{"device": {"kind": "module", "colour": 1}}', "device.colour", "unknown module key"),
        ("a.json", '{"tree": {"type": "series", "children": []}}', "tree.children", "non-empty list"),
        ("a.json", '{"tree": {"type": "forward_diode", "I0": "x"}}', "tree", "I0 must be a real number"),
        ("a.json", '{"tree": {"type": "series", "children": [{"type": "resistor", "R": 1, "L": 2}]}}',
         "tree.children[0]", "unexpected keyword"),
        ("a.json", '{"tree": {"type": "series", "connection": "x", "children": [{"type": "resistor", "R": 1}]}}',
         "tree.connection", "unknown key"),
        ("a.json", '{"device": {"kind": "cell"}, "analysis": {"operating_point": "max"}}',
         "analysis.operating_point", "mpp"),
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


def test_missing_file(tmp_path):
    with pytest.raises(CircuitFileError, match="no such file"):
        load_circuit(tmp_path / "nope.json")
