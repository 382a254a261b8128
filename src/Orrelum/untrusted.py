"""Text from other people: component names and tags, table cells, file contents.

Circuit files and case tables are shared between people and tools, so the text
in them is data and must stay data wherever it is written:

- a label (a component's name or tag) holds no control character: no line
  break that would begin a new netlist card or report line, no tab, NUL or
  escape sequence that a terminal or a parser would act on
  (:func:`label_problem`, :func:`check_labels`); spaces and any printable
  Unicode stay allowed;
- text echoed into one-line messages, comments or titles has every such
  character spelled out as its backslash escape (:func:`escape_controls`);
- a text cell of a CSV file cannot be taken for a spreadsheet formula
  (:func:`csv_field`, :func:`csv_writer`): numbers stay numbers.
"""

from __future__ import annotations

import csv
import re
from collections.abc import Iterable
from typing import Any

# C0 and C1 controls and DEL, the Unicode line and paragraph separators, and
# lone surrogates (which no UTF-8 file can hold).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")

_WHAT = {
    "\n": "a line break",
    "\r": "a carriage return",
    "\t": "a tab",
    "\x00": "a NUL character",
    "\x1b": "an escape character",
    "\x85": "a line break",
    "\u2028": "a line separator",
    "\u2029": "a paragraph separator",
}


def label_problem(value: str) -> str | None:
    """Why ``value`` cannot be a name or tag (it holds a control character), or None."""
    m = _CONTROL.search(value)
    if m is None:
        return None
    c = m.group()
    what = _WHAT.get(c) or (
        "a lone surrogate" if "\ud800" <= c <= "\udfff" else "a control character"
    )
    return (
        f"must not hold line breaks, tabs, NUL, escape or other control characters; "
        f"found {what} (U+{ord(c):04X}) at position {m.start()}"
    )


def check_labels(kind: str, name: Any, tag: Any) -> tuple[str | None, str | None]:
    """``name`` and ``tag`` of a component of ``kind``, checked: strings (or None)
    without control characters. Raises TypeError or ValueError."""
    # Printable ASCII, the usual case, needs no search (a large tree has a million labels).
    if (name is None or (type(name) is str and name.isascii() and name.isprintable())) and (
        tag is None or (type(tag) is str and tag.isascii() and tag.isprintable())
    ):
        return name, tag
    for what, value in (("name", name), ("tag", tag)):
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(f"{what} must be a string or None, got {type(value).__name__}")
        problem = label_problem(value)
        if problem is not None:
            owner = f"{kind} {name!r}" if isinstance(name, str) and name else kind
            raise ValueError(f"{owner}: {what} {problem}")
    return name, tag


def escape_controls(text: str) -> str:
    """``text`` with each control character, line separator or lone surrogate
    written as its backslash escape (a line break becomes ``\\n``): one line, safe
    to print and to write as UTF-8."""
    if _CONTROL.search(text) is None:
        return text
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode("ascii"), text)


def shorten(text: str, limit: int = 400) -> str:
    """``text`` cut to ``limit`` characters, marking the cut."""
    return text if len(text) <= limit else f"{text[: limit - 25]}... ({len(text)} characters)"


# The characters with which a spreadsheet begins a formula (and tab and carriage
# return, which some of them skip before looking), with their full-width forms
# that some locales convert.
_FORMULA_START = frozenset("=+-@\t\r\uff1d\uff0b\uff0d\uff20")
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")


def csv_field(value: Any) -> Any:
    """A CSV cell for ``value``: text that a spreadsheet could read as a formula
    gets a leading apostrophe (the usual mark of literal text); numbers, and
    text that is a plain decimal number such as "-0.5", are left as they are."""
    if (
        isinstance(value, str)
        and value
        and value[0] in _FORMULA_START
        and not _NUMBER.fullmatch(value)
    ):
        return "'" + value
    return value


class SafeCSVWriter:
    """A :func:`csv.writer` whose rows pass through :func:`csv_field`."""

    def __init__(self, fh: Any, **fmtparams: Any) -> None:
        self._writer = csv.writer(fh, **fmtparams)

    def writerow(self, row: Iterable[Any]) -> Any:
        return self._writer.writerow([csv_field(v) for v in row])

    def writerows(self, rows: Iterable[Iterable[Any]]) -> None:
        for row in rows:
            self.writerow(row)


def csv_writer(fh: Any, **fmtparams: Any) -> SafeCSVWriter:
    """Like :func:`csv.writer` (same arguments), for CSV files whose cells may hold
    other people's text: every cell is written through :func:`csv_field`."""
    return SafeCSVWriter(fh, **fmtparams)


__all__ = ["check_labels", "csv_field", "csv_writer", "escape_controls", "label_problem", "shorten"]
