"""Scaling of the job scheduler (IV_Job_Heap) with the size of the component tree.

Trees of about 1e3, 1e4, 1e5 and 1e6 components: balanced, ten subgroups per group, groups
alternating parallel (lowest level) and series, leaves alternating current sources and resistors
(the cheapest elements: one and two curve points). For each tree:

- build: the breadth-first flattening (the heap's own "build" timer), per entry;
- run_IV: a full bottom-up pass, split into the time spent inside curvecore.run_multiple_jobs
  (marshalling plus kernel, measured by wrapping the function) and the rest (selection, batch
  lists, dispatch, progress bar): the scheduling cost;
- set_operating_point: a full top-down pass, split the same way around
  curvecore.run_multiple_operating_points;
- walk: a forward and a backward selection pass alone over a computed tree (every entry is
  passed over, nothing goes to the kernel): the bare per-entry cost of the selection, warm;
- py touch: a plain Python loop reading one attribute of every entry, for reference: the
  floor of any per-entry work on the component objects. Growth in this column from 1e5
  entries on is the memory hierarchy (a million scattered objects), not the scheduler.

Figures are nanoseconds per entry, best of `repeats` runs (one run for the largest tree).
Flat columns mean linear scaling. Above 100000 entries the passes draw a progress bar on stderr.

Run: .venv/bin/python benchmarks/scheduler_scaling.py [max_exponent]
"""

from __future__ import annotations

import gc
import sys
import time

from Orrelum import curvecore, curvetasks

VT = 0.02569


class Element:
    """A leaf with the attributes the bindings read; constants live on the class."""

    __slots__ = (
        "parent",
        "IV_V",
        "IV_I",
        "extrapolation_allowed",
        "extrapolation_dI_dV",
        "has_I_domain_limit",
        "operating_point",
        "bottom_up_operating_point",
        "normalized_operating_point",
    )
    connection = None
    area = None
    max_num_points = None
    max_I = None
    IL = 0.04
    cond = 1.0
    I0, n, V_shift = 0.0, 1.0, 0.0
    VT = VT
    base_doping = base_thickness = ni = 0.0
    base_type = "p"
    num_circuit_elements = 1
    photon_coupling_diodes = None
    subgroups = ()

    def __init__(self) -> None:
        self.parent = None
        self.IV_V = self.IV_I = None
        self.extrapolation_allowed = [False, False]
        self.extrapolation_dI_dV = [0.0, 0.0]
        self.has_I_domain_limit = [False, False]
        self.operating_point = None
        self.bottom_up_operating_point = None
        self.normalized_operating_point = None


class CurrentSource(Element):
    __slots__ = ()
    _type_number = 0


class Resistor(Element):
    __slots__ = ()
    _type_number = 1


class Group(Element):
    __slots__ = ("subgroups", "connection", "num_circuit_elements")
    _type_number = 5

    def __init__(self, children: list, connection: str) -> None:
        super().__init__()
        self.subgroups = children
        self.connection = connection
        self.num_circuit_elements = sum(c.num_circuit_elements for c in children)
        for c in children:
            c.parent = self


def balanced_tree(depth: int, fanout: int = 10) -> Group:
    """depth levels of groups above the leaves: (fanout**(depth+1) - 1) / (fanout - 1) nodes."""
    level: list = [CurrentSource() if k % 2 == 0 else Resistor() for k in range(fanout**depth)]
    connection = "parallel"
    while len(level) > 1:
        level = [Group(level[k : k + fanout], connection) for k in range(0, len(level), fanout)]
        connection = "series" if connection == "parallel" else "parallel"
    return level[0]


class TimedKernel:
    """Proxy for Orrelum.curvecore that times its two batch functions."""

    def __init__(self) -> None:
        self.jobs_time = self.op_time = 0.0
        self.jobs_calls = self.op_calls = 0

    def run_multiple_jobs(self, components, **kwargs):
        t = time.perf_counter()
        status = curvecore.run_multiple_jobs(components, **kwargs)
        self.jobs_time += time.perf_counter() - t
        self.jobs_calls += 1
        return status

    def run_multiple_operating_points(self, components, parallel=False):
        t = time.perf_counter()
        result = curvecore.run_multiple_operating_points(components, parallel=parallel)
        self.op_time += time.perf_counter() - t
        self.op_calls += 1
        return result


def measure(depth: int) -> dict:
    root = balanced_tree(depth)
    gc.collect()
    gc.disable()  # the collector's periodic sweeps over a million objects would blur the figures
    try:
        heap = curvetasks.IV_Job_Heap(root)
        n = len(heap.components)
        proxy = TimedKernel()
        curvetasks.curvecore = proxy
        try:
            t = time.perf_counter()
            assert heap.run_IV() is True
            iv_total = time.perf_counter() - t
            t = time.perf_counter()
            heap.set_operating_point(V=0.01)
            op_total = time.perf_counter() - t
        finally:
            curvetasks.curvecore = curvecore

        # Selection alone: every entry has a curve, so a forward pass only passes them over.
        forward_walk = backward_walk = touch = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            heap.reset()
            while heap.get_runnable_curvetasks():
                pass
            forward_walk = min(forward_walk, time.perf_counter() - t)
            t = time.perf_counter()
            heap.reset(False)
            while heap.get_runnable_curvetasks(forward=False):
                pass
            backward_walk = min(backward_walk, time.perf_counter() - t)
            # Reference floor: a Python loop that reads one attribute of every entry.
            t = time.perf_counter()
            for c in heap.components:
                _ = c.IV_V
            touch = min(touch, time.perf_counter() - t)
    finally:
        gc.enable()

    ns = 1e9 / n
    return dict(
        n=n,
        build=heap.timers["build"] * ns,
        iv_kernel=proxy.jobs_time * ns,
        iv_sched=(iv_total - proxy.jobs_time) * ns,
        iv_batches=proxy.jobs_calls,
        op_kernel=proxy.op_time * ns,
        op_sched=(op_total - proxy.op_time) * ns,
        op_batches=proxy.op_calls,
        walk_fwd=forward_walk * ns,
        walk_bwd=backward_walk * ns,
        touch=touch * ns,
    )


def main() -> None:
    max_exponent = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    columns = [
        ("n", "entries", "{:>9d}"),
        ("build", "build", "{:>7.0f}"),
        ("iv_kernel", "IV kern", "{:>8.0f}"),
        ("iv_sched", "IV sched", "{:>9.0f}"),
        ("iv_batches", "batches", "{:>7d}"),
        ("op_kernel", "OP kern", "{:>8.0f}"),
        ("op_sched", "OP sched", "{:>9.0f}"),
        ("op_batches", "batches", "{:>7d}"),
        ("walk_fwd", "walk fw", "{:>8.0f}"),
        ("walk_bwd", "walk bw", "{:>8.0f}"),
        ("touch", "py touch", "{:>8.0f}"),
    ]
    print("nanoseconds per entry (best of the repeats); kern = inside the bindings' call")
    print(
        " ".join(
            f"{title:>{len(fmt.format(0) if 'd' in fmt else fmt.format(0.0))}}"
            for _, title, fmt in columns
        )
    )
    for depth in range(3, max_exponent + 1):
        repeats = 5 if depth <= 4 else (2 if depth == 5 else 1)
        runs = [measure(depth) for _ in range(repeats)]
        best = {k: min(r[k] for r in runs) for k in runs[0]}
        for k in ("n", "iv_batches", "op_batches"):
            best[k] = runs[0][k]
        print(" ".join(fmt.format(best[key]) for key, _, fmt in columns), flush=True)


if __name__ == "__main__":
    main()
