"""Old address of the bridges to pvlib, which now live in :mod:`Orrelum.devices`: cells from
pvlib's single-diode parameters (:mod:`Orrelum.devices.single_diode`), modules from a CEC record
(:mod:`Orrelum.devices.cec`), and the fits of a datasheet or a measured curve
(:mod:`Orrelum.devices.datasheet`). Every name of this module stays importable here.
"""

from .devices.cec import module_from_cec
from .devices.datasheet import FIT_METHOD, fit_datasheet, fit_iv_curve
from .devices.datasheet import _desoto as _desoto
from .devices.datasheet import _share_per_K as _share_per_K
from .devices.single_diode import _J_ONE_SUN as _J_ONE_SUN
from .devices.single_diode import (
    BREAKDOWN_FORMS,
    CEC_KEYS,
    INSTALL_HINT,
    SingleDiodeCell,
    cec_parameters,
    cell_from_single_diode,
    single_diode_cell,
)
from .devices.single_diode import _number as _number
from .devices.single_diode import _pvlib as _pvlib
from .devices.single_diode import _record_value as _record_value
from .devices.single_diode import present as present

__all__ = [
    "BREAKDOWN_FORMS",
    "CEC_KEYS",
    "FIT_METHOD",
    "INSTALL_HINT",
    "SingleDiodeCell",
    "cec_parameters",
    "cell_from_single_diode",
    "fit_datasheet",
    "fit_iv_curve",
    "module_from_cec",
    "single_diode_cell",
]
