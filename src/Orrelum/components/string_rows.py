"""The rows of a cell string: one cell element's law per row, checked on the whole array at
once; the branch currents of many cells at once; and the records a string keeps of its cells
besides their laws."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

__all__ = ["CELL_ROW_COLUMNS", "CellRecords", "check_cell_rows", "rows_branch_currents"]

#: Columns of a cell string's rows: the cell element's parameter block, except
#: that the last is the budget of the cell's two diode grids (0: the default).
CELL_ROW_COLUMNS = (
    "IL", "I01", "n1", "I02", "n2", "VT", "G_sh", "Rs", "breakdown", "I0_breakdown or a",
    "n_breakdown or m", "V_breakdown or V_br", "max_J", "area", "breakdown_points", "max_num_points",
)  # fmt: skip
_ROW_LEN = len(CELL_ROW_COLUMNS)
_BISHOP_NAMES = {9: "a", 10: "m", 11: "V_br"}
_EXPONENTIAL_NAMES = {9: "I0_breakdown", 10: "n_breakdown", 11: "V_breakdown"}


def _row_rules(rows: np.ndarray) -> list[tuple[int, np.ndarray, str]]:
    """(column, where the rule fails, what the rule says) for every rule of the rows' columns."""
    bishop = rows[:, 8] == 1.0
    col = rows.T
    return [
        (2, ~(col[2] > 0.0), "must be positive"),
        (4, ~(col[4] > 0.0), "must be positive"),
        (5, ~(col[5] > 0.0), "must be positive"),
        (12, ~(col[12] > 0.0), "must be positive"),
        (13, ~(col[13] > 0.0), "must be positive"),
        (1, ~(col[1] >= 0.0), "must be non-negative"),
        (3, ~(col[3] >= 0.0), "must be non-negative"),
        (6, ~(col[6] >= 0.0), "must be non-negative"),
        (7, ~(col[7] >= 0.0), "must be non-negative"),
        (9, ~(col[9] >= 0.0), "must be non-negative"),
        (10, ~(col[10] > 0.0), "must be positive"),
        (11, ~np.where(bishop, col[11] < 0.0, col[11] > 0.0),
         "must be positive (V_breakdown) or negative (Bishop's V_br)"),
        (8, ~((col[8] == 0.0) | bishop), "must be 0 (exponential) or 1 (Bishop)"),
        (14, ~((col[14] >= 1.0) & (col[14] == np.floor(col[14]))), "must be a positive integer"),
        (15, ~((col[15] >= 0.0) & (col[15] == np.floor(col[15])) & (col[15] < 2**31)),
         "must be 0 (the default) or a positive integer"),
    ]  # fmt: skip


def check_cell_rows(rows: Any, describe_cell: Callable[[int], str]) -> np.ndarray:
    """The rows of a cell string as a C-contiguous float64 array, checked on the whole array.

    Raises
    ------
    ValueError
        For a wrong shape, or naming the first cell (``describe_cell(index)``) and
        parameter whose value is not finite or out of its range.
    """
    arr = np.ascontiguousarray(rows, dtype=np.float64)
    if arr.ndim != 2 or arr.shape[0] < 1 or arr.shape[1] != _ROW_LEN:
        raise ValueError(
            f"a cell string's rows must have the shape (cells, {_ROW_LEN}) with at least one cell, "
            f"got {np.shape(rows)}"
        )
    bad = ~np.isfinite(arr)
    if bad.any():
        k, j = (int(x) for x in np.argwhere(bad)[0])
        raise ValueError(
            f"{describe_cell(k)}: {_column_name(arr, k, j)} must be finite, got {arr[k, j]!r}"
        )
    rules = _row_rules(arr)
    if not np.logical_or.reduce([fails for _, fails, _ in rules]).any():
        return arr
    for j, fails, rule in rules:
        if fails.any():
            k = int(np.argmax(fails))
            raise ValueError(
                f"{describe_cell(k)}: {_column_name(arr, k, j)} {rule}, got {arr[k, j]!r}"
            )
    return arr


def _column_name(rows: np.ndarray, k: int, j: int) -> str:
    names = _BISHOP_NAMES if rows[k, 8] == 1.0 else _EXPONENTIAL_NAMES
    return names.get(j, CELL_ROW_COLUMNS[j])


def rows_branch_currents(rows: np.ndarray, Vj: np.ndarray) -> dict[str, np.ndarray]:
    """Branch currents (A, passive convention) of cells with law rows ``rows`` at their
    junction voltages ``Vj`` (V), one per row: "light", "diode1", "diode2", "shunt",
    "breakdown", as :meth:`.CellElement.branch_currents` gives them."""
    r = np.atleast_2d(rows)
    V = np.asarray(Vj, dtype=float)
    IL, I01, n1, I02, n2, VT, G, _, form, b0, b1, b2 = (r[:, j] for j in range(12))
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        d1 = np.where((V < -10.0) | (I01 == 0.0), 0.0, I01 * np.expm1(V / (n1 * VT)))
        d2 = np.where((V < -10.0) | (I02 == 0.0), 0.0, I02 * np.expm1(V / (n2 * VT)))
        shunt = G * V
        y = -V - b2
        exponential = np.where((y < -10.0) | (b0 == 0.0), 0.0, -b0 * np.exp(y / (b1 * VT)))
        x = 1.0 - V / np.where(b2 != 0.0, b2, -1.0)
        bishop = np.where(
            (b0 == 0.0) | (G == 0.0),
            0.0,
            np.where(x > 0.0, shunt * b0 * np.power(np.where(x > 0.0, x, 1.0), -b1), np.nan),
        )
    return {
        "light": -IL + 0.0 * V,
        "diode1": d1,
        "diode2": d2,
        "shunt": shunt,
        "breakdown": np.where(form == 1.0, bishop, exponential),
    }


class CellRecords:
    """What a cell string knows of its cells besides their laws: names, places,
    parameter sets, light and temperature, and how a new light or temperature
    turns into a row. The device builders give a subclass that holds these as
    arrays and computes them per cell only when asked."""

    __slots__ = ()

    def name(self, index: int) -> str | None:
        return None

    def place(self, index: int) -> Any:
        return None

    def params(self, index: int) -> Any:
        return None

    def irradiance(self, index: int) -> float | None:
        return None

    def temperature_C(self, index: int) -> float | None:
        return None

    def relit_row(self, index: int, irradiance: float, temperature_C: float) -> np.ndarray:
        """The row of cell ``index`` under new light and temperature (and records them)."""
        raise AttributeError("this cell string does not know how its cells' laws scale")

    def conditions(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        """Irradiance (suns) and temperature (°C) of the first ``count`` cells as arrays, NaN
        where a cell does not record one."""
        irr = np.array([_or_nan(self.irradiance(k)) for k in range(count)])
        temps = np.array([_or_nan(self.temperature_C(k)) for k in range(count)])
        return irr, temps


def _or_nan(value: float | None) -> float:
    return math.nan if value is None else float(value)
