"""Old address of :mod:`Orrelum.devices.layout`: the same module."""

import sys

from .devices import layout as _moved

sys.modules[__name__] = _moved
# The names live in the module that replaced this one in sys.modules.
__all__ = [  # noqa: F822
    "FORMATS", "CellPlace", "Layout", "custom", "per_cell", "resolve", "serpentine",  # noqa: F822
    "standard", "substring_counts",  # noqa: F822
]  # fmt: skip
