"""Old address of :mod:`Orrelum.devices.layout`: the same module."""

import sys

from .devices import layout as _moved

sys.modules[__name__] = _moved
__all__ = [
    "FORMATS",
    "CellPlace",
    "Layout",
    "custom",
    "per_cell",
    "resolve",
    "serpentine",
    "standard",
    "substring_counts",
]
