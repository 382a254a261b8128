"""Names are data: hostile component names through construction, circuit files, the
ngspice exporter and runner, the CSV outputs and the plots.

Two tables. REFUSED names hold a control character (a line break that would begin
a netlist card, a carriage return, NUL, an escape sequence, ...): construction and
circuit files refuse them with the component's place. ACCEPTED names are free
text that only looks dangerous (a leading "*" or ".", a spreadsheet formula,
mathtext, very long, non-ASCII): they are kept as they are, and every output
must keep them harmless.
"""

from __future__ import annotations

import csv
import itertools
import json
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from spice_circuits import needs_ngspice

from Orrelum import spice
from Orrelum.circuit_file import CircuitFileError, build_circuit, load_circuit
from Orrelum.cli import main
from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    Resistor,
    ReverseDiode,
)
from Orrelum.plotting import plot_iv
from Orrelum.simulation import compute_IV
from Orrelum.untrusted import csv_field, escape_controls

# {target} is replaced by a path that the name tries to create.
REFUSED = [
    ("control-block", "x\n.control\nshell touch {target}\n.endc", "line break"),
    ("carriage-returns", "x\r.control\rshell touch {target}\r.endc", "carriage return"),
    ("crlf", "x\r\n.control\r\nshell touch {target}\r\n.endc", "carriage return"),
    ("line-separator", "x\u2028.control\u2028shell touch {target}", "line separator"),
    ("next-line", "x\x85.end", "line break"),
    ("vertical-tab", "x\x0b.end", "U+000B"),
    ("tab", "cell\t1", "tab"),
    ("nul", "cell\x00hidden", "NUL"),
    ("terminal-escape", "\x1b[2J\x1b[31mred", "escape character"),
    ("c1-control", "x\x9b31m", "U+009B"),
    ("lone-surrogate", "x\ud800", "lone surrogate"),
]

ACCEPTED = [
    ("ngspice-command-comment", "*# shell touch {target}"),
    ("dot-card", ".control shell touch {target} .endc"),
    ("continuation", "+ shell touch {target}"),
    ("formula", '=HYPERLINK("http://example.com","x")'),
    ("plus", "+1+1"),
    ("minus", "-2+3"),
    ("at", "@SUM(A1:A9)"),
    ("mathtext", "$\\frac{1}{$ and \\"),
    ("quotes-and-semicolons", "a ; b $ c 'd' \"e\" {f}"),
    ("very-long", "very long name " * 400),
    ("non-ascii", "Zelle 5 – Süd ☀ 電池 ✓"),
    ("right-to-left", "خلية شمسية"),
    ("spaces", "  padded   name  "),
]

REFUSED_IDS = [c[0] for c in REFUSED]
ACCEPTED_IDS = [c[0] for c in ACCEPTED]


def fill(template: str, target: object) -> str:
    return template.replace("{target}", str(target))


def small_tree(names: list[str | None]) -> CircuitGroup:
    """A cell with a bypass pair in series with a lead: every element kind, names from ``names``."""
    it = itertools.cycle(names)
    cell = CellGroup(
        [
            CircuitGroup(
                [
                    CurrentSource(0.04, name=next(it)),
                    ForwardDiode(1e-12, 1.0, name=next(it)),
                    Resistor(cond=1e-3, name=next(it)),
                    ReverseDiode(1e-9, 2.0, 12.0, name=next(it)),
                ],
                "parallel",
                name=next(it),
            ),
            Resistor(R=0.01, name=next(it)),
        ],
        "series",
        area=100.0,
        name=next(it),
        tag="cell",
    )
    bypass = CircuitGroup(
        [ReverseDiode(1e-7, 1.0, 0.0, name=next(it), tag="bypass"), CurrentSource(-1e-7)],
        "parallel",
        name=next(it),
    )
    return CircuitGroup(
        [CircuitGroup([cell, bypass], "parallel", name=next(it)), Resistor(R=0.02)],
        "series",
        name=next(it),
    )


def rename_all(root, name: str) -> None:
    """Give every component ``name`` after construction, past the constructor's check."""
    for comp in root.walk():
        comp.name = name


def assert_names_only_in_comments(named: str, plain: str) -> None:
    # one line per "\n": no other character ends a line (str.splitlines knows them all)
    assert named.splitlines() == named.split("\n")[:-1]
    lines, ref = named.splitlines(), plain.splitlines()
    assert len(lines) == len(ref)
    for line, ref_line in zip(lines[1:], ref[1:]):  # the first line is the title
        if line != ref_line:
            assert line.startswith("* r") and ref_line.startswith("* r"), line
            assert line.split(":", 1)[0] == ref_line.split(":", 1)[0]


# -- construction ----------------------------------------------------------------------------


@pytest.mark.parametrize("template, what", [c[1:] for c in REFUSED], ids=REFUSED_IDS)
@pytest.mark.parametrize("field", ["name", "tag"])
@pytest.mark.parametrize(
    "make",
    [
        lambda **kw: Resistor(R=1.0, **kw),
        lambda **kw: ForwardDiode(1e-12, **kw),
        lambda **kw: CellGroup([Resistor(R=1.0)], area=2.0, **kw),
    ],
    ids=["resistor", "diode", "cell"],
)
def test_construction_refuses_control_characters(tmp_path, make, field, template, what):
    with pytest.raises(ValueError, match=f"{field} must not hold .*{re.escape(what)}") as info:
        make(**{field: fill(template, tmp_path / "pwned")})
    # the message itself stays one printable line
    assert escape_controls(str(info.value)) == str(info.value)


@pytest.mark.parametrize("template", [c[1] for c in ACCEPTED], ids=ACCEPTED_IDS)
def test_construction_keeps_free_text_as_it_is(template):
    name = fill(template, "pwned")
    r = Resistor(R=1.0, name=name, tag=name)
    assert r.name == name and r.tag == name


# -- circuit files ---------------------------------------------------------------------------


def toml_string(text: str) -> str:
    # JSON's escapes (\n, \r, \t, \", \\, \uXXXX) are TOML's too; lone surrogates are not TOML
    return json.dumps(text)


FILE_PLACES = [
    (
        "tree-node",
        lambda n: {
            "tree": {
                "type": "series",
                "children": [
                    {"type": "resistor", "R": 1},
                    {"type": "forward_diode", "I0": 1e-12, "name": n},
                ],
            }
        },
        "tree.children[1].name",
    ),
    (
        "tree-tag",
        lambda n: {
            "tree": {"type": "parallel", "tag": n, "children": [{"type": "resistor", "R": 1}]}
        },
        "tree.tag",
    ),
    (
        "device-module",
        lambda n: {
            "device": {"kind": "module", "cells_per_substring": 2, "substrings": 1, "name": n}
        },
        "device.name",
    ),
    (
        "string-module",
        lambda n: {
            "device": {
                "kind": "string",
                "modules": 2,
                "module": {"cells_per_substring": 2, "substrings": 1, "name": n},
            }
        },
        "device.module.name",
    ),
    (
        "array",
        lambda n: {
            "device": {
                "kind": "array",
                "strings": 1,
                "name": n,
                "string": {"modules": 1, "module": {"cells_per_substring": 1, "substrings": 1}},
            }
        },
        "device.name",
    ),
]


def toml_of(doc: dict) -> str:
    def value(v):
        if isinstance(v, dict):
            return "{ " + ", ".join(f"{json.dumps(k)} = {value(x)}" for k, x in v.items()) + " }"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        return toml_string(v) if isinstance(v, str) else repr(v)

    return "".join(f"{json.dumps(k)} = {value(v)}\n" for k, v in doc.items())


@pytest.mark.parametrize("template, what", [c[1:] for c in REFUSED], ids=REFUSED_IDS)
@pytest.mark.parametrize(
    "build, where", [c[1:] for c in FILE_PLACES], ids=[c[0] for c in FILE_PLACES]
)
def test_circuit_files_refuse_control_characters_at_their_place(
    tmp_path, build, where, template, what
):
    doc = build(fill(template, tmp_path / "pwned"))
    with pytest.raises(CircuitFileError) as info:
        build_circuit(doc, "plant.json")
    assert info.value.where == where and what in info.value.message
    # the same file on disk, as JSON and TOML, through the command line: one line, status 2
    for path, text in (
        (tmp_path / "plant.json", json.dumps(doc)),
        (tmp_path / "plant.toml", toml_of(doc)),
    ):
        path.write_text(text, encoding="utf-8", errors="surrogatepass")
        assert main(["run", str(path), "--no-plot", "-o", str(tmp_path / "out")]) == 2
    assert not (tmp_path / "pwned").exists() and not (tmp_path / "out").exists()


@pytest.mark.parametrize("template", [c[1] for c in ACCEPTED], ids=ACCEPTED_IDS)
def test_circuit_files_keep_free_text(tmp_path, template):
    name = fill(template, "pwned")
    path = tmp_path / "c.toml"
    path.write_text(toml_of(FILE_PLACES[0][1](name)), encoding="utf-8")
    root, _ = load_circuit(path)
    assert root.subgroups[1].name == name


# -- the exporter and ngspice ----------------------------------------------------------------


@pytest.mark.parametrize(
    "template", [c[1] for c in ACCEPTED] + [c[1] for c in REFUSED], ids=ACCEPTED_IDS + REFUSED_IDS
)
def test_netlist_holds_names_only_inside_comment_lines(template):
    name = fill(template, "/tmp/pwned")
    plain = spice.to_netlist(small_tree([None]), sweep=(0.0, 0.5, 0.1))
    if template in [c[1] for c in ACCEPTED]:
        named_tree = small_tree([name])
    else:  # a name set after construction still reaches the exporter
        named_tree = small_tree(["ok"])
        rename_all(named_tree, name)
    named = spice.to_netlist(named_tree, sweep=(0.0, 0.5, 0.1))
    assert_names_only_in_comments(named, plain)
    # and the title quotes the root's name as an escaped repr
    assert named.splitlines()[0] == " ".join(
        ("Orrelum export of group " + escape_controls(repr(name))).split()
    )


def test_options_and_data_files_cannot_smuggle_lines():
    for options in (
        {"reltol\n.control": 1e-6},
        {"reltol": "1e-6\nshell ls"},
        {"gmin": True},
        {"itl1": float("nan")},
    ):
        with pytest.raises(ValueError, match="solver options"):
            spice.to_netlist(Resistor(R=1.0), options=options)
    for fname in ("iv.dat\nshell ls", "../iv.dat", "a b.dat", ""):
        with pytest.raises(ValueError, match="plain file names"):
            spice.to_netlist(Resistor(R=1.0), sweep=(0.0, 1.0, 0.5), data_files=[fname])


def files_under(folder: Path) -> set[str]:
    return {str(p.relative_to(folder)) for p in folder.rglob("*")}


@needs_ngspice
@pytest.mark.parametrize(
    "template",
    [c[1] for c in REFUSED] + [c[1] for c in ACCEPTED[:3]],
    ids=REFUSED_IDS + ACCEPTED_IDS[:3],
)
def test_ngspice_runs_no_command_of_a_name(tmp_path, template):
    work = tmp_path / "work"
    outside = tmp_path / "outside-pwned"
    tree = small_tree(["ok"])
    # one name aims outside the working folder, the other at a file inside it
    rename_all(tree, fill(template, outside))
    tree.subgroups[0].name = fill(template, "inside-pwned")
    V, I = spice.run_ngspice(tree, -0.5, 0.7, 25, workdir=work)  # noqa: E741
    assert files_under(tmp_path) == {"work", "work/circuit.cir", "work/ngspice.log", "work/iv0.dat"}
    # the names changed nothing of the solution
    V_ref, I_ref = spice.run_ngspice(small_tree([None]), -0.5, 0.7, 25)
    np.testing.assert_array_equal(V, V_ref)
    np.testing.assert_array_equal(I, I_ref)


@needs_ngspice
def test_ngspice_solves_a_tree_of_accepted_names(tmp_path):
    names = [fill(c[1], tmp_path / "pwned") for c in ACCEPTED]
    V, I = spice.run_ngspice(small_tree(names), -0.5, 0.7, 25, workdir=tmp_path / "work")  # noqa: E741
    V_ref, I_ref = spice.run_ngspice(small_tree([None]), -0.5, 0.7, 25)
    np.testing.assert_array_equal(I, I_ref)
    assert files_under(tmp_path) == {"work", "work/circuit.cir", "work/ngspice.log", "work/iv0.dat"}


# -- CSV outputs -------------------------------------------------------------------------------

FORMULA_START = tuple("=+-@\t\r")


@pytest.mark.parametrize(
    "value, written",
    [
        ("=1+1", "'=1+1"),
        ("+1+1", "'+1+1"),
        ("-2+3", "'-2+3"),
        ("@SUM(A1)", "'@SUM(A1)"),
        ("\t=1", "'\t=1"),
        ("\r=1", "'\r=1"),
        ("\uff1d1+1", "'\uff1d1+1"),
        ("-", "'-"),
        ("-inf", "'-inf"),
        ("-0.5", "-0.5"),
        ("+3", "+3"),
        ("-1.5e-3", "-1.5e-3"),
        ("cell 1", "cell 1"),
        ("", ""),
        (-0.5, -0.5),
        (3, 3),
        (None, None),
        ("a=b", "a=b"),
    ],
)
def test_csv_field_neutralises_formulas_and_keeps_numbers(value, written):
    assert csv_field(value) == written


SWEEP_TREE = """
[tree]
type = "series"
name = {root}
[[tree.children]]
type = "cell"
name = {strong}
tag = "cell"
children = [{{ type = "parallel", children = [
    {{ type = "current_source", IL = 1.0 }}, {{ type = "forward_diode", I0 = 1e-12 }},
    {{ type = "resistor", cond = 0.05 }}, {{ type = "reverse_diode", I0 = 1e-6, V_shift = 5.0 }} ] }}]
[[tree.children]]
type = "cell"
name = {weak}
tag = "cell"
children = [{{ type = "parallel", children = [
    {{ type = "current_source", IL = 0.5 }}, {{ type = "forward_diode", I0 = 1e-12 }},
    {{ type = "resistor", cond = 0.05 }}, {{ type = "reverse_diode", I0 = 1e-6, V_shift = 5.0 }} ] }}]
"""


def test_sweep_csv_text_cannot_be_read_as_a_formula(tmp_path):
    circuit = tmp_path / "pair.toml"
    circuit.write_text(
        SWEEP_TREE.format(
            root=toml_string("=cmd|' /C calc'!A0"),
            strong=toml_string("@strong"),
            weak=toml_string('=HYPERLINK("http://example.com")'),
        ),
        encoding="utf-8",
    )
    table = tmp_path / "cases.csv"
    labels = ["=1+1", "+A1", "-1+1", "@A1", "\t=1", "\r=2", "-0.5", "plain"]
    with table.open("w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(["case", "tree.children.1.children.0.children.0.IL"])
        w.writerows([label, 0.5] for label in labels)
        w.writerow(["=bad", "=text"])  # a failing case: its error quotes the value
    out = tmp_path / "out.csv"
    code = main(
        [
            "sweep",
            str(circuit),
            "--cases",
            str(table),
            "--csv",
            str(out),
            "--current",
            "0.9",
            "--workers",
            "1",
        ]
    )
    assert code == 1
    with out.open(newline="", encoding="utf-8") as fh:
        rows = list(csv.reader(fh))
    header, body = rows[0], rows[1:]
    for row in body:
        for cell in row:
            assert not cell.startswith(FORMULA_START) or re.fullmatch(r"[+-][\d.e+-]+", cell), (
                header,
                row,
            )
    by = [dict(zip(header, row)) for row in body]
    assert [r["case"] for r in by] == [
        "'=1+1",
        "'+A1",
        "'-1+1",
        "'@A1",
        "'=1",
        "'=2",
        "-0.5",
        "plain",
        "'=bad",
    ]  # cells are read stripped
    # the weak cell is driven into reverse bias: its name is the hottest cell, neutralised
    assert by[0]["hottest_cell"] == '\'=HYPERLINK("http://example.com")'
    # numbers stay numbers, negative ones included
    assert float(by[0]["I_op_A"]) == pytest.approx(0.9) and float(by[0]["V_op_V"]) < 0.0
    assert by[-1]["error"] and by[-1]["Pmp_W"] == ""


# -- plots ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("template", [c[1] for c in ACCEPTED], ids=ACCEPTED_IDS)
def test_plots_show_any_accepted_name(tmp_path, template):
    pytest.importorskip("matplotlib")
    name = fill(template, "pwned")
    root = small_tree([name])
    curve = compute_IV(root)
    with warnings.catch_warnings():
        warnings.simplefilter(
            "error"
        )  # not even a warning (glyphs the font lacks are drawn as boxes)
        png = plot_iv(curve, curve.figures_of_merit(), tmp_path / "plot.png", title=root.name)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
