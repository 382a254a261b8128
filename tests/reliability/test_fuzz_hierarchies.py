"""Random hierarchies through every pass of the heap, on fixed seeds.

The seeds below are a fixed share of the long campaign (tools/fuzz_campaign.py, `make fuzz`):
each builds a hierarchy of depth up to 6 with every element kind, series and parallel groups,
cell groups with area and photon coupling, and host-computed elements, about a third of them
with degenerate parameters. Every pass must leave well-formed curves and operating points or end
with the status or exception documented for its input (see hierarchy_fuzz.exercise).
"""

from __future__ import annotations

import functools
import math
import warnings

import numpy as np
import pytest
from hierarchy_fuzz import (
    DEGENERATE_REALS,
    NON_FINITE_MESSAGE,
    curve_faults,
    cutoff_tolerance,
    exercise,
)

from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from Orrelum.curvetasks import IV_Job_Heap

SEED_BLOCKS = [(start, 40) for start in range(0, 320, 40)]


@functools.cache
def outcome(seed: int):
    return exercise(seed)


@pytest.fixture(autouse=True)
def quiet_numpy():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.mark.parametrize(
    "start, count", SEED_BLOCKS, ids=[f"seeds-{s}-{s + n - 1}" for s, n in SEED_BLOCKS]
)
def test_random_hierarchies_pass_or_fail_as_documented(start, count):
    findings = {}
    for seed in range(start, start + count):
        out = outcome(seed)
        if out.findings:
            findings[seed] = (out.injected, out.findings[:3])
    assert findings == {}


def test_fixed_seeds_reach_every_pass():
    """The fixed seeds are only worth their time if many of them get through all passes."""
    complete = sum(
        outcome(seed).steps.get("calc_Kirchoff_law_errors") == "ok" for seed in range(320)
    )
    assert complete >= 80


# -- every degenerate value at every element parameter of one small cell string ------------------


def cell_string(area: float = 2.0):
    """Two cells in series, each a junction (source, two diodes, breakdown, intrinsic base, shunt)
    in series with a series resistance."""
    cells = []
    for k in range(2):
        junction = CircuitGroup(
            [
                CurrentSource(0.04 * (1 + k)),
                ForwardDiode(1e-12, 1.0),
                ForwardDiode(1e-8, 2.0),
                ReverseDiode(1e-6, 1.0, 15.0),
                IntrinsicSiDiode(1e16, 0.018, "p"),
                Resistor(1e-3),
            ],
            "parallel",
        )
        cells.append(CellGroup([junction, Resistor(100.0)], "series", area=area))
    return CircuitGroup(cells, "series")


TARGETS = [(ForwardDiode, name) for name in ("I0", "n", "VT", "V_shift", "max_I")] + [
    (ReverseDiode, "V_shift"),
    (IntrinsicSiDiode, "base_doping"),
    (IntrinsicSiDiode, "base_thickness"),
    (IntrinsicSiDiode, "ni"),
    (CurrentSource, "IL"),
    (Resistor, "cond"),
    (CellGroup, "area"),
]


@pytest.mark.parametrize("cls, name", TARGETS, ids=[f"{c.__name__}.{n}" for c, n in TARGETS])
@pytest.mark.parametrize("value", DEGENERATE_REALS, ids=[repr(v) for v in DEGENERATE_REALS])
def test_degenerate_parameter_gives_a_curve_or_a_documented_failure(cls, name, value):
    root = cell_string()
    target = next(c for c in root.walk() if type(c) is cls)
    setattr(target, name, value)
    heap = IV_Job_Heap(root)
    try:
        ok = heap.run_IV()
    except FloatingPointError as exc:
        assert not math.isfinite(value) and cls is not CellGroup
        assert str(exc) == NON_FINITE_MESSAGE
        return
    except OverflowError as exc:  # a max_I whose diode grid cannot fit a 32-bit capacity
        assert name == "max_I" and "max_I" in str(exc)
        return
    if not ok:
        return  # the kernel's empty-range status: documented
    for c in root.walk():
        assert curve_faults(c, strict=False, tolerance=0.0) == []
    V = root.IV_V
    try:
        heap.set_operating_point(V=float(np.nanmedian(V)) if np.isfinite(np.nanmedian(V)) else 0.0)
    except ZeroDivisionError:
        assert cls is CellGroup and value == 0.0  # a cell of area 0 cannot hand down its current
        return
    for c in root.walk():
        assert isinstance(c.operating_point, list) and len(c.operating_point) == 2
        assert all(isinstance(x, float) for x in c.operating_point)


def test_ordinary_cell_string_keeps_monotone_curves_through_every_pass():
    root = cell_string()
    heap = IV_Job_Heap(root)
    assert heap.run_IV() is True
    heap.set_operating_point(V=0.5)
    heap.refine_IV()
    heap.calc_uncertainty()
    for c in root.walk():
        assert curve_faults(c, strict=True, tolerance=cutoff_tolerance(c)) == []
    for bound in ("upper", "lower"):
        V, I = getattr(root, f"IV_V_{bound}"), getattr(root, f"IV_I_{bound}")
        assert np.all(np.isfinite(V)) and np.all(np.isfinite(I)) and np.all(np.diff(V) >= 0)


# -- found by the long campaign, left as it is -------------------------------------------------------


@pytest.mark.xfail(
    strict=True,
    reason=(
        "the forward law's cut-off makes a parallel group's current fall by I0 where V crosses "
        "V_shift - 10 V; a series parent treats that table as ascending in I (merge, V(I) interpolation) "
        "and its curve then loses its order (here V = -3e48 V after refine_IV)"
    ),
)
def test_series_parent_of_a_table_with_the_cut_off_step_keeps_its_order():
    # Seed 19547: a cell of a custom element in series with (reverse diode || forward diode).
    assert outcome(19547).findings == []
