"""``orrelum sweep FILE``: cases from a CSV table or from the file, one row each."""

from __future__ import annotations

import csv

import numpy as np
import pytest

from Orrelum import devices
from Orrelum.circuit_file import build_circuit
from Orrelum.cli import main
from Orrelum.sweep import run_case

MODULE = '[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n'


def _rows(path):
    with open(path, newline="") as fh:
        return list(csv.DictReader(fh))


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


@pytest.mark.parametrize("workers", [["--workers", "1"], []])
def test_one_row_per_case_in_table_order_with_the_figures_of_that_case(tmp_path, capsys, workers):
    circuit = _write(tmp_path, "plant.toml", MODULE + 'cell = "TOPCON"\nirradiance = 0.9\n')
    table = _write(
        tmp_path,
        "cases.csv",
        "case,device.cell.Rs,device.irradiance.cells.3,device.seed\n"
        "clean,0.45,,0\ndusty,,0.2,1\n,0.6,0.5,2\n",
    )
    assert (
        main(["sweep", str(circuit), "--cases", str(table), "-o", str(tmp_path / "out"), *workers])
        == 0
    )
    rows = _rows(tmp_path / "out" / "plant_sweep.csv")
    assert [r["case"] for r in rows] == ["clean", "dusty", "3"]
    # The same circuits built by hand: TOPCON with Rs changed, 0.9 sun but cell 3.
    irr = np.full(8, 0.9)
    shaded = irr.copy()
    shaded[2] = 0.2
    half = irr.copy()
    half[2] = 0.5
    builds = [
        devices.module(
            devices.TOPCON.replace(Rs=0.45),
            cells_per_substring=4,
            substrings=2,
            irradiance=irr,
            seed=0,
        ),
        devices.module(
            devices.TOPCON, cells_per_substring=4, substrings=2, irradiance=shaded, seed=1
        ),
        devices.module(
            devices.TOPCON.replace(Rs=0.6),
            cells_per_substring=4,
            substrings=2,
            irradiance=half,
            seed=2,
        ),
    ]
    for row, root in zip(rows, builds):
        r = run_case(root, operating_point="mpp", hot_spots=True)
        assert row["error"] == "" and row["note"] == ""
        assert float(row["Pmp_W"]) == pytest.approx(r.fom.Pmp, rel=1e-9)
        assert float(row["Voc_V"]) == pytest.approx(r.fom.Voc, rel=1e-9)
        assert float(row["P_op_W"]) == pytest.approx(r.fom.Pmp, rel=1e-9)
        assert float(row["I_op_A"]) == pytest.approx(-r.operating_point[1], rel=1e-9)  # delivered
        assert int(row["hot_cells"]) == r.hot_spots.count
        assert int(row["bypass_conducting"]) == r.hot_spots.bypass_conducting
    assert rows[1]["hottest_cell"] and float(rows[1]["hottest_W"]) > 0
    assert "3 cases: 3 ran, 0 failed" in capsys.readouterr().out


def test_a_failing_case_fills_its_error_column_and_the_exit_status_is_1(tmp_path, capsys):
    circuit = _write(
        tmp_path,
        "m.json",
        '{"device": {"kind": "module", "cells_per_substring": 4, "substrings": 2}}',
    )
    table = _write(tmp_path, "cases.csv", "device.cell.Rs\n0.4\n-1\n0.5\n")
    out = tmp_path / "res.csv"
    assert (
        main(["sweep", str(circuit), "--cases", str(table), "--csv", str(out), "--workers", "1"])
        == 1
    )
    rows = _rows(out)
    assert [bool(r["error"]) for r in rows] == [False, True, False]
    assert "Rs must be positive" in rows[1]["error"] and rows[1]["Pmp_W"] == ""
    assert float(rows[2]["Pmp_W"]) > 0
    assert "case 2: CircuitFileError" in capsys.readouterr().err


def test_the_files_own_cases_and_a_voltage_operating_point(tmp_path):
    circuit = _write(
        tmp_path,
        "m.toml",
        MODULE + '[[cases]]\ncase = "a"\ndevice.irradiance = 0.5\n'
        "[[cases]]\ndevice.cell.Rs = 0.8\ndevice.irradiance.cells.1 = 0.1\n",
    )
    assert (
        main(
            [
                "sweep",
                str(circuit),
                "--voltage",
                "3.0",
                "--no-refine",
                "-o",
                str(tmp_path),
                "--workers",
                "1",
            ]
        )
        == 0
    )
    rows = _rows(tmp_path / "m_sweep.csv")
    assert [r["case"] for r in rows] == ["a", "2"]
    second = np.ones(8)
    second[0] = 0.1
    docs = [
        {
            "device": {
                "kind": "module",
                "cells_per_substring": 4,
                "substrings": 2,
                "irradiance": 0.5,
            }
        },
        {
            "device": {
                "kind": "module",
                "cells_per_substring": 4,
                "substrings": 2,
                "cell": {"Rs": 0.8},
                "irradiance": {"cells": {"1": 0.1}},
            }
        },
    ]
    for row, doc in zip(rows, docs):
        r = run_case(build_circuit(doc)[0], operating_point=("V", 3.0), refine=False)
        assert float(row["V_op_V"]) == 3.0
        assert float(row["I_op_A"]) == pytest.approx(-r.operating_point[1], rel=1e-9)
        assert float(row["Pmp_W"]) == pytest.approx(r.fom.Pmp, rel=1e-9)


def test_curve_only_leaves_the_operating_point_columns_empty(tmp_path):
    circuit = _write(tmp_path, "m.toml", MODULE + "[[cases]]\ndevice.irradiance = 0.7\n")
    assert main(["sweep", str(circuit), "--curve-only", "-o", str(tmp_path), "--workers", "1"]) == 0
    (row,) = _rows(tmp_path / "m_sweep.csv")
    assert float(row["Pmp_W"]) > 0
    assert row["V_op_V"] == row["hot_cells"] == ""


@pytest.mark.parametrize(
    "circuit_text, table_text, extra, message",
    [
        (MODULE, None, [], "no cases"),
        (MODULE + "[[cases]]\ndevice.seed = 1\n", "device.seed\n1\n", [], "choose one"),
        ("cases = 3\n" + MODULE, None, [], "non-empty list of tables"),
        (MODULE, "device.seed,device.seed\n1,2\n", [], "appears twice"),
        (MODULE, "device.seed,device.irradiance\n1\n", [], "row 2 has 1 cells"),
        (MODULE, "device..seed\n1\n", [], "not a dotted path"),
        (MODULE, "device.seed\n", [], "no case"),
        (MODULE, "", [], "empty"),
        (MODULE, "device.seed\n1\n", ["--workers", "0"], "--workers must be at least 1"),
        (
            MODULE,
            "device.seed\n1\n",
            ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
            "own workers",
        ),
        (MODULE, "device.seed\n1\n", ["--timeout", "0"], "--timeout"),
        (MODULE + "[analysis]\nrefine = 3\n", "device.seed\n1\n", [], "analysis.refine"),
    ],
)
def test_user_mistakes_get_one_line_and_status_2(
    tmp_path, capsys, circuit_text, table_text, extra, message
):
    circuit = _write(tmp_path, "m.toml", circuit_text)
    args = ["sweep", str(circuit), "-o", str(tmp_path), *extra]
    if table_text is not None:
        args += ["--cases", str(_write(tmp_path, "cases.csv", table_text))]
    assert main(args) == 2
    err = capsys.readouterr().err
    assert message in err and err.startswith("orrelum: ") and err.count("\n") == 1


def test_a_missing_table_is_a_usage_error(tmp_path, capsys):
    circuit = _write(tmp_path, "m.toml", MODULE)
    assert main(["sweep", str(circuit), "--cases", str(tmp_path / "nope.csv")]) == 2
    assert "no such file" in capsys.readouterr().err


def test_temperature_columns_set_the_cells_temperatures(tmp_path):
    """One temperature for every cell, then one hot cell on top of it; a value in
    kelvin where °C belong fails its case with the unit named."""
    circuit = _write(tmp_path, "plant.toml", MODULE + "temperature_C = 45\n")
    table = _write(
        tmp_path,
        "cases.csv",
        "case,device.temperature_C,device.temperature_C.cells.3\n"
        "warm,,\nhot cell,,85\ncool,15,\nkelvin,318.15,\n",
    )
    out = tmp_path / "res.csv"
    assert (
        main(
            [
                "sweep",
                str(circuit),
                "--cases",
                str(table),
                "--csv",
                str(out),
                "--workers",
                "1",
                "--curve-only",
            ]
        )
        == 1
    )
    rows = {r["case"]: r for r in _rows(out)}
    hot = np.full(8, 45.0)
    hot[2] = 85.0
    for case, temps in (("warm", 45.0), ("hot cell", hot), ("cool", 15.0)):
        root = devices.module(cells_per_substring=4, substrings=2, temperature_C=temps)
        assert float(rows[case]["Voc_V"]) == pytest.approx(run_case(root).fom.Voc, rel=1e-9), case
    assert "temperature_C is in °C" in rows["kelvin"]["error"]


def test_each_swept_value_has_a_column_headed_by_its_path(tmp_path):
    circuit = _write(
        tmp_path,
        "m.toml",
        MODULE + '[[cases]]\ncase = "a"\ndevice.cell.Rs = 0.5\n'
        "[[cases]]\ndevice.irradiance.cells.2 = 0.25\ndevice.cell.Rs = 0.6\n"
        "[[cases]]\ndevice.temperature_C = [40, 41, 42, 43, 44, 45, 46, 47]\n",
    )
    assert main(["sweep", str(circuit), "-o", str(tmp_path), "--workers", "1"]) == 0
    with open(tmp_path / "m_sweep.csv", newline="") as fh:
        header = next(csv.reader(fh))
    assert header[:4] == [
        "case",
        "device.cell.Rs",
        "device.irradiance.cells.2",
        "device.temperature_C",
    ]
    assert header[4] == "Isc_A"
    rows = _rows(tmp_path / "m_sweep.csv")
    assert [r["device.cell.Rs"] for r in rows] == ["0.5", "0.6", ""]  # empty: the file's value
    assert [r["device.irradiance.cells.2"] for r in rows] == ["", "0.25", ""]
    assert rows[2]["device.temperature_C"] == "40 41 42 43 44 45 46 47"
