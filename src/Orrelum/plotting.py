"""Plots of IV and PV curves (matplotlib is an optional extra: ``pip install Orrelum[plot]``)."""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from .analysis import FiguresOfMerit
    from .simulation import IVCurve, UncertaintyBand

#: What to install when matplotlib is missing.
INSTALL_HINT = "plots need matplotlib: pip install 'Orrelum[plot]' (or pip install matplotlib)"


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def plot_iv(
    curve: IVCurve,
    fom: FiguresOfMerit | None,
    path: str | Path,
    *,
    title: str = "",
    band: UncertaintyBand | None = None,
    operating_point: tuple[float, float] | None = None,
) -> Path:
    """Write a two-panel PNG: current and power against voltage, with the
    maximum power point marked and, when given, the uncertainty band."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - exercised without the extra
        raise ImportError(INSTALL_HINT) from exc

    V = curve.V
    I_gen = -curve.I  # generator convention reads naturally on a PV plot
    fig, (ax_i, ax_p) = plt.subplots(2, 1, figsize=(7.5, 7.0), sharex=True)
    if fom is not None:
        lo, hi = (
            min(-0.05 * fom.Voc, V[0] if V[0] > -0.2 * fom.Voc else -0.05 * fom.Voc),
            1.05 * fom.Voc,
        )
        ax_i.set_xlim(lo, hi)
        ax_i.set_ylim(0.0, 1.15 * fom.Isc)
        ax_p.set_ylim(0.0, 1.15 * fom.Pmp)
    if band is not None:
        ax_i.fill_between(
            band.upper.V,
            -band.upper.I,
            -band.lower.I,
            color="tab:orange",
            alpha=0.35,
            label="uncertainty band",
            step=None,
        )
        ax_i.plot(band.upper.V, -band.upper.I, color="tab:orange", lw=0.8)
        ax_i.plot(band.lower.V, -band.lower.I, color="tab:orange", lw=0.8)
    ax_i.plot(V, I_gen, color="tab:blue", lw=1.6, label="current")
    ax_p.plot(V, V * I_gen, color="tab:green", lw=1.6, label="power")
    if fom is not None:
        ax_i.plot([fom.Vmp], [fom.Imp], "o", color="tab:red", label=f"MPP {fom.Pmp:.2f} W")
        ax_p.plot([fom.Vmp], [fom.Pmp], "o", color="tab:red")
        ax_p.annotate(
            f"{fom.Pmp:.2f} W at {fom.Vmp:.2f} V",
            (fom.Vmp, fom.Pmp),
            textcoords="offset points",
            xytext=(-10, 8),
            ha="right",
        )
    if operating_point is not None:
        ax_i.plot(
            [operating_point[0]],
            [-operating_point[1]],
            "s",
            color="k",
            ms=5,
            label="operating point",
        )
    ax_i.set_ylabel("current delivered (A)")
    ax_p.set_ylabel("power delivered (W)")
    ax_p.set_xlabel("voltage (V)")
    for ax in (ax_i, ax_p):
        ax.grid(True, alpha=0.3)
    ax_i.legend(loc="lower left")
    if title:
        # A title is often a component's name: show its "$" and "\\" as they are, not as math.
        ax_i.set_title(title, parse_math=False)
    path = Path(path)
    with warnings.catch_warnings():
        # A name in a script the font lacks is drawn as boxes: no reason for a page of warnings.
        warnings.filterwarnings("ignore", message="Glyph .* missing from", category=UserWarning)
        fig.tight_layout()
        fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


#: Quantities of :func:`plot_cells`: cell-table column, colour-bar label, colour map,
#: and whether the colours are centred on zero (signed quantities).
CELL_QUANTITIES: dict[str, tuple[str, str, str, bool]] = {
    "P": ("P", "power delivered (W); negative: dissipated", "RdYlBu", True),
    "power": ("P", "power delivered (W); negative: dissipated", "RdYlBu", True),
    "P_dissipated": ("P_dissipated", "power dissipated (W)", "inferno", False),
    "V": ("V", "cell voltage (V)", "RdYlBu", True),
    "voltage": ("V", "cell voltage (V)", "RdYlBu", True),
    "V_junction": ("V_junction", "junction voltage (V)", "RdYlBu", True),
    "I": ("I", "cell current, passive convention (A)", "viridis", False),
    "irradiance": ("irradiance", "irradiance (suns, 1 = 1000 W/m²)", "cividis", False),
    "temperature_C": ("temperature_C", "cell temperature (°C)", "inferno", False),
    "temperature": ("temperature_C", "cell temperature (°C)", "inferno", False),
}


def plot_cells(
    root,
    quantity: str = "P",
    path: str | Path | None = None,
    *,
    title: str | None = None,
    max_modules: int = 400,
):
    """Draw every module in its layout (seen from the front, row 0 at the top),
    its cells coloured by ``quantity`` at the present operating point.

    Parameters
    ----------
    root : CircuitComponent
        A module, a string (one row of modules), an array (one row per
        string), or any tree with cells; an operating point must be set.
    quantity : str
        "P" (power delivered, W; the default), "P_dissipated", "V" (cell
        voltage, V), "V_junction", "I", "irradiance" (suns) or "temperature_C" (°C).
    path : str or Path, optional
        Write a PNG there (and close the figure).
    title : str, optional
        Figure title (default: the root's name and the quantity).
    max_modules : int
        Refuse to draw more modules than this (a picture of a plant is
        unreadable; draw one of its strings instead).

    Returns
    -------
    matplotlib.figure.Figure
        Substrings whose bypass diode conducts are outlined with a dashed
        magenta line.
    """
    try:
        import matplotlib

        if path is not None:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import Normalize, TwoSlopeNorm
        from matplotlib.lines import Line2D
    except ImportError as exc:  # pragma: no cover - exercised without the extra
        raise ImportError(INSTALL_HINT) from exc
    import numpy as np

    from .cell_table import _cells, cell_table
    from .components import CircuitComponent

    if quantity not in CELL_QUANTITIES:
        raise ValueError(f"unknown quantity {quantity!r}; choose from {', '.join(CELL_QUANTITIES)}")
    column, label, cmap, signed = CELL_QUANTITIES[quantity]
    table = cell_table(root)
    values = np.asarray(table[column], dtype=float)
    row_of = {id(c): k for k, c in enumerate(_cells(root))}

    # Panels: one per module, strings as rows of the grid of panels.
    panels: list[tuple[int, int, CircuitComponent | None, list[CircuitComponent]]] = []
    modules = [c for c in root.walk() if c.tag == "module"]
    string_names: dict[int, str] = {}
    if modules:
        string_rows: dict[int, int] = {}
        count_in_row: dict[int, int] = {}
        for mod in modules:
            node, owner = mod.parent, None
            while node is not None:
                if node.tag == "string":
                    owner = node
                    break
                node = node.parent
            r = string_rows.setdefault(id(owner), len(string_rows))
            c = count_in_row.get(r, 0)
            count_in_row[r] = c + 1
            panels.append((r, c, mod, [x for x in _cells(mod) if id(x) in row_of]))
            string_names[r] = (owner.name if owner is not None else None) or f"string {r + 1}"
        if len(string_rows) == 1:  # one string: the module names say enough
            string_names.clear()
    else:
        panels.append((0, 0, None, _cells(root)))
    if len(panels) > max_modules:
        raise ValueError(
            f"{len(panels)} modules are too many to draw (max_modules={max_modules}); "
            "draw one string or a few modules instead"
        )
    n_rows = 1 + max(p[0] for p in panels)
    n_cols = 1 + max(p[1] for p in panels)

    finite = values[np.isfinite(values)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if hi <= lo:
        lo, hi = lo - 0.5, hi + 0.5
    norm = TwoSlopeNorm(0.0, lo, hi) if signed and lo < 0.0 < hi else Normalize(lo, hi)

    def grid_of(mod, cells):
        lay = getattr(mod, "layout", None) if mod is not None else None
        vals = np.array([values[row_of[id(c)]] for c in cells])
        if lay is not None and lay.n_cells == len(cells):
            return lay.to_grid(vals), lay
        side = int(np.ceil(np.sqrt(len(cells))))
        g = np.full(side * side, np.nan)
        g[: len(cells)] = vals
        return g.reshape(side, side), None

    grids = [grid_of(mod, cells) for _, _, mod, cells in panels]
    # All modules go into one mosaic on one axes (one mesh, however many modules):
    # blocks of the largest module's size, one empty cell between them.
    H = max(g.shape[0] for g, _ in grids)
    W = max(g.shape[1] for g, _ in grids)
    gap = 1
    mosaic = np.full((n_rows * (H + gap) - gap, n_cols * (W + gap) - gap), np.nan)
    origins = []
    for (r, c, _, _), (g, _) in zip(panels, grids):
        y0, x0 = r * (H + gap), c * (W + gap)
        mosaic[y0 : y0 + g.shape[0], x0 : x0 + g.shape[1]] = g
        origins.append((y0, x0))
    scale = min(0.3, 14.0 / mosaic.shape[1], 10.0 / mosaic.shape[0])  # inches per cell
    fig, ax = plt.subplots(
        figsize=(max(4.5, scale * mosaic.shape[1] + 2.2), max(3.5, scale * mosaic.shape[0] + 1.4)),
        layout="constrained",
    )
    edge = 0.4 if mosaic.size <= 6000 else 0.0
    mappable = None
    for (g, _), (y0, x0) in zip(grids, origins):  # a mesh per module: no cell edges in the gaps
        mappable = ax.pcolormesh(
            x0 + np.arange(g.shape[1] + 1),
            y0 + np.arange(g.shape[0] + 1),
            np.ma.masked_invalid(g),
            cmap=cmap,
            norm=norm,
            edgecolors="0.3",
            linewidth=edge,
        )
    ax.set_xlim(0, mosaic.shape[1])
    ax.set_ylim(mosaic.shape[0], 0)  # row 0 at the top, as seen from the front
    ax.set_aspect("equal")
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_xticks([])
    ax.set_yticks([])
    any_bypass = False
    for (_r, _c, _mod, cells), (g, lay), (y0, x0) in zip(panels, grids, origins):
        ax.add_patch(
            matplotlib.patches.Rectangle(
                (x0, y0), g.shape[1], g.shape[0], fill=False, edgecolor="k", linewidth=0.8
            )
        )
        if lay is None:
            continue
        if lay.half_cut:  # the line between the top and the bottom half
            ax.plot([x0, x0 + g.shape[1]], [y0 + g.shape[0] / 2] * 2, color="k", linewidth=1.2)
        # Outline each substring whose bypass diode conducts.
        ks = [row_of[id(x)] for x in cells]
        on = np.asarray(table["bypass_conducting"])[ks]
        subs = np.asarray(table["substring"])[ks]
        for sub in sorted(set(subs[on].tolist())):
            pos = lay.positions[subs == sub]
            r0, c0 = pos.min(axis=0)
            r1, c1 = pos.max(axis=0) + 1
            ax.add_patch(matplotlib.patches.Rectangle(
                (x0 + c0 + 0.08, y0 + r0 + 0.08), c1 - c0 - 0.16, r1 - r0 - 0.16, fill=False, edgecolor="magenta",
                linestyle="--", linewidth=2.0 if len(panels) <= 12 else 1.0,
            ))  # fmt: skip
            any_bypass = True
    # Names: modules along the top (the first string's), strings down the left.
    first_row = [
        (mod, x0, g) for (r, _, mod, _), (g, _), (_, x0) in zip(panels, grids, origins) if r == 0
    ]
    ax.xaxis.tick_top()
    ax.set_xticks([x0 + g.shape[1] / 2 for _, x0, g in first_row])
    many = len(first_row) > 8
    ax.set_xticklabels(
        [(mod.name if mod is not None and mod.name else (root.name or "")) for mod, _, _ in first_row],
        fontsize=7 if many else 9, rotation=90 if many else 0, parse_math=False,
    )  # fmt: skip
    ax.tick_params(length=0)
    if string_names:
        ax.set_yticks([r * (H + gap) + H / 2 for r in range(n_rows)])
        ax.set_yticklabels(
            [string_names.get(r, "") for r in range(n_rows)],
            fontsize=8 if n_rows > 8 else 9,
            parse_math=False,
        )
    bar = fig.colorbar(mappable, ax=ax, label=label, shrink=0.9)
    if isinstance(norm, TwoSlopeNorm):
        # The two halves have their own scales: ticks on each, so that neither goes unlabelled.
        from matplotlib.ticker import MaxNLocator

        ticks = [t for t in MaxNLocator(4).tick_values(lo, 0.0) if lo <= t < 0.0]
        ticks += [t for t in MaxNLocator(4).tick_values(0.0, hi) if 0.0 <= t <= hi]
        bar.set_ticks(ticks)
    if any_bypass:
        fig.legend(
            handles=[
                Line2D(
                    [],
                    [],
                    color="magenta",
                    linestyle="--",
                    linewidth=2.0,
                    label="bypass diode conducting",
                )
            ],
            loc="outside lower left",
            fontsize=8,
            frameon=False,
        )
    # Names are shown as they are ("$" and "\\" are not math).
    fig.suptitle(
        title if title is not None else f"{root.name or 'cells'}: {label.split(' (')[0]}",
        fontsize=11,
        parse_math=False,
    )
    if path is not None:
        path = Path(path)
        with warnings.catch_warnings():
            # A name in a script the font lacks is drawn as boxes: no reason for a page of warnings.
            warnings.filterwarnings("ignore", message="Glyph .* missing from", category=UserWarning)
            fig.savefig(path, dpi=110)
        plt.close(fig)
    return fig


__all__ = [
    "CELL_QUANTITIES",
    "INSTALL_HINT",
    "have_matplotlib",
    "plot_cells",
    "plot_iv",
]
