"""The type stubs of the compiled modules describe what the modules really hold: every name in a
stub exists, every public name of a module is in its stub, and every function's parameters and
defaults are the ones the binding accepts."""

import ast
from pathlib import Path

import pytest

import Orrelum
from Orrelum import curvecore, curvetasks

PACKAGE = Path(Orrelum.__file__).resolve().parent
# Kept by the scheduler to notice a swapped kernel module; not part of its interface.
PRIVATE = {"_curvecore_at_import"}


def _stub(module) -> ast.Module:
    return ast.parse(
        (PACKAGE / f"{module.__name__.rsplit('.', 1)[1]}.pyi").read_text(encoding="utf-8")
    )


def _declared(body) -> dict[str, ast.AST]:
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({t.id: node for t in node.targets if isinstance(t, ast.Name)})
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only "import x as x" / "from m import x as x" re-exports a name from a stub.
            names.update(
                {
                    a.asname: node
                    for a in node.names
                    if a.asname and a.asname == a.name.rsplit(".", 1)[-1]
                }
            )
    return names


def _params(fn: ast.FunctionDef) -> list[tuple[str, object]]:
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [
        ast.literal_eval(d) for d in fn.args.defaults
    ]
    return [(a.arg, d) for a, d in zip(args, defaults)]


def _runtime_params(fn) -> list[tuple[str, object]]:
    text, _doc, values = fn.__nb_signature__[0]
    for k, v in enumerate(values or ()):
        text = text.replace(f"\\{k}", repr(v))
    return _params(ast.parse(text + ": ...").body[0])


@pytest.mark.parametrize("module", [curvecore, curvetasks], ids=lambda m: m.__name__)
def test_stub_names_match_the_module(module):
    declared = _declared(_stub(module).body)
    missing = sorted(set(declared) - set(dir(module)))
    assert not missing, f"in the stub but not in {module.__name__}: {missing}"
    public = {n for n in dir(module) if not (n.startswith("__") and n.endswith("__"))} - PRIVATE
    undocumented = sorted(public - set(declared))
    assert not undocumented, f"in {module.__name__} but not in its stub: {undocumented}"


def _functions():
    for module in (curvecore, curvetasks):
        for name, node in _declared(_stub(module).body).items():
            if isinstance(node, ast.FunctionDef) and hasattr(
                getattr(module, name), "__nb_signature__"
            ):
                yield pytest.param(getattr(module, name), node, id=f"{module.__name__}.{name}")
    heap = _declared(_stub(curvetasks).body)["IV_Job_Heap"]
    for name, node in _declared(heap.body).items():
        if isinstance(node, ast.FunctionDef) and not name.startswith("__"):
            yield pytest.param(
                getattr(curvetasks.IV_Job_Heap, name), node, id=f"IV_Job_Heap.{name}"
            )


@pytest.mark.parametrize("runtime, stub", list(_functions()))
def test_stub_signatures_match_the_bindings(runtime, stub):
    assert _params(stub) == _runtime_params(runtime)


def test_properties_of_the_heap_are_declared():
    heap = _declared(_stub(curvetasks).body)["IV_Job_Heap"]
    properties = {n for n in dir(curvetasks.IV_Job_Heap) if not n.startswith("_")}
    assert properties <= set(_declared(heap.body))


def test_stubs_and_marker_ship_with_the_package():
    for name in ("curvecore.pyi", "curvetasks.pyi", "py.typed"):
        assert (PACKAGE / name).is_file(), name
