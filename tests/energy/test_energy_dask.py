"""energy_yield on a Dask cluster (a LocalCluster of two worker processes on
loopback) and on the local process pool equals the run in this process."""

from __future__ import annotations

import energy_models as em
import pytest

from Orrelum import energy_yield
from Orrelum.cli import main

distributed = pytest.importorskip("distributed")


def _same(a, b):
    drop = ("seconds",)
    assert len(a.steps) == len(b.steps)
    for x, y in zip(a.steps, b.steps):
        fields = [f for f in x.__dataclass_fields__ if f not in drop]
        assert [repr(getattr(x, f)) for f in fields] == [repr(getattr(y, f)) for f in fields]
    assert a.totals() == b.totals()


@pytest.mark.filterwarnings("ignore:1 of 9 lit steps failed:RuntimeWarning")
def test_cluster_and_pool_equal_the_run_here_failures_included(cluster):
    local, client = cluster
    rows = em.day()
    rows[4] = dict(rows[4], fail=True)
    here = energy_yield(em.failing_string, rows, max_workers=1)
    assert [s.index for s in here.failed] == [4]
    _same(energy_yield(em.failing_string, rows, client=client, chunksize=1, timeout=120), here)
    _same(energy_yield(em.failing_string, rows, client=local.scheduler_address, timeout=120), here)
    _same(energy_yield(em.failing_string, rows, max_workers=2), here)


def test_command_line_on_the_cluster(cluster, tmp_path):
    local, _ = cluster
    circuit = tmp_path / "roof.toml"
    circuit.write_text('[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n')
    weather = tmp_path / "weather.csv"
    weather.write_text(
        "time,irradiance,temperature_C\n0,0,20\n1,0.5,30\n2,0.9 0.9 0.2 0.9 0.9 0.9 0.9 0.9,40\n3,1,45\n"
    )
    remote, here = tmp_path / "remote", tmp_path / "here"
    assert (
        main(
            [
                "energy",
                str(circuit),
                "--weather",
                str(weather),
                "-o",
                str(remote),
                "--no-plot",
                "--scheduler",
                local.scheduler_address,
                "--timeout",
                "120",
            ]
        )
        == 0
    )
    assert (
        main(
            [
                "energy",
                str(circuit),
                "--weather",
                str(weather),
                "-o",
                str(here),
                "--no-plot",
                "--workers",
                "1",
            ]
        )
        == 0
    )
    assert (remote / "roof_energy.csv").read_text() == (here / "roof_energy.csv").read_text()
    assert not (here / "roof_energy.png").exists()
