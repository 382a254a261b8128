"""Parallel mode: a pass whose batches run on threads leaves every component exactly as a
serial pass does, bit for bit, through the whole workflow (curves, maximum power point,
refinement, uncertainty band, Kirchhoff errors)."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from Orrelum import curvecore, devices
from Orrelum.components import CircuitComponent
from Orrelum.simulation import (
    compute_IV,
    kirchhoff_errors,
    set_operating_point,
    set_operating_point_at_mpp,
    uncertainty_band,
)

MISMATCH = {"Jsc": 0.05, "J01": 0.3, "J02": 0.3, "Rs": 0.1, "Rsh": 0.5, "n_breakdown": 0.1}


def mismatched_string() -> CircuitComponent:
    """Seven modules with per-cell mismatch and shade, one half-cut, one with a silicon base, one of
    cells built as trees of elements, two of cell elements (the others of cell strings)."""
    rng = np.random.default_rng(11)
    si_cell = devices.PERC.replace(base_thickness=0.018)
    layouts: list[dict[str, Any]] = [
        dict(),
        dict(half_cut=True),
        dict(cell=si_cell, cells_per_substring=8),
        dict(cells_per_substring=24),
        dict(detailed=True),
        dict(form="element"),
        dict(form="element", cells_per_substring=24, half_cut=True),
    ]
    mods = []
    for m, layout in enumerate(layouts):
        n_cells = layout.get("cells_per_substring", 20) * 3 * (2 if layout.get("half_cut") else 1)
        mods.append(
            devices.module(
                irradiance=rng.uniform(0.2, 1.0, n_cells),
                mismatch=MISMATCH,
                seed=m,
                name=f"module {m + 1}",
                **layout,
            )
        )
    return devices.string(mods)


def state(root: CircuitComponent) -> list[tuple]:
    """Every value the passes write, in a form that compares bit for bit (NaN included)."""
    rows = []
    for c in root.walk():
        curve = tuple(None if a is None else np.asarray(a).tobytes() for a in (c.IV_V, c.IV_I))
        meta = repr(
            (
                c.operating_point,
                c.bottom_up_operating_point,
                c.normalized_operating_point,
                c.extrapolation_allowed,
                c.extrapolation_dI_dV,
                c.has_I_domain_limit,
            )
        )
        # A cell string's cells: their voltages at the operating point.
        cells = tuple(np.asarray(getattr(c, a)).tobytes() for a in ("cell_V", "cell_junction_voltage")
                      if getattr(c, a, None) is not None)  # fmt: skip
        rows.append((c.describe(), curve, meta, cells))
    return rows


def workflow(parallel: bool) -> list:
    curvecore.set_parallel_mode(parallel)
    root = mismatched_string()
    stages: list = []
    compute_IV(root)
    stages.append(state(root))
    set_operating_point(root, V=0.8 * float(root.IV_V.max()))
    stages.append(state(root))
    set_operating_point_at_mpp(root, refine=True)
    stages.append(state(root))
    band = uncertainty_band(root)
    stages.append([a.tobytes() for a in (band.upper.V, band.upper.I, band.lower.V, band.lower.I)])
    stages.append(state(root))
    stages.append(repr(kirchhoff_errors(root)))
    return stages


@pytest.fixture
def restore_parallel_mode():
    before = curvecore._PARALLEL_MODE
    yield
    curvecore.set_parallel_mode(before)


def test_threaded_passes_match_the_serial_passes_bit_for_bit(restore_parallel_mode):
    serial = workflow(False)
    threaded = workflow(True)
    assert len(serial[0]) > 1000  # components compared at each stage
    for stage, (s, t) in enumerate(zip(serial, threaded)):
        assert s == t, f"stage {stage} differs"
