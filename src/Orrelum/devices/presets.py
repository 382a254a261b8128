"""Cell presets by name: the parameter sets circuit files and builders accept as text."""

from __future__ import annotations

from typing import Any

from .parameters import PERC, TOPCON, CellParameters
from .tandem import PEROVSKITE_SILICON, TandemParameters

#: Cell presets by the names circuit files give them (upper or lower case).
CELL_PRESETS: dict[str, CellParameters | TandemParameters] = {
    "PERC": PERC,
    "TOPCON": TOPCON,
    "TANDEM": PEROVSKITE_SILICON,
}


def _preset(value: Any, builder: str, accepted: str, *, tandem: bool = True) -> Any:
    """A preset's parameters for its name; any other text is a TypeError naming what is accepted."""
    names = [k for k in CELL_PRESETS if tandem or k != "TANDEM"]
    if isinstance(value, str):
        if value.upper() in names:
            return CELL_PRESETS[value.upper()]
        raise TypeError(
            f"{builder}: unknown cell preset {value!r}; give one of {', '.join(map(repr, names))} "
            f"or {accepted}"
        )
    return value


def preset_name(params: Any) -> str | None:
    """The name of the preset ``params`` is (the very parameter set), or None."""
    return next((name for name, preset in CELL_PRESETS.items() if preset is params), None)


__all__ = [
    "CELL_PRESETS",
    "preset_name",
]
