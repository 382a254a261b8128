"""Every name the README and the guide pages use resolves at the address they use it by, so that
a name moved to another module cannot silently lose the address its readers know.

Read from README.md and docs/*.md: in their Python blocks ``from Orrelum import x``,
``from Orrelum.m import x``, ``import Orrelum.m`` and ``m.x`` read off a module bound by
``from Orrelum import m``; in their text every dotted ``Orrelum.m.x`` in backticks (roles such as
{func}`~Orrelum.m.x` too).
"""

import ast
import importlib
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

_PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
_FENCED = re.compile(r"^(```|~~~).*?^\1", re.S | re.M)
_DOTTED = re.compile(r"~?(Orrelum(?:\.[A-Za-z_][A-Za-z0-9_]*)+)")


def _block_names(block: str) -> set[str]:
    """The dotted addresses a Python block imports or reads off an imported module."""
    try:
        tree = ast.parse(block)
    except SyntaxError:
        return set()
    names: set[str] = set()
    modules: dict[str, str] = {}  # local name -> dotted module
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.ImportFrom)
            and node.module
            and node.module.split(".")[0] == "Orrelum"
        ):
            for alias in node.names:
                dotted = f"{node.module}.{alias.name}"
                names.add(dotted)
                modules[alias.asname or alias.name] = dotted
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "Orrelum":
                    names.add(alias.name)
                    if alias.asname:
                        modules[alias.asname] = alias.name
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name)
            and node.value.id in modules
            and _is_module(modules[node.value.id])
        ):
            names.add(f"{modules[node.value.id]}.{node.attr}")
    return names


def _is_module(dotted: str) -> bool:
    try:
        importlib.import_module(dotted)
    except ImportError:
        return False
    return True


def documented_names(pages: list[Path]) -> dict[str, list[str]]:
    """Every documented address, with the pages that use it."""
    found: dict[str, set[str]] = {}
    for page in pages:
        text = page.read_text(encoding="utf-8")
        names = set().union(*(_block_names(b) for b in _PYTHON_BLOCK.findall(text)))
        prose = _FENCED.sub("", text)
        for span in re.findall(r"`([^`\n]+)`", prose):
            names |= set(_DOTTED.findall(span))
        for name in names:
            found.setdefault(name, set()).add(page.name)
    return {name: sorted(where) for name, where in sorted(found.items())}


def resolve(dotted: str) -> object:
    """The object at a dotted address: the longest importable module, then attributes."""
    parts = dotted.split(".")
    for k in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:k]))
        except ImportError:
            continue
        for attr in parts[k:]:
            obj = getattr(obj, attr)
        return obj
    raise ImportError(dotted)


DOCUMENTED = documented_names(PAGES)


def test_the_scan_reads_blocks_and_text(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "Use `Orrelum.devices.module` or {func}`~Orrelum.circuit_file.load_circuit`.\n\n"
        "```python\nfrom Orrelum import devices, simulation as sim\n"
        "from Orrelum.energy import pvlib_weather\nimport Orrelum.spice\n"
        "m = devices.module(devices.PERC)\nsim.compute_IV(m)\ncurve.V\n```\n\n"
        "```toml\n# `Orrelum.not_read` in other blocks\n```\n"
    )
    assert set(documented_names([page])) == {
        "Orrelum.devices",
        "Orrelum.devices.module",
        "Orrelum.devices.PERC",
        "Orrelum.circuit_file.load_circuit",
        "Orrelum.simulation",
        "Orrelum.simulation.compute_IV",
        "Orrelum.energy.pvlib_weather",
        "Orrelum.spice",
    }


def test_the_pages_name_the_package_often():
    assert len(DOCUMENTED) > 50
    assert {"Orrelum.devices.module", "Orrelum.circuit_file.load_circuit"} <= DOCUMENTED.keys()


@pytest.mark.parametrize("dotted", list(DOCUMENTED))
def test_each_documented_name_resolves_where_the_pages_use_it(dotted):
    try:
        resolve(dotted)
    except (ImportError, AttributeError) as exc:
        pytest.fail(f"{dotted}, used in {', '.join(DOCUMENTED[dotted])}, does not resolve: {exc}")
