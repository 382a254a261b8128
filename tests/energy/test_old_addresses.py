"""The rows' old addresses give the very modules and classes of their new home, whichever is
imported first: a second copy of a module would make two RowSystem classes, and an object
pickled under the old address would come back as neither."""

import subprocess
import sys

import pytest

CHECK = """
import importlib, io, pickle
first, second = {order}
a = importlib.import_module(first)
b = importlib.import_module(second)
assert a is b, (a, b)
found = pickle.Unpickler(io.BytesIO(b"")).find_class({old!r}, {name!r})
assert found is getattr(importlib.import_module({new!r}), {name!r})
"""


@pytest.mark.parametrize(
    "old, new, name",
    [
        ("Orrelum.rows", "Orrelum.energy.rows", "RowSystem"),
        ("Orrelum.rows.geometry", "Orrelum.energy.rows.geometry", "RowSystem"),
        ("Orrelum.rows.pictures", "Orrelum.energy.rows.pictures", "plot_waterfall"),
        ("Orrelum.rows.inverter", "Orrelum.energy.inverter", "Inverter"),
    ],
)
@pytest.mark.parametrize("old_first", [True, False])
def test_old_address_is_the_same_module(old, new, name, old_first):
    order = (old, new) if old_first else (new, old)
    code = CHECK.format(order=order, old=old, new=new, name=name)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_rows_energy_module_keeps_its_functions_name():
    # ``rows.energy`` is the energy function (the README's call), not the submodule beside it.
    from Orrelum import rows

    assert callable(rows.energy) and rows.energy.__name__ == "energy"
    assert rows.Inverter.__module__ == "Orrelum.energy.inverter"
