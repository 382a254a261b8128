"""The kernel's job loops on a thread team: the same bytes as on the calling thread alone.

Jobs of one batch share no writable memory but their thread's scratch slice; a slice handed
to two threads, or a job that read another's output, would show up here as a difference
between the serial and the threaded run (make tsan runs these tests under ThreadSanitizer,
with more threads than cores).
"""

from __future__ import annotations

import numpy as np
import pytest
from batch_jobs import (
    CURRENT_SOURCE,
    FORWARD_DIODE,
    INTRINSIC_SI_DIODE,
    PARALLEL,
    RESISTOR,
    REVERSE_DIODE,
    SERIES,
    Batch,
    Curve,
)
from test_batch_driver import FWD1, FWD2, REV, cell_parts, elements  # noqa: F401 (fixture)
from test_operating_point_lookup import VT, Job, lookup

SI = dict(base_doping=1e16, base_thickness=0.018, ni=9.65e9)


def outputs(batch: Batch) -> dict[str, bytes]:
    return {
        name: getattr(batch, name).tobytes()
        for name in ("big_V", "big_I", "out_len", "allowed", "slopes", "limits")
    }


def mixed_batch(parts: list[Curve], cells: list[Curve], *, failing: bool) -> Batch:
    """Every kind of job at once, many of each, so that the team shares them out."""
    rng = np.random.default_rng(7)
    emitted = Curve(np.array([0.0, 0.5, 0.7]), np.array([0.0, 1e-4, 5e-3]))
    batch = Batch()
    for k in range(24):
        batch.add_group(
            PARALLEL,
            parts,
            type_number=6,
            area=float(rng.uniform(0.5, 2.0)),
            max_num_points=int(rng.integers(-1, 60)),
            refinement_points=int(rng.integers(0, 12)),
            operating_point=(0.5, float(rng.uniform(0.4, 0.6)), 0.6),
        )
        batch.add_group(
            SERIES,
            cells[k % 3 :] + cells[: k % 3],
            max_num_points=int(rng.integers(20, 90)),
            pc_children=[None, emitted, None],
            pc_scales=[0.0, 1.0 + 0.01 * k, 0.0],
        )
        batch.add_element(
            FORWARD_DIODE,
            max_num_points=int(rng.integers(20, 200)),
            max_I=float(rng.uniform(0.1, 3.0)),
            I0=FWD1["I0"] * (1 + k),
            n=1.0 + 0.01 * k,
        )
        batch.add_element(REVERSE_DIODE, max_num_points=-1, **REV)
        batch.add_element(INTRINSIC_SI_DIODE, max_num_points=30 + k, **SI)
        batch.add_element(CURRENT_SOURCE, IL=0.01 * k)
        batch.add_element(RESISTOR, cond=1.0 + k)
    if failing:
        # Two current sources of different currents in series: an empty curve.
        big = Curve(
            np.array([0.0]), np.array([-2.0]), has_I_domain_limit=(True, True), type_number=0
        )
        small = Curve(
            np.array([0.0]), np.array([-1.0]), has_I_domain_limit=(True, True), type_number=0
        )
        batch.add_group(SERIES, [big, small], max_num_points=12)
    return batch


@pytest.fixture(scope="module")
def cells(elements):  # noqa: F811
    stage = Batch()
    ids = [
        stage.add_group(PARALLEL, cell_parts(elements), type_number=6, area=a, max_num_points=-1)
        for a in (1.0, 1.05, 0.97)
    ]
    assert stage.run()
    return [stage.curve(i) for i in ids]


@pytest.mark.parametrize("failing", [False, True], ids=["ok", "one-job-fails"])
@pytest.mark.parametrize("refine_mode, interp_method", [(0, 0), (1, 0), (1, 1), (0, 3)])
def test_threaded_batch_writes_the_serial_bytes(
    elements, cells, refine_mode, interp_method, failing
):  # noqa: F811
    runs = {}
    for parallel in (0, 1):
        batch = mixed_batch(cell_parts(elements), cells, failing=failing)
        ok = batch.run(
            parallel=parallel,
            refine_mode=refine_mode,
            interp_method=interp_method,
            refine_V_half_width=0.05,
            max_tolerable_radians_change=0.01,
        )
        assert (
            sum(batch.caps) > 40000
        )  # above the 32768 points from which the kernel wakes the team
        assert ok is (not failing)
        runs[parallel] = outputs(batch)
    assert runs[1] == runs[0]


def test_threaded_batch_is_repeatable(elements, cells):  # noqa: F811
    # Whichever thread happens to take a job, the job writes the same bytes.
    first = None
    for _ in range(5):
        batch = mixed_batch(cell_parts(elements), cells, failing=False)
        assert batch.run(parallel=1, refine_mode=1, refine_V_half_width=0.05)
        got = outputs(batch)
        first = first or got
        assert got == first


def test_threaded_lookup_gives_the_serial_results():
    # Enough jobs for the lookup to split them over the team.
    rng = np.random.default_rng(3)
    table_x = np.sort(rng.uniform(-1.0, 1.0, 50))
    table_y = np.cumsum(rng.uniform(0.0, 1.0, 50))
    jobs = []
    for k in range(40_000):
        q = float(rng.uniform(-1.5, 1.5))
        kind = k % 4
        if kind == 0:
            jobs.append(Job(list(table_x), list(table_y), q))
        elif kind == 1:
            jobs.append(
                Job([0.0, 1.0], [0.0, 1.0], q, t=FORWARD_DIODE, params=[1e-12, 1.3, VT, 0.1 * q])
            )
        elif kind == 2:
            jobs.append(
                Job([0.0, 1.0], [0.0, 1.0], q, t=REVERSE_DIODE, params=[1e-7, 1.1, VT, 5.0])
            )
        else:
            jobs.append(Job(None, None, q, n=0))  # no table: nothing written
    serial = lookup(jobs, parallel=0)
    threaded = lookup(jobs, parallel=1)
    assert threaded.tobytes() == serial.tobytes()


FORK_AFTER_TEAM = """
import os, sys
sys.path.insert(0, sys.argv[1])
from batch_jobs import FORWARD_DIODE, Batch

def threaded_batch():
    batch = Batch()
    for k in range(300):
        batch.add_element(FORWARD_DIODE, max_num_points=200, max_I=1.0, I0=1e-12 * (1 + k), n=1.0)
    assert batch.run(parallel=1) and sum(batch.caps) > 32768  # a batch the team takes
    return batch.big_V.tobytes()

parent = threaded_batch()
pid = os.fork()
if pid == 0:
    os._exit(0 if threaded_batch() == parent else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_child_forked_after_a_team_still_computes():
    # GNU OpenMP's team does not survive fork: a child that starts one waits for threads that
    # are not there. The kernel runs such a child's batches on its calling thread instead.
    import subprocess
    import sys
    from pathlib import Path

    done = subprocess.run(
        [sys.executable, "-c", FORK_AFTER_TEAM, str(Path(__file__).parent)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"
