"""Maps of the cells: irradiance and temperature given as one number, one value per cell, a table
of a default and numbered cells, or rows of the module seen from the front."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

import numpy as np

from ..constants import T_REF_C
from ..devices import layout
from ..temperature import check_irradiance, check_temperature_C
from .document import _Places

__all__ = []  # the reader's part; the package exports what users call

# A cell number of a map's ``cells`` table: 1-based, plain decimal digits.
_CELL_NUMBER = re.compile(r"[1-9][0-9]*")


def _check_W_per_m2(value: float, name: str) -> float:
    if not 0.0 <= value <= 20000.0:
        raise ValueError(
            f"{name} is in W/m² (1000 = one sun) and must lie in 0 ... 20000; got {value:g}"
        )
    return float(value)


# Maps of the cells: their unit checks and defaults (a CEC module's in pvlib's names and units).
_MAP_DEFAULTS = {
    "irradiance": 1.0,
    "temperature_C": T_REF_C,
    "effective_irradiance": 1000.0,
    "temp_cell": T_REF_C,
}
_MAP_CHECKS = {
    "irradiance": check_irradiance,
    "temperature_C": check_temperature_C,
    "effective_irradiance": _check_W_per_m2,
    "temp_cell": check_temperature_C,
}


class _Maps(_Places):
    """Reads the maps of a device's cells and single values in their units."""

    def irradiance_map(
        self,
        value: Any,
        count: int,
        where: str,
        what: str = "irradiance",
        lay: layout.Layout | None = None,
    ) -> Any:
        """A per-cell map of ``what`` ("irradiance" or "temperature_C"); a list of
        rows is a map of the module seen from the front (``lay``)."""
        if (
            isinstance(value, list)
            and value
            and all(isinstance(row, list) for row in value)
            and lay is not None
        ):
            if len(value) != lay.rows or any(len(row) != lay.columns for row in value):
                widths = sorted({len(row) for row in value})
                self.fail(
                    where,
                    f"a map of the module is {lay.rows} rows of {lay.columns} values (seen from the "
                    f"front, row 1 at the top); got {len(value)} rows of {widths} values",
                )
            grid = np.array(
                [
                    [self.number(v, f"{where}[{r}][{c}]", what) for c, v in enumerate(row)]
                    for r, row in enumerate(value)
                ]
            )
            return lay.to_wiring(grid, what)
        if isinstance(value, Mapping):
            desc = dict(value)
            default = desc.pop("default", _MAP_DEFAULTS[what])
            self.number(default, f"{where}.default", what)
            cells = self.table(desc.pop("cells", {}), f"{where}.cells")
            if desc:
                self.fail(
                    f"{where}.{next(iter(desc))}", "unknown key; expected 'default' and 'cells'"
                )
            arr = np.full(count, float(default))
            given: dict[int, Any] = {}
            for key, v in cells.items():
                # Keys of JSON and TOML are text; a Python caller may use whole numbers.
                if isinstance(key, int) and not isinstance(key, bool):
                    k = key
                elif isinstance(key, str) and _CELL_NUMBER.fullmatch(key):
                    k = int(key)
                else:
                    self.fail(
                        f"{where}.cells.{key}",
                        f"a cell number is written as digits alone, 1 to {count} "
                        f'(such as "6": no sign, spaces, underscores or leading zeros), got {key!r}',
                    )
                if not 1 <= k <= count:
                    self.fail(f"{where}.cells.{key}", f"cell number out of range 1..{count}")
                if k in given:
                    self.fail(
                        f"{where}.cells.{key}", f"cell {k} is given twice (also as {given[k]!r})"
                    )
                given[k] = key
                arr[k - 1] = self.number(v, f"{where}.cells.{key}", what)
            return arr
        if isinstance(value, list):
            if len(value) != count:
                self.fail(where, f"expected {count} values (one per cell), got {len(value)}")
            return np.array([self.number(v, f"{where}[{k}]", what) for k, v in enumerate(value)])
        return self.number(value, where, what)

    def number(self, value: Any, where: str, what: str = "irradiance") -> float:
        """An irradiance (suns) or a temperature_C (°C), checked for its unit's range."""
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(where, f"expected a number, got {type(value).__name__} {value!r}")
        if not self.finite(value):
            self.fail(where, f"expected a finite number, got {value!r}")
        try:
            return _MAP_CHECKS[what](value, what)
        except ValueError as exc:
            self.fail(where, str(exc))
        raise AssertionError  # unreachable

    def module_values(self, value: Any, count: int, where: str) -> Any:
        """``bypass_temperature_C``: one number, or a list of one per substring."""
        if isinstance(value, list):
            if len(value) != count:
                self.fail(where, f"expected {count} values (one per substring), got {len(value)}")
            return [self.number(v, f"{where}[{k}]", "temperature_C") for k, v in enumerate(value)]
        return self.number(value, where, "temperature_C")
