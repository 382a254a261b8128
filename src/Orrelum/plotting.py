"""Plots of IV and PV curves and of the cells of a module.

matplotlib is an optional extra: ``pip install matplotlib``, or in a checkout of Orrelum
``pip install '.[plot]'``.
"""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover
    from .analysis import FiguresOfMerit
    from .simulation import IVCurve, UncertaintyBand

#: What to install when matplotlib is missing.
INSTALL_HINT = "plots need matplotlib: pip install matplotlib (in a checkout of Orrelum: pip install '.[plot]')"


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _matplotlib(backend: bool = True):
    """pyplot, with the file backend chosen when writing files."""
    try:
        import matplotlib

        if backend:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - exercised without the extra
        raise ImportError(INSTALL_HINT) from exc
    return matplotlib, plt


#: Points per visible voltage span of the power drawn on an IV picture: power is V·I, a
#: parabola along each straight piece of the curve, and bulges between the curve's points.
DENSE_POINTS = 2000


def dense_curve(
    V: Any, I: Any, lo: float, hi: float, points: int = DENSE_POINTS
) -> tuple[Any, Any]:  # noqa: E741
    """The piecewise-linear curve through ``(V, I)`` with extra points on every piece that
    rises in voltage, at most ``(hi - lo) / points`` apart between ``lo`` and ``hi`` (volts), so
    that V·I drawn through them follows the curve's power (its maximum is the curve's
    within ``1 / points`` of the piece's power swing). Vertical pieces keep their ends."""
    import numpy as np

    V = np.asarray(V, dtype=float)
    I = np.asarray(I, dtype=float)  # noqa: E741
    step = (hi - lo) / points if hi > lo else max(float(V[-1] - V[0]), 1e-12) / points
    a, b = V[:-1], V[1:]
    inside = np.clip(np.minimum(b, hi) - np.maximum(a, lo), 0.0, None)
    extra = np.where(b > a, np.ceil(inside / step), 0).astype(np.int64)
    extra = np.minimum(extra, points)
    k = np.repeat(np.arange(a.size), extra + 1)  # each piece's start, then its extra points
    first = np.cumsum(np.append(0, extra[:-1] + 1))
    t = (np.arange(k.size) - first[k]) / (extra[k] + 1)
    Vd = np.append(V[k] + t * (V[k + 1] - V[k]), V[-1])
    Id = np.append(I[k] + t * (I[k + 1] - I[k]), I[-1])
    return Vd, Id


def conditions_of(root: Any) -> str:
    """The light and the temperature of the cells of ``root`` in a few words, for a title:
    "1000 W/m², 25 °C" or "200 ... 1000 W/m², 45 ... 70 °C" ("" for a tree whose cells
    carry neither)."""
    import math

    from .components import cells

    irr = [getattr(c, "irradiance", None) for c in cells(root)]
    temp = [getattr(c, "temperature_C", None) for c in cells(root)]

    def span(values: list[Any], scale: float, unit: str) -> str:
        xs = [scale * float(v) for v in values if v is not None and not math.isnan(float(v))]
        if not xs:
            return ""
        lo, hi = min(xs), max(xs)
        return (
            f"{lo:.4g} {unit}"
            if hi - lo <= 1e-9 * max(1.0, abs(hi))
            else f"{lo:.4g} ... {hi:.4g} {unit}"
        )

    return ", ".join(part for part in (span(irr, 1000.0, "W/m²"), span(temp, 1.0, "°C")) if part)


def iv_figure(
    curve: IVCurve,
    fom: FiguresOfMerit | None,
    *,
    title: str = "",
    band: UncertaintyBand | None = None,
    operating_point: tuple[float, float] | None = None,
    conditions: str = "",
) -> Any:
    """The two-panel figure of :func:`plot_iv` (current and power against voltage)."""
    import numpy as np

    _, plt = _matplotlib(backend=False)
    V = np.asarray(curve.V, dtype=float)
    I_gen = -np.asarray(curve.I, dtype=float)  # generator convention reads naturally on a PV plot
    fig, (ax_i, ax_p) = plt.subplots(2, 1, figsize=(7.5, 7.0), sharex=True)
    if fom is not None:
        lo, hi = (
            min(-0.05 * fom.Voc, V[0] if V[0] > -0.2 * fom.Voc else -0.05 * fom.Voc),
            1.05 * fom.Voc,
        )
        ax_i.set_xlim(lo, hi)
        ax_i.set_ylim(0.0, 1.15 * fom.Isc)
        ax_p.set_ylim(0.0, 1.15 * fom.Pmp)
    else:
        lo, hi = float(V[0]), float(V[-1])
    Vd, Id = dense_curve(V, I_gen, lo, hi)
    band_note = ""
    if band is not None:
        top = ax_i.get_ylim()[1] if fom is not None else max(float(np.max(np.abs(I_gen))), 1e-30)
        band_note = _draw_band(ax_i, band, lo, hi, top)
    ax_i.plot(V, I_gen, color="tab:blue", lw=1.6, label="current")
    ax_p.plot(Vd, Vd * Id, color="tab:green", lw=1.6, label="power")
    if fom is not None:
        ax_i.plot([fom.Vmp], [fom.Imp], "o", color="tab:red", label=f"MPP {fom.Pmp:.2f} W")
        ax_p.plot([fom.Vmp], [fom.Pmp], "o", color="tab:red", label="MPP")
        ax_p.annotate(
            f"{fom.Pmp:.2f} W at {fom.Vmp:.2f} V",
            (fom.Vmp, fom.Pmp),
            textcoords="offset points",
            xytext=(-10, 8),
            ha="right",
        )
    if operating_point is not None and None not in operating_point:
        V_op, I_op = float(operating_point[0]), -float(operating_point[1])
        for ax, y in ((ax_i, I_op), (ax_p, V_op * I_op)):
            ax.plot([V_op], [y], "s", color="k", ms=5, label="operating point")
    ax_i.set_ylabel("current delivered (A)")
    ax_p.set_ylabel("power delivered (W)")
    ax_p.set_xlabel("voltage (V)")
    for ax in (ax_i, ax_p):
        ax.grid(True, alpha=0.3)
    ax_i.legend(loc="lower left")
    if band_note:
        ax_i.text(0.99, 0.97, band_note, transform=ax_i.transAxes, ha="right", va="top", fontsize=8)
    heading = "\n".join(part for part in (title, conditions) if part)
    if heading:
        # A title is often a component's name: show its "$" and "\\" as they are, not as math.
        ax_i.set_title(heading, parse_math=False)
    with warnings.catch_warnings():
        # A name in a script the font lacks is drawn as boxes: no reason for a page of warnings.
        warnings.filterwarnings("ignore", message="Glyph .* missing from", category=UserWarning)
        fig.tight_layout()
    return fig


def _draw_band(ax, band: UncertaintyBand, lo: float, hi: float, top: float) -> str:
    """Fill the uncertainty band between ``lo`` and ``hi`` (V) on the current panel ``ax``, whose
    top is ``top`` (A); a band too narrow to see is not drawn: returns the words that say so
    instead ("" when it is drawn)."""
    import numpy as np

    # Both bounds on one grid of the visible window, so that the fill is between them.
    # (inside the window and where both bounds have points: nothing drawn past their ends)
    start = max(lo, float(band.upper.V[0]), float(band.lower.V[0]))
    stop = min(hi, float(band.upper.V[-1]), float(band.lower.V[-1]))
    grid = np.linspace(start, stop, DENSE_POINTS + 1)
    up = _on_grid(band.upper, grid)
    down = _on_grid(band.lower, grid)
    width = float(np.max(np.abs(up - down)))
    # Narrower than about a pixel of the panel (its height is some 300 px): not drawn,
    # said in words instead of a legend entry for a band nobody can see.
    if width < top / 300.0:
        return f"uncertainty band at most {width:.2g} A wide: thinner than the line"
    ax.fill_between(grid, up, down, color="tab:orange", alpha=0.45, lw=0, label="uncertainty band")
    ax.plot(grid, up, color="tab:orange", lw=0.8)
    ax.plot(grid, down, color="tab:orange", lw=0.8)
    return ""


def _on_grid(curve: Any, grid: Any) -> Any:
    """The delivered current of ``curve`` at the voltages ``grid`` (repeated voltages: the last)."""
    import numpy as np

    V = np.asarray(curve.V, dtype=float)
    I = -np.asarray(curve.I, dtype=float)  # noqa: E741
    keep = np.append(np.diff(V) > 0, True)
    return np.interp(grid, V[keep], I[keep])


def plot_iv(
    curve: IVCurve,
    fom: FiguresOfMerit | None,
    path: str | Path,
    *,
    title: str = "",
    band: UncertaintyBand | None = None,
    operating_point: tuple[float, float] | None = None,
    conditions: str = "",
) -> Path:
    """Write a two-panel PNG: current and power against voltage.

    The maximum power point and the operating point (V in volts, I in amperes,
    passive convention, as ``(root.V, root.I)``) are marked on both panels.
    Power is drawn through the curve densely (it bulges between the curve's
    points), so its maximum on the picture is the curve's. ``conditions``
    (for instance :func:`conditions_of` of the root) goes under the title; an
    uncertainty band too narrow to see is said in words instead of drawn.
    """
    _matplotlib()  # the file backend, before the figure is made
    fig = iv_figure(
        curve, fom, title=title, band=band, operating_point=operating_point, conditions=conditions
    )
    return _save_png(fig, path, dpi=120)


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


#: The two halves of a signed quantity, each with its own labelled colour bar: what the
#: positive values mean and what the negative ones mean (drawn as magnitudes).
SIGNED_PARTS: dict[str, tuple[str, str]] = {
    "P": ("power generated (W)", "power dissipated (W)"),
    "V": ("forward voltage (V)", "reverse voltage (V)"),
    "V_junction": ("junction voltage, forward (V)", "junction voltage, reverse (V)"),
}

#: Quantities whose colours start at zero (amounts: their zero means none).
FROM_ZERO = ("irradiance", "P_dissipated")

#: At most this many cells get their names written on them.
NAMED_CELLS = 24


def _half_maps() -> tuple[Any, Any]:
    """Blues for positive values and Reds for negative ones, each from a pale tint (zero, still
    told apart from the white of the page) to its full colour at the largest magnitude."""
    import numpy as np
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap

    tint = np.linspace(0.12, 1.0, 256)
    return (
        ListedColormap(colormaps["Blues"](tint), name="generated"),
        ListedColormap(colormaps["Reds"](tint), name="dissipated"),
    )


def cell_colours(values: Any, quantity: str) -> tuple[Any, Any, list[tuple[Any, Any, str]]]:
    """The colour map and norm with which :func:`plot_cells` draws ``values`` of ``quantity``,
    and its colour bars as ``(cmap, norm, label)``.

    A signed quantity (power, voltage) is never centred on its data: positive values are
    blues from zero to the largest, negative values reds from zero to the largest
    magnitude, each half with its own bar and label ("power generated (W)", "power
    dissipated (W)"); an amount (irradiance, power dissipated) starts at zero.
    """
    import numpy as np
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap, Normalize, TwoSlopeNorm

    column, label, cmap_name, signed = CELL_QUANTITIES[quantity]
    values = np.asarray(values, dtype=float)
    finite = values[np.isfinite(values)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    if signed:
        pos, neg = _half_maps()
        pos_label, neg_label = SIGNED_PARTS.get(column, (label, label))
        neg_r = neg.reversed()
        if lo < 0.0 < hi:
            both = ListedColormap(
                np.vstack([neg_r(np.linspace(0, 1, 256)), pos(np.linspace(0, 1, 256))])
            )
            return both, TwoSlopeNorm(0.0, lo, hi), [
                (pos, Normalize(0.0, hi), pos_label),
                (neg, Normalize(0.0, -lo), neg_label),
            ]  # fmt: skip
        if lo < 0.0:  # everything negative
            return neg_r, Normalize(lo, 0.0), [(neg, Normalize(0.0, -lo), neg_label)]
        top = hi if hi > 0.0 else 1.0
        return pos, Normalize(0.0, top), [(pos, Normalize(0.0, top), pos_label)]
    cmap = colormaps[cmap_name]
    if column in FROM_ZERO:
        lo = min(lo, 0.0)
    if hi <= lo:
        lo, hi = lo - 0.5, hi + 0.5
    norm = Normalize(lo, hi)
    return cmap, norm, [(cmap, norm, label)]


def plot_cells(
    root,
    quantity: str = "P",
    path: str | Path | None = None,
    *,
    title: str | None = None,
    max_modules: int = 400,
):
    """Draw every module in its layout (seen from the front, row 1 at the top),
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
    import numpy as np

    from .cell_table import _cells, cell_table

    _, plt = _matplotlib(backend=path is not None)
    if quantity not in CELL_QUANTITIES:
        raise ValueError(f"unknown quantity {quantity!r}; choose from {', '.join(CELL_QUANTITIES)}")
    column, label, _, _ = CELL_QUANTITIES[quantity]
    table = cell_table(root)
    values = np.asarray(table[column], dtype=float)
    row_of = {id(c): k for k, c in enumerate(_cells(root))}
    panels, string_names = _module_panels(root, row_of)
    if len(panels) > max_modules:
        raise ValueError(
            f"{len(panels)} modules are too many to draw (max_modules={max_modules}); "
            "draw one string or a few modules instead"
        )
    cmap, norm, bars = cell_colours(values, quantity)
    grids = [_cell_grid(mod, cells, values, row_of) for _, _, mod, cells in panels]
    shape, origins, block_height = _mosaic(panels, grids)
    scale = min(0.3, 14.0 / shape[1], 10.0 / shape[0])  # inches per cell
    fig, ax = plt.subplots(
        figsize=(max(4.5, scale * shape[1] + 2.2), max(3.5, scale * shape[0] + 1.4)),
        layout="constrained",
    )
    mesh = _draw_cells(ax, grids, origins, shape, cmap, norm)
    any_bypass = _outline_modules_and_bypass(ax, panels, grids, origins, table, row_of)
    _name_modules_and_strings(ax, panels, grids, origins, string_names, block_height, root)
    _number_rows_and_columns(ax, panels, grids, origins, string_names, scale)
    _name_few_cells(ax, panels, grids, origins, row_of, mesh, root)
    _colour_bars_and_legend(fig, ax, bars, any_bypass)
    # Names are shown as they are ("$" and "\\" are not math).
    fig.suptitle(
        title if title is not None else f"{root.name or 'cells'}: {label.split(' (')[0]}",
        fontsize=11,
        parse_math=False,
    )
    if path is not None:
        _save_png(fig, path, dpi=110)
    return fig


# One picture's modules: (row of the mosaic, column, module or None, its cells).
_Panel = tuple[int, int, Any, list[Any]]


def _module_panels(root, row_of: dict[int, int]) -> tuple[list[_Panel], dict[int, str]]:
    """One panel per module, the strings as rows of the grid of panels, and the strings' names
    by row (none for a single string: the module names say enough). A tree without modules is
    one panel of all its cells."""
    from .cell_table import _cells

    panels: list[_Panel] = []
    modules = [c for c in root.walk() if c.tag == "module"]
    string_names: dict[int, str] = {}
    if not modules:
        return [(0, 0, None, _cells(root))], string_names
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
    if len(string_rows) == 1:
        string_names.clear()
    return panels, string_names


def _cell_grid(mod, cells: list[Any], values: Any, row_of: dict[int, int]) -> tuple[Any, Any]:
    """A module's values as seen from the front, and its layout; cells without a layout fill a
    square row by row (NaN where there is no cell)."""
    import numpy as np

    lay = getattr(mod, "layout", None) if mod is not None else None
    vals = np.array([values[row_of[id(c)]] for c in cells])
    if lay is not None and lay.n_cells == len(cells):
        return lay.to_grid(vals), lay
    side = int(np.ceil(np.sqrt(len(cells))))
    g = np.full(side * side, np.nan)
    g[: len(cells)] = vals
    return g.reshape(side, side), None


# Empty cells between two modules of the mosaic.
_GAP = 1


def _mosaic(
    panels: list[_Panel], grids: list[tuple[Any, Any]]
) -> tuple[tuple[int, int], list[tuple[int, int]], int]:
    """All modules in one mosaic on one axes (one mesh, however many modules): blocks of the
    largest module's size, one empty cell between them. Returns the mosaic's (rows, columns),
    each module's top-left corner (y, x) and the height of a block."""
    n_rows = 1 + max(p[0] for p in panels)
    n_cols = 1 + max(p[1] for p in panels)
    H = max(g.shape[0] for g, _ in grids)
    W = max(g.shape[1] for g, _ in grids)
    shape = (n_rows * (H + _GAP) - _GAP, n_cols * (W + _GAP) - _GAP)
    origins = [(r * (H + _GAP), c * (W + _GAP)) for r, c, _, _ in panels]
    return shape, origins, H


def _draw_cells(ax, grids, origins, shape: tuple[int, int], cmap, norm) -> Any:
    """A mesh per module (no cell edges in the gaps) on bare axes, row 0 at the top as seen from
    the front; returns the last mesh (its colours are every mesh's)."""
    import numpy as np

    edge = 0.4 if shape[0] * shape[1] <= 6000 else 0.0
    mesh = None
    for (g, _), (y0, x0) in zip(grids, origins):
        mesh = ax.pcolormesh(
            x0 + np.arange(g.shape[1] + 1),
            y0 + np.arange(g.shape[0] + 1),
            np.ma.masked_invalid(g),
            cmap=cmap,
            norm=norm,
            edgecolors="0.3",
            linewidth=edge,
        )
    ax.set_xlim(0, shape[1])
    ax.set_ylim(shape[0], 0)
    ax.set_aspect("equal")
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_xticks([])
    ax.set_yticks([])
    return mesh


def _outline_modules_and_bypass(ax, panels, grids, origins, table, row_of) -> bool:
    """Frame each module, draw the line between the halves of a half-cut one, and outline each
    substring whose bypass diode conducts; returns whether any does."""
    import numpy as np
    from matplotlib.patches import Rectangle

    any_bypass = False
    for (_r, _c, _mod, cells), (g, lay), (y0, x0) in zip(panels, grids, origins):
        ax.add_patch(
            Rectangle((x0, y0), g.shape[1], g.shape[0], fill=False, edgecolor="k", linewidth=0.8)
        )
        if lay is None:
            continue
        if lay.half_cut:
            ax.plot([x0, x0 + g.shape[1]], [y0 + g.shape[0] / 2] * 2, color="k", linewidth=1.2)
        ks = [row_of[id(x)] for x in cells]
        on = np.asarray(table["bypass_conducting"])[ks]
        subs = np.asarray(table["substring"])[ks]
        for sub in sorted(set(subs[on].tolist())):
            pos = lay.positions[subs == sub]
            r0, c0 = pos.min(axis=0)
            r1, c1 = pos.max(axis=0) + 1
            ax.add_patch(Rectangle(
                (x0 + c0 + 0.08, y0 + r0 + 0.08), c1 - c0 - 0.16, r1 - r0 - 0.16, fill=False, edgecolor="magenta",
                linestyle="--", linewidth=2.0 if len(panels) <= 12 else 1.0,
            ))  # fmt: skip
            any_bypass = True
    return any_bypass


def _name_modules_and_strings(
    ax, panels, grids, origins, string_names: dict[int, str], block_height: int, root
) -> None:
    """The first string's module names along the top, the strings' names down the left."""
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
        n_rows = 1 + max(p[0] for p in panels)
        ax.set_yticks([r * (block_height + _GAP) + block_height / 2 for r in range(n_rows)])
        ax.set_yticklabels(
            [string_names.get(r, "") for r in range(n_rows)],
            fontsize=8 if n_rows > 8 else 9,
            parse_math=False,
        )


def _colour_bars_and_legend(fig, ax, bars, any_bypass: bool) -> None:
    """A colour bar per part of the quantity (a signed quantity's halves: a bar each), and the
    legend of the conducting bypass diodes' outline where there is one."""
    from matplotlib.cm import ScalarMappable
    from matplotlib.lines import Line2D

    for bar_cmap, bar_norm, bar_label in bars:
        fig.colorbar(
            ScalarMappable(bar_norm, bar_cmap), ax=ax, label=bar_label, shrink=0.9 / len(bars)
        )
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


def _save_png(fig, path: str | Path, dpi: int) -> Path:
    """Write ``fig`` to ``path`` as a PNG and close it."""
    _, plt = _matplotlib()
    path = Path(path)
    with warnings.catch_warnings():
        # A name in a script the font lacks is drawn as boxes: no reason for a page of warnings.
        warnings.filterwarnings("ignore", message="Glyph .* missing from", category=UserWarning)
        fig.savefig(path, dpi=dpi)
    plt.close(fig)
    return path


def _number_rows_and_columns(ax, panels, grids, origins, string_names, scale) -> None:
    """Row numbers (1 = top) beside the first module of each row of modules, column numbers
    (1 = left) under the modules of the last row: on the left and at the bottom, or on the
    right when the left holds the strings' names. Only for modules with a layout, and only
    where a number fits in a cell."""
    if scale * 72.0 < 6.0:  # points per cell: too small to hold a number
        return
    rows: dict[float, str] = {}
    columns: dict[float, str] = {}
    last = max(p[0] for p in panels)
    for (r, c, _, _), (g, lay), (y0, x0) in zip(panels, grids, origins):
        if lay is None:
            continue
        if c == 0:
            rows.update({y0 + i + 0.5: str(i + 1) for i in range(g.shape[0])})
        if r == last:
            columns.update({x0 + j + 0.5: str(j + 1) for j in range(g.shape[1])})
    if not rows:
        return
    size = 6 if scale < 0.2 else 7
    side = ax.secondary_yaxis("right" if string_names else "left")
    side.set_yticks(list(rows), labels=list(rows.values()), fontsize=size)
    side.tick_params(length=0)
    side.set_ylabel("row", fontsize=size)
    bottom = ax.secondary_xaxis("bottom")
    bottom.set_xticks(list(columns), labels=list(columns.values()), fontsize=size)
    bottom.tick_params(length=0)
    bottom.set_xlabel("column", fontsize=size)
    for spine in (*side.spines.values(), *bottom.spines.values()):
        spine.set_visible(False)


def _name_few_cells(ax, panels, grids, origins, row_of, mesh, root) -> None:
    """Write each cell's name on it when there are few cells (a handful is read by name)."""
    import numpy as np

    from .components import path_of

    if mesh is None or sum(len(p[3]) for p in panels) > NAMED_CELLS:
        return
    for (_, _, _mod, cells), (g, lay), (y0, x0) in zip(panels, grids, origins):
        for k, cell in enumerate(cells):
            if lay is not None and lay.n_cells == len(cells):
                r, c = (int(x) for x in lay.positions[k])
            else:
                r, c = divmod(k, g.shape[1])
            value = g[r, c]
            face = mesh.to_rgba(value) if np.isfinite(value) else (1.0, 1.0, 1.0, 1.0)
            light = 0.299 * face[0] + 0.587 * face[1] + 0.114 * face[2] > 0.5
            name = cell.name or path_of(cell, root).rsplit("/", 1)[-1] or "cell"
            ax.text(
                x0 + c + 0.5, y0 + r + 0.5, name, ha="center", va="center", fontsize=6,
                color="black" if light else "white", parse_math=False, wrap=True,
            )  # fmt: skip


__all__ = [
    "CELL_QUANTITIES",
    "DENSE_POINTS",
    "SIGNED_PARTS",
    "cell_colours",
    "INSTALL_HINT",
    "conditions_of",
    "dense_curve",
    "have_matplotlib",
    "iv_figure",
    "plot_cells",
    "plot_iv",
]
