"""What a sweep gives back: one :class:`CaseResult` per case."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ..analysis import FiguresOfMerit

__all__ = ["CaseResult", "HotSpotSummary", "describe"]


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


def describe(exc: BaseException) -> str:
    """``"ExceptionType: message"``, the form of ``CaseResult.error``."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# Users meet the result types at the package's address (reprs, pickles, the docs); the
# package re-exports both, so pickles made before the split still load.
HotSpotSummary.__module__ = "Orrelum.sweep"
CaseResult.__module__ = "Orrelum.sweep"
