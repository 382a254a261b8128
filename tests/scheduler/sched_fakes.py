"""Fake components, a recording stand-in for the kernel bindings and other test doubles for the
scheduler's tests.

The fakes carry only the attributes of the host component protocol, so the scheduler's tests
do not depend on the host's own classes.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from Orrelum import curvetasks

IV_Job_Heap = curvetasks.IV_Job_Heap

GROUP_SERIES = "series"
GROUP_PARALLEL = "parallel"


class FakeComponent:
    """A component with the attributes that the scheduler reads and writes."""

    def __init__(
        self,
        name: str,
        type_number: Any = 0,
        subgroups: Iterable | None = None,
        connection: str | None = None,
        area: Any = None,
    ) -> None:
        self.name = name
        self._type_number = type_number
        self.subgroups = list(subgroups) if subgroups is not None else []
        self.connection = connection
        self.area = area
        self.parent = None
        self.max_num_points = None
        self.IV_V = None
        self.IV_I = None
        self.operating_point = None
        self.bottom_up_operating_point = None
        self.refined_IV = False
        for child in self.subgroups:
            child.parent = self

    def __repr__(self) -> str:
        return f"<{self.name}>"


class HostComputed(FakeComponent):
    """A type -1 component: the host computes its curve and operating point itself."""

    def __init__(self, name: str, slope: float = 2.0) -> None:
        super().__init__(name, type_number=-1)
        self.slope = slope
        self.calls: list[tuple] = []

    def get_V_range(self) -> np.ndarray:
        self.calls.append(("get_V_range",))
        return np.linspace(-1.0, 1.0, 5)

    def calc_I(self, V: np.ndarray) -> np.ndarray:
        self.calls.append(("calc_I", V))
        return self.slope * np.asarray(V)

    def set_operating_point(self, V: Any = None, I: Any = None) -> str:
        self.calls.append(("set_operating_point", V, I))
        return "ignored"


def leaf(name: str, type_number: Any = 0) -> FakeComponent:
    return FakeComponent(name, type_number)


def group(
    name: str,
    children: Iterable,
    connection: str = GROUP_SERIES,
    type_number: Any = 5,
    area: Any = None,
) -> FakeComponent:
    return FakeComponent(name, type_number, children, connection, area)


def tree_RAB() -> dict[str, FakeComponent]:
    """R with subgroups A (a group of leaves A1, A2) and B (a leaf)."""
    A1, A2, B = leaf("A1"), leaf("A2"), leaf("B")
    A = group("A", [A1, A2])
    R = group("R", [A, B])
    return dict(R=R, A=A, B=B, A1=A1, A2=A2)


def tree_seven() -> dict[str, FakeComponent]:
    """R with A (leaves A1, A2), B (a leaf) and C (one leaf C1): seven entries."""
    A1, A2, B, C1 = leaf("A1"), leaf("A2"), leaf("B"), leaf("C1")
    A = group("A", [A1, A2])
    C = group("C", [C1], connection=GROUP_PARALLEL)
    R = group("R", [A, B, C])
    return dict(R=R, A=A, B=B, C=C, A1=A1, A2=A2, C1=C1)


def names_of(batch: Iterable | None) -> list[str]:
    return [] if batch is None else [c.name for c in batch]


def drain(heap: IV_Job_Heap, **kwargs: Any) -> list[list[str]]:
    """The names of the batches of one direction, from the present cursor to the end of the pass.

    Each call moves the cursor by at least one entry, so len(components) + 1 calls exhaust any
    pass; the trailing empty batches of the finished pass are dropped, empty batches inside the
    pass (entries only passed over) are kept.
    """
    batches = [
        names_of(heap.get_runnable_curvetasks(**kwargs)) for _ in range(len(heap.components) + 1)
    ]
    while batches and batches[-1] == []:
        batches.pop()
    return batches


class FakeCurvecore:
    """Stand-in for Orrelum.curvecore that records every call.

    `run_multiple_jobs` gives each listed component a small straight-line curve whose slope
    encodes the interpolation method (so passes can be told apart) and returns the next status of
    `statuses` (0 when exhausted). `run_multiple_operating_points` completes each operating point
    from the component's curve and hands the shared quantity to its subgroups, following the
    bindings' contract.
    """

    def __init__(self, statuses: Iterable[Any] = ()) -> None:
        self.jobs_calls: list[tuple[list[str], dict]] = []
        self.op_calls: list[tuple[list[str], dict]] = []
        self.op_snapshots: list[list[Any]] = []
        self._statuses = iter(statuses)
        self.on_jobs: Callable[[list], None] | None = None

    def run_multiple_jobs(self, components, **kwargs):
        self.jobs_calls.append((names_of(components), dict(kwargs)))
        if self.on_jobs is not None:
            self.on_jobs(components)
        status = next(self._statuses, 0)
        if status in (1, 2):
            return status
        method = kwargs.get("interp_method", 0)
        for c in components:
            V = np.linspace(-1.0, 1.0, 3)
            c.IV_V = V
            c.IV_I = (1.0 + int(method)) * V
        return status

    def run_multiple_operating_points(self, components, parallel=False):
        self.op_calls.append((names_of(components), {"parallel": parallel}))
        self.op_snapshots.append([list(c.operating_point) for c in components])
        for c in components:
            op = c.operating_point
            if op[0] is not None:
                op[1] = float(np.interp(op[0], c.IV_V, c.IV_I))
            else:
                op[0] = float(np.interp(op[1], c.IV_I, c.IV_V))
            if c._type_number >= 5:
                current = op[1] / c.area if c._type_number == 6 else op[1]
                for child in c.subgroups:
                    child.operating_point = (
                        [None, current] if c.connection == "series" else [op[0], None]
                    )


class RecordedBar:
    """A tqdm stand-in that records its use."""

    instances: list[RecordedBar] = []

    def __init__(self, total: int | None = None, desc: str | None = None) -> None:
        self.total = total
        self.desc = desc
        self.updates: list[int] = []
        self.closed = 0
        RecordedBar.instances.append(self)

    def update(self, n: int) -> None:
        self.updates.append(n)

    def close(self) -> None:
        self.closed += 1


class FakeClock:
    """time stand-in whose perf_counter advances by `step` seconds per reading."""

    def __init__(self, start: float = 100.0, step: float = 0.25) -> None:
        self._values = itertools.count()
        self.start = start
        self.step = step

    def perf_counter(self) -> float:
        return self.start + self.step * next(self._values)


def wide_tree(n_leaves: int, with_curves: bool = True) -> FakeComponent:
    """A root group over `n_leaves` leaves: n_leaves + 1 entries."""
    leaves = [FakeComponent("L", 0) for _ in range(n_leaves)]
    if with_curves:
        V = np.zeros(2)
        for c in leaves:
            c.IV_V = V
    return group("root", leaves)


# ---- fixtures (imported by the test modules) -------------------------------------------------
import pytest  # noqa: E402


@pytest.fixture
def settings(monkeypatch) -> dict:
    """The scheduler's settings mapping, replaced by a plain dict."""
    mapping = {"_PARALLEL_MODE": False, "_SUPER_DENSE": 0}
    monkeypatch.setattr(curvetasks, "solver_env_variables", mapping)
    return mapping


@pytest.fixture
def kernel(monkeypatch, settings) -> FakeCurvecore:
    """The kernel bindings replaced by a recording fake."""
    fake = FakeCurvecore()
    monkeypatch.setattr(curvetasks, "curvecore", fake)
    return fake


@pytest.fixture
def bars(monkeypatch) -> list:
    """tqdm replaced by RecordedBar; the list of bars created."""
    RecordedBar.instances = []
    monkeypatch.setattr(curvetasks, "tqdm", RecordedBar)
    return RecordedBar.instances


@pytest.fixture
def clock(monkeypatch) -> FakeClock:
    """time replaced by a clock that advances 0.25 s per reading."""
    fake = FakeClock()
    monkeypatch.setattr(curvetasks, "time", fake)
    return fake
