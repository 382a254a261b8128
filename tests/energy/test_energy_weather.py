"""Weather that cannot be misread: units checked at the column, no temperature refused, shading
relative to poa_global, CSV files as spreadsheets save them, pvlib's readers as they come."""

from __future__ import annotations

import csv
import os

import energy_models as em
import numpy as np
import pytest

from Orrelum import energy_yield
from Orrelum.cli import main
from Orrelum.energy import read_weather

MODULE_FILE = '[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n'


def _rows(**columns):
    """Two lit hours with the given columns (a value, or one value per hour)."""
    out = []
    for k in range(2):
        row = {"time": f"2025-06-21T{11 + k:02d}:00"}
        for name, value in columns.items():
            row[name] = value[k] if isinstance(value, list) else value
        out.append(row)
    return out


@pytest.mark.parametrize(
    "columns, message",
    [
        (dict(poa_global=[0.95, 0.98], temp_air=25.0), r"column poa_global, row 2 \(time 2025-06-21T12:00\): poa_global is in W/m², and its largest value is 0.98: that is kW/m² or suns"),
        (dict(poa_global=[950.0, 2400.0], temp_air=25.0), r"column poa_global, row 2 .*2400 W/m² is more than"),
        (dict(poa_global=900.0, temp_air=[25.0, 298.15]), r"column temp_air, row 2 .*298.15 looks like kelvin; temp_air is in °C: 298.15 K is 25.00 °C"),
        (dict(irradiance=0.9, temperature_C=[318.15, 40.0]), r"column temperature_C, row 1 .*318.15 K is 45.00 °C"),
        (dict(poa_global=900.0, temp_air=[25.0, 80.0]), r"column temp_air, row 2 .*80 °C is out of the range"),
        (dict(poa_global=900.0, temp_air=20.0, wind_speed=[2.0, 90.0]), r"column wind_speed, row 2 .*90 m/s is out of range"),
        (dict(irradiance=[950.0, 0.9], temperature_C=40.0), r"column irradiance, row 1 .*irradiance is in suns .*950 looks like W/m²"),
        (dict(poa_global=900.0), r"row 1 \(time 2025-06-21T11:00\): poa_global gives the light but the row has no temperature; add a temp_air column .* or a temperature_C column .*temperature_C=25.0"),
        (dict(poa_global=900.0, temp_air=20.0, shade=[1.0, 1.4]), r"column shade, row 2 .*from 0 \(none\) to 1"),
        (dict(irradiance=0.9, temperature_C=40.0, shade=0.5), r"column shade, row 1 .*has no poa_global"),
        (dict(poa_global=900.0, temp_air=20.0, irradiance=0.9, shade=0.5), r"both shade .* and irradiance"),
        (dict(poa_global=[900.0, float("nan")], temp_air=20.0), r"column poa_global, row 2 .*must be a finite number"),
        (dict(ghi=800.0, dni=700.0, dhi=100.0, temp_air=20.0), r"gives ghi, dni and dhi but no plane-of-array irradiance: .*pvlib_weather"),
    ],
)  # fmt: skip
def test_weather_units_are_checked_at_the_column_before_any_step(columns, message):
    calls = []

    def build(row):  # never reached: the table is refused first
        calls.append(row)
        return em.small_module(row)

    with pytest.raises(ValueError, match=message):
        energy_yield(build, _rows(**columns), max_workers=1)
    assert not calls


def _both_hours(columns):
    """The same per-module lists in both hours (a list given to _rows is one value per hour)."""
    return _rows(**{k: [v, v] if isinstance(v, list) else v for k, v in columns.items()})


_SHADED = np.where(np.arange(em.CELLS) == 3, 0.2, 1.0)


@pytest.mark.parametrize(
    "mixed, expanded",
    [
        (  # one module's map beside numbers for the others
            dict(irradiance=[_SHADED, 0.9, 0.9], temperature_C=40.0),
            dict(irradiance=[_SHADED, np.full(em.CELLS, 0.9), np.full(em.CELLS, 0.9)], temperature_C=40.0),
        ),
        (  # the shade of one module under poa_global
            dict(poa_global=800.0, shade=[_SHADED, 1.0, 1.0], temperature_C=40.0),
            dict(poa_global=800.0, shade=[_SHADED, np.ones(em.CELLS), np.ones(em.CELLS)], temperature_C=40.0),
        ),
        (  # one hot module
            dict(irradiance=0.9, temperature_C=[np.full(em.CELLS, 70.0), 40.0, 40.0]),
            dict(irradiance=0.9, temperature_C=[np.full(em.CELLS, 70.0), np.full(em.CELLS, 40.0), np.full(em.CELLS, 40.0)]),
        ),
    ],
    ids=["irradiance", "shade", "temperature"],
)  # fmt: skip
def test_one_entry_per_module_may_mix_maps_and_numbers(mixed, expanded):
    # A list whose entries differ in shape cannot be one array: it is kept entry by entry.
    got = energy_yield(em.string_as_given, _both_hours(mixed), max_workers=1)
    want = energy_yield(em.string_as_given, _both_hours(expanded), max_workers=1)
    assert got.totals()["failed_steps"] == 0 and len(got.steps) == 2
    for a, b in zip(got.steps, want.steps):
        assert (a.Pmp_W, a.poa_global_W_m2, a.cell_temperature_mean_C, a.cell_temperature_max_C) == (
            b.Pmp_W, b.poa_global_W_m2, b.cell_temperature_mean_C, b.cell_temperature_max_C
        )  # fmt: skip


def test_a_mixed_entry_that_is_no_number_is_named():
    rows = _both_hours(dict(irradiance=[_SHADED, "bright", 0.9], temperature_C=40.0))
    with pytest.raises(ValueError, match=r"column irradiance, row 1 .*must be a finite number"):
        energy_yield(em.string_as_given, rows, max_workers=1)


def test_a_weather_file_names_the_file_the_column_and_the_row(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,poa_global,temp_air\n2025-06-21T10:00,950,25\n\n2025-06-21T11:00,980,299\n"
    )
    assert em.energy_cli(circuit, weather, tmp_path) == 2
    err = capsys.readouterr().err
    assert (
        f"{weather}, column temp_air, row 4: 299 looks like kelvin" in err and err.count("\n") == 1
    )


def test_a_constant_cell_temperature_is_given_explicitly():
    rows = _rows(poa_global=[700.0, 900.0])
    given = energy_yield(em.small_module, rows, max_workers=1, temperature_C=41.0)
    column = energy_yield(
        em.small_module, [dict(r, temperature_C=41.0) for r in rows], max_workers=1
    )
    assert [s.Pmp_W for s in given.steps] == [s.Pmp_W for s in column.steps]
    assert [s.cell_temperature_max_C for s in given.steps] == [41.0, 41.0]
    with pytest.raises(ValueError, match="looks like kelvin"):
        energy_yield(em.small_module, rows, max_workers=1, temperature_C=300.0)


def test_shade_is_relative_to_poa_global():
    shade = np.ones((em.MODULES, em.CELLS))
    shade[1, 3] = 0.2
    rows = _rows(poa_global=[600.0, 950.0], temperature_C=40.0, shade=shade)
    shaded = energy_yield(em.small_string, rows, max_workers=1)
    absolute = energy_yield(
        em.small_string,
        [
            dict(r, irradiance=r["poa_global"] / 1000 * shade)
            for r in _rows(poa_global=[600.0, 950.0], temperature_C=40.0)
        ],
        max_workers=1,
    )
    unshaded = energy_yield(
        em.small_string, _rows(poa_global=[600.0, 950.0], temperature_C=40.0), max_workers=1
    )
    assert [s.Pmp_W for s in shaded.steps] == [s.Pmp_W for s in absolute.steps]
    assert all(a.Pmp_W < b.Pmp_W for a, b in zip(shaded.steps, unshaded.steps))
    assert all(s.bypass_conducting for s in shaded.steps)
    # The plane's irradiance is the weather's, not the shaded cell's.
    assert [s.poa_global_W_m2 for s in shaded.steps] == [600.0, 950.0]


@pytest.mark.parametrize(
    "shading, expect",
    [
        ("weather: shade.cells.6", "runs"),
        ("weather: shade", "runs"),
        ("weather: device.irradiance.cells.6", "column 'device.irradiance.cells.6' is an absolute irradiance"),
        ("file: irradiance map", "device.irradiance is a per-cell map of absolute irradiance"),
    ],
)  # fmt: skip
@em.needs_pandas
def test_command_line_shading_under_poa_global_is_kept_or_refused_never_dropped(
    tmp_path, capsys, shading, expect
):
    circuit = tmp_path / "roof.toml"
    weather = tmp_path / "weather.csv"
    lines = ["2025-06-21T11:00,950,25", "2025-06-21T12:00,980,27"]
    extra, value = "", ""
    if shading.startswith("weather"):
        name = shading.split(": ")[1]
        extra = f",{name}"
        value = "," + (" ".join(["1"] * 5 + ["0.2"] + ["1"] * 2) if name == "shade" else "0.2")
        circuit.write_text(MODULE_FILE)
    else:
        circuit.write_text(MODULE_FILE + "irradiance = {default = 1.0, cells = {6 = 0.2}}\n")
    weather.write_text(
        f"time,poa_global,temp_air{extra}\n" + "".join(line + value + "\n" for line in lines)
    )
    plain = tmp_path / "plain.csv"
    plain.write_text("time,poa_global,temp_air\n" + "".join(line + "\n" for line in lines))
    clean = tmp_path / "clean.toml"
    clean.write_text(MODULE_FILE)
    args = ["--workers", "1", "--no-plot"]
    code = main(
        ["energy", str(circuit), "--weather", str(weather), "-o", str(tmp_path / "a"), *args]
    )
    if expect != "runs":
        assert code == 2 and expect in capsys.readouterr().err
        return
    assert code == 0
    assert (
        main(["energy", str(clean), "--weather", str(plain), "-o", str(tmp_path / "b"), *args]) == 0
    )
    with (tmp_path / "a" / "roof_energy.csv").open() as fh:
        shaded = list(csv.DictReader(fh))
    with (tmp_path / "b" / "clean_energy.csv").open() as fh:
        unshaded = list(csv.DictReader(fh))
    # Cell 6 at a fifth of the plane's light: its substring's bypass diode takes over.
    for a, b in zip(shaded, unshaded):
        assert float(a["Pmp_W"]) < 0.8 * float(b["Pmp_W"])
        assert a["bypass_conducting"] == "1" and b["bypass_conducting"] == "0"


def test_command_line_refusals_show_the_relative_form(tmp_path, capsys):
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE + "irradiance = {default = 1.0, cells = {6 = 0.2}}\n")
    weather = tmp_path / "weather.csv"
    weather.write_text("time,poa_global,temp_air\n0,950,25\n1,980,27\n")
    assert main(["energy", str(circuit), "--weather", str(weather), "-o", str(tmp_path)]) == 2
    assert (
        "shade.cells.N (cell N receives that share of poa_global, e.g. shade.cells.6 = 0.2)"
        in capsys.readouterr().err
    )


PLAIN = [
    ["time", "poa_global", "temp_air", "irradiance"],
    ["2025-06-21T10:00", "950", "25", "0.9 0.9 0.9 0.2 0.9 0.9 0.9 0.9"],
    ["2025-06-21T11:00", "980.5", "26", ""],
]


@pytest.mark.parametrize("delimiter", [",", ";", "\t"])
@pytest.mark.parametrize("bom", [False, True])
def test_weather_csv_as_spreadsheets_save_it(tmp_path, delimiter, bom):
    def text(delim, decimal):
        lines = []
        for row in PLAIN:
            cells = [
                c.replace(".", decimal) if c[:1].isdigit() and "T" not in c else c for c in row
            ]
            lines.append(delim.join(cells))
        return "\n".join(lines) + "\n"

    reference = tmp_path / "plain.csv"
    reference.write_text(text(",", "."))
    saved = tmp_path / "saved.csv"
    decimal = "," if delimiter != "," else "."
    saved.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text(delimiter, decimal).encode())
    a, b = read_weather(saved), read_weather(reference)
    assert [sorted(r) for r in a] == [sorted(r) for r in b]
    for x, y in zip(a, b):
        for name in x:
            assert np.array_equal(x[name], y[name]), name


def test_a_weather_file_without_a_time_column_says_what_it_found(tmp_path):
    saved = tmp_path / "saved.csv"
    saved.write_text("Zeit;poa_global;temp_air\n2025-06-21T10:00;950;25\n")
    with pytest.raises(
        ValueError,
        match=r"no 'time' column; its header, read as semicolon-separated, has 'Zeit', 'poa_global', 'temp_air'",
    ):
        read_weather(saved)
    latin = tmp_path / "latin.csv"
    latin.write_bytes("time,temp_air\n0,25\xb0\n".encode("latin-1"))
    with pytest.raises(ValueError, match="not UTF-8 text .* save it as CSV UTF-8"):
        read_weather(latin)


def test_a_cases_table_with_a_byte_order_mark_and_semicolons(tmp_path):
    circuit = tmp_path / "m.toml"
    circuit.write_text(MODULE_FILE)
    plain = tmp_path / "plain.csv"
    plain.write_text("case,device.cell.Rs,device.irradiance.cells.3\na,0.45,0.5\nb,0.5,1\n")
    excel = tmp_path / "excel.csv"
    excel.write_bytes(
        b"\xef\xbb\xbf" + b"case;device.cell.Rs;device.irradiance.cells.3\na;0,45;0,5\nb;0,5;1\n"
    )
    for table, out in ((plain, "p"), (excel, "e")):
        assert (
            main(
                [
                    "sweep",
                    str(circuit),
                    "--cases",
                    str(table),
                    "--workers",
                    "1",
                    "-o",
                    str(tmp_path / out),
                ]
            )
            == 0
        )

    def rows(path):
        with path.open() as fh:
            return [{k: v for k, v in r.items() if k != "seconds"} for r in csv.DictReader(fh)]

    assert rows(tmp_path / "e" / "m_sweep.csv") == rows(tmp_path / "p" / "m_sweep.csv")
    assert [r["device.cell.Rs"] for r in rows(tmp_path / "e" / "m_sweep.csv")] == ["0.45", "0.5"]


def test_pvgis_plane_of_array_components_add_up_to_poa_global():
    rows = read_weather(
        [
            {
                "time": 0.0,
                "poa_direct": 600.0,
                "poa_sky_diffuse": 120.0,
                "poa_ground_diffuse": 5.0,
                "temp_air": 20.0,
            }
        ]
    )
    assert rows[0]["poa_global"] == 725.0


@em.needs_pandas
def test_pvlib_readers_go_in_as_they_come():
    pvlib = pytest.importorskip("pvlib")
    from Orrelum.energy import pvlib_weather

    path = os.path.join(os.path.dirname(pvlib.__file__), "data", "723170TYA.CSV")
    tmy = pvlib.iotools.read_tmy3(path)  # (data, metadata): months of different years
    with pytest.raises(ValueError, match="pvlib_weather"):
        energy_yield(em.small_module, tmy, max_workers=1)
    flat = pvlib_weather(tmy, surface_tilt=0.0, surface_azimuth=180.0)
    tilted = pvlib_weather(tmy, surface_tilt=30.0, surface_azimuth=180.0)
    data = tmy[0]
    assert flat.index.is_monotonic_increasing and len(flat) == len(data) == 8760
    # A horizontal plane receives the global horizontal irradiance (to the file's own closure of
    # ghi against dni and dhi, and the sun placed mid-hour); at night, nothing.
    assert flat["poa_global"].sum() == pytest.approx(data["ghi"].sum(), rel=0.02)
    assert flat["poa_global"].to_numpy() == pytest.approx(data["ghi"].to_numpy(), abs=25.0)
    assert tilted["poa_global"].to_numpy()[data["ghi"].to_numpy() == 0].max() < 5.0
    # A south-facing tilt gains in winter and loses in summer against the horizontal.
    month = tilted.index.month
    assert tilted["poa_global"][month == 12].sum() > 1.3 * flat["poa_global"][month == 12].sum()
    assert tilted["poa_global"][month == 6].sum() < flat["poa_global"][month == 6].sum()
    # Cell temperatures above air in the sun, and the frame runs as weather of its own.
    sunny = tilted["poa_global"] > 800
    assert (tilted["temperature_C"][sunny] > tilted["temp_air"][sunny] + 15).all()
    day = tilted.iloc[24 * 170 : 24 * 171]
    result = energy_yield(em.small_module, day, max_workers=1)
    assert [s.poa_global_W_m2 for s in result.steps] == day["poa_global"].tolist()
    assert result.energy_kWh > 0 and 0.6 < result.performance_ratio < 1.0


@em.needs_pandas
def test_command_line_a_hot_cell_on_top_of_the_weather_and_a_temperature_map_refused(
    tmp_path, capsys
):
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,poa_global,temp_air,device.temperature_C.cells.3\n"
        "2025-06-21T11:00,950,25,95\n2025-06-21T12:00,980,27,\n"
    )
    circuit = tmp_path / "roof.toml"
    circuit.write_text(MODULE_FILE)
    assert em.energy_cli(circuit, weather, tmp_path) == 0
    with (tmp_path / "roof_energy.csv").open() as fh:
        hot, plain = list(csv.DictReader(fh))
    assert float(hot["cell_temperature_max_C"]) == 95.0  # kept, not replaced by the weather's
    assert float(plain["cell_temperature_max_C"]) == pytest.approx(
        float(plain["cell_temperature_mean_C"])
    )
    mapped = tmp_path / "mapped.toml"
    mapped.write_text(MODULE_FILE + "temperature_C = {default = 45.0, cells = {3 = 95.0}}\n")
    assert main(["energy", str(mapped), "--weather", str(weather), "-o", str(tmp_path)]) == 2
    assert "device.temperature_C is a per-cell map" in capsys.readouterr().err
