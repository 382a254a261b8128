"""Device builders: solar cells, modules, strings and arrays.

Cells follow the two-diode model with series and shunt resistance and a
reverse-breakdown branch, all per unit area inside a :class:`~Orrelum.components.CellGroup` whose
``area`` (cm²) turns current densities into currents::

    cell (CellGroup, series, area A)
    ├── junction (parallel)
    │   ├── CurrentSource   IL  = Jsc · irradiance        A/cm²
    │   ├── ForwardDiode    J01, n = 1                     A/cm²
    │   ├── ForwardDiode    J02, n = 2                     A/cm²
    │   ├── Resistor        1/Rsh                          S/cm²
    │   ├── ReverseDiode    breakdown at -V_breakdown      A/cm²
    │   └── IntrinsicSiDiode (optional base)               A/cm²
    └── Resistor            1/Rs                           S/cm²

By default a cell is one :class:`~Orrelum.components.CellElement` holding that whole law (the
core builds its curve from it, exact at every sample); ``detailed=True``
builds the tree above instead. Both give the same curve. Bishop's avalanche
breakdown (``breakdown="bishop"``) exists on the cell element only, and the
intrinsic-silicon base on the tree only.

A module is substrings in series; a substring is cells in series with one
bypass diode across it (for half-cut layouts: two strings of half cells in
parallel across one bypass diode). A string is modules in series and an array
strings in parallel.

A two-terminal tandem (:func:`tandem_cell`) is a bottom and a top junction in
series, the top one coupling a share of its radiative recombination into the
bottom one as extra light current (luminescent coupling).

Shading, heat and mismatch: ``irradiance`` scales each cell's light current
(in suns: 1.0 = 1000 W/m²); ``temperature_C`` is each cell's temperature in °C,
the cell parameters being given at 25 °C (see :func:`cell_law_at` for the laws);
``mismatch`` draws a relative spread of any cell parameter
per cell from a seeded random generator, so that results are reproducible.
Maps are given in wiring order or as rows × columns of the module seen from
the front (:mod:`Orrelum.layout` says where each cell sits).

Cells from pvlib's single-diode parameters: :func:`cell_from_single_diode` and
:func:`module_from_cec` (:mod:`Orrelum.devices.single_diode`, :mod:`Orrelum.devices.cec`), and
from a datasheet or a measured curve (:mod:`Orrelum.devices.datasheet`).

Where each part lives:

- :mod:`~Orrelum.devices.parameters`, :mod:`~Orrelum.devices.laws`: cell parameters at 25 °C, the
  presets, and their scaling to a temperature and light;
- :mod:`~Orrelum.devices.cell`, :mod:`~Orrelum.devices.tandem`, :mod:`~Orrelum.devices.bypass`:
  one cell, one tandem cell, one bypass branch (:mod:`~Orrelum.devices.copies` copies alike ones);
- :mod:`~Orrelum.devices.description` and :mod:`~Orrelum.devices.kinds`: the one way every kind
  of cell description answers the builders, and the kinds (one file each);
- :mod:`~Orrelum.devices.modules`: modules, strings and arrays; :mod:`Orrelum.layout`
  where their cells sit, :mod:`~Orrelum.devices.cell_rows` their cells as rows of cell strings,
  ``devices.mismatch`` the spread of their parameters;
- :mod:`~Orrelum.devices.single_diode`, :mod:`~Orrelum.devices.cec`,
  :mod:`~Orrelum.devices.datasheet`: the bridges to pvlib.
"""

from __future__ import annotations

import importlib
import sys
import types

from ..components import thermal_voltage  # noqa: F401 - kept as devices.thermal_voltage
from ..constants import T_STC  # noqa: F401 - kept as devices.T_STC for callers that read it here
from . import copies as _copies
from .bypass import BYPASS_I0, BYPASS_N, BYPASS_R, bypass_diode
from .cec import module_from_cec
from .cell import solar_cell
from .cell_rows import _ChainCells as _ChainCells  # pickles of modules name it here
from .copies import reuse_cells  # noqa: F401 - its home; read and set through _Devices below
from .datasheet import fit_datasheet, fit_iv_curve, module_from_datasheet
from .description import CELL_FORMS, CellDescription
from .kinds.single_diode import _SingleDiodeCells as _SingleDiodeCells  # and this one
from .laws import CellLaw, cell_law_at, expected_Voc
from .modules import _collector_paused as _collector_paused
from .modules import _members as _members
from .modules import array, module, shaded_module_demo, string
from .parameters import _RETIRED_T as _RETIRED_T
from .parameters import BREAKDOWN_POINTS, CELL_MAX_I, PERC, TOPCON, CellParameters
from .presets import CELL_PRESETS
from .single_diode import SingleDiodeCell, cell_from_single_diode
from .tandem import (
    PEROVSKITE_SILICON,
    PEROVSKITE_TOP,
    SILICON_BOTTOM,
    TandemParameters,
    TopCellParameters,
    tandem_cell,
)


class _Devices(types.ModuleType):
    """The package as a module whose ``reuse_cells`` is the builders' own switch."""

    @property
    def reuse_cells(self) -> bool:
        """Cells built with the same parameters, light and temperature are copies of one checked
        prototype instead of being validated and computed anew: most cells of a plant are
        alike. False builds each cell the long way (the results are the same)."""
        return _copies.reuse_cells

    @reuse_cells.setter
    def reuse_cells(self, value: bool) -> None:
        _copies.reuse_cells = value

    def __reduce__(self) -> tuple:
        # By reference, as pickle and cloudpickle send a plain module to a worker process.
        return importlib.import_module, (self.__name__,)


# The switch lives with the prototypes it governs; set here, it is set there.
sys.modules[__name__].__class__ = _Devices

__all__ = [
    "BREAKDOWN_POINTS",
    "CELL_FORMS",
    "BYPASS_I0",
    "BYPASS_N",
    "BYPASS_R",
    "CELL_MAX_I",
    "PEROVSKITE_SILICON",
    "PEROVSKITE_TOP",
    "PERC",
    "CELL_PRESETS",
    "SILICON_BOTTOM",
    "TOPCON",
    "CellDescription",
    "CellLaw",
    "CellParameters",
    "SingleDiodeCell",
    "TandemParameters",
    "TopCellParameters",
    "array",
    "bypass_diode",
    "cell_from_single_diode",
    "cell_law_at",
    "expected_Voc",
    "fit_datasheet",
    "fit_iv_curve",
    "module",
    "module_from_cec",
    "module_from_datasheet",
    "reuse_cells",
    "shaded_module_demo",
    "solar_cell",
    "string",
    "tandem_cell",
]
