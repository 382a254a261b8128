"""Old address of :mod:`Orrelum.devices.layout`: the same module."""

import sys

from .devices import layout as _moved

sys.modules[__name__] = _moved
