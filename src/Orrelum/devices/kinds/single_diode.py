"""Cells from pvlib's single-diode parameters: one :class:`SingleDiodeCell` for all cells, one
per cell, or the arrays :func:`~Orrelum.devices.module_from_cec` computes for a whole module.

These cells carry their light and temperature already (pvlib's calcparams_* applied them): a
module of them takes no maps and no mismatch.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ...components import K_OVER_Q, CellString, CircuitComponent, check_cell_rows
from ...constants import CELSIUS_TO_KELVIN, T_REF_C
from ..cell_rows import single_diode_rows
from ..description import CellBatch, CellDescription, CellRequest, register_kind
from ..parameters import BREAKDOWN_POINTS, CELL_MAX_I
from ..single_diode import SingleDiodeCell
from ..single_diode import single_diode_cell as _single_diode_cell


class _SingleDiodeKind(CellDescription):
    """What single-diode cells share: built by :func:`single_diode_cell`, whatever the form."""

    def _batch(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray,
        Isc_cell: float, rows: np.ndarray | None, params: Sequence[SingleDiodeCell],
    ) -> CellBatch:  # fmt: skip
        tree = request.form == "tree"

        def make(k: int, label: str) -> CircuitComponent:
            return _single_diode_cell(
                params[k], name=label, max_J=CELL_MAX_I, breakdown_points=BREAKDOWN_POINTS,
                detailed=tree,
            )  # fmt: skip

        return CellBatch(irradiance, temperature_C, Isc_cell, rows, make, params=params)


class SingleDiodeCells(_SingleDiodeKind):
    """One :class:`SingleDiodeCell` for every cell, or a list of one per cell."""

    def __init__(self, cells: SingleDiodeCell | Sequence[Any]) -> None:
        self.cells = cells

    def check(self, count: int) -> None:
        if isinstance(self.cells, (list, tuple)) and len(self.cells) != count:
            raise ValueError(
                f"cell gives {len(self.cells)} cells' parameters but the module has {count} cells"
            )

    def _each(self, count: int) -> list[Any]:
        return list(self.cells) if isinstance(self.cells, (list, tuple)) else [self.cells] * count

    def conditions(self, request: CellRequest) -> tuple[np.ndarray, np.ndarray]:
        _no_maps_for_single_diode(request.irradiance, request.temperature_C, request.mismatch)
        sd = self._each(request.count)
        if not all(isinstance(c, SingleDiodeCell) for c in sd):
            raise TypeError(
                "a module's cells are all CellParameters or all SingleDiodeCell, not a mix"
            )
        return np.array([c.irradiance for c in sd]), np.array([c.temp_cell for c in sd])

    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        sd = self._each(request.count)
        params = [c.halved() for c in sd] if request.half_cut else sd
        # A full cell's light current at one sun (at least 1 A, for a dark module).
        Isc_cell = max(
            [c.I_L / c.irradiance for c in sd if c.irradiance > 0.0] + [c.I_L for c in sd] + [1.0]
        )
        rows = single_diode_rows(params, request.count) if request.form == "string" else None
        return self._batch(request, irradiance, temperature_C, Isc_cell, rows, params)


def _no_maps_for_single_diode(irradiance: Any, temperature_C: Any, mismatch: Any) -> None:
    given = [
        what
        for what, value, default in (
            ("irradiance", irradiance, 1.0),
            ("temperature_C", temperature_C, T_REF_C),
        )
        if not (np.ndim(value) == 0 and float(value) == default)
    ]
    if mismatch:
        given.append("mismatch")
    if given:
        raise ValueError(
            f"cells from single-diode parameters carry their irradiance and temperature already (pvlib's "
            f"calcparams_* applied them), so {' and '.join(given)} cannot be applied here: build the cells per "
            "irradiance and temperature, e.g. with module_from_cec(record, effective_irradiance=..., temp_cell=...)"
        )


class _SingleDiodeCells(_SingleDiodeKind, Sequence):
    """The single-diode cells of one module as arrays (one entry per cell in wiring order): a
    sequence of :class:`SingleDiodeCell` made on demand, and the cells' rows on whole arrays."""

    def __init__(self, I_L: np.ndarray, I_0: np.ndarray, n: np.ndarray, R_s: np.ndarray,
                 R_sh: np.ndarray, temp_cell: np.ndarray, area: float, E: np.ndarray,
                 breakdown: str, bishop: Mapping[str, float]) -> None:  # fmt: skip
        self.I_L, self.I_0, self.n, self.R_s, self.R_sh = I_L, I_0, n, R_s, R_sh
        self.temp_cell, self.area, self.E = temp_cell, area, E
        self.breakdown, self.bishop = breakdown, dict(bishop)

    def __len__(self) -> int:
        return len(self.I_L)

    def __getitem__(self, k: Any) -> Any:
        if isinstance(k, slice):
            return [self[j] for j in range(*k.indices(len(self)))]
        return SingleDiodeCell(
            float(self.I_L[k]), float(self.I_0[k]), float(self.n[k]), float(self.R_s[k]),
            float(self.R_sh[k]), float(self.temp_cell[k]), self.area, float(self.E[k]),
            breakdown=self.breakdown, **self.bishop,
        )  # fmt: skip

    @property
    def irradiance(self) -> np.ndarray:
        return self.E / 1000.0

    def halved(self) -> _SingleDiodeCells:
        """The same cells cut in half (as :meth:`SingleDiodeCell.halved`)."""
        return _SingleDiodeCells(self.I_L / 2.0, self.I_0 / 2.0, self.n, 2.0 * self.R_s,
                                 2.0 * self.R_sh, self.temp_cell, self.area / 2.0, self.E,
                                 self.breakdown, self.bishop)  # fmt: skip

    def rows(self) -> np.ndarray:
        """The cell elements' blocks of these cells (as single_diode_cell builds them), as rows."""
        n = len(self)
        p = self[0]
        rows = np.empty((n, CellString.ROW_LEN))
        rows[:, 0] = self.I_L
        rows[:, 1] = self.I_0
        rows[:, 2] = self.n
        rows[:, 3] = 0.0
        rows[:, 4] = 2.0
        rows[:, 5] = K_OVER_Q * (self.temp_cell + CELSIUS_TO_KELVIN)
        with np.errstate(divide="ignore"):
            rows[:, 6] = np.where(np.isinf(self.R_sh), 0.0, 1.0 / self.R_sh)
        rows[:, 7] = self.R_s
        if self.breakdown == "bishop":
            rows[:, 8:12] = (1.0, p.breakdown_factor, p.breakdown_exp, p.breakdown_voltage)
        else:  # "none" is the exponential branch without current: an absent branch
            I0 = p.J_breakdown * self.area if self.breakdown == "exponential" else 0.0
            rows[:, 8:12] = (0.0, I0, p.n_breakdown, p.V_breakdown)
        rows[:, 12:16] = (CELL_MAX_I, self.area, BREAKDOWN_POINTS, 0.0)
        return rows

    def check(self, count: int) -> None:
        if len(self) != count:
            raise ValueError(
                f"cell gives {len(self)} cells' parameters but the module has {count} cells"
            )

    def conditions(self, request: CellRequest) -> tuple[np.ndarray, np.ndarray]:
        _no_maps_for_single_diode(request.irradiance, request.temperature_C, request.mismatch)
        return self.irradiance, self.temp_cell

    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        params = self.halved() if request.half_cut else self
        lit = irradiance > 0.0
        # A full cell's light current at one sun (at least 1 A, for a dark module).
        Isc_cell = float(
            max(np.max(self.I_L[lit] / irradiance[lit], initial=1.0), np.max(self.I_L))
        )
        rows = None
        if request.form == "string":
            rows = check_cell_rows(params.rows(), request.describe)
        return self._batch(request, irradiance, temperature_C, Isc_cell, rows, params)


register_kind(SingleDiodeCell, one=SingleDiodeCells, per_cell=SingleDiodeCells)


__all__ = [
    "SingleDiodeCells",
]
