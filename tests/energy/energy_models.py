"""Circuits for the energy tests: top-level functions, so that they pickle by
reference into worker processes (which import this module by name)."""

from __future__ import annotations

import os

import numpy as np
import pytest

from Orrelum import devices

# pvlib imports pandas, whose import-time allocations live as long as the process and are
# reported by LeakSanitizer at exit: the sanitizer run leaves the tests that need them (pvlib's
# cell temperatures from temp_air, DataFrames) to the ordinary run.
needs_pandas = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="pandas' import leaks under LeakSanitizer"
)

CELLS = 8  # a module of two substrings of four cells: bypass diodes, quick to compute
MODULES = 3


def small_module(row) -> object:
    return devices.module(
        cells_per_substring=4,
        substrings=2,
        irradiance=row["irradiance"],
        temperature_C=row.get("temperature_C", 25.0),
    )


def small_string(row) -> object:
    """A string of MODULES small modules; ``irradiance`` is one value, one per
    module, or a (MODULES, CELLS) map."""
    irr = row["irradiance"]
    maps = [float(v) if np.ndim(v) == 0 else v for v in irr] if np.ndim(irr) else irr
    return devices.string(
        MODULES,
        irradiance=maps,
        temperature_C=row.get("temperature_C", 25.0),
        cells_per_substring=4,
        substrings=2,
    )


def string_as_given(row) -> object:
    """A string of MODULES small modules taking the row's ``irradiance`` and ``temperature_C``
    as they come (one entry per module may be a number or a per-cell map)."""
    return devices.string(
        MODULES,
        irradiance=row["irradiance"],
        temperature_C=row.get("temperature_C", 25.0),
        cells_per_substring=4,
        substrings=2,
    )


def failing_string(row) -> object:
    """Fails for the step whose ``fail`` column is set."""
    if row.get("fail"):
        raise RuntimeError("a broken inverter log")
    return small_string(row)


def day(hours: int = 12, seed: int = 3) -> list[dict]:
    """One day of hourly rows: dark at both ends, a shadow on module 2 in the
    morning, the same unshaded noon hour twice."""
    rng = np.random.default_rng(seed)
    rows = []
    for h in range(hours):
        sun = max(0.0, np.sin(np.pi * (h - 1) / (hours - 2))) if 0 < h < hours - 1 else 0.0
        irr = np.full((MODULES, CELLS), round(sun, 3))
        if 2 <= h <= 4:
            irr[1, rng.integers(0, CELLS)] *= 0.15
        rows.append(
            {
                "time": f"2025-06-21T{6 + h:02d}:00:00",
                "irradiance": irr,
                "temperature_C": 25.0 + 20.0 * round(sun, 3),
            }
        )
    rows[7]["irradiance"] = rows[6]["irradiance"].copy()
    rows[7]["temperature_C"] = rows[6]["temperature_C"]
    return rows


def formula_named(row) -> object:
    """A string whose shaded module carries a name a spreadsheet would run."""
    root = small_string(row)
    root.subgroups[1].name = "=2+3"
    return root


def energy_cli(circuit, weather, out, *extra) -> int:
    """``orrelum energy`` in this process, on one worker, without the picture."""
    from Orrelum.cli import main

    return main(
        [
            "energy",
            str(circuit),
            "--weather",
            str(weather),
            "-o",
            str(out),
            "--workers",
            "1",
            "--no-plot",
            *extra,
        ]
    )
