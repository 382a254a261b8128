"""One set of two-diode parameters for every cell of a module, with optional mismatch draws."""

from __future__ import annotations

from collections.abc import Hashable

import numpy as np

from ..cell import _cell_maker
from ..cell_rows import parameter_rows
from ..description import CellBatch, CellDescription, CellRequest, register_kind
from ..mismatch import _mismatch_draws, _mismatched
from ..parameters import CellParameters
from ..presets import preset_name


class OneParameterSet(CellDescription):
    """Every cell from one :class:`~Orrelum.devices.CellParameters` (halved for half cells),
    each parameter spread by its mismatch draw."""

    def __init__(self, params: CellParameters) -> None:
        self.params = params

    def preset_name(self) -> str | None:
        return preset_name(self.params)

    def prototype_key(self) -> Hashable | None:
        p = self.params
        return p if type(p) is CellParameters and not p.base_thickness > 0.0 else None

    def make(
        self, request: CellRequest, irradiance: np.ndarray, temperature_C: np.ndarray
    ) -> CellBatch:
        cell = self.params
        cell_params = cell.replace(area=cell.area / 2.0) if request.half_cut else cell
        rng = np.random.default_rng(request.seed)
        n, spread, how = request.count, request.mismatch, request.distribution
        base, draws, params = None, {}, None
        if request.form == "string" and not cell_params.base_thickness > 0.0:
            # Whole arrays: no parameter set per cell.
            base = cell_params
            draws = _mismatch_draws(cell_params, n, spread, how, rng)
        else:
            params = _mismatched(cell_params, n, spread, how, rng)
        rows = None
        if request.form == "string":
            rows = parameter_rows(base, draws, params, irradiance, temperature_C, request.describe)
        return CellBatch(
            irradiance, temperature_C, cell.Jsc * cell.area,  # A, full cell at one sun
            rows, _cell_maker(params, irradiance, temperature_C, request.form),
            params=params, base=base, draws=draws,
        )  # fmt: skip


register_kind(CellParameters, one=OneParameterSet)


__all__ = [
    "OneParameterSet",
]
