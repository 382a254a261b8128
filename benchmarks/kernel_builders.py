"""Cost of the grid-based element builders, in nanoseconds per output point.

Calls the kernel's C exports through ctypes (the mirror in tests/kernel/abi.py)
on the forward-diode builder and the intrinsic-silicon builder, at the default
density (105 points) and at the dense budget the bindings use by default
(10005 points). Each figure is the best of several repeats of a timed loop;
the per-call ctypes overhead (about a microsecond) is included, so the small
grids overstate the kernel's own cost.

Run: .venv/bin/python benchmarks/kernel_builders.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "kernel"))

from abi import (  # noqa: E402
    build_diode_iv,
    build_Si_intrinsic_diode_iv,
    curvecore_set_bandgap_table,
    curvecore_set_q,
    dptr,
    f64,
    iptr,
)


def narrowing_table() -> tuple[np.ndarray, np.ndarray]:
    """A table of the real one's size: 5 points per decade, 1e10 to 1e20 cm^-3;
    values follow the rise of Schenk's narrowing with injection (volts)."""
    x = np.logspace(10, 20, 51)
    y = 1.4e-3 + 0.11 * (x / 1e20) ** 0.33
    return x, y


def time_per_point(call, n_points: int, min_seconds: float = 0.2, repeats: int = 5) -> float:
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            call()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / repeats:
            break
        loops *= 2
    best = elapsed
    for _ in range(repeats - 1):
        start = time.perf_counter()
        for _ in range(loops):
            call()
        best = min(best, time.perf_counter() - start)
    return best / loops / n_points * 1e9


def main() -> None:
    curvecore_set_q(1.602176634e-19)
    x, y = narrowing_table()
    curvecore_set_bandgap_table(dptr(x), dptr(y), x.size)

    diode_params = f64([1e-12, 1.0, 0.025852, 0.0, 0.2, 0.0, 0.0, 0.0])
    silicon_params = f64([1.5e16, 1.0, 0.025852, 0.015, 0.2, 9.65e9, 0.0, 0.0])

    print(f"{'builder':<28}{'budget':>8}{'points':>8}{'ns/point':>11}")
    for budget in (0, 10000):
        capacity = int(max(100, budget) / 0.2 * 0.2 + 6.999999)
        out_V, out_I = np.empty(capacity), np.empty(capacity)
        scratch = [np.empty(capacity) for _ in range(3)]
        out_len = np.zeros(1, dtype=np.int32)
        pV, pI, pl = dptr(out_V), dptr(out_I), iptr(out_len)
        pd, pb, pp = (dptr(s) for s in scratch)
        pdiode, psilicon = dptr(diode_params), dptr(silicon_params)

        def diode() -> None:
            build_diode_iv(pdiode, budget, pV, pI, pl, False)

        def silicon() -> None:
            build_Si_intrinsic_diode_iv(psilicon, budget, pV, pI, pl, pd, pb, pp)

        for name, call in (("forward diode", diode), ("intrinsic-silicon diode", silicon)):
            call()
            n = int(out_len[0])
            print(f"{name:<28}{budget:>8}{n:>8}{time_per_point(call, n):>11.1f}")


if __name__ == "__main__":
    main()
