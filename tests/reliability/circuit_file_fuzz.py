"""Malformed circuit files, generated: mutations of valid JSON and TOML files, and the check
that ``orrelum run`` answers each one properly.

A file is one of the small valid SEEDS with one to three mutations: a value replaced by one of
another type, a huge or non-finite number, a number with more digits than Python reads, a key
removed or an unknown one added, a value buried under deep nesting of lists or tables, a tree
whose groups nest thousands deep, a list of up to a million entries. The file is written as JSON
or TOML by the small writers below (they emit what no standard writer would: NaN in JSON,
5000-digit numbers, nesting deeper than any recursive writer could go).

:func:`check_answer` runs the command line on it in this process and demands what a user is
owed: exit status 0 (a mutation may leave a valid circuit) or 2 with exactly one line on
standard error that names the file; no traceback, no warning, and an answer within
:data:`TIME_LIMIT_S`. Used by tests/reliability/test_circuit_file_fuzz.py (a fixed-seed share)
and tools/fuzz_circuit_files.py (the long campaign).
"""

from __future__ import annotations

import contextlib
import copy
import io
import json
import math
import signal
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from hypothesis import strategies as st

from Orrelum import cli

#: A file must be answered within this many seconds (a hang is a finding).
TIME_LIMIT_S = 60


@dataclass(frozen=True)
class Raw:
    """Text written into the file as it is (e.g. a number of 5000 digits)."""

    text: str


@dataclass(frozen=True)
class Nested:
    """``inner`` under ``depth`` levels of one-entry lists (or tables with key "k")."""

    depth: int
    table: bool
    inner: Any


@dataclass(frozen=True)
class Repeat:
    """A list of ``count`` copies of ``item``."""

    count: int
    item: Any


@dataclass(frozen=True)
class Chain:
    """A tree node: ``depth`` series groups, each the only child of the one above, around ``leaf``."""

    depth: int
    leaf: Any


LEAF = {"type": "resistor", "R": 1.0}

SEEDS: list[dict[str, Any]] = [
    {
        "device": {"kind": "cell", "cell": "PERC", "irradiance": 0.8, "name": "one cell"},
        "analysis": {"operating_point": "mpp", "refine": True, "uncertainty": False},
    },
    {
        "device": {
            "kind": "module",
            "cell": {"preset": "TOPCON", "Rs": 0.5},
            "cells_per_substring": 2,
            "substrings": 2,
            "half_cut": False,
            "irradiance": {"default": 1.0, "cells": {"2": 0.3}},
            "mismatch": {"Jsc": 0.02},
            "seed": 1,
            "bypass": True,
            "name": "module",
        }
    },
    {
        "device": {
            "kind": "string",
            "modules": 2,
            "module": {"cells_per_substring": 2, "substrings": 1},
            "irradiance": [1.0, {"default": 0.5}],
            "seed": 3,
            "name": "string",
        }
    },
    {
        "device": {
            "kind": "array",
            "strings": 2,
            "string": {"modules": 1, "module": {"cells_per_substring": 2, "substrings": 1}},
            "irradiance": [1.0, 0.7],
            "name": "array",
        }
    },
    {
        "tree": {
            "type": "series",
            "name": "pair",
            "children": [
                {
                    "type": "cell",
                    "area": 100.0,
                    "connection": "series",
                    "tag": "cell",
                    "children": [
                        {
                            "type": "parallel",
                            "children": [
                                {"type": "current_source", "IL": 0.04, "name": "light"},
                                {
                                    "type": "forward_diode",
                                    "I0": 1e-12,
                                    "n": 1.0,
                                    "T_K": 300.0,
                                    "max_I": 0.2,
                                },
                                {
                                    "type": "forward_diode",
                                    "I0": 1e-8,
                                    "n": 2.0,
                                    "V_shift": 0.0,
                                    "VT": 0.0257,
                                },
                                {"type": "resistor", "cond": 0.001},
                                {
                                    "type": "reverse_diode",
                                    "I0": 1e-6,
                                    "n": 1.5,
                                    "V_shift": 12.0,
                                    "max_num_points": 50,
                                },
                                {
                                    "type": "intrinsic_diode",
                                    "base_doping": 1e16,
                                    "base_thickness": 0.018,
                                    "base_type": "p",
                                },
                            ],
                        },
                        {"type": "resistor", "R": 0.005},
                    ],
                },
                {
                    "type": "parallel",
                    "children": [
                        {"type": "reverse_diode", "I0": 1e-7, "n": 1.0, "tag": "bypass"},
                        {"type": "current_source", "IL": -1e-7},
                    ],
                },
            ],
        },
        "analysis": {"operating_point": {"V": 0.3}, "refine": False},
    },
]

SCALARS = [
    0,
    1,
    -1,
    2,
    0.5,
    -0.0,
    2**31,
    2**63,
    -(2**63),
    2**64,
    10**30,
    10**400,
    1e308,
    -1e308,
    1e-320,
    5e-324,
    math.nan,
    math.inf,
    -math.inf,
    True,
    False,
    "",
    "x",
    "PERC",
    "series",
    "mpp",
    "cell",
    "1",
    "NaN",
    Raw("9" * 5000),
]


def scalars(fmt: str) -> st.SearchStrategy:
    """Values of every JSON/TOML type, with the awkward numbers weighted in."""
    base = [
        st.sampled_from(SCALARS),
        st.integers(-10, 10),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=12),
        st.lists(st.sampled_from(SCALARS), max_size=3),
        st.dictionaries(
            st.sampled_from(["default", "cells", "V", "I", "type", "x", "1"]),
            st.sampled_from(SCALARS),
            max_size=2,
        ),
    ]
    if fmt == "json":
        base.append(st.none())
    return st.one_of(*base)


def locations(doc: Any) -> list[tuple[Any, Any]]:
    """Every (container, key or index) of the document, the top level excluded."""
    out: list[tuple[Any, Any]] = []
    stack = [doc]
    while stack:
        node = stack.pop()
        items = (
            node.items()
            if isinstance(node, dict)
            else enumerate(node)
            if isinstance(node, list)
            else ()
        )
        for key, value in items:
            out.append((node, key))
            stack.append(value)
    return out


def tables(doc: Any) -> list[dict]:
    out = []
    stack = [doc]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            out.append(node)
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return out


MUTATIONS = [
    "replace",
    "replace",
    "replace leaf",
    "replace leaf",
    "replace leaf",
    "delete",
    "unknown key",
    "nest",
    "huge list",
    "deep tree",
    "swap",
]


@st.composite
def mutated_files(draw: st.DrawFn, longest: int = 1_000_000) -> tuple[str, Any]:
    """(format, document) of a mutated seed; huge lists have up to ``longest`` entries."""
    fmt = draw(st.sampled_from(["json", "toml"]))
    doc = copy.deepcopy(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from(MUTATIONS))
        places = locations(doc)
        if not places:
            break
        if kind == "replace leaf":  # a parameter's value: reaches the checks deep in the builders
            leaves = [(p, k) for p, k in places if not isinstance(p[k], (dict, list))]
            places = leaves or places
        parent, key = draw(st.sampled_from(places))
        if kind.startswith("replace"):
            parent[key] = draw(scalars(fmt))
        elif kind == "delete":
            del parent[key]
        elif kind == "unknown key":
            target = draw(st.sampled_from(tables(doc)))
            target[
                draw(
                    st.sampled_from(
                        ["extra", "Name", "kind ", "children", "type", "cell", "T", "T_K", "IL"]
                    )
                )
            ] = draw(scalars(fmt))
        elif kind == "nest":
            depth = draw(st.sampled_from([1, 3, 60, 500, 990, 5000, 100_000]))
            parent[key] = Nested(depth, draw(st.booleans()), parent[key])
        elif kind == "huge list":
            parent[key] = Repeat(
                draw(st.sampled_from([100, longest // 100, longest])), draw(scalars(fmt))
            )
        elif kind == "deep tree":
            parent[key] = Chain(draw(st.sampled_from([50, 100, 101, 400, 3000])), LEAF)
        else:  # a value moved to another place: right type for one key, wrong for the other
            other_parent, other_key = draw(st.sampled_from(places))
            parent[key] = copy.deepcopy(other_parent[other_key])
    return fmt, doc


# -- writers --------------------------------------------------------------------------------------


def _number(value: int | float, fmt: str) -> str:
    if isinstance(value, float) and not math.isfinite(value):
        if fmt == "json":
            return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    return repr(value)


def write(doc: Any, fmt: str) -> str:
    """The document as JSON or TOML text (TOML: one inline table per top-level key)."""

    def value(v: Any) -> str:
        if isinstance(v, Raw):
            return v.text
        if isinstance(v, Nested):
            if v.table:
                return (
                    '{"k": ' * v.depth + value(v.inner) + "}" * v.depth
                    if fmt == "json"
                    else "{ k = " * v.depth + value(v.inner) + " }" * v.depth
                )
            return "[" * v.depth + value(v.inner) + "]" * v.depth
        if isinstance(v, Repeat):
            return "[" + ", ".join([value(v.item)] * v.count) + "]"
        if isinstance(v, Chain):
            if fmt == "json":
                return '{"type": "series", "children": [' * v.depth + value(v.leaf) + "]}" * v.depth
            return '{ type = "series", children = [' * v.depth + value(v.leaf) + "] }" * v.depth
        if v is None:
            return "null"
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, (int, float)):
            return _number(v, fmt)
        if isinstance(v, str):
            return json.dumps(v)
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        if isinstance(v, dict):
            sep = ": " if fmt == "json" else " = "
            body = ", ".join(f"{json.dumps(str(k))}{sep}{value(x)}" for k, x in v.items())
            return "{" + body + "}" if fmt == "json" else "{ " + body + " }"
        raise TypeError(type(v))

    if fmt == "json" or not isinstance(doc, dict):
        return value(doc)
    return "".join(f"{json.dumps(str(k))} = {value(v)}\n" for k, v in doc.items())


# -- the check -----------------------------------------------------------------------------------


class Hang(Exception):
    pass


def _alarm(signum: int, frame: Any) -> None:
    raise Hang(f"no answer within {TIME_LIMIT_S} s")


def run_in_process(path: Path, out_dir: Path) -> tuple[int, str, list[str]]:
    """(exit status, standard error, warnings) of ``orrelum run PATH`` in this process."""
    err, out = io.StringIO(), io.StringIO()
    old = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(TIME_LIMIT_S)
    try:
        with (
            warnings.catch_warnings(record=True) as caught,
            contextlib.redirect_stderr(err),
            contextlib.redirect_stdout(out),
        ):
            warnings.simplefilter("always")
            code = cli.main(["run", str(path), "--no-plot", "-o", str(out_dir)])
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)
    return code, err.getvalue(), [f"{w.category.__name__}: {w.message}" for w in caught]


def check_answer(path: Path, code: int, err: str, warned: list[str]) -> None:
    """What a user is owed for any file: 0, or 2 and one line naming the file; no warnings."""
    assert not warned, f"warnings: {warned[:3]}"
    assert code in (0, 2), f"exit status {code}: {err[-2000:]}"
    if code == 2:
        lines = err.splitlines()
        assert len(lines) == 1 and err.endswith("\n") and len(err) < 3000, (
            f"not one line: {err[:3000]!r}"
        )
        assert lines[0].startswith("orrelum: ") and str(path) in lines[0], lines[0]
    else:
        assert "Traceback" not in err, err


def exercise(fmt: str, doc: Any, folder: Path) -> tuple[int, str]:
    """Write the mutated file into ``folder``, run it, check the answer; returns (status, stderr)."""
    path = folder / f"circuit.{fmt}"
    path.write_text(write(doc, fmt), encoding="utf-8", errors="surrogatepass")
    code, err, warned = run_in_process(path, folder / "out")
    check_answer(path, code, err, warned)
    return code, err
