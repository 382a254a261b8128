"""The cell string: cells in series as the rows of one array, computed by the core in one job,
and the light view of each of its cells."""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from ..constants import CELL_STRING
from .base import CircuitComponent
from .cell_element import CELL_ELEMENT_COUNT
from .groups import default_max_num_points
from .string_rows import (
    _BISHOP_NAMES,
    _EXPONENTIAL_NAMES,
    _ROW_LEN,
    CELL_ROW_COLUMNS,
    CellRecords,
    check_cell_rows,
    rows_branch_currents,
)

__all__ = ["CellString", "CellView"]


class CellString(CircuitComponent):
    """Cells in series as one element, computed by the core in one job.

    ``rows`` holds one cell law per row in the layout of :data:`CELL_ROW_COLUMNS`
    (the parameter block of :class:`CellElement`, in absolute units, plus the
    cell's diode point budget). The curve is the one a series group of the same
    cell elements gives; the cells themselves are not objects: :func:`cells`
    gives a light view (:class:`CellView`) of each, with its operating point
    from the arrays the operating-point pass stores here
    (``cell_junction_voltage``, ``cell_V``: arrays, V).

    ``cells`` (a :class:`CellRecords`) names the cells and says where they sit;
    the device builders give it.

    Raises
    ------
    ValueError
        For rows of the wrong shape, or naming the cell and the parameter, for a
        value that is not finite or out of its range.
    """

    __slots__ = (
        "_cell_rows",
        "cell_junction_voltage",
        "cell_V",
        "records",
        "_views",
        "_refined_junctions",
    )
    _type_number = CELL_STRING
    kind = "cell string"
    #: Values per row.
    ROW_LEN = _ROW_LEN
    #: Its cells carry one current, as a series group's children do.
    connection = "series"

    def __init__(
        self,
        rows: Any,
        *,
        cells: CellRecords | None = None,
        checked: bool = False,
        **kwargs: Any,
    ) -> None:
        budget_given = "max_num_points" in kwargs
        super().__init__(**kwargs)
        self.records = cells if cells is not None else CellRecords()
        # ``checked``: a float64 array the caller has passed through check_cell_rows.
        if checked and isinstance(rows, np.ndarray) and rows.dtype == np.float64:
            self._cell_rows = np.ascontiguousarray(rows)
        else:
            self._cell_rows = check_cell_rows(rows, self._describe_cell)
        self._cell_rows.flags.writeable = False
        n = self._cell_rows.shape[0]
        self.num_circuit_elements = CELL_ELEMENT_COUNT * n
        if not budget_given:
            self.max_num_points = default_max_num_points(self.num_circuit_elements)
        self.cell_junction_voltage: np.ndarray | None = None
        self.cell_V: np.ndarray | None = None
        self._views: tuple[CellView, ...] | None = None
        # The junction voltages the last refinement resampled the cells around (the core's).
        self._refined_junctions: np.ndarray | None = None

    def _describe_cell(self, index: int) -> str:
        name = self.records.name(index)
        place = self.records.place(index)
        where = f" ({place})" if place is not None else ""
        label = f"cell {name!r}" if name else f"cell {index}"
        return f"{label}{where} of {self.describe()}"

    @property
    def n_cells(self) -> int:
        """Number of cells."""
        return int(self._cell_rows.shape[0])

    @property
    def rows(self) -> np.ndarray:
        """The cells' law rows (read-only; :data:`CELL_ROW_COLUMNS`)."""
        return self._cell_rows

    def set_rows(self, rows: Any) -> None:
        """Replace every cell's law (checked as at construction) and mark the curves for
        recomputation."""
        arr = check_cell_rows(rows, self._describe_cell)
        if arr.shape[0] != self.n_cells:
            raise ValueError(f"{self.describe()}: {arr.shape[0]} rows for {self.n_cells} cells")
        arr.flags.writeable = False
        self._cell_rows = arr
        self.mark_changed()

    def _set_row(self, index: int, row: np.ndarray) -> None:
        rows = self._cell_rows.copy()
        rows[index] = row
        self.set_rows(rows)

    def mark_changed(self) -> None:
        """Forget this string's curve and operating points, and the curves of every
        group above it, so that the next pass recomputes them."""
        self.cell_junction_voltage = None
        self.cell_V = None
        self._refined_junctions = None
        node: CircuitComponent | None = self
        while node is not None:
            node.IV_V = None
            node.IV_I = None
            node.operating_point = None
            node.refined_IV = False
            node = node.parent

    def clear_IV(self) -> None:
        super().clear_IV()
        self.cell_junction_voltage = None
        self.cell_V = None
        self._refined_junctions = None

    def cell_views(self) -> tuple[CellView, ...]:
        """A view per cell, made on the first call and kept (the same objects after)."""
        if self._views is None:
            self._views = tuple(CellView(self, k) for k in range(self.n_cells))
        return self._views

    def branch_currents(self) -> dict[str, np.ndarray] | None:
        """Every cell's branch currents at the operating point (A), None before one is set."""
        Vj = self.cell_junction_voltage
        return None if Vj is None else rows_branch_currents(self._cell_rows, Vj)


class CellView:
    """One cell of a :class:`CellString`: a light handle made on demand, with what a
    cell element shows (name, place, parameters, light, temperature, operating
    point, junction voltage, branch currents). Setting ``irradiance`` or
    ``temperature_C`` rewrites the cell's row in its string and marks the string
    for recomputation."""

    __slots__ = ("string", "index")
    kind = "cell"
    tag = "cell"
    children: Sequence[CircuitComponent] = ()
    IV_V = None
    IV_I = None

    def __init__(self, string: CellString, index: int) -> None:
        self.string = string
        self.index = index

    def __repr__(self) -> str:
        return f"<CellView {self.name!r} of {self.string.describe()}>"

    def describe(self) -> str:
        return self.string._describe_cell(self.index)

    def walk(self) -> Iterator[CellView]:
        yield self

    @property
    def parent(self) -> CellString:
        return self.string

    @property
    def name(self) -> str | None:
        return self.string.records.name(self.index)

    @property
    def place(self) -> Any:
        return self.string.records.place(self.index)

    @property
    def params(self) -> Any:
        return self.string.records.params(self.index)

    @property
    def row(self) -> np.ndarray:
        """The cell's law row (:data:`CELL_ROW_COLUMNS`)."""
        return self.string.rows[self.index]

    @property
    def irradiance(self) -> float | None:
        """Irradiance, suns; setting it rescales the cell's law."""
        return self.string.records.irradiance(self.index)

    @irradiance.setter
    def irradiance(self, value: float) -> None:
        temperature = self.temperature_C
        row = self.string.records.relit_row(self.index, value, temperature)
        self.string._set_row(self.index, row)

    @property
    def temperature_C(self) -> float | None:
        """Cell temperature, °C; setting it rescales the cell's law."""
        return self.string.records.temperature_C(self.index)

    @temperature_C.setter
    def temperature_C(self, value: float) -> None:
        row = self.string.records.relit_row(self.index, self.irradiance, value)
        self.string._set_row(self.index, row)

    @property
    def breakdown(self) -> str:
        """The breakdown law: "exponential" or "bishop"."""
        return "bishop" if self.row[8] == 1.0 else "exponential"

    def parameters(self) -> dict[str, Any]:
        """The law's parameters by name (as :meth:`.CellElement.parameters` gives them)."""
        r = self.row
        names = _BISHOP_NAMES if r[8] == 1.0 else _EXPONENTIAL_NAMES
        out: dict[str, Any] = {"breakdown": self.breakdown}
        for j, key in enumerate(CELL_ROW_COLUMNS):
            if j in (8, 15):  # the form is named above; the budget is the string's business
                continue
            out[names.get(j, key)] = int(r[j]) if j == 14 else float(r[j])
        return out

    def __getattr__(self, key: str) -> Any:
        # The law's parameters by their cell-element names (IL, I01, n1, ..., area).
        if key.startswith("_"):
            raise AttributeError(key)
        law = self.parameters()
        if key in law:
            return law[key]
        raise AttributeError(f"{self.describe()} has no attribute {key!r}")

    @property
    def Rs(self) -> float:
        """Series resistance, Ω."""
        return float(self.row[7])

    @property
    def Rsh(self) -> float:
        """Shunt resistance, Ω (infinite without a shunt)."""
        G = float(self.row[6])
        return math.inf if G == 0.0 else 1.0 / G

    @property
    def operating_point(self) -> list | None:
        V = self.string.cell_V
        I = self.string.I  # noqa: E741
        if V is None or I is None:
            return None
        return [float(V[self.index]), I]

    @property
    def V(self) -> float | None:
        """Terminal voltage at the operating point, V."""
        V = self.string.cell_V
        return None if V is None or self.string.I is None else float(V[self.index])

    @property
    def I(self) -> float | None:  # noqa: E743 - the physics' name
        """Current at the operating point (passive convention), A: the string's."""
        return None if self.string.cell_V is None else self.string.I

    terminal_I = I
    coupled_I = 0.0

    @property
    def power(self) -> float | None:
        """Power absorbed at the terminals at the operating point, W."""
        V, I = self.V, self.I
        return None if V is None or I is None else V * I

    @property
    def junction_voltage(self) -> float | None:
        """Junction voltage at the operating point, V - I·Rs (V)."""
        Vj = self.string.cell_junction_voltage
        return None if Vj is None or self.string.I is None else float(Vj[self.index])

    def _branch(self, key: str) -> float | None:
        Vj = self.junction_voltage
        if Vj is None:
            return None
        return float(rows_branch_currents(self.row[None, :], np.array([Vj]))[key][0])

    @property
    def I_light(self) -> float | None:
        """Light branch current at the operating point, -IL (A)."""
        return self._branch("light")

    @property
    def I_diode1(self) -> float | None:
        """Diode 1 current at the operating point (A)."""
        return self._branch("diode1")

    @property
    def I_diode2(self) -> float | None:
        """Diode 2 current at the operating point (A)."""
        return self._branch("diode2")

    @property
    def I_shunt(self) -> float | None:
        """Ohmic shunt current at the operating point (A)."""
        return self._branch("shunt")

    @property
    def I_breakdown(self) -> float | None:
        """Breakdown branch current at the operating point (A)."""
        return self._branch("breakdown")
