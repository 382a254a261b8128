"""Import sequence of Orrelum.curvecore (in fresh interpreters over a copy of the package whose
parameter files a test alters) and the module's controls."""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from bindings_fakes import SavedSettings, si_diode

import Orrelum
from Orrelum import curvecore as cc
from Orrelum.utilities import ParameterSet

DEFAULTS = {
    "_PARALLEL_MODE": False,
    "REFINE_V_HALF_WIDTH": 0.005,
    "MAX_TOLERABLE_RADIANS_CHANGE": 0.008726638,
    "REMESH_POINTS_DENSITY": 500,
    "REFINEMENT_POINTS_DENSITY": 125,
    "REMESH_NUM_ELEMENTS_THRESHOLD": 50,
    "_SUPER_DENSE": 0,
}
SETTING_KEYS = list(DEFAULTS)
# Whether the kernel was built with a thread team: parallel mode can only be on then.
HAS_OPENMP = bool(ctypes.CDLL(cc.__file__).curvecore_has_openmp())

REPORT = f"""
import json
from Orrelum import curvecore as cc
keys = {SETTING_KEYS!r}
sev = cc.solver_env_variables
print(json.dumps({{
    "file": cc.__file__,
    "package_root": str(cc.PACKAGE_ROOT),
    "param_dir": str(cc.PARAM_DIR),
    "attributes": {{k: getattr(cc, k) for k in keys}},
    "settings": {{k: sev[k] for k in keys + ["_USE_TARNOX"]}},
    "parallel": cc.get_parallel_mode(),
    "q": cc._q,
}}))
"""


@pytest.fixture
def package(tmp_path: Path) -> Path:
    """A copy of the installed package, to be altered and imported in a fresh interpreter."""
    target = tmp_path / "Orrelum"
    shutil.copytree(
        Path(Orrelum.__file__).parent, target, ignore=shutil.ignore_patterns("__pycache__")
    )
    return target


def run_python(package: Path, code: str, env: dict[str, str] | None = None):
    environment = {k: v for k, v in os.environ.items() if k != "ORRELUM_NO_OPENMP"}
    environment["PYTHONPATH"] = str(package.parent)
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=package.parent,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )


def import_report(package: Path, env: dict[str, str] | None = None) -> dict:
    done = run_python(package, REPORT, env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert Path(report["file"]).resolve().parent == package.resolve()  # the copy was imported
    return report


def settings_file(package: Path) -> Path:
    return package / "parameters" / "solver_env_variables.json"


def write_settings(package: Path, values: dict) -> None:
    settings_file(package).write_text(json.dumps(values))


# --- import sequence ---------------------------------------------------------------------------------


def test_import_reads_the_settings_file(package):
    write_settings(
        package,
        {
            "_PARALLEL_MODE": True,
            "REFINE_V_HALF_WIDTH": 0.02,
            "_SUPER_DENSE": 500,
            "MAX_TOLERABLE_RADIANS_CHANGE": 0.01,
            "REMESH_POINTS_DENSITY": 600,
            "REFINEMENT_POINTS_DENSITY": 99,
            "REMESH_NUM_ELEMENTS_THRESHOLD": 7,
        },
    )
    report = import_report(package)
    expected = {
        "_PARALLEL_MODE": HAS_OPENMP,
        "REFINE_V_HALF_WIDTH": 0.02,
        "MAX_TOLERABLE_RADIANS_CHANGE": 0.01,
        "REMESH_POINTS_DENSITY": 600,
        "REFINEMENT_POINTS_DENSITY": 99,
        "REMESH_NUM_ELEMENTS_THRESHOLD": 7,
        "_SUPER_DENSE": 0,
    }
    assert report["attributes"] == expected
    assert report["settings"] == {**expected, "_USE_TARNOX": True}
    assert report["package_root"] == str(package.resolve())
    assert report["param_dir"] == str(package.resolve() / "parameters")
    assert report["q"] == 1.602176634e-19


@pytest.mark.parametrize(
    "alter",
    [
        lambda f: f.unlink(),
        lambda f: f.write_text("{not json"),
        lambda f: f.write_text("[1, 2]"),
    ],
    ids=["no-file", "bad-json", "not-an-object"],
)
def test_unusable_settings_file_falls_back_to_the_defaults(package, alter):
    alter(settings_file(package))
    report = import_report(package)
    assert report["attributes"] == DEFAULTS
    assert report["settings"] == {**DEFAULTS, "_USE_TARNOX": True}
    assert report["parallel"] is False


def test_missing_key_keeps_the_values_read_before_it(package):
    values = {
        "_PARALLEL_MODE": False,
        "REFINE_V_HALF_WIDTH": 0.01,
        "MAX_TOLERABLE_RADIANS_CHANGE": 0.02,
        "REMESH_POINTS_DENSITY": 600,
        "REMESH_NUM_ELEMENTS_THRESHOLD": 77,
    }  # no REFINEMENT_POINTS_DENSITY
    write_settings(package, values)
    report = import_report(package)
    expected = {
        "_PARALLEL_MODE": False,
        "REFINE_V_HALF_WIDTH": 0.01,
        "MAX_TOLERABLE_RADIANS_CHANGE": 0.02,
        "REMESH_POINTS_DENSITY": 600,
        "REFINEMENT_POINTS_DENSITY": 125,
        "REMESH_NUM_ELEMENTS_THRESHOLD": 50,
        "_SUPER_DENSE": 0,
    }
    assert report["attributes"] == expected
    assert report["settings"] == {**expected, "_USE_TARNOX": True}


def test_values_are_taken_as_they_are(package):
    values = dict(DEFAULTS, REFINE_V_HALF_WIDTH="0.5", REMESH_POINTS_DENSITY=[1])
    write_settings(package, values)
    report = import_report(package)
    assert report["attributes"]["REFINE_V_HALF_WIDTH"] == "0.5"
    assert report["attributes"]["REMESH_POINTS_DENSITY"] == [1]


@pytest.mark.parametrize(
    "flag, allowed", [(" 1 ", False), ("1", False), ("0", True), ("yes", True), ("", True)]
)
def test_no_openmp_flag_switches_parallel_mode_off(package, flag, allowed):
    write_settings(package, dict(DEFAULTS, _PARALLEL_MODE=True))
    report = import_report(package, {"ORRELUM_NO_OPENMP": flag})
    assert report["attributes"]["_PARALLEL_MODE"] is (allowed and HAS_OPENMP)
    assert report["parallel"] is (allowed and HAS_OPENMP)


def test_package_settings_file_turns_parallel_mode_on(package):
    """The file shipped with the package asks for threads; the built-in default does not."""
    assert json.loads(settings_file(package).read_text())["_PARALLEL_MODE"] is True
    report = import_report(package)
    assert report["attributes"]["_PARALLEL_MODE"] is HAS_OPENMP
    assert report["parallel"] is HAS_OPENMP


IMPORT_FAILS = """
import sys
try:
    from Orrelum import curvecore
except BaseException as exc:
    cause = exc.__cause__ or exc.__context__ or exc
    print(type(cause).__name__ + ": " + str(cause))
    sys.exit(3)
print("imported")
"""


def append_to(path: Path, text: str) -> None:
    path.write_text(path.read_text() + "\n" + text + "\n")


@pytest.mark.parametrize(
    "alter, outcome",
    [
        (
            lambda p: append_to(
                p / "utilities_silicon.py", "bandgap_narrowing_RT = bandgap_narrowing_RT[:1]"
            ),
            "imported",
        ),
        (
            lambda p: append_to(
                p / "utilities_silicon.py", "bandgap_narrowing_RT = bandgap_narrowing_RT[:0]"
            ),
            "ValueError: bandgap_narrowing_RT is empty",
        ),
        (
            lambda p: append_to(
                p / "utilities_silicon.py", "bandgap_narrowing_RT = bandgap_narrowing_RT[:, 0]"
            ),
            "ValueError",
        ),
        (
            lambda p: append_to(
                p / "utilities_silicon.py", "bandgap_narrowing_RT = bandgap_narrowing_RT[:, :1]"
            ),
            "IndexError",
        ),
        (lambda p: (p / "parameters" / "constants.json").write_text('{"q": null}'), "TypeError"),
        (lambda p: (p / "parameters" / "constants.json").write_text('{"k": 1.0}'), "KeyError"),
    ],
    ids=[
        "one-row-table",
        "empty-table",
        "one-dimensional-table",
        "one-column-table",
        "q-null",
        "q-missing",
    ],
)
def test_kernel_inputs_at_import(package, alter, outcome):
    alter(package)
    done = run_python(package, IMPORT_FAILS)
    assert outcome in done.stdout, done.stderr
    assert done.returncode == (0 if outcome == "imported" else 3)


def test_table_of_the_copy_reaches_the_kernel(package):
    # With only the table's last row the narrowing at zero bias, where the current is the
    # equilibrium term alone, is far larger than with the full table.
    append_to(package / "utilities_silicon.py", "bandgap_narrowing_RT = bandgap_narrowing_RT[-1:]")
    code = (
        f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "from bindings_fakes import si_diode\n"
        "from Orrelum import curvecore as cc\n"
        "d = si_diode(max_I=1.0)\n"
        "assert cc.run_multiple_jobs([d], super_dense=0) == 0\n"
        "print(repr(float(d.IV_I[4])))\n"
    )
    done = run_python(package, code)
    assert done.returncode == 0, done.stderr
    narrowed = float(done.stdout)
    d = si_diode(max_I=1.0)
    assert cc.run_multiple_jobs([d], super_dense=0) == 0
    assert d.IV_V[4] == 0.0
    # I(0) is proportional to 1 - exp(BGN / VT); the excess density at zero bias lies below the
    # table's first row, whose narrowing the full table then gives.
    table = np.asarray(cc.bandgap_narrowing_RT)
    VT = d.VT
    expected_ratio = np.expm1(table[-1, 1] / VT) / np.expm1(table[0, 1] / VT)
    assert narrowed / d.IV_I[4] == pytest.approx(expected_ratio, rel=1e-3)


# --- module attributes and controls -------------------------------------------------------------------


@pytest.fixture
def saved():
    with SavedSettings(cc) as s:
        yield s


def test_module_attributes_after_import():
    assert cc.PACKAGE_ROOT == Path(cc.__file__).resolve().parent
    assert cc.PARAM_DIR == cc.PACKAGE_ROOT / "parameters"
    assert cc.constants is ParameterSet.get_set("constants")
    assert cc._q == cc.constants["q"]
    assert cc.solver_env_variables is ParameterSet.get_set("solver_env_variables")
    assert cc.solver_env_variables["_USE_TARNOX"] is True
    on = HAS_OPENMP and os.environ.get("ORRELUM_NO_OPENMP", "").strip() != "1"
    assert cc._PARALLEL_MODE is on and cc.get_parallel_mode() is on


@pytest.mark.parametrize(
    "value, expected",
    [(1, True), ([], False), ("x", True), (0.0, False), (np.bool_(True), True), (None, False)],
)
def test_set_parallel_mode_takes_the_truth_value(saved, value, expected):
    cc.set_parallel_mode(value)
    assert cc._PARALLEL_MODE is expected
    assert cc.get_parallel_mode() is expected
    assert cc.solver_env_variables["_PARALLEL_MODE"] is expected


def test_get_parallel_mode_reads_the_settings_object(saved):
    before = cc._PARALLEL_MODE
    cc.solver_env_variables.set("_PARALLEL_MODE", "from the host")
    assert cc.get_parallel_mode() == "from the host"
    assert cc._PARALLEL_MODE is before


@pytest.mark.parametrize(
    "value, expected",
    [(2.7, 2), (-1.9, -1), ("12", 12), (True, 1), (2**40, 2**40), (np.float64(3.99), 3)],
)
def test_set_super_dense_takes_int(saved, value, expected):
    cc.set_super_dense(value)
    assert cc._SUPER_DENSE == expected and type(cc._SUPER_DENSE) is int
    assert cc.solver_env_variables["_SUPER_DENSE"] == expected


class Untruthful:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: cc.set_parallel_mode(), TypeError),
        (lambda: cc.set_parallel_mode(True, False), TypeError),
        (lambda: cc.set_parallel_mode(mode=True), TypeError),
        (lambda: cc.set_parallel_mode(Untruthful()), RuntimeError),
        (lambda: cc.set_super_dense(), TypeError),
        (lambda: cc.set_super_dense(1, 2), TypeError),
        (lambda: cc.set_super_dense("abc"), ValueError),
        (lambda: cc.set_super_dense(None), TypeError),
        (lambda: cc.set_super_dense(float("nan")), ValueError),
        (lambda: cc.get_parallel_mode(1), TypeError),
        (lambda: cc.init_q(1), TypeError),
        (lambda: cc.init_curvecore_tables(None), TypeError),
    ],
)
def test_control_misuse_raises_and_changes_nothing(saved, call, error):
    cc.set_parallel_mode(True)
    cc.set_super_dense(7)
    with pytest.raises(error):
        call()
    assert (cc._PARALLEL_MODE, cc.get_parallel_mode()) == (True, True)
    assert (cc._SUPER_DENSE, cc.solver_env_variables["_SUPER_DENSE"]) == (7, 7)


def test_keyword_arguments_of_the_controls(saved):
    cc.set_parallel_mode(enabled=1)
    cc.set_super_dense(num_points=3)
    assert cc.get_parallel_mode() is True and cc._SUPER_DENSE == 3


def test_kernel_inputs_load_only_once():
    def intrinsic_current():
        d = si_diode(max_I=0.5)
        assert cc.run_multiple_jobs([d], super_dense=0) == 0
        return d.IV_V.copy(), d.IV_I.copy()

    V, I = intrinsic_current()
    q, table = cc._q, cc.bandgap_narrowing_RT
    try:
        cc._q = 2 * q
        cc.bandgap_narrowing_RT = np.array([[1.0, 0.5], [2.0, 0.5]])
        cc.init_q()
        cc.init_q()
        cc.init_curvecore_tables()
        cc._q = "not a number"  # never read again
        cc.init_q()
    finally:
        cc._q, cc.bandgap_narrowing_RT = q, table
    V2, I2 = intrinsic_current()
    np.testing.assert_array_equal(V, V2)
    np.testing.assert_array_equal(I, I2)


def test_a_batch_reads_module_attributes_not_the_settings_object(saved):
    from bindings_fakes import group, resistor

    els = [resistor(1.0), resistor(2.0)]
    assert cc.run_multiple_jobs(els) == 0
    for e in els:
        e.operating_point = [0.0, 0.0]
    g = group(els, operating_point=[0.0, None], num_circuit_elements=1)
    cc.solver_env_variables.set("REFINEMENT_POINTS_DENSITY", 1)
    assert cc.run_multiple_jobs([g], refine_mode=True) == 0
    assert len(g.IV_V) > 100  # 125 refinement voltages joined the grid
