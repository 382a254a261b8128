"""One row per physical cell at the operating point: place, light, heat, voltage,
current, power, junction voltage, bypass state.

Used as ``simulation.cell_table(root)`` after an operating point is set.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from .components import CellView, CircuitComponent, cells, path_of
from .passes import SimulationError
from .untrusted import csv_field

#: Forward current (A) above which a bypass diode counts as conducting, as in
#: simulation.bypass_diodes.
BYPASS_THRESHOLD_A = 1e-3

#: Columns in order: name -> (unit, description). Places count from 1, as the names do
#: ("cell 1.6" is substring 1, index 6); 0 where the cell has no such place (a cell outside
#: a string, a module without a layout, the half of a module that is not half-cut).
COLUMNS: dict[str, tuple[str, str]] = {
    "path": ("", "names from the root to the cell"),
    "string": ("", "string number within the root (from 1; 0 if none)"),
    "module": ("", "module number within its string (from 1; 0 if none)"),
    "substring": ("", "substring within the module (from 1, from the left)"),
    "half": ("", "0, or for half-cut modules 1 (top) / 2 (bottom)"),
    "index": ("", "position in the module's wiring order (from 1)"),
    "row": ("", "row seen from the front (1 = top)"),
    "column": ("", "column seen from the front (1 = left)"),
    "irradiance": ("suns", "irradiance, 1.0 = 1000 W/m²"),
    "temperature_C": ("°C", "cell temperature"),
    "V": ("V", "terminal voltage"),
    "I": ("A", "terminal current, passive convention (negative when generating)"),
    "P": ("W", "power delivered, -V·I (negative when dissipating)"),
    "P_generated": ("W", "power delivered when positive, else 0"),
    "P_dissipated": ("W", "power absorbed (V·I) when positive, else 0"),
    "V_junction": (
        "V",
        "junction voltage, the terminal voltage less the series drop (a tandem's: both)",
    ),
    "reverse_biased": ("", "a junction voltage is negative"),
    "bypass_conducting": ("", "the bypass diode across the cell's substring conducts"),
}

_INT_COLUMNS = ("string", "module", "substring", "half", "index", "row", "column")
_BOOL_COLUMNS = ("reverse_biased", "bypass_conducting")


class CellTable:
    """Columns of equal length, one entry per cell (NumPy arrays; ``path`` is a
    list of strings). ``table["V"]``, ``table.columns``, ``len(table)``."""

    def __init__(self, data: dict[str, Any]) -> None:
        self._data = data

    @property
    def columns(self) -> list[str]:
        return list(self._data)

    def __getitem__(self, name: str) -> Any:
        try:
            return self._data[name]
        except KeyError:
            raise KeyError(f"no column {name!r}; columns: {', '.join(self._data)}") from None

    def __contains__(self, name: object) -> bool:
        return name in self._data

    def __len__(self) -> int:
        return len(self._data["path"])

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __repr__(self) -> str:
        return f"<CellTable {len(self)} cells × {len(self._data)} columns>"

    def row(self, k: int) -> dict[str, Any]:
        """Cell ``k`` as a dict of plain Python values."""
        return {
            name: (col[k].item() if isinstance(col, np.ndarray) else col[k])
            for name, col in self._data.items()
        }

    def to_csv(self, path: str | Path) -> Path:
        """Write the table as CSV (a header of column names, one line per cell); text
        that a spreadsheet could take for a formula gets a leading apostrophe."""
        path = Path(path)
        cols = list(self._data.items())
        with path.open("w", newline="", encoding="utf-8") as fh:
            writer = csv.writer(fh)
            writer.writerow([name for name, _ in cols])
            for k in range(len(self)):
                writer.writerow([_csv_value(col[k]) for _, col in cols])
        return path

    def to_pandas(self) -> Any:
        """A pandas DataFrame of the table (pandas is optional: pip install pandas)."""
        try:
            import pandas as pd
        except ImportError as exc:
            raise ImportError("to_pandas needs pandas: pip install pandas") from exc
        return pd.DataFrame(dict(self._data))


def _csv_value(value: Any) -> Any:
    if isinstance(value, str):
        return csv_field(value)
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return "" if math.isnan(value) else f"{float(value):.10g}"
    return value


def _cells(root: CircuitComponent) -> list[CircuitComponent]:
    """The cells of ``root`` as the hot-spot report finds them, in the order of the tree."""

    return cells(root)


def _junction_voltages(cell: CircuitComponent) -> list[float]:
    """The junction voltages of a cell: the cell element's own attribute, or the
    operating voltages of the parallel junction groups of the detailed form
    (one, or top and bottom of a tandem)."""
    if getattr(type(cell), "junction_voltage", None) is not None:
        value = cell.junction_voltage  # type: ignore[attr-defined]
        return [] if value is None else [float(value)]
    if getattr(cell, "connection", None) == "series":
        return [
            float(c.V)
            for c in cell.children
            if getattr(c, "connection", None) == "parallel" and c.V is not None
        ]
    return []


def _protected_cells(root: CircuitComponent) -> dict[int, CircuitComponent]:
    """For every cell, the innermost bypass diode across a group that contains it."""
    all_cells = _cells(root)
    cell_ids = {id(c) for c in all_cells}
    # A cell string holds its cells as rows, not as children: its views stand for them.
    views_of: dict[int, list[Any]] = {}
    for c in all_cells:
        if isinstance(c, CellView):
            views_of.setdefault(id(c.string), []).append(c)
    has_cell: dict[int, bool] = {}
    order = list(root.walk())
    for comp in reversed(order):  # children before parents
        has_cell[id(comp)] = (
            id(comp) in cell_ids
            or id(comp) in views_of
            or any(has_cell[id(c)] for c in comp.children)
        )
    diodes = []
    for comp in order:
        if comp.tag != "bypass":
            continue
        node = comp
        while node.parent is not None:
            parent = node.parent
            if parent.connection == "parallel" and any(
                has_cell[id(s)] for s in parent.children if s is not node
            ):
                diodes.append((comp, parent))
                break
            node = parent
    depth = {}
    for comp, protected in diodes:
        d, node = 0, protected
        while node.parent is not None:
            node, d = node.parent, d + 1
        depth[id(comp)] = d
    mapping: dict[int, CircuitComponent] = {}
    # Outer diodes first, inner ones overwrite: each cell keeps its nearest diode.
    for comp, protected in sorted(diodes, key=lambda pair: depth[id(pair[0])]):
        for c in protected.walk():
            if id(c) in cell_ids:
                mapping[id(c)] = comp
            for view in views_of.get(id(c), ()):
                mapping[id(view)] = comp
    return mapping


def _module_places(root: CircuitComponent) -> dict[int, tuple[int, int]]:
    """The place of each module (tag "module") in the root, by its id: (string, module in that
    string), counted from 0 in the order of the tree; -1 for a module in no string."""
    strings: dict[int, int] = {}
    modules: dict[int, tuple[int, int]] = {}
    per_string_count: dict[int, int] = {}
    for comp in root.walk():
        if comp.tag == "string" and id(comp) not in strings:
            strings[id(comp)] = len(strings)
        elif comp.tag == "module":
            s = -1
            node = comp.parent
            while node is not None:
                if node.tag == "string":
                    s = strings[id(node)]
                    break
                node = node.parent
            m = per_string_count.get(s, 0)
            per_string_count[s] = m + 1
            modules[id(comp)] = (s, m)
    return modules


def _empty_columns(n: int) -> dict[str, Any]:
    """The table's columns for ``n`` cells: places 0, quantities NaN, flags false."""
    data: dict[str, Any] = {"path": [""] * n}
    for name in _INT_COLUMNS:
        data[name] = np.zeros(n, dtype=np.int64)
    for name in (
        "irradiance",
        "temperature_C",
        "V",
        "I",
        "P",
        "P_generated",
        "P_dissipated",
        "V_junction",
    ):
        data[name] = np.full(n, np.nan)
    for name in _BOOL_COLUMNS:
        data[name] = np.zeros(n, dtype=bool)
    return data


def _write_place(
    data: dict[str, Any],
    k: int,
    cell: Any,
    modules: dict[int, tuple[int, int]],
    root: CircuitComponent,
) -> None:
    """Row ``k``'s place columns: the string and module that hold the cell, and its place in
    the module (substring, half, index, row, column), counted from 1; 0 where there is none."""
    node = cell.parent
    s_m = (-1, -1)
    module_node = None
    while node is not None:
        if node.tag == "module":
            s_m = modules.get(id(node), (-1, -1))
            module_node = node
            break
        node = node.parent
    if s_m == (-1, -1) and root.tag == "module":
        s_m = (-1, 0)
    # Python counts from 0; a person reads the numbers of the names, from 1.
    data["string"][k], data["module"][k] = s_m[0] + 1, s_m[1] + 1
    place = getattr(cell, "place", None)
    if place is not None:
        lay = getattr(module_node, "layout", None)
        data["substring"][k] = place.substring + 1
        data["half"][k] = place.half + 1 if lay is not None and lay.half_cut else 0
        data["index"][k] = place.index + 1
        data["row"][k] = place.row + 1
        data["column"][k] = place.column + 1


def cell_table(root: CircuitComponent) -> CellTable:
    """One row per cell of ``root`` (in the order of the tree) at the present operating point.

    Columns (see :data:`COLUMNS`): ``path``, ``string``, ``module``,
    ``substring``, ``half``, ``index``, ``row``, ``column`` (places counted
    from 1 as the cells' names count, 0 where there is none), ``irradiance`` (suns), ``temperature_C`` (°C), ``V``
    (V), ``I`` (A, passive convention), ``P`` (W delivered, -V·I),
    ``P_generated``, ``P_dissipated`` (W), ``V_junction`` (V),
    ``reverse_biased``, ``bypass_conducting``.

    Raises
    ------
    SimulationError
        Before an operating point is set.
    """

    cells = _cells(root)
    modules = _module_places(root)
    bypass_of = _protected_cells(root)
    data = _empty_columns(len(cells))
    for k, cell in enumerate(cells):
        V, I = cell.V, cell.I  # noqa: E741
        if V is None or I is None:
            raise SimulationError("set an operating point before asking for the cell table")
        data["path"][k] = path_of(cell, root)
        _write_place(data, k, cell, modules, root)
        irr = getattr(cell, "irradiance", None)
        temp = getattr(cell, "temperature_C", None)
        data["irradiance"][k] = math.nan if irr is None else float(irr)
        data["temperature_C"][k] = math.nan if temp is None else float(temp)
        data["V"][k], data["I"][k] = V, I
        junctions = _junction_voltages(cell)
        if junctions:
            data["V_junction"][k] = sum(junctions)
            data["reverse_biased"][k] = min(junctions) < 0.0
        diode = bypass_of.get(id(cell))
        if diode is not None:
            if diode.I is None:
                raise SimulationError("set an operating point before asking for the cell table")
            data["bypass_conducting"][k] = -diode.I > BYPASS_THRESHOLD_A
    P = -data["V"] * data["I"]
    data["P"] = P
    data["P_generated"] = np.where(P > 0.0, P, 0.0)
    data["P_dissipated"] = np.where(P < 0.0, -P, 0.0)
    return CellTable(data)


__all__ = ["BYPASS_THRESHOLD_A", "COLUMNS", "CellTable", "cell_table"]
