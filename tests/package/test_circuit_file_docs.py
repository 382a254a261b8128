"""The circuit-file reference (docs/circuit-files.md) keeps in step with the reader: every key,
type name and keyword value that the reader looks for is named in the page's section about that
table, and every TOML example of the page is a circuit the reader builds.

The words are taken from the reader itself, not listed here: the string literals that its
functions compare, look up and pop (found in their syntax trees), its tables of presets and
element types, the fields of the parameter dataclasses, the values a CEC record must hold and
the constructor parameters of the elements. A key added to the reader without a line on the page fails here."""

import ast
import inspect
import os
import re
import textwrap
import tomllib
from dataclasses import fields
from pathlib import Path

import pytest

from Orrelum import circuit_file, devices, pvlib_bridge
from Orrelum.components import CircuitComponent

PAGE = Path(__file__).resolve().parents[2] / "docs" / "circuit-files.md"
Reader = circuit_file._Context

_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_FENCE = re.compile(r"^(```|~~~)")


def _words_of(fn) -> set[str]:
    """The word-like string literals of a function: the keys and values it looks for. The text
    of messages (f-string parts, docstrings) is left out; names inside f-string expressions
    (such as the known keys a message lists) are kept."""
    tree = ast.parse(textwrap.dedent(inspect.getsource(fn)))
    message_parts = {
        id(part)
        for node in ast.walk(tree)
        if isinstance(node, ast.JoinedStr)
        for part in node.values
        if isinstance(part, ast.Constant)
    }
    docstrings = {
        id(node.body[0].value)
        for node in ast.walk(tree)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
        and node.body
        and isinstance(node.body[0], ast.Expr)
        and isinstance(node.body[0].value, ast.Constant)
    }
    return {
        node.value
        for node in ast.walk(tree)
        if isinstance(node, ast.Constant)
        and isinstance(node.value, str)
        and _WORD.fullmatch(node.value)
        and id(node) not in message_parts | docstrings
    }


def _parameters(cls) -> set[str]:
    """The keyword names a constructor takes (its catch-all ``**kwargs`` aside)."""
    return {
        name
        for name, p in inspect.signature(cls).parameters.items()
        if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)
    }


# Each section of the page (by its heading) and what the reader accepts there.
SECTIONS = {
    "Top level": _words_of(circuit_file.build_circuit),
    "Devices": _words_of(Reader.device),
    "cell": _words_of(Reader.cell),
    "module": _words_of(Reader.module),
    "string": _words_of(Reader.string),
    "array": _words_of(Reader.array),
    "cec_module": _words_of(Reader.cec_module) | set(pvlib_bridge.CEC_KEYS),
    "Cell descriptions": _words_of(Reader.cell_params) | set(circuit_file._CELL_PRESETS),
    "Cell parameters": _words_of(Reader.single_params)
    | {f.name for f in fields(devices.CellParameters)},
    "Tandem cells": _words_of(Reader.tandem_params) | circuit_file._TANDEM_KEYS,
    "Top cell parameters": {f.name for f in fields(devices.TopCellParameters)},
    "Maps of the cells": _words_of(Reader.irradiance_map) | set(circuit_file._MAP_DEFAULTS),
    "Generic trees": set().union(
        *(_words_of(f) for f in (Reader.node, Reader.group, Reader.coupling_marks, Reader.element))
    )
    | set(circuit_file._ELEMENT_TYPES),
    "Keys of every node": _parameters(CircuitComponent),
    "Elements": set().union(*(_parameters(cls) for cls in circuit_file._ELEMENT_TYPES.values())),
    "The analysis table": _words_of(Reader.analysis),
    "Names and tags": _words_of(Reader.labels),
}


def _sections(text: str) -> dict[str, str]:
    """Each heading's text, with its subsections (fenced code is not scanned for headings)."""
    lines = text.splitlines()
    heads: list[tuple[int, int, str]] = []
    fenced = False
    for k, line in enumerate(lines):
        if _FENCE.match(line):
            fenced = not fenced
        elif not fenced and (m := re.match(r"(#+) (.+)", line)):
            heads.append((k, len(m.group(1)), m.group(2).strip()))
    out = {}
    for i, (start, level, title) in enumerate(heads):
        end = next((k for k, lvl, _ in heads[i + 1 :] if lvl <= level), len(lines))
        out[title] = "\n".join(lines[start + 1 : end])
    return out


def _named(text: str) -> set[str]:
    """What a section names as code: `key`, `"value"`."""
    return {span.strip().strip('"') for span in re.findall(r"`([^`\n]+)`", text)}


@pytest.fixture(scope="module")
def page() -> str:
    return PAGE.read_text(encoding="utf-8")


def test_the_reader_yields_the_keys_it_is_known_by():
    # The derivation itself: if the reader were restructured so that its keys no longer show as
    # literals, every section below would pass vacuously.
    assert {"device", "tree", "analysis"} <= SECTIONS["Top level"]
    assert {"cells_per_substring", "mismatch_distribution", "layout"} <= SECTIONS["module"]
    assert {"photon_coupling", "connection", "children", "series"} <= SECTIONS["Generic trees"]
    assert {"IL", "cond", "I0", "V_shift", "base_doping", "V_br"} <= SECTIONS["Elements"]
    assert {"operating_point", "refine", "uncertainty"} <= SECTIONS["The analysis table"]


@pytest.mark.parametrize("section", sorted(SECTIONS))
def test_every_key_of_the_reader_is_on_the_page(page, section):
    sections = _sections(page)
    assert section in sections, f"docs/circuit-files.md has no heading {section!r}"
    missing = sorted(SECTIONS[section] - _named(sections[section]))
    assert not missing, (
        f"docs/circuit-files.md, section {section!r}, does not name {missing} "
        '(as `key` or `"value"`), which the reader accepts there'
    )


def _toml_examples() -> list[pytest.param]:
    text = PAGE.read_text(encoding="utf-8")
    return [
        pytest.param(m.group(1), id=f"line {text.count(chr(10), 0, m.start()) + 1}")
        for m in re.finditer(r"^```toml\n(.*?)^```", text, flags=re.M | re.S)
    ]


@pytest.mark.parametrize("example", _toml_examples())
def test_every_example_of_the_page_is_read(example):
    doc = tomllib.loads(example)
    if doc.get("device", {}).get("kind") == "cec_module":
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("pandas' import leaks under LeakSanitizer")
        pytest.importorskip("pvlib")
    root, analysis = circuit_file.build_circuit(doc, "example")
    assert root.num_circuit_elements >= 1
    assert isinstance(analysis, dict)
