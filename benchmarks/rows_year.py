"""A plant-year of rows: about 1 MW of half-cut modules in fixed rows, hourly clear-sky steps.

The plant: ``--rows`` rows (default 20) of ``--per-row`` modules (default 125) of 120 half-cut
PERC cells (about 400 W each: 2500 modules, 300 000 cells, 7500 bypass diodes), strings of
``--per-string`` modules (default 25, along the rows), all strings on one inverter; 30° south,
ground coverage 0.5, at 50° N. The steps: the lit hours of ``--days`` days spread over the year
(default 2: midwinter and midsummer, the longest shadows and the longest days), pvlib's clear
sky. Each step builds the plant with every cell's light, solves its curve at the maximum power
point with refinement, hot spots and every module's own maximum, and hands the curve to the
inverter (`Orrelum.rows.energy`).

Prints the CPU time per step (this process and the workers), the steps per second (wall) on
the local pool and, with ``--dask``, on a local Dask cluster of ``--workers`` single-threaded
workers, and the projection for a year of lit hours (about 4400 at 50° N). A 1 MW plant takes
tens of seconds per step here: ``--rows 4 --per-row 25`` (100 kW) keeps a try short.

Run: .venv/bin/python benchmarks/rows_year.py [--rows 20] [--per-row 125] [--days 2]
     [--workers 2] [--dask]
"""

from __future__ import annotations

import argparse
import resource
import sys
import time

import pandas as pd
import pvlib

from Orrelum import rows

#: Lit hours of a year at 50° N (sun above the horizon at the middle of the hour).
LIT_HOURS_PER_YEAR = 4400


def cpu_seconds() -> float:
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def weather(days: int) -> pd.DataFrame:
    """Hourly clear sky on ``days`` days spread over 2026 from midwinter."""
    first = pd.Timestamp("2026-12-21") - pd.Timedelta(days=365)
    starts = [first + pd.Timedelta(days=round(k * 365 / days)) for k in range(days)]
    if days == 2:
        starts = [pd.Timestamp("2026-12-21"), pd.Timestamp("2026-06-21")]
    times = pd.DatetimeIndex([t for d in starts for t in pd.date_range(d, periods=24, freq="1h")])
    sky = pvlib.location.Location(50.0, 8.0).get_clearsky(times.tz_localize("UTC"))
    sky["temp_air"] = 15.0
    return sky


def timed(
    system: rows.RowSystem, sky: pd.DataFrame, **kwargs
) -> tuple[rows.RowsEnergy, float, float]:
    cpu, wall = cpu_seconds(), time.perf_counter()
    result = rows.energy(system, sky, label="center", step_hours=1.0, progress=False, **kwargs)
    return result, cpu_seconds() - cpu, time.perf_counter() - wall


def report(
    name: str, result: rows.RowsEnergy, cpu: float, wall: float, workers: int, what: str = "CPU"
) -> None:
    lit = sum(1 for s in result.steps if s.no_rows_W > 0)
    per_step = cpu / lit
    print(
        f"{name}: {lit} lit steps, {what} {per_step:.2f} s per step, "
        f"{lit / wall:.3f} steps/s wall; a year of {LIT_HOURS_PER_YEAR} lit hours: "
        f"{LIT_HOURS_PER_YEAR * wall / lit / 3600:.1f} h wall on {workers} workers, "
        f"{LIT_HOURS_PER_YEAR * per_step / 3600:.1f} hours of one core"
    )


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=20)
    ap.add_argument("--per-row", type=int, default=125)
    ap.add_argument("--per-string", type=int, default=25)
    ap.add_argument("--days", type=int, default=2)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--dask", action="store_true", help="also on a local Dask cluster")
    args = ap.parse_args(argv)
    system = rows.RowSystem(
        module="PERC", rows=args.rows, modules_per_row=args.per_row, cells_per_substring=20,
        half_cut=True, modules_per_string=args.per_string, tilt=30.0, gcr=0.5, latitude=50.0,
        longitude=8.0,
    )  # fmt: skip
    sky = weather(args.days)
    print(
        f"{system.n_modules} modules of {system.n_cells} half cells "
        f"({system.n_modules * system.n_cells} cells) in {len(system.strings)} strings; "
        f"{len(sky)} hourly steps"
    )
    result, cpu, wall = timed(system, sky, max_workers=args.workers)
    print(f"STC power {result.kWp:.0f} kW")
    report("local pool", result, cpu, wall, args.workers, "CPU (workers included)")
    print(result.table())
    if args.dask:
        from dask.distributed import Client, LocalCluster

        with (
            LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster,
            Client(cluster) as client,
        ):
            result, cpu, wall = timed(system, sky, client=client)
            # The workers' CPU is not this process's: their time is the wall time times their number.
            report("Dask (local cluster)", result, wall * args.workers, wall, args.workers,
                   "worker time (wall × workers)")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
