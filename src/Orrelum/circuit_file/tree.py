"""Element trees: generic nodes (groups, cells of elements, elements) nested to a limit."""

from __future__ import annotations

import inspect
from collections.abc import Mapping
from typing import Any

from ..components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from .document import MAX_DEPTH, _Places

__all__ = []  # the reader's part; the package exports what users call

_ELEMENT_TYPES = {
    "current_source": CurrentSource,
    "resistor": Resistor,
    "forward_diode": ForwardDiode,
    "reverse_diode": ReverseDiode,
    "intrinsic_diode": IntrinsicSiDiode,
    "cell_element": CellElement,
}


def _element_keys(cls: type) -> set[str]:
    """The keys an element node takes: its constructor's keywords and those its ``**kwargs``
    hand on to the base classes (name, tag, max_I, max_num_points)."""
    keys: set[str] = set()
    for klass in cls.__mro__:
        init = klass.__dict__.get("__init__")
        if init is None:
            continue
        params = inspect.signature(init).parameters.values()
        keys |= {
            p.name
            for p in params
            if p.name != "self" and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)
        }
        if not any(p.kind is p.VAR_KEYWORD for p in params):
            break
    return keys


# ``T`` (the old name of ``T_K``) is still taken where ``T_K`` is, with a deprecation warning,
# but not offered in the lists of known keys.
_ELEMENT_KEYS = {kind: _element_keys(cls) for kind, cls in _ELEMENT_TYPES.items()}


class _Trees(_Places):
    """Reads a tree of nodes and builds its components."""

    def node(self, value: Any, where: str, depth: int = 0) -> CircuitComponent:
        desc = dict(self.table(value, where))
        kind = desc.pop("type", None)
        self.labels(desc, where)
        common = {k: desc.pop(k) for k in ("name", "tag", "max_I", "max_num_points") if k in desc}
        if kind in ("series", "parallel", "cell"):
            return self.group(kind, desc, common, where, depth)
        if isinstance(kind, str) and kind in _ELEMENT_TYPES:
            return self.element(kind, desc, common, where)
        self.fail(
            f"{where}.type",
            f"expected one of {sorted(['series', 'parallel', 'cell', *_ELEMENT_TYPES])}, got {kind!r}",
        )
        raise AssertionError  # unreachable

    def group(
        self, kind: str, desc: dict[str, Any], common: dict[str, Any], where: str, depth: int
    ) -> CircuitComponent:
        """A series or parallel group, or a cell (a cell group with an area), and its children."""
        children_given = desc.pop("children", None)
        if not isinstance(children_given, list) or not children_given:
            self.fail(f"{where}.children", "a group needs a non-empty list of children")
        if depth >= MAX_DEPTH:
            self.fail(f"{where}.children", f"groups nest more than {MAX_DEPTH} levels deep")
        coupled: list[int] = []
        if kind == "cell":
            children_given, coupled = self.coupling_marks(children_given, where)
        children = [
            self.node(c, f"{where}.children[{k}]", depth + 1) for k, c in enumerate(children_given)
        ]
        if kind == "cell":
            connection = desc.pop("connection", "series")
            area = desc.pop("area", 1.0)
            self.leftover(desc, where)
            diodes = [children[coupled[0]]] if coupled else None
            return self.call(
                where,
                CellGroup,
                children,
                connection,
                area=area,
                photon_coupling_diodes=diodes,
                **common,
            )
        self.leftover(desc, where)
        return self.call(where, CircuitGroup, children, kind, **common)

    def coupling_marks(self, children_given: list[Any], where: str) -> tuple[list[Any], list[int]]:
        """A cell's children without their ``photon_coupling`` marks, and the place of the one
        child marked as the cell's photon-coupling diode (none or one)."""
        children_given = list(children_given)
        coupled: list[int] = []
        for k, c in enumerate(children_given):
            if isinstance(c, Mapping) and "photon_coupling" in c:
                c = dict(c)
                flag = c.pop("photon_coupling")
                if not isinstance(flag, bool):
                    self.fail(
                        f"{where}.children[{k}].photon_coupling",
                        f"expected true or false, got {flag!r}",
                    )
                if flag and coupled:
                    self.fail(
                        f"{where}.children[{k}].photon_coupling",
                        f"a cell has one photon-coupling diode, and children[{coupled[0]}] "
                        "is marked already",
                    )
                if flag:
                    coupled.append(k)
                children_given[k] = c
        return children_given, coupled

    def element(
        self, kind: str, desc: dict[str, Any], common: dict[str, Any], where: str
    ) -> CircuitComponent:
        """An element of the kind ``kind`` from its keys, which are its constructor's."""
        if "children" in desc:
            self.fail(f"{where}.children", f"a {kind} has no children")
        known = _ELEMENT_KEYS[kind]
        for key in desc:
            if key not in known:
                shown = sorted((known - {"T"}) | {"type", *common})
                self.fail(f"{where}.{key}", f"unknown {kind} key; known: {shown}")
        return self.call(where, _ELEMENT_TYPES[kind], **desc, **common)
