"""One case: its options, its circuit, its passes and its :class:`~Orrelum.sweep.CaseResult`.

Everything here runs on the worker that computes the case (or in the caller with
``max_workers=1``); a case's own fault is caught and becomes its result's ``error``.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any

from . import reuse
from .results import CaseResult, HotSpotSummary, describe

__all__ = ["Options", "compute", "evaluate", "make_options", "run_case"]


@dataclass(frozen=True)
class Options:
    """What every case of a sweep computes (the arguments of :func:`Orrelum.sweep`, checked)."""

    operating_point: Any
    refine: bool
    curves: bool
    hot_spots: bool
    top: int
    measure: Callable[[Any], Any] | None = None
    reuse: bool = True


def make_options(
    operating_point: Any,
    refine: bool,
    curves: bool,
    hot_spots: bool,
    top: int,
    measure: Callable[[Any], Any] | None = None,
    reuse: bool = True,
) -> Options:
    """Check the sweep's arguments: a mistake raises before any case runs."""
    from ..passes import checked_operating_point

    op = checked_operating_point(operating_point)
    if hot_spots and op is None:
        raise ValueError("hot spots need an operating point: pass operating_point as well")
    if isinstance(top, bool) or not isinstance(top, int) or top < 0:
        raise ValueError(f"top must be a whole number, not negative, got {top!r}")
    if measure is not None and not callable(measure):
        raise TypeError(f"measure must be callable as measure(root), got {type(measure).__name__}")
    return Options(op, bool(refine), bool(curves), bool(hot_spots), top, measure, bool(reuse))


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
    options = make_options(operating_point, refine, curves, hot_spots, top, measure, reuse)
    return evaluate(
        make_circuit,
        options,
        index,
        index if key is None else key,
        case,
        shareable=make_circuit is not None,
    )


def evaluate(
    make_circuit: Callable[[Any], Any] | None,
    options: Options,
    index: int,
    key: Any,
    case: Any,
    *,
    shareable: bool = True,
) -> CaseResult:
    """Build the case's circuit and compute it, or take the result of an identical circuit."""
    from ..components import CircuitComponent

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
            cache_key = reuse.cache_key(options, root)
            if cache_key is not None:
                earlier = reuse.recall(cache_key)
                if earlier is not None:
                    return replace(
                        earlier, index=index, key=key, seconds=time.perf_counter() - start
                    )
        result = compute(root, options, index, key, start)
        if cache_key is not None:
            reuse.remember(cache_key, result)
        return result
    except Exception as exc:  # one case's fault stays with its result
        return CaseResult(index, key, None, describe(exc), seconds=time.perf_counter() - start)


def compute(root: Any, options: Options, index: int, key: Any, start: float) -> CaseResult:
    """The passes of one case: its curve, the operating point asked for, what was measured."""
    from .. import simulation
    from ..passes import figures_or_reason, operate

    try:
        curve = simulation.compute_IV(root, force=True)
        fom, why = figures_or_reason(curve)
        op = options.operating_point
        # A curve that generates nothing has no maximum power point to operate at.
        if op is not None and not (op == "mpp" and fom is None):
            done = operate(root, op, refine=options.refine)
            fom, why = done.fom, done.no_fom_reason
        # A dark or blocked case has nothing to rate: a note, not a failure.
        note = None if why is None else f"no figures of merit: {why}"
        at = None
        if root.V is not None and root.I is not None:
            at = (root.V, root.I)
        summary = None
        if options.hot_spots and at is not None:
            summary = _hot_spot_summary(root, options.top)
        final = simulation.curve_of(root) if options.curves else None
        measured = None if options.measure is None else options.measure(root)
        return CaseResult(
            index, key, fom, None, note, at, final, summary, time.perf_counter() - start, measured
        )
    except Exception as exc:  # one case's fault stays with its result
        return CaseResult(index, key, None, describe(exc), seconds=time.perf_counter() - start)


def _hot_spot_summary(root: Any, top: int) -> HotSpotSummary:
    from .. import simulation

    spots = simulation.hot_spots(root)
    bypass = simulation.bypass_diodes(root)
    return HotSpotSummary(
        count=len(spots),
        total_power_W=float(sum(h.power_W for h in spots)),
        hottest=tuple((h.path, h.V, h.I, h.power_W) for h in spots[:top]),
        bypass_conducting=sum(1 for b in bypass if b.conducting),
        bypass_total=len(bypass),
    )
