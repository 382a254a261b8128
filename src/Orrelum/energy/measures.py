"""What an energy step reads off its solved circuit, on the worker."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

__all__ = [
    "module_powers",
    "modules_of",
    "step_measures",
]


def modules_of(root: Any) -> list[Any]:
    """The outermost groups tagged "module" below and including ``root``."""
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node.tag == "module":
            found.append(node)
            continue
        stack.extend(reversed(list(node.children)))
    return found


def module_powers(root: Any) -> tuple[float, ...]:
    """Each module's own maximum power (W) from its curve of the pass; the
    root stands for the one module of a circuit without any."""
    from .. import simulation

    out = []
    for mod in modules_of(root) or [root]:
        try:
            out.append(float(simulation.curve_of(mod).figures_of_merit().Pmp))
        except ValueError:  # a dark module generates nothing
            out.append(0.0)
    return tuple(out)


def step_measures(root: Any) -> dict[str, Any]:
    """What an energy step reads off its circuit on the worker: each module's own maximum
    power (``modules_W``, see :func:`module_powers`), the mean and the highest cell
    temperature (°C) and the brightest cell's irradiance (suns) over the cells that record
    them (None when none does)."""
    from ..components import CellString

    temps = []
    light = []
    stack = [root]
    while stack:
        node = stack.pop()
        if isinstance(node, CellString):
            # A string's cells are rows of arrays, not nodes: read their conditions whole.
            g, t = node.records.conditions(node.n_cells)
            temps.extend(float(x) for x in t[np.isfinite(t)])
            light.extend(float(x) for x in g[np.isfinite(g)])
            continue
        if getattr(node, "kind", None) == "cell":
            t = getattr(node, "temperature_C", None)
            g = getattr(node, "irradiance", None)
            if isinstance(t, (int, float)) and math.isfinite(t):
                temps.append(float(t))
            if isinstance(g, (int, float)) and math.isfinite(g):
                light.append(float(g))
            continue
        stack.extend(node.children)
    return {
        "modules_W": list(module_powers(root)),
        "cell_T_mean_C": float(np.mean(temps)) if temps else None,
        "cell_T_max_C": max(temps) if temps else None,
        "cell_G_max": max(light) if light else None,
    }
