"""The cases on a Dask cluster (the optional extra ``dist``).

Dask reruns the tasks of a worker that is lost mid-sweep; a task whose workers keep dying
(``distributed.scheduler.allowed-failures``) comes back as error results of its cases.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from .cases import Options
from .results import CaseResult, describe
from .tasks import Arrivals, Item, chunks, remaining, run_chunk

__all__ = ["sweep_dask"]


def sweep_dask(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    items: list[Item],
    client: Any,
    chunksize: int | None,
    arrivals: Arrivals,
    deadline: float | None,
    retries: int,
) -> None:
    """The cases on the cluster of ``client`` (a ``distributed.Client`` or a scheduler address)."""
    try:
        import distributed
    except ImportError:
        raise ImportError(
            "sweeps on a cluster need dask.distributed: pip install 'dask[distributed]' (in a checkout of Orrelum: pip install '.[dist]')"
        ) from None
    if make_circuit is not None and not callable(make_circuit):
        raise TypeError(
            f"make_circuit must be callable as make_circuit(case), got {type(make_circuit).__name__}"
        )
    import uuid

    own = None
    if isinstance(client, str):
        address = client
        try:
            own = client = distributed.Client(address, timeout=remaining(deadline) or 30.0)
        except OSError as exc:  # refused, timed out, unknown host
            raise ConnectionError(
                f"cannot reach the Dask scheduler at {address}: {describe(exc)}"
            ) from None
    elif not hasattr(client, "submit"):
        raise TypeError(
            f"client must be a dask.distributed.Client or a scheduler address, got {type(client).__name__}"
        )
    try:
        try:
            distributed.protocol.pickle.dumps(make_circuit)
        except Exception as exc:
            raise TypeError(
                f"make_circuit cannot be sent to the cluster: it must pickle ({describe(exc)})"
            ) from None
        workers = sum(client.nthreads().values()) or 1
        tasks = chunks(items, workers, chunksize)
        token = uuid.uuid4().hex
        futures = client.map(
            run_chunk,
            [make_circuit] * len(tasks),
            [options] * len(tasks),
            tasks,
            key=[f"orrelum-sweep-{token}-{k}" for k in range(len(tasks))],
            pure=False,
            retries=retries,
        )
        which = {fut.key: chunk for fut, chunk in zip(futures, tasks)}
        try:
            for fut in _as_completed(distributed, futures, deadline):
                chunk = which[fut.key]
                try:
                    out = fut.result()
                except (
                    Exception
                ) as exc:  # KilledWorker, a cancelled task, a task that could not run
                    why = f"the task failed on the cluster: {describe(exc)}"
                    out = [CaseResult(i, tag, None, why) for i, tag, _ in chunk]
                arrivals.add(out)
        except BaseException:
            client.cancel(futures)
            raise
        finally:
            del futures
    finally:
        if own is not None:
            own.close()


def _as_completed(distributed: Any, futures: Sequence[Any], deadline: float | None):
    """The futures as they finish; TimeoutError past the deadline."""
    left = remaining(deadline)
    if left is None:
        yield from distributed.as_completed(futures)
        return
    try:
        it = distributed.as_completed(futures, timeout=left)
    except TypeError:  # an older distributed without the timeout: wait in steps
        pending = set(futures)
        while pending:
            done, pending = distributed.wait(
                pending, timeout=remaining(deadline), return_when="FIRST_COMPLETED"
            )
            yield from done
        return
    try:
        yield from it
    except Exception as exc:
        if "timeout" in type(exc).__name__.lower() or isinstance(exc, TimeoutError):
            raise TimeoutError("the sweep did not finish within its timeout") from None
        raise
