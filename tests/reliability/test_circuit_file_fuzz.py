"""Generated malformed circuit files: every one gets exit status 0 or 2 with one line naming the
file; never a traceback, a hang or memory the file's circuit does not need.

A fixed-seed share of the property runs here; tools/fuzz_circuit_files.py (``make fuzz``) runs
the long campaign over the same mutations (see circuit_file_fuzz.py).
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
from circuit_file_fuzz import (
    LEAF,
    SEEDS,
    Chain,
    Nested,
    Raw,
    Repeat,
    exercise,
    mutated_files,
    write,
)
from hypothesis import HealthCheck, given, settings


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


@pytest.mark.parametrize("fmt", ["json", "toml"])
@pytest.mark.parametrize("k", range(len(SEEDS)))
def test_seed_files_run(tmp_path, k, fmt):
    code, err = exercise(fmt, SEEDS[k], tmp_path)
    assert code == 0, err


# Files that the campaign found answered with a traceback, now each with its line (or run).
FOUND = [
    ("kind-is-a-table", {"device": {"kind": {"k": "cell"}}}, "at device.kind: expected one of"),
    ("type-is-a-list", {"tree": {"type": [], "children": [LEAF]}}, "at tree.type: expected one of"),
    (
        "mismatch-is-a-list",
        {"device": {"kind": "module", "cells_per_substring": 1, "substrings": 1, "mismatch": [1]}},
        "at device.mismatch: expected a table",
    ),
    (
        "seed-is-text",
        {"device": {"kind": "string", "modules": 1, "seed": ""}},
        "at device.seed: expected a whole",
    ),
    (
        "number-beyond-float",
        {"tree": {"type": "current_source", "IL": 10**400}},
        "IL must be finite",
    ),
    ("cell-parameter-beyond-float", {"device": {"kind": "cell", "cell": {"Rs": 10**400}}}, "Rs"),
    (
        "count-beyond-float",
        {"device": {"kind": "module", "cells_per_substring": 10**400}},
        "GB of memory",
    ),
    (
        "irradiance-beyond-float",
        {"device": {"kind": "module", "irradiance": 10**400}},
        "finite number",
    ),
    (
        "operating-point-beyond-float",
        {"device": {"kind": "cell"}, "analysis": {"operating_point": {"V": 10**400}}},
        "at analysis.operating_point.V: expected a finite number",
    ),
    ("digits", {"device": {"kind": "cell", "irradiance": Raw("9" * 5000)}}, "too many digits"),
    (
        "power-lost-on-refinement",
        {
            "device": {
                "kind": "string",
                "modules": 2,
                "irradiance": 0,
                "seed": 3,
                "module": {"cells_per_substring": 2, "substrings": 1},
            }
        },
        "generates no power",
    ),
    # a valid circuit whose figures underflow (the fill factor divided by 0 once): its power is
    # rounding noise, so it generates none, as a dark cell
    (
        "power-underflows",
        {"device": {"kind": "cell", "irradiance": 1.3e-292}},
        "generates no power",
    ),
]


@pytest.mark.parametrize("fmt", ["json", "toml"])
@pytest.mark.parametrize("doc, words", [f[1:] for f in FOUND], ids=[f[0] for f in FOUND])
def test_files_found_by_the_campaign(tmp_path, doc, words, fmt):
    code, err = exercise(fmt, doc, tmp_path)
    if words is None:
        assert code == 0, err
    else:
        assert code == 2 and words in err, err


#: Ceiling of this process's peak memory: a file that asks for more than the machine has is refused
#: before anything is built, so no example may come near the machine's memory.
PEAK_MEMORY_LIMIT = 4 << 30


@settings(
    max_examples=100,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(case=mutated_files(longest=10_000))  # lists of a million entries: in the campaign
def test_mutated_files_get_status_0_or_one_line_with_status_2(case):
    fmt, doc = case
    with tempfile.TemporaryDirectory(prefix="orrelum-fuzz-") as folder:
        exercise(fmt, doc, Path(folder))
    assert peak_rss_bytes() < PEAK_MEMORY_LIMIT


# Files run as a user would, in a fresh interpreter whose peak memory is measured.
FILES = [
    ("json-deep-lists", "json", {"tree": Nested(100_000, False, 1)}, "nested too deeply"),
    ("toml-deep-tables", "toml", {"tree": Nested(100_000, True, 1)}, "nested too deeply"),
    (
        "deep-tree",
        "json",
        {"tree": Chain(300, {"type": "resistor", "R": 1.0})},
        "nest more than 100 levels",
    ),
    (
        "digits",
        "toml",
        {"device": {"kind": "module", "substrings": Raw("9" * 5000)}},
        "too many digits",
    ),
    ("huge-count", "json", {"device": {"kind": "array", "strings": 10**400}}, "GB of memory"),
    (
        "million-entries",
        "json",
        {"device": {"kind": "module", "irradiance": Repeat(1_000_000, 0.5)}},
        "expected 60 values",
    ),
    ("huge-whole-number", "json", {"tree": {"type": "current_source", "IL": 10**400}}, "IL"),
]


@pytest.mark.parametrize("fmt, doc, words", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_hostile_files_from_the_command_line(tmp_path, fmt, doc, words):
    path = tmp_path / f"hostile.{fmt}"
    path.write_text(write(doc, fmt))
    with open(tmp_path / "stderr", "w+", encoding="utf-8") as err_file:
        proc = subprocess.Popen(
            [sys.executable, "-m", "Orrelum", "run", str(path), "--no-plot", "-o", str(tmp_path)],
            stdout=subprocess.DEVNULL,
            stderr=err_file,
        )
        timer = threading.Timer(120.0, proc.kill)  # a hang fails the test instead of stalling it
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)  # the child's own peak memory
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        err_file.seek(0)
        err = err_file.read()
    assert proc.returncode == 2, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"orrelum: {path}") and words in lines[0], err
    # Under the sanitizer run the child carries AddressSanitizer's shadow memory and quarantine
    # (over 1 GB before it reads the file), so the bound holds for ordinary builds only.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert usage.ru_maxrss * 1024 < 1 << 30, f"peak memory {usage.ru_maxrss / 1024:.0f} MB"
