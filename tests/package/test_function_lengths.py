"""No function is longer than a reader can hold: 120 lines in the bindings, the scheduler and
their shared helpers, 80 in the Python host unless its def line says why (``# long: <reason>``).
The lengths are counted by tools/function_lengths.py, whose scans are checked here on the
constructs the project's C++ and Python use."""

import sys
import textwrap
import types
from importlib.machinery import SourceFileLoader
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAX_LINES = 120
HOST_MAX_LINES = 80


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


@pytest.mark.parametrize(
    "source, expected",
    [
        (  # decorators count from the first one; a multi-line signature; async functions
            """
            import functools


            @functools.cache
            @staticmethod
            def f(
                x,
            ):
                return x


            async def g():
                pass
            """,
            [("f", 6, None), ("g", 2, None)],
        ),
        (  # nested functions and classes in a function count towards it, not on their own
            """
            def outer():
                def inner():
                    return 1

                class Local:
                    def method(self):
                        return 2

                return inner() + Local().method()
            """,
            [("outer", 9, None)],
        ),
        (  # methods by their class, nested classes, methods under an if
            """
            class A:
                x = 1

                def m(self):
                    return self.x

                class B:
                    @property
                    def p(self):
                        return 1

            if True:
                def h():
                    pass
            """,
            [("A.m", 2, None), ("A.B.p", 3, None), ("h", 2, None)],
        ),
        (  # the guide: its reason is read off the def line (not a decorator's, not the body's)
            """
            @decorator  # long: on the decorator, not the def line
            def f(x):  # long: one table of cases, read top to bottom
                return x


            def g(  # long:   the reason, stripped
                x,
            ):
                # long: a comment in the body is no guide
                return x


            def h():
                return 1  # long: nor at its end
            """,
            [
                ("f", 3, "one table of cases, read top to bottom"),
                ("g", 5, "the reason, stripped"),
                ("h", 2, None),
            ],
        ),
        (  # a guide without a reason is read as empty: it excuses nothing
            """
            def f():  # long:
                pass


            def g():  #long:
                pass
            """,
            [("f", 2, ""), ("g", 2, "")],
        ),
    ],
    ids=["decorators-and-signatures", "nested", "methods", "guide", "empty-guide"],
)
def test_python_scan_finds_each_function_with_its_length(tmp_path, source, expected):
    path = tmp_path / "sample.py"
    path.write_text(textwrap.dedent(source).lstrip("\n"))
    found = function_lengths.python_functions_in(path)
    assert sorted((fn.name, fn.length, fn.long_reason) for fn in found) == sorted(expected)


@pytest.mark.parametrize(
    "guide, over_the_limit",
    [("", True), ("  # long:", True), ("  # long:   ", True), ("  # long: a reason", False)],
    ids=["no-guide", "empty-guide", "blank-guide", "reason"],
)
def test_only_a_reason_lets_a_function_stay_long(tmp_path, capsys, guide, over_the_limit):
    body = "".join(f"    x{k} = {k}\n" for k in range(5))
    path = tmp_path / "sample.py"
    path.write_text(f"def f():{guide}\n{body}")
    status = function_lengths.main(["--max", "3", "--threshold", "0", str(path)])
    assert status == (1 if over_the_limit else 0)
    shown = capsys.readouterr().out
    assert ("(long: a reason)" in shown) is (not over_the_limit)


HOST = ROOT / "src" / "Orrelum"


def _host_files() -> list:
    return [pytest.param(p, id=p.relative_to(HOST).as_posix()) for p in sorted(HOST.rglob("*.py"))]


@pytest.mark.parametrize("path", _host_files())
def test_no_host_function_is_longer_than_the_limit_without_a_reason(path):
    found = function_lengths.python_functions_in(path)
    too_long = [
        f"{fn.name} at line {fn.first_line} ({fn.length} lines)"
        for fn in found
        if fn.length > HOST_MAX_LINES and not fn.excused
    ]
    assert not too_long, (
        f"split these functions of {path.name} by meaning, or say on the def line why one must "
        "stay longer (# long: <reason>): " + "; ".join(too_long)
    )


def test_the_host_scan_reads_the_real_sources():
    found = function_lengths.scan([ROOT / d for d in function_lengths.HOST_FOLDERS])
    assert len(found) > 500
    assert all(fn.path.endswith(".py") for fn in found)
