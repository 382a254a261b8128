"""Photon coupling: the current that light from its neighbour generates in each subgroup of a
series group, read off the emitting diode's curve at the present operating points."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from ..constants import CELL_GROUP

if TYPE_CHECKING:
    from .base import CircuitComponent

__all__ = ["coupled_currents"]


def coupled_currents(group: CircuitComponent) -> list[float] | None:
    """Photon-coupled current received by each subgroup of a series ``group``
    at the present operating points, or None when no subgroup receives any.

    Subgroup i receives the light of subgroup i+1 when that one is a cell group
    listing a photon-coupling diode: the diode's current at subgroup i+1's
    voltage (straight line between its samples and along its end segments
    beyond them), times subgroup i+1's ``area`` (None counts as 1.0). This is
    the shift by which the core looks up subgroup i's curve, in the units of
    the group's currents per unit of the group's area.
    """
    if getattr(group, "connection", None) != "series":
        return None
    kids = list(getattr(group, "subgroups", None) or ())
    shares = [0.0] * len(kids)
    found = False
    for k in range(len(kids) - 1):
        emitter = kids[k + 1]
        if getattr(emitter, "_type_number", None) != CELL_GROUP:
            continue
        diodes = getattr(emitter, "photon_coupling_diodes", None)
        if not diodes:
            continue
        diode = diodes[0]
        V = emitter.V
        if (
            V is None
            or diode.IV_V is None
            or len(diode.IV_V) == 0
            or emitter.IV_V is None
            or len(emitter.IV_V) == 0
        ):
            continue
        scale = 1.0 if emitter.area is None else float(emitter.area)
        shares[k] = scale * _interp_extend(V, diode.IV_V, diode.IV_I)
        found = True
    return shares if found else None


def _interp_extend(x: float, xs: np.ndarray, ys: np.ndarray) -> float:
    """Linear interpolation with straight-line extension of the end segments (also the custom
    element's voltage at a current)."""
    n = len(xs)
    if n == 1:
        return float(ys[0])
    if x <= xs[0]:
        k = 0
    elif x >= xs[-1]:
        k = n - 2
    else:
        k = int(np.searchsorted(xs, x, side="right")) - 1
        k = min(max(k, 0), n - 2)
    dx = xs[k + 1] - xs[k]
    if dx == 0:
        return float(ys[k])
    return float(ys[k] + (ys[k + 1] - ys[k]) * (x - xs[k]) / dx)
