"""Layouts of modules: where each cell sits, as rows of 1-based wiring numbers."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..devices import layout
from .document import _Places

__all__ = []  # the reader's part; the package exports what users call


class _Layouts(_Places):
    """Reads a module's layout in the file's own numbers."""

    def layout(self, value: Any, counts: tuple[int, ...], half: bool, where: str) -> layout.Layout:
        """A module's layout: the serpentine, or rows of 1-based wiring numbers (0 where there is no cell)."""
        if value is None:
            return layout.serpentine(counts, None, half)
        if (
            not isinstance(value, list)
            or not value
            or not all(isinstance(row, list) and row for row in value)
        ):
            self.fail(
                where,
                "expected a list of rows, each a list of cell numbers in wiring order (1-based, "
                "0 where there is no cell)",
            )
        count = sum(counts) * (2 if half else 1)
        for r, row in enumerate(value):
            for c, v in enumerate(row):
                if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= count:
                    self.fail(
                        f"{where}[{r}][{c}]",
                        f"expected a cell number 1..{count} or 0 (no cell), got {v!r}",
                    )
        if len({len(row) for row in value}) != 1:
            self.fail(where, "every row of the layout must have the same number of columns")
        # Checked here in the file's own terms (1-based, 0 for no cell); the Python API's
        # grid is 0-based with -1 for no cell.
        seen: dict[int, str] = {}
        for r, row in enumerate(value):
            for c, v in enumerate(row):
                if v and v in seen:
                    self.fail(
                        f"{where}[{r}][{c}]",
                        f"cell {v} is already at {seen[v]}; each cell number 1..{count} "
                        "appears exactly once (0 where there is no cell)",
                    )
                seen.setdefault(v, f"[{r}][{c}]")
        missing = [k for k in range(1, count + 1) if k not in seen]
        if missing:
            more = ", ..." if len(missing) > 5 else ""
            self.fail(
                where,
                f"the layout lacks cell number(s) {', '.join(map(str, missing[:5]))}{more}; "
                f"each cell number 1..{count} appears exactly once (0 where there is no cell)",
            )
        return self.call(
            where, layout.custom, np.array(value, dtype=np.int64) - 1, counts, None, half
        )
