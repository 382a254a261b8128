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
- a substring with an odd number of cells (per half) fills one column;
- substrings of different sizes (``cells_per_substring=(24, 48, 24)``, the
  common 96-cell module with a long middle substring) share the rows of the
  smallest one: the larger ones fill more columns, down and up in turn.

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

import bisect
import itertools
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


def substring_counts(
    cells_per_substring: int | Sequence[int], substrings: int | None = None
) -> tuple[int, ...]:
    """Cells (per half, for half-cut layouts) of each substring: ``cells_per_substring`` for
    each of ``substrings`` (default 3), or a sequence with one count per substring (then
    ``substrings``, if given, must be its length).

    Raises
    ------
    ValueError
        For a count below 1 or a sequence whose length is not ``substrings``.
    TypeError
        For a count that is not a whole number.
    """

    def whole(what: str, value: Any) -> int:
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{what} must be a whole number, got {type(value).__name__} {value!r}")
        if value < 1:
            raise ValueError(f"{what} must be at least 1, got {value}")
        return int(value)

    if isinstance(cells_per_substring, (Sequence, np.ndarray)) and not isinstance(
        cells_per_substring, str
    ):
        counts = tuple(
            whole(f"cells_per_substring[{k}]", v) for k, v in enumerate(cells_per_substring)
        )
        if not counts:
            raise ValueError("cells_per_substring gives no substring; give at least one count")
        if substrings is not None and whole("substrings", substrings) != len(counts):
            raise ValueError(
                f"cells_per_substring gives {len(counts)} substrings' counts but substrings is {substrings}; "
                "leave substrings out with one count per substring"
            )
        return counts
    count = whole("cells_per_substring", cells_per_substring)
    return (count,) * whole("substrings", 3 if substrings is None else substrings)


def _shape_text(counts: tuple[int, ...]) -> str:
    """A module's substrings as a user gives them: "3 substrings of 20" or "substrings of 24, 48, 24"."""
    if len(set(counts)) == 1:
        return f"{len(counts)} substrings of {counts[0]} cells"
    return f"substrings of {', '.join(map(str, counts))} cells"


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
    cells_per_substring : int or sequence of int
        Cells per substring (per half for half-cut layouts): one count for
        every substring, or one per substring; wiring index ``k`` belongs to
        substring ``s`` while ``k`` is below ``halves`` times the counts of
        substrings 0 to ``s``. The layout keeps one count as an int, several
        different ones as a tuple, and every substring's in ``counts``.
    substrings : int, optional
        Number of substrings (default 3 for one count; the length of a sequence).
    half_cut : bool
        Two strings of half cells per substring.
    """

    def __init__(
        self,
        grid: Any,
        cells_per_substring: int | Sequence[int],
        substrings: int | None = None,
        half_cut: bool = False,
    ) -> None:
        counts = substring_counts(cells_per_substring, substrings)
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
        n = sum(counts) * halves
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
        self.counts = counts
        self.cells_per_substring: int | tuple[int, ...] = (
            counts[0] if len(set(counts)) == 1 else counts
        )
        self.substrings = len(counts)
        self.half_cut = bool(half_cut)
        # Wiring index of each substring's first cell.
        self._starts = tuple(itertools.accumulate((halves * c for c in counts[:-1]), initial=0))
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
            f"{self.substrings} substrings{'' if isinstance(self.cells_per_substring, int) else ' of ' + ', '.join(map(str, self.counts))}{half}>"
        )

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Layout) and np.array_equal(self.grid, other.grid)
            and (self.counts, self.half_cut) == (other.counts, other.half_cut)
        )  # fmt: skip

    __hash__ = None  # type: ignore[assignment]

    # -- places ----------------------------------------------------------------
    def place(self, index: int, *, bypass: bool = True) -> CellPlace:
        """The place of the cell with wiring index ``index``."""
        s = bisect.bisect_right(self._starts, int(index)) - 1
        within = int(index) - self._starts[s]
        r, c = self.positions[index]
        return CellPlace(
            int(index), s, within // self.counts[s], s if bypass else None, int(r), int(c)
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


def serpentine(
    cells_per_substring: int | Sequence[int], substrings: int | None = None, half_cut: bool = False
) -> Layout:
    """The usual layout (see the module docstring): each substring's cells down one
    column and up the next, substrings side by side; half-cut halves mirrored
    about the middle line. ``cells_per_substring`` is one count for every
    substring or one count per substring (``substrings`` defaults to 3 or to
    the number of counts)."""
    counts = substring_counts(cells_per_substring, substrings)
    # The smallest substring sets the rows: two columns of an even count, one of an odd one.
    smallest = min(counts)
    rows_half = smallest // 2 if smallest % 2 == 0 else smallest
    columns = [-(-c // rows_half) for c in counts]
    halves = 2 if half_cut else 1
    grid = np.full((rows_half * halves, sum(columns)), -1, dtype=np.int64)
    k = 0
    first_column = 0
    for cps, cols in zip(counts, columns):
        for h in range(halves):
            for c in range(cps):
                col_in_sub, r = divmod(c, rows_half)
                if col_in_sub % 2 == 1:  # up the next column
                    r = rows_half - 1 - r
                if half_cut and h == 0:  # the top half mirrors the bottom one
                    row = rows_half - 1 - r
                else:
                    row = r + (rows_half if half_cut else 0)
                grid[row, first_column + col_in_sub] = k
                k += 1
        first_column += cols
    return Layout(grid, counts, None, half_cut)


def standard(n_cells: int) -> Layout:
    """The layout of a common format (60, 72, 96, 120 or 144 cells; see :data:`FORMATS`)."""
    if n_cells not in FORMATS:
        raise ValueError(f"no common format of {n_cells!r} cells; known: {sorted(FORMATS)}")
    return serpentine(**FORMATS[n_cells])


def custom(
    grid: Sequence[Sequence[int]] | np.ndarray,
    cells_per_substring: int | Sequence[int],
    substrings: int | None = None,
    half_cut: bool = False,
) -> Layout:
    """A layout from a drawn wiring order: ``grid[row][column]`` is the wiring index
    (0-based) of the cell there, -1 where there is none; ``cells_per_substring``
    one count for every substring or one per substring."""
    return Layout(grid, cells_per_substring, substrings, half_cut)


def resolve(
    layout: Any, cells_per_substring: int | Sequence[int], substrings: int | None, half_cut: bool
) -> Layout:
    """The layout a module uses: the serpentine by default, a :class:`Layout`
    (checked against the module's shape) or a grid of wiring indices."""
    if layout is None:
        return serpentine(cells_per_substring, substrings, half_cut)
    if isinstance(layout, Layout):
        counts = substring_counts(cells_per_substring, substrings)
        if (layout.counts, layout.half_cut) != (counts, bool(half_cut)):
            raise ValueError(
                f"the layout is for {_shape_text(layout.counts)}"
                f"{' (half-cut)' if layout.half_cut else ''}, but the module has {_shape_text(counts)}"
                f"{' (half-cut)' if half_cut else ''}"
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
    "substring_counts",
]
