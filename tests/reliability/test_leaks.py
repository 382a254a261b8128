"""Repeated passes keep memory, live objects and reference counts flat.

The short check here runs a few hundred IV and operating-point passes over a small module; the
ten-thousand-pass figures come from tools/leak_soak.py (`make leaks`).
"""

from __future__ import annotations

import gc
import os
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from leak_soak import live_objects, one_pass, resident_bytes, soak_circuit  # noqa: E402

from Orrelum.components import CellElement, CellString  # noqa: E402
from Orrelum.curvetasks import IV_Job_Heap  # noqa: E402


@pytest.fixture
def circuit():
    root = soak_circuit(cells_per_substring=4, substrings=2)
    heap = IV_Job_Heap(root)
    one_pass(heap, 0)
    return root, heap


def refcounts(objs) -> list[int]:
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def test_memory_and_live_objects_stay_flat_over_repeated_passes(circuit):
    root, heap = circuit
    for k in range(50):  # warm-up: caches, interned names, the allocator's pools
        one_pass(heap, k)
    gc.collect()
    rss0, objs0 = resident_bytes(), live_objects()
    for k in range(300):
        one_pass(heap, k)
    gc.collect()
    rss1, objs1 = resident_bytes(), live_objects()
    # Tolerant bounds: a leak of one small object per pass would already add 300 objects.
    assert objs1 - objs0 < 100, (objs0, objs1)
    # AddressSanitizer keeps freed blocks in quarantine (up to 256 MB) before reusing them, so
    # resident memory grows by design under the sanitizer run; its leak check covers that build.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert rss1 - rss0 < 8 * 2**20, (rss0, rss1)


def test_a_pass_leaves_reference_counts_of_components_and_curves_unchanged(circuit):
    root, heap = circuit
    comps = list(heap.components)
    # A refinement resamples cell elements (their old curves are let go) and only reads the
    # curves of the other elements.
    elements = [c for c in comps if not getattr(c, "subgroups", None)]
    read_only = [c for c in elements if not isinstance(c, (CellElement, CellString))]
    assert read_only and len(read_only) < len(elements)
    element_curves = [a for c in read_only for a in (c.IV_V, c.IV_I)]
    lists = [c.operating_point for c in comps] + [c.extrapolation_allowed for c in comps]
    watched = comps + element_curves + [heap.components, heap.timers]
    before = refcounts(watched)
    heap.run_IV()  # every curve present: nothing recomputed
    heap.refine_IV()  # groups recombined, cell elements resampled around their operating points
    heap.set_operating_point(V=0.3)
    heap.run_IV(refine_mode=True, interp_method=2, use_existing_grid=True)
    assert refcounts(watched) == before
    del lists


def test_curves_replaced_by_a_pass_are_freed(circuit):
    root, heap = circuit
    group = next(c for c in heap.components if getattr(c, "subgroups", None))
    old = weakref.ref(group.IV_V.base if group.IV_V.base is not None else group.IV_V)
    heap.refine_IV()
    heap.refine_IV()
    gc.collect()
    assert old() is None
    assert np.all(np.diff(root.IV_V) >= 0)
