"""Bad input at every public entry: the Python API of both modules and of the host, the command
line, the settings file and the circuit file.

Each case names the exception it must raise and words its message must contain, so that a user
learns what is wrong. For the calls that take component objects, every attribute of every
component involved is compared before and after: a refused call writes nothing.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bindings"))

from bindings_fakes import Component, curve, diode, group, resistor, source  # noqa: E402

import Orrelum  # noqa: E402
from Orrelum import cli, curvecore, simulation  # noqa: E402
from Orrelum.circuit_file import CircuitFileError, load_circuit  # noqa: E402
from Orrelum.components import (  # noqa: E402
    CellGroup,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
)
from Orrelum.curvetasks import IV_Job_Heap  # noqa: E402


def line(n: int = 3, **kw: Any) -> Component:
    V = np.linspace(-1.0, 1.0, n)
    return curve(V, V.copy(), extrapolation_dI_dV=[1.0, 1.0], **kw)


def attributes(o: Any) -> dict[str, Any]:
    """vars(o) and the slots that are set (the host's components keep their run-time state in slots)."""
    found = dict(vars(o)) if hasattr(o, "__dict__") else {}
    for cls in type(o).__mro__:
        for name in getattr(cls, "__slots__", ()):
            if name not in ("__dict__", "__weakref__") and hasattr(o, name):
                found[name] = getattr(o, name)
    return found


def snapshot(objs) -> list[dict]:
    """Every attribute of every object, by identity, and the contents of list attributes."""
    return [
        {k: (id(v), list(v) if isinstance(v, list) else None) for k, v in attributes(o).items()}
        for o in objs
    ]


def with_attr(c: Component, **attrs: Any) -> Component:
    c.__dict__.update(attrs)
    return c


def without(c: Component, name: str) -> Component:
    delattr(c, name)
    return c


def in_a_group(child: Component) -> tuple[Callable[[], Any], list]:
    g = group([child])
    return (lambda: curvecore.run_multiple_jobs([g])), [g]


def cyclic_group() -> Component:
    inner = group([line()], connection="series")
    outer = group([inner], connection="series")
    inner.subgroups.append(outer)
    return outer


# Each case: a builder returning (call, components it must leave alone), the exception, and words
# of its message (a regular expression).
API_CASES: list[tuple[str, Callable[[], tuple[Callable[[], Any], list]], type, str]] = [
    # -- curvecore.run_multiple_jobs: the batch ---------------------------------------------------
    ("jobs-none", lambda: (lambda: curvecore.run_multiple_jobs(None), []), TypeError, "NoneType"),
    ("jobs-not-a-sequence", lambda: (lambda: curvecore.run_multiple_jobs(5), []), TypeError, "int"),
    (
        "jobs-entry-not-a-component",
        lambda: (lambda: curvecore.run_multiple_jobs([object()]), []),
        AttributeError,
        "_type_number",
    ),
    (
        "jobs-unknown-keyword",
        lambda: (lambda: curvecore.run_multiple_jobs([], refine=True), []),
        TypeError,
        "refine",
    ),
    (
        "jobs-too-many-arguments",
        lambda: (lambda: curvecore.run_multiple_jobs([], 0, 0, 0, 0, 0, 0), []),
        TypeError,
        "run_multiple_jobs",
    ),
    (
        "jobs-interp-method-text",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, interp_method="x"), c))(
            [source(1.0)]
        ),
        TypeError,
        "str",
    ),
    (
        "jobs-interp-method-past-int32",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, interp_method=2**40), c))(
            [source(1.0)]
        ),
        OverflowError,
        "interp_method",
    ),
    (
        "jobs-super-dense-text",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, super_dense="many"), c))(
            [diode()]
        ),
        TypeError,
        "str",
    ),
    # -- component attributes -----------------------------------------------------------------------
    (
        "type-number-text",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))([Component("two")]),
        TypeError,
        "str",
    ),
    (
        "type-number-past-int32",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))([Component(2**40)]),
        OverflowError,
        "_type_number",
    ),
    (
        "parameter-missing",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))([Component(0)]),
        AttributeError,
        "IL",
    ),
    (
        "parameter-text",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))([source("bright")]),
        ValueError,
        "bright",
    ),
    (
        "parameter-none",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))([resistor(None)]),
        TypeError,
        "NoneType",
    ),
    (
        "area-text",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))(
            [group([line()], type_number=6, area="big")]
        ),
        ValueError,
        "big",
    ),
    (
        "subgroups-none",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))(
            [with_attr(group([line()]), subgroups=None)]
        ),
        TypeError,
        "NoneType",
    ),
    (
        "budget-past-int32",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, super_dense=0), c))(
            [diode(max_num_points=2**31)]
        ),
        OverflowError,
        "max_num_points",
    ),
    (
        "budget-beyond-any-buffer",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, super_dense=0), c))(
            [diode(max_I=1e300)]
        ),
        OverflowError,
        "more than 1e18 curve points",
    ),
    (
        "photon-coupling-not-a-sequence",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c), c))(
            [group([with_attr(line(), _type_number=6, area=1.0, photon_coupling_diodes=5)])]
        ),
        TypeError,
        "int",
    ),
    (
        "refinement-without-children",
        lambda: (lambda c: (lambda: curvecore.run_multiple_jobs(c, refine_mode=True), c))(
            [group([], operating_point=[0.1, None])]
        ),
        ZeroDivisionError,
        "no children",
    ),
    # -- curves of the children --------------------------------------------------------------------
    (
        "curve-float32",
        lambda: in_a_group(with_attr(line(), IV_I=np.zeros(3, dtype=np.float32))),
        ValueError,
        "IV_I of child 0 .*format 'f'",
    ),
    (
        "curve-int64",
        lambda: in_a_group(with_attr(line(), IV_V=np.arange(3))),
        ValueError,
        "IV_V of child 0 .*format 'l'",
    ),
    (
        "curve-two-dimensional",
        lambda: in_a_group(with_attr(line(), IV_V=np.zeros((3, 1)))),
        ValueError,
        "2-D",
    ),
    (
        "curve-strided",
        lambda: in_a_group(with_attr(line(), IV_V=np.linspace(0, 1, 6)[::2])),
        ValueError,
        "contiguous",
    ),
    (
        "curve-list",
        lambda: in_a_group(with_attr(line(), IV_V=[0.0, 1.0, 2.0])),
        TypeError,
        "not list",
    ),
    (
        "curve-lengths-differ",
        lambda: in_a_group(with_attr(line(), IV_I=np.zeros(2))),
        ValueError,
        "differ in length",
    ),
    (
        "curve-I-none",
        lambda: in_a_group(with_attr(line(), IV_I=None)),
        ValueError,
        "differ in length",
    ),
    (
        "metadata-missing",
        lambda: in_a_group(without(line(), "extrapolation_allowed")),
        AttributeError,
        "extrapolation_allowed",
    ),
    (
        "metadata-too-short",
        lambda: in_a_group(with_attr(line(), has_I_domain_limit=[True])),
        IndexError,
        "range",
    ),
    (
        "metadata-slope-text",
        lambda: in_a_group(with_attr(line(), extrapolation_dI_dV=["steep", 1.0])),
        ValueError,
        "steep",
    ),
    # -- curvecore.run_multiple_operating_points ---------------------------------------------------
    (
        "op-none",
        lambda: (lambda: curvecore.run_multiple_operating_points(None), []),
        TypeError,
        "NoneType",
    ),
    (
        "op-point-none",
        lambda: (lambda c: (lambda: curvecore.run_multiple_operating_points(c), c))(
            [line(operating_point=None)]
        ),
        TypeError,
        "NoneType",
    ),
    (
        "op-point-unknown",
        lambda: (lambda c: (lambda: curvecore.run_multiple_operating_points(c), c))(
            [line(operating_point=[None, None])]
        ),
        TypeError,
        "NoneType",
    ),
    (
        "op-point-too-short",
        lambda: (lambda c: (lambda: curvecore.run_multiple_operating_points(c), c))(
            [line(operating_point=[0.1])]
        ),
        IndexError,
        "range",
    ),
    (
        "op-curve-float32",
        lambda: (lambda c: (lambda: curvecore.run_multiple_operating_points(c), c))(
            [with_attr(line(operating_point=[0.1, None]), IV_V=np.zeros(3, dtype=np.float32))]
        ),
        ValueError,
        "IV_V of component 0",
    ),
    (
        "op-unknown-keyword",
        lambda: (lambda: curvecore.run_multiple_operating_points([], fast=True), []),
        TypeError,
        "fast",
    ),
    # -- module controls ------------------------------------------------------------------------------
    (
        "super-dense-text",
        lambda: (lambda: curvecore.set_super_dense("dense"), []),
        ValueError,
        "dense",
    ),
    (
        "super-dense-none",
        lambda: (lambda: curvecore.set_super_dense(None), []),
        TypeError,
        "NoneType",
    ),
    (
        "parallel-mode-no-argument",
        lambda: (lambda: curvecore.set_parallel_mode(), []),
        TypeError,
        "enabled",
    ),
    # -- IV_Job_Heap ------------------------------------------------------------------------------------
    (
        "heap-cycle",
        lambda: (lambda g: (lambda: IV_Job_Heap(g), [g]))(cyclic_group()),
        ValueError,
        "cyclic",
    ),
    (
        "heap-no-type-number",
        lambda: (lambda: IV_Job_Heap(object()), []),
        AttributeError,
        "_type_number",
    ),
    (
        "heap-subgroups-not-iterable",
        lambda: (lambda g: (lambda: IV_Job_Heap(g), [g]))(with_attr(group([line()]), subgroups=5)),
        TypeError,
        "int",
    ),
    ("heap-no-arguments", lambda: (lambda: IV_Job_Heap(), []), TypeError, "circuit_component"),
    (
        "heap-components-tuple",
        lambda: (lambda h: (lambda: setattr(h, "components", (1,)), []))(IV_Job_Heap(source(1.0))),
        TypeError,
        "Expected list",
    ),
    (
        "heap-interp-method-text",
        lambda: (lambda c: (lambda: IV_Job_Heap(c).run_IV(interp_method="x"), [c]))(source(1.0)),
        TypeError,
        "str",
    ),
    (
        "heap-interp-method-past-int32",
        lambda: (lambda c: (lambda: IV_Job_Heap(c).run_IV(interp_method=2**40), [c]))(source(1.0)),
        OverflowError,
        "int",
    ),
    (
        "heap-components-none",
        lambda: (lambda h: (lambda: (setattr(h, "components", None), h.run_IV()), []))(
            IV_Job_Heap(source(1.0))
        ),
        TypeError,
        "NoneType",
    ),
    # -- host components and the friendly layer --------------------------------------------------------
    (
        "host-diode-nan",
        lambda: (lambda: ForwardDiode(math.nan), []),
        ValueError,
        "I0 must be finite",
    ),
    (
        "host-diode-negative-n",
        lambda: (lambda: ForwardDiode(1e-12, n=-1.0), []),
        ValueError,
        "n must be positive",
    ),
    (
        "host-source-text",
        lambda: (lambda: CurrentSource("x"), []),
        TypeError,
        "IL must be a real number",
    ),
    ("host-resistor-both", lambda: (lambda: Resistor(1.0, R=1.0), []), TypeError, "exactly one"),
    (
        "host-resistor-short",
        lambda: (lambda: Resistor(R=0.0), []),
        ValueError,
        "R must be positive",
    ),
    (
        "host-silicon-base-type",
        lambda: (lambda: IntrinsicSiDiode(1e16, 0.018, "x"), []),
        ValueError,
        "base_type",
    ),
    (
        "host-group-empty",
        lambda: (lambda: CircuitGroup([]), []),
        ValueError,
        "at least one subgroup",
    ),
    (
        "host-group-not-components",
        lambda: (lambda: CircuitGroup([1]), []),
        TypeError,
        "not a circuit component",
    ),
    (
        "host-group-connection",
        lambda: (lambda: CircuitGroup([Resistor(1.0)], "serial"), []),
        ValueError,
        "connection",
    ),
    (
        "host-cell-area",
        lambda: (lambda: CellGroup([Resistor(1.0)], area=0.0), []),
        ValueError,
        "area must be positive",
    ),
    (
        "host-budget-float",
        lambda: (lambda: Resistor(1.0, max_num_points=2.5), []),
        TypeError,
        "max_num_points",
    ),
    ("host-custom-law", lambda: (lambda: CustomElement(5), []), TypeError, "law must be callable"),
    (
        "host-custom-grid",
        lambda: (lambda: CustomElement(lambda V: V, [0.0, math.nan]), []),
        ValueError,
        "V_grid",
    ),
    (
        "sim-no-target",
        lambda: (lambda r: (lambda: simulation.set_operating_point(r), [r]))(Resistor(1.0)),
        TypeError,
        "terminal voltage V or the terminal current I",
    ),
    (
        "sim-refine-without-point",
        lambda: (lambda r: (lambda: simulation.refine_IV(r), [r]))(Resistor(1.0)),
        simulation.SimulationError,
        "operating point",
    ),
]


@pytest.mark.parametrize(
    "build, error, words", [c[1:] for c in API_CASES], ids=[c[0] for c in API_CASES]
)
def test_python_api_refuses_bad_input(build, error, words):
    call, watched = build()
    objs = [c for c in watched if hasattr(c, "__dict__")]
    for c in list(objs):
        subgroups = getattr(c, "subgroups", None)
        if isinstance(subgroups, list):
            objs += [s for s in subgroups if hasattr(s, "__dict__")]
    before = snapshot(objs)
    with pytest.raises(error, match=words):
        call()
    assert snapshot(objs) == before


NON_FINITE = [
    ("IL", source, {}),
    ("cond", resistor, {}),
    ("I0", diode, {}),
    ("VT", diode, {}),
    ("V_shift", diode, {"reverse": True}),
    ("max_I", diode, {}),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("name, make, kw", NON_FINITE, ids=[n for n, _, _ in NON_FINITE])
def test_non_finite_parameter_is_status_1_and_writes_nothing(name, make, kw, value):
    good = source(1.0)
    bad = make(
        **({"IL": 1.0} if make is source else {"cond": 1.0} if make is resistor else {}), **kw
    )
    setattr(bad, name, value)
    before = snapshot([good, bad])
    assert curvecore.run_multiple_jobs([good, bad]) == 1
    assert snapshot([good, bad]) == before
    heap = IV_Job_Heap(group([bad]))
    with pytest.raises(
        FloatingPointError,
        match="^Non-finite \\(NaN/Inf\\) detected in circuit element parameters$",
    ):
        heap.run_IV()


# -- command line ----------------------------------------------------------------------------------------


def run_cli(argv, capsys) -> tuple[int, str]:
    try:
        code = cli.main(argv)
    except SystemExit as exc:  # argparse's own usage errors
        code = exc.code
    return code, capsys.readouterr().err


CLI_CASES = [
    ("missing-file", None, ["run", "{dir}/nope.json"], "no such file"),
    ("not-json", "{", ["run", "{file}"], "not valid JSON"),
    (
        "nan-parameter",
        '{"tree": {"type": "resistor", "cond": NaN}}',
        ["run", "{file}"],
        "cond must be finite",
    ),
    (
        "infinite-light",
        '{"device": {"kind": "cell", "cell": {"Jsc": Infinity}}}',
        ["run", "{file}"],
        "Jsc must be finite",
    ),
    (
        "wrong-type",
        '{"tree": {"type": "forward_diode", "I0": "small"}}',
        ["run", "{file}"],
        "I0 must be a real number",
    ),
    (
        "module-beyond-memory",
        '{"device": {"kind": "module", "cells_per_substring": 1000000000000}}',
        ["run", "{file}"],
        "more than the .* GB of memory",
    ),
    (
        "string-beyond-memory",
        '{"device": {"kind": "string", "modules": 100000000000}}',
        ["run", "{file}"],
        "more than the .* GB of memory",
    ),
    (
        "array-beyond-memory",
        '{"device": {"kind": "array", "strings": 100000, "string": {"modules": 1000}}}',
        ["run", "{file}"],
        "more than the .* GB of memory",
    ),
    (
        "budget-beyond-buffers",
        '{"tree": {"type": "forward_diode", "I0": 1e-12, "max_I": 1e300}}',
        ["run", "{file}"],
        "do not fit: .*max_I",
    ),
    (
        "budget-past-int32",
        '{"tree": {"type": "forward_diode", "I0": 1e-12, "max_num_points": 100000000000}}',
        ["run", "{file}"],
        "do not fit: max_num_points",
    ),
    (
        "disjoint-series",
        '{"tree": {"type": "series", "children": [{"type": "current_source", "IL": 1},'
        ' {"type": "forward_diode", "I0": 1e-12}]}}',
        ["run", "{file}"],
        "do not overlap",
    ),
    (
        "voltage-nan",
        '{"tree": {"type": "resistor", "cond": 1}}',
        ["run", "{file}", "--voltage", "nan"],
        "finite",
    ),
    (
        "negative-top",
        '{"tree": {"type": "resistor", "cond": 1}}',
        ["run", "{file}", "--top", "-1"],
        "--top",
    ),
    (
        "unknown-option",
        '{"tree": {"type": "resistor", "cond": 1}}',
        ["run", "{file}", "--fast"],
        "unrecognized",
    ),
    (
        "voltage-text",
        '{"tree": {"type": "resistor", "cond": 1}}',
        ["run", "{file}", "--voltage", "high"],
        "invalid float",
    ),
]


@pytest.mark.parametrize(
    "text, argv, words", [c[1:] for c in CLI_CASES], ids=[c[0] for c in CLI_CASES]
)
def test_command_line_reports_mistakes_in_one_line_with_status_2(
    tmp_path, capsys, text, argv, words
):
    path = tmp_path / "circuit.json"
    if text is not None:
        path.write_text(text)
    argv = [a.format(dir=tmp_path, file=path) for a in argv] + [
        "--no-plot",
        "--out-dir",
        str(tmp_path / "out"),
    ]
    code, err = run_cli(argv, capsys)
    assert code == 2
    assert "Traceback" not in err
    assert pytest.importorskip("re").search(words, err), err


# -- circuit file ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, where, words",
    [
        (
            '{"tree": {"type": "cell", "area": -1, "children": [{"type": "resistor", "R": 1}]}}',
            "tree",
            "area must be positive",
        ),
        (
            '{"device": {"kind": "module", "cells_per_substring": 0}}',
            "device.cells_per_substring",
            "at least 1",
        ),
        ('{"device": {"kind": "module", "substrings": 2.5}}', "device.substrings", "whole number"),
        (
            '{"device": {"kind": "module", "irradiance": [1, 2]}}',
            "device.irradiance",
            "expected 60 values",
        ),
        (
            '{"device": {"kind": "module", "irradiance": -0.5}}',
            "device.irradiance",
            "cannot be negative",
        ),
        (
            '{"device": {"kind": "string", "modules": 3, "irradiance": [1, 1]}}',
            "device.irradiance",
            "3 module entries",
        ),
        (
            '{"device": {"kind": "array", "strings": 4000, "string": {"modules": 40}}}',
            "device",
            "GB of memory",
        ),
        (
            '{"tree": {"type": "forward_diode", "I0": 1e-12, "max_num_points": true}}',
            "tree",
            "max_num_points",
        ),
    ],
    ids=[
        "negative-area",
        "zero-cells",
        "fractional-substrings",
        "short-irradiance",
        "negative-irradiance",
        "irradiance-per-module",
        "array-beyond-memory",
        "boolean-budget",
    ],
)
def test_circuit_file_mistakes_are_placed(tmp_path, text, where, words):
    path = tmp_path / "c.json"
    path.write_text(text)
    with pytest.raises(CircuitFileError) as info:
        load_circuit(path)
    assert info.value.where == where
    assert words in info.value.message


# -- settings file --------------------------------------------------------------------------------------------


def import_with_settings(tmp_path: Path, text: str, code: str) -> subprocess.CompletedProcess:
    package = tmp_path / "Orrelum"
    shutil.copytree(
        Path(Orrelum.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__")
    )
    (package / "parameters" / "solver_env_variables.json").write_text(text)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


RUN_A_CELL = """
import json
from Orrelum import curvecore, devices, simulation
print(json.dumps(curvecore.solver_env_variables["REFINE_V_HALF_WIDTH"]))
try:
    simulation.set_operating_point_at_mpp(devices.solar_cell(devices.PERC))
except Exception as exc:
    print(type(exc).__name__, exc)
else:
    print("ok")
"""


@pytest.mark.parametrize(
    "text, first_line, outcome",
    [
        ("{ not json", "0.005", "ok"),  # the documented fallback: defaults, import goes on
        ('{"_PARALLEL_MODE": false}', "0.005", "ok"),  # keys missing: the remaining defaults
        (
            json.dumps(
                {
                    "_PARALLEL_MODE": False,
                    "REFINE_V_HALF_WIDTH": "wide",
                    "MAX_TOLERABLE_RADIANS_CHANGE": 0.01,
                    "REMESH_POINTS_DENSITY": 500,
                    "REFINEMENT_POINTS_DENSITY": 125,
                    "REMESH_NUM_ELEMENTS_THRESHOLD": 50,
                }
            ),
            '"wide"',
            "ValueError could not convert string to float: 'wide'",
        ),
        (
            json.dumps(
                {
                    "_PARALLEL_MODE": False,
                    "REFINE_V_HALF_WIDTH": 0.005,
                    "MAX_TOLERABLE_RADIANS_CHANGE": 0.01,
                    "REMESH_POINTS_DENSITY": 500,
                    "REFINEMENT_POINTS_DENSITY": 2**40,
                    "REMESH_NUM_ELEMENTS_THRESHOLD": 50,
                }
            ),
            "0.005",
            "OverflowError REFINEMENT_POINTS_DENSITY",
        ),
    ],
    ids=["not-json", "keys-missing", "text-value", "count-past-int32"],
)
def test_settings_file_falls_back_or_fails_at_first_use(tmp_path, text, first_line, outcome):
    done = import_with_settings(tmp_path, text, RUN_A_CELL)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == first_line
    assert lines[1].startswith(outcome)


# -- host code that changes the hierarchy under a running pass ------------------------------------------------


class Meddler(Component):
    """A host-computed element whose own methods change the heap that is computing it."""

    def __init__(self, meddle: Callable[[IV_Job_Heap], None]) -> None:
        super().__init__(-1)
        self.meddle = meddle
        self.heap: IV_Job_Heap | None = None

    def get_V_range(self) -> np.ndarray:
        self.meddle(self.heap)
        return np.linspace(-1.0, 1.0, 3)

    def calc_I(self, V: np.ndarray) -> np.ndarray:
        return np.array(V, dtype=np.float64)

    def set_operating_point(self, V: Any = None, I: Any = None) -> None:  # noqa: E741
        pass


def meddling_pass(meddle: Callable[[IV_Job_Heap], None]) -> Callable[[], Any]:
    m = Meddler(meddle)
    m.heap = IV_Job_Heap(group([m, resistor(1.0)], connection="series"))
    return m.heap.run_IV


class LyingLength:
    """A sequence that claims more entries than it has."""

    def __init__(self, items: list) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items) + 3

    def __getitem__(self, i: int) -> Any:
        return self.items[i]


class ClearingProperty(Component):
    """A curve whose IV_V getter empties its parent's list of subgroups."""

    @property
    def IV_V(self) -> np.ndarray:
        self.owner.subgroups.clear()
        return np.array([0.0, 1.0])

    @IV_V.setter
    def IV_V(self, value: Any) -> None:
        pass


def clearing_batch() -> Callable[[], Any]:
    child = ClearingProperty(7, IV_I=np.array([0.0, 1.0]), extrapolation_dI_dV=[1.0, 1.0])
    g = group([line(2), child, line(2)])
    child.owner = g
    return lambda: curvecore.run_multiple_jobs([g])


class StuckHeap(IV_Job_Heap):
    """A selection override that hands out a batch without ever moving the cursor."""

    def get_runnable_curvetasks(self, forward=True, refine_mode=False):
        return [self.components[0]]


HOSTILE = [
    (
        "list-cleared-during-pass",
        lambda: meddling_pass(lambda h: h.components.clear()),
        IndexError,
        "out of range",
    ),
    (
        "list-dropped-during-pass",
        lambda: meddling_pass(lambda h: setattr(h, "components", None)),
        TypeError,
        "NoneType",
    ),
    (
        "list-grown-during-pass",
        lambda: meddling_pass(lambda h: h.components.extend([resistor(1.0)] * 20)),
        None,
        "",
    ),
    ("subgroups-cleared-while-read", clearing_batch, IndexError, "range"),
    (
        "batch-length-lies",
        lambda: lambda: curvecore.run_multiple_jobs(LyingLength([source(1.0)])),
        IndexError,
        "range",
    ),
    (
        "subgroups-length-lies",
        lambda: (
            lambda: curvecore.run_multiple_jobs(
                [with_attr(group([line()]), subgroups=LyingLength([line()]))]
            )
        ),
        IndexError,
        "range",
    ),
    (
        "selection-never-advances-IV",
        lambda: StuckHeap(resistor(1.0)).run_IV,
        RuntimeError,
        "cannot advance",
    ),
    (
        "selection-never-advances-op",
        lambda: (lambda h: lambda: h.set_operating_point(V=0.1))(StuckHeap(line())),
        RuntimeError,
        "cannot advance",
    ),
]


@pytest.mark.parametrize(
    "build, error, words", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE]
)
def test_host_code_changing_the_hierarchy_mid_pass_gets_an_exception_not_a_crash(
    build, error, words
):
    call = build()
    if error is None:
        call()
    else:
        with pytest.raises(error, match=words):
            call()
