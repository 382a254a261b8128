"""Walking a hierarchy: every cell of a tree (cell strings' cells as views), and a readable
path from the root to a component."""

from __future__ import annotations

from typing import Any

from .base import CircuitComponent
from .cell_element import CellElement
from .cell_string import CellString, CellView
from .groups import CellGroup

__all__ = ["cells", "path_of"]


def cells(root: CircuitComponent) -> list[Any]:
    """Every cell of the hierarchy (components tagged "cell", cell groups and cell
    elements, and a :class:`CellView` for each cell of a :class:`CellString`), in
    the order of the tree."""
    out: list[Any] = []
    for c in root.walk():
        if isinstance(c, CellString):
            out.extend(c.cell_views())
        elif c.tag == "cell" or (c.tag is None and isinstance(c, (CellGroup, CellElement))):
            out.append(c)
    return out


def _path_parts(component: CircuitComponent, root: CircuitComponent) -> list[str]:
    parts = []
    node = component
    while node is not None and node is not root:
        parent = node.parent
        if node.name:
            parts.append(node.name)
        elif isinstance(node, CellView):
            parts.append(f"cell[{node.index}]")
        elif parent is not None:
            parts.append(f"{node.kind}[{parent.subgroups.index(node)}]")
        else:
            parts.append(node.kind)
        node = parent
    return list(reversed(parts)) or [root.name or root.kind]


def path_of(component: CircuitComponent, root: CircuitComponent) -> str:
    """A readable path from ``root`` to ``component`` (names, or indices)."""
    return "/".join(_path_parts(component, root))
