"""A year of hourly steps (8760) on a 20-module string with per-cell shading maps.

The weather and the shadow come from examples/energy_year.py (a pole's shadow sweeping across
the string in the morning, clouds drawn per day, pvlib's SAPM cell temperatures). Each step is a
string of 20 of the example's 60-cell modules (1200 cells, 60 bypass diodes; a CEC record when
the pvlib bridge is there, the PERC module before it: the figures in docs/sweeps.md are the
PERC module's, with the example's earlier, sunnier cloud mix) at its maximum power point with
refinement, hot spots and each module's own maximum power.

Runs:
- exact: the weather as generated; dark hours are skipped, identical rows solved once;
- binned: irradiance rounded to 0.01 sun and cell temperature to 0.5 °C before the run, and the
  rows reduced to what the circuit is built from (time, irradiance maps, cell temperature), so
  that unshaded hours of equal weather repeat (and are solved once); the energy it reports is
  compared with the exact run's.

What the skipped steps save is estimated from the cost per step measured here: a sample of dark
and of duplicate steps solved one by one in this process (run_case), times the number skipped,
against the run's own CPU time. Figures are ratios and shares; the wall times depend on what else
ran on the machine.

Run: .venv/bin/python benchmarks/energy_year.py [--days 365] [--modules 20] [--workers 2]
"""

from __future__ import annotations

import argparse
import resource
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import energy_year as ex  # noqa: E402

from Orrelum.energy import complete_rows, energy_yield, module_powers  # noqa: E402
from Orrelum.sweep import run_case  # noqa: E402


def cpu_seconds() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def per_step_cpu(rows: list[dict], sample: int) -> float:
    """Mean CPU seconds of one step solved in this process."""
    if not rows:
        return 0.0
    picked = rows[:: max(1, len(rows) // sample)][:sample]
    start = time.process_time()
    for row in picked:
        r = run_case(
            dict(row), ex.string_of, operating_point="mpp", hot_spots=True, measure=module_powers
        )
        assert r.ok, r.error
    return (time.process_time() - start) / len(picked)


def run(rows: list[dict], workers: int, label: str) -> dict:
    wall0, cpu0 = time.perf_counter(), cpu_seconds()
    result = energy_yield(ex.string_of, rows, max_workers=workers, chunksize=16, progress=False)
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    t = result.totals()
    print(
        f"{label}: {t['steps']} steps, {t['computed_steps']} solved, {t['dark_steps']} dark, "
        f"{t['steps'] - t['computed_steps'] - t['dark_steps']} shared, {t['failed_steps']} failed; "
        f"wall {wall:.0f} s, CPU {cpu:.0f} s; energy {t['energy_kWh']:.2f} kWh, "
        f"mismatch loss {t['mismatch_loss_kWh']:.3f} kWh ({t['mismatch_loss_percent']:.3f} %), "
        f"hot hours {t['hot_hours']:.0f}",
        flush=True,
    )
    return {"result": result, "wall": wall, "cpu": cpu, **t}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--modules", type=int, default=20)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--sample", type=int, default=12, help="steps per kind timed one by one")
    parser.add_argument("--skip-binned", action="store_true")
    args = parser.parse_args()

    rows = ex.weather(args.modules, args.days)
    complete_rows(rows)
    print(
        f"{len(rows)} hourly steps, {args.modules} modules of 60 cells, {args.workers} workers",
        flush=True,
    )
    exact = run(rows, args.workers, "exact")

    dark_rows = [
        dict(r, poa_global=1e-9, irradiance=np.full_like(r["irradiance"], 1e-9))
        for r, s in zip(rows, exact["result"].steps)
        if s.dark
    ]
    day_rows = [r for r, s in zip(rows, exact["result"].steps) if not s.dark]
    t_dark = per_step_cpu(dark_rows, args.sample)
    t_day = per_step_cpu(day_rows, args.sample)
    n_dark = exact["dark_steps"]
    n_shared = exact["steps"] - exact["computed_steps"] - n_dark
    print(
        f"CPU per step solved alone: daylight {t_day * 1000:.0f} ms, dark {t_dark * 1000:.0f} ms",
        flush=True,
    )

    def saved(n_dark: int, n_shared: int, cpu: float) -> str:
        skipped = n_dark * t_dark + n_shared * t_day
        return (
            f"skipped {n_dark} dark + {n_shared} shared steps ~ {skipped:.0f} CPU s; share of the CPU time "
            f"saved: {skipped / (skipped + cpu):.1%}"
        )

    print("exact: " + saved(n_dark, n_shared, exact["cpu"]), flush=True)
    if not args.skip_binned:
        # Only what the circuit is built from: the ambient columns would keep every row distinct.
        binned_rows = [
            {
                "time": r["time"],
                "irradiance": np.round(r["irradiance"], 2),
                "temperature_C": round(2 * r["temperature_C"]) / 2,
            }
            for r in rows
        ]
        binned = run(binned_rows, args.workers, "binned")
        b_shared = binned["steps"] - binned["computed_steps"] - binned["dark_steps"]
        print("binned: " + saved(binned["dark_steps"], b_shared, binned["cpu"]), flush=True)
        print(
            f"binned / exact: energy {binned['energy_kWh'] / exact['energy_kWh'] - 1:+.3%}, "
            f"mismatch loss {binned['mismatch_loss_kWh'] / exact['mismatch_loss_kWh'] - 1:+.2%}, "
            f"CPU {binned['cpu'] / exact['cpu']:.2f}, wall {binned['wall'] / exact['wall']:.2f}",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
