"""The orrelum command line: outputs, options and one-line errors for a user's mistakes."""

import json
import subprocess
import sys

import numpy as np
import pytest

from Orrelum import cli, plotting


def run_cli(*args, cwd=None):
    """Run ``python -m Orrelum`` in a fresh interpreter, as a user would."""
    return subprocess.run(
        [sys.executable, "-m", "Orrelum", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )


def test_demo_reports_and_writes_the_curve_and_plot(tmp_path):
    res = run_cli("demo", "--out-dir", tmp_path)
    assert res.returncode == 0, res.stderr
    out = res.stdout
    for word in ("Isc", "Voc", "Pmp", "FF", "bypass diodes conducting: 1 of 3", "cell 1.6"):
        assert word in out
    # The shaded substring gives the curve three maxima; the global one comes first.
    assert "local maxima of the power (3, highest first):" in out
    first = out.split("highest first):\n")[1].splitlines()[0]
    assert first.split("P = ")[1] in out.split("operating point:")[1].splitlines()[0]
    data = np.loadtxt(tmp_path / "demo_iv.csv", delimiter=",", skiprows=1)
    assert data.shape[1] == 3 and data.shape[0] > 100
    assert np.all(np.diff(data[:, 0]) >= 0)
    np.testing.assert_allclose(data[:, 2], -data[:, 0] * data[:, 1], rtol=1e-8, atol=1e-9)
    png = (tmp_path / "demo_iv.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def test_run_file_with_voltage_operating_point(tmp_path):
    circuit = tmp_path / "cell.json"
    circuit.write_text(json.dumps({"device": {"kind": "cell", "irradiance": 0.5}}))
    res = run_cli(
        "run", circuit, "-o", tmp_path / "out", "--voltage", "0.5", "--no-refine", "--no-plot"
    )
    assert res.returncode == 0, res.stderr
    assert "operating point: V = 0.5000 V" in res.stdout
    assert (tmp_path / "out" / "cell_iv.csv").exists()
    assert not (tmp_path / "out" / "cell_iv.png").exists()


@pytest.mark.parametrize(
    "content, words",
    [
        (
            '{"device": {"kind": "module", "irradiance": [1, 2]}}',
            "at device.irradiance: expected 60 values",
        ),
        ('{"device": ', "not valid JSON"),
        (
            '{"tree": {"type": "series", "children": [{"type": "current_source", "IL": 1},'
            ' {"type": "current_source", "IL": 2}]}}',
            "do not overlap",
        ),
    ],
)
def test_a_users_mistake_is_one_line_and_exit_status_2(tmp_path, content, words):
    circuit = tmp_path / "bad.json"
    circuit.write_text(content)
    res = run_cli("run", circuit, "-o", tmp_path)
    assert res.returncode == 2
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in res.stderr
    assert lines[0].startswith("orrelum: ") and words in lines[0]
    if "JSON" in words or "irradiance" in words:
        assert str(circuit) in lines[0]


def test_missing_file_and_bad_option(tmp_path):
    res = run_cli("run", tmp_path / "nope.toml")
    assert res.returncode == 2 and "no such file" in res.stderr and "Traceback" not in res.stderr
    res = run_cli("demo", "--voltage", "abc")
    assert res.returncode == 2 and "invalid float value" in res.stderr


def test_band_and_current_operating_point_in_process(tmp_path, capsys):
    assert cli.main(["demo", "-o", str(tmp_path), "--current", "5.0", "--band", "--no-refine"]) == 0
    out = capsys.readouterr().out
    assert "5.0000 A delivered" in out
    assert (tmp_path / "demo_iv.png").exists()


def test_without_matplotlib_the_csv_is_still_written(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(plotting, "have_matplotlib", lambda: False)
    assert cli.main(["demo", "-o", str(tmp_path), "--no-refine"]) == 0
    err = capsys.readouterr().err
    assert "pip install" in err and "matplotlib" in err
    assert (tmp_path / "demo_iv.csv").exists() and not (tmp_path / "demo_iv.png").exists()


def test_demo_and_run_write_the_cells_beside_the_curve(tmp_path):
    """One row per cell with V, I, P; the cells' voltages add up to the operating voltage."""
    res = run_cli("demo", "--out-dir", tmp_path)
    assert res.returncode == 0, res.stderr
    import csv

    with (tmp_path / "demo_cells.csv").open(newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 60 and {"V", "I", "P", "row", "column", "bypass_conducting"} <= set(rows[0])
    V_op = float(res.stdout.split("operating point: V = ")[1].split()[0])
    assert sum(float(r["V"]) for r in rows) == pytest.approx(V_op, abs=1e-3)
    assert (tmp_path / "demo_cells.png").read_bytes()[:4] == b"\x89PNG"
    circuit = tmp_path / "shade.json"
    rows_map = [[1.0] * 6 for _ in range(10)]
    rows_map[2][2] = 0.1
    circuit.write_text(json.dumps({"device": {"kind": "module", "irradiance": rows_map}}))
    res = run_cli("run", circuit, "-o", tmp_path / "out", "--no-plot")
    assert res.returncode == 0, res.stderr
    text = (tmp_path / "out" / "shade_cells.csv").read_text()
    assert text.count("\n") == 61 and not (tmp_path / "out" / "shade_cells.png").exists()
