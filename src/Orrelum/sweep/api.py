"""The sweep itself: check the arguments, tag the cases, and hand them to where they run."""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from . import cluster, local, tasks
from .cases import make_options
from .progress import PROGRESS_MIN_CASES
from .results import CaseResult

__all__ = ["sweep"]


def sweep(
    make_circuit: Callable[[Any], Any] | None,
    cases: Iterable[Any] | Mapping[Any, Any],
    *,
    client: Any = None,
    operating_point: Any = None,
    refine: bool = True,
    curves: bool = False,
    hot_spots: bool = False,
    top: int = 5,
    measure: Callable[[Any], Any] | None = None,
    key: Callable[[Any], Any] | None = None,
    max_workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
    timeout: float | None = None,
    retries: int = 0,
    reuse: bool = True,
) -> list[CaseResult]:
    """Run every case and return one :class:`CaseResult` per case, in case order.

    Parameters
    ----------
    make_circuit : callable or None
        ``make_circuit(case)`` returns the root of the case's circuit. It is
        sent to the workers, so it must pickle: a function defined at the top
        level of a module (or a ``functools.partial`` of one), not a lambda or
        a nested function (a Dask cluster also takes those, through
        cloudpickle). None: every case already is a circuit root.
    cases : iterable or mapping
        The cases; with a mapping, its keys tag the results and its values are
        the cases. Cases travel to the workers, so they must pickle too.
    client : None, dask.distributed.Client or str
        None runs on a local process pool; a client, or the address of a
        scheduler, runs on that Dask cluster (the optional extra ``dist``).
    operating_point : str, tuple or None
        ``"mpp"``: operate each circuit at its maximum power point;
        ``("V", volts)``: at a terminal voltage; ``("I", amperes)``: at a
        terminal current given as delivered (positive for a generator), as in
        circuit files. None: the curve and its figures of merit only.
    refine : bool
        With an operating point, refine the curves around it (the figures of
        merit are then those of the refined curve).
    curves : bool
        Return each root curve (``CaseResult.curve``).
    hot_spots : bool
        Return a :class:`HotSpotSummary` (needs an operating point), listing
        the ``top`` hottest cells.
    measure : callable, optional
        ``measure(root)``, called on the worker once the case's circuit has
        its curves and operating point, returns anything small that pickles;
        it comes back as ``CaseResult.measured`` (the circuit itself stays on
        the worker). It must pickle like ``make_circuit``; an exception it
        raises is the case's error.
    key : callable, optional
        ``key(case)``, evaluated here, tags each result (default: the index,
        or the mapping's key).
    max_workers : int, optional
        Size of the local pool (default: the number of cores); 1 runs the
        cases in this process. Ignored with a client.
    chunksize : int, optional
        Cases per task (default: enough for about eight tasks per worker, at
        most 64): larger chunks spread the per-task cost, smaller ones balance
        uneven cases.
    progress : bool, optional
        Show a progress bar; by default one is shown on a terminal for sweeps
        of at least ``PROGRESS_MIN_CASES`` cases.
    timeout : float, optional
        Seconds for the whole sweep; past it the outstanding tasks are
        cancelled and ``TimeoutError`` is raised.
    retries : int
        Dask only: how often a task that raised is run again (a case's own
        faults are caught inside the task; this covers, for example, a task
        that could not be unpickled on a worker). Tasks of lost workers are
        rerun by Dask in any case.
    reuse : bool
        A case whose circuit is identical to one computed before on the same
        worker (the same hour twice, the same shading: every parameter, name
        and connection equal) takes that case's result instead of being
        computed again; False computes every case.
    """
    options = make_options(operating_point, refine, curves, hot_spots, top, measure, reuse)
    items = tasks.items(cases, key)
    if not items:
        return []
    for name, value in (("max_workers", max_workers), ("chunksize", chunksize)):
        if value is not None and (
            isinstance(value, bool) or not isinstance(value, int) or value < 1
        ):
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    show = (
        progress if progress is not None else (None if len(items) >= PROGRESS_MIN_CASES else False)
    )
    deadline = None if timeout is None else time.monotonic() + float(timeout)

    if client is not None:
        return cluster.sweep_dask(
            make_circuit, options, items, client, chunksize, show, deadline, retries
        )
    workers = max_workers or os.cpu_count() or 1
    if workers == 1:
        return local.sweep_here(make_circuit, options, items, show, deadline)
    local.check_picklable(make_circuit)
    return local.sweep_pool(make_circuit, options, items, int(workers), chunksize, show, deadline)
