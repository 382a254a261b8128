"""Circuits that have ngspice reference curves in spice_fixtures/.

Each function builds a fresh component tree from the device builders, so the
tests and tools/make_spice_fixtures.py solve exactly the same circuits; with
``detailed=True`` every cell is the tree of elements instead of one cell
element, which exports to the same netlist physics. The
shading maps are fixed here (no random draws): changing one means
regenerating the fixtures.
"""

from __future__ import annotations

import ast
import os
import re
import shutil
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

from Orrelum import devices
from Orrelum.components import CircuitComponent

#: Tests that run ngspice skip (with the reason) on a machine without it, but never under CI,
#: which installs it: there a missing ngspice fails them with the install hint.
needs_ngspice = pytest.mark.skipif(
    shutil.which("ngspice") is None and not os.environ.get("CI"),
    reason="ngspice is not installed (apt-get install ngspice)",
)

FIXTURE_DIR = Path(__file__).resolve().parent / "spice_fixtures"

CELLS_PER_MODULE = 60


def _module_map(shaded: dict[int, float]) -> np.ndarray:
    """Irradiance of the 60 cells of a module; keys are 1-based cell numbers."""
    irr = np.ones(CELLS_PER_MODULE)
    for cell, level in shaded.items():
        irr[cell - 1] = level
    return irr


def _string_maps(shaded_modules: dict[int, dict[int, float]], modules: int = 10) -> np.ndarray:
    """Per-cell maps of a string; keys are 1-based module numbers."""
    return np.array([_module_map(shaded_modules.get(m + 1, {})) for m in range(modules)])


#: Mixed shading of a 10-module string: a few modules with a few cells at 20-60 %.
MIXED_STRING_SHADING: dict[int, dict[int, float]] = {
    2: {6: 0.2},
    4: {12: 0.4, 13: 0.4, 45: 0.6},
    7: {30: 0.5, 31: 0.5, 32: 0.5, 33: 0.5},
    9: {58: 0.3},
}

#: Four strings in parallel: the mixed string, an unshaded one, and two other patterns
#: (one of them with a whole substring at 60 %).
ARRAY_SHADING: list[dict[int, dict[int, float]]] = [
    MIXED_STRING_SHADING,
    {},
    {1: {1: 0.3, 2: 0.3, 3: 0.3}, 5: dict.fromkeys(range(21, 41), 0.6)},
    {3: {10: 0.2}, 8: {40: 0.5, 41: 0.5}, 10: {60: 0.25}},
]


def one_cell(detailed: bool = False) -> CircuitComponent:
    """One PERC cell (330 cm², one sun)."""
    return devices.solar_cell(detailed=detailed)


def unshaded_module(detailed: bool = False) -> CircuitComponent:
    """60 PERC cells in three substrings, each with a bypass diode."""
    return devices.module(detailed=detailed)


def shaded_module(detailed: bool = False) -> CircuitComponent:
    """The demo module: one cell at 20 %, two at 60 %."""
    return devices.shaded_module_demo(detailed=detailed)


#: A module in the field: cells at 45 °C, cell 6 shaded to 30 % and hot (85 °C).
HOT_MODULE_BASE_C = 45.0
HOT_CELL = 6
HOT_CELL_C = 85.0
HOT_CELL_IRRADIANCE = 0.3


def hot_module(detailed: bool = False) -> CircuitComponent:
    """Per-cell temperature map with one hot, shaded cell; the bypass diodes take their
    substring's mean temperature (47 °C in the first substring, 45 °C elsewhere)."""
    temperature = np.full(CELLS_PER_MODULE, HOT_MODULE_BASE_C)
    temperature[HOT_CELL - 1] = HOT_CELL_C
    return devices.module(
        irradiance=_module_map({HOT_CELL: HOT_CELL_IRRADIANCE}),
        temperature_C=temperature,
        name="hot module",
        detailed=detailed,
    )


def mixed_string(detailed: bool = False) -> CircuitComponent:
    """Ten 60-cell modules in series with the mixed shading map."""
    return devices.string(10, irradiance=_string_maps(MIXED_STRING_SHADING), detailed=detailed)


def mixed_array(detailed: bool = False) -> CircuitComponent:
    """Four 10-module strings in parallel, each with its own shading."""
    return devices.array(
        4, irradiance=np.array([_string_maps(s) for s in ARRAY_SHADING]), detailed=detailed
    )


#: A top cell that emits most of its recombination as light (external radiative efficiency 90 %),
#: so that the luminescent coupling moves the tandem module's curve by about 2 %.
BRIGHT_TOP = devices.PEROVSKITE_TOP.replace(J01=2.0e-23, J_rad=2.0e-22)
#: Shading of the tandem module: one cell at 80 %, two at 90 %.
TANDEM_SHADING: dict[int, float] = {5: 0.8, 33: 0.9, 34: 0.9}


def tandem_module(detailed: bool = False) -> CircuitComponent:
    """60 perovskite-on-silicon tandem cells, 90 % of the top cells' radiative current coupled
    into the bottom cells, three bypass diodes, light shading (tandems are always trees of
    elements, so both forms are the same circuit)."""
    params = devices.TandemParameters(top=BRIGHT_TOP, coupling=0.9)
    return devices.module(params, irradiance=_module_map(TANDEM_SHADING), name="tandem module")


#: Fixture name -> (builder, description written into the fixture header).
CIRCUITS: dict[str, tuple[Callable[[], CircuitComponent], str]] = {
    "cell": (one_cell, "one PERC cell, 330 cm2, one sun (devices.solar_cell())"),
    "module": (unshaded_module, "unshaded 60-cell PERC module, 3 bypass diodes (devices.module())"),
    "shaded_module": (
        shaded_module,
        "60-cell module, cell 6 at 20 %, cells 26-27 at 60 % (devices.shaded_module_demo())",
    ),
    "hot_module": (
        hot_module,
        "60-cell PERC module at 45 C, cell 6 at 85 C and 30 % light; bypass diodes at their substring's mean "
        "temperature (spice_circuits.hot_module())",
    ),
    "mixed_string": (
        mixed_string,
        "10 modules in series, mixed shading (spice_circuits.MIXED_STRING_SHADING)",
    ),
    "mixed_array": (
        mixed_array,
        "4 strings of 10 modules in parallel, mixed shading (spice_circuits.ARRAY_SHADING)",
    ),
    "tandem_module": (
        tandem_module,
        "60 perovskite-silicon tandem cells with 90 % luminescent coupling, cell 5 at 80 %, 33-34 at 90 % "
        "(spice_circuits.tandem_module())",
    ),
}


def fixture_path(name: str) -> Path:
    return FIXTURE_DIR / f"{name}.csv"


def read_fixture(name: str) -> tuple[np.ndarray, np.ndarray, list[str]]:
    """Voltages (V), currents (A, passive convention) and the header comment
    lines of a stored reference curve."""
    header: list[str] = []
    rows: list[tuple[float, float]] = []
    with open(fixture_path(name), encoding="utf-8") as fh:
        for line in fh:
            line = line.strip()
            if line.startswith("#"):
                header.append(line[1:].strip())
            elif line and line != "V,I":
                v, i = line.split(",")
                rows.append((float(v), float(i)))
    data = np.array(rows, dtype=np.float64)
    return data[:, 0].copy(), data[:, 1].copy(), header


def fixture_sweeps(header: list[str]) -> dict[str, tuple[float, float, int]]:
    """The sweeps, (V_start, V_stop, points), named in a fixture header."""
    line = next(h for h in header if h.startswith("sweeps"))
    found = re.findall(r"(uniform|dense) (\([^)]*\))", line)
    return {kind: tuple(ast.literal_eval(t)) for kind, t in found}
