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
against the run's own CPU time. Every run prints its CPU time per solved step (this process and
the pool's workers) and its steps per second (wall). Figures are ratios and shares; the wall
times depend on what else ran on the machine.

--checkpoint-pairs N: the cost of a checkpoint. The exact weather is run 2N times, alternately
without and with a checkpoint (a new file each time, in a temporary directory), and the CPU and
wall times of the two kinds are set side by side (medians and their ratio).

Run: .venv/bin/python benchmarks/energy_year.py [--days 365] [--modules 20] [--workers 2]
     .venv/bin/python benchmarks/energy_year.py --days 60 --checkpoint-pairs 2 --skip-binned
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


def run(rows: list[dict], workers: int, label: str, checkpoint: Path | None = None) -> dict:
    wall0, cpu0 = time.perf_counter(), cpu_seconds()
    result = energy_yield(
        ex.string_of,
        rows,
        max_workers=workers,
        chunksize=16,
        progress=False,
        checkpoint=checkpoint,
    )
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    t = result.totals()
    solved = max(1, t["computed_steps"])
    print(
        f"{label}: {t['steps']} steps, {t['computed_steps']} solved, {t['dark_steps']} dark, "
        f"{t['steps'] - t['computed_steps'] - t['dark_steps']} shared, {t['failed_steps']} failed; "
        f"wall {wall:.0f} s, CPU {cpu:.0f} s; CPU per solved step {1000 * cpu / solved:.1f} ms, "
        f"{t['steps'] / wall:.1f} steps/s ({solved / wall:.1f} solved steps/s); "
        f"energy {t['energy_kWh']:.2f} kWh, "
        f"mismatch loss {t['mismatch_loss_kWh']:.3f} kWh ({t['mismatch_loss_percent']:.3f} %), "
        f"hot hours {t['hot_hours']:.0f}, specific yield {t['specific_yield_kWh_kWp']:.0f} kWh/kWp, "
        f"PR {t['performance_ratio']:.3f}",
        flush=True,
    )
    return {"result": result, "wall": wall, "cpu": cpu, **t}


class _Clock:
    """CPU and wall seconds spent inside the wrapped functions (the checkpoint's own work in the
    caller: digests of the rows, opening, encoding and committing each batch)."""

    def __init__(self) -> None:
        self.cpu = self.wall = 0.0

    def wrap(self, owner: object, name: str) -> None:
        inner = getattr(owner, name)

        def timed(*args, **kwargs):
            w, c = time.perf_counter(), time.process_time()
            try:
                return inner(*args, **kwargs)
            finally:
                self.wall += time.perf_counter() - w
                self.cpu += time.process_time() - c

        setattr(owner, name, timed)


def checkpoint_cost(rows: list[dict], workers: int, pairs: int) -> None:
    """Runs without and with a checkpoint, alternately, and their medians side by side; and the
    checkpoint's own work, timed where it happens, against the runs with it."""
    import statistics
    import tempfile

    from Orrelum.sweep import checkpoint

    clock = _Clock()
    clock.wrap(checkpoint, "case_digest")
    clock.wrap(checkpoint.Checkpoint, "_open")
    clock.wrap(checkpoint.Checkpoint, "_store")
    clock.wrap(checkpoint, "encode")
    plain, kept = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(pairs):
            plain.append(run(rows, workers, f"pair {k + 1}, no checkpoint"))
            kept.append(run(rows, workers, f"pair {k + 1}, checkpoint", Path(tmp, f"{k}.sqlite")))
            assert kept[-1]["energy_kWh"] == plain[-1]["energy_kWh"]
    cpu = sum(r["cpu"] for r in kept)
    wall = sum(r["wall"] for r in kept)
    print(
        f"checkpoint's own work in the caller: CPU {clock.cpu:.2f} s of {cpu:.0f} s "
        f"({100 * clock.cpu / cpu:.2f} %), wall {clock.wall:.2f} s of {wall:.0f} s "
        f"({100 * clock.wall / wall:.2f} %)",
        flush=True,
    )
    for what in ("cpu", "wall"):
        a = statistics.median(r[what] for r in plain)
        b = statistics.median(r[what] for r in kept)
        print(
            f"checkpoint cost, {what}: median {a:.1f} s without, {b:.1f} s with: "
            f"{100 * (b / a - 1):+.2f} %",
            flush=True,
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--modules", type=int, default=20)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--sample", type=int, default=12, help="steps per kind timed one by one")
    parser.add_argument("--skip-binned", action="store_true")
    parser.add_argument(
        "--checkpoint-pairs", type=int, default=0, help="pairs of runs without/with a checkpoint"
    )
    args = parser.parse_args()

    rows = ex.weather(args.modules, args.days)
    complete_rows(rows)
    print(
        f"{len(rows)} hourly steps, {args.modules} modules of 60 cells, {args.workers} workers",
        flush=True,
    )
    if args.checkpoint_pairs:
        checkpoint_cost(rows, args.workers, args.checkpoint_pairs)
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
