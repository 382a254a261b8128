"""What an energy run hands out: loud failures, the inputs beside the outputs, kWp, specific
yield and performance ratio, and runs that go on from a checkpoint."""

from __future__ import annotations

import csv
import functools
import math
import sqlite3
import warnings

import energy_models as em
import numpy as np
import pytest

from Orrelum import energy_yield
from Orrelum.cli import main
from Orrelum.energy import StepsFailedWarning, stc_row
from Orrelum.sweep import run_case
from Orrelum.sweep.checkpoint import CheckpointError

MODULE_FILE = '[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n'


def test_no_step_solved_is_an_error_quoting_the_first():
    rows = [dict(r, fail=True) for r in em.day()]
    with pytest.raises(
        RuntimeError,
        match=r"none of the 9 lit steps could be solved; the first error: at 2025-06-21T08:00:00: RuntimeError: a broken inverter log",
    ):
        energy_yield(em.failing_string, rows, max_workers=1)


def test_some_steps_failed_is_a_warning_with_the_count_and_the_first_error():
    rows = em.day()
    rows[3] = dict(rows[3], fail=True)
    rows[5] = dict(rows[5], fail=True)
    with pytest.warns(
        StepsFailedWarning,
        match=r"2 of 9 lit steps failed .* the first: at 2025-06-21T09:00:00: RuntimeError",
    ):
        result = energy_yield(em.failing_string, rows, max_workers=1)
    assert result.energy_kWh > 0 and len(result.failed) == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        energy_yield(em.small_string, em.day(), max_workers=1)  # nothing failed: no word


def test_the_command_line_gives_no_totals_when_no_step_was_solved(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text("time,irradiance,temperature_C\n0,1 1 1,40\n1,1 1,40\n")
    assert em.energy_cli(circuit, weather, tmp_path) == 1
    captured = capsys.readouterr()
    assert "none of the 2 lit steps could be solved" in captured.out
    assert "energy_kWh" not in captured.out and "step 1: at 0.0: CircuitFileError" in captured.err


@em.needs_pandas
def test_steps_carry_their_irradiance_and_cell_temperatures():
    rows = em.day()
    result = energy_yield(em.small_string, rows, max_workers=1)
    for row, s in zip(rows, result.steps):
        t = np.asarray(row["temperature_C"])
        assert s.cell_temperature_mean_C == pytest.approx(float(t.mean()))
        assert s.cell_temperature_max_C == pytest.approx(float(t.max()))
        # Without poa_global: the brightest cell's light, the plane's (shade only lowers cells).
        assert s.poa_global_W_m2 == pytest.approx(
            0.0 if s.dark else 1000 * float(row["irradiance"].max())
        )
    hot = [
        dict(
            r,
            temperature_C=np.where(np.arange(em.CELLS) == 2, 70.0, 40.0) * np.ones((em.MODULES, 1)),
        )
        for r in rows[3:5]
    ]
    steps = energy_yield(em.small_string, hot, max_workers=1).steps
    assert [(s.cell_temperature_mean_C, s.cell_temperature_max_C) for s in steps] == [
        (43.75, 70.0)
    ] * 2
    frame_columns = ("poa_global_W_m2", "cell_temperature_mean_C", "cell_temperature_max_C")
    pd = pytest.importorskip("pandas")  # noqa: F841
    assert all(c in result.to_dataframe().columns for c in frame_columns)


def test_kwp_specific_yield_and_performance_ratio():
    stc = [{"time": float(h), "poa_global": 1000.0, "temperature_C": 25.0} for h in range(3)]
    result = energy_yield(em.small_module, stc, max_workers=1)
    at_stc = run_case(stc_row(stc[0]), em.small_module, operating_point="mpp").fom.Pmp
    assert result.kWp == pytest.approx(at_stc / 1000, rel=1e-12)
    # Three hours at STC: three kWh per kWp, a performance ratio of one.
    assert result.specific_yield_kWh_kWp == pytest.approx(3.0, rel=1e-9)
    assert result.performance_ratio == pytest.approx(1.0, rel=1e-9)
    hot = energy_yield(em.small_module, [dict(r, temperature_C=60.0) for r in stc], max_workers=1)
    assert hot.kWp == result.kWp and 0.8 < hot.performance_ratio < 0.9  # about -0.4 %/K
    given = energy_yield(em.small_module, stc, max_workers=1, kWp=0.1)
    assert given.specific_yield_kWh_kWp == pytest.approx(result.energy_kWh / 0.1)
    totals = result.totals()
    assert {"kWp", "specific_yield_kWh_kWp", "performance_ratio", "poa_insolation_kWh_m2"} <= set(
        totals
    )
    assert totals["poa_insolation_kWh_m2"] == pytest.approx(3.0)


def _dark_at_stc(row):
    """A circuit that takes its light from its own column: at STC it cannot be built."""
    if "hour" not in row or row.get("irradiance") == 1.0:
        raise ValueError("no light of its own")
    return em.small_module({"irradiance": 0.2 * row["hour"]})


def test_a_ratio_without_its_inputs_is_not_a_number():
    rows = [{"time": float(h), "hour": h, "irradiance": 0.5} for h in range(1, 4)]
    with pytest.warns(RuntimeWarning, match="STC power could not be found .* give kWp="):
        result = energy_yield(_dark_at_stc, rows, max_workers=1)
    assert math.isnan(result.kWp) and math.isnan(result.specific_yield_kWh_kWp)
    assert math.isnan(result.performance_ratio) and result.energy_kWh > 0
    from Orrelum.energy import format_totals

    assert "performance_ratio: unknown" in format_totals(result)
    # The cells recorded their light: it stands for the plane's where the row gives none.
    given = energy_yield(_dark_at_stc, rows, max_workers=1, kWp=0.05)
    assert [s.poa_global_W_m2 for s in given.steps] == pytest.approx([200.0, 400.0, 600.0])
    assert math.isfinite(given.performance_ratio)


@em.needs_pandas
def test_the_command_line_prints_the_new_totals_and_columns(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,poa_global,temp_air,wind_speed\n2025-06-21T11:00,1000,25,1\n2025-06-21T12:00,900,26,1\n"
    )
    assert em.energy_cli(circuit, weather, tmp_path) == 0
    out = capsys.readouterr().out
    for line in (
        "kWp (power at STC): 0.06",
        "specific_yield_kWh_kWp:",
        "performance_ratio: 0.",
        "poa_insolation_kWh_m2: 1.9",
    ):
        assert line in out
    with (tmp_path / "roof_energy.csv").open() as fh:
        rows = list(csv.DictReader(fh))
    assert [r["poa_global_W_m2"] for r in rows] == ["1000", "900"]
    assert float(rows[0]["cell_temperature_max_C"]) > 50


def _stop(marker, row):
    from pathlib import Path

    if Path(marker).exists() and row["time"] >= "2025-06-21T13:00":
        raise KeyboardInterrupt
    return em.small_string(row)


def test_an_energy_run_goes_on_from_its_checkpoint(tmp_path):
    rows = em.day()
    marker = tmp_path / "stop"
    build = functools.partial(_stop, str(marker))
    whole = energy_yield(build, rows, max_workers=1)
    file = tmp_path / "year.sqlite"
    marker.touch()
    with pytest.raises(KeyboardInterrupt):
        energy_yield(build, rows, max_workers=1, checkpoint=file)
    marker.unlink()
    with sqlite3.connect(file) as con:
        kept = con.execute("SELECT count(*) FROM records").fetchone()[0]
    assert 0 < kept < whole.computed
    resumed = energy_yield(build, rows, max_workers=2, checkpoint=file)
    assert resumed.resumed == kept and whole.resumed == 0
    assert {k: v for k, v in resumed.totals().items() if k != "resumed_steps"} == {
        k: v for k, v in whole.totals().items() if k != "resumed_steps"
    }
    assert [(s.Pmp_W, s.hottest_cell, s.poa_global_W_m2) for s in resumed.steps] == [
        (s.Pmp_W, s.hottest_cell, s.poa_global_W_m2) for s in whole.steps
    ]
    # Other weather in the same file is refused, never mixed.
    warmer = [dict(r, temperature_C=r["temperature_C"] + 1) for r in rows]
    with pytest.raises(
        CheckpointError, match="the step at 2025-06-21T08:00:00 recorded there is not this run's"
    ):
        energy_yield(build, warmer, max_workers=1, checkpoint=file)
    with pytest.raises(CheckpointError, match="make_circuit differs"):
        energy_yield(em.small_string, rows, max_workers=1, checkpoint=file)


@em.needs_pandas
def test_the_command_line_goes_on_from_its_checkpoint(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,poa_global,temp_air,shade.cells.3\n"
        + "".join(f"2025-06-21T{h:02d}:00,{100 * h},{15 + h},0.{h}\n" for h in range(1, 10))
    )
    ckpt = tmp_path / "roof.sqlite"
    args = [
        "energy",
        str(circuit),
        "--weather",
        str(weather),
        "--no-plot",
        "--workers",
        "1",
        "--checkpoint",
        str(ckpt),
    ]
    assert main([*args, "-o", str(tmp_path / "a")]) == 0
    first = capsys.readouterr().out
    with sqlite3.connect(ckpt) as con:
        con.execute("DELETE FROM records WHERE idx >= 5")
        con.execute("UPDATE meta SET value = '5' WHERE key = 'written'")
    assert main([*args, "-o", str(tmp_path / "b")]) == 0
    second = capsys.readouterr().out
    assert "5 solved steps were read back from the checkpoint" in second
    assert first.splitlines()[:10] == second.splitlines()[:10]

    def table(path):
        with path.open() as fh:
            return [{k: v for k, v in r.items() if k != "seconds"} for r in csv.DictReader(fh)]

    assert table(tmp_path / "a" / "roof_energy.csv") == table(tmp_path / "b" / "roof_energy.csv")
