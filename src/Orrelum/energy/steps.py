"""The steps of an energy run and their totals: what each step gave, the sums over the steps, and
the step table as CSV or text."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

__all__ = [
    "CSV_COLUMNS",
    "EnergyStep",
    "EnergyYield",
    "StepsFailedWarning",
    "format_totals",
    "write_steps_csv",
]


@dataclass(frozen=True)
class EnergyStep:
    """One step of an energy run. Powers in W (delivered), voltages in V, currents in A.

    ``index`` is the step's position in ``EnergyYield.steps`` (from 0, as
    Python counts); ``shared_with`` is the index of the step whose computation
    this step reused, None when it was solved for itself or is dark (a dark
    step needs no computation). The CSV and the messages number steps from 1
    (the table's data rows). ``hot_cells`` lists up to ``top``
    cells ``(path, power_W)`` dissipating power, hottest first. On error the
    powers are NaN and ``error`` says what went wrong.
    """

    index: int
    time: Any
    hours: float
    Pmp_W: float
    Vmp_V: float
    Imp_A: float
    P_no_mismatch_W: float
    mismatch_loss_W: float
    bypass_conducting: int
    hottest_cell: str
    hottest_cell_W: float
    hot_cells: tuple[tuple[str, float], ...] = ()
    dark: bool = False
    shared_with: int | None = None
    error: str | None = None
    seconds: float = field(default=0.0, compare=False)
    poa_global_W_m2: float = math.nan
    cell_temperature_mean_C: float = math.nan
    cell_temperature_max_C: float = math.nan

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class EnergyYield:
    """The steps of an energy run and their totals.

    Energies are sums over the steps that did not fail (each times its
    ``hours``); ``failed`` lists the others.

    Attributes
    ----------
    steps : list of EnergyStep
        One per row of the weather table, in its order.
    hot_threshold_W : float
        A step counts towards ``hot_hours`` when its hottest cell dissipates
        more than this (W).
    kWp : float
        The system's power at standard test conditions (1000 W/m², cells at
        25 °C), kW; NaN when unknown.
    resumed : int
        Solved steps read back from a checkpoint instead of computed.
    """

    steps: list[EnergyStep]
    hot_threshold_W: float
    kWp: float = math.nan
    resumed: int = 0

    def _sum(self, attr: str) -> float:
        return float(sum(getattr(s, attr) * s.hours for s in self.steps if s.ok)) / 1000.0

    @property
    def energy_kWh(self) -> float:
        """Energy at the maximum power point, summed over the steps (kWh)."""
        return self._sum("Pmp_W")

    @property
    def no_mismatch_kWh(self) -> float:
        """Energy with every module at its own maximum power point (kWh)."""
        return self._sum("P_no_mismatch_W")

    @property
    def mismatch_loss_kWh(self) -> float:
        """Energy lost to mismatch between modules (kWh)."""
        return self._sum("mismatch_loss_W")

    @property
    def mismatch_loss_percent(self) -> float:
        """The mismatch loss as a share of ``no_mismatch_kWh`` (%)."""
        ref = self.no_mismatch_kWh
        return 100.0 * self.mismatch_loss_kWh / ref if ref > 0 else 0.0

    @property
    def hot_hours(self) -> float:
        """Hours with a cell dissipating more than ``hot_threshold_W``."""
        return float(
            sum(s.hours for s in self.steps if s.ok and s.hottest_cell_W > self.hot_threshold_W)
        )

    @property
    def hours(self) -> float:
        return float(sum(s.hours for s in self.steps))

    @property
    def failed(self) -> list[EnergyStep]:
        return [s for s in self.steps if not s.ok]

    @property
    def computed(self) -> int:
        """Steps that were solved (the others were dark or shared a solved step)."""
        return sum(1 for s in self.steps if not s.dark and s.shared_with is None)

    @property
    def poa_insolation_kWh_m2(self) -> float:
        """Plane-of-array irradiation over the steps that did not fail (kWh/m²); NaN when a
        lit step's irradiance is unknown."""
        return float(sum(s.poa_global_W_m2 * s.hours for s in self.steps if s.ok)) / 1000.0

    @property
    def specific_yield_kWh_kWp(self) -> float:
        """Energy per kW of STC power (kWh/kWp); NaN without ``kWp``."""
        return self.energy_kWh / self.kWp if self.kWp > 0 else math.nan

    @property
    def performance_ratio(self) -> float:
        """Specific yield over the plane-of-array insolation in kWh/m² (the hours at 1 kW/m²
        that would give it at STC efficiency): what temperature, low light, mismatch and
        shading left of it. NaN when either is unknown."""
        sun_hours = self.poa_insolation_kWh_m2
        if not sun_hours > 0:
            return math.nan
        return self.specific_yield_kWh_kWp / sun_hours

    def totals(self) -> dict[str, float | int]:
        return {
            "steps": len(self.steps),
            "hours": self.hours,
            "energy_kWh": self.energy_kWh,
            "no_mismatch_kWh": self.no_mismatch_kWh,
            "mismatch_loss_kWh": self.mismatch_loss_kWh,
            "mismatch_loss_percent": self.mismatch_loss_percent,
            "hot_hours": self.hot_hours,
            "hot_threshold_W": self.hot_threshold_W,
            "computed_steps": self.computed,
            "dark_steps": sum(1 for s in self.steps if s.dark),
            "failed_steps": len(self.failed),
            "resumed_steps": self.resumed,
            "kWp": self.kWp,
            "poa_insolation_kWh_m2": self.poa_insolation_kWh_m2,
            "specific_yield_kWh_kWp": self.specific_yield_kWh_kWp,
            "performance_ratio": self.performance_ratio,
        }

    def write_csv(self, path: str | Path) -> None:
        """One row per step (text cells neutralised for spreadsheets)."""
        write_steps_csv(path, self.steps)

    def to_dataframe(self) -> Any:
        """The steps as a pandas DataFrame indexed by time (needs pandas)."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_dataframe needs pandas: pip install pandas") from None
        # The CSV's columns, time apart: it becomes the index below.
        names = [name for name in CSV_COLUMNS if name != "time"]
        frame = pd.DataFrame({name: [getattr(s, name) for s in self.steps] for name in names})
        frame["time"] = [s.time for s in self.steps]
        return frame.set_index("time")


class StepsFailedWarning(RuntimeWarning):
    """Some steps of an energy run failed: the totals cover the others."""


# -- the steps as a table -------------------------------------------------------

CSV_COLUMNS = (
    "time",
    "hours",
    "Pmp_W",
    "Vmp_V",
    "Imp_A",
    "P_no_mismatch_W",
    "mismatch_loss_W",
    "hottest_cell_W",
    "bypass_conducting",
    "hottest_cell",
    "dark",
    "shared_with",
    "error",
    "poa_global_W_m2",
    "cell_temperature_mean_C",
    "cell_temperature_max_C",
)


def _num(x: float) -> str:
    return "" if x is None or not math.isfinite(x) else f"{x:.10g}"


def _time_text(t: Any) -> str:
    return t.isoformat() if hasattr(t, "isoformat") else str(t)


def _csv_row(s: EnergyStep) -> list[Any]:
    return [
        _time_text(s.time),
        _num(s.hours),
        _num(s.Pmp_W),
        _num(s.Vmp_V),
        _num(s.Imp_A),
        _num(s.P_no_mismatch_W),
        _num(s.mismatch_loss_W),
        _num(s.hottest_cell_W),
        str(s.bypass_conducting) if s.ok else "",
        s.hottest_cell,
        "1" if s.dark else "0",
        "" if s.shared_with is None else str(s.shared_with + 1),  # step numbers count from 1
        s.error or "",
        _num(s.poa_global_W_m2),
        _num(s.cell_temperature_mean_C),
        _num(s.cell_temperature_max_C),
    ]


def write_steps_csv(path: str | Path, steps: Sequence[EnergyStep]) -> None:
    """One row per step; times, cell paths and errors hold other people's text."""
    from ..untrusted import csv_writer

    with Path(path).open("w", newline="", encoding="utf-8") as fh:
        w = csv_writer(fh)
        w.writerow(CSV_COLUMNS)
        for s in steps:
            w.writerow(_csv_row(s))


def format_totals(result: EnergyYield) -> str:
    """The totals as a few lines of text."""
    t = result.totals()
    lines = [
        f"steps: {t['steps']} over {t['hours']:.6g} h ({t['computed_steps']} solved, {t['dark_steps']} dark, "
        f"{t['failed_steps']} failed)",
        f"energy_kWh: {t['energy_kWh']:.6g}",
        f"no_mismatch_kWh: {t['no_mismatch_kWh']:.6g}",
        f"mismatch_loss_kWh: {t['mismatch_loss_kWh']:.6g}",
        f"mismatch_loss_percent: {t['mismatch_loss_percent']:.4g}",
        f"hot_hours (a cell above {t['hot_threshold_W']:g} W): {t['hot_hours']:.6g}",
        f"kWp (power at STC): {_shown(t['kWp'], '.6g')}",
        f"poa_insolation_kWh_m2: {_shown(t['poa_insolation_kWh_m2'], '.6g')}",
        f"specific_yield_kWh_kWp: {_shown(t['specific_yield_kWh_kWp'], '.6g')}",
        f"performance_ratio: {_shown(t['performance_ratio'], '.4f')}",
    ]
    if t["resumed_steps"]:
        lines.append(f"{t['resumed_steps']} solved steps were read back from the checkpoint")
    if t["failed_steps"]:
        lines.append(f"the {t['failed_steps']} failed steps are left out of these totals")
    return "\n".join(lines)


def _shown(x: float, number_format: str) -> str:
    return "unknown" if not math.isfinite(x) else format(x, number_format)
