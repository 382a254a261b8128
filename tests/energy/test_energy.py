"""energy_yield: per-step figures, totals, durations, dark and identical steps, failures, the command line."""

from __future__ import annotations

import csv
import math
import os
import re
from datetime import UTC, datetime

import energy_models as em
import numpy as np
import pytest

from Orrelum import energy_yield
from Orrelum.cli import main
from Orrelum.energy import module_powers, read_weather, step_hours_of
from Orrelum.sweep import run_case

# pvlib imports pandas, whose import-time allocations live as long as the process and are
# reported by LeakSanitizer at exit: the sanitizer run leaves the tests that need them to the
# ordinary run.
needs_pandas = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="pandas' import leaks under LeakSanitizer"
)


def test_totals_equal_the_steps_computed_one_by_one():
    rows = em.day()
    result = energy_yield(em.small_string, rows, max_workers=1, hot_threshold_W=0.5)
    hours = step_hours_of([r["time"] for r in rows])
    energy = loss = free = hot = 0.0
    for row, step, h in zip(rows, result.steps, hours):
        alone = run_case(
            dict(row),
            em.small_string,
            operating_point="mpp",
            hot_spots=True,
            top=5,
            measure=module_powers,
        )
        assert alone.ok and step.ok
        P = 0.0 if alone.fom is None else alone.fom.Pmp
        assert step.Pmp_W == pytest.approx(P, rel=1e-12, abs=1e-12)
        # A dark step has no maximum power point; run alone, its curve's rounding may show one.
        if alone.fom is not None and not step.dark:
            assert (step.Vmp_V, step.Imp_A) == pytest.approx(
                (alone.fom.Vmp, alone.fom.Imp), rel=1e-12
            )
        if alone.hot_spots is None:  # a dark step generates nothing: no point to operate at
            assert step.dark and alone.fom is None
            continue
        assert step.bypass_conducting == alone.hot_spots.bypass_conducting
        hottest = alone.hot_spots.hottest[0][3] if alone.hot_spots.hottest else 0.0
        assert step.hottest_cell_W == pytest.approx(hottest, rel=1e-12)
        energy += P * h
        free += sum(alone.measured) * h
        loss += (sum(alone.measured) - P) * h
        hot += h if hottest > 0.5 else 0.0
    assert result.energy_kWh == pytest.approx(energy / 1000, rel=1e-12)
    assert result.no_mismatch_kWh == pytest.approx(free / 1000, rel=1e-12)
    assert result.mismatch_loss_kWh == pytest.approx(loss / 1000, rel=1e-12)
    assert result.mismatch_loss_percent == pytest.approx(100 * loss / free, rel=1e-12)
    assert result.hot_hours == hot
    # The shaded morning loses to mismatch, drives a bypass diode and heats a cell.
    assert result.mismatch_loss_kWh > 0 and hot > 0
    assert any(s.bypass_conducting for s in result.steps[2:5])
    assert all(
        s.hottest_cell.startswith("module 2/") for s in result.steps[2:5] if s.hottest_cell_W > 0.5
    )


@pytest.mark.parametrize("temperature_C", [25.0, 60.0])
def test_a_uniform_string_has_no_mismatch_and_the_energy_of_its_modules(temperature_C):
    levels = [0.0, 0.1, 0.35, 0.7, 1.0, 0.5, 0.0]
    rows = [
        {"time": f"2025-03-01T{8 + k:02d}:30", "irradiance": g, "temperature_C": temperature_C}
        for k, g in enumerate(levels)
    ]
    string = energy_yield(
        em.small_string,
        [dict(r, irradiance=[r["irradiance"]] * em.MODULES) for r in rows],
        max_workers=1,
    )
    module = energy_yield(em.small_module, rows, max_workers=1)
    assert abs(string.mismatch_loss_kWh) < 1e-6 * string.energy_kWh
    for s in string.steps:
        assert abs(s.mismatch_loss_W) <= 1e-6 * max(1.0, s.Pmp_W)
    assert string.energy_kWh == pytest.approx(em.MODULES * module.energy_kWh, rel=1e-6)
    assert module.energy_kWh > 0


def test_dark_steps_are_not_solved_and_identical_steps_are_solved_once():
    rows = em.day()
    deduped = energy_yield(em.small_string, rows, max_workers=1)
    every = energy_yield(em.small_string, rows, max_workers=1, dedupe=False)
    dark = [s.index for s in deduped.steps if s.dark]
    assert dark == [0, 1, 11]
    assert deduped.steps[7].shared_with == 6 and every.steps[7].shared_with is None
    # A solved step names no step; only a step that reused another names that one.
    assert all(s.shared_with is None for s in deduped.steps if s.index != 7)
    assert deduped.computed == len(rows) - len(dark) - 1
    for a, b in zip(deduped.steps, every.steps):
        assert (a.time, a.hours, a.Pmp_W, a.P_no_mismatch_W, a.hottest_cell_W, a.error) == (
            b.time,
            b.hours,
            b.Pmp_W,
            b.P_no_mismatch_W,
            b.hottest_cell_W,
            b.error,
        )
    # A dark step gives nothing and is never built.
    assert all(s.Pmp_W == 0.0 and s.P_no_mismatch_W == 0.0 for s in deduped.steps if s.dark)
    marked = [dict(r, fail=True) if k in dark else r for k, r in enumerate(rows)]
    assert not energy_yield(em.failing_string, marked, max_workers=1).failed


def test_a_failing_step_is_reported_with_its_time_and_the_others_count():
    rows = em.day()
    rows[3] = dict(rows[3], fail=True)
    with pytest.warns(RuntimeWarning, match="1 of 9 lit steps failed"):
        result = energy_yield(em.failing_string, rows, max_workers=1)
    clean = energy_yield(em.small_string, em.day(), max_workers=1)
    assert len(result.steps) == len(rows)
    (bad,) = result.failed
    assert bad.index == 3 and bad.time == rows[3]["time"]
    assert rows[3]["time"] in bad.error and "RuntimeError: a broken inverter log" in bad.error
    assert math.isnan(bad.Pmp_W)
    assert result.totals()["failed_steps"] == 1
    lost = clean.steps[3].Pmp_W * clean.steps[3].hours / 1000
    assert result.energy_kWh == pytest.approx(clean.energy_kWh - lost, rel=1e-12)


UTC = UTC


@pytest.mark.parametrize(
    "times, step_hours, expected",
    [
        (["2025-01-01T00:00", "2025-01-01T01:00", "2025-01-01T01:15"], None, [1.0, 0.25, 0.25]),
        ([0.0, 0.5, 2.0, 3.0], None, [0.5, 1.5, 1.0, 1.0]),
        (
            [datetime(2025, 3, 30, 0, tzinfo=UTC), datetime(2025, 3, 30, 3, tzinfo=UTC)],
            None,
            [3.0, 3.0],
        ),
        (["2025-03-30T01:00+01:00", "2025-03-30T03:00+02:00"], None, [1.0, 1.0]),
        ([np.datetime64("2025-01-01T00:00"), np.datetime64("2025-01-01T00:30")], None, [0.5, 0.5]),
        (["2025-01-01T00:00"], 0.25, [0.25]),
        (["2025-01-01T00:00", "2025-01-01T05:00"], 1.0, [1.0, 1.0]),
    ],
)
def test_step_durations(times, step_hours, expected):
    assert step_hours_of(times, step_hours) == pytest.approx(expected)


@pytest.mark.parametrize(
    "times, step_hours, message",
    [
        (
            ["2025-01-01T01:00", "2025-01-01T01:00"],
            None,
            "step 2 (time 2025-01-01T01:00) does not come after",
        ),
        ([3.0, 2.0], None, "step 2 (time 2.0) does not come after"),
        (["2025-01-01T00:00"], None, "give step_hours"),
        (["2025-01-01T00:00", "2025-01-01T01:00+00:00"], None, "with and without a time zone"),
        (["2025-01-01T00:00", "yesterday"], None, "must be ISO 8601 times or numbers of hours"),
        ([0.0, 1.0], -1.0, "step_hours must be a positive number"),
    ],
)
def test_step_duration_errors(times, step_hours, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        step_hours_of(times, step_hours)


@needs_pandas
def test_cell_temperature_from_ambient_conditions_through_pvlib():
    pvlib_temperature = pytest.importorskip("pvlib.temperature")
    rows = [
        {"time": f"2025-07-01T{h:02d}:00", "poa_global": g, "temp_air": 30.0, "wind_speed": 2.0}
        for h, g in ((11, 800.0), (12, 950.0))
    ]
    rows.append(
        {"time": "2025-07-01T13:00", "poa_global": 900.0, "temp_air": 31.0}
    )  # no wind: 1 m/s
    result = energy_yield(em.small_module, rows, max_workers=1)
    params = pvlib_temperature.TEMPERATURE_MODEL_PARAMETERS["sapm"]["open_rack_glass_glass"]
    by_hand = [
        dict(
            r,
            irradiance=r["poa_global"] / 1000,
            temperature_C=float(
                pvlib_temperature.sapm_cell(
                    r["poa_global"], r["temp_air"], r.get("wind_speed", 1.0), **params
                )
            ),
        )
        for r in rows
    ]
    assert [s.Pmp_W for s in result.steps] == [
        s.Pmp_W for s in energy_yield(em.small_module, by_hand, max_workers=1).steps
    ]
    # Hot cells give less than the same light at 25 °C.
    cool = energy_yield(
        em.small_module, [dict(r, temperature_C=25.0) for r in by_hand], max_workers=1
    )
    assert result.energy_kWh < cool.energy_kWh


def test_ambient_conditions_without_pvlib_say_what_to_do(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pvlib.temperature", None)
    rows = [
        {"time": 0.0, "poa_global": 800.0, "temp_air": 30.0},
        {"time": 1.0, "poa_global": 800.0, "temp_air": 30.0},
    ]
    with pytest.raises(ImportError, match="install pvlib .* or give temperature_C"):
        energy_yield(em.small_module, rows, max_workers=1)


@needs_pandas
def test_weather_from_pandas_with_a_time_index_equals_the_rows():
    pd = pytest.importorskip("pandas")
    rows = em.day()[:6]
    frame = pd.DataFrame(
        {
            "irradiance": [r["irradiance"] for r in rows],
            "temperature_C": [r["temperature_C"] for r in rows],
        },
        index=pd.DatetimeIndex([r["time"] for r in rows]),
    )
    a = energy_yield(em.small_string, frame, max_workers=1)
    b = energy_yield(em.small_string, rows, max_workers=1)
    assert [s.Pmp_W for s in a.steps] == [s.Pmp_W for s in b.steps]
    assert a.to_dataframe()["Pmp_W"].tolist() == [s.Pmp_W for s in b.steps]


def test_a_circuit_without_modules_counts_as_one_module():
    def bare(row):
        root = em.small_string(row)
        for m in root.subgroups:
            m.tag = None
        return root

    rows = em.day()[2:5]
    result = energy_yield(bare, rows, max_workers=1)
    assert all(s.mismatch_loss_W == 0.0 for s in result.steps)
    assert energy_yield(em.small_string, rows, max_workers=1).mismatch_loss_kWh > 0


MODULE_FILE = '[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n'


@needs_pandas
def test_command_line_writes_steps_plot_and_totals(tmp_path, capsys):
    pytest.importorskip("pvlib")
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    shaded = " ".join(["0.9"] * 3 + ["0.05"] + ["0.9"] * 4)
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,poa_global,temp_air,wind_speed,irradiance\n"
        "2025-06-21T05:00,0,12,1,\n"
        f"2025-06-21T06:00,900,20,2,{shaded}\n"
        "2025-06-21T07:00,900,20,2,\n"
        "2025-06-21T08:00,900,20,2,\n"
    )
    code = main(
        [
            "energy",
            str(circuit),
            "--weather",
            str(weather),
            "-o",
            str(tmp_path / "out"),
            "--workers",
            "1",
        ]
    )
    out = capsys.readouterr().out
    assert code == 0
    assert "energy_kWh:" in out and "mismatch_loss_percent:" in out
    with (tmp_path / "out" / "roof_energy.csv").open(newline="") as fh:
        table = list(csv.DictReader(fh))
    assert [r["time"] for r in table] == [
        "2025-06-21T05:00",
        "2025-06-21T06:00",
        "2025-06-21T07:00",
        "2025-06-21T08:00",
    ]
    assert [r["dark"] for r in table] == ["1", "0", "0", "0"]
    # The same weather as the hour before: solved once; the CSV numbers steps from 1, as its rows.
    assert [r["shared_with"] for r in table] == ["", "", "", "3"]
    assert float(table[1]["Pmp_W"]) < float(table[2]["Pmp_W"])
    assert table[1]["hottest_cell"] == "substring 1/cells/cell 1.4"
    assert (tmp_path / "out" / "roof_energy.png").stat().st_size > 10_000


@pytest.mark.parametrize(
    "table, message",
    [
        ("when,poa_global\n1,2\n", "no 'time' column"),
        ("time,colour\n2025-01-01T00:00,red\n", "column 'colour' is neither a weather column"),
        ("time,irradiance\n2025-01-01T00:00,1\n2025-01-01T00:00,1\n", "does not come after"),
        ("time,irradiance\n2025-01-01T00:00,1,3\n", "row 2 has 3 cells, the header 2"),
    ],
)
def test_command_line_weather_mistakes(tmp_path, capsys, table, message):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text(table)
    assert (
        main(
            [
                "energy",
                str(circuit),
                "--weather",
                str(weather),
                "-o",
                str(tmp_path),
                "--workers",
                "1",
            ]
        )
        == 2
    )
    assert message in capsys.readouterr().err


def test_cell_paths_in_the_steps_csv_cannot_be_formulas(tmp_path):
    rows = em.day()[2:4]
    result = energy_yield(em.formula_named, rows, max_workers=1)
    assert result.steps[0].hottest_cell.startswith("=2+3/")
    result.write_csv(tmp_path / "steps.csv")
    with (tmp_path / "steps.csv").open(newline="") as fh:
        table = list(csv.DictReader(fh))
    assert table[0]["hottest_cell"].startswith("'=2+3/")


def test_read_weather_cells():
    rows = read_weather([{"time": 0, "irradiance": [1, 0.5]}])
    assert rows[0]["irradiance"].dtype == np.float64


def test_command_line_reports_a_failed_step_with_its_time(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,irradiance,temperature_C\n"
        "2025-06-21T10:00,1,40\n2025-06-21T11:00,1 1 1,40\n2025-06-21T12:00,1,41\n"
    )
    assert (
        main(
            [
                "energy",
                str(circuit),
                "--weather",
                str(weather),
                "-o",
                str(tmp_path),
                "--workers",
                "1",
                "--no-plot",
            ]
        )
        == 1
    )
    captured = capsys.readouterr()
    assert "1 failed" in captured.out
    assert "step 2: at 2025-06-21T11:00:" in captured.err and "irradiance" in captured.err
    with (tmp_path / "roof_energy.csv").open(newline="") as fh:
        table = list(csv.DictReader(fh))
    assert len(table) == 3 and table[1]["Pmp_W"] == "" and "2025-06-21T11:00" in table[1]["error"]
    assert table[0]["error"] == table[2]["error"] == ""


@pytest.mark.parametrize("hours_of_steps", [24, 24 * 30])
def test_plots_hourly_and_per_day_with_a_failed_step(tmp_path, hours_of_steps):
    pytest.importorskip("matplotlib")
    from Orrelum.energy import EnergyStep, EnergyYield, plot_energy

    steps = []
    for k in range(hours_of_steps):
        sun = max(0.0, math.sin(math.pi * ((k % 24) - 6) / 12))
        steps.append(
            EnergyStep(
                k,
                float(k),
                1.0,
                300 * sun,
                30.0,
                10 * sun,
                310 * sun,
                10 * sun,
                1,
                "module 1/cell 3",
                12 * sun,
                (("module 1/cell 3", 12 * sun),),
                sun == 0.0,
                k,
            )
        )
    steps[10] = EnergyStep(
        10,
        10.0,
        1.0,
        math.nan,
        math.nan,
        math.nan,
        math.nan,
        math.nan,
        0,
        "",
        math.nan,
        error="at 10.0: RuntimeError: broken",
    )
    fig = plot_energy(EnergyYield(steps, 10.0), tmp_path / "energy.png")
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert any("1 failed steps" in t for t in labels)
    assert (fig.axes[0].get_ylabel() == "energy per day (kWh)") == (hours_of_steps > 24 * 14)
    assert (tmp_path / "energy.png").stat().st_size > 10_000
