"""CSV tables of cases and weather as spreadsheets save them.

Excel's "CSV UTF-8" starts the file with a byte-order mark, and where the decimal separator is
a comma it separates the cells with semicolons; other tools write tabs. The reader takes all of
these: the mark is dropped, and the separator is the one of ``,`` ``;`` and tab that the header
line holds most of. In a table separated by semicolons or tabs, a number written with a decimal
comma (``0,95``) is read as a number.
"""

from __future__ import annotations

import csv
import re
from pathlib import Path

__all__ = ["DELIMITERS", "Table", "read_table"]

#: The separators a table may use, by name (for messages).
DELIMITERS = {",": "comma", ";": "semicolon", "\t": "tab"}

_DECIMAL_COMMA = re.compile(r"[+-]?\d+,\d+(?:[eE][+-]?\d+)?")


class Table:
    """A CSV table: the header's names, the rows as (line number in the file, cells), and the
    separator found."""

    def __init__(self, header: list[str], rows: list[tuple[int, list[str]]], delimiter: str):
        self.header = header
        self.rows = rows
        self.delimiter = delimiter

    def describe_header(self) -> str:
        """The header as found, for messages about what a table lacks."""
        from ..untrusted import escape_controls, shorten

        names = ", ".join(repr(shorten(escape_controls(h), 40)) for h in self.header[:12])
        more = f" and {len(self.header) - 12} more" if len(self.header) > 12 else ""
        return f"its header, read as {DELIMITERS[self.delimiter]}-separated, has {names}{more}"


def read_table(path: Path, what: str) -> Table:
    """The non-empty lines of a CSV file, split into cells (``what`` names the file in messages).

    Raises FileNotFoundError for a missing file and ValueError for one that cannot be read as
    text or is empty."""
    try:
        text = path.read_bytes()
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such {what}") from None
    except OSError as exc:
        raise ValueError(f"{path}: the {what} cannot be read ({exc.strerror})") from None
    try:
        decoded = text.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise ValueError(
            f"{path}: the {what} is not UTF-8 text (byte {exc.start + 1} is {text[exc.start]:#04x}); "
            "save it as CSV UTF-8"
        ) from None
    lines = decoded.splitlines()
    first = next((line for line in lines if line.strip()), None)
    if first is None:
        raise ValueError(f"{path}: the {what} is empty")
    delimiter = max(DELIMITERS, key=lambda d: (first.count(d), d == ","))
    table = []
    for number, cells in enumerate(csv.reader(lines, delimiter=delimiter), start=1):
        if any(c.strip() for c in cells):
            if delimiter != ",":
                cells = [_decimal_point(c) for c in cells]
            table.append((number, cells))
    header = [h.strip() for h in table[0][1]]
    return Table(header, table[1:], delimiter)


def _decimal_point(cell: str) -> str:
    parts = cell.split()
    if parts and all(_DECIMAL_COMMA.fullmatch(p) for p in parts):
        return " ".join(p.replace(",", ".") for p in parts)
    return cell
