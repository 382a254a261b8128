"""No function of the bindings, the scheduler or their shared helpers is longer than a reader
can hold: the limit is 120 lines, counted by tools/function_lengths.py, whose scan is checked
here on the constructs the project's C++ uses."""

import sys
import textwrap
import types
from importlib.machinery import SourceFileLoader
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAX_LINES = 120


def _tool():
    loader = SourceFileLoader("function_lengths", str(ROOT / "tools" / "function_lengths.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    sys.modules[loader.name] = module  # dataclasses look their module up there
    loader.exec_module(module)
    return module


function_lengths = _tool()


@pytest.mark.parametrize(
    "source, expected",
    [
        (  # braces in comments, strings, characters and raw strings count for nothing
            """
            namespace a {
            // } {
            int f(int x) {
              const char *s = "}}{";
              char c = '{';
              const char *r = R"x(})x";
              /* { */
              return x;
            }
            }  // namespace a
            """,
            [("f", 7)],
        ),
        (  # nested namespaces, extern "C", a multi-line signature, lambdas inside a body
            """
            namespace a {
            namespace {
            extern "C" {
            void g(int x,
                   int y) {
              auto h = [&](int z) { return z; };
              if (x) {
                h(y);
              }
            }
            }
            }  // namespace
            }
            """,
            [("g", 7)],
        ),
        (  # class members, a constructor with an initialiser list, an operator, a template
            """
            struct S : Base {
              S() : a_(0), b_{1} {}
              S &operator=(const S &) = delete;
              bool operator==(const S &o) const {
                return a_ == o.a_;
              }
             private:
              int a_;
            };
            template <class T>
            T twice(T v) {
              return v + v;
            }
            """,
            [("S", 1), ("operator==", 3), ("twice", 4)],
        ),
        (  # initialisers and enums at namespace scope are not functions; a macro body is
            """
            constexpr int kTable[] = {1, 2, 3};
            enum { A = 1, B = 2 };
            struct Field { int a; } const kFields[] = {{1}, {2}};
            #define M(x) { (x) }
            NB_MODULE(mod, m) {
              m.doc() = "}";
            }
            """,
            [("NB_MODULE", 3)],
        ),
    ],
    ids=[
        "literals-and-comments",
        "scopes-and-lambdas",
        "classes-and-templates",
        "initialisers-and-macros",
    ],
)
def test_scan_finds_each_function_with_its_length(tmp_path, source, expected):
    path = tmp_path / "sample.cpp"
    path.write_text(textwrap.dedent(source))
    found = function_lengths.functions_in(path)
    assert sorted((fn.name, fn.length) for fn in found) == sorted(expected)


def test_no_function_in_the_bindings_is_longer_than_the_limit():
    folders = [ROOT / d for d in function_lengths.DEFAULT_FOLDERS]
    found = function_lengths.scan([f for f in folders if f.exists()])
    assert len(found) > 100  # the scan reads the real sources
    too_long = [
        f"{fn.path}:{fn.first_line} {fn.name} ({fn.length} lines)"
        for fn in found
        if fn.length > MAX_LINES
    ]
    assert not too_long, "split these functions: " + "; ".join(too_long)
