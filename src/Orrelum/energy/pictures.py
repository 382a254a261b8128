"""The picture of an energy run: power and mismatch loss over time, and the hottest cells."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .steps import EnergyYield
from .weather import _as_datetime

__all__ = [
    "DAILY_PLOT_HOURS",
    "plot_energy",
]

DAILY_PLOT_HOURS = 14 * 24


def plot_energy(result: EnergyYield, path: str | Path | None = None, *, cells: int = 12) -> Any:
    """Power over time with the mismatch loss shaded; below it the mismatch loss
    alone in the same unit on its own panel; and a heat map of the cells that
    dissipated the most energy (among each step's hottest). Every amount is
    drawn from zero. Runs longer than two weeks are drawn per day (kWh per day,
    Wh dissipated per day). Needs matplotlib; returns the figure (saved to
    ``path`` when given)."""
    try:
        import matplotlib

        if path is not None:
            matplotlib.use("Agg", force=False)
        import matplotlib.dates as mdates
        import matplotlib.pyplot as plt
    except ImportError:
        from ..plotting import INSTALL_HINT

        raise ImportError(INSTALL_HINT) from None

    steps = result.steps
    hours = np.array([s.hours for s in steps])
    x, dates = _time_axis(steps, hours, mdates)
    P = np.array([s.Pmp_W if s.ok else np.nan for s in steps]) / 1000.0
    P_free = np.array([s.P_no_mismatch_W if s.ok else np.nan for s in steps]) / 1000.0
    names, heat = _hot_cells(steps, cells)

    daily = hours.sum() > DAILY_PLOT_HOURS
    if daily:
        day = np.floor(x if dates else x / 24.0)
        starts, which = np.unique(day, return_inverse=True)
        P = np.bincount(which, np.nan_to_num(P) * hours)
        P_free = np.bincount(which, np.nan_to_num(P_free) * hours)
        heat = np.array(
            [np.bincount(which, row * hours, minlength=starts.size) for row in heat]
        ).reshape(len(names), starts.size)
        x = starts if dates else starts * 24.0
        x_end = x[-1] + (1.0 if dates else 24.0)
    else:
        x_end = x[-1] + (hours[-1] / 24.0 if dates else hours[-1])

    fig, (ax1, ax_loss, ax2) = plt.subplots(
        3,
        1,
        figsize=(11, 9.0),
        sharex=True,
        gridspec_kw={"height_ratios": [3, 1.4, 2]},
        constrained_layout=True,
    )
    xs = np.append(x, x_end)
    _draw_power(ax1, ax_loss, result, xs, P, P_free, daily)
    failed = [i for i, s in enumerate(steps) if not s.ok]
    if failed:
        where_failed = (
            np.array([mdates.date2num(_as_datetime(steps[i].time)) for i in failed])
            if dates
            else np.cumsum(np.append(0.0, hours[:-1]))[failed]
        )
        ax1.plot(
            where_failed,
            np.zeros(len(failed)),
            "x",
            color="black",
            label=f"{len(failed)} failed steps",
        )
    ax1.legend(loc="upper right", fontsize=8)
    _draw_hot_cells(fig, ax2, result, xs, names, heat, daily)
    if dates:
        locator = mdates.AutoDateLocator()
        ax2.xaxis.set_major_locator(locator)
        ax2.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    else:
        ax2.set_xlabel("time (h)")
    if path is not None:
        fig.savefig(path, dpi=110)
        plt.close(fig)
    return fig


def _time_axis(steps: list[Any], hours: np.ndarray, mdates: Any) -> tuple[np.ndarray, bool]:
    """Where each step starts: matplotlib's days when the times are dates, else hours from the
    first step; and which of the two."""
    try:
        return np.array([mdates.date2num(_as_datetime(s.time)) for s in steps]), True
    except (TypeError, ValueError):
        return np.cumsum(np.append(0.0, hours[:-1])), False


def _hot_cells(steps: list[Any], cells: int) -> tuple[list[str], np.ndarray]:
    """The ``cells`` cells that dissipated the most energy among each step's hottest, and the
    power (W) each dissipated in each step."""
    energy: dict[str, float] = {}
    for s in steps:
        for where, p in s.hot_cells:
            energy[where] = energy.get(where, 0.0) + p * s.hours
    names = sorted(energy, key=energy.get, reverse=True)[:cells]
    heat = np.zeros((len(names), len(steps)))
    row_of = {n: i for i, n in enumerate(names)}
    for j, s in enumerate(steps):
        for where, p in s.hot_cells:
            if where in row_of:
                heat[row_of[where], j] = p
    return names, heat


def _draw_power(
    ax1: Any,
    ax_loss: Any,
    result: EnergyYield,
    xs: np.ndarray,
    P: np.ndarray,
    P_free: np.ndarray,
    daily: bool,
) -> None:
    """Power at the MPP with the mismatch loss shaded above it, and the loss on its own panel."""
    power_label = "energy per day (kWh)" if daily else "power (kW)"
    # The loss in the energy's own unit, on its own panel beside it (never on a second scale
    # over the energy, where a loss of 0.3 % would look as tall as the energy).
    loss_label = "mismatch loss per day (kWh)" if daily else "mismatch loss (kW)"
    top, free = np.append(P, P[-1]), np.append(P_free, P_free[-1])
    loss_label_text = (
        f"mismatch loss: {result.mismatch_loss_kWh:.4g} kWh ({result.mismatch_loss_percent:.2f} %)"
    )
    ax1.fill_between(
        xs,
        top,
        free,
        where=free > top,
        color="tab:red",
        alpha=0.5,
        step="post",
        linewidth=0,
        label=loss_label_text,
    )
    ax1.step(
        xs,
        top,
        where="post",
        color="tab:blue",
        linewidth=0.9,
        label=f"at the MPP: {result.energy_kWh:.4g} kWh",
    )
    lost = np.maximum(np.nan_to_num(free - top), 0.0)
    ax_loss.fill_between(xs, 0.0, lost, step="post", color="tab:red", alpha=0.6, linewidth=0)
    ax_loss.set_ylabel(loss_label)
    ax_loss.set_title(loss_label_text, fontsize=10)
    ax_loss.grid(alpha=0.3)
    # Amounts, drawn from zero.
    drawn = np.append(free, top)
    peak = float(np.max(drawn[np.isfinite(drawn)])) if np.isfinite(drawn).any() else 0.0
    ax1.set_ylim(0.0, max(1e-9, 1.08 * peak))
    ax_loss.set_ylim(0.0, max(1e-9, 1.15 * float(lost.max())))
    ax1.set_ylabel(power_label)
    ax1.set_title("At the maximum power point, and what each module at its own MPP would add")
    ax1.grid(alpha=0.3)


def _draw_hot_cells(
    fig: Any,
    ax2: Any,
    result: EnergyYield,
    xs: np.ndarray,
    names: list[str],
    heat: np.ndarray,
    daily: bool,
) -> None:
    """A heat map of the hottest cells over time, the most energy dissipated first."""
    heat_label = "dissipated per day (Wh)" if daily else "dissipated (W)"
    if not names:
        ax2.text(
            0.5, 0.5, "no cell in reverse bias", ha="center", va="center", transform=ax2.transAxes
        )
        ax2.set_yticks([])
        return
    mesh = ax2.pcolormesh(
        xs,
        np.arange(len(names) + 1),
        heat,
        cmap="inferno",
        shading="flat",
        vmin=0.0,  # energy dissipated: from none
    )
    fig.colorbar(mesh, ax=ax2, label=heat_label)
    ax2.set_yticks(np.arange(len(names)) + 0.5)
    ax2.set_yticklabels([_short_label(n) for n in names], fontsize=7)
    ax2.invert_yaxis()
    ax2.set_title(
        f"Hottest cells (most energy dissipated first); above {result.hot_threshold_W:g} W "
        f"for {result.hot_hours:.4g} h"
    )


def _short_label(path: str, limit: int = 40) -> str:
    from ..untrusted import escape_controls

    text = escape_controls(path)
    return text if len(text) <= limit else "…" + text[-(limit - 1) :]
