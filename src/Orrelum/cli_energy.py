"""Old address of :mod:`Orrelum.cli.energy`: the same module."""

import sys

__all__ = []  # the names are the moved module's own, once it has replaced this one

from .cli import energy as _moved

sys.modules[__name__] = _moved
