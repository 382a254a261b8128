"""CPU time of the host's own work, this build against a baseline build, in one run.

What the Python host does around the kernel: building circuits with the device builders (each
cell form, a CEC module, a circuit file), operating them at the maximum power point with
refinement, the cell table, and an energy run of a few steps on one worker. The baseline is
another installation of Orrelum (make baseline BASELINE=<commit> builds one into
build/venv-baseline). Both interpreters run the same script in fresh processes, alternating;
the figures are CPU milliseconds of the calling thread, best of `--repeats`, and the ratio
this / baseline (1 within noise when the host was only rearranged).

Run: .venv/bin/python benchmarks/host_paths.py --baseline build/venv-baseline/bin/python
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

WORKER = r"""
import json, sys, time, warnings
import numpy as np
warnings.simplefilter("ignore")
import Orrelum
from Orrelum import circuit_file, devices, simulation

repeats, example = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(3)
maps = [rng.uniform(0.4, 1.0, 60) for _ in range(20)]
cec = {"alpha_sc": 0.004539, "a_ref": 2.6373, "I_L_ref": 5.114, "I_o_ref": 8.196e-10,
       "R_s": 0.5, "R_sh_ref": 381.68, "Adjust": 8.7, "N_s": 96, "gamma_r": -0.476}

def string_of(form):
    return lambda: devices.string(20, irradiance=maps, mismatch={"Jsc": 0.03}, seed=1, form=form)

def make(row):
    return devices.string(4, irradiance=row["irradiance"], temperature_C=row["temperature_C"])

weather = [{"time": float(h), "irradiance": 0.3 + 0.05 * h, "temperature_C": 20.0 + h}
           for h in range(6)]

def energy():
    Orrelum.energy_yield(make, weather, max_workers=1, progress=False)

built = {}
cases = {
    "build 20x60 cells, string form": string_of("string"),
    "build 20x60 cells, element form": string_of("element"),
    "build 20x60 cells, tree form": string_of("tree"),
    "build tandem module": lambda: devices.module("TANDEM", irradiance=0.8),
    "read circuit file (10 modules)": lambda: circuit_file.load_circuit(example),
    "operate 20x60 string form": lambda: simulation.operate(built.setdefault(
        "s", string_of("string")()), "mpp", refine=True),
    "cell table 20x60": lambda: simulation.cell_table(built["s"]),
    "energy run, 6 steps x 240 cells": energy,
}
try:
    import pvlib  # noqa: F401
    cases["build CEC module"] = lambda: devices.module_from_cec(cec, effective_irradiance=800.0)
except ImportError:
    pass
best = {}
for _ in range(repeats):
    for key, call in cases.items():
        if key.startswith("operate"):
            built.pop("s", None)
        c0 = time.thread_time()
        try:
            call()
        except Exception as exc:  # an older build without this path: left out of the table
            print(f"{key}: {type(exc).__name__}: {exc}", file=sys.stderr)
            continue
        best[key] = min(best.get(key, float("inf")), time.thread_time() - c0)
print(json.dumps(best))
"""


def measure(python: str, repeats: int) -> dict:
    example = str(ROOT / "examples" / "mismatch_string.toml")
    done = subprocess.run(
        [python, "-c", WORKER, str(repeats), example], capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise SystemExit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--baseline", required=True, help="python of the baseline installation")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2, help="alternating fresh processes per build")
    args = ap.parse_args()

    builds = {"baseline": args.baseline, "this": sys.executable}
    best: dict[str, dict[str, float]] = {}
    for _ in range(args.rounds):
        for label, python in builds.items():
            got = measure(python, args.repeats)
            prev = best.setdefault(label, got)
            for key, value in got.items():
                prev[key] = min(prev.get(key, value), value)
    print(f"# Host paths: CPU ms, best of {args.repeats} x {args.rounds} processes\n")
    print("| path | baseline CPU ms | this CPU ms | this / baseline |")
    print("|---|---|---|---|")
    for key in best["this"]:
        if key not in best["baseline"]:
            continue
        a, b = 1e3 * best["baseline"][key], 1e3 * best["this"][key]
        print(f"| {key} | {a:.1f} | {b:.1f} | {b / a:.2f} |")
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(
        f"\n({time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores,"
        f" load average {load:.1f} at the end)"
    )


if __name__ == "__main__":
    main()
