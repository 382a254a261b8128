"""The cases on this machine: in the calling process, or on a local process pool.

The pool's workers are fresh interpreters (spawned, not forked: the caller may hold threads and
an OpenMP team whose locks a forked child would inherit in whatever state they were) that do
not run the caller's main module: a notebook has none to run, and an unguarded script would
start its own sweep again in every worker. What a task needs (``make_circuit``, the options,
the cases) travels by value through cloudpickle, so a function defined in a notebook cell, in
``python -c`` or in a script's top level reaches the workers as it is; a function of an
importable module still travels by reference, as plain pickle sends it.

A worker process that dies (a crash in native code, the out-of-memory killer) breaks the whole
pool. Every worker marks in shared memory which case it is computing, so the cases in flight at
the break are known: they are rerun one at a time in a pool of their own, where a second death
convicts that case alone; the other unfinished cases go to a new pool.
"""

from __future__ import annotations

import hashlib
import pickle
import threading
from collections.abc import Callable
from multiprocessing import context as _mp
from typing import Any

from .cases import Options, evaluate
from .results import CaseResult, describe
from .tasks import Arrivals, Item, chunks, remaining, run_chunk, set_case_marks

__all__ = [
    "POOL_ALLOWED_FAILURES",
    "check_picklable",
    "pack",
    "run_packed_chunk",
    "sweep_here",
    "sweep_pool",
]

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
    try:
        pack(make_circuit)
    except Exception as exc:
        name = getattr(make_circuit, "__qualname__", repr(make_circuit))
        raise TypeError(
            f"make_circuit ({name}) cannot be sent to worker processes: it must pickle (with cloudpickle), "
            "and something it holds does not (an open file, a lock, a connection); build that inside "
            f"make_circuit, or run with max_workers=1 ({describe(exc)})"
        ) from None


def pack(obj: Any) -> bytes:
    """``obj`` by value where plain pickle would send a name the worker cannot look up."""
    import cloudpickle

    return cloudpickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)


#: A worker's unpacked jobs (make_circuit and options) by their bytes' digest: unpacked once,
#: so that every chunk of a sweep sees the same function (the reuse store keys on it).
_JOBS: dict[bytes, Any] = {}


def run_packed_chunk(job: bytes, chunk: bytes) -> bytes:
    """The body of a pool task: unpack, run the chunk, pack the results for the way back."""
    digest = hashlib.blake2b(job, digest_size=16).digest()
    unpacked = _JOBS.get(digest)
    if unpacked is None:
        if len(_JOBS) >= 8:
            _JOBS.clear()
        unpacked = _JOBS[digest] = pickle.loads(job)
    make_circuit, options = unpacked
    return pack(run_chunk(make_circuit, options, pickle.loads(chunk)))


def sweep_here(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    items: list[Item],
    arrivals: Arrivals,
    deadline: float | None,
) -> None:
    """The cases one after the other in this process (no pickling)."""
    for index, tag, case in items:
        remaining(deadline)
        arrivals.add(
            [evaluate(make_circuit, options, index, tag, case, shareable=make_circuit is not None)]
        )


# Spawned workers are told not to initialise the caller's main module. multiprocessing decides
# that in spawn.get_preparation_data, which every spawn reads at start; a wrapper drops the two
# entries that name the main module, for the processes this module starts only (a thread-local
# flag set around their start), so that other pools of the caller keep their behaviour.
_starting = threading.local()
_hook_lock = threading.Lock()


def _install_preparation_hook() -> None:
    from multiprocessing import spawn

    with _hook_lock:
        original = spawn.get_preparation_data
        if getattr(original, "_orrelum_hook", False):
            return

        def get_preparation_data(name: str) -> dict:
            data = original(name)
            if getattr(_starting, "fresh", False):
                data.pop("init_main_from_name", None)
                data.pop("init_main_from_path", None)
            return data

        get_preparation_data._orrelum_hook = True  # type: ignore[attr-defined]
        spawn.get_preparation_data = get_preparation_data


class FreshProcess(_mp.SpawnProcess):
    """A spawned process that does not initialise the caller's main module."""

    @staticmethod
    def _Popen(process_obj):
        _install_preparation_hook()
        _starting.fresh = True
        try:
            return _mp.SpawnProcess._Popen(process_obj)
        finally:
            _starting.fresh = False


class FreshContext(_mp.SpawnContext):
    Process = FreshProcess


def _pool_context():
    # Spawn rather than forkserver: each pool's workers see the caller's present sys.path, so a
    # make_circuit from a module added to the path later still imports.
    return FreshContext()


def sweep_pool(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    items: list[Item],
    workers: int,
    chunksize: int | None,
    arrivals: Arrivals,
    deadline: float | None,
) -> None:
    """The cases on a local process pool of ``workers`` processes (see the module's notes on crashes)."""
    ctx = _pool_context()
    # 0 not started, 1 running, 2 computed: one byte per case, written by the workers.
    marks = ctx.Array("b", max(1, max(index for index, _, _ in items) + 1), lock=False)
    job = pack((make_circuit, options))
    todo = chunks(items, workers, chunksize)
    unattributed = 0
    while todo:
        todo = _pool_pass(ctx, marks, job, todo, workers, deadline, arrivals)
        if not todo:
            break
        left = [item for chunk in todo for item in chunk]
        suspects = [item for item in left if marks[item[0]] == 1]
        if not suspects:
            # A worker died between cases (killed from outside): nobody to blame.
            unattributed += 1
            if unattributed > POOL_ALLOWED_FAILURES:
                arrivals.add(
                    [
                        CaseResult(
                            index,
                            tag,
                            None,
                            f"the worker processes died {unattributed} times "
                            "and this case was still unfinished",
                        )
                        for index, tag, _ in left
                    ]
                )
                break
        for item in suspects:
            index, tag, _ = item
            for _attempt in range(POOL_ALLOWED_FAILURES - 1):
                marks[index] = 0
                if not _pool_pass(ctx, marks, job, [[item]], 1, deadline, arrivals):
                    break
            else:
                arrivals.add(
                    [
                        CaseResult(
                            index,
                            tag,
                            None,
                            f"the worker process died while computing this case ({POOL_ALLOWED_FAILURES} times, "
                            "the last one alone in its pool): a crash in native code or the memory running out",
                        )
                    ]
                )
        rest = {item[0] for item in left} - {item[0] for item in suspects}
        todo = [[item for item in chunk if item[0] in rest] for chunk in todo]
        todo = [chunk for chunk in todo if chunk]


def _pool_pass(ctx, marks, job, chunks, workers, deadline, arrivals) -> list:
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
        running = {}
        for chunk in chunks:
            try:
                packed = pack(chunk)
            except Exception as exc:  # a case that cannot be sent fails alone, with its chunk
                why = f"the case could not be sent to a worker process: {describe(exc)}"
                arrivals.add([CaseResult(i, tag, None, why) for i, tag, _ in chunk])
                continue
            running[pool.submit(run_packed_chunk, job, packed)] = chunk
        while running:
            done, _ = wait(running, timeout=remaining(deadline), return_when=FIRST_COMPLETED)
            if not done:
                raise TimeoutError("the sweep did not finish within its timeout")
            for fut in done:
                chunk = running.pop(fut)
                try:
                    out = pickle.loads(fut.result())
                except BrokenProcessPool:
                    unfinished.append(chunk)
                    continue
                except Exception as exc:  # the chunk never ran: it could not be unpacked, say
                    why = f"the case could not be run: {describe(exc)}"
                    out = [CaseResult(i, tag, None, why) for i, tag, _ in chunk]
                arrivals.add(out)
        finished = True
    finally:
        if not finished:
            _stop(pool)
        else:
            pool.shutdown(wait=True)
    return unfinished


def _stop(pool: Any) -> None:
    """On a timeout or an interrupt: end the workers now, leaving no process behind.

    Waiting would let every running chunk finish first (minutes, for a large circuit), and a
    worker does not hear the interrupt itself (it ignores SIGINT; see _pool_worker_init)."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(5.0)
        if process.is_alive():
            process.kill()
            process.join(5.0)


def _pool_worker_init(marks) -> None:
    import signal

    # Ctrl-C reaches every process of the terminal's group: the caller handles it (stops the
    # pool, keeps what is done); a worker that raised KeyboardInterrupt mid-case would instead
    # come back as a broken pool and be rerun.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    set_case_marks(marks)
    # The pool already spreads the cases over the cores: a thread team per
    # worker would only oversubscribe them.
    from .. import curvecore

    curvecore.set_parallel_mode(False)
