"""Named parameter sets: loading, registry, access, errors; the shipped parameter files."""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

import Orrelum
from Orrelum.utilities import ParameterSet


@pytest.fixture
def registry():
    """Isolate the class-level registry so that tests can register and replace freely."""
    saved = dict(ParameterSet._registry)
    yield ParameterSet._registry
    ParameterSet._registry.clear()
    ParameterSet._registry.update(saved)


def write_json(path: Path, obj) -> Path:
    path.write_text(json.dumps(obj), encoding="utf-8")
    return path


# --- construction and registry ------------------------------------------------------------


@pytest.mark.parametrize("as_str", [False, True], ids=["Path", "str"])
def test_from_file_registers_and_reads_values(registry, tmp_path, as_str):
    path = write_json(
        tmp_path / "cell.json", {"Rs": 0.4, "flag": True, "nested": {"a": [1, 2]}, "none": None}
    )
    ps = ParameterSet(name="cell", filename=str(path) if as_str else path)
    assert ParameterSet.get_set("cell") is ps
    assert ps.name == "cell"
    assert ps.filename == path
    assert ps["Rs"] == 0.4
    assert ps["flag"] is True
    assert ps["nested"] == {"a": [1, 2]}
    assert ps["none"] is None
    assert sorted(ps.keys()) == ["Rs", "flag", "nested", "none"]


def test_from_data_keeps_its_own_copy(registry):
    data = {"Jsc": 0.041, "nested": {"list": [1, 2]}}
    ps = ParameterSet(name="cell", data=data)
    data["Jsc"] = 99.0
    data["nested"]["list"].append(3)
    data["extra"] = 1
    assert ps["Jsc"] == 0.041
    assert ps["nested"] == {"list": [1, 2]}
    assert "extra" not in ps
    assert ps.filename is None


def test_empty_data_set(registry):
    ps = ParameterSet(name="solver", data={})
    assert len(ps) == 0 and list(ps.keys()) == []
    ps.set("_USE_TARNOX", True)
    assert ParameterSet.get_set("solver")["_USE_TARNOX"] is True


def test_same_name_replaces_registration_but_old_object_survives(registry, tmp_path):
    first = ParameterSet(name="s", filename=write_json(tmp_path / "a.json", {"x": 1}))
    second = ParameterSet(name="s", data={"x": 2})
    assert ParameterSet.get_set("s") is second
    assert first["x"] == 1 and second["x"] == 2


def test_failed_construction_keeps_earlier_registration(registry, tmp_path):
    good = ParameterSet(name="s", data={"x": 1})
    bad = tmp_path / "bad.json"
    bad.write_text("{", encoding="utf-8")
    with pytest.raises(ValueError):
        ParameterSet(name="s", filename=bad)
    with pytest.raises(FileNotFoundError):
        ParameterSet(name="s", filename=tmp_path / "missing.json")
    assert ParameterSet.get_set("s") is good


def test_get_set_unknown_name(registry):
    ParameterSet(name="known", data={})
    with pytest.raises(KeyError, match="no parameter set named 'nope'.*'known'"):
        ParameterSet.get_set("nope")


# --- access ---------------------------------------------------------------------------------


def test_missing_key_names_key_and_set(registry):
    ps = ParameterSet(name="cell", data={"a": 1})
    with pytest.raises(KeyError, match="parameter set 'cell' has no key 'b'"):
        ps["b"]


def test_set_adds_and_overwrites_visible_through_registry(registry):
    ps = ParameterSet(name="cell", data={"a": 1})
    ps.set("a", 2)
    ps.set("b", [3])
    fetched = ParameterSet.get_set("cell")
    assert fetched["a"] == 2 and fetched["b"] == [3]
    assert "b" in ps and "c" not in ps


def test_get_contains_keys_and_iteration(registry):
    ps = ParameterSet(name="cell", data={"a": 0, "b": None})
    assert ps.get("a") == 0
    assert ps.get("b", "default") is None  # a stored None is a value, not a missing key
    assert ps.get("c") is None
    assert ps.get("c", 5) == 5
    assert list(ps) == ["a", "b"]
    assert set(ps.keys()) == {"a", "b"}
    assert 0 not in ps


def test_to_dict_is_a_deep_copy(registry):
    ps = ParameterSet(name="cell", data={"a": {"b": [1]}})
    out = ps.to_dict()
    assert out == {"a": {"b": [1]}}
    out["a"]["b"].append(2)
    out["new"] = 1
    assert ps.to_dict() == {"a": {"b": [1]}}


def test_repr_shows_name_source_and_keys(registry, tmp_path):
    path = write_json(tmp_path / "p.json", {"q": 1.0, "k": 2.0})
    text = repr(ParameterSet(name="phys", filename=path))
    assert "'phys'" in text and "p.json" in text and "'q'" in text and "'k'" in text
    assert "data" in repr(ParameterSet(name="d", data={"z": 1}))


# --- errors ---------------------------------------------------------------------------------


def test_missing_file_names_the_file(registry, tmp_path):
    path = tmp_path / "absent.json"
    with pytest.raises(FileNotFoundError, match="absent.json") as info:
        ParameterSet(name="x", filename=path)
    assert info.value.filename == str(path)


@pytest.mark.parametrize(
    "content, what",
    [
        (b"", "not valid JSON"),
        (b'{"a": 1,}', "not valid JSON"),
        (b"{'a': 1}", "not valid JSON"),
        (b"[1, 2]", "JSON array"),
        (b'"text"', "JSON string"),
        (b"3.5", "JSON number"),
        (b"null", "JSON null"),
        (b'{"a": 1, "a": 2}', "duplicate key 'a'"),
        (b'{"a": NaN}', "NaN"),
        (b'{"a": -Infinity}', "Infinity"),
        (b'{"a": "\xff"}', "not valid UTF-8"),
    ],
    ids=[
        "empty",
        "trailing-comma",
        "single-quotes",
        "array",
        "string",
        "number",
        "null",
        "duplicate",
        "nan",
        "inf",
        "bad-utf8",
    ],
)
def test_malformed_file_raises_value_error_naming_file(registry, tmp_path, content, what):
    path = tmp_path / "broken.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="broken.json") as info:
        ParameterSet(name="x", filename=path)
    assert what in str(info.value)
    assert "x" not in registry


def test_byte_order_mark_is_accepted(registry, tmp_path):
    path = tmp_path / "bom.json"
    path.write_bytes(b'\xef\xbb\xbf{"a": 1}')
    assert ParameterSet(name="x", filename=path)["a"] == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": "x"}, "exactly one of filename and data"),
        ({"name": "x", "filename": "f.json", "data": {}}, "exactly one of filename and data"),
        ({"name": 3, "data": {}}, "name must be a str"),
        ({"name": "x", "filename": 42}, "filename must be a str or os.PathLike"),
        ({"name": "x", "data": [("a", 1)]}, "data must be a dict"),
        ({"name": "x", "data": {1: "a"}}, "keys must be str"),
    ],
    ids=["neither", "both", "name-type", "filename-type", "data-type", "data-key-type"],
)
def test_wrong_arguments_raise_type_error(registry, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ParameterSet(**kwargs)
    assert "x" not in registry


def test_set_rejects_non_string_key(registry):
    ps = ParameterSet(name="x", data={})
    with pytest.raises(TypeError, match="keys must be str"):
        ps.set(1, 2)


# --- shipped parameter files ----------------------------------------------------------------

Q = 1.602176634e-19
K = 1.380649e-23


def test_package_import_registers_shipped_constants():
    constants = ParameterSet.get_set("constants")
    assert constants.filename == Orrelum.PARAM_DIR / "constants.json"
    assert constants["q"] == Q
    assert constants["k"] == K
    assert constants["T_ref"] == 300.0
    assert constants["ni_Si_300K"] == 9.65e9


def test_thermal_voltage_constants_are_consistent():
    constants = ParameterSet.get_set("constants")
    assert math.isclose(constants["k_over_q"], K / Q, rel_tol=1e-15)
    assert math.isclose(constants["VT"], K * 300.0 / Q, rel_tol=1e-15)
    # 25.8520 mV at 300 K
    assert round(constants["VT"] * 1e3, 4) == 25.852


def test_shipped_solver_settings_hold_the_module_defaults(registry):
    # All but the parallel mode, which the shipped file turns on (the module's own default is off).
    ps = ParameterSet(
        name="solver_env_variables", filename=Orrelum.PARAM_DIR / "solver_env_variables.json"
    )
    assert ps.to_dict() == {
        "_PARALLEL_MODE": True,
        "REFINE_V_HALF_WIDTH": 0.005,
        "_SUPER_DENSE": 0,
        "MAX_TOLERABLE_RADIANS_CHANGE": 0.008726638,
        "REMESH_POINTS_DENSITY": 500,
        "REFINEMENT_POINTS_DENSITY": 125,
        "REMESH_NUM_ELEMENTS_THRESHOLD": 50,
    }
    # Counts stay integers and the flag a boolean (1 == True would pass the comparison above).
    for key in (
        "_SUPER_DENSE",
        "REMESH_POINTS_DENSITY",
        "REFINEMENT_POINTS_DENSITY",
        "REMESH_NUM_ELEMENTS_THRESHOLD",
    ):
        assert type(ps[key]) is int
    assert ps["_PARALLEL_MODE"] is True


def test_package_import_is_light():
    # The compiled modules read the "constants" set when they are imported, so the package
    # itself must not import them (nor the silicon data) before registering it.
    code = (
        "import sys, Orrelum\n"
        "from Orrelum.utilities import ParameterSet\n"
        "ParameterSet.get_set('constants')\n"
        "loaded = sorted(m for m in sys.modules if m.startswith('Orrelum.'))\n"
        "print(loaded)\n"
        "assert Orrelum.__version__ == '0.1.0'\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "['Orrelum.utilities']"
