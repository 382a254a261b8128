"""The kinds of cell description the device builders take, one file each.

Importing this package registers them with :func:`~Orrelum.devices.description.register_kind`:
one :class:`~Orrelum.devices.CellParameters` for all cells (:mod:`.parameters`), one per cell
(:mod:`.per_cell`), cells from pvlib's single-diode parameters (:mod:`.single_diode`) and
tandem cells (:mod:`.tandem`).
"""

from . import parameters, per_cell, single_diode, tandem

__all__ = ["parameters", "per_cell", "single_diode", "tandem"]
