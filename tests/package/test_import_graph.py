"""The package's modules import each other without a cycle, and each imports on its own.

The graph is read statically from every ``import`` of a sibling module, at module level and
inside functions alike (a deferred import hides a cycle, it does not remove it). Not counted:
imports under ``if TYPE_CHECKING:`` (never run) and a module's own ``__getattr__`` (a name kept
reachable at an old address, loaded only when someone asks for it there).
"""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import Orrelum

PACKAGE = Path(Orrelum.__file__).resolve().parent
# __main__ runs the command line when imported, by design.
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__main__")


def _is_type_checking(node: ast.AST) -> bool:
    test = getattr(node, "test", None)
    return isinstance(node, ast.If) and (
        (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
        or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")
    )


def _imported_siblings(node: ast.AST) -> set[str]:
    names: set[str] = set()
    if isinstance(node, ast.ImportFrom):
        if node.level == 1:
            names |= {node.module.split(".")[0]} if node.module else {a.name for a in node.names}
        elif node.level == 0 and node.module == "Orrelum":
            names |= {a.name for a in node.names}
        elif node.level == 0 and node.module and node.module.startswith("Orrelum."):
            names.add(node.module.split(".")[1])
    elif isinstance(node, ast.Import):
        names |= {a.name.split(".")[1] for a in node.names if a.name.startswith("Orrelum.")}
    return names


def import_graph(package: Path) -> dict[str, set[str]]:
    modules = {p.stem for p in package.glob("*.py")}
    graph = {}
    for path in package.glob("*.py"):
        found: set[str] = set()
        body = ast.parse(path.read_text(encoding="utf-8")).body
        stack = [n for n in body if not (isinstance(n, ast.FunctionDef) and n.name == "__getattr__")]
        while stack:
            node = stack.pop()
            if _is_type_checking(node):
                stack.extend(node.orelse)
                continue
            found |= _imported_siblings(node)
            stack.extend(ast.iter_child_nodes(node))
        graph[path.stem] = (found & modules) - {path.stem, "__init__"}
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}
    trail: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        trail.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state and (cycle := visit(nxt)):
                return cycle
        state[node] = 2
        trail.pop()
        return None

    for start in sorted(graph):
        if start not in state and (cycle := visit(start)):
            return cycle
    return None


def test_the_scan_sees_a_cycle_hidden_in_a_function(tmp_path):
    (tmp_path / "a.py").write_text("from .b import x\n")
    (tmp_path / "b.py").write_text("def f():\n    from .a import y\n")
    (tmp_path / "c.py").write_text(
        "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import y\n"
        "def __getattr__(name):\n    from .a import y\n")
    graph = import_graph(tmp_path)
    assert graph == {"a": {"b"}, "b": {"a"}, "c": set()}
    assert find_cycle(graph) in (["a", "b", "a"], ["b", "a", "b"])


def test_package_has_no_import_cycle():
    graph = import_graph(PACKAGE)
    assert {"cli", "cli_sweep", "components", "simulation"} <= graph.keys()
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph))


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_alone(name):
    module = "Orrelum" if name == "__init__" else f"Orrelum.{name}"
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
