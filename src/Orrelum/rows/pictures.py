"""Pictures of a rows run: the cells of the rows at one time, the year's losses as a waterfall."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .energy import RowsEnergy, build_circuit


def _pyplot() -> Any:
    from ..plotting import _matplotlib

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
    from .. import simulation
    from ..cell_table import cell_table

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
        for s, m, i, on in zip(table["string"], table["module"], table["index"], table["bypass_conducting"]):
            conducting[(max(int(s), 1) - 1) * per + int(m) - 1, int(i) - 1] = bool(on)
    light = np.asarray(row["irradiance"]).reshape(system.rows, -1, system.n_cells) * 1000.0
    spans = system.cell_spans()
    lay = system.module_layout
    across = lay.positions[:, 1] if system.orientation == "portrait" else lay.positions[:, 0]
    width = lay.columns if system.orientation == "portrait" else lay.rows
    size = (max(6.0, 1.2 * system.modules_per_row * width / 6 + 2), 1.2 + 1.3 * system.rows)
    fig, ax = plt.subplots(figsize=size)
    cmap = plt.get_cmap("viridis")
    top = max(float(light.max()), 1.0)
    gap = 0.35
    for r in range(system.rows):
        for m in range(spans.shape[0]):
            along = m // system.modules_high
            for c in range(system.n_cells):
                x = along * (width + 0.5) + across[c]
                y = r * (1 + gap) + spans[m, c, 0]
                h = spans[m, c, 1] - spans[m, c, 0]
                mod = r * spans.shape[0] + m
                ax.add_patch(plt.Rectangle(
                    (x, y), 1, h, facecolor=cmap(light[r, m, c] / top), edgecolor="white", lw=0.3,
                    hatch="////" if conducting[mod, c] else None,
                ))  # fmt: skip
        ax.text(-0.4, r * (1 + gap) + 0.5, f"row {r + 1}", ha="right", va="center", fontsize=8)
    ax.set_xlim(-3, system.modules_per_row * (width + 0.5))
    ax.set_ylim(-0.1, system.rows * (1 + gap))
    ax.set_aspect("auto")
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
        fig.savefig(path, dpi=120, bbox_inches="tight")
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
    lo = min(level, result.ac_kWh)
    ax.set_ylim(max(0.0, lo - 0.15 * (start - lo) - 0.02 * start), start * 1.04)
    ax.set_title(
        f"Losses over {sum(s.hours for s in result.steps):.0f} h; shading by pvlib's Martinez "
        f"{result.martinez_loss_kWh:.0f} kWh, linear {result.linear_loss_kWh:.0f} kWh, "
        f"cells {result.shading_loss_kWh:.0f} kWh",
        fontsize=9,
    )
    if path is not None:
        fig.savefig(path, dpi=120, bbox_inches="tight")
    return fig
