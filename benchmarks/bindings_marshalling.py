"""Cost of the Python-facing batch call next to the kernel's own time for the same batch.

For two batches, a batch of 10000 forward diodes (105 points each) and a batch of 1000 parallel
groups of 5 element children (a light source, two diodes, a reverse diode and a shunt), this
times `curvecore.run_multiple_jobs` end to end and then the kernel's batch entry alone, called
through ctypes (the mirror in tests/kernel/abi.py) on records equivalent to the ones the
bindings build: same parameters, same children's views, same capacities. The marshalling cost
is the difference, reported in nanoseconds per job. Each figure is the least CPU time of the
process over several interleaved repeats.

Run: .venv/bin/python benchmarks/bindings_marshalling.py
"""

from __future__ import annotations

import ctypes as C
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "kernel"))
sys.path.insert(0, str(HERE.parent / "tests" / "bindings"))

from abi import IVJobDesc, IVView, c_bool_p, c_double_p, c_int_p, combine_curvetasks_batch  # noqa: E402
from bindings_fakes import batch_layout, diode, group, resistor, source  # noqa: E402

from Orrelum import curvecore as cc  # noqa: E402

# CPU time of this process: other work on a shared machine does not count against a run.
clock = time.process_time


def best_of(fn: Callable[[], object], repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
    return best


def element_row(c) -> list[float]:
    t = c._type_number
    if t == 0:
        return [c.IL] + [0.0] * 7
    if t == 1:
        return [c.cond] + [0.0] * 7
    max_I = 0.2 if c.max_I is None else c.max_I
    return [c.I0, c.n, c.VT, c.V_shift, max_I, 0.0, 0.0, 0.0]


class KernelBatch:
    """The kernel records of one batch, built once, run on their own output buffers."""

    def __init__(self, comps, capacities, super_dense: int) -> None:
        n = len(comps)
        self.n = n
        self.jobs = (IVJobDesc * n)()
        self.params = np.zeros((n, 8))
        self.out_V = np.empty(sum(capacities))
        self.out_I = np.empty(sum(capacities))
        self.out_len = np.zeros(n, dtype=np.int32)
        self.flags = np.zeros(2 * n, dtype=np.uint8)
        self.limits = np.zeros(2 * n, dtype=np.uint8)
        self.slopes = np.zeros(2 * n)
        total_children = sum(len(c.subgroups) for c in comps if c._type_number >= 5)
        self.views = (IVView * max(total_children, 1))()
        self.largest = max(capacities)
        base = 0
        offset = 0
        dp = lambda a, k=0: C.cast(a.ctypes.data + 8 * k, c_double_p)  # noqa: E731
        for i, c in enumerate(comps):
            job = self.jobs[i]
            t = c._type_number
            job.circuit_component_type_number = t
            job.area = 1.0
            job.abs_max_num_points = capacities[i]
            job.circuit_element_parameters = dp(self.params, 8 * i)
            job.out_V = dp(self.out_V, offset)
            job.out_I = dp(self.out_I, offset)
            job.out_len = C.cast(self.out_len.ctypes.data + 4 * i, c_int_p)
            job.out_extrapolation_allowed = C.cast(self.flags.ctypes.data + 2 * i, c_bool_p)
            job.out_has_I_domain_limit = C.cast(self.limits.ctypes.data + 2 * i, c_bool_p)
            job.out_extrapolation_dI_dV = dp(self.slopes, 2 * i)
            offset += capacities[i]
            if t < 5:
                job.connection = -1
                self.params[i] = element_row(c)
                job.max_num_points = super_dense if super_dense > 0 else -1
                continue
            job.connection = 1 if c.connection == "parallel" else 0
            job.max_num_points = -1 if super_dense > 0 else (c.max_num_points or -1)
            job.n_children = len(c.subgroups)
            job.children_IVs = C.cast(
                C.addressof(self.views) + C.sizeof(IVView) * base, C.POINTER(IVView)
            )
            for j, ch in enumerate(c.subgroups):
                v = self.views[base + j]
                v.V, v.I, v.length = dp(ch.IV_V), dp(ch.IV_I), len(ch.IV_V)
                v.type_number = ch._type_number
                v.left_extrapolation_allowed, v.right_extrapolation_allowed = (
                    ch.extrapolation_allowed
                )
                v.extrapolation_dI_dV[0], v.extrapolation_dI_dV[1] = ch.extrapolation_dI_dV
                v.has_lower_I_domain_limit, v.has_upper_I_domain_limit = ch.has_I_domain_limit
                if ch._type_number in (2, 3):
                    for k, x in enumerate((ch.I0, ch.n, ch.VT, ch.V_shift)):
                        v.element_params[k] = x
            base += len(c.subgroups)

    def fresh_outputs(self) -> None:
        """Points the jobs at newly allocated output arrays, as every batch call has."""
        old_V, old_I = self.out_V.ctypes.data, self.out_I.ctypes.data
        self.out_V = np.empty(self.out_V.size)
        self.out_I = np.empty(self.out_I.size)
        for job in self.jobs:
            job.out_V = C.cast(
                C.cast(job.out_V, C.c_void_p).value - old_V + self.out_V.ctypes.data, c_double_p
            )
            job.out_I = C.cast(
                C.cast(job.out_I, C.c_void_p).value - old_I + self.out_I.ctypes.data, c_double_p
            )

    def run(self) -> None:
        ok = combine_curvetasks_batch(
            self.n,
            self.jobs,
            0,
            0,
            0,
            0,
            cc.REFINE_V_HALF_WIDTH,
            cc.MAX_TOLERABLE_RADIANS_CHANGE,
            0,
            0,
            self.largest,
        )
        assert ok


def measure(name: str, comps, super_dense: int, repeats: int) -> None:
    assert cc.run_multiple_jobs(comps, super_dense=super_dense) == 0
    _, _, capacities = batch_layout(comps)
    kernel = KernelBatch(comps, capacities, super_dense)
    kernel.run()
    assert np.array_equal(kernel.out_len, [len(c.IV_V) for c in comps])

    def fresh():
        kernel.fresh_outputs()
        t0 = clock()
        kernel.run()
        return clock() - t0

    # interleaved, so that all three see the same conditions
    total = kernel_time = fresh_time = float("inf")
    for _ in range(repeats):
        total = min(total, best_of(lambda: cc.run_multiple_jobs(comps, super_dense=super_dense), 1))
        kernel_time = min(kernel_time, best_of(kernel.run, 1))
        fresh_time = min(fresh_time, fresh())
    n = len(comps)
    print(f"{name}")
    print(f"  run_multiple_jobs : {total * 1e3:8.2f} ms  {total / n * 1e9:8.0f} ns/job")
    print(
        f"  kernel alone      : {kernel_time * 1e3:8.2f} ms  {kernel_time / n * 1e9:8.0f} ns/job"
        "  (output arrays already in memory)"
    )
    print(
        f"  kernel alone      : {fresh_time * 1e3:8.2f} ms  {fresh_time / n * 1e9:8.0f} ns/job"
        "  (new output arrays, as in every batch call)"
    )
    print(
        f"  marshalling       : {(total - fresh_time) * 1e3:8.2f} ms  "
        f"{(total - fresh_time) / n * 1e9:8.0f} ns/job  (call minus kernel with new outputs)"
    )


def main() -> None:
    diodes = [diode(I0=1e-12 * (1 + k % 7), n=1.0 + 0.1 * (k % 3)) for k in range(10000)]
    measure("10000 forward diodes, 105 points each", diodes, super_dense=0, repeats=40)

    groups = []
    elements = []
    for k in range(1000):
        children = [
            source(5.0 + 0.001 * k),
            diode(I0=1e-12, max_I=6.0),
            diode(I0=1e-8, n=2.0, max_I=6.0),
            diode(I0=1e-6, V_shift=5.0, reverse=True),
            resistor(0.05),
        ]
        elements += children
        groups.append(group(children, connection="parallel", type_number=6, area=1.0))
    for start in range(0, len(elements), 5000):
        assert cc.run_multiple_jobs(elements[start : start + 5000], super_dense=0) == 0
    measure("1000 parallel groups of 5 element children", groups, super_dense=0, repeats=15)


if __name__ == "__main__":
    main()
