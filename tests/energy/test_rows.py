"""Rows shading each other cell by cell, and the inverter that operates the curve: no shade
without a row in front, portrait against landscape, the same power as an energy run of the same
cell maps, backtracking to pvlib's geometry, the MPPT window and a tracker caught on a local
maximum, and the chain of losses that adds up to the AC energy."""

from __future__ import annotations

import functools
import os
import types

import numpy as np
import pytest

# pvlib imports pandas, whose import-time allocations live as long as the process and are
# reported by LeakSanitizer at exit: the sanitizer run leaves these tests to the ordinary run.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("pandas' import leaks under LeakSanitizer", allow_module_level=True)
pvlib = pytest.importorskip("pvlib")
pd = pytest.importorskip("pandas")

from Orrelum import energy_yield, rows  # noqa: E402


def clear_sky(day: str, first: int = 7, last: int = 16, lat: float = 50.0) -> pd.DataFrame:
    """Hourly clear-sky weather of one day at 50° N (UTC, longitude 0), 5 °C air."""
    times = pd.date_range(f"{day} {first:02d}:00", f"{day} {last:02d}:00", freq="1h", tz="UTC")
    weather = pvlib.location.Location(lat, 0.0, tz="UTC").get_clearsky(times)
    weather["temp_air"] = 5.0
    return weather


WINTER = clear_sky("2026-12-21")


def run(system, weather=WINTER, **kwargs):
    return rows.energy(system, weather, label="center", max_workers=1, progress=False, **kwargs)


def system(**kwargs):
    settings = dict(rows=3, modules_per_row=1, tilt=30.0, gcr=0.6)
    settings.update(kwargs)
    return rows.RowSystem(**settings)


@pytest.mark.parametrize(
    "settings",
    [dict(rows=1), dict(gcr=0.02, sky_masking=False)],
    ids=["one row", "rows far apart"],
)
def test_nothing_in_front_loses_nothing_to_rows(settings):
    # From 9 to 15 h the sun stands high enough for rows 50 collector widths apart.
    result = run(system(**settings), clear_sky("2026-12-21", 9, 15))
    assert result.no_rows_dc_kWh > 0.5
    # The modules' own maxima are read off the system's pass, the reference off one module
    # refined on its own: they agree to the curves' sampling, a few parts per million.
    assert result.shading_loss_kWh == pytest.approx(0.0, abs=2e-5 * result.no_rows_dc_kWh)
    if settings.get("rows") == 1:
        assert all(s.shaded_fraction == 0 for s in result.steps)
    assert result.linear_loss_kWh == pytest.approx(0.0, abs=1e-9)


def test_portrait_with_substrings_up_the_slope_loses_more_than_landscape():
    portrait = run(system(orientation="portrait"))
    landscape = run(system(orientation="landscape"))
    assert portrait.shading_loss_kWh > 0
    # The band crosses every substring of a portrait module; in landscape it takes the lowest.
    assert portrait.dc_mpp_kWh < 0.9 * landscape.dc_mpp_kWh
    assert portrait.no_rows_dc_kWh == pytest.approx(landscape.no_rows_dc_kWh)


def test_every_step_is_the_energy_run_of_the_cell_maps_rows_report():
    sys_ = system(modules_per_row=2, orientation="landscape")
    result = run(sys_)
    lit = [r for r in result.weather if r["poa_global"] > 0]
    again = energy_yield(
        functools.partial(rows.build_circuit, sys_), lit, max_workers=1, progress=False,
        dedupe=False,
    )  # fmt: skip
    mine = [s.dc_mpp_W for s in result.steps if s.no_rows_W > 0]
    assert [s.Pmp_W for s in again.steps] == mine
    assert any(s.shaded_fraction > 0.2 for s in result.steps)


def test_backtracking_trackers_cast_no_shadow_on_each_other():
    summer = clear_sky("2026-06-21", 4, 19)
    tracking = dict(
        tracker=True, max_angle=60.0, gcr=0.5, sky_masking=False, orientation="portrait"
    )
    backtracked = run(system(**tracking, backtrack=True), summer)
    free = run(system(**tracking, backtrack=False), summer)
    assert max(s.shaded_fraction for s in backtracked.steps) <= 1e-9
    assert backtracked.shading_loss_kWh == pytest.approx(0.0, abs=2e-5 * free.no_rows_dc_kWh)
    # The same trackers turned to the sun do shade each other in the morning and evening.
    assert max(s.shaded_fraction for s in free.steps) > 0.1
    assert free.shading_loss_kWh > 0.01 * free.no_rows_dc_kWh


def curve(points):
    """A curve from (V, delivered A) pairs, passive convention as the passes return it."""
    V, delivered = np.array(points, dtype=float).T
    return types.SimpleNamespace(V=V, I=-delivered)


TWO_MAXIMA = curve([(0, 10.0), (29, 9.8), (31, 4.2), (58, 4.0), (62, 0.5), (66, 0.0)])


def inverter(low=0.0, high=100.0, paco=1e4, idc=50.0):
    return rows.Inverter(
        {"Paco": paco, "Pdco": paco, "Vdco": 50.0, "Pso": 0.0, "C0": 0.0, "C1": 0.0, "C2": 0.0,
         "C3": 0.0, "Pnt": 0.0, "Mppt_low": low, "Mppt_high": high, "Vdcmax": high, "Idcmax": idc}
    )  # fmt: skip


def test_a_curve_lists_all_its_local_maxima():
    maxima = rows.local_maxima(TWO_MAXIMA)
    assert [round(m.V) for m in maxima] == [29, 58]
    assert maxima[0].P == pytest.approx(29 * 9.8)
    assert maxima[1].P == pytest.approx(58 * 4.0)
    single = curve([(0, 10.0), (30, 9.5), (36, 0.0)])
    assert len(rows.local_maxima(single)) == 1


def test_a_module_with_a_shaded_substring_has_two_maxima_in_its_figures():
    from Orrelum import devices, simulation

    light = np.ones(60)
    light[:20] = 0.3  # the first substring
    found = simulation.compute_IV(devices.module(irradiance=light)).local_maxima()
    assert len(found) == 2
    low_V, high_V = sorted(m.V for m in found)
    assert low_V < 0.7 * high_V  # one with the substring bypassed, one with it carrying
    assert found[0].P > found[1].P


@pytest.mark.parametrize(
    "window, idc, start, best_V, held_V",
    [
        ((0, 100), 50.0, None, 29.0, 29.0),  # the global maximum
        ((40, 100), 50.0, None, 58.0, 58.0),  # global maximum below the window: the best inside
        ((0, 100), 5.0, None, 58.0, 58.0),  # the current limit rules the first maximum out
        ((0, 100), 50.0, 55.0, 29.0, 58.0),  # a tracker started near the lower maximum stays
        ((0, 100), 50.0, 20.0, 29.0, 29.0),  # ... and one started below the higher one finds it
    ],
)
def test_the_inverter_operates_inside_its_window_and_limits(window, idc, start, best_V, held_V):
    op = inverter(*window, idc=idc).operate(TWO_MAXIMA, start)
    assert op.best_V == pytest.approx(best_V, abs=0.05)
    assert op.V == pytest.approx(held_V, abs=0.05)
    assert op.P_W <= op.best_W


def test_a_tracker_on_a_local_maximum_reports_the_trapping_loss():
    # One string through three rows: the front module lit, the two behind in the band; the
    # tracker wakes up at the open-circuit end and stops on the first maximum it meets.
    sys_ = system(orientation="landscape", modules_per_string=3)
    best = run(sys_)
    tracked = run(sys_, mppt="perturb_observe")
    assert best.trapping_loss_kWh == 0.0
    assert any(len(s.maxima) > 1 for s in best.steps)
    assert tracked.trapping_loss_kWh > 0
    assert tracked.ac_kWh < best.ac_kWh


@pytest.mark.parametrize("mppt", ["best", "perturb_observe"])
def test_the_losses_add_up_to_the_ac_energy(mppt):
    sys_ = system(modules_per_row=2, orientation="portrait")
    result = run(sys_, inverter=rows.Inverter.sized_for(0.6, 40.0, 70.0, ratio=2.0), mppt=mppt)
    t = result.totals()
    chain = t["no_rows_dc_kWh"] - sum(t[f"{n}_loss_kWh"] for n in result.LOSSES)
    assert chain == pytest.approx(t["ac_kWh"], rel=1e-12)
    assert t["clipping_loss_kWh"] > 0 and t["window_loss_kWh"] > 0
    assert t["inverter_loss_kWh"] > 0
    assert t["martinez_loss_kWh"] > 0 and t["linear_loss_kWh"] > 0
    # The waterfall draws the same chain, on an energy axis that starts at zero.
    pytest.importorskip("matplotlib")
    ax = rows.plot_waterfall(result).axes[0]
    assert ax.get_ylim()[0] == 0.0
    bars = ax.patches
    assert bars[0].get_height() == pytest.approx(t["no_rows_dc_kWh"])
    assert bars[-1].get_height() == pytest.approx(t["ac_kWh"])


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(gcr=0.5, pitch=4.0), "either gcr"),
        (dict(gcr=None), "either gcr"),
        (dict(gcr=1.2), "between 0 and 1"),
        (dict(gcr=None, pitch=0.5), "shorter than the collector width"),
        (dict(orientation="sideways"), "portrait"),
        (dict(modules_high=3), "modules_high"),
        (dict(modules_per_row=3, modules_per_string=2), "strings of 2"),
    ],
)
def test_a_row_system_that_cannot_be_built_says_why(settings, message):
    with pytest.raises(ValueError, match=message):
        system(**settings)


def test_bad_inverters_and_trackers_say_what_they_need():
    with pytest.raises(ValueError, match="Mppt_low"):
        rows.Inverter({"Paco": 1.0})
    with pytest.raises(ValueError, match="perturb_observe"):
        run(system(rows=1), mppt="hill")
    with pytest.raises(ValueError, match="ghi, dni, dhi"):
        run(system(rows=1), WINTER.drop(columns="dni"))
    with pytest.raises(ValueError, match="never lights"):
        run(system(rows=1), clear_sky("2026-12-21", 0, 5))


ROWS_FILE = """[rows]
module = "PERC"
rows = 2
tilt = 30.0
gcr = 0.6
orientation = "{orientation}"
latitude = 50.0

[inverter]
mppt = "perturb_observe"
label = "center"
"""


def test_the_command_line_runs_a_rows_file(tmp_path, capsys):
    from Orrelum.cli import main

    WINTER.rename_axis("time").to_csv(tmp_path / "winter.csv")
    (tmp_path / "rows.toml").write_text(ROWS_FILE.format(orientation="portrait"))
    code = main(["energy", str(tmp_path / "rows.toml"), "--weather", str(tmp_path / "winter.csv"),
                 "-o", str(tmp_path), "--workers", "1", "--no-plot"])  # fmt: skip
    out = capsys.readouterr().out
    assert code == 0
    assert "shading, pvlib Martinez" in out and "AC out" in out
    lines = (tmp_path / "rows_rows.csv").read_text().splitlines()
    assert len(lines) == len(WINTER) + 1 and "local_maxima" in lines[0]
    (tmp_path / "bad.toml").write_text(ROWS_FILE.format(orientation="sideways"))
    assert (
        main(["energy", str(tmp_path / "bad.toml"), "--weather", str(tmp_path / "winter.csv")]) == 2
    )
    assert "[rows]: orientation is 'portrait' or 'landscape'" in capsys.readouterr().err


@pytest.mark.parametrize("orientation", ["portrait", "landscape"])
@pytest.mark.parametrize("high", [1, 2])
def test_the_cells_of_a_row_tile_its_width(orientation, high):
    sys_ = system(orientation=orientation, modules_high=high, modules_per_row=2)
    spans = sys_.cell_spans()
    assert spans.shape == (2 * high, 60, 2)
    for m in range(2 * high):
        level = m % high
        lo, hi = spans[m, :, 0], spans[m, :, 1]
        assert lo.min() == pytest.approx(level / high) and hi.max() == pytest.approx(
            (level + 1) / high
        )
        # 60 cells, no overlap: 6 (portrait) or 10 (landscape) cells side by side on each level
        across = 6 if orientation == "portrait" else 10
        assert np.sum(hi - lo) == pytest.approx(across / high)


@pytest.mark.parametrize(
    "rotation, front, shaded_edge",
    [(30.0, 0, "low"), (-30.0, 2, "high")],
    ids=["facing west: shadow from the west row", "facing east: from the east row"],
)
def test_trackers_take_the_shadow_from_the_sun_side(rotation, front, shaded_edge):
    sys_ = system(tracker=True, gcr=0.5, sky_masking=False)
    step = dict(beam=800.0, sky=100.0, ground=10.0, shaded_fraction=0.3, rotation=rotation,
                surface_tilt=abs(rotation))  # fmt: skip
    light = sys_.cell_light(step)
    assert np.all(light[front] == 910.0)
    middle = sys_.cell_spans()[0].mean(axis=1)
    for r in set(range(3)) - {front}:
        dark = middle[light[r, 0] < 910.0]
        assert dark.size > 0
        assert (dark.max() < 0.31) if shaded_edge == "low" else (dark.min() > 0.69)


def test_rows_of_a_cec_module_run_at_its_rated_power():
    modules = pvlib.pvsystem.retrieve_sam("cecmod")
    name = next(c for c in modules.columns if modules[c]["N_s"] == 60)
    record = modules[name]
    result = run(system(module=record, rows=2), clear_sky("2026-12-21", 10, 12))
    assert result.kWp == pytest.approx(2 * record["STC"] / 1000, rel=0.02)
    assert 0 < result.shading_loss_kWh < result.no_rows_dc_kWh


def test_a_stopped_rows_run_goes_on_from_its_checkpoint(tmp_path):
    sys_ = system(orientation="landscape")
    first = run(sys_, checkpoint=tmp_path / "rows.sqlite")
    assert (tmp_path / "rows.sqlite").stat().st_size > 0
    again = run(sys_, checkpoint=tmp_path / "rows.sqlite")
    assert again.steps == first.steps
    frame = again.to_dataframe()
    assert list(frame["dc_mpp_W"]) == [s.dc_mpp_W for s in first.steps]
    assert frame.index[0] == first.steps[0].time
