"""The document: a circuit file read into tables, the mistakes placed in it, and the limits of
what a file may ask for.

:class:`_Places` is the base of every part of the reader: it knows the file's path and turns a
mistake at a dotted place (``device.irradiance.cells.61``) into a :class:`CircuitFileError`.
"""

from __future__ import annotations

import json
import math
import os
import tomllib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..untrusted import escape_controls, label_problem, shorten

__all__ = ["MAX_DEPTH", "CircuitFileError", "read_document"]


class CircuitFileError(ValueError):
    """A mistake in a circuit file, with its place."""

    def __init__(self, path: str | Path, where: str, message: str) -> None:
        # The place and the message quote the file's own text: keep them one line.
        self.path = escape_controls(str(path))
        self.where = shorten(escape_controls(where), 200)
        self.message = shorten(escape_controls(message), 500)
        place = f" at {self.where}" if self.where else ""
        super().__init__(f"{self.path}{place}: {self.message}")

    def __reduce__(self) -> tuple:
        # An exception pickles as its class called with its args, and ours takes three: rebuilt
        # from the finished text instead, so that it crosses to and from worker processes.
        return _restored_error, (type(self), self.args, self.__dict__)


def _restored_error(cls: type, args: tuple, state: dict[str, Any]) -> CircuitFileError:
    error = cls.__new__(cls)
    ValueError.__init__(error, *args)
    error.__dict__.update(state)
    return error


def read_document(path: str | Path) -> dict[str, Any]:
    """Parse a JSON (.json) or TOML (.toml) file into a dict."""
    path = Path(path)
    try:
        raw = path.read_bytes()
    except FileNotFoundError:
        raise CircuitFileError(path, "", "no such file") from None
    except OSError as exc:
        raise CircuitFileError(path, "", f"cannot be read ({exc.strerror})") from None
    suffix = path.suffix.lower()
    if suffix == ".toml":
        try:
            doc = tomllib.loads(raw.decode("utf-8"))
        except RecursionError:
            raise CircuitFileError(path, "", _TOO_DEEP) from None
        except (ValueError, UnicodeDecodeError) as exc:  # TOMLDecodeError is a ValueError
            raise CircuitFileError(path, "", f"not valid TOML: {_parse_problem(exc)}") from None
    elif suffix == ".json":
        repeated: list[tuple[dict[str, Any], str]] = []
        try:
            doc = json.loads(raw.decode("utf-8"), object_pairs_hook=_pairs_noting(repeated))
        except RecursionError:
            raise CircuitFileError(path, "", _TOO_DEEP) from None
        except (ValueError, UnicodeDecodeError) as exc:  # JSONDecodeError is a ValueError
            where = (
                f"line {exc.lineno} column {exc.colno}"
                if isinstance(exc, json.JSONDecodeError)
                else ""
            )
            raise CircuitFileError(path, where, f"not valid JSON: {_parse_problem(exc)}") from None
    else:
        raise CircuitFileError(path, "", "unknown file type: use a .json or .toml file")
    if not isinstance(doc, dict):
        raise CircuitFileError(path, "", "the file must hold a table (an object) at the top level")
    if suffix == ".json" and repeated:
        table, key = repeated[0]
        where = _place_of(doc, table)
        raise CircuitFileError(
            path, f"{where}.{key}" if where else key, "the key is given twice in the same table"
        )
    return doc


def _pairs_noting(repeated: list[tuple[dict[str, Any], str]]):
    """A JSON object hook that notes keys given twice (JSON keeps the last silently; TOML
    refuses them itself), so that a value the user wrote is never dropped unseen."""

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for key, value in items:
            if key in out:
                repeated.append((out, key))
            out[key] = value
        return out

    return pairs


def _place_of(doc: Any, target: dict[str, Any]) -> str:
    """The dotted place of the table ``target`` inside ``doc`` (walked without recursion)."""
    todo: list[tuple[Any, str]] = [(doc, "")]
    while todo:
        value, where = todo.pop()
        if value is target:
            return where
        if isinstance(value, dict):
            todo.extend((v, f"{where}.{k}" if where else str(k)) for k, v in value.items())
        elif isinstance(value, list):
            todo.extend((v, f"{where}[{i}]") for i, v in enumerate(value))
    return ""


_TOO_DEEP = "values are nested too deeply"


def _parse_problem(exc: Exception) -> str:
    if not isinstance(exc, UnicodeDecodeError) and "integer string conversion" in str(exc):
        # Python refuses to read integers of more than sys.get_int_max_str_digits() digits.
        return "a whole number has too many digits"
    return str(getattr(exc, "msg", exc))


#: Deepest nesting of groups in a tree: ample for any PV hierarchy (cell, substring, module,
#: string, array), and far below the depth that would exhaust Python's stack.
MAX_DEPTH = 100

# A computed cell (its components, curves and operating points) takes about 50 kB; a device
# that needs more than the machine's memory is refused before it is built, instead of filling
# the memory one module at a time.
_BYTES_PER_CELL = 50_000


def _physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 0


class _Places:
    """The path of the file being read, and the mistakes placed in it."""

    def __init__(self, path: str | Path) -> None:
        self.path = path

    def fail(self, where: str, message: str) -> None:
        raise CircuitFileError(self.path, where, message)

    def table(self, value: Any, where: str) -> Mapping[str, Any]:
        if not isinstance(value, Mapping):
            self.fail(where, f"expected a table, got {type(value).__name__}")
        return value

    def labels(self, desc: Mapping[str, Any], where: str) -> None:
        """Check the ``name`` and ``tag`` of a table: text without control characters."""
        for key in ("name", "tag"):
            value = desc.get(key)
            if isinstance(value, str):
                problem = label_problem(value)
                if problem is not None:
                    self.fail(f"{where}.{key}", f"{key} {problem}")

    def call(self, where: str, fn, *args: Any, **kwargs: Any) -> Any:
        """Run a builder, turning its ValueError/TypeError (and OverflowError: a
        whole number too large for a float) into a placed error."""
        try:
            return fn(*args, **kwargs)
        except (ValueError, TypeError, OverflowError) as exc:
            if isinstance(exc, CircuitFileError):
                raise
            self.fail(where, str(exc))

    def flag(self, desc: Mapping[str, Any], key: str, where: str) -> None:
        if key in desc and not isinstance(desc[key], bool):
            self.fail(f"{where}.{key}", f"expected true or false, got {desc[key]!r}")

    @staticmethod
    def finite(value: int | float) -> bool:
        try:
            return math.isfinite(value)
        except OverflowError:  # a whole number beyond any float
            return False

    def leftover(self, desc: Mapping[str, Any], where: str) -> None:
        if desc:
            self.fail(f"{where}.{next(iter(desc))}", "unknown key for this node type")

    def check_size(self, where: str, cells: int | None) -> None:
        memory = _physical_memory()
        if cells is None or memory <= 0 or cells * _BYTES_PER_CELL <= memory:
            return
        need = cells * _BYTES_PER_CELL
        # whole numbers of a file may be too large for a float
        gb = f"{need / 1e9:.3g}" if need.bit_length() < 1000 else f"1e+{int(math.log10(need)) - 9}"
        count = f"{cells}" if cells.bit_length() < 1000 else f"about 1e+{int(math.log10(cells))}"
        self.fail(
            where,
            f"the device has {count} cells, which need about "
            f"{gb} GB, more than the {memory / 1e9:.3g} GB "
            "of memory of this machine",
        )
