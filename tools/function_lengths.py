#!/usr/bin/env python3
"""Lengths of the functions in the bindings, the scheduler, their shared helpers (C++) and the
Python host.

C++: a function's length is counted from the first line of its signature to its closing brace, as a
reader sees it; lambdas count towards the function that holds them. The scan is lexical: comments,
string and character literals are blanked first, then every brace block at namespace or class
scope whose header reads like a signature (a parenthesis, no ``=``) is a function. It understands
what the project's C++ uses (namespaces, ``extern "C"``, classes with inline members, templates,
constructor initialiser lists, raw strings) and is not a C++ parser.

Python (read with ``ast``): a function's length is counted from its first decorator, or its
``def`` line, to the last line of its body; functions nested in a function count towards it and
are not listed on their own, methods are listed as ``Class.method``. A function that must stay
longer says why on its ``def`` line, in a comment that starts ``# long:``; the reason is shown
beside it and the function no longer counts against ``--max``. An empty reason is no reason.

    tools/function_lengths.py                       functions over 60 lines in the default folders
    tools/function_lengths.py --threshold 0 FILE    every function of FILE
    tools/function_lengths.py --max 120             exit status 1 if any function exceeds 120 lines
    tools/function_lengths.py --max 80 src/Orrelum  the host's limit, the `# long:` ones excepted
"""

from __future__ import annotations

import argparse
import ast
import io
import re
import sys
import tokenize
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The layers between Python and the kernel: both extension modules and their shared helpers.
DEFAULT_FOLDERS = ("src/curvecore_wrapper", "src/curvetasks", "src/pyshared")
# The Python host, whose functions have a limit of their own.
HOST_FOLDERS = ("src/Orrelum",)
SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}
PYTHON_SUFFIXES = {".py"}
# The guide on a def line of a function that must stay long: "# long: <reason>".
_LONG_GUIDE = re.compile(r"#\s*long:(.*)$")

_CONTAINER = re.compile(r"\b(namespace|extern|struct|class|union|enum)\b")


@dataclass(frozen=True)
class Function:
    path: str
    name: str
    first_line: int
    last_line: int
    # The reason given in a "# long:" guide on the def line; None without a guide, "" for a
    # guide that gives none (which excuses nothing).
    long_reason: str | None = None

    @property
    def length(self) -> int:
        return self.last_line - self.first_line + 1

    @property
    def excused(self) -> bool:
        """Whether the function carries a guide with a reason for its length."""
        return bool(self.long_reason)


def _blank(chunk: str) -> str:
    return "".join(c if c == "\n" else " " for c in chunk)


def _top_level_assignment(header: str) -> bool:
    """Whether `header` has an ``=`` outside parentheses (an initialiser, not a signature)."""
    depth = 0
    for ch in re.sub(r"operator\s*[^\s(]+", "operator", header):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "=" and depth == 0:
            return True
    return False


def blank_comments_and_literals(text: str) -> str:
    """The source with comments and literals replaced by spaces, newlines kept, so that braces and
    parentheses inside them count for nothing and line numbers stay."""
    out: list[str] = []
    i, n = 0, len(text)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif (
            c == "R"
            and text.startswith('R"', i)
            and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"))
        ):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m is None:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(_blank(text[i:j]))
        i = j
    return "".join(out)


def _function_name(header: str) -> str:
    """The declarator's name: the identifier (with its qualifiers) before the parameter list."""
    head = re.sub(r"\s+", " ", header).strip()
    # The parameter list is the first top-level parenthesis after the name; for a constructor
    # with an initialiser list, the part before " : " holds it.
    depth, start = 0, -1
    for k, ch in enumerate(head):
        if ch == "(":
            if depth == 0 and start < 0:
                start = k
            depth += 1
        elif ch == ")":
            depth -= 1
    before = head[:start] if start >= 0 else head
    m = re.search(r"([\w:]*operator\s*\S+)\s*$", before) or re.search(
        r"(~?[A-Za-z_][\w:~]*)\s*$", before
    )
    return m.group(1) if m else "?"


def functions_in(path: Path, display: str | None = None) -> list[Function]:
    """Every function defined in the file at `path`."""
    text = blank_comments_and_literals(path.read_text(encoding="utf-8", errors="replace"))
    # Preprocessor lines carry no braces that matter and may hold unbalanced parentheses.
    text = re.sub(r"(?m)^[ \t]*#.*(?:\\\n.*)*", lambda m: _blank(m.group(0)), text)
    found: list[Function] = []
    line = 1
    header_start = 0  # offset where the current header began
    # Stack of scopes: "scope" for namespaces and classes (their braces hold definitions),
    # "body" for a function (everything until its closing brace belongs to it), "other" for
    # initialisers and enums.
    stack: list[tuple[str, str, int]] = []
    line_at = [0] * (len(text) + 1)
    for k, ch in enumerate(text):
        line_at[k] = line
        if ch == "\n":
            line += 1
    line_at[len(text)] = line
    for k, ch in enumerate(text):
        in_body = any(kind != "scope" for kind, _, _ in stack)
        if ch == "{":
            if in_body:
                stack.append(("nested", "", 0))
                continue
            header = text[header_start:k]
            stripped = header.strip()
            if (
                "(" in stripped
                and not _top_level_assignment(stripped)
                and not re.match(r"^(namespace|extern)\b", stripped)
                and not re.match(r"^(typedef\s+)?(struct|class|union|enum)\b[^(]*$", stripped)
            ):
                first = header_start + (len(header) - len(header.lstrip()))
                stack.append(("body", _function_name(stripped), line_at[first]))
            elif _CONTAINER.search(stripped) and not _top_level_assignment(stripped):
                stack.append(("scope", "", 0))
            else:
                stack.append(("other", "", 0))
            header_start = k + 1
        elif ch == "}":
            if not stack:
                header_start = k + 1
                continue
            kind, name, first_line = stack.pop()
            if kind == "body":
                found.append(Function(display or str(path), name, first_line, line_at[k]))
            if not any(kind != "scope" for kind, _, _ in stack):
                header_start = k + 1
        elif ch == ";" and not in_body:
            header_start = k + 1
        elif (
            ch == ":"
            and not in_body
            and re.search(r"\b(public|private|protected)\s*$", text[header_start:k])
        ):
            header_start = k + 1
    return found


def _comments_by_line(source: str) -> dict[int, str]:
    """The text of every comment of a Python source, by its line."""
    comments: dict[int, str] = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT:
            comments[tok.start[0]] = tok.string
    return comments


def python_functions_in(path: Path, display: str | None = None) -> list[Function]:
    """Every function and method of the Python file at `path`, nested functions counted in the
    function that holds them."""
    source = path.read_text(encoding="utf-8")
    comments = _comments_by_line(source)
    found: list[Function] = []
    # (node, qualified name of the class scope holding it)
    todo: list[tuple[ast.AST, str]] = [(ast.parse(source), "")]
    while todo:
        node, scope = todo.pop()
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                first = min([child.lineno, *(d.lineno for d in child.decorator_list)])
                guide = _LONG_GUIDE.search(comments.get(child.lineno, ""))
                reason = guide.group(1).strip() if guide else None
                name = f"{scope}.{child.name}" if scope else child.name
                end = child.end_lineno or child.lineno
                found.append(Function(display or str(path), name, first, end, reason))
            elif isinstance(child, ast.ClassDef):
                todo.append((child, f"{scope}.{child.name}" if scope else child.name))
            else:
                todo.append((child, scope))
    return sorted(found, key=lambda fn: fn.first_line)


def scan(paths: list[Path]) -> list[Function]:
    found: list[Function] = []
    suffixes = SUFFIXES | PYTHON_SUFFIXES
    for p in paths:
        files = sorted(f for f in p.rglob("*") if f.suffix in suffixes) if p.is_dir() else [p]
        for f in files:
            try:
                display = str(f.resolve().relative_to(ROOT))
            except ValueError:
                display = str(f)
            read = python_functions_in if f.suffix in PYTHON_SUFFIXES else functions_in
            found += read(f, display)
    return sorted(found, key=lambda fn: (-fn.length, fn.path, fn.first_line))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "paths",
        nargs="*",
        type=Path,
        help="files or folders (default: the bindings' folders and the host)",
    )
    parser.add_argument(
        "--threshold", type=int, default=60, help="list functions longer than this (default 60)"
    )
    parser.add_argument(
        "--max", type=int, default=None, help="exit with status 1 if a function is longer than this"
    )
    args = parser.parse_args(argv)
    folders = DEFAULT_FOLDERS + HOST_FOLDERS
    paths = args.paths or [ROOT / d for d in folders if (ROOT / d).exists()]
    found = scan(paths)
    for fn in found:
        if fn.length > args.threshold:
            guide = f"  (long: {fn.long_reason})" if fn.excused else ""
            print(f"{fn.length:5d}  {fn.path}:{fn.first_line}  {fn.name}{guide}")
    if args.max is not None:
        over = [fn for fn in found if fn.length > args.max and not fn.excused]
        if over:
            print(f"{len(over)} function(s) longer than {args.max} lines", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
