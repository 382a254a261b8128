"""A year of hourly weather on a string of modules with a pole's shadow moving across it.

Run:  python examples/energy_year.py [--modules 10] [--days 365] [--out-dir energy-output]

The weather is generated here (no download): the sun's position for a site at
48° N, clear-sky irradiance on a south-facing plane tilted 30°, a cloudiness
drawn per day, and air temperatures with a season and a daily swing. A pole
south-east of the string casts a shadow that sweeps across the modules in the
morning; its cells get only the diffuse light. Each row of the table holds the
per-cell irradiance map of every module (suns), the plane-of-array
irradiance, the air temperature and the wind; the cell temperature comes from
pvlib's SAPM model when pvlib is installed (else from a simple NOCT rule here).

Writes OUT_DIR/energy_year.csv (one row per hour), OUT_DIR/energy_year.png (the
year), OUT_DIR/energy_year_day.png (the day that lost most to the shadow) and
prints the totals. The module is the first 60-cell mono-Si module of pvlib's CEC
table (three substrings with a bypass diode each) when this Orrelum has the pvlib
bridge (devices.module_from_cec), else a 60-cell PERC module; the cells' positions: 6 columns by 10 rows in
portrait, a substring is two neighbouring columns (down one, up the next).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np

from Orrelum import devices
from Orrelum.energy import EnergyYield, energy_yield, format_totals, plot_energy

LATITUDE = 48.0  # degrees north
TILT = 30.0  # degrees, facing south
COLUMNS, ROWS = 6, 10  # cells of one portrait module


def cell_positions() -> np.ndarray:
    """(column, row) of each of the 60 cells, in the module's cell order."""
    pos = np.zeros((60, 2), dtype=int)
    for i in range(60):
        s, c = divmod(i, 20)
        up = c // 10
        pos[i] = (2 * s + up, c % 10 if up == 0 else ROWS - 1 - c % 10)
    return pos


def sun(day: int, hour: float) -> tuple[float, float]:
    """Solar elevation and azimuth (degrees, azimuth from north) at local solar time."""
    decl = math.radians(23.44) * math.sin(2 * math.pi * (284 + day) / 365)
    lat = math.radians(LATITUDE)
    h = math.radians(15.0 * (hour - 12.0))
    sin_el = math.sin(lat) * math.sin(decl) + math.cos(lat) * math.cos(decl) * math.cos(h)
    el = math.asin(max(-1.0, min(1.0, sin_el)))
    cos_az = (math.sin(decl) - math.sin(el) * math.sin(lat)) / max(
        1e-9, math.cos(el) * math.cos(lat)
    )
    az = math.degrees(math.acos(max(-1.0, min(1.0, cos_az))))
    return math.degrees(el), (az if h < 0 else 360.0 - az)


def weather(modules: int, days: int = 365, seed: int = 2024) -> list[dict]:
    """One row per hour: time, poa_global (W/m²), temp_air (°C), wind_speed (m/s), irradiance (per-cell maps)."""
    rng = np.random.default_rng(seed)
    pos = cell_positions()
    width = modules * COLUMNS
    rows = []
    start = np.datetime64("2025-01-01T00:00")
    for day in range(days):
        clear = rng.choice(
            [1.0, 0.85, 0.55, 0.25], p=[0.15, 0.2, 0.3, 0.35]
        )  # the day's cloudiness
        t_mean = 10.0 - 10.0 * math.cos(2 * math.pi * (day - 15) / 365)
        for hour in range(24):
            el, az = sun(day + 1, hour + 0.5)
            stamp = (start + np.timedelta64(24 * day + hour, "h")).item()
            temp_air = t_mean + 5.0 * math.sin(2 * math.pi * (hour - 9) / 24)
            wind = float(np.round(rng.uniform(0.5, 4.0), 1))
            if el <= 0.0:
                rows.append(
                    {
                        "time": stamp,
                        "poa_global": 0.0,
                        "temp_air": temp_air,
                        "wind_speed": wind,
                        "irradiance": np.zeros((modules, 60)),
                    }
                )
                continue
            # Clear-sky beam and diffuse (a simple air-mass law), on the tilted plane.
            am = 1.0 / (math.sin(math.radians(el)) + 0.50572 * (el + 6.07995) ** -1.6364)
            dni = 1353.0 * 0.7 ** (am**0.678) * clear
            dhi = 0.1 * 1353.0 * 0.7 ** (am**0.678) * (1.6 - clear)
            s_el, c_el = math.sin(math.radians(el)), math.cos(math.radians(el))
            cos_aoi = s_el * math.cos(math.radians(TILT)) + c_el * math.sin(
                math.radians(TILT)
            ) * math.cos(math.radians(az - 180.0))
            diffuse = dhi * (1 + math.cos(math.radians(TILT))) / 2
            poa = max(0.0, dni * cos_aoi) + diffuse
            irr = np.full((modules, 60), poa / 1000.0)
            # The pole's shadow: a band two columns wide, sweeping from west to
            # east as the sun goes from east to south; lower sun, taller shadow.
            if 95.0 < az < 175.0:
                x = (175.0 - az) / 80.0 * (width + 2) - 2.0
                height = min(ROWS, int(round(ROWS * (1.1 - el / 60.0))))
                for m in range(modules):
                    col = m * COLUMNS + pos[:, 0]
                    cover = np.clip(np.minimum(col + 1, x + 2.0) - np.maximum(col, x), 0.0, 1.0)
                    cover[pos[:, 1] >= height] = 0.0
                    irr[m] = (poa - cover * (poa - diffuse)) / 1000.0
            rows.append(
                {
                    "time": stamp,
                    "poa_global": poa,
                    "temp_air": temp_air,
                    "wind_speed": wind,
                    "irradiance": np.round(irr, 4),
                }
            )
    return rows


def _has_pvlib() -> bool:
    try:
        import pvlib  # noqa: F401
    except ImportError:
        return False
    return True


def noct_temperatures(rows: list[dict]) -> None:
    """Without pvlib: cell temperature = air + poa / 800 W/m² × 25 K (a NOCT of 45 °C)."""
    for r in rows:
        r["temperature_C"] = r["temp_air"] + r["poa_global"] / 800.0 * 25.0


_CEC: dict | None = None


def cec_record() -> dict | None:
    """A 60-cell module of pvlib's CEC table (shipped with pvlib: no download), when
    this Orrelum has the pvlib bridge; None otherwise (the PERC module is used)."""
    global _CEC
    if _CEC is None:
        if not hasattr(devices, "module_from_cec"):
            return None
        try:
            from pvlib.pvsystem import retrieve_sam
        except ImportError:
            return None
        table = retrieve_sam("CECMod")
        name = next(
            c
            for c in table.columns
            if int(table[c]["N_s"]) == 60 and table[c]["Technology"] == "Mono-c-Si"
        )
        _CEC = dict(table[name], name=name)
    return _CEC


def string_of(row: dict) -> object:
    """The string of one step (top level, so that it pickles for the worker processes):
    a CEC module when the pvlib bridge is there, else the PERC module."""
    maps = row["irradiance"]
    record = cec_record()
    if record is None:
        return devices.string(
            len(maps), irradiance=list(maps), temperature_C=row["temperature_C"], cell=devices.PERC
        )
    modules = [
        devices.module_from_cec(
            record,
            effective_irradiance=1000.0 * np.asarray(m),
            temp_cell=row["temperature_C"],
            name=f"module {k + 1}",
        )
        for k, m in enumerate(maps)
    ]
    return devices.string(modules)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modules", type=int, default=10)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--workers", type=int, default=None)
    parser.add_argument("--out-dir", type=Path, default=Path("energy-output"))
    parser.add_argument(
        "--checkpoint",
        type=Path,
        help="keep every solved hour in this file; run again with it to go on after Ctrl-C",
    )
    args = parser.parse_args(argv)
    rows = weather(args.modules, args.days)
    if not _has_pvlib():
        noct_temperatures(rows)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    record = cec_record()
    print(
        f"modules: {'CEC record ' + record['name'] if record else 'PERC (60 cells)'} x {args.modules}"
    )
    start = time.perf_counter()
    result = energy_yield(string_of, rows, max_workers=args.workers, checkpoint=args.checkpoint)
    seconds = time.perf_counter() - start
    print(format_totals(result))
    print(f"{len(rows)} steps in {seconds:.1f} s")
    result.write_csv(args.out_dir / "energy_year.csv")
    # The day that lost most to the shadow, hour by hour.
    days = len(rows) // 24
    worst = max(
        range(days),
        key=lambda d: sum(s.mismatch_loss_W for s in result.steps[24 * d : 24 * d + 24] if s.ok),
    )
    one_day = EnergyYield(result.steps[24 * worst : 24 * worst + 24], result.hot_threshold_W)
    try:
        plot_energy(result, args.out_dir / "energy_year.png")
        plot_energy(one_day, args.out_dir / "energy_year_day.png")
    except ImportError as exc:
        print(exc, file=sys.stderr)
    print(
        f"day {worst + 1} lost most: {one_day.mismatch_loss_kWh:.3g} kWh of {one_day.no_mismatch_kWh:.3g} kWh"
    )
    print(
        f"written: {args.out_dir / 'energy_year.csv'}, {args.out_dir / 'energy_year.png'}, "
        f"{args.out_dir / 'energy_year_day.png'}"
    )
    return 1 if result.failed else 0


if __name__ == "__main__":
    sys.exit(main())
