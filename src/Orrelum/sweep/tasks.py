"""Cases into tasks: tagging, chunking, the deadline, and the body of every task.

A task is a chunk of cases (``(index, tag, case)`` triples); :func:`run_chunk` is what a pool
worker or a Dask worker runs for it.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from .cases import Options, evaluate
from .progress import heap_bars_silenced
from .results import CaseResult

__all__ = ["Arrivals", "Item", "chunks", "items", "remaining", "run_chunk", "set_case_marks"]

#: One case as it travels in a task: its index in the sweep, its tag and the case itself.
Item = tuple[int, Any, Any]


def items(cases: Iterable[Any] | Mapping[Any, Any], key: Callable[[Any], Any] | None) -> list[Item]:
    """The cases as ``(index, tag, case)``: tagged by the mapping's keys, by ``key(case)``, or by the index."""
    if isinstance(cases, Mapping):
        if key is not None:
            raise TypeError("cases given as a mapping are tagged by its keys: drop key=")
        return [(k, tag, case) for k, (tag, case) in enumerate(cases.items())]
    if isinstance(cases, (str, bytes)):
        raise TypeError("cases must be a sequence of cases, not a string")
    return [(k, k if key is None else key(case), case) for k, case in enumerate(cases)]


def chunks(items: list[Item], workers: int, chunksize: int | None) -> list[list[Item]]:
    """The tasks: by default about eight per worker, at most 64 cases each."""
    if chunksize is None:
        chunksize = max(1, min(64, math.ceil(len(items) / (8 * max(1, workers)))))
    return [items[k : k + chunksize] for k in range(0, len(items), chunksize)]


def remaining(deadline: float | None) -> float | None:
    """Seconds left before ``deadline`` (a ``time.monotonic()`` value); TimeoutError when none are."""
    if deadline is None:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the sweep did not finish within its timeout")
    return left


class Arrivals:
    """Where finished cases go in the caller, in whatever order they finish: the results by
    index, the progress bar, and ``sink`` (the checkpoint), which is handed every batch as it
    arrives."""

    def __init__(
        self, progress: Any, sink: Callable[[list[CaseResult]], None] | None = None
    ) -> None:
        self.results: dict[int, CaseResult] = {}
        self.progress = progress
        self.sink = sink

    def add(self, out: list[CaseResult]) -> None:
        for r in out:
            self.results[r.index] = r
        if self.sink is not None and out:
            self.sink(out)
        self.progress.update(len(out))


_MARKS = None  # a pool worker's view of the shared case marks (see local.py)


def set_case_marks(marks: Any) -> None:
    """Give this process the pool's shared marks: one byte per case, 0 not started, 1 running, 2 done."""
    global _MARKS
    _MARKS = marks


def run_chunk(
    make_circuit: Callable[[Any], Any] | None, options: Options, chunk: list[Item]
) -> list[CaseResult]:
    """The body of a task: every case of the chunk, in order, each marked while it runs."""
    marks = _MARKS
    out = []
    with heap_bars_silenced():
        for index, key, case in chunk:
            if marks is not None:
                marks[index] = 1
            out.append(evaluate(make_circuit, options, index, key, case))
            if marks is not None:
                marks[index] = 2
    return out
