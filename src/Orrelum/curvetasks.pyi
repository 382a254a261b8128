"""Orrelum's job scheduler (the compiled module ``Orrelum.curvetasks``): ``IV_Job_Heap``."""

import time as time
from pathlib import Path as Path
from typing import Any

import numpy
import numpy.typing as npt
from tqdm import tqdm as tqdm

from Orrelum import curvecore as curvecore
from Orrelum.utilities import ParameterSet

#: The solver settings, as :data:`Orrelum.curvecore.solver_env_variables`.
solver_env_variables: ParameterSet
#: Compute identical jobs of a batch once and share the curve.
REUSE_IDENTICAL: bool
#: NumPy, as the module's own global.
np = numpy
#: The installed package's folder.
PACKAGE_ROOT: Path
#: Its folder of parameter files.
PARAM_DIR: Path

def _pickle_return_none() -> None: ...

class IV_Job_Heap:
    """Scheduler of a circuit hierarchy: the tree flattened breadth-first, the bottom-up IV
    pass (``run_IV``, ``refine_IV``), the top-down operating-point pass
    (``set_operating_point``) and the diagnostics, in batches of independent components."""

    #: The flattened tree; index 0 is the root.
    components: list[Any] | None
    #: (n_components, 6) float64 after ``build``.
    bottom_up_operating_points: npt.NDArray[numpy.float64] | Any
    #: Durations in seconds of the last passes: "build", "IV", "refine", "bounds".
    timers: dict[str, float] | Any

    def __init__(self, circuit_component: object) -> None: ...
    def build(self) -> None:
        """Flatten the component tree breadth-first into ``components``."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __reduce_ex__(self, protocol: object) -> tuple[Any, ...]: ...
    def get_runnable_curvetasks(self, forward: bool = True, refine_mode: bool = False) -> list[Any]:
        """Select the next batch and move the cursor past it (bottom-up when ``forward``)."""
    def reset(self, forward: bool = True) -> None:
        """Put the cursor at the start of a pass: the end of the list (forward) or the root."""
    def run_IV(
        self, refine_mode: bool = False, interp_method: int = 0, use_existing_grid: bool = False
    ) -> bool:
        """Compute every component's curve bottom-up; False when the kernel reported a failed batch.

        Raises FloatingPointError when an element parameter is NaN or infinite.
        """
    def refine_IV(self) -> None:
        """Recompute every group's curve with extra points around its operating point."""
    def set_operating_point(self, V: float | None = None, I: float | None = None) -> None:  # noqa: E741
        """Fix the root's terminal voltage V (or, when V is None, its current I) and propagate it."""
    def calc_uncertainty(self) -> None:
        """Store the root's upper and lower bracketing curves (``IV_V_upper`` ... ``IV_I_lower``)."""
    def calc_Kirchoff_law_errors(self) -> tuple[float, float] | None:
        """(worst_V_error, worst_I_error) over the groups; None unless the root is refined."""
