"""The command line's old module addresses give the modules of the ``Orrelum.cli`` package
themselves, so that their private names and monkeypatches reach the code that runs."""

import subprocess
import sys

import pytest

CHECK = """
import importlib
first, second = {order}
assert importlib.import_module(first) is importlib.import_module(second)
"""


@pytest.mark.parametrize(
    "old, new",
    [("Orrelum.cli_sweep", "Orrelum.cli.sweep"), ("Orrelum.cli_energy", "Orrelum.cli.energy")],
)
@pytest.mark.parametrize("old_first", [True, False])
def test_old_address_is_the_same_module(old, new, old_first):
    code = CHECK.format(order=(old, new) if old_first else (new, old))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_entry_point_and_usage_error_stay_at_the_package():
    from Orrelum import cli
    from Orrelum.cli.errors import UsageError

    assert cli.UsageError is UsageError and UsageError.__module__ == "Orrelum.cli"
    assert callable(cli.main)
