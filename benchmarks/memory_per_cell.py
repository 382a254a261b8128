"""Resident memory per cell of the mismatched 9600-cell system after its curve,
maximum power point and refinement, and where it goes.

A fresh process builds the system and takes it through the stages; after each,
the growth of its resident set (RSS, /proc/self/statm) over the process before
the tree was built, divided by the cell count. With --trace, another process
also reports Python's traced allocations (tracemalloc) by source line.
Target: at most 8 KiB resident per cell.

Run: python benchmarks/memory_per_cell.py [--cells-per-module 96] [--trace]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

TARGET_KIB = 8.0


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(detailed: bool, trace: bool) -> dict:
    """In this process: build, compute_IV, MPP with refinement; RSS after each stage."""
    import numpy as np  # noqa: F401
    import peer_circuits as pc

    from Orrelum import simulation

    c = [x for x in pc.circuits() if x.name == "system9600_mismatch"][0]
    gc.collect()
    if trace:
        import tracemalloc

        tracemalloc.start(1)
    base = rss_bytes()
    out = {"cells": c.cells}
    if detailed:
        orig = pc.orrelum_module

        def detailed_module(irr, substrings, name="module", detailed=None):
            return orig(irr, substrings, name, detailed=True)

        pc.orrelum_module = detailed_module
    root = pc.orrelum_tree(c)
    gc.collect()
    out["tree"] = rss_bytes() - base
    simulation.compute_IV(root)
    gc.collect()
    out["compute_IV"] = rss_bytes() - base
    simulation.set_operating_point_at_mpp(root, refine=True)
    gc.collect()
    out["mpp_refined"] = rss_bytes() - base
    if trace:
        snap = tracemalloc.take_snapshot()
        stats = snap.statistics("filename")
        out["traced_total"] = sum(s.size for s in stats)
        out["traced_top"] = [
            (str(s.traceback[0]).split("site-packages/")[-1], s.size) for s in stats[:8]
        ]
        out["traced_lines"] = [
            (str(s.traceback[0]).split("site-packages/")[-1], s.size)
            for s in snap.statistics("lineno")[:12]
        ]
        tracemalloc.stop()
    # Arrays behind the curves: the batch arrays they are slices of, counted once.
    seen = {}
    written = 0
    for comp in _walk(root):
        for name in ("IV_V", "IV_I"):
            a = getattr(comp, name, None)
            if a is None:
                continue
            written += a.nbytes
            b = a.base if a.base is not None else a
            seen[id(b)] = b.nbytes
    out["curve_arrays_allocated"] = sum(seen.values())
    out["curve_bytes_written"] = written
    out["components"] = sum(1 for _ in _walk(root))
    return out


def _walk(root):
    stack = [root]
    while stack:
        c = stack.pop()
        yield c
        stack.extend(getattr(c, "subgroups", None) or ())


def run_child(detailed: bool, trace: bool) -> dict:
    cmd = (
        [sys.executable, __file__, "--child"]
        + (["--detailed"] if detailed else [])
        + (["--trace"] if trace else [])
    )
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def render(rows: dict[str, dict]) -> list[str]:
    lines = [
        "## Memory per cell: 10 strings x 10 modules x 96 cells, mismatched",
        "",
        "Resident-set growth of a fresh process over its state before the tree was built, per cell "
        f"(target: at most {TARGET_KIB:g} KiB after compute_IV and set_operating_point_at_mpp with "
        "refinement); curve arrays: the batch arrays behind the curves, allocated (virtual) and "
        "written, per cell.",
        "",
        "| form | components per cell | after the tree KiB | after compute_IV KiB | after MPP, refined KiB | "
        "curve arrays allocated KiB | curves written KiB | target |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for form, r in rows.items():
        n = r["cells"]
        k = lambda b: f"{b / n / 1024:.2f}"  # noqa: E731
        met = "met" if r["mpp_refined"] / n / 1024 <= TARGET_KIB else "not met"
        lines.append(
            f"| {form} | {r['components'] / n:.2f} | {k(r['tree'])} | {k(r['compute_IV'])} | "
            f"{k(r['mpp_refined'])} | {k(r['curve_arrays_allocated'])} | "
            f"{k(r['curve_bytes_written'])} | {met} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument(
        "--detailed", action="store_true", help="also the trees of elements (8 components a cell)"
    )
    ap.add_argument(
        "--trace", action="store_true", help="tracemalloc by file and line (slower, more memory)"
    )
    ap.add_argument("--out", type=Path, default=None)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(measure(args.detailed, args.trace)))
        return 0
    rows = {"cell elements": run_child(False, False)}
    if args.detailed:
        rows["trees of elements"] = run_child(True, False)
    if args.trace:
        t = run_child(False, True)
        print("traced per cell:", round(t["traced_total"] / t["cells"]), "B")
        for f, s in t["traced_lines"]:
            print(f"  {s / t['cells']:8.0f} B/cell  {f}")
    lines = render(rows)
    print("\n".join(lines))
    if args.out:
        args.out.write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
