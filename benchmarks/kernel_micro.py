"""Micro-benchmarks of single kernel routines, called through the C ABI.

Run from the repository root after `make build`:

    .venv/bin/python benchmarks/kernel_micro.py                 # every section
    .venv/bin/python benchmarks/kernel_micro.py interp merge    # chosen sections
    .venv/bin/python benchmarks/kernel_micro.py --quick         # shorter timing budget

Figures are nanoseconds per output point, best of several repeats, including
the ctypes call (its fixed cost per call is printed first so that small sizes
can be read against it). Each section is one function registered in SECTIONS;
add a section by writing a function that takes the Timer and prints its table.
"""

from __future__ import annotations

import argparse
import ctypes as C
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "kernel"))

from abi import dptr, f64, interp_monotonic_inc, make_view, merge_children_kway_ptr, view_array  # noqa: E402


class Timer:
    """Best-of-repeats wall-clock time of a callable, in nanoseconds per call."""

    def __init__(self, budget_s: float = 0.2, repeats: int = 5) -> None:
        self.budget_s = budget_s
        self.repeats = repeats

    def per_call_ns(self, fn: Callable[[], None]) -> float:
        fn()  # warm caches and lazy bindings
        loops = 1
        while True:  # enough calls per repeat to fill the budget
            t0 = time.perf_counter_ns()
            for _ in range(loops):
                fn()
            elapsed = time.perf_counter_ns() - t0
            if elapsed >= self.budget_s * 1e9 / self.repeats or loops >= 1 << 20:
                break
            loops *= 2
        best = elapsed / loops
        for _ in range(self.repeats - 1):
            t0 = time.perf_counter_ns()
            for _ in range(loops):
                fn()
            best = min(best, (time.perf_counter_ns() - t0) / loops)
        return best


def _table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(header)]
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    for r in rows:
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))
    print()


def section_call_overhead(timer: Timer) -> None:
    """Fixed cost of one ctypes call into the kernel (a call that returns at once)."""
    x = f64([0.0, 1.0])
    px = dptr(x)
    ns = timer.per_call_ns(lambda: interp_monotonic_inc(px, px, 0, px, 0, px, False, 0, 0.0, 0.0))
    print(f"== ctypes call overhead: {ns:.0f} ns per call\n")


def section_interp(timer: Timer) -> None:
    """interp_monotonic_inc, the four methods, table length n and query count m."""
    rng = np.random.default_rng(7)
    sizes = [100, 1000, 10000]
    methods = {0: "linear", 1: "smooth", 2: "upper", 3: "lower"}
    rows = []
    for n in sizes:
        # a diode-like table: voltage against log-spaced current
        x = f64(np.sort(rng.uniform(0.0, 1.0, n)))
        x[0], x[-1] = 0.0, 1.0
        y = f64(np.expm1(x / 0.05))
        for m in sizes:
            xq = f64(np.sort(rng.uniform(-0.05, 1.05, m)))  # a few queries beyond each end
            yq = np.zeros(m)
            px, py, pq, pyq = dptr(x), dptr(y), dptr(xq), dptr(yq)
            row = [str(n), str(m)]
            for method in methods:
                ns = timer.per_call_ns(
                    lambda: interp_monotonic_inc(px, py, n, pq, m, pyq, True, method, -1.0, -1.0)
                )
                row.append(f"{ns / m:.2f}")
            rows.append(row)
    print("== interp_monotonic_inc, additive, ns per query")
    _table(["n", "m", *methods.values()], rows)


def section_merge(timer: Timer) -> None:
    """merge_children_kway_ptr over k children of equal length."""
    rng = np.random.default_rng(11)
    rows = []
    for k in (2, 10, 100):
        for length in (100, 1000, 10000):
            keep: list = []
            views = [
                make_view(
                    np.sort(rng.normal(size=length)), np.sort(rng.normal(size=length)), keep=keep
                )
                for _ in range(k)
            ]
            arr = view_array(views)
            total = k * length
            out = np.empty(total)
            pout = dptr(out)
            out_len = C.c_int()
            ref = C.byref(out_len)
            ns_I = timer.per_call_ns(lambda: merge_children_kway_ptr(arr, 1, k, pout, ref, total))
            assert out_len.value == total
            # a capacity of half the union stops the merge halfway
            half = total // 2
            ns_half = timer.per_call_ns(lambda: merge_children_kway_ptr(arr, 0, k, pout, ref, half))
            rows.append(
                [str(k), str(length), str(total), f"{ns_I / total:.2f}", f"{ns_half / half:.2f}"]
            )
    print("== merge_children_kway_ptr, ns per output value")
    _table(["k", "points/child", "union", "full", "capacity=union/2"], rows)


SECTIONS: dict[str, Callable[[Timer], None]] = {
    "overhead": section_call_overhead,
    "interp": section_interp,
    "merge": section_merge,
}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "sections", nargs="*", choices=[[], *SECTIONS], help="sections to run (default: all)"
    )
    parser.add_argument(
        "--quick", action="store_true", help="shorter timing budget per measurement"
    )
    args = parser.parse_args(argv)
    timer = Timer(budget_s=0.05 if args.quick else 0.2, repeats=3 if args.quick else 5)
    for name in args.sections or SECTIONS:
        SECTIONS[name](timer)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
