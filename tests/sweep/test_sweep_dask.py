"""sweep() on a Dask cluster: a LocalCluster of two worker processes on loopback."""

from __future__ import annotations

import functools
import os
import signal
import sqlite3
import threading
import time

import numpy as np
import pytest
import sweep_models as sm

from Orrelum import sweep
from Orrelum.cli import main

distributed = pytest.importorskip("distributed")


def _equal(results, others):
    assert results == others
    for a, b in zip(results, others):
        np.testing.assert_array_equal(a.curve.V, b.curve.V)
        np.testing.assert_array_equal(a.curve.I, b.curve.I)


def test_cluster_results_equal_the_serial_results_in_case_order(cluster):
    _, client = cluster
    maps = sm.shading_maps(12)
    cases = {f"hour {k}": (k, m) for k, m in enumerate(maps)}
    kwargs = dict(operating_point="mpp", curves=True, hot_spots=True)
    # Case 0 is the slowest: completion order differs from case order.
    remote = sweep(sm.slow_first, cases, client=client, chunksize=1, timeout=120, **kwargs)
    serial = sweep(sm.slow_first, cases, max_workers=1, **kwargs)
    _equal(remote, serial)
    assert [r.key for r in remote] == list(cases)
    # A chunked sweep and the local process pool agree with both.
    _equal(sweep(sm.slow_first, cases, client=client, chunksize=5, timeout=120, **kwargs), serial)
    _equal(sweep(sm.slow_first, cases, max_workers=2, **kwargs), serial)


def test_a_failing_case_on_the_cluster_is_reported_and_the_others_complete(cluster):
    _, client = cluster
    maps = sm.shading_maps(6)
    cases = [("module", m) for m in maps]
    cases[1] = ("disjoint", None)
    cases[4] = ("nan", None)
    results = sweep(
        sm.faulty, cases, client=client, operating_point="mpp", chunksize=1, timeout=120
    )
    serial = sweep(sm.faulty, cases, operating_point="mpp", max_workers=1)
    assert results == serial
    assert results[1].error.startswith("SimulationError") and results[4].error.startswith(
        "FloatingPointError"
    )
    assert [r.ok for r in results] == [True, False, True, True, False, True]


def test_a_scheduler_address_and_the_command_line(cluster, tmp_path, capsys):
    local, client = cluster
    maps = sm.shading_maps(4)
    by_address = sweep(
        sm.small_module, maps, client=local.scheduler_address, operating_point="mpp", timeout=120
    )
    assert by_address == sweep(sm.small_module, maps, operating_point="mpp", max_workers=1)

    circuit = tmp_path / "module.toml"
    circuit.write_text('[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n')
    table = tmp_path / "cases.csv"
    table.write_text("case,device.irradiance.cells.3\nsun,1.0\nshade,0.2\n")
    out = tmp_path / "remote.csv"
    assert (
        main(
            [
                "sweep",
                str(circuit),
                "--cases",
                str(table),
                "--scheduler",
                local.scheduler_address,
                "--csv",
                str(out),
                "--timeout",
                "120",
            ]
        )
        == 0
    )
    here = tmp_path / "here.csv"
    assert (
        main(["sweep", str(circuit), "--cases", str(table), "--workers", "1", "--csv", str(here)])
        == 0
    )
    drop_seconds = [line.rsplit(",", 3)[0] for line in out.read_text().splitlines()]
    assert drop_seconds == [line.rsplit(",", 3)[0] for line in here.read_text().splitlines()]
    assert len(drop_seconds) == 3


def test_the_timeout_bounds_a_sweep_on_the_cluster(cluster):
    _, client = cluster
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="within its timeout"):
        sweep(sm.sleepy, [1.0] * 4, client=client, chunksize=1, timeout=0.5)
    assert time.monotonic() - start < 10.0
    # The cancelled tasks leave the workers; the next sweep runs as usual.
    assert sweep(sm.small_module, [1.0], client=client, timeout=60)[0].ok


def test_a_worker_killed_mid_sweep_loses_no_case(cluster, tmp_path):
    # Last in this file: the killed worker's nanny starts a new one, but the
    # cluster is not the same afterwards.
    _, client = cluster
    pids = client.run(os.getpid)
    victim, victim_pid = sorted(pids.items())[0]
    maps = sm.shading_maps(24)
    cases = list(enumerate(maps))
    started_at_kill: list[int] = []

    def kill_once_some_cases_ran() -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            started = len(list(tmp_path.iterdir()))
            if started >= 4:
                started_at_kill.append(started)
                os.kill(victim_pid, signal.SIGKILL)
                return
            time.sleep(0.01)

    killer = threading.Thread(target=kill_once_some_cases_ran, daemon=True)
    killer.start()
    results = sweep(
        functools.partial(sm.marked_module, str(tmp_path)),
        cases,
        client=client,
        operating_point="mpp",
        chunksize=1,
        timeout=120,
    )
    killer.join(timeout=10)
    assert started_at_kill and started_at_kill[0] < len(cases), (
        "the worker was not killed mid-sweep"
    )
    deadline = time.monotonic() + 30
    while victim in client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert victim not in client.scheduler_info()["workers"]
    # Every case exactly once, each with the result it has when run alone.
    assert [r.index for r in results] == list(range(len(cases)))
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    serial_markers = tmp_path / "serial"
    serial_markers.mkdir()
    assert results == sweep(
        functools.partial(sm.marked_module, str(serial_markers)),
        cases,
        operating_point="mpp",
        max_workers=1,
    )


def test_an_unreachable_scheduler_is_a_connection_error():
    # Loopback port 1: nothing listens there, the connection is refused at once.
    with pytest.raises(
        ConnectionError, match="cannot reach the Dask scheduler at tcp://127.0.0.1:1"
    ):
        sweep(sm.small_module, [1.0], client="tcp://127.0.0.1:1", timeout=2)


def test_a_cluster_sweep_keeps_a_checkpoint_that_a_local_run_reads_back(cluster, tmp_path):
    _, client = cluster
    cases = list(enumerate(sm.shading_maps(6)))
    file = tmp_path / "cluster.sqlite"
    kwargs = dict(operating_point="mpp", hot_spots=True)
    remote = sweep(
        sm.slow_first, cases, client=client, chunksize=2, checkpoint=file, timeout=120, **kwargs
    )
    with sqlite3.connect(file) as con:
        assert con.execute("SELECT count(*) FROM records").fetchone()[0] == 6
    again = sweep(sm.slow_first, cases, max_workers=1, checkpoint=file, **kwargs)
    assert again == remote == sweep(sm.slow_first, cases, max_workers=1, **kwargs)
