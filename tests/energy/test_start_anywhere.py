"""energy_yield and sweep on the default local pool with a make_circuit defined where users
write it: a Jupyter notebook's cell, ``python -c``, a script without a main guard."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# pyzmq and the kernel's own imports are not part of the sanitizer run's concern.
under_asan = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="a Jupyter kernel under LeakSanitizer"
)

# What a user writes at the top level of a script, or types into a notebook: no main guard,
# make_circuit a function of __main__, the default pool.
SCRIPT = """
import sys
from Orrelum import devices, energy_yield, sweep

def make_module(row):
    return devices.module(
        cells_per_substring=4, substrings=2, irradiance=row["irradiance"],
        temperature_C=row["temperature_C"],
    )

rows = [
    {"time": float(h), "irradiance": [0.9] * 5 + [0.1 * h] + [0.9] * 2, "temperature_C": 30.0 + h}
    for h in range(1, 7)
]
pooled = energy_yield(make_module, rows, max_workers=2)
here = energy_yield(make_module, rows, max_workers=1)
assert pooled.totals() == here.totals() and pooled.energy_kWh > 0, (pooled.totals(), here.totals())
cases = sweep(lambda g: devices.module(irradiance=g), [1.0, 0.6, 0.3], operating_point="mpp")
assert [r.fom.Pmp for r in cases] == [
    r.fom.Pmp for r in sweep(lambda g: devices.module(irradiance=g), [1.0, 0.6, 0.3],
                             operating_point="mpp", max_workers=1)
]
print("same", pooled.energy_kWh)
"""


@pytest.mark.parametrize("how", ["script", "python -c"])
def test_an_unguarded_script_and_python_c_run_on_the_pool(tmp_path, how):
    if how == "script":
        script = tmp_path / "year.py"
        script.write_text(SCRIPT)
        command = [sys.executable, str(script)]
    else:
        command = [sys.executable, "-c", SCRIPT]
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("same ")
    # The workers did not run the script again (it would print once more per worker).
    assert done.stdout.count("same") == 1


@under_asan
def test_the_example_notebook_runs_in_a_jupyter_kernel(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    notebook = nbformat.read(ROOT / "examples" / "energy_notebook.ipynb", as_version=4)
    client = nbclient.NotebookClient(
        notebook,
        timeout=600,
        kernel_name="python3",
        resources={"metadata": {"path": str(tmp_path)}},
    )
    client.execute()  # a failed assertion in a cell raises CellExecutionError
    printed = "".join(
        output.get("text", "")
        for cell in notebook.cells
        if cell.cell_type == "code"
        for output in cell.outputs
    )
    assert "energy_kWh:" in printed and "read back from the checkpoint: " in printed


def _python_blocks(page: Path) -> list[str]:
    blocks, inside, lines = [], False, []
    for line in page.read_text().splitlines():
        if line.strip() == "```python":
            inside, lines = True, []
        elif inside and line.strip() == "```":
            inside = False
            blocks.append("\n".join(lines) + "\n")
        elif inside:
            lines.append(line)
    return blocks


@pytest.mark.parametrize(
    "page, contains, smaller",
    [
        ("docs/sweeps.md", "maps = [", ("range(1000)", "range(24)")),
        ("README.md", "Orrelum.sweep(make_circuit", None),
        ("README.md", "pvlib_weather(tmy", ("24 * 167", "24 * 161")),
    ],
)
def test_the_documented_examples_run_pasted_into_a_file(tmp_path, page, contains, smaller):
    if "pvlib" in contains:
        if "libasan" in os.environ.get("LD_PRELOAD", ""):  # before pvlib's import brings pandas'
            pytest.skip("pandas' import leaks under LeakSanitizer")
        pytest.importorskip("pvlib")
    (code,) = [b for b in _python_blocks(ROOT / page) if contains in b]
    if smaller is not None:  # the same code over fewer cases
        assert smaller[0] in code
        code = code.replace(*smaller)
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr[-3000:]
    # Every case computed: no error in place of a figure, no warning.
    assert done.stdout and "died" not in done.stdout and not done.stderr.strip(), done.stdout
