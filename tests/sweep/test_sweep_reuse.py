"""Cases whose circuits are identical are computed once per worker; results as without reuse."""

from __future__ import annotations

import importlib

import numpy as np
import pytest
import sweep_models as sm

from Orrelum import devices, sweep
from Orrelum.components import CustomElement
from Orrelum.sweep import run_case

# The package exports the function by the name sweep: the modules by their full names.
reuse_module = importlib.import_module("Orrelum.sweep.reuse")
cases_module = importlib.import_module("Orrelum.sweep.cases")


@pytest.fixture
def computed(monkeypatch):
    """Counts the cases actually computed (with an empty result store)."""
    monkeypatch.setattr(reuse_module, "_RESULTS", {})
    calls = []
    real = cases_module.compute

    def counting(root, *args):
        calls.append(root)
        return real(root, *args)

    monkeypatch.setattr(cases_module, "compute", counting)
    return calls


def unseeded_module(irradiance):
    """Each build draws new light currents: equal cases, different circuits."""
    return devices.module(
        cells_per_substring=4,
        substrings=2,
        irradiance=irradiance,
        mismatch={"Jsc": 0.05},
        seed=None,
    )


def named_module(case):
    irradiance, name = case
    return devices.module(cells_per_substring=4, substrings=2, irradiance=irradiance, name=name)


def custom_law_circuit(scale):
    return CustomElement(lambda V: scale * V, name="custom")


MAPS = sm.shading_maps(2)

CASES = {
    # builder, cases, computations expected
    "same shading twice": (
        sm.small_module,
        [MAPS[0], MAPS[1], MAPS[0].copy(), MAPS[0], MAPS[1]],
        2,
    ),
    "same uniform light": (sm.small_module, [1.0, 1.0, 0.5, 1.0], 2),
    "a random draw per build": (unseeded_module, [1.0, 1.0, 1.0], 3),
    "names differ": (named_module, [(1.0, "a"), (1.0, "b"), (1.0, "a")], 2),
    "a law in code": (custom_law_circuit, [1.0, 1.0], 2),
}


@pytest.mark.parametrize("operating_point", [None, "mpp", ("V", 3.0)])
@pytest.mark.parametrize("make,cases,expected", CASES.values(), ids=CASES.keys())
def test_identical_circuits_are_computed_once(computed, make, cases, expected, operating_point):
    hot = operating_point is not None
    got = sweep(
        make, cases, operating_point=operating_point, curves=True, hot_spots=hot, max_workers=1
    )
    assert len(computed) == expected
    assert [r.index for r in got] == list(range(len(cases)))
    computed.clear()
    plain = sweep(
        make,
        cases,
        operating_point=operating_point,
        curves=True,
        hot_spots=hot,
        max_workers=1,
        reuse=False,
    )
    assert len(computed) == len(cases)
    if make is unseeded_module:
        return  # different circuits by design
    assert got == plain  # figures, operating points, hot spots, errors, index and key
    for a, b in zip(got, plain):
        if a.curve is not None:
            np.testing.assert_array_equal(a.curve.V, b.curve.V)
            np.testing.assert_array_equal(a.curve.I, b.curve.I)


def test_options_and_settings_are_part_of_the_identity(computed):
    run_case(1.0, sm.small_module)
    run_case(1.0, sm.small_module, operating_point="mpp")
    run_case(1.0, sm.small_module, operating_point="mpp")
    assert len(computed) == 2


def test_the_callers_own_circuits_are_all_computed(computed):
    """Cases that are circuits, run in this process, come back computed every one."""
    roots = [sm.small_module(1.0) for _ in range(3)]
    results = sweep(None, roots, max_workers=1)
    assert all(r.ok for r in results)
    assert all(root.IV_V is not None for root in roots)


def test_a_pool_worker_reuses(tmp_path):
    """Through the process pool: one worker, one chunk, equal cases."""
    results = sweep(
        sm.small_module, [1.0, 1.0, 1.0], max_workers=2, chunksize=3, operating_point="mpp"
    )
    plain = sweep(
        sm.small_module,
        [1.0, 1.0, 1.0],
        max_workers=2,
        chunksize=3,
        operating_point="mpp",
        reuse=False,
    )
    assert results == plain
