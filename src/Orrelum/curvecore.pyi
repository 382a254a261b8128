"""Orrelum's curve kernel and its Python-facing layer (the compiled module ``Orrelum.curvecore``).

Module settings are copies taken at import from the settings object ``solver_env_variables``;
``set_parallel_mode`` and ``set_super_dense`` change an attribute and its settings key together,
other settings are changed by assigning the attribute. A batch reads each setting once, at its
start.
"""

import os as os
from collections.abc import Sequence
from pathlib import Path as Path

import numpy
import numpy.typing as npt

from Orrelum.utilities import ParameterSet as ParameterSet

#: Silicon's bandgap narrowing at room temperature, the table the kernel interpolates
#: (see :mod:`Orrelum.utilities_silicon`).
bandgap_narrowing_RT: npt.NDArray[numpy.float64]

#: NumPy, as the module's own global.
np = numpy
#: The installed package's folder.
PACKAGE_ROOT: Path
#: Its folder of parameter files.
PARAM_DIR: Path

# Settings (defaults; "solver_env_variables.json" may override all but _SUPER_DENSE).
#: Half width of the refinement window around an operating point, per unit of the group's
#: normalised operating-point voltage.
REFINE_V_HALF_WIDTH: float
_SUPER_DENSE: int
#: Largest change of direction (radians) between the points a curve keeps when it is thinned
#: to its point budget; 0 or less: no such limit.
MAX_TOLERABLE_RADIANS_CHANGE: float
#: Published for the host; the compiled layers do not read it.
REMESH_POINTS_DENSITY: int
#: Refinement points per square root of a group's element count.
REFINEMENT_POINTS_DENSITY: int
#: Published for the host; the compiled layers do not read it.
REMESH_NUM_ELEMENTS_THRESHOLD: int
_PARALLEL_MODE: bool

#: The solver settings (``parameters/solver_env_variables.json``) the settings above come from.
solver_env_variables: ParameterSet
#: The "constants" parameter set, registered by the package before this module loads.
constants: ParameterSet
#: The elementary charge handed to the kernel at import, C.
_q: float

def set_parallel_mode(enabled: bool) -> None:
    """Switch parallel mode on or off (any object, taken by its truth value)."""

def get_parallel_mode() -> object:
    """``solver_env_variables["_PARALLEL_MODE"]`` (the settings object's value)."""

def set_super_dense(num_points: int) -> None:
    """Set the super-dense point budget to ``int(num_points)``."""

def init_curvecore_tables() -> None:
    """Load ``bandgap_narrowing_RT`` into the kernel (a no-op after the first success)."""

def init_q() -> None:
    """Load ``_q`` into the kernel (a no-op after the first success)."""

def run_multiple_jobs(
    components: Sequence[object],
    refine_mode: bool = False,
    parallel: bool = False,
    interp_method: int = 0,
    super_dense: int = 10000,
    use_existing_grid: bool = False,
) -> int:
    """One bottom-up step of an IV pass over components whose children are complete.

    Writes ``IV_V``/``IV_I`` (slices of one array per batch) and the curve metadata into every
    component. Returns 0 on success, 1 when an element parameter is NaN or infinite (nothing
    computed), 2 when the kernel produced an empty curve (nothing written back).
    """

def run_multiple_operating_points(
    components: Sequence[object], parallel: bool = False
) -> npt.NDArray[numpy.float64] | None:
    """One top-down step of the operating-point pass.

    Completes every listed component's ``operating_point`` from its curve and hands the
    current (series group) or the voltage (any other group) down to its children. Returns
    None, or an empty float64 array for an empty batch.
    """
