"""The kinds of cell description the device builders take, one file each.

Importing this package registers them with :func:`~Orrelum.devices.description.register_kind`:
one :class:`~Orrelum.devices.CellParameters` for all cells (``kinds.parameters``), one per cell
(``kinds.per_cell``), cells from pvlib's single-diode parameters (``kinds.single_diode``) and
tandem cells (``kinds.tandem``).
"""

from .parameters import OneParameterSet
from .per_cell import ParametersPerCell
from .single_diode import SingleDiodeCells
from .tandem import TandemCells

__all__ = ["OneParameterSet", "ParametersPerCell", "SingleDiodeCells", "TandemCells"]
