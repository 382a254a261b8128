"""Rows of modules shading each other, cell by cell, and the inverter that sees the curve.

``RowSystem`` describes the rows (fixed or single-axis trackers, their
spacing, the module and its orientation, the strings, the site);
``energy(system, weather)`` walks a weather table through them: every cell's
light from pvlib's sun, transposition and row shadow, every step's curve, an
``Inverter`` operating it, and the losses split from the rows' shadow to the
inverter's efficiency. ``plot_cells_at`` and ``plot_waterfall`` draw them.
"""

from ..inverter import Inverter, OperatingStep, PowerPoint, local_maxima
from .energy import RowsEnergy, RowStep, build_circuit, energy, weather_steps
from .geometry import CELL_SIZE_M, RowSystem
from .pictures import plot_cells_at, plot_waterfall

__all__ = [
    "CELL_SIZE_M", "Inverter", "OperatingStep", "PowerPoint", "RowStep", "RowSystem",
    "RowsEnergy", "build_circuit", "energy", "local_maxima", "plot_cells_at",
    "plot_waterfall", "weather_steps",
]  # fmt: skip
