"""The reader: a document's top-level tables handed to the part that reads each."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..components import CircuitComponent
from .analysis_table import _AnalysisTable
from .cec_modules import _CecModules
from .document import _TOO_DEEP, read_document
from .members import _Members
from .tree import _Trees

__all__ = ["build_circuit", "load_circuit"]


class _Context(_Members, _CecModules, _Trees, _AnalysisTable):
    """Reads one file: devices of each kind, element trees and the analysis table."""

    def device(self, value: Any, where: str) -> CircuitComponent:
        desc = dict(self.table(value, where))
        kind = desc.pop("kind", None)
        builders = {
            "cell": self.cell,
            "module": self.module,
            "string": self.string,
            "array": self.array,
            "cec_module": self.cec_module,
        }
        if not isinstance(kind, str) or kind not in builders:
            self.fail(f"{where}.kind", f"expected one of {sorted(builders)}, got {kind!r}")
        return builders[kind](desc, where)


def load_circuit(path: str | Path) -> tuple[CircuitComponent, dict[str, Any]]:
    """Build the circuit of a file; returns (root, analysis options).

    Parameters
    ----------
    path : str or Path
        A circuit file, JSON (``.json``) or TOML (``.toml``).

    Returns
    -------
    tuple
        The root component and the options of the file's ``analysis`` table
        (``operating_point``: "mpp" or ("V" or "I", value in V or A), ``refine``,
        ``uncertainty``; only those the file gives).

    Raises
    ------
    CircuitFileError
        For a file that cannot be read or a mistake in it, with its place.
    """
    doc = read_document(path)
    return build_circuit(doc, path)


def build_circuit(
    doc: Mapping[str, Any], path: str | Path = "<circuit>"
) -> tuple[CircuitComponent, dict[str, Any]]:
    """Build the circuit of a document already read (as :func:`read_document` returns it, or
    made in Python); returns (root, analysis options) as :func:`load_circuit` does.

    ``path`` names the document in the messages of :class:`CircuitFileError`.
    """
    ctx = _Context(path)
    unknown = set(doc) - {"device", "tree", "analysis"}
    if unknown:
        ctx.fail(
            "",
            f"unknown top-level key(s) {sorted(unknown)}; expected 'device' or 'tree' (and 'analysis')",
        )
    if ("device" in doc) == ("tree" in doc):
        ctx.fail("", "give exactly one of the tables 'device' or 'tree'")
    try:
        if "device" in doc:
            root = ctx.device(doc["device"], "device")
        else:
            root = ctx.node(doc["tree"], "tree")
        analysis = ctx.analysis(doc.get("analysis", {}), "analysis")
    except (
        RecursionError
    ):  # a value nested deeply enough to exhaust Python's stack while it is shown
        ctx.fail("", _TOO_DEEP)
    return root, analysis
