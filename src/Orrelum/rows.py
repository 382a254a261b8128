"""Old address of :mod:`Orrelum.energy.rows`: the same module, and its submodules at their old
addresses too (``Orrelum.rows.geometry`` is ``Orrelum.energy.rows.geometry``), so that an import
or a pickle naming them finds the same classes instead of loading a second copy."""

import sys

from .energy import rows as _moved
from .energy.rows import (
    CELL_SIZE_M,
    Inverter,
    OperatingStep,
    PowerPoint,
    RowsEnergy,
    RowStep,
    RowSystem,
    build_circuit,
    energy,
    local_maxima,
    plot_cells_at,
    plot_waterfall,
    weather_steps,
)

# The moved module's names, as the readers of this file's source expect them (the module that
# replaces this one has the same list).
__all__ = [
    "CELL_SIZE_M", "Inverter", "OperatingStep", "PowerPoint", "RowStep", "RowSystem",
    "RowsEnergy", "build_circuit", "energy", "local_maxima", "plot_cells_at",
    "plot_waterfall", "weather_steps",
]  # fmt: skip

for _old, _new in (
    ("energy", "energy.rows.energy"),
    ("geometry", "energy.rows.geometry"),
    ("pictures", "energy.rows.pictures"),
    ("inverter", "energy.inverter"),
):
    sys.modules[f"{__name__}.{_old}"] = sys.modules[f"{__package__}.{_new}"]
# The inverter moved beside the rows: reachable as a submodule of theirs, as it was.
_moved.inverter = sys.modules[f"{__package__}.energy.inverter"]
sys.modules[__name__] = _moved
