"""Tandem cells: every cell of a module one two-terminal tandem of the same parameters."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from ...components import CircuitComponent
from ..description import CellBatch, CellDescription, CellRequest, register_kind
from ..presets import preset_name
from ..tandem import TandemParameters, _tandem_from


class TandemCells(CellDescription):
    """Every cell a :func:`~Orrelum.devices.tandem_cell` of one :class:`TandemParameters`
    (half the area for half cells); built one by one, in no cell string, with no mismatch."""

    def __init__(self, params: TandemParameters) -> None:
        self.params = params

    def preset_name(self) -> str | None:
        return preset_name(self.params)

    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        cell = self.params
        cell_params = cell.replace(area=cell.area / 2.0) if request.half_cut else cell
        np.random.default_rng(request.seed)  # a bad seed is refused as for other cells
        if request.mismatch:
            raise ValueError(
                "mismatch spreads the parameters of single-junction cells; a tandem module takes none"
            )

        def make(k: int, label: str) -> CircuitComponent:
            return _tandem_from(
                cell_params,
                irradiance=float(irradiance[k]),
                temperature_C=float(temperature_C[k]),
                name=label,
            )

        maker: Callable[[int, str], CircuitComponent] = make
        params = [cell_params] * request.count
        return CellBatch(
            irradiance, temperature_C, cell.Jsc * cell.area, None, maker, params=params
        )


register_kind(TandemParameters, one=TandemCells)


__all__ = [
    "TandemCells",
]
