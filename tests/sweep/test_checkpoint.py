"""Checkpoints: a sweep stopped part-way goes on from its file; a file of another run is
refused; a damaged file keeps its complete records; the file holds data only."""

from __future__ import annotations

import functools
import json
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
import sweep_models as sm

from Orrelum import sweep
from Orrelum.cli import main
from Orrelum.sweep.checkpoint import CheckpointError

KWARGS = dict(operating_point="mpp", hot_spots=True, curves=True, measure=sm.plain_data)


def _cases(count=12):
    return list(enumerate(sm.shading_maps(count)))


def _same(a, b):
    assert a == b  # every field but the curve and the time, which compare apart
    for x, y in zip(a, b):
        assert x.curve.V.tolist() == y.curve.V.tolist() and x.curve.I.tolist() == y.curve.I.tolist()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_sweep_stopped_by_ctrl_c_goes_on_from_its_checkpoint(tmp_path, workers):
    cases = _cases()
    build = functools.partial(sm.stop_at, str(tmp_path))
    whole = sweep(build, cases, max_workers=1, **KWARGS)
    file = tmp_path / "run.sqlite"
    (tmp_path / "stop-7").touch()
    with pytest.raises(KeyboardInterrupt):
        sweep(build, cases, max_workers=1, checkpoint=file, chunksize=1, **KWARGS)
    (tmp_path / "stop-7").unlink()
    with sqlite3.connect(file) as con:
        kept = [i for (i,) in con.execute("SELECT idx FROM records ORDER BY idx")]
    assert kept == list(range(7))  # everything before the interrupt, durably
    results = sweep(build, cases, max_workers=workers, checkpoint=file, **KWARGS)
    _same(results, whole)
    # A third run reads every case back and computes none.
    (tmp_path / "stop-0").touch()
    _same(sweep(build, cases, max_workers=workers, checkpoint=file, **KWARGS), whole)


def test_ctrl_c_stops_the_pool_at_once_keeps_what_is_done_and_leaves_no_process(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(
        "import functools, sys\n"
        f"sys.path.insert(0, {str(Path(sm.__file__).parent)!r})\n"
        "import sweep_models as sm\n"
        "from Orrelum import sweep\n"
        f"build = functools.partial(sm.slow_module, {str(tmp_path)!r})\n"
        "cases = list(enumerate(sm.shading_maps(60)))\n"
        f"sweep(build, cases, max_workers=2, chunksize=1, checkpoint={str(tmp_path / 'run.sqlite')!r})\n"
    )
    run = subprocess.Popen([sys.executable, str(script)], stderr=subprocess.PIPE, text=True)
    file = tmp_path / "run.sqlite"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if file.exists():
            with sqlite3.connect(file) as con:
                try:
                    if con.execute("SELECT count(*) FROM records").fetchone()[0] >= 3:
                        break
                except sqlite3.OperationalError:
                    pass
        time.sleep(0.2)
    run.send_signal(signal.SIGINT)
    # Sixty one-second cases on two workers would take half a minute more.
    _, err = run.communicate(timeout=20)
    assert run.returncode != 0 and "KeyboardInterrupt" in err
    workers = [int(p.name.split("-")[1]) for p in tmp_path.glob("pid-*")]
    assert len(workers) >= 2
    for pid in workers:
        for _ in range(50):
            if not Path(f"/proc/{pid}").exists() or "Z" in _state(pid):
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"worker process {pid} is still running")
    with sqlite3.connect(file) as con:
        done = con.execute("SELECT count(*) FROM records").fetchone()[0]
    assert 3 <= done < 60


def _state(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[1].split()[0]
    except OSError:
        return "Z"


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(make_circuit=sm.slow_first), "its make_circuit differs"),
        (dict(operating_point=("V", 3.0)), "its options differs"),
        (dict(cases=list(enumerate(sm.shading_maps(12, seed=8)))), "case 1 recorded there is not"),
        (dict(cases=_cases(3)), "one of them beyond the 3 cases of this run"),
    ],
)
def test_a_checkpoint_of_another_run_is_refused(tmp_path, change, message):
    file = tmp_path / "run.sqlite"
    first = dict(make_circuit=sm.small_module_case, cases=_cases(), operating_point="mpp")
    sweep(
        first["make_circuit"], first["cases"], operating_point="mpp", max_workers=1, checkpoint=file
    )
    before = file.read_bytes()
    second = {**first, **change}
    with pytest.raises(CheckpointError, match=message):
        sweep(
            second["make_circuit"],
            second["cases"],
            operating_point=second["operating_point"],
            max_workers=1,
            checkpoint=file,
        )
    assert file.read_bytes() == before  # refused, not mixed


def test_a_file_that_is_not_a_checkpoint_is_left_alone(tmp_path):
    table = tmp_path / "weather.csv"
    table.write_text("time,poa_global\n0,800\n")
    with pytest.raises(CheckpointError, match="not a checkpoint"):
        sweep(sm.small_module_case, _cases(2), max_workers=1, checkpoint=table)
    assert table.read_text() == "time,poa_global\n0,800\n"


@pytest.mark.parametrize("damage", ["truncated", "record altered", "record not a result"])
def test_a_damaged_checkpoint_keeps_its_complete_records_and_says_what_it_dropped(tmp_path, damage):
    cases = _cases(40)
    whole = sweep(sm.small_module_case, cases, max_workers=1, **KWARGS)
    file = tmp_path / "run.sqlite"
    sweep(sm.small_module_case, cases, max_workers=1, checkpoint=file, **KWARGS)
    if damage == "truncated":
        size = file.stat().st_size
        with file.open("r+b") as fh:
            fh.truncate(size // 2)
    else:
        with sqlite3.connect(file) as con:
            if damage == "record altered":  # a flipped digit that SQLite itself cannot see
                (text,) = con.execute("SELECT result FROM records WHERE idx = 5").fetchone()
                con.execute(
                    "UPDATE records SET result = ? WHERE idx = 5", (text.replace("1", "2", 1),)
                )
            else:  # a record that checks out but is no result (written by something else)
                from Orrelum.sweep.checkpoint import _check_digest

                (case,) = con.execute("SELECT case_digest FROM records WHERE idx = 5").fetchone()
                bogus = json.dumps({"fom": "rm -rf /"})
                con.execute(
                    "UPDATE records SET result = ?, check_digest = ? WHERE idx = 5",
                    (bogus, _check_digest(5, case, bogus)),
                )
    with pytest.warns(RuntimeWarning, match=r"dropped|cannot be read") as caught:
        results = sweep(sm.small_module_case, cases, max_workers=1, checkpoint=file, **KWARGS)
    _same(results, whole)
    text = str(caught[0].message)
    if damage == "truncated":
        assert "damaged" in text and (tmp_path / "run.sqlite.damaged").exists()
    # The file is whole again: a further run reads every case back without a word.
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _same(sweep(sm.small_module_case, cases, max_workers=1, checkpoint=file, **KWARGS), whole)


def test_the_checkpoint_holds_data_only(tmp_path):
    file = tmp_path / "run.sqlite"
    sweep(sm.small_module_case, _cases(3), max_workers=1, checkpoint=file, **KWARGS)
    with sqlite3.connect(file) as con:
        for (text,) in con.execute("SELECT result FROM records"):
            assert isinstance(json.loads(text), dict)
    with pytest.raises(CheckpointError, match="holds data only: measure returned a object"):
        sweep(
            sm.small_module_case,
            _cases(2),
            max_workers=1,
            measure=sm.not_data,
            checkpoint=tmp_path / "other.sqlite",
        )


MODULE = '[device]\nkind = "module"\ncells_per_substring = 4\nsubstrings = 2\n'


def test_the_command_line_goes_on_from_its_checkpoint(tmp_path, capsys):
    circuit = tmp_path / "m.toml"
    circuit.write_text(MODULE)
    table = tmp_path / "cases.csv"
    table.write_text(
        "case,device.irradiance.cells.3\n" + "".join(f"c{k},{k / 10}\n" for k in range(1, 8))
    )
    ckpt = tmp_path / "m.sqlite"
    args = [
        "sweep",
        str(circuit),
        "--cases",
        str(table),
        "--workers",
        "1",
        "--checkpoint",
        str(ckpt),
    ]
    assert main([*args, "-o", str(tmp_path / "a")]) == 0
    with sqlite3.connect(ckpt) as con:
        assert con.execute("SELECT count(*) FROM records").fetchone()[0] == 7
        con.execute("DELETE FROM records WHERE idx >= 4")  # as if stopped after four cases
        con.execute("UPDATE meta SET value = '4' WHERE key = 'written'")
    assert main([*args, "-o", str(tmp_path / "b")]) == 0

    def rows(path):
        lines = path.read_text().splitlines()
        return [line.rsplit(",", 3)[0] for line in lines]  # the case's time apart

    assert rows(tmp_path / "a" / "m_sweep.csv") == rows(tmp_path / "b" / "m_sweep.csv")
    other = tmp_path / "other.toml"
    other.write_text(MODULE + "seed = 3\n")
    assert main(["sweep", str(other), *args[2:], "-o", str(tmp_path / "c")]) == 2
    assert "belongs to another run" in capsys.readouterr().err


def test_a_definition_that_reads_a_changed_constant_is_another_run(tmp_path):
    from Orrelum.sweep.checkpoint import definition_digest

    namespace = {"sm": sm, "CELLS": 8}
    exec("def build(case):\n    return sm.small_module([1.0] * CELLS)\n", namespace)
    before = definition_digest(namespace["build"])
    namespace["CELLS"] = 7
    assert definition_digest(namespace["build"]) != before
    namespace["CELLS"] = 8
    assert definition_digest(namespace["build"]) == before
