"""The uniform 9600-cell system as each tool's user builds it, side by side in one process.

Orrelum: `devices.array(10, modules=10, cells_per_substring=32, substrings=3)` and
`compute_IV` (end to end: the tree built and its curve computed). PVMismatch:
`PVsystem(numberStrs=10, numberMods=10)` (its default 96-cell module with three bypass
diodes; building it computes every curve, its whole job). Best of --repeats each, alternating.

Target: Orrelum end to end in at most half of PVMismatch's time.

Run (in the peers' venv): python benchmarks/uniform_system.py [--repeats 7] [--out FILE]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

TARGET = 0.5


def orrelum() -> float:
    from Orrelum import devices, simulation

    t = time.perf_counter()
    root = devices.array(10, modules=10, cells_per_substring=32, substrings=3)
    simulation.compute_IV(root)
    return time.perf_counter() - t


def pvmismatch() -> float:
    from pvmismatch.pvmismatch_lib import pvsystem

    t = time.perf_counter()
    pvsystem.PVsystem(numberStrs=10, numberMods=10)
    return time.perf_counter() - t


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--out", type=Path, default=None)
    args = ap.parse_args(argv)
    a, b = [], []
    for _ in range(args.repeats):
        a.append(orrelum())
        b.append(pvmismatch())
    ratio = min(a) / min(b)
    text = "\n".join([
        "## The uniform 9600-cell system as each tool's user builds it",
        "",
        "| Orrelum end to end | PVMismatch | Orrelum / PVMismatch | target |",
        "|---|---|---|---|",
        f"| {min(a) * 1e3:.1f} ms | {min(b) * 1e3:.1f} ms | {ratio:.2f} | "
        f"{'met' if ratio <= TARGET else 'not met'} (<= {TARGET:g}) |",
        "",
    ])  # fmt: skip
    print(text)
    if args.out is not None:
        args.out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
