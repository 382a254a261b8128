"""The sweep itself: check the arguments, tag the cases, and hand them to where they run."""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import replace
from pathlib import Path
from typing import Any

from . import cluster, local, tasks
from .cases import Options, make_options
from .progress import PROGRESS_MIN_CASES, bar
from .results import CaseResult

__all__ = ["run", "sweep"]


def sweep(  # long: docstring (the body is one call)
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
    checkpoint: str | Path | None = None,
) -> list[CaseResult]:
    """Run every case and return one :class:`CaseResult` per case, in case order.

    Parameters
    ----------
    make_circuit : callable or None
        ``make_circuit(case)`` returns the root of the case's circuit. It is
        sent to the workers by value where it has to be (cloudpickle): a
        function of a module, of a script, of a notebook cell, a lambda or a
        ``functools.partial`` all travel; what it holds must pickle too (not
        an open file or a lock). None: every case already is a circuit root.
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
        the worker). It travels like ``make_circuit``; an exception it
        raises is the case's error. With a checkpoint it must return plain
        data (numbers, text, lists and dicts of them), which comes back from
        the file as JSON gives it (lists for tuples and arrays).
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
    checkpoint : str or Path, optional
        A file (SQLite) that keeps every finished case as it arrives. Run the
        same sweep again with the same file and the recorded cases are read
        back, the others computed: a sweep stopped by a crash or Ctrl-C goes
        on where it stopped. A file of another sweep (another
        ``make_circuit``, other options, a case whose values differ) is
        refused with :class:`~Orrelum.sweep.CheckpointError` (a
        ValueError); a damaged one keeps its complete records, with a
        RuntimeWarning saying how many it dropped. Needs cases that can be
        told apart by value (numbers, text, arrays, lists, dicts, circuits).
    """
    results, _ = run(
        make_circuit,
        cases,
        make_options(operating_point, refine, curves, hot_spots, top, measure, reuse),
        client=client,
        key=key,
        max_workers=max_workers,
        chunksize=chunksize,
        progress=progress,
        timeout=timeout,
        retries=retries,
        checkpoint=checkpoint,
        kind="sweep",
    )
    return results


def run(
    make_circuit: Callable[[Any], Any] | None,
    cases: Iterable[Any] | Mapping[Any, Any],
    options: Options,
    *,
    client: Any = None,
    key: Callable[[Any], Any] | None = None,
    max_workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
    timeout: float | None = None,
    retries: int = 0,
    checkpoint: str | Path | None = None,
    kind: str = "sweep",
    definition: Mapping[str, str] | None = None,
    desc: str = "Sweeping cases",
    label: Callable[[int], str] | None = None,
) -> tuple[list[CaseResult], int]:
    """:func:`sweep` with checked options; also returns how many cases the checkpoint gave back.

    ``kind`` and ``definition`` (more names and digests) mark the checkpoint's owner, so that
    an energy run's file is not taken for a sweep's; ``label(index)`` names a case in the
    checkpoint's messages."""
    items = tasks.items(cases, key)
    if not items:
        return [], 0
    _check_run_arguments(max_workers, chunksize, checkpoint)
    show = (
        progress if progress is not None else (None if len(items) >= PROGRESS_MIN_CASES else False)
    )
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    workers = max_workers or os.cpu_count() or 1
    if client is None and workers > 1:
        local.check_picklable(make_circuit)

    store = None
    todo = items
    sink = None
    recorded: list[CaseResult] = []
    if checkpoint is not None:
        store, digests = _open_checkpoint(
            Path(checkpoint), kind, items, make_circuit, options, definition
        )
    try:
        if store is not None:
            recorded = store.recorded(items, digests, label)
            done = {r.index for r in recorded}
            todo = [item for item in items if item[0] not in done]
            sink = store.writer({index: d for (index, _, _), d in zip(items, digests)})
        with bar(len(items), show, desc) as progress_bar:
            progress_bar.update(len(recorded))
            arrivals = tasks.Arrivals(progress_bar, sink)
            for r in recorded:
                arrivals.results[r.index] = r
            if todo:
                if client is not None:
                    cluster.sweep_dask(
                        make_circuit, options, todo, client, chunksize, arrivals, deadline, retries
                    )
                elif workers == 1:
                    local.sweep_here(make_circuit, options, todo, arrivals, deadline)
                else:
                    local.sweep_pool(
                        make_circuit, options, todo, int(workers), chunksize, arrivals, deadline
                    )
    finally:
        if store is not None:
            store.close()
    return [arrivals.results[index] for index, _, _ in items], len(recorded)


def _check_run_arguments(max_workers: Any, chunksize: Any, checkpoint: Any) -> None:
    for name, value in (("max_workers", max_workers), ("chunksize", chunksize)):
        if value is not None and (
            isinstance(value, bool) or not isinstance(value, int) or value < 1
        ):
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    if checkpoint is not None and not isinstance(checkpoint, (str, os.PathLike)):
        raise TypeError(f"checkpoint must be the path of a file, got {type(checkpoint).__name__}")


def _open_checkpoint(
    path: Path,
    kind: str,
    items: list[Any],
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    definition: Mapping[str, str] | None,
) -> tuple[Any, list[str]]:
    """The checkpoint file of this run, and the digest of each case: the owner's digests (its
    ``make_circuit``, its options, the solver's settings) refuse another run's file."""
    from .checkpoint import Checkpoint, case_digest, definition_digest

    digests = [case_digest(case) for _, _, case in items]
    owner = {
        "make_circuit": definition_digest(make_circuit),
        "options": definition_digest(replace(options, reuse=True)),
        "settings": definition_digest(_settings()),
        **(definition or {}),
    }
    return Checkpoint(path, kind, owner), digests


def _settings() -> dict[str, Any]:
    """The solver's settings that shape a result (parallel mode does not: bit for bit the same)."""
    from .. import curvecore

    return {k: v for k, v in dict(curvecore.solver_env_variables).items() if k != "_PARALLEL_MODE"}
