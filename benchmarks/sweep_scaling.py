"""Sweeps on one machine: serial, the local process pool and a two-worker Dask LocalCluster.

Workload: N cases (default 1000) of a 60-cell PERC module with three bypass diodes, each with its
own random shading map (one cell in five shaded to 10-90 %), operated at its maximum power point
with refinement, the figures of merit and the hot-spot summary returned (no curves). Every path
must give the same results; the script checks that before printing any figure.

- serial: sweep(max_workers=1), the cases one after the other in this process;
- pool: sweep(max_workers=2), the spawn-started process pool, automatic chunks (pool start-up
  included: it is part of what a user waits for);
- dask: sweep(client=...) on LocalCluster(n_workers=2, processes=True, threads_per_worker=1),
  automatic chunks and one case per task (cluster start-up excluded: a cluster is long-lived).

Columns: wall time and its ratio to serial; the mean wall time of a case on its worker; the CPU
time of every process involved (this one with the client and the LocalCluster's scheduler, the
pool's reaped workers, the cluster's workers) per case; and the speed-up two otherwise idle
cores would give, serial CPU over half the total CPU. On a shared machine the wall ratios tell
what other work left over; the CPU columns tell what the sweep itself costs.

Per-task overhead: the same sweeps with one trivial case per task (a current source and a
resistor, under a millisecond of work): wall time x workers / tasks, minus the case's own time
(for the pool, less the start-up and shutdown of a pool, measured on a two-case sweep).

With --plant CELLS the script also times one case of a plant of about CELLS cells (60-cell
modules, 20 per string, strings in parallel) in a fresh process and reports its peak memory:
the figures behind the sizing in docs/sweeps.md.

Run: .venv/bin/python benchmarks/sweep_scaling.py [--cases N] [--plant CELLS]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from Orrelum import devices, sweep
from Orrelum.components import CircuitGroup, CurrentSource, Resistor


def shaded_module(irradiance: np.ndarray) -> CircuitGroup:
    return devices.module(irradiance=irradiance)


def trivial(_case: int) -> CircuitGroup:
    return CircuitGroup([CurrentSource(1.0), Resistor(R=1.0)], "parallel")


def maps(count: int, seed: int = 2024) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        irr = np.ones(60)
        shaded = rng.random(60) < 0.2
        irr[shaded] = rng.uniform(0.1, 0.9, int(shaded.sum()))
        out.append(irr)
    return out


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def cpu_here() -> float:
    """CPU seconds of this process and of its reaped children (the pool's workers)."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def cpu_timed(fn, client=None):
    """Wall time, CPU seconds of every process involved, and the result of fn()."""
    workers0 = sum(client.run(time.process_time).values()) if client is not None else 0.0
    cpu0 = cpu_here()
    wall, out = timed(fn)
    cpu = cpu_here() - cpu0
    if client is not None:
        cpu += sum(client.run(time.process_time).values()) - workers0
    return wall, cpu, out


PLANT_SCRIPT = r"""
import json, resource, sys, time
import numpy as np
from Orrelum import devices
from Orrelum.sweep import run_case
cells = int(sys.argv[1])
strings = max(1, round(cells / 1200))
t0 = time.perf_counter()
rng = np.random.default_rng(1)
maps = [[rng.uniform(0.3, 1.0, 60) for _ in range(20)] for _ in range(strings)]
root = devices.array(strings, modules=20, irradiance=maps)
t1 = time.perf_counter()
r = run_case(root, operating_point="mpp", hot_spots=True)
t2 = time.perf_counter()
assert r.ok, r.error
print(json.dumps({"cells": strings * 1200, "components": sum(1 for _ in root.walk()),
                  "build_s": t1 - t0, "case_s": t2 - t1,
                  "peak_rss_MiB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def plant(cells: int) -> dict:
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    out = subprocess.run(
        [sys.executable, "-c", PLANT_SCRIPT, str(cells)],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--overhead-tasks", type=int, default=400)
    parser.add_argument("--plant", type=int, default=0, metavar="CELLS")
    args = parser.parse_args()

    cases = maps(args.cases)
    load_before = os.getloadavg()[0]
    kw = dict(operating_point="mpp", hot_spots=True, progress=False)
    t_serial, c_serial, serial = cpu_timed(lambda: sweep(shaded_module, cases, max_workers=1, **kw))
    t_pool, c_pool, pooled = cpu_timed(lambda: sweep(shaded_module, cases, max_workers=2, **kw))
    assert pooled == serial, "the pool's results differ from the serial ones"

    import distributed

    with (
        distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            dashboard_address=None,
            host="127.0.0.1",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        client.wait_for_workers(2)
        sweep(shaded_module, cases[:8], client=client, **kw)  # warm the workers' imports
        t_dask, c_dask, remote = cpu_timed(
            lambda: sweep(shaded_module, cases, client=client, **kw), client
        )
        assert remote == serial, "the cluster's results differ from the serial ones"
        t_dask1, c_dask1, remote1 = cpu_timed(
            lambda: sweep(shaded_module, cases, client=client, chunksize=1, **kw), client
        )
        assert remote1 == serial
        n = args.overhead_tasks
        tiny_here = sweep(trivial, range(n), max_workers=1, progress=False)
        tiny_case = sum(r.seconds for r in tiny_here) / n
        t_tiny_dask, _ = timed(
            lambda: sweep(trivial, range(n), client=client, chunksize=1, progress=False)
        )
    t_pool_start, _ = timed(
        lambda: sweep(trivial, range(2), max_workers=2, chunksize=1, progress=False)
    )
    t_tiny_pool, _ = timed(
        lambda: sweep(trivial, range(n), max_workers=2, chunksize=1, progress=False)
    )

    print(f"{args.cases} cases, 60-cell module at its maximum power point (refined), hot spots")
    print(
        f"  {'path':<37}{'wall s':>8}{'speed-up':>10}{'wall ms/case':>14}{'CPU ms/case':>13}{'2 free cores':>14}"
    )
    for name, t, cpu, res in (
        ("serial (this process)", t_serial, c_serial, serial),
        ("process pool, 2 workers", t_pool, c_pool, pooled),
        ("LocalCluster 2 workers, auto chunks", t_dask, c_dask, remote),
        ("LocalCluster 2 workers, 1 case/task", t_dask1, c_dask1, remote1),
    ):
        on_worker = 1e3 * sum(r.seconds for r in res) / len(res)
        # What the speed-up would be with both cores free: serial CPU over half the total CPU.
        ideal = c_serial / (cpu / (1 if res is serial else 2))
        print(
            f"  {name:<37}{t:8.2f}{t_serial / t:10.2f}{on_worker:14.2f}{1e3 * cpu / len(res):13.2f}{ideal:14.2f}"
        )
    print(
        f"  (cores this process may use: {len(os.sched_getaffinity(0))}; load average before the run: "
        f"{load_before:.2f}: other work on the machine takes its share of them)"
    )
    print(f"per-task overhead ({n} one-case tasks of {1e6 * tiny_case:.0f} us, 2 workers):")
    print(
        f"  process pool   {1e3 * ((t_tiny_pool - t_pool_start) * 2 / n - tiny_case):7.2f} ms/task  "
        f"(plus the pool's start-up and shutdown: {t_pool_start:.2f} s)"
    )
    print(f"  LocalCluster   {1e3 * (t_tiny_dask * 2 / n - tiny_case):7.2f} ms/task")
    if args.plant:
        p = plant(args.plant)
        print(
            f"plant of {p['cells']} cells ({p['components']} components): build {p['build_s']:.2f} s, "
            f"IV + MPP + refine + hot spots {p['case_s']:.2f} s, peak RSS {p['peak_rss_MiB']:.0f} MiB"
        )


if __name__ == "__main__":
    main()
