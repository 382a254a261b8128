"""The cases on this machine: in the calling process, or on a local process pool.

A worker process that dies (a crash in native code, the out-of-memory killer) breaks the whole
pool. Every worker marks in shared memory which case it is computing, so the cases in flight at
the break are known: they are rerun one at a time in a pool of their own, where a second death
convicts that case alone; the other unfinished cases go to a new pool.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from .cases import Options, evaluate
from .progress import bar
from .results import CaseResult, describe
from .tasks import Item, chunks, remaining, run_chunk, set_case_marks

__all__ = ["POOL_ALLOWED_FAILURES", "check_picklable", "sweep_here", "sweep_pool"]

#: A case in flight when a local pool's worker died this many times (the last
#: ones alone in a pool) is reported as an error (Dask's default is also 3).
POOL_ALLOWED_FAILURES = 3


def check_picklable(make_circuit: Callable[[Any], Any] | None) -> None:
    """Refuse a ``make_circuit`` that cannot travel to the pool's processes, saying how to mend it."""
    if make_circuit is None:
        return
    if not callable(make_circuit):
        raise TypeError(
            f"make_circuit must be callable as make_circuit(case), got {type(make_circuit).__name__}"
        )
    import pickle

    try:
        pickle.dumps(make_circuit)
    except Exception as exc:
        name = getattr(make_circuit, "__qualname__", repr(make_circuit))
        raise TypeError(
            f"make_circuit ({name}) cannot be sent to worker processes: it must pickle, so define it at the "
            "top level of a module (a lambda or a function nested in another cannot), or run with "
            f"max_workers=1 ({describe(exc)})"
        ) from None


def sweep_here(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    items: list[Item],
    show: bool | None,
    deadline: float | None,
) -> list[CaseResult]:
    """The cases one after the other in this process (no pickling)."""
    results = []
    with bar(len(items), show) as progress:
        for index, tag, case in items:
            remaining(deadline)
            results.append(
                evaluate(
                    make_circuit, options, index, tag, case, shareable=make_circuit is not None
                )
            )
            progress.update(1)
    return results


def _pool_context():
    import multiprocessing

    # Not fork: the caller may hold threads (a Dask client, a GUI) whose locks
    # a forked child would inherit in whatever state they were. Spawn rather
    # than forkserver: each pool's workers see the caller's present sys.path,
    # so a make_circuit from a module added to the path later still imports.
    return multiprocessing.get_context("spawn")


def sweep_pool(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    items: list[Item],
    workers: int,
    chunksize: int | None,
    show: bool | None,
    deadline: float | None,
) -> list[CaseResult]:
    """The cases on a local process pool of ``workers`` processes (see the module's notes on crashes)."""
    ctx = _pool_context()
    # 0 not started, 1 running, 2 computed: one byte per case, written by the workers.
    marks = ctx.Array("b", len(items), lock=False)
    results: dict[int, CaseResult] = {}
    todo = chunks(items, workers, chunksize)
    unattributed = 0
    with bar(len(items), show) as progress:
        while todo:
            todo = _pool_pass(
                ctx, marks, make_circuit, options, todo, workers, deadline, results, progress
            )
            if not todo:
                break
            left = [item for chunk in todo for item in chunk]
            suspects = [item for item in left if marks[item[0]] == 1]
            if not suspects:
                # A worker died between cases (killed from outside): nobody to blame.
                unattributed += 1
                if unattributed > POOL_ALLOWED_FAILURES:
                    for index, tag, _ in left:
                        results[index] = CaseResult(
                            index,
                            tag,
                            None,
                            f"the worker processes died {unattributed} times "
                            "and this case was still unfinished",
                        )
                    progress.update(len(left))
                    break
            for item in suspects:
                index, tag, _ = item
                for _attempt in range(POOL_ALLOWED_FAILURES - 1):
                    marks[index] = 0
                    if not _pool_pass(
                        ctx, marks, make_circuit, options, [[item]], 1, deadline, results, progress
                    ):
                        break
                else:
                    results[index] = CaseResult(
                        index,
                        tag,
                        None,
                        f"the worker process died while computing this case ({POOL_ALLOWED_FAILURES} times, "
                        "the last one alone in its pool): a crash in native code or the memory running out",
                    )
                    progress.update(1)
            rest = {item[0] for item in left} - {item[0] for item in suspects}
            todo = [[item for item in chunk if item[0] in rest] for chunk in todo]
            todo = [chunk for chunk in todo if chunk]
    return [results[index] for index, _, _ in items]


def _pool_pass(
    ctx, marks, make_circuit, options, chunks, workers, deadline, results, progress
) -> list:
    """Run the chunks on a new pool; returns the chunks left unfinished when the pool broke."""
    from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
    from concurrent.futures.process import BrokenProcessPool

    pool = ProcessPoolExecutor(
        max_workers=min(workers, len(chunks)),
        mp_context=ctx,
        initializer=_pool_worker_init,
        initargs=(marks,),
    )
    unfinished = []
    finished = False
    try:
        running = {pool.submit(run_chunk, make_circuit, options, chunk): chunk for chunk in chunks}
        while running:
            done, _ = wait(running, timeout=remaining(deadline), return_when=FIRST_COMPLETED)
            if not done:
                raise TimeoutError("the sweep did not finish within its timeout")
            for fut in done:
                chunk = running.pop(fut)
                try:
                    out = fut.result()
                except BrokenProcessPool:
                    unfinished.append(chunk)
                    continue
                except Exception as exc:  # the chunk never ran: it could not be sent, say
                    why = f"the case could not be run: {describe(exc)}"
                    out = [CaseResult(i, tag, None, why) for i, tag, _ in chunk]
                for r in out:
                    results[r.index] = r
                progress.update(len(out))
        finished = True
    finally:
        # On a timeout or an interrupt, do not wait for the running tasks.
        pool.shutdown(wait=finished, cancel_futures=True)
    return unfinished


def _pool_worker_init(marks) -> None:
    set_case_marks(marks)
    # The pool already spreads the cases over the cores: a thread team per
    # worker would only oversubscribe them.
    from .. import curvecore

    curvecore.set_parallel_mode(False)
