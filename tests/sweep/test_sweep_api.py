"""sweep() on this machine: in this process and on the local process pool."""

from __future__ import annotations

import functools
import re

import numpy as np
import pytest
import sweep_models as sm

from Orrelum import simulation, sweep
from Orrelum.sweep import CaseResult, run_case

OPERATING_POINTS = [None, "mpp", ("V", 3.0), ("I", 2.0)]


def _same(results: list[CaseResult], others: list[CaseResult]) -> None:
    """Equal field by field (floats exactly), curves included."""
    assert results == others
    for a, b in zip(results, others):
        if a.curve is None or b.curve is None:
            assert a.curve is b.curve
        else:
            np.testing.assert_array_equal(a.curve.V, b.curve.V)
            np.testing.assert_array_equal(a.curve.I, b.curve.I)


@pytest.mark.parametrize("operating_point", OPERATING_POINTS)
@pytest.mark.parametrize("refine", [True, False])
def test_each_case_matches_the_plain_simulation_calls(operating_point, refine):
    maps = sm.shading_maps(3)
    results = sweep(
        sm.small_module,
        maps,
        operating_point=operating_point,
        refine=refine,
        curves=True,
        hot_spots=operating_point is not None,
        max_workers=1,
    )
    for k, (irr, r) in enumerate(zip(maps, results)):
        root = sm.small_module(irr)
        fom, curve = sm.reference(root, operating_point, refine)
        assert (r.index, r.key, r.error, r.note) == (k, k, None, None)
        assert r.fom == fom
        np.testing.assert_array_equal(r.curve.V, curve.V)
        np.testing.assert_array_equal(r.curve.I, curve.I)
        if operating_point is None:
            assert r.operating_point is None and r.hot_spots is None
            continue
        assert r.operating_point == (root.V, root.I)
        spots = simulation.hot_spots(root)
        bypass = simulation.bypass_diodes(root)
        assert r.hot_spots.count == len(spots)
        assert r.hot_spots.total_power_W == pytest.approx(sum(h.power_W for h in spots))
        assert r.hot_spots.hottest == tuple((h.path, h.V, h.I, h.power_W) for h in spots[:5])
        assert r.hot_spots.bypass_conducting == sum(b.conducting for b in bypass)
        assert r.hot_spots.bypass_total == 2


def test_the_shading_maps_exercise_hot_spots_and_bypass_diodes():
    # Guards the fixture: without reverse-biased cells the comparisons above say little.
    results = sweep(
        sm.small_module,
        sm.shading_maps(3),
        operating_point=("V", 3.0),
        hot_spots=True,
        max_workers=1,
    )
    assert any(r.hot_spots.count > 0 for r in results)
    mpp = sweep(
        sm.small_module, sm.shading_maps(3), operating_point="mpp", hot_spots=True, max_workers=1
    )
    assert any(r.hot_spots.bypass_conducting > 0 for r in mpp)


def test_the_process_pool_gives_the_in_process_results():
    maps = sm.shading_maps(16)
    kwargs = dict(operating_point="mpp", curves=True, hot_spots=True)
    here = sweep(sm.small_module, maps, max_workers=1, **kwargs)
    pooled = sweep(sm.small_module, maps, max_workers=2, chunksize=3, **kwargs)
    _same(pooled, here)
    assert [r.index for r in pooled] == list(range(16))


def test_ready_circuits_travel_without_their_heaps():
    maps = sm.shading_maps(4)
    circuits = [sm.small_module(m) for m in maps]
    simulation.compute_IV(circuits[1])  # carries a heap and curves: both must not matter
    results = sweep(None, circuits, operating_point="mpp", curves=True, max_workers=2)
    _same(results, sweep(sm.small_module, maps, operating_point="mpp", curves=True, max_workers=1))


FAULTS = [
    (("short_map", None), r"^ValueError: irradiance has 7 entries but the device has 8 cells"),
    (("disjoint", None), r"^SimulationError: .*do not overlap"),
    (("nan", None), r"^FloatingPointError"),
    (("not_a_circuit", 1.0), r"^TypeError: make_circuit gave dict, not a circuit component"),
    (("unknown", None), r"^KeyError: 'unknown'"),
]


@pytest.mark.parametrize("max_workers", [1, 2])
def test_a_failing_case_is_reported_and_the_others_complete(max_workers):
    maps = sm.shading_maps(2 * len(FAULTS) + 1)
    cases = [("module", m) for m in maps]
    bad_at = {1 + 2 * k: pattern for k, (_, pattern) in enumerate(FAULTS)}
    for (case, _), at in zip(FAULTS, bad_at):
        cases[at] = case
    results = sweep(sm.faulty, cases, operating_point="mpp", max_workers=max_workers, chunksize=2)
    assert [r.index for r in results] == list(range(len(cases)))
    for k, r in enumerate(results):
        if k in bad_at:
            assert r.error is not None and r.fom is None and r.operating_point is None
            assert re.match(bad_at[k], r.error), r.error
        else:
            assert r.ok, r.error
            assert r.fom == run_case(cases[k][1], sm.small_module, operating_point="mpp").fom


def test_results_come_back_in_case_order_with_their_tags():
    maps = sm.shading_maps(6)
    cases = {f"hour {k}": (k, m) for k, m in enumerate(maps)}
    results = sweep(sm.slow_first, cases, max_workers=2, chunksize=1)
    assert [r.key for r in results] == list(cases)
    assert [r.index for r in results] == list(range(6))
    expected = [run_case(m, sm.small_module).fom for m in maps]
    assert [r.fom for r in results] == expected
    tagged = sweep(sm.small_module, maps, key=lambda m: round(float(m.sum()), 6), max_workers=1)
    assert [r.key for r in tagged] == [round(float(m.sum()), 6) for m in maps]


def test_a_worker_process_that_dies_has_its_cases_rerun(tmp_path):
    maps = sm.shading_maps(6)
    cases = list(enumerate(maps))
    results = sweep(
        functools.partial(sm.crash_once, str(tmp_path)), cases, max_workers=2, chunksize=1
    )
    assert (tmp_path / "crashed").exists()
    assert [r.index for r in results] == list(range(6))
    assert all(r.ok for r in results), [r.error for r in results]
    assert [r.fom for r in results] == [run_case(m, sm.small_module).fom for m in maps]


@pytest.mark.parametrize("chunksize", [1, 3])
def test_a_case_that_always_kills_its_worker_is_the_only_one_reported(chunksize):
    # Cases in flight beside the deadly one die with it; rerun alone they complete.
    maps = sm.shading_maps(5)
    results = sweep(sm.crash_always, list(enumerate(maps)), max_workers=2, chunksize=chunksize)
    assert [r.index for r in results] == list(range(5))
    assert "died while computing this case" in results[1].error and results[1].fom is None
    expected = [run_case(m, sm.small_module).fom for m in maps]
    assert [r.fom for k, r in enumerate(results) if k != 1] == [
        f for k, f in enumerate(expected) if k != 1
    ]


def test_the_timeout_bounds_a_sweep():
    import time

    start = time.monotonic()
    with pytest.raises(TimeoutError):
        sweep(sm.sleepy, [1.0] * 4, max_workers=2, chunksize=1, timeout=0.5)
    assert time.monotonic() - start < 10.0


def _nested_builder():
    def build(case):
        return sm.small_module(case)

    return build


def _lock_holder():
    import threading

    lock = threading.Lock()

    def build(case):
        with lock:
            return sm.small_module(case)

    return build


def test_lambdas_and_nested_functions_travel_to_the_pool_by_value():
    maps = sm.shading_maps(4)
    expected = sweep(sm.small_module, maps, operating_point="mpp", max_workers=1)
    assert (
        sweep(lambda m: sm.small_module(m), maps, operating_point="mpp", max_workers=2) == expected
    )
    assert sweep(_nested_builder(), maps, operating_point="mpp", max_workers=2) == expected


@pytest.mark.parametrize(
    "call, error, pattern",
    [
        (
            lambda: sweep(_lock_holder(), [1.0, 0.5], max_workers=2),
            TypeError,
            "cannot be sent to worker processes: it must pickle",
        ),
        (
            lambda: sweep(sm.small_module, [1.0], operating_point="max"),
            ValueError,
            "operating_point must be",
        ),
        (
            lambda: sweep(sm.small_module, [1.0], operating_point=("V", float("nan"))),
            ValueError,
            "finite",
        ),
        (
            lambda: sweep(sm.small_module, [1.0], operating_point=("P", 1.0)),
            ValueError,
            "operating_point must be",
        ),
        (
            lambda: sweep(sm.small_module, [1.0], hot_spots=True),
            ValueError,
            "need an operating point",
        ),
        (lambda: sweep(sm.small_module, [1.0], max_workers=0), ValueError, "max_workers"),
        (lambda: sweep(sm.small_module, [1.0], chunksize=0), ValueError, "chunksize"),
        (lambda: sweep(sm.small_module, {"a": 1.0}, key=str), TypeError, "mapping"),
        (lambda: sweep(sm.small_module, "cases"), TypeError, "not a string"),
        (
            lambda: sweep(sm.small_module, [1.0], client=42),
            TypeError,
            "Client or a scheduler address",
        ),
    ],
)
def test_misuse_is_refused_with_a_clear_message(call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def test_no_cases_no_results():
    assert sweep(sm.small_module, []) == []


@pytest.mark.parametrize(
    "code",
    [
        # The function first, the module's names after: the package's name stays the function.
        "import Orrelum\nf = Orrelum.sweep\nfrom Orrelum.sweep import CaseResult\nassert Orrelum.sweep is f\n"
        "assert f.__name__ == 'sweep' and callable(f)\n",
        # The module first: the name the package gives is still callable as the sweep.
        "from Orrelum.sweep import CaseResult\nfrom Orrelum import sweep\n"
        "r = sweep(None, [], max_workers=1)\nassert r == []\n",
    ],
)
def test_the_package_exports_sweep_whatever_was_imported_first(code):
    import subprocess
    import sys

    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_the_heap_bar_is_silenced_only_while_a_task_runs():
    from Orrelum import curvetasks
    from Orrelum.sweep import progress, tasks
    from Orrelum.sweep.cases import make_options

    original = curvetasks.tqdm
    seen = []
    options = make_options(
        None, True, False, False, 5, measure=lambda root: seen.append(curvetasks.tqdm), reuse=False
    )
    (result,) = tasks.run_chunk(sm.small_module, options, [(0, 0, 1.0)])
    assert result.ok and len(seen) == 1
    assert seen[0] is not original and seen[0].keywords == {
        "disable": True
    }  # a task's passes draw no bar
    assert curvetasks.tqdm is original  # the caller's own passes draw theirs again
    # Tasks on several threads of one worker: the bar comes back when the last one leaves, also
    # when a task fails.
    first = progress.heap_bars_silenced()
    first.__enter__()
    silenced = curvetasks.tqdm
    with pytest.raises(RuntimeError), progress.heap_bars_silenced():
        assert curvetasks.tqdm is silenced
        raise RuntimeError
    assert curvetasks.tqdm is silenced
    first.__exit__(None, None, None)
    assert curvetasks.tqdm is original
