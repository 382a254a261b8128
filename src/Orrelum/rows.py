"""Old address of :mod:`Orrelum.energy.rows`: the same module."""

import sys

# The moved module's names, as the readers of this file's source expect them (the module that
# replaces this one has the same list).
__all__ = [
    "CELL_SIZE_M", "Inverter", "OperatingStep", "PowerPoint", "RowStep", "RowSystem",
    "RowsEnergy", "build_circuit", "energy", "local_maxima", "plot_cells_at",
    "plot_waterfall", "weather_steps",
]  # fmt: skip

from .energy import rows as _moved

sys.modules[__name__] = _moved
