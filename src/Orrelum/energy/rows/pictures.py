"""Pictures of a rows run: the cells of the rows at one time, the year's losses as a waterfall."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .energy import RowsEnergy, build_circuit

__all__ = ["plot_cells_at", "plot_waterfall"]


def _pyplot() -> Any:
    from ...plotting import _matplotlib

    return _matplotlib()[1]


def _step_index(result: RowsEnergy, when: Any) -> int:
    import pandas as pd

    times = pd.DatetimeIndex([s.time for s in result.steps])
    t = pd.Timestamp(when)
    if t.tzinfo is None and times.tz is not None:
        t = t.tz_localize(times.tz)
    return int(np.argmin(np.abs((times - t).total_seconds())))


def plot_cells_at(result: RowsEnergy, when: Any, path: str | Path | None = None) -> Any:
    """The rows at the step nearest ``when``: every cell coloured by its light (W/m²), seen
    from behind the rows' lower edges (front row at the bottom), the substrings whose bypass
    diode conducts at the operating point hatched. Returns the figure (saved when ``path``)."""
    from ... import simulation
    from ...cell_table import cell_table

    plt = _pyplot()
    system = result.system
    k = _step_index(result, when)
    row = result.weather[k]
    root = build_circuit(system, row)
    conducting = np.zeros((system.n_modules, system.n_cells), dtype=bool)
    if row["poa_global"] > 0:
        simulation.operate(root, "mpp", refine=True)
        table = cell_table(root)
        strings = system.strings
        per = len(strings[0])
        for s, m, i, on in zip(
            table["string"], table["module"], table["index"], table["bypass_conducting"]
        ):
            conducting[(max(int(s), 1) - 1) * per + int(m) - 1, int(i) - 1] = bool(on)
    light = np.asarray(row["irradiance"]).reshape(system.rows, -1, system.n_cells) * 1000.0
    spans = system.cell_spans() * system.collector_width_m  # metres up the slope
    lay = system.module_layout
    tall, wide = system.module_size_m
    cell_w = system.cell_size_m if system.orientation == "portrait" else tall / lay.rows
    across = lay.positions[:, 1] if system.orientation == "portrait" else lay.positions[:, 0]
    width = wide if system.orientation == "portrait" else tall
    gap, depth = 0.05 * width, 1.35 * system.collector_width_m
    fig, ax = plt.subplots(
        figsize=(min(16.0, 2.0 + 1.6 * system.modules_per_row * width), 1.0 + 1.5 * system.rows)
    )
    cmap = plt.get_cmap("viridis")
    top = max(float(light.max()), 1.0)
    for r in range(system.rows):
        for m in range(spans.shape[0]):
            x0 = (m // system.modules_high) * (width + gap)
            mod = r * spans.shape[0] + m
            for c in range(system.n_cells):
                lo, hi = spans[m, c]
                on = conducting[mod, c]
                ax.add_patch(plt.Rectangle(
                    (x0 + across[c] * cell_w, r * depth + lo), cell_w, hi - lo,
                    facecolor=cmap(light[r, m, c] / top), lw=0.3,
                    edgecolor="black" if on else "white", hatch="///" if on else None,
                ))  # fmt: skip
        ax.text(-0.05 * width, (r + 0.37) * depth, f"row {r + 1}", ha="right", va="center")
    ax.set_xlim(-0.6 * width, system.modules_per_row * (width + gap))
    ax.set_ylim(-0.05, system.rows * depth)
    ax.set_aspect("equal")
    ax.axis("off")
    sm = plt.cm.ScalarMappable(cmap=cmap, norm=plt.Normalize(0, top))
    fig.colorbar(sm, ax=ax, label="cell irradiance (W/m²)", fraction=0.04)
    s = result.steps[k]
    ax.set_title(
        f"{s.time:%Y-%m-%d %H:%M}: shadow {100 * s.shaded_fraction:.0f} % of the row height; "
        f"hatched: bypass diode conducting ({s.bypass_conducting})",
        fontsize=9,
    )
    if path is not None:
        fig.savefig(path, dpi=150, bbox_inches="tight")
    return fig


def plot_waterfall(result: RowsEnergy, path: str | Path | None = None) -> Any:
    """The year's energy from no row in front to AC out, each loss a falling bar (kWh)."""
    plt = _pyplot()
    names = ["no rows, DC"] + [n.replace("_", " ") for n in result.LOSSES] + ["AC out"]
    losses = [getattr(result, f"{n}_loss_kWh") for n in result.LOSSES]
    start = result.no_rows_dc_kWh
    fig, ax = plt.subplots(figsize=(8, 4))
    level = start
    ax.bar(0, start, color="tab:blue")
    for j, loss in enumerate(losses, start=1):
        ax.bar(j, -loss, bottom=level, color="tab:red" if loss >= 0 else "tab:green")
        pct = 100 * loss / start if start > 0 else float("nan")
        ax.text(j, level + 0.01 * start, f"{pct:.1f} %", ha="center", va="bottom", fontsize=8)
        level -= loss
    ax.bar(len(names) - 1, result.ac_kWh, color="tab:blue")
    ax.set_xticks(range(len(names)), names, rotation=20, fontsize=8)
    ax.set_ylabel("energy (kWh)")
    # From zero: a cut axis would make a few per cent of loss look like most of the energy.
    ax.set_ylim(0.0, start * 1.08 if start > 0 else 1.0)
    ax.set_title(
        f"Losses over {sum(s.hours for s in result.steps):.0f} h; shading by pvlib's Martinez "
        f"{result.martinez_loss_kWh:.0f} kWh, linear {result.linear_loss_kWh:.0f} kWh, "
        f"cells {result.shading_loss_kWh:.0f} kWh",
        fontsize=9,
    )
    if path is not None:
        fig.savefig(path, dpi=150, bbox_inches="tight")
    return fig
