"""Old address of :mod:`Orrelum.cli.sweep`: the same module."""

import sys

__all__ = []  # the names are the moved module's own, once it has replaced this one

from .cli import sweep as _moved

sys.modules[__name__] = _moved
