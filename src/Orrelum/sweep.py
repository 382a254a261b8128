"""Sweeps: many independent circuits, one result each.

A campaign (a year of hourly shading maps, a Monte Carlo study of cell
mismatch, a parameter scan) is a list of *cases*; ``make_circuit(case)``
builds the circuit of one case. Every case runs as its own task: the circuit
is built (or unpickled) on the worker, the worker builds its own
``IV_Job_Heap`` (heaps pickle to None, so nothing of the caller's travels),
computes the curve and whatever else was asked, and sends back a small
:class:`CaseResult`. Results come back in case order, whatever order the
workers finish in.

Where the tasks run:

- ``client=None``: a local process pool (``concurrent.futures``) with one
  process per core; ``max_workers=1`` runs the cases in the calling process,
  one after the other (no pickling: handy for debugging). A worker process
  that dies breaks the pool: the cases it was computing are rerun alone, the
  others on a new pool, and a case that keeps killing its worker comes back
  as an error result.
- ``client=`` a ``dask.distributed.Client`` or a scheduler address
  ("tcp://host:8786"): the tasks run on that cluster. Dask reruns the tasks
  of a worker that is lost mid-sweep; a task whose workers keep dying
  (``distributed.scheduler.allowed-failures``) comes back as an error result.

Faults stay with their case: a circuit that cannot be built, a pass that fails
(the curves of series subgroups do not overlap, a non-finite parameter) or any
other exception of one case gives a result whose ``error`` says what went
wrong, and the sweep goes on.

Example::

    import numpy as np
    from Orrelum import devices, sweep

    def shaded_module(irradiance):          # top level, so that it pickles
        return devices.module(irradiance=irradiance)

    maps = [np.random.default_rng(k).uniform(0.2, 1.0, 60) for k in range(1000)]
    results = sweep(shaded_module, maps, operating_point="mpp")
    Pmp = [r.fom.Pmp for r in results if r.ok]
"""

from __future__ import annotations

import math
import os
import sys
import time
import types
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

# The package exports sweep() at its import: this module's own imports stay
# light, and the pools, NumPy and the scheduler are imported where used.
if TYPE_CHECKING:
    from .analysis import FiguresOfMerit

#: Sweeps with at least this many cases show a progress bar (on a terminal).
PROGRESS_MIN_CASES = 100
#: A case in flight when a local pool's worker died this many times (the last
#: ones alone in a pool) is reported as an error (Dask's default is also 3).
POOL_ALLOWED_FAILURES = 3

_OPERATING_POINT_HELP = '"mpp", ("V", volts), ("I", delivered amperes) or None'


@dataclass(frozen=True)
class HotSpotSummary:
    """Reverse-biased cells and bypass diodes of a case at its operating point.

    ``hottest`` holds at most ``top`` entries ``(path, V, I, power_W)``,
    hottest first (V in volts, I in amperes, passive convention; power
    dissipated in watts).
    """

    count: int
    total_power_W: float
    hottest: tuple[tuple[str, float, float, float], ...]
    bypass_conducting: int
    bypass_total: int


@dataclass(frozen=True)
class CaseResult:
    """The outcome of one case of a sweep.

    Attributes
    ----------
    index : int
        Position of the case in the sweep (0-based).
    key : object
        The case's tag: its key when the cases were a mapping, the value
        ``key(case)`` when a key function was given, else the index.
    fom : FiguresOfMerit or None
        Figures of merit of the final curve (after refinement, when asked);
        None on error or when the curve generates no power (see ``note``).
    error : str or None
        What went wrong (``"ExceptionType: message"``); None on success.
    note : str or None
        Why a successful case has no figures of merit (a dark case, say).
    operating_point : tuple of float or None
        Terminal voltage (V) and current (A, passive convention: negative when
        generating) of the root, when an operating point was asked.
    curve : IVCurve or None
        The root curve, when ``curves=True``.
    hot_spots : HotSpotSummary or None
        When ``hot_spots=True``.
    measured : object
        What ``measure(root)`` returned, when a ``measure`` was given.
    seconds : float
        Wall-clock time of the case on its worker (build and passes).
    """

    index: int
    key: Any
    fom: FiguresOfMerit | None
    error: str | None = None
    note: str | None = None
    operating_point: tuple[float, float] | None = None
    curve: Any = field(default=None, compare=False)
    hot_spots: HotSpotSummary | None = None
    seconds: float = field(default=0.0, compare=False)
    measured: Any = None

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class _Options:
    operating_point: Any
    refine: bool
    curves: bool
    hot_spots: bool
    top: int
    measure: Callable[[Any], Any] | None = None
    reuse: bool = True


# -- identical cases -------------------------------------------------------------

#: Results of the cases this process computed, by circuit content (see
#: :func:`_fingerprint`): a case whose circuit equals an earlier one takes its
#: result instead of being computed again. Bounded; cleared when full.
_RESULTS: dict[Any, CaseResult] = {}
_RESULTS_MAX = 256

# What a pass or an operating point writes: not part of what a circuit is.
_RUNTIME_STATE = frozenset({
    "parent", "subgroups", "photon_coupling_diodes", "IV_V", "IV_I", "extrapolation_allowed",
    "extrapolation_dI_dV", "has_I_domain_limit", "operating_point", "bottom_up_operating_point",
    "normalized_operating_point", "refined_IV", "_job_heap", "IV_V_temp", "IV_I_temp", "IV_V_upper",
    "IV_I_upper", "IV_V_lower", "IV_I_lower",
})  # fmt: skip


def _known_classes() -> frozenset[type]:
    from . import components

    return frozenset({
        components.CurrentSource, components.Resistor, components.ForwardDiode, components.ReverseDiode,
        components.SchottkyDiode, components.IntrinsicSiDiode, components.CellElement,
        components.CircuitGroup, components.CellGroup,
    })  # fmt: skip


def _state_names(cls: type) -> tuple[str, ...]:
    names: list[str] = []
    for klass in cls.__mro__:
        slots = klass.__dict__.get("__slots__", ())
        for slot in (slots,) if isinstance(slots, str) else slots:
            if slot not in ("__dict__", "__weakref__") and slot not in _RUNTIME_STATE and slot not in names:
                names.append(slot)
    return tuple(names)


class _NoFingerprint(Exception):
    pass


def _value(v: Any) -> Any:
    """A hashable stand-in of an attribute value, equal only for equal values (bits of floats)."""
    import struct

    import numpy as np

    t = type(v)
    if t is float:
        return (float, struct.pack("=d", v))
    if v is None or t in (int, bool, str, bytes):
        return (t, v)
    if t in (list, tuple):
        return (t, tuple(_value(x) for x in v))
    if t is dict:
        return (dict, tuple((_value(k), _value(x)) for k, x in v.items()))
    if isinstance(v, np.ndarray):
        return (np.ndarray, v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, np.generic):
        return (t, v.tobytes())
    from .components import CircuitComponent

    if isinstance(v, CircuitComponent):
        return _fingerprint_of(v)
    from .layout import Layout

    if t is Layout:  # a module's cell arrangement: plain data
        return (t, _value(dict(vars(v))))
    # Frozen parameter sets compare by their fields; anything else is not known to be a value.
    params = getattr(t, "__dataclass_params__", None)
    if params is not None and params.frozen:
        return (t, tuple(_value(getattr(v, f)) for f in t.__dataclass_fields__))
    raise _NoFingerprint


def _fingerprint_of(c: Any) -> tuple:
    cls = type(c)
    if cls not in _KNOWN:
        raise _NoFingerprint  # a user's class may compute from anything
    names = _STATE_NAMES.get(cls)
    if names is None:
        names = _STATE_NAMES[cls] = _state_names(cls)
    state = [cls.__qualname__]
    for name in names:
        state.append(_value(getattr(c, name, _value)))  # an unset slot gives the function: a constant
    extra = getattr(c, "__dict__", None)
    if extra:
        state.extend((k, _value(v)) for k, v in sorted(extra.items()) if k not in _RUNTIME_STATE)
    pcd = getattr(c, "photon_coupling_diodes", None)
    if pcd:
        state.append(tuple(_fingerprint_of(d) for d in pcd))
    subgroups = getattr(c, "subgroups", None)
    if subgroups is not None:
        state.append(tuple(_fingerprint_of(g) for g in subgroups))
    return tuple(state)


_KNOWN: frozenset[type] = frozenset()
_STATE_NAMES: dict[type, tuple[str, ...]] = {}


def _fingerprint(root: Any) -> tuple | None:
    """The content of a circuit as a hashable value: equal for circuits that are
    the same in every parameter, name and connection (floats bit for bit), so
    that one computation serves both. None when a part is of a class this
    module does not know (a custom element's law is code) or holds a value it
    cannot compare."""
    global _KNOWN
    if not _KNOWN:
        _KNOWN = _known_classes()
    try:
        return _fingerprint_of(root)
    except (_NoFingerprint, RecursionError):
        return None


def _settings_snapshot() -> tuple:
    from . import curvecore

    sev = curvecore.solver_env_variables
    return tuple((k, _value(sev.get(k))) for k in sorted(sev))


# -- one case ------------------------------------------------------------------


def run_case(
    case: Any,
    make_circuit: Callable[[Any], Any] | None = None,
    *,
    index: int = 0,
    key: Any = None,
    operating_point: Any = None,
    refine: bool = True,
    curves: bool = False,
    hot_spots: bool = False,
    top: int = 5,
    measure: Callable[[Any], Any] | None = None,
    reuse: bool = True,
) -> CaseResult:
    """Run one case in this process (what every sweep task does).

    The arguments are those of :func:`sweep`; ``key`` defaults to ``index``.
    Exceptions of the case are caught and returned in the result's ``error``.
    """
    options = _options(operating_point, refine, curves, hot_spots, top, measure, reuse)
    return _evaluate(make_circuit, options, index, index if key is None else key, case,
                     shareable=make_circuit is not None)


def _evaluate(
    make_circuit: Callable[[Any], Any] | None,
    options: _Options,
    index: int,
    key: Any,
    case: Any,
    *,
    shareable: bool = True,
) -> CaseResult:
    from .components import CircuitComponent

    start = time.perf_counter()
    try:
        root = case if make_circuit is None else make_circuit(case)
        if not isinstance(root, CircuitComponent):
            what = "the case" if make_circuit is None else "make_circuit"
            raise TypeError(f"{what} gave {type(root).__name__}, not a circuit component")
        cache_key = None
        # A circuit of the caller's own, computed in the caller's process, must
        # come back computed: it is never skipped.
        if options.reuse and shareable:
            fingerprint = _fingerprint(root)
            if fingerprint is not None:
                cache_key = (options, _settings_snapshot(), fingerprint)
                earlier = _RESULTS.get(cache_key)
                if earlier is not None:
                    return replace(earlier, index=index, key=key, seconds=time.perf_counter() - start)
        result = _compute(root, options, index, key, start)
        if cache_key is not None:
            if len(_RESULTS) >= _RESULTS_MAX:
                _RESULTS.clear()
            _RESULTS[cache_key] = result
        return result
    except Exception as exc:  # one case's fault stays with its result
        return CaseResult(index, key, None, _describe(exc), seconds=time.perf_counter() - start)


def _compute(root: Any, options: _Options, index: int, key: Any, start: float) -> CaseResult:
    from . import simulation

    try:
        curve = simulation.compute_IV(root, force=True)
        fom, note = _figures(curve)
        op = options.operating_point
        if op == "mpp":
            if fom is not None:
                try:
                    fom = simulation.set_operating_point_at_mpp(root, refine=options.refine)
                except ValueError as exc:  # a case in the dark: its refined curve generates nothing
                    fom, note = None, f"no figures of merit: {exc}"
        elif op is not None:
            kind, value = op
            if kind == "V":
                simulation.set_operating_point(root, V=value)
            else:
                simulation.set_operating_point(root, I=-value)  # delivered -> passive convention
            if options.refine:
                simulation.refine_IV(root)
                if kind == "I":
                    simulation.set_operating_point(root, I=-value)
                fom, note = _figures(simulation.curve_of(root))
        at = None
        if root.V is not None and root.I is not None:
            at = (root.V, root.I)
        summary = None
        if options.hot_spots and at is not None:
            summary = _hot_spot_summary(root, options.top)
        final = simulation.curve_of(root) if options.curves else None
        measured = None if options.measure is None else options.measure(root)
        return CaseResult(index, key, fom, None, note, at, final, summary, time.perf_counter() - start, measured)
    except Exception as exc:  # one case's fault stays with its result
        return CaseResult(index, key, None, _describe(exc), seconds=time.perf_counter() - start)


def _figures(curve: Any) -> tuple[FiguresOfMerit | None, str | None]:
    try:
        return curve.figures_of_merit(), None
    except ValueError as exc:  # a dark or blocked case: nothing to rate, not a failure
        return None, f"no figures of merit: {exc}"


def _hot_spot_summary(root: Any, top: int) -> HotSpotSummary:
    from . import simulation

    spots = simulation.hot_spots(root)
    bypass = simulation.bypass_diodes(root)
    return HotSpotSummary(
        count=len(spots),
        total_power_W=float(sum(h.power_W for h in spots)),
        hottest=tuple((h.path, h.V, h.I, h.power_W) for h in spots[:top]),
        bypass_conducting=sum(1 for b in bypass if b.conducting),
        bypass_total=len(bypass),
    )


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _run_chunk(
    make_circuit: Callable[[Any], Any] | None, options: _Options, chunk: list[tuple[int, Any, Any]]
) -> list[CaseResult]:
    _quiet_heap_bars()
    marks = _MARKS
    out = []
    for index, key, case in chunk:
        if marks is not None:
            marks[index] = 1
        out.append(_evaluate(make_circuit, options, index, key, case))
        if marks is not None:
            marks[index] = 2
    return out


def _quiet_heap_bars() -> None:
    """Silence the heap's own bar for huge hierarchies on workers: one bar per
    case on a worker's stderr says nothing; the sweep's bar counts cases."""
    from functools import partial

    from tqdm import tqdm

    from . import curvetasks

    if not isinstance(getattr(curvetasks, "tqdm", None), partial):
        curvetasks.tqdm = partial(tqdm, disable=True)


# -- the sweep -----------------------------------------------------------------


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
    options = _options(operating_point, refine, curves, hot_spots, top, measure, reuse)
    items = _items(cases, key)
    if not items:
        return []
    for name, value in (("max_workers", max_workers), ("chunksize", chunksize)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    show = progress if progress is not None else (None if len(items) >= PROGRESS_MIN_CASES else False)
    deadline = None if timeout is None else time.monotonic() + float(timeout)

    if client is not None:
        return _sweep_dask(make_circuit, options, items, client, chunksize, show, deadline, retries)
    workers = max_workers or os.cpu_count() or 1
    if workers == 1:
        return _sweep_here(make_circuit, options, items, show, deadline)
    _check_picklable(make_circuit)
    return _sweep_pool(make_circuit, options, items, int(workers), chunksize, show, deadline)


def _options(
    operating_point: Any, refine: bool, curves: bool, hot_spots: bool, top: int,
    measure: Callable[[Any], Any] | None = None, reuse: bool = True,
) -> _Options:
    op = operating_point
    if isinstance(op, str):
        if op != "mpp":
            raise ValueError(f"operating_point must be {_OPERATING_POINT_HELP}, got {op!r}")
    elif op is not None:
        if not (isinstance(op, (tuple, list)) and len(op) == 2 and op[0] in ("V", "I")):
            raise ValueError(f"operating_point must be {_OPERATING_POINT_HELP}, got {op!r}")
        value = op[1]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise ValueError(f"the operating point's {op[0]} must be a finite number, got {value!r}")
        op = (op[0], float(value))
    if hot_spots and op is None:
        raise ValueError("hot spots need an operating point: pass operating_point as well")
    if isinstance(top, bool) or not isinstance(top, int) or top < 0:
        raise ValueError(f"top must be a whole number, not negative, got {top!r}")
    if measure is not None and not callable(measure):
        raise TypeError(f"measure must be callable as measure(root), got {type(measure).__name__}")
    return _Options(op, bool(refine), bool(curves), bool(hot_spots), top, measure, bool(reuse))


def _items(cases: Iterable[Any] | Mapping[Any, Any], key: Callable[[Any], Any] | None) -> list[tuple[int, Any, Any]]:
    if isinstance(cases, Mapping):
        if key is not None:
            raise TypeError("cases given as a mapping are tagged by its keys: drop key=")
        return [(k, tag, case) for k, (tag, case) in enumerate(cases.items())]
    if isinstance(cases, (str, bytes)):
        raise TypeError("cases must be a sequence of cases, not a string")
    return [(k, k if key is None else key(case), case) for k, case in enumerate(cases)]


def _check_picklable(make_circuit: Callable[[Any], Any] | None) -> None:
    if make_circuit is None:
        return
    if not callable(make_circuit):
        raise TypeError(f"make_circuit must be callable as make_circuit(case), got {type(make_circuit).__name__}")
    import pickle

    try:
        pickle.dumps(make_circuit)
    except Exception as exc:
        name = getattr(make_circuit, "__qualname__", repr(make_circuit))
        raise TypeError(
            f"make_circuit ({name}) cannot be sent to worker processes: it must pickle, so define it at the "
            "top level of a module (a lambda or a function nested in another cannot), or run with "
            f"max_workers=1 ({_describe(exc)})"
        ) from None


def _chunks(items: list[tuple[int, Any, Any]], workers: int, chunksize: int | None) -> list[list[tuple[int, Any, Any]]]:
    if chunksize is None:
        chunksize = max(1, min(64, math.ceil(len(items) / (8 * max(1, workers)))))
    return [items[k : k + chunksize] for k in range(0, len(items), chunksize)]


def _bar(total: int, show: bool | None):
    from tqdm import tqdm

    # disable=None lets tqdm decide: shown on a terminal only.
    return tqdm(total=total, desc="Sweeping cases", unit="case", disable=None if show is None else not show)


def _remaining(deadline: float | None) -> float | None:
    if deadline is None:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the sweep did not finish within its timeout")
    return left


def _sweep_here(make_circuit, options, items, show, deadline) -> list[CaseResult]:
    results = []
    with _bar(len(items), show) as bar:
        for index, tag, case in items:
            _remaining(deadline)
            results.append(_evaluate(make_circuit, options, index, tag, case, shareable=make_circuit is not None))
            bar.update(1)
    return results


def _pool_context():
    import multiprocessing

    # Not fork: the caller may hold threads (a Dask client, a GUI) whose locks
    # a forked child would inherit in whatever state they were. Spawn rather
    # than forkserver: each pool's workers see the caller's present sys.path,
    # so a make_circuit from a module added to the path later still imports.
    return multiprocessing.get_context("spawn")


def _sweep_pool(make_circuit, options, items, workers, chunksize, show, deadline) -> list[CaseResult]:
    """The cases on a local process pool.

    A worker process that dies (a crash in native code, the out-of-memory
    killer) breaks the whole pool. Every worker marks in shared memory which
    case it is computing, so the cases in flight at the break are known: they
    are rerun one at a time in a pool of their own, where a second death
    convicts that case alone; the other unfinished cases go to a new pool.
    """
    ctx = _pool_context()
    # 0 not started, 1 running, 2 computed: one byte per case, written by the workers.
    marks = ctx.Array("b", len(items), lock=False)
    results: dict[int, CaseResult] = {}
    todo = _chunks(items, workers, chunksize)
    unattributed = 0
    with _bar(len(items), show) as bar:
        while todo:
            todo = _pool_pass(ctx, marks, make_circuit, options, todo, workers, deadline, results, bar)
            if not todo:
                break
            left = [item for chunk in todo for item in chunk]
            suspects = [item for item in left if marks[item[0]] == 1]
            if not suspects:
                # A worker died between cases (killed from outside): nobody to blame.
                unattributed += 1
                if unattributed > POOL_ALLOWED_FAILURES:
                    for index, tag, _ in left:
                        results[index] = CaseResult(index, tag, None, f"the worker processes died {unattributed} times "
                                                    "and this case was still unfinished")
                    bar.update(len(left))
                    break
            for item in suspects:
                index, tag, _ = item
                for _attempt in range(POOL_ALLOWED_FAILURES - 1):
                    marks[index] = 0
                    if not _pool_pass(ctx, marks, make_circuit, options, [[item]], 1, deadline, results, bar):
                        break
                else:
                    results[index] = CaseResult(
                        index, tag, None,
                        f"the worker process died while computing this case ({POOL_ALLOWED_FAILURES} times, "
                        "the last one alone in its pool): a crash in native code or the memory running out",
                    )
                    bar.update(1)
            rest = {item[0] for item in left} - {item[0] for item in suspects}
            todo = [[item for item in chunk if item[0] in rest] for chunk in todo]
            todo = [chunk for chunk in todo if chunk]
    return [results[index] for index, _, _ in items]


def _pool_pass(ctx, marks, make_circuit, options, chunks, workers, deadline, results, bar) -> list:
    """Run the chunks on a new pool; returns the chunks left unfinished when the pool broke."""
    from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
    from concurrent.futures.process import BrokenProcessPool

    pool = ProcessPoolExecutor(max_workers=min(workers, len(chunks)), mp_context=ctx,
                               initializer=_pool_worker_init, initargs=(marks,))
    unfinished = []
    finished = False
    try:
        running = {pool.submit(_run_chunk, make_circuit, options, chunk): chunk for chunk in chunks}
        while running:
            done, _ = wait(running, timeout=_remaining(deadline), return_when=FIRST_COMPLETED)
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
                    why = f"the case could not be run: {_describe(exc)}"
                    out = [CaseResult(i, tag, None, why) for i, tag, _ in chunk]
                for r in out:
                    results[r.index] = r
                bar.update(len(out))
        finished = True
    finally:
        # On a timeout or an interrupt, do not wait for the running tasks.
        pool.shutdown(wait=finished, cancel_futures=True)
    return unfinished


_MARKS = None  # a pool worker's view of the shared case marks


def _pool_worker_init(marks) -> None:
    global _MARKS
    _MARKS = marks
    # The pool already spreads the cases over the cores: a thread team per
    # worker would only oversubscribe them.
    from . import curvecore

    curvecore.set_parallel_mode(False)


# -- Dask ----------------------------------------------------------------------


def _sweep_dask(make_circuit, options, items, client, chunksize, show, deadline, retries) -> list[CaseResult]:
    try:
        import distributed
    except ImportError:
        raise ImportError(
            "sweeps on a cluster need dask.distributed: pip install 'Orrelum[dist]'"
        ) from None
    if make_circuit is not None and not callable(make_circuit):
        raise TypeError(f"make_circuit must be callable as make_circuit(case), got {type(make_circuit).__name__}")
    import uuid

    own = None
    if isinstance(client, str):
        address = client
        try:
            own = client = distributed.Client(address, timeout=_remaining(deadline) or 30.0)
        except OSError as exc:  # refused, timed out, unknown host
            raise ConnectionError(f"cannot reach the Dask scheduler at {address}: {_describe(exc)}") from None
    elif not hasattr(client, "submit"):
        raise TypeError(f"client must be a dask.distributed.Client or a scheduler address, got {type(client).__name__}")
    try:
        try:
            distributed.protocol.pickle.dumps(make_circuit)
        except Exception as exc:
            raise TypeError(f"make_circuit cannot be sent to the cluster: it must pickle ({_describe(exc)})") from None
        workers = sum(client.nthreads().values()) or 1
        chunks = _chunks(items, workers, chunksize)
        token = uuid.uuid4().hex
        futures = client.map(
            _run_chunk,
            [make_circuit] * len(chunks),
            [options] * len(chunks),
            chunks,
            key=[f"orrelum-sweep-{token}-{k}" for k in range(len(chunks))],
            pure=False,
            retries=retries,
        )
        which = {fut.key: chunk for fut, chunk in zip(futures, chunks)}
        results: dict[int, CaseResult] = {}
        try:
            with _bar(len(items), show) as bar:
                for fut in _as_completed(distributed, futures, deadline):
                    chunk = which[fut.key]
                    try:
                        out = fut.result()
                    except Exception as exc:  # KilledWorker, a cancelled task, a task that could not run
                        why = f"the task failed on the cluster: {_describe(exc)}"
                        out = [CaseResult(i, tag, None, why) for i, tag, _ in chunk]
                    for r in out:
                        results[r.index] = r
                    bar.update(len(out))
        except BaseException:
            client.cancel(futures)
            raise
        finally:
            del futures
        return [results[index] for index, _, _ in items]
    finally:
        if own is not None:
            own.close()


def _as_completed(distributed: Any, futures: Sequence[Any], deadline: float | None):
    """The futures as they finish; TimeoutError past the deadline."""
    left = _remaining(deadline)
    if left is None:
        yield from distributed.as_completed(futures)
        return
    try:
        it = distributed.as_completed(futures, timeout=left)
    except TypeError:  # an older distributed without the timeout: wait in steps
        pending = set(futures)
        while pending:
            done, pending = distributed.wait(pending, timeout=_remaining(deadline), return_when="FIRST_COMPLETED")
            yield from done
        return
    try:
        yield from it
    except Exception as exc:
        if "timeout" in type(exc).__name__.lower() or isinstance(exc, TimeoutError):
            raise TimeoutError("the sweep did not finish within its timeout") from None
        raise


class _SweepModule(types.ModuleType):
    """The package exports the function sweep under this module's own name, so
    ``Orrelum.sweep`` is the module when it was imported as one before the
    function was asked for: calling it then runs the sweep all the same."""

    def __call__(self, *args: Any, **kwargs: Any) -> list[CaseResult]:
        return sweep(*args, **kwargs)


sys.modules[__name__].__class__ = _SweepModule

__all__ = ["CaseResult", "HotSpotSummary", "run_case", "sweep"]
