"""One API page per public module, generated from the module's ``__all__``.

``.. orrelum-module:: Orrelum.devices`` writes the module's docstring, a table of its public
names and one autodoc entry per name that the module itself defines. A name that a module
re-exports from another documented module (``components.K_OVER_Q`` is at home in ``constants``,
``devices.cell_from_single_diode`` in ``devices.single_diode``) is listed with a link to its home, so that
every object is described exactly once and a cross-reference never has two targets; a reference
to it by the re-exporting address still resolves. Objects of internal modules (``passes``,
``cli.errors``) are described under the public module that re-exports them.

Where a name is at home is read from the source (``from .x import name`` chains, with the runtime
``__module__`` for names that a module loads lazily); the compiled modules have no source and
no ``__all__``: their public names are those their ``.pyi`` stubs declare, and the stubs'
``#:`` comments document their settings.
"""

from __future__ import annotations

import ast
import functools
import importlib
import importlib.util
import inspect
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.pycode import ModuleAnalyzer
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

logger = logging.getLogger(__name__)

# The modules that have a page, in the order of the reference's table of contents.
DOCUMENTED = (
    "Orrelum",
    "Orrelum.components",
    "Orrelum.components.base",
    "Orrelum.components.elements",
    "Orrelum.components.cell_element",
    "Orrelum.components.string_rows",
    "Orrelum.components.cell_string",
    "Orrelum.components.groups",
    "Orrelum.components.coupling",
    "Orrelum.components.walking",
    "Orrelum.devices",
    "Orrelum.devices.parameters",
    "Orrelum.devices.laws",
    "Orrelum.devices.cell",
    "Orrelum.devices.tandem",
    "Orrelum.devices.presets",
    "Orrelum.devices.bypass",
    "Orrelum.devices.copies",
    "Orrelum.devices.description",
    "Orrelum.devices.kinds",
    "Orrelum.devices.modules",
    "Orrelum.devices.cell_rows",
    "Orrelum.devices.single_diode",
    "Orrelum.devices.cec",
    "Orrelum.devices.datasheet",
    "Orrelum.simulation",
    "Orrelum.analysis",
    "Orrelum.cell_table",
    "Orrelum.layout",
    "Orrelum.temperature",
    "Orrelum.constants",
    "Orrelum.pvlib_bridge",
    "Orrelum.circuit_file",
    "Orrelum.sweep",
    "Orrelum.energy",
    "Orrelum.rows",
    "Orrelum.plotting",
    "Orrelum.spice",
    "Orrelum.untrusted",
    "Orrelum.utilities",
    "Orrelum.utilities_silicon",
    "Orrelum.cli",
    "Orrelum.cli.sweep",
    "Orrelum.cli.energy",
    "Orrelum.curvecore",
    "Orrelum.curvetasks",
)

# Internal modules whose public objects users reach through another module.
PUBLIC_HOME = {
    "Orrelum.passes": "Orrelum.simulation",
    "Orrelum.cli.errors": "Orrelum.cli",
    "Orrelum.energy.inverter": "Orrelum.rows",
}

# Modules that moved, by their old address: their old pages stay, pointing at the new ones.
MOVED = {
    "Orrelum.cli_sweep": "Orrelum.cli.sweep",
    "Orrelum.cli_energy": "Orrelum.cli.energy",
}

# Values short and machine-independent enough to show beside a constant's name.
PLAIN_VALUES = (bool, int, float, str)


@dataclass(frozen=True)
class Entry:
    name: str
    home: str  # the documented module that describes the object
    kind: str  # "module", "class", "exception", "function", "data"


def _source_of(module: ModuleType) -> Path | None:
    """The Python source of a module, or the stub beside a compiled one."""
    path = Path(getattr(module, "__file__", "") or "")
    if path.suffix == ".py":
        return path
    stub = path.parent / (module.__name__.rpartition(".")[2] + ".pyi")
    return stub if stub.is_file() else None


@functools.cache
def _top_level(module_name: str) -> tuple[dict[str, str], set[str], ast.Module | None]:
    """Imported names (name -> module it comes from) and names defined at top level."""
    module = importlib.import_module(module_name)
    source = _source_of(module)
    if source is None:
        return {}, set(), None
    tree = ast.parse(source.read_text(encoding="utf-8"))
    package = module_name if source.name.startswith("__init__") else module_name.rpartition(".")[0]
    imported: dict[str, str] = {}
    defined: set[str] = set()

    def visit(statements: list[ast.stmt]) -> None:
        for node in statements:
            if isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    parts = package.split(".")
                    parts = parts[: len(parts) - node.level + 1]
                    base = ".".join(parts + ([node.module] if node.module else []))
                for alias in node.names:
                    # "from . import x" brings the module x itself
                    origin = f"{base}.{alias.name}" if node.module is None else base
                    imported[alias.asname or alias.name] = origin
            elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef):
                defined.add(node.name)
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        defined.add(target.id)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                defined.add(node.target.id)
            elif isinstance(node, ast.If | ast.Try):
                visit(node.body)
                visit(getattr(node, "orelse", []))
                for handler in getattr(node, "handlers", []):
                    visit(handler.body)

    visit(tree.body)
    return imported, defined, tree


def _defining_module(module_name: str, name: str, seen: int = 0) -> str | None:
    """The module whose top level defines ``name``, following ``from x import name`` chains."""
    imported, defined, tree = _top_level(module_name)
    if tree is None or seen > 20:
        return None
    if name in defined:
        return module_name
    if name in imported:
        origin = imported[name]
        try:
            importlib.import_module(origin)
        except ImportError:
            return None
        return _defining_module(origin, name, seen + 1) or origin
    return None


def _home(module_name: str, defining: str | None) -> str:
    if defining is None or defining == module_name:
        return module_name
    if defining in DOCUMENTED:
        return defining
    if defining in PUBLIC_HOME:
        return PUBLIC_HOME[defining]
    # A submodule of a documented package: the innermost one, by the package's own name (a page
    # may document a package at an older address, as Orrelum.rows does Orrelum.energy.rows).
    owners = [
        documented
        for documented in DOCUMENTED
        if documented != "Orrelum"
        and defining.startswith(importlib.import_module(documented).__name__ + ".")
    ]
    if owners:
        return max(owners, key=lambda d: len(importlib.import_module(d).__name__))
    return module_name


def _kind(obj: object) -> str:
    if inspect.ismodule(obj):
        return "module"
    if inspect.isclass(obj):
        return "exception" if issubclass(obj, BaseException) else "class"
    if callable(obj) and not inspect.isclass(obj) and hasattr(obj, "__name__"):
        return "function"
    return "data"


def public_names(module: ModuleType) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is not None:
        return list(names)
    # A compiled module: what its stub declares, less the modules and helpers it imports.
    imported, defined, _ = _top_level(module.__name__)
    return [n for n in sorted(defined) if not n.startswith("_") and n not in ("np",)]


def entries(module_name: str) -> list[Entry]:
    module = importlib.import_module(module_name)
    result = []
    for name in public_names(module):
        try:
            obj = getattr(module, name)
        except AttributeError:
            obj = importlib.import_module(f"{module_name}.{name}")  # a submodule not yet loaded
        kind = _kind(obj)
        if kind == "module":
            # Its page: at its own name when documented there, else a page that documents it at
            # an older address (Orrelum.rows for Orrelum.energy.rows, Orrelum.layout).
            page = obj.__name__
            if page not in DOCUMENTED:
                page = next((d for d in DOCUMENTED if importlib.import_module(d) is obj), page)
            result.append(Entry(name, page, kind))
            continue
        defining = _defining_module(module_name, name)
        if defining is None and kind != "data":
            defining = getattr(obj, "__module__", None)
        result.append(Entry(name, _home(module_name, defining), kind))
    return result


def _doc_comments(module_name: str) -> dict[str, list[str]]:
    """``#:`` comments (and docstrings after assignments) of a module or stub, by name."""
    source = _source_of(importlib.import_module(module_name))
    if source is None:
        return {}
    analyzer = ModuleAnalyzer.for_file(str(source), module_name)
    analyzer.analyze()
    return {name: list(lines) for (scope, name), lines in analyzer.attr_docs.items() if scope == ""}


def _annotation_of(module_name: str, name: str) -> str | None:
    _, _, tree = _top_level(module_name)
    if tree is None:
        return None
    for node in tree.body:  # the module's own level, not a class's or function's
        if (
            isinstance(node, ast.AnnAssign)
            and isinstance(node.target, ast.Name)
            and node.target.id == name
        ):
            return ast.unparse(_Qualify(module_name, tree).visit(node.annotation))
    return None


class _Qualify(ast.NodeTransformer):
    """Spell an annotation's imported names out (``Path`` -> ``pathlib.Path``, ``npt.NDArray``
    -> ``numpy.typing.NDArray``), as a reference from the page must name them."""

    def __init__(self, module_name: str, tree: ast.Module) -> None:
        package = module_name.rpartition(".")[0]
        self.paths: dict[str, str] = {}  # bound name -> dotted path of the object
        for node in tree.body:
            if isinstance(node, ast.Import):
                for alias in node.names:
                    self.paths[alias.asname or alias.name] = alias.name
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                    base = ".".join(parts + ([node.module] if node.module else []))
                for alias in node.names:
                    self.paths[alias.asname or alias.name] = f"{base}.{alias.name}"

    def visit_Name(self, node: ast.Name) -> ast.AST:
        path = self.paths.get(node.id)
        return node if path is None else ast.parse(path, mode="eval").body


def _plain_repr(value: object) -> str | None:
    """The value as it may appear in the reference: short, and the same on every machine."""
    if isinstance(value, tuple) and all(isinstance(v, PLAIN_VALUES) for v in value):
        text = repr(value)
    elif isinstance(value, PLAIN_VALUES):
        text = repr(value)
    else:
        return None  # paths, arrays and records print long, machine-specific reprs
    return text if len(text) <= 80 else None


def _data_entry(module: ModuleType, name: str) -> list[str]:
    """A constant or setting, described from the ``#:`` comment where it is assigned.

    autodoc would fall back on the docstring of the value's type (``int``, ``dict``) for a
    constant without a comment, and finds none for a re-exported or compiled module's names.
    """
    defining = _defining_module(module.__name__, name) or module.__name__
    lines = [f".. py:data:: {name}"]  # in the module that automodule made current
    annotation = _annotation_of(defining, name)
    if annotation:
        lines.append(f"   :type: {annotation}")
    value = _plain_repr(getattr(module, name))
    if value is not None:
        lines.append(f"   :value: {value}")
    lines.append("")
    lines += ["   " + line if line else "" for line in _doc_comments(defining).get(name, [])]
    lines.append("")
    return lines


class OrrelumModule(SphinxDirective):
    """``.. orrelum-module:: Orrelum.x``: the whole reference page body of one module."""

    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        module_name = self.arguments[0]
        module = importlib.import_module(module_name)
        items = entries(module_name)
        compiled = _source_of(module) is not None and _source_of(module).suffix == ".pyi"
        lines = [f".. automodule:: {module_name}", ""]
        if compiled:
            lines += ["   " + line for line in _compiled_note(module_name)]
        own = [e for e in items if e.home == module_name and e.kind != "module"]
        elsewhere = [e for e in items if e.home != module_name or e.kind == "module"]

        code = [e for e in own if e.kind != "data"]
        if code:
            lines += [".. rubric:: Summary", "", ".. autosummary::", "   :nosignatures:", ""]
            lines += [f"   {e.name}" for e in code]
            lines.append("")
        data = [e for e in own if e.kind == "data"]
        if data:
            # autosummary would take a constant's summary from its value's type ("int([x]) ->
            # integer") where no source comment is at hand: the summary comes from the comment.
            lines += [
                ".. rubric:: Constants and settings",
                "",
                ".. list-table::",
                "   :widths: auto",
                "",
            ]
            for e in data:
                defining = _defining_module(module_name, e.name) or module_name
                doc = _doc_comments(defining).get(e.name, [])
                first = " ".join(doc).split(". ")[0].strip().rstrip(".")
                lines += [f"   * - :py:data:`{e.name}`", f"     - {first}" if first else "     -"]
            lines.append("")
        modules = [e for e in elsewhere if e.kind == "module"]
        if modules:
            lines += [".. rubric:: Modules", ""]
            lines += [f"- :mod:`{e.home}`" for e in modules]
            lines.append("")
        reexports = [e for e in elsewhere if e.kind != "module"]
        if reexports:
            lines += [
                ".. rubric:: Also importable from here",
                "",
                "Documented where they are defined:",
                "",
            ]
            role = {"class": "class", "exception": "exc", "function": "func", "data": "data"}
            lines += [
                f"- :py:{role[e.kind]}:`{e.name} <{e.home}.{e.name}>` ({e.home})" for e in reexports
            ]
            lines.append("")

        for e in own:
            target = f"{module_name}.{e.name}"
            if e.kind in ("class", "exception"):
                directive = "autoexception" if e.kind == "exception" else "autoclass"
                lines += [
                    f".. {directive}:: {target}",
                    "   :members:",
                    "   :member-order: bysource",
                    "",
                ]
            elif e.kind == "function":
                lines += [f".. autofunction:: {target}", ""]
            else:
                lines += _data_entry(module, e.name)

        content = StringList(lines, source=f"<orrelum-module {module_name}>")
        container = nodes.container()
        nested_parse_with_titles(self.state, content, container)
        return container.children


def _compiled_note(module_name: str) -> list[str]:
    return [
        "",
        f"A compiled module (C++): signatures and types are those of its stub, "
        f"``{module_name.rpartition('.')[2]}.pyi``, shipped with the package.",
        "",
    ]


def _all_entries() -> dict[str, list[Entry]]:
    return {module_name: entries(module_name) for module_name in DOCUMENTED}


def _reexports(app: Sphinx) -> dict[str, str]:
    """Every address a re-exported object is importable from -> the address it is described at."""
    if not hasattr(app.env, "orrelum_reexports"):
        table = {}
        for module_name, items in _all_entries().items():
            for e in items:
                if e.kind != "module" and e.home != module_name:
                    table[f"{module_name}.{e.name}"] = f"{e.home}.{e.name}"
        app.env.orrelum_reexports = table
    return app.env.orrelum_reexports


def _resolve_reexport(app: Sphinx, env, node, contnode):
    """Resolve a reference to a re-exported name (``Orrelum.energy_yield``,
    ``devices.cell_from_single_diode`` written inside ``Orrelum.devices``) to its description."""
    if node.get("refdomain") != "py":
        return None
    target = node["reftarget"].lstrip("~.")
    context = node.get("py:module")
    table = _reexports(app)
    candidates = []
    if context in DOCUMENTED:
        # What the name means inside the module whose docstring uses it: Python's own lookup.
        head, _, rest = target.partition(".")
        imported, _, _ = _top_level(context)
        if head in imported:
            origin = imported[head]
            if origin.endswith("." + head) and importlib.util.find_spec(origin) is not None:
                candidates.append(".".join(filter(None, [origin, rest])))  # a module
            else:
                home = _home(context, _defining_module(context, head))
                candidates.append(".".join(filter(None, [home, head, rest])))
        candidates.append(f"{context}.{target}")
        # Inside a subpackage's module a short name also means what it means in the subpackage.
        parent = context.rpartition(".")[0]
        while parent in DOCUMENTED and parent != "Orrelum":
            candidates.append(f"{parent}.{target}")
            parent = parent.rpartition(".")[0]
    candidates += [target, f"Orrelum.{target}"]  # the package's own names: "devices.module"
    for old, new in MOVED.items():  # "Orrelum.cli_sweep.run_sweep" by its old address
        if target == old or target.startswith(old + "."):
            candidates.append(new + target[len(old) :])
    domain = env.get_domain("py")
    for candidate in candidates:
        candidate = table.get(candidate, candidate)
        if domain.find_obj(env, "", "", candidate, None, 0):
            return domain.resolve_xref(
                env, node["refdoc"], app.builder, node["reftype"], candidate, node, contnode
            )
    return None


def _type_aliases(app: Sphinx, config) -> None:
    """Let NumPy-style type fields name the package's classes by their short names
    (``CircuitComponent``, ``IVCurve``) and still link to them."""
    homes: dict[str, set[str]] = {}
    for items in _all_entries().values():
        for e in items:
            if e.kind in ("class", "exception"):
                homes.setdefault(e.name, set()).add(e.home)
    aliases = {name: f"~{home.pop()}.{name}" for name, home in homes.items() if len(home) == 1}
    config.napoleon_type_aliases = {**aliases, **(config.napoleon_type_aliases or {})}


def _check_pages(app: Sphinx, env) -> None:
    # A module added to DOCUMENTED needs its page, and a page its entry: else links go nowhere.
    pages = {name.removeprefix("api/") for name in env.found_docs if name.startswith("api/Orrelum")}
    for missing in sorted(set(DOCUMENTED) - pages):
        logger.warning("module %s has no page api/%s.rst", missing, missing)
    for extra in sorted(pages - set(DOCUMENTED) - set(MOVED)):
        logger.warning("page api/%s.rst documents a module missing from DOCUMENTED", extra)


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("orrelum-module", OrrelumModule)
    app.connect("env-check-consistency", _check_pages)
    app.connect("missing-reference", _resolve_reexport)
    app.connect("config-inited", _type_aliases)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
