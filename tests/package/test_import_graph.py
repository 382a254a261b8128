"""The package's modules import each other without a cycle, and each imports on its own.

The graph is read statically from every ``import`` of a sibling module, at module level and
inside functions alike (a deferred import hides a cycle, it does not remove it). Importing a
module of a subpackage runs the subpackage's ``__init__`` first: that is an edge too, unless the
importer sits inside that subpackage (its ``__init__`` has run by then). Not counted: imports
under ``if TYPE_CHECKING:`` (never run) and a module's own ``__getattr__`` (a name kept reachable
at an old address, loaded only when someone asks for it there).

A module that moved keeps its old address as an alias: a module that puts its new home in its
own place in ``sys.modules``. The alias imports its new home (an edge like any other); the
package's own modules import the new home, never the alias.
"""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import Orrelum

PACKAGE = Path(Orrelum.__file__).resolve().parent


def module_names(package: Path) -> dict[str, Path]:
    """Every module of the package by its dotted name below it ("sweep.cases"); a subpackage is
    named by its ``__init__`` ("sweep"), the package itself "__init__"."""
    names = {}
    for path in package.rglob("*.py"):
        parts = list(path.relative_to(package).with_suffix("").parts)
        if parts[-1] == "__init__" and len(parts) > 1:
            parts.pop()
        names[".".join(parts)] = path
    return names


# __main__ runs the command line when imported, by design.
MODULES = sorted(name for name in module_names(PACKAGE) if name != "__main__")


def _is_type_checking(node: ast.AST) -> bool:
    test = getattr(node, "test", None)
    return isinstance(node, ast.If) and (
        (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
        or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")
    )


def _imported_siblings(node: ast.AST, package: str, modules: set[str]) -> set[str]:
    """The modules of the package that ``node`` imports, for a module whose own package is
    ``package`` ("" at the top, "sweep" inside the subpackage sweep)."""

    def module_or_owner(name: str, attr: str) -> str:
        # "from .m import x" imports the module m.x when there is one, else a name of m.
        dotted = f"{name}.{attr}" if name else attr
        return dotted if dotted in modules else name

    targets: set[str] = set()
    if isinstance(node, ast.ImportFrom):
        if node.level:
            base = package.split(".") if package else []
            base = base[: len(base) - (node.level - 1)] if node.level > 1 else base
            owner = ".".join(base + (node.module.split(".") if node.module else []))
        elif node.module == "Orrelum" or (node.module and node.module.startswith("Orrelum.")):
            owner = node.module.partition(".")[2]
        else:
            return targets
        targets |= {module_or_owner(owner, a.name) for a in node.names}
    elif isinstance(node, ast.Import):
        targets |= {a.name.partition(".")[2] for a in node.names if a.name.startswith("Orrelum.")}
    own = package.split(".") if package else []
    # A subpackage's __init__ runs before any of its modules, unless the importer is inside it.
    parents = {
        ".".join(t.split(".")[:k])
        for t in targets
        for k in range(1, t.count(".") + 1)
        if t.split(".")[:k] != own[:k]
    }
    return {t for t in targets | (parents & modules) if t}


def import_graph(package: Path) -> dict[str, set[str]]:
    paths = module_names(package)
    modules = set(paths)
    graph = {}
    for name, path in paths.items():
        found: set[str] = set()
        own_package = (
            name if path.name == "__init__.py" and name != "__init__" else name.rpartition(".")[0]
        )
        body = ast.parse(path.read_text(encoding="utf-8")).body
        stack = [
            n for n in body if not (isinstance(n, ast.FunctionDef) and n.name == "__getattr__")
        ]
        while stack:
            node = stack.pop()
            if _is_type_checking(node):
                stack.extend(node.orelse)
                continue
            found |= _imported_siblings(node, own_package, modules)
            stack.extend(ast.iter_child_nodes(node))
        graph[name] = (found & modules) - {name, "__init__"}
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}
    trail: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        trail.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return trail[trail.index(nxt) :] + [nxt]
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
        "def __getattr__(name):\n    from .a import y\n"
    )
    graph = import_graph(tmp_path)
    assert graph == {"a": {"b"}, "b": {"a"}, "c": set()}
    assert find_cycle(graph) in (["a", "b", "a"], ["b", "a", "b"])


def test_the_scan_follows_imports_into_and_out_of_a_subpackage(tmp_path):
    (tmp_path / "top.py").write_text("def f():\n    from .sub.leaf import x\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "__init__.py").write_text("from .leaf import x\n")
    (tmp_path / "sub" / "leaf.py").write_text("from . import other\nfrom .. import top\n")
    (tmp_path / "sub" / "other.py").write_text("from Orrelum.sub import leaf\n")
    graph = import_graph(tmp_path)
    assert graph == {
        "top": {"sub", "sub.leaf"},  # sub's __init__ runs first
        "sub": {"sub.leaf"},
        "sub.leaf": {"sub.other", "top"},
        "sub.other": {"sub.leaf"},
    }
    assert find_cycle(graph) is not None


def test_the_scan_reads_every_form_of_import(tmp_path):
    (tmp_path / "top.py").write_text(
        "import Orrelum.sub.deep.leaf as leaf\nimport os.path\nimport Orrelum\n"
    )
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "__init__.py").write_text("")
    (tmp_path / "sub" / "deep").mkdir()
    (tmp_path / "sub" / "deep" / "__init__.py").write_text("from .leaf import x\n")
    (tmp_path / "sub" / "deep" / "leaf.py").write_text(
        "def f():\n    from .. import side\n    from ... import top\n"
        "    from ..side import y\n    from Orrelum.sub import other\n"
    )
    (tmp_path / "sub" / "side.py").write_text("from .deep.leaf import x\n")
    (tmp_path / "sub" / "other.py").write_text("")
    graph = import_graph(tmp_path)
    assert graph == {
        # the subpackages' __init__ run on the way to the module
        "top": {"sub", "sub.deep", "sub.deep.leaf"},
        "sub": set(),
        "sub.deep": {"sub.deep.leaf"},
        # inside sub: its own __init__ has run already
        "sub.deep.leaf": {"sub.side", "top", "sub.other"},
        "sub.side": {"sub.deep", "sub.deep.leaf"},
        "sub.other": set(),
    }
    assert find_cycle(graph) is not None  # sub.deep.leaf -> sub.side -> sub.deep.leaf


def test_the_scan_sees_a_cycle_through_a_subpackages_init(tmp_path):
    # core imports a module of a room whose __init__ imports core back: importing core first
    # runs room/__init__, which finds core half made.
    (tmp_path / "core.py").write_text("from .room.law import f\n")
    (tmp_path / "room").mkdir()
    (tmp_path / "room" / "__init__.py").write_text("from ..core import g\n")
    (tmp_path / "room" / "law.py").write_text("")
    graph = import_graph(tmp_path)
    assert graph == {"core": {"room", "room.law"}, "room": {"core"}, "room.law": set()}
    assert find_cycle(graph) in (["core", "room", "core"], ["room", "core", "room"])


def _alias_modules(package: Path) -> set[str]:
    """The modules that replace themselves in ``sys.modules`` with another (old addresses)."""
    found = set()
    for name, path in module_names(package).items():
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Subscript)
                and ast.unparse(t.value) == "sys.modules"
                and ast.unparse(t.slice) == "__name__"
                for t in node.targets
            ):
                found.add(name)
    return found


def test_an_alias_is_an_edge_to_its_new_home_not_a_cycle(tmp_path):
    (tmp_path / "old.py").write_text(
        "import sys\nfrom .room import new as _moved\nsys.modules[__name__] = _moved\n"
    )
    (tmp_path / "room").mkdir()
    (tmp_path / "room" / "__init__.py").write_text("from .new import f\n")
    (tmp_path / "room" / "new.py").write_text("def f():\n    from ..other import g\n")
    (tmp_path / "other.py").write_text("def g():\n    pass\n")
    (tmp_path / "user.py").write_text("from .old import f\n")
    graph = import_graph(tmp_path)
    assert graph["old"] == {"room", "room.new"}
    assert find_cycle(graph) is None
    assert _alias_modules(tmp_path) == {"old"}
    assert _importers_of_aliases(tmp_path) == {"user": {"old"}}


def _importers_of_aliases(package: Path) -> dict[str, set[str]]:
    aliases = _alias_modules(package)
    return {
        name: targets & aliases
        for name, targets in import_graph(package).items()
        if targets & aliases and name not in aliases
    }


def test_the_package_imports_moved_modules_at_their_new_home():
    importers = _importers_of_aliases(PACKAGE)
    assert not importers, (
        "import these from their new homes, not through the old addresses: "
        + "; ".join(f"{name} imports {sorted(old)}" for name, old in sorted(importers.items()))
    )


def test_package_has_no_import_cycle():
    graph = import_graph(PACKAGE)
    assert {
        "cli",
        "cli_sweep",
        "components",
        "simulation",
        "sweep",
        "sweep.cases",
        "sweep.local",
    } <= graph.keys()
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph))


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_alone(name):
    module = "Orrelum" if name == "__init__" else f"Orrelum.{name}"
    done = subprocess.run(
        [sys.executable, "-c", f"import {module}"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
