"""Rows shading each other over a clear-sky year at 50° N: portrait against landscape, trackers
with and without backtracking, the inverter's share, and pvlib's simple shading models beside.

Run:  python examples/rows_year.py [--days 52] [--workers 2] [--out-dir rows-output]

The weather is pvlib's clear sky (``Location.get_clearsky``, no download) at 50° N, 8° E, every
hour of ``--days`` days spread evenly over 2026 (52: one a week), air at 10 °C. Four systems of
three rows of two 60-cell PERC modules (bypass substrings along the long side), one string per
row, all strings on one inverter:

- fixed, 30° south, ground coverage 0.6, modules in portrait;
- the same rows with the modules in landscape;
- horizontal north-south trackers (±60°, ground coverage 0.4), without backtracking;
- the same trackers backtracking.

Prints each system's energy and losses (kWh scaled to the year: each sampled day stands for
365/days days) and writes OUT_DIR/rows_waterfall.png (the portrait rows' losses over the sampled
days) and OUT_DIR/rows_cells.png (the landscape rows' cells on the first day, at the hour with
the most bypass diodes conducting, hatched).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import pandas as pd
import pvlib

from Orrelum import rows


def clear_sky_year(days: int) -> pd.DataFrame:
    """Hourly clear-sky weather on ``days`` days spread over 2026 (UTC)."""
    starts = pd.date_range("2026-01-01", periods=days, freq=f"{365 / days:.6f}D").normalize()
    times = pd.DatetimeIndex(
        [t for d in starts for t in pd.date_range(d, periods=24, freq="1h")]
    ).tz_localize("UTC")
    weather = pvlib.location.Location(50.0, 8.0, altitude=100.0).get_clearsky(times)
    weather["temp_air"] = 10.0
    return weather


SYSTEMS = {
    "fixed 30°, portrait": dict(tilt=30.0, gcr=0.6, orientation="portrait"),
    "fixed 30°, landscape": dict(tilt=30.0, gcr=0.6, orientation="landscape"),
    "tracker, no backtracking": dict(tracker=True, backtrack=False, gcr=0.4),
    "tracker, backtracking": dict(tracker=True, backtrack=True, gcr=0.4),
}


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--days", type=int, default=52, help="days sampled over the year")
    ap.add_argument("--workers", type=int, default=None, help="worker processes")
    ap.add_argument("--out-dir", default="rows-output")
    args = ap.parse_args(argv)
    out = Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    weather = clear_sky_year(args.days)
    scale = 365.0 / args.days
    results = {}
    started = time.perf_counter()
    for name, settings in SYSTEMS.items():
        system = rows.RowSystem(
            rows=3, modules_per_row=2, latitude=50.0, longitude=8.0, altitude=100.0, **settings
        )
        results[name] = rows.energy(
            system, weather, label="center", step_hours=1.0, max_workers=args.workers,
            progress=False,
        )  # fmt: skip
    seconds = time.perf_counter() - started
    head = ("system", "AC kWh", "shading", "Martinez", "linear", "mismatch", "inverter")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, r in results.items():
        ref = r.no_rows_dc_kWh

        def pct(x: float, ref: float = ref) -> str:
            return f"{100 * x / ref:.1f} %"

        cells = (
            name, f"{scale * r.ac_kWh:.0f}", pct(r.shading_loss_kWh), pct(r.martinez_loss_kWh),
            pct(r.linear_loss_kWh), pct(r.mismatch_loss_kWh),
            pct(r.inverter_loss_kWh + r.clipping_loss_kWh + r.window_loss_kWh),
        )  # fmt: skip
        print("| " + " | ".join(cells) + " |")
    print(f"\n{args.days} days, {len(weather)} hours per system, {seconds:.0f} s")
    rows.plot_waterfall(results["fixed 30°, portrait"], out / "rows_waterfall.png")
    # The landscape rows on the first day, at the hour with the most bypass diodes conducting.
    landscape = results["fixed 30°, landscape"]
    first_day = landscape.steps[:24]
    worst = max(first_day, key=lambda s: (s.bypass_conducting, s.shaded_fraction))
    rows.plot_cells_at(landscape, worst.time, out / "rows_cells.png")
    print(f"wrote {out / 'rows_waterfall.png'} and {out / 'rows_cells.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
