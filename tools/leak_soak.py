"""Soak test: thousands of IV and operating-point passes over one module.

Each pass forgets every curve, recomputes them all (run_IV), sets an operating point and, every
tenth pass, refines around it. Resident memory and the number of live Python objects are sampled
along the way; a leak of even one small object per pass shows as a steady climb.

    python tools/leak_soak.py                 # 10000 passes over a 60-cell module
    python tools/leak_soak.py --passes 2000 --cells 10 --substrings 2
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

from Orrelum import devices
from Orrelum.curvetasks import IV_Job_Heap


def soak_circuit(cells_per_substring: int = 20, substrings: int = 3):
    """A module with three cells partly shaded, so bypass diodes and reverse bias both occur."""
    n = cells_per_substring * substrings
    irradiance = [1.0] * n
    for k, level in ((0, 0.2), (n // 2, 0.6), (n - 1, 0.4)):
        irradiance[k] = level
    return devices.module(
        cells_per_substring=cells_per_substring, substrings=substrings, irradiance=irradiance
    )


def one_pass(heap: IV_Job_Heap, k: int) -> None:
    """Forget all curves, recompute them, set an operating point, refine now and then."""
    for c in heap.components:
        c.IV_V = None
    if not heap.run_IV():
        raise RuntimeError("IV pass failed")
    root = heap.components[0]
    V = root.IV_V
    heap.set_operating_point(V=float(V[0] + (V[-1] - V[0]) * (0.3 + 0.4 * ((k * 37) % 100) / 100)))
    if k % 10 == 0:
        heap.refine_IV()
    if k % 10 == 5:
        heap.set_operating_point(I=float(root.IV_I[len(root.IV_I) // 3]))


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def live_objects() -> int:
    return len(gc.get_objects())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--passes", type=int, default=10_000)
    parser.add_argument("--cells", type=int, default=20, help="cells per substring (default 20)")
    parser.add_argument("--substrings", type=int, default=3)
    parser.add_argument("--samples", type=int, default=10)
    args = parser.parse_args(argv)

    root = soak_circuit(args.cells, args.substrings)
    heap = IV_Job_Heap(root)
    warm = max(args.passes // 20, 10)
    for k in range(warm):
        one_pass(heap, k)
    gc.collect()
    print(f"{len(heap.components)} components; {warm} warm-up passes, then {args.passes} measured")
    print(f"{'pass':>7} {'RSS MiB':>9} {'live objects':>13} {'s/pass':>8}")
    rss = [resident_bytes()]
    objs = [live_objects()]
    print(f"{0:7d} {rss[0] / 2**20:9.2f} {objs[0]:13d}")
    step = max(args.passes // args.samples, 1)
    start = time.perf_counter()
    last = start
    for k in range(1, args.passes + 1):
        one_pass(heap, k)
        if k % step == 0 or k == args.passes:
            gc.collect()
            rss.append(resident_bytes())
            objs.append(live_objects())
            now = time.perf_counter()
            print(
                f"{k:7d} {rss[-1] / 2**20:9.2f} {objs[-1]:13d} {(now - last) / step:8.4f}",
                flush=True,
            )
            last = now
    print(
        f"RSS change {(rss[-1] - rss[0]) / 2**20:+.2f} MiB (largest {(max(rss) - rss[0]) / 2**20:+.2f} MiB), "
        f"live objects change {objs[-1] - objs[0]:+d}, over {args.passes} passes in "
        f"{time.perf_counter() - start:.0f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
