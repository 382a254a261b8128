"""Every code block of the README and the docs runs on its own, as a reader would paste it:
each Python block as a script in a fresh interpreter in an empty folder, each circuit file
(TOML) through the reader, each example script of the docs' example page with small sizes.

A block declares what it needs, or opts out, in an HTML comment on the line before its fence
(invisible on GitHub and in the built docs):

    <!-- doc-test: needs pvlib ngspice -->   skipped unless pvlib imports and ngspice is on PATH
    <!-- doc-test: timeout 600 -->           seconds it may take (default: BLOCK_TIMEOUT)
    <!-- doc-test: skip: a fragment of the block above -->   not run; say why

Needs are also read off the block itself: the packages it imports, and the optional tools its
calls use (pvlib's CEC table, plots, pandas, ngspice). A file the block reads that a reader
would have (``weather.csv``) is written into its folder first (FILES)."""

from __future__ import annotations

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tomllib
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
EXAMPLES = ROOT / "examples"

#: Seconds a block may run (a block's own "timeout" marker overrides it).
BLOCK_TIMEOUT = 300.0

#: Names whose use needs an optional package or tool although the block imports none of it.
IMPLIED_NEEDS = {
    "retrieve_sam": "pvlib",
    "module_from_cec": "pvlib",
    "module_from_datasheet": "pvlib",
    "fit_iv_curve": "pvlib",
    "to_pandas": "pandas",
    "plotting": "matplotlib",
    "plot_energy": "matplotlib",
    "run_ngspice": "ngspice",
    "Client": "dask",
}

#: Files that blocks read as a reader would have them: a day of weather for a string of ten.
FILES = {
    "weather.csv": "time,irradiance,temperature_C\n"
    "2025-06-21T10:00,1 1 0.4 1 1 1 1 1 1 1,40\n"
    "2025-06-21T11:00,1 1 1 1 1 1 1 1 1 1,42\n"
    "2025-06-21T12:00,0.9 0.9 0.9 0.9 0.9 0.9 0.9 0.9 0.9 0.9,43\n",
}

#: Arguments that keep the example scripts small (their defaults are a year of a string).
EXAMPLE_ARGS = {
    "energy_year.py": ["--modules", "2", "--days", "2", "--workers", "1"],
    "rows_year.py": ["--days", "2", "--workers", "1"],
}

_FENCE = re.compile(r"^```(\w*)\s*$")
_MARK = re.compile(r"^<!--\s*doc-test:\s*(.*?)\s*-->\s*$")


@dataclass(frozen=True)
class Block:
    page: str
    line: int
    language: str
    text: str
    marks: tuple[str, ...]

    @property
    def id(self) -> str:
        return f"{self.page}:{self.line}"


def blocks(path: Path) -> list[Block]:
    """The fenced blocks of a page with the doc-test marks just above them (directives such as
    ``{include}`` are Sphinx's, not code)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    out, k = [], 0
    while k < len(lines):
        fence = _FENCE.match(lines[k])
        if not fence:
            k += 1
            continue
        start = k
        k += 1
        while k < len(lines) and not lines[k].startswith("```"):
            k += 1
        marks, j = [], start - 1
        while j >= 0 and (lines[j].strip() == "" or _MARK.match(lines[j])):
            if _MARK.match(lines[j]):
                marks.append(_MARK.match(lines[j]).group(1))
            j -= 1
        out.append(
            Block(
                str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else path.name,
                start + 1,
                fence.group(1),
                "\n".join(lines[start + 1 : k]) + "\n",
                tuple(marks),
            )
        )
        k += 1
    return out


ALL = [b for page in PAGES for b in blocks(page)]
PYTHON = [b for b in ALL if b.language == "python"]
TOML = [
    b for b in ALL if b.language == "toml" and re.search(r"^\[device\]|^\[\[?tree", b.text, re.M)
]


#: Packages that import pandas, whose import-time allocations LeakSanitizer reports at exit:
#: the sanitizer run leaves the blocks that need them to the ordinary run.
LEAKY = {"pandas", "pvlib", "dask"}
UNDER_LSAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _available(need: str) -> bool:
    if need == "ngspice":
        return shutil.which("ngspice") is not None
    if UNDER_LSAN and need in LEAKY:
        return False
    return importlib.util.find_spec(need) is not None


def needs_of(block: Block) -> set[str]:
    """What a block needs beyond the package: its marked needs, the top-level packages it
    imports (other than Orrelum and the standard library) and the implied ones."""
    needs: set[str] = set()
    for mark in block.marks:
        if mark.startswith("needs"):
            needs.update(mark.split()[1:])
    if block.language == "python":
        for node in ast.walk(ast.parse(block.text)):
            names = []
            if isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            for name in names:
                top = name.split(".")[0]
                if top != "Orrelum" and top not in sys.stdlib_module_names:
                    needs.add(top)
    needs.update(
        need for name, need in IMPLIED_NEEDS.items() if re.search(rf"\b{name}\b", block.text)
    )
    return needs


def _skip_unless_runnable(block: Block) -> None:
    for mark in block.marks:
        if mark.startswith("skip"):
            pytest.skip(f"{block.id}: {mark}")
    missing = sorted(n for n in needs_of(block) if not _available(n))
    if missing:
        why = (
            " (pandas' import leaks under LeakSanitizer)"
            if UNDER_LSAN and LEAKY & set(missing)
            else ""
        )
        pytest.skip(f"{block.id} needs {', '.join(missing)}{why}")


def _timeout(block: Block) -> float:
    for mark in block.marks:
        if mark.startswith("timeout"):
            return float(mark.split()[1])
    return BLOCK_TIMEOUT


def _run(args: list[str], cwd: Path, timeout: float, what: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "MPLBACKEND": "Agg"}
    try:
        done = subprocess.run(
            args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what} ran longer than {timeout:g} s: make it smaller or mark its timeout")
    assert done.returncode == 0, f"{what} failed:\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"
    return done


@pytest.mark.parametrize("block", PYTHON, ids=[b.id for b in PYTHON])
def test_python_block_runs_on_its_own(block, tmp_path):
    _skip_unless_runnable(block)
    for name, content in FILES.items():
        if name in block.text:
            (tmp_path / name).write_text(content)
    script = tmp_path / "block.py"
    script.write_text(block.text)
    _run([sys.executable, str(script)], tmp_path, _timeout(block), block.id)


@pytest.mark.parametrize("block", TOML, ids=[b.id for b in TOML])
def test_circuit_file_block_loads(block, tmp_path):
    from Orrelum.circuit_file import load_circuit

    _skip_unless_runnable(block)
    if "cec_module" in block.text and not _available("pvlib"):
        pytest.skip(f"{block.id} needs pvlib")
    tomllib.loads(block.text)
    path = tmp_path / "block.toml"
    path.write_text(block.text)
    root, _ = load_circuit(path)
    assert list(root.walk())


SCRIPTS = sorted(EXAMPLES.glob("*.py"))
FILE_EXAMPLES = sorted([*EXAMPLES.glob("*.toml"), *EXAMPLES.glob("*.json")])


@pytest.mark.parametrize("script", SCRIPTS, ids=[p.name for p in SCRIPTS])
def test_example_script_runs(script, tmp_path):
    block = Block(f"examples/{script.name}", 1, "python", script.read_text(encoding="utf-8"), ())
    _skip_unless_runnable(block)
    _run(
        [sys.executable, str(script), *EXAMPLE_ARGS.get(script.name, [])],
        tmp_path,
        BLOCK_TIMEOUT,
        script.name,
    )


@pytest.mark.parametrize("path", FILE_EXAMPLES, ids=[p.name for p in FILE_EXAMPLES])
def test_example_circuit_file_runs(path, tmp_path):
    from Orrelum import cli

    assert cli.main(["run", str(path), "-o", str(tmp_path), "--no-plot"]) == 0


def test_the_marks_are_read(tmp_path):
    """A block's marks and needs, read as the tests above read them."""
    page = "\n".join(
        [
            "<!-- doc-test: needs ngspice -->",
            "<!-- doc-test: timeout 12 -->",
            "",
            "```python",
            "import pvlib",
            "from Orrelum import plotting",
            "```",
            "<!-- doc-test: skip: a fragment -->",
            "```python",
            "x = 1",
            "```",
        ]
    )
    path = tmp_path / "page.md"
    path.write_text(page)
    first, second = blocks(path)
    assert needs_of(first) == {"ngspice", "pvlib", "matplotlib"} and _timeout(first) == 12.0
    assert second.marks == ("skip: a fragment",) and needs_of(second) == set()
