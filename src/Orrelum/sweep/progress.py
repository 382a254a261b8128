"""Progress of a sweep: one bar in the caller that counts cases, and no bars on the workers."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

__all__ = ["PROGRESS_MIN_CASES", "bar", "heap_bars_silenced"]

#: Sweeps with at least this many cases show a progress bar (on a terminal).
PROGRESS_MIN_CASES = 100


def bar(total: int, show: bool | None, desc: str = "Sweeping cases") -> Any:
    """The caller's bar over ``total`` cases; ``show=None`` lets tqdm decide (shown on a terminal only)."""
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit="case", disable=None if show is None else not show)


_lock = threading.Lock()
_depth = 0
_saved: Any = None


@contextmanager
def heap_bars_silenced() -> Iterator[None]:
    """Silence the scheduler's own progress bar while a worker computes sweep cases.

    The scheduler draws a bar for each pass over a huge hierarchy; on a worker that is one
    bar per case on the worker's stderr, which says nothing: the caller's bar counts the
    cases. The scheduler looks its bar up in the module global ``curvetasks.tqdm`` at each
    pass, so that global is swapped for a disabled tqdm while any task of this process is
    inside the block, and put back when the last one leaves (tasks may run on several
    threads of one Dask worker).
    """
    global _depth, _saved
    from functools import partial

    from tqdm import tqdm

    from .. import curvetasks

    with _lock:
        if _depth == 0:
            _saved = curvetasks.tqdm
            curvetasks.tqdm = partial(tqdm, disable=True)
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0:
                curvetasks.tqdm = _saved
                _saved = None
