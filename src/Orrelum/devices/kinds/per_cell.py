"""One set of two-diode parameters per cell, in wiring order."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ..cell import _cell_maker
from ..cell_rows import parameter_rows
from ..description import CellBatch, CellDescription, CellRequest, register_kind
from ..parameters import CellParameters


class ParametersPerCell(CellDescription):
    """Each cell from its own :class:`~Orrelum.devices.CellParameters` (halved for half cells);
    a spread is drawn into them by the caller, not here."""

    def __init__(self, params: Sequence[Any]) -> None:
        self.params = params

    def check(self, count: int) -> None:
        if len(self.params) != count:
            raise ValueError(
                f"cell gives {len(self.params)} cells' parameters but the module has {count} cells"
            )

    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        if request.mismatch:
            raise ValueError(
                "mismatch spreads one cell's parameters over the module; with one set of "
                "parameters per cell, draw the spread into them instead"
            )
        for c in self.params:
            if not isinstance(c, CellParameters):
                raise TypeError(
                    f"one set of cell parameters per cell must be CellParameters, got {type(c).__name__}"
                )
        halves = 2 if request.half_cut else 1
        params = [c.replace(area=c.area / 2.0) if request.half_cut else c for c in self.params]
        rows = None
        if request.form == "string":
            rows = parameter_rows(None, {}, params, irradiance, temperature_C, request.describe)
        return CellBatch(
            irradiance, temperature_C, max(c.Jsc * c.area * halves for c in params),
            rows, _cell_maker(params, irradiance, temperature_C, request.form), params=params,
        )  # fmt: skip


# Any list that no other kind claims: its entries are checked to be parameter sets.
register_kind(object, per_cell=ParametersPerCell)


__all__ = [
    "ParametersPerCell",
]
