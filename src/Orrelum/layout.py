"""Where the cells of a module sit: rows, columns, substrings and bypass diodes.

Convention, seen from the front of the module (glass side):

- row 0 is the top row, column 0 the leftmost column;
- a substring's cells are wired down one column and up the next (the usual
  serpentine), so a substring of 20 full cells fills two columns of 10 rows;
- substrings sit side by side, the first one on the left; each substring has
  one bypass diode (substring ``s`` is protected by bypass diode ``s``);
- half-cut modules have a top and a bottom half: each substring is two
  strings of half cells in parallel across its bypass diode, the first string
  in the top half and the second in the bottom half. The bottom half is wired
  down one column and up the next starting at the middle line; the top half is
  its mirror image, so that both strings start and end at the junction boxes
  in the middle of the module;
- a substring with an odd number of cells (per half) fills one column.

The *wiring order* is the order in which :func:`Orrelum.devices.module` builds
the cells and in which its flat ``irradiance`` and ``temperature_C`` lists are
given: substring by substring, and within a half-cut substring the top string,
then the bottom one. A 2-D map (``rows × columns``, as a shading pattern is
drawn on the module) is turned into wiring order by :meth:`Layout.to_wiring`.

The common formats (:data:`FORMATS`)::

    cells  cells_per_substring  substrings  half_cut  rows × columns
      60          20                3        False      10 × 6
      72          24                3        False      12 × 6
      96          24                4        False      12 × 8
     120          20                3        True       20 × 6
     144          24                3        True       24 × 6

A custom wiring order is a 2-D array of wiring indices (0-based; -1 where
there is no cell): :func:`custom`.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

#: The common module formats: cell count -> module() arguments.
FORMATS: dict[int, dict[str, Any]] = {
    60: {"cells_per_substring": 20, "substrings": 3, "half_cut": False},
    72: {"cells_per_substring": 24, "substrings": 3, "half_cut": False},
    96: {"cells_per_substring": 24, "substrings": 4, "half_cut": False},
    120: {"cells_per_substring": 20, "substrings": 3, "half_cut": True},
    144: {"cells_per_substring": 24, "substrings": 3, "half_cut": True},
}


@dataclass(frozen=True)
class CellPlace:
    """Where one cell of a module sits and what protects it.

    Attributes
    ----------
    index : int
        Position in wiring order (0-based, the order of the module's flat maps).
    substring : int
        Substring (0-based, from the left).
    half : int
        0, or for half-cut modules 0 (top string) or 1 (bottom string).
    bypass : int or None
        Index of the bypass diode across the cell's substring (None without one).
    row, column : int
        Row (0 = top) and column (0 = left), seen from the front.
    """

    index: int
    substring: int
    half: int
    bypass: int | None
    row: int
    column: int


class Layout:
    """The physical arrangement of a module's cells.

    Parameters
    ----------
    grid : array_like of int
        ``grid[row, column]`` is the wiring index of the cell at that place, or
        -1 where there is none.
    cells_per_substring, substrings : int
        The module's shape; wiring index ``k`` belongs to substring
        ``k // (halves · cells_per_substring)``.
    half_cut : bool
        Two strings of half cells per substring.
    """

    def __init__(
        self, grid: Any, cells_per_substring: int, substrings: int, half_cut: bool = False
    ) -> None:
        try:
            g = np.asarray(grid)
            whole = np.issubdtype(g.dtype, np.integer) or (
                np.issubdtype(g.dtype, np.floating)
                and bool(np.all(np.isfinite(g)))
                and bool(np.all(g == np.round(g)))
            )
        except (TypeError, ValueError, OverflowError):
            whole, g = False, np.zeros((0, 0))
        if g.ndim != 2 or g.size == 0:
            raise ValueError(
                f"a layout is a 2-D grid of wiring indices (rows × columns), got shape {g.shape}"
            )
        if not whole or np.any(np.abs(g) > 2**62):
            raise ValueError(
                "a layout's grid holds whole wiring indices (-1 where there is no cell)"
            )
        g = g.astype(np.int64)
        halves = 2 if half_cut else 1
        n = int(cells_per_substring) * int(substrings) * halves
        used = np.sort(g[g >= 0])
        if used.size != n or not np.array_equal(used, np.arange(n)):
            missing = sorted(set(range(n)) - set(used.tolist()))
            dup = sorted({int(v) for v in used[1:][used[1:] == used[:-1]]})
            extra = sorted({int(v) for v in used if v >= n})
            detail = "; ".join(
                part for part in (
                    f"missing {missing[:5]}" if missing else "", f"repeated {dup[:5]}" if dup else "",
                    f"out of range {extra[:5]}" if extra else "",
                ) if part
            )  # fmt: skip
            raise ValueError(
                f"a layout of a {n}-cell module must hold each wiring index 0..{n - 1} exactly once "
                f"(-1 where there is no cell): {detail}"
            )
        self.grid = g.copy()
        self.grid.setflags(write=False)
        self.cells_per_substring = int(cells_per_substring)
        self.substrings = int(substrings)
        self.half_cut = bool(half_cut)
        rows, cols = np.nonzero(g >= 0)
        order = np.argsort(g[rows, cols])
        self.positions = np.column_stack([rows[order], cols[order]])
        self.positions.setflags(write=False)

    # -- shape ---------------------------------------------------------------
    @property
    def rows(self) -> int:
        return int(self.grid.shape[0])

    @property
    def columns(self) -> int:
        return int(self.grid.shape[1])

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns)."""
        return (self.rows, self.columns)

    @property
    def n_cells(self) -> int:
        return int(self.positions.shape[0])

    def __repr__(self) -> str:
        half = ", half-cut" if self.half_cut else ""
        return (
            f"<Layout {self.n_cells} cells, {self.rows} rows × {self.columns} columns, "
            f"{self.substrings} substrings{half}>"
        )

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Layout) and np.array_equal(self.grid, other.grid)
            and (self.cells_per_substring, self.substrings, self.half_cut)
            == (other.cells_per_substring, other.substrings, other.half_cut)
        )  # fmt: skip

    __hash__ = None  # type: ignore[assignment]

    # -- places ----------------------------------------------------------------
    def place(self, index: int, *, bypass: bool = True) -> CellPlace:
        """The place of the cell with wiring index ``index``."""
        halves = 2 if self.half_cut else 1
        per_sub = halves * self.cells_per_substring
        s, within = divmod(int(index), per_sub)
        r, c = self.positions[index]
        return CellPlace(
            int(index), s, within // self.cells_per_substring, s if bypass else None, int(r), int(c)
        )

    # -- maps ------------------------------------------------------------------
    def to_wiring(self, grid: Any, what: str = "map") -> np.ndarray:
        """Values given as a ``rows × columns`` grid, in wiring order (places without a
        cell are ignored)."""
        arr = np.asarray(grid, dtype=np.float64)
        if arr.shape != self.shape:
            raise ValueError(self._shape_message(arr.shape, what))
        return arr[self.positions[:, 0], self.positions[:, 1]].copy()

    def to_grid(self, values: Any, fill: float = np.nan) -> np.ndarray:
        """Values in wiring order as a ``rows × columns`` grid (``fill`` where there is no cell)."""
        v = np.asarray(values, dtype=np.float64).reshape(-1)
        if v.size != self.n_cells:
            raise ValueError(f"expected {self.n_cells} values in wiring order, got {v.size}")
        out = np.full(self.shape, fill, dtype=np.float64)
        out[self.positions[:, 0], self.positions[:, 1]] = v
        return out

    def _shape_message(self, shape: tuple[int, ...], what: str) -> str:
        return (
            f"{what} is a {' × '.join(str(s) for s in shape)} map but the module's layout is "
            f"{self.rows} rows × {self.columns} columns; give a {self.rows} × {self.columns} map "
            f"(rows × columns, seen from the front) or a flat list of {self.n_cells} values in wiring order"
        )


def serpentine(cells_per_substring: int, substrings: int, half_cut: bool = False) -> Layout:
    """The usual layout (see the module docstring): each substring's cells down one
    column and up the next, substrings side by side; half-cut halves mirrored
    about the middle line."""
    cps, subs = int(cells_per_substring), int(substrings)
    if cps < 1 or subs < 1:
        raise ValueError("cells_per_substring and substrings must be at least 1")
    two = cps % 2 == 0
    rows_half = cps // 2 if two else cps
    cols_per_sub = 2 if two else 1
    halves = 2 if half_cut else 1
    grid = np.full((rows_half * halves, cols_per_sub * subs), -1, dtype=np.int64)
    k = 0
    for s in range(subs):
        for h in range(halves):
            for c in range(cps):
                col_in_sub, r = divmod(c, rows_half)
                if col_in_sub % 2 == 1:  # up the next column
                    r = rows_half - 1 - r
                if half_cut and h == 0:  # the top half mirrors the bottom one
                    row = rows_half - 1 - r
                else:
                    row = r + (rows_half if half_cut else 0)
                grid[row, s * cols_per_sub + col_in_sub] = k
                k += 1
    return Layout(grid, cps, subs, half_cut)


def standard(n_cells: int) -> Layout:
    """The layout of a common format (60, 72, 96, 120 or 144 cells; see :data:`FORMATS`)."""
    if n_cells not in FORMATS:
        raise ValueError(f"no common format of {n_cells!r} cells; known: {sorted(FORMATS)}")
    return serpentine(**FORMATS[n_cells])


def custom(
    grid: Sequence[Sequence[int]] | np.ndarray,
    cells_per_substring: int,
    substrings: int,
    half_cut: bool = False,
) -> Layout:
    """A layout from a drawn wiring order: ``grid[row][column]`` is the wiring index
    (0-based) of the cell there, -1 where there is none."""
    return Layout(grid, cells_per_substring, substrings, half_cut)


def resolve(layout: Any, cells_per_substring: int, substrings: int, half_cut: bool) -> Layout:
    """The layout a module uses: the serpentine by default, a :class:`Layout`
    (checked against the module's shape) or a grid of wiring indices."""
    if layout is None:
        return serpentine(cells_per_substring, substrings, half_cut)
    if isinstance(layout, Layout):
        if (layout.cells_per_substring, layout.substrings, layout.half_cut) != (
            cells_per_substring,
            substrings,
            bool(half_cut),
        ):
            raise ValueError(
                f"the layout is for {layout.substrings} substrings of {layout.cells_per_substring} cells"
                f"{' (half-cut)' if layout.half_cut else ''}, but the module has {substrings} of "
                f"{cells_per_substring}{' (half-cut)' if half_cut else ''}"
            )
        return layout
    return Layout(layout, cells_per_substring, substrings, half_cut)


def per_cell(value: Any, layout: Layout, what: str) -> np.ndarray:
    """One value per cell in wiring order from one number, a flat list in wiring
    order, or a ``rows × columns`` map."""
    arr = np.asarray(value, dtype=np.float64)
    n = layout.n_cells
    if arr.ndim == 0:
        return np.full(n, float(arr))
    if arr.ndim == 2:
        return layout.to_wiring(arr, what)
    if arr.ndim != 1:
        raise ValueError(
            f"{what} has {arr.ndim} dimensions; give one number, {n} values in wiring order, "
            f"or a {layout.rows} × {layout.columns} map"
        )
    if arr.size != n:
        raise ValueError(f"{what} has {arr.size} entries but the device has {n} cells")
    return arr


__all__ = [
    "FORMATS",
    "CellPlace",
    "Layout",
    "custom",
    "per_cell",
    "resolve",
    "serpentine",
    "standard",
]
