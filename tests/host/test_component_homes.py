"""The component classes live in one module per concept, and ``Orrelum.components`` still gives
every one of them: a pickle that names the package (as every pickle made before the classes had
modules of their own does) loads into the very classes, and circuits loaded from it compute the
same curves."""

import importlib
import pickle
import re

import numpy as np
import pytest

from Orrelum import components, devices
from Orrelum.components import (
    CellElement,
    CellGroup,
    CellString,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    SchottkyDiode,
    cells,
)


def _every_kind() -> CircuitGroup:
    """A small circuit holding one component of every kind that pickles by reference."""
    junction = CellGroup(
        [
            CurrentSource(0.04),
            ForwardDiode(1e-12, 1.0),
            IntrinsicSiDiode(1e16, 0.018, "p"),
            ReverseDiode(1e-6, 2.0, 15.0),
            Resistor(1e-4),
        ],
        "parallel",
        area=150.0,
        name="junction",
    )
    cell = CircuitGroup([junction, Resistor(R=0.002)], "series", name="grouped cell")
    string = devices.string(2, cells_per_substring=3, substrings=1, form="string")
    assert any(isinstance(c, CellString) for c in string.walk())
    bypassed = CircuitGroup(
        [CellElement(9.0, 1e-12, 1e-8, G_sh=0.01, Rs=0.003, breakdown="bishop", a=0.1), cell],
        "series",
    )
    protected = CircuitGroup([bypassed, SchottkyDiode(1e-7, T_K=320.0)], "parallel")
    return CircuitGroup([protected, string], "series", name="every kind")


def _as_old_pickle(data: bytes) -> bytes:
    """The same pickle as one made when the classes were defined in ``Orrelum.components``."""
    old, count = re.subn(rb"cOrrelum\.components\.[a-z_]+\n", b"cOrrelum.components\n", data)
    assert count > 0 and b"Orrelum.components." not in old
    return old


def test_a_pickle_naming_the_package_loads_the_same_classes_and_curves():
    root = _every_kind()
    expected = root.compute_IV()
    old = _as_old_pickle(pickle.dumps(root, protocol=2))
    clone = pickle.loads(old)
    pairs = list(zip(root.walk(), clone.walk(), strict=True))
    assert all(type(a) is type(b) for a, b in pairs)
    assert {type(c).__name__ for c, _ in pairs} >= {
        "CellElement", "CellGroup", "CellString", "CurrentSource", "ForwardDiode",
        "IntrinsicSiDiode", "ReverseDiode", "SchottkyDiode", "Resistor",
    }  # fmt: skip
    clone.clear_IV()
    got = clone.compute_IV()
    assert got.V.tobytes() == expected.V.tobytes() and got.I.tobytes() == expected.I.tobytes()
    assert len(cells(clone)) == len(cells(root))


# The classes and functions of the package (the constants and type codes are Orrelum.constants').
DEFINED_HERE = [
    name
    for name in components.__all__
    if getattr(getattr(components, name), "__module__", "").startswith("Orrelum.components.")
]


@pytest.mark.parametrize("name", DEFINED_HERE)
def test_the_package_gives_each_name_its_home_defines(name):
    obj = getattr(components, name)
    # One object, not a copy: a monkeypatch at either address is seen at the other.
    assert getattr(importlib.import_module(obj.__module__), name) is obj


def test_the_table_above_holds_the_classes_and_functions():
    assert {"CircuitComponent", "CellString", "CellView", "cells", "thermal_voltage"} <= set(
        DEFINED_HERE
    )


@pytest.mark.parametrize(
    "name, home",
    [
        ("_real", "Orrelum.components.base"),
        ("_slot_names", "Orrelum.components.base"),
        ("_path_parts", "Orrelum.components.walking"),
    ],
)
def test_private_helpers_stay_reachable_at_the_package(name, home):
    assert getattr(components, name) is getattr(importlib.import_module(home), name)


def test_law_properties_of_a_cell_element_survive_the_move():
    # The law's parameters are properties installed on the class after it is defined.
    cell = CellElement(9.0, 1e-12, G_sh=0.01)
    cell.G_sh = 0.02
    assert cell.Rsh == pytest.approx(50.0) and cell.parameters()["G_sh"] == 0.02
    with pytest.raises(AttributeError, match="its breakdown law is 'exponential'"):
        _ = cell.V_br
    assert np.isfinite(cell.junction_current(np.array([0.0, 0.5]))).all()
