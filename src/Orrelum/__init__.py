"""Orrelum: IV curves and operating points of photovoltaic circuit hierarchies.

Importing the package registers the "constants" parameter set (SI units: "q" in C, "k" in J/K,
"k_over_q" in V/K, "T_ref" in K, "VT" the thermal voltage at "T_ref" in V, "ni_Si_300K" the
intrinsic carrier density of silicon at 300 K in cm^-3). The compiled module Orrelum.curvecore
reads the elementary charge from it when it is imported, so the registration has to happen here,
before anything can import that module.
"""

import os
from pathlib import Path

from .utilities import ParameterSet

# The kernel's thread team (OpenMP, parallel mode) waits for its next batch
# asleep instead of spinning: between two batches the host marshals for longer
# than a spin pays off, and a spinning thread takes a core from it and from
# every other process. Read when the OpenMP runtime loads, with
# Orrelum.curvecore; a value the user set stays.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

#: The package's version.
__version__ = "0.1.0"

#: Folder of the package's parameter files (constants, solver settings, silicon data).
PARAM_DIR = Path(__file__).resolve().parent / "parameters"

# The public modules, and the two functions that load on first use (see __getattr__).
__all__ = [
    "PARAM_DIR",
    "__version__",
    "analysis",
    "cell_table",
    "circuit_file",
    "components",
    "constants",
    "curvecore",
    "curvetasks",
    "devices",
    "energy_yield",
    "layout",
    "plotting",
    "pvlib_bridge",
    "rows",
    "simulation",
    "spice",
    "sweep",
    "temperature",
    "untrusted",
    "utilities",
    "utilities_silicon",
]

ParameterSet(name="constants", filename=PARAM_DIR / "constants.json")


def __getattr__(name: str):
    # sweep() and energy_yield() load on first use, so that importing the package stays light.
    if name == "sweep":
        from .sweep import sweep as function

        globals()["sweep"] = function  # importing the submodule bound its module to the name
        return function
    if name == "energy_yield":
        from .energy.run import energy_yield as function

        globals()["energy_yield"] = function
        return function
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
