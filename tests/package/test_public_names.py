"""``__all__`` of every public module names things that exist, and the README's examples use only
names that the modules export."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest
from test_import_graph import module_names

import Orrelum

PACKAGE = Path(Orrelum.__file__).resolve().parent
README = Path(__file__).resolve().parents[2] / "README.md"
# Modules and subpackages ("sweep", "sweep.cases") by their paths; __main__ runs the command line
# when imported.
PATHS = {
    name: path
    for name, path in module_names(PACKAGE).items()
    if name not in ("__init__", "__main__")
}
MODULES = sorted(PATHS)


@pytest.mark.parametrize("name", MODULES)
def test_every_module_declares_its_public_names(name):
    source = PATHS[name].read_text(encoding="utf-8")
    assert re.search(r"^__all__ = \[", source, re.M), f"Orrelum.{name} has no __all__"


@pytest.mark.parametrize("module", ["Orrelum", *(f"Orrelum.{name}" for name in MODULES)])
def test_every_name_in_all_exists(module):
    # A fresh interpreter: star-import must work without help from modules imported earlier.
    code = (
        f"import importlib, sys\nm = importlib.import_module({module!r})\nassert len(set(m.__all__)) == len(m.__all__), "
        f"'duplicates'\nns = {{}}\nexec('from {module} import *', ns)\n"
        "missing = [n for n in m.__all__ if n not in ns]\nprint(missing)\nsys.exit(1 if missing else 0)"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def _readme_uses() -> set[tuple[str, str]]:
    """(module, name) for every ``from Orrelum.m import name`` and every ``m.name`` read off a
    module imported with ``from Orrelum import m`` in the README's Python blocks."""
    uses = set()
    for block in re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S):
        try:
            tree = ast.parse(block)
        except SyntaxError:
            continue
        modules = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module == "Orrelum":
                for a in node.names:
                    if a.name in PATHS:
                        modules[a.asname or a.name] = a.name
                    else:
                        uses.add(("__init__", a.name))
            elif (
                isinstance(node, ast.ImportFrom)
                and node.module
                and node.module.startswith("Orrelum.")
            ):
                uses |= {(node.module.partition(".")[2], a.name) for a in node.names}
        for node in ast.walk(tree):
            if (
                isinstance(node, ast.Attribute)
                and isinstance(node.value, ast.Name)
                and node.value.id in modules
            ):
                uses.add((modules[node.value.id], node.attr))
    return uses


def test_readme_uses_only_exported_names():
    uses = _readme_uses()
    assert ("simulation", "compute_IV") in uses and ("devices", "module") in uses
    missing = []
    for module, name in sorted(uses):
        source = ast.parse(
            (PATHS[module] if module in PATHS else PACKAGE / "__init__.py").read_text(
                encoding="utf-8"
            )
        )
        exported = next(
            (
                ast.literal_eval(n.value)
                for n in source.body
                if isinstance(n, ast.Assign)
                and any(getattr(t, "id", None) == "__all__" for t in n.targets)
            ),
            None,
        )
        if exported is not None and name not in exported:
            missing.append(
                f"Orrelum.{module}.{name}" if module != "__init__" else f"Orrelum.{name}"
            )
    assert not missing, f"the README uses names that no __all__ exports: {missing}"
