"""A circuit file's document with values changed by their dotted paths: what a case of
``orrelum sweep`` and the columns of an ``orrelum energy`` step do to the file before its circuit
is built.

A path walks tables by key and lists by 0-based index (``tree.children.0.IL``); missing tables
on the way are created, and a value the file gives in short form (a cell preset's name, one
irradiance or temperature for every cell) becomes a table when a path goes into it.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Mapping
from typing import Any

__all__ = []  # the command line's own helpers: sweep and energy import them by name

_INT = re.compile(r"[+-]?\d+")


class _FileCircuit:
    """Builds one case's circuit from the file's document (picklable, runs on the workers)."""

    def __init__(self, doc: Mapping[str, Any], path: str) -> None:
        self.doc = doc
        self.path = path

    def __call__(self, changes: tuple[tuple[tuple[str, ...], Any], ...]):
        from ..circuit_file import build_circuit

        doc = copy.deepcopy(self.doc)
        for where, value in changes:
            _assign(doc, where, value, self.path)
        root, _ = build_circuit(doc, self.path)
        return root


def _assign(doc: Any, where: tuple[str, ...], value: Any, path: str) -> None:
    from ..circuit_file import CircuitFileError

    node = doc
    for depth, part in enumerate(where):
        last = depth == len(where) - 1
        here = ".".join(where[: depth + 1])
        if isinstance(node, list):
            if not _INT.fullmatch(part) or not 0 <= int(part) < len(node):
                raise CircuitFileError(path, here, f"expected a list index 0..{len(node) - 1}")
            key: Any = int(part)
            nxt = node[key]
        elif isinstance(node, dict):
            key = part
            nxt = node.get(part)
            if not last:
                # Descending into a value the file gives in short form: a cell
                # preset name, or one irradiance or temperature for every cell.
                if nxt is None:
                    nxt = node[part] = {}
                elif part == "cell" and isinstance(nxt, str):
                    nxt = node[part] = {"preset": nxt}
                elif (
                    part in ("irradiance", "temperature_C")
                    and isinstance(nxt, (int, float))
                    and not isinstance(nxt, bool)
                ):
                    nxt = node[part] = {"default": nxt}
        else:
            above = ".".join(where[:depth])
            raise CircuitFileError(
                path,
                ".".join(where),
                f"{above} is {_kind(node)} in the file, so it has no entry {part!r}",
            )
        if last:
            node[key] = value
        else:
            node = nxt


def _kind(value: Any) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    return f"a {type(value).__name__}"


def _value(text: str) -> Any:
    low = text.lower()
    if low in ("true", "false"):
        return low == "true"
    if _INT.fullmatch(text):
        return int(text)
    try:
        return float(text)
    except ValueError:
        return text
