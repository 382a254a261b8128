"""Distance from sample points to a piecewise-linear IV curve."""

from __future__ import annotations

import numpy as np


def distance_to_curve(
    px: np.ndarray, py: np.ndarray, cx: np.ndarray, cy: np.ndarray, *, chunk: int = 256
) -> np.ndarray:
    """Euclidean distance from each point (px[k], py[k]) to the nearest point
    of the polyline through (cx, cy), end points included, ends not extended.

    Both sets must already be in the units in which distance is meant (for IV
    curves: V/Voc and I/Isc).
    """
    px = np.asarray(px, dtype=np.float64)
    py = np.asarray(py, dtype=np.float64)
    cx = np.asarray(cx, dtype=np.float64)
    cy = np.asarray(cy, dtype=np.float64)
    if cx.size == 1:
        return np.hypot(px - cx[0], py - cy[0])
    ax, ay = cx[:-1], cy[:-1]
    dx, dy = np.diff(cx), np.diff(cy)
    len2 = dx * dx + dy * dy
    safe = np.where(len2 > 0.0, len2, 1.0)
    out = np.empty(px.size)
    for start in range(0, px.size, chunk):
        qx = px[start : start + chunk, None]
        qy = py[start : start + chunk, None]
        # Parameter of the foot of the perpendicular on each segment, clamped to it.
        t = np.where(len2 > 0.0, ((qx - ax) * dx + (qy - ay) * dy) / safe, 0.0)
        t = np.clip(t, 0.0, 1.0)
        out[start : start + chunk] = np.hypot(qx - (ax + t * dx), qy - (ay + t * dy)).min(axis=1)
    return out
