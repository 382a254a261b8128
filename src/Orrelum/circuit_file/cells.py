"""Cell descriptions: a preset's name, a table of single-junction cell parameters, or a tandem's
top and bottom cells; and a device of one cell."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import fields
from typing import Any

from .. import devices
from ..components import CircuitComponent
from ..constants import T_REF_C
from ..devices.parameters import _RETIRED_T
from .maps import _Maps

__all__ = []  # the reader's part; the package exports what users call

_CELL_PRESETS = devices.CELL_PRESETS  # the names the builders take too
_TANDEM_KEYS = {"top", "bottom", "coupling"}
_TANDEM_DETAILED = (
    "a tandem cell is always built as a tree of elements: detailed applies to single-junction "
    "cells only"
)


class _Cells(_Maps):
    """Reads the cell parameters of a device and builds a single cell."""

    def cell_params(
        self, value: Any, where: str
    ) -> devices.CellParameters | devices.TandemParameters:
        if value is None:
            return devices.PERC
        if isinstance(value, str):
            if value.upper() not in _CELL_PRESETS:
                self.fail(
                    where,
                    f"unknown cell preset {value!r}; choose from {sorted(_CELL_PRESETS)} or give a table",
                )
            return _CELL_PRESETS[value.upper()]
        desc = dict(self.table(value, where))
        base = devices.PERC
        explicit = "preset" in desc
        if explicit:
            base = self.cell_params(desc.pop("preset"), f"{where}.preset")
        if isinstance(base, devices.TandemParameters) or _TANDEM_KEYS & set(desc):
            if explicit and not isinstance(base, devices.TandemParameters):
                self.fail(
                    f"{where}.preset",
                    'a tandem cell\'s preset is "TANDEM"; give its bottom cell as bottom = ...',
                )
            return self.tandem_params(desc, base, where)
        return self.single_params(desc, base, where)

    def tandem_params(
        self, desc: dict[str, Any], base: Any, where: str
    ) -> devices.TandemParameters:
        """A tandem: ``top`` (a table of TopCellParameters fields), ``bottom`` (a cell preset or
        table) and ``coupling``, each replacing the default tandem's."""
        if not isinstance(base, devices.TandemParameters):
            base = devices.PEROVSKITE_SILICON
        for key in desc:
            if key not in _TANDEM_KEYS:
                self.fail(
                    f"{where}.{key}",
                    f"unknown tandem cell key; known: {sorted(_TANDEM_KEYS | {'preset'})}",
                )
        top = base.top
        if "top" in desc:
            top_desc = dict(self.table(desc["top"], f"{where}.top"))
            known = {f.name for f in fields(devices.TopCellParameters)}
            for key, v in top_desc.items():
                if key not in known:
                    self.fail(
                        f"{where}.top.{key}", f"unknown top cell parameter; known: {sorted(known)}"
                    )
                if isinstance(v, bool) or not isinstance(v, (int, float)):
                    self.fail(
                        f"{where}.top.{key}", f"expected a number, got {type(v).__name__} {v!r}"
                    )
            top = top.replace(**top_desc)
        bottom = base.bottom
        if "bottom" in desc:
            value = desc["bottom"]
            if isinstance(value, Mapping):
                value = dict(value)
                preset = value.pop("preset", None)
                start = (
                    base.bottom
                    if preset is None
                    else self.cell_params(preset, f"{where}.bottom.preset")
                )
                if isinstance(start, devices.CellParameters):
                    bottom = self.single_params(value, start, f"{where}.bottom")
                else:
                    bottom = start
            else:
                bottom = self.cell_params(value, f"{where}.bottom")
            if not isinstance(bottom, devices.CellParameters):
                self.fail(
                    f"{where}.bottom", "the bottom cell of a tandem must be a single-junction cell"
                )
        coupling = desc.get("coupling", base.coupling)
        if isinstance(coupling, bool) or not isinstance(coupling, (int, float)):
            self.fail(
                f"{where}.coupling",
                f"expected a number from 0 to 1, got {type(coupling).__name__} {coupling!r}",
            )
        return devices.TandemParameters(top=top, bottom=bottom, coupling=float(coupling))

    def single_params(self, desc: dict[str, Any], base: Any, where: str) -> devices.CellParameters:
        known = {f.name for f in fields(devices.CellParameters)}
        for key, v in desc.items():
            if key == "T":
                self.fail(f"{where}.{key}", _RETIRED_T)
            if key not in known:
                self.fail(f"{where}.{key}", f"unknown cell parameter; known: {sorted(known)}")
            if key == "base_type":
                if v not in ("p", "n"):
                    self.fail(f"{where}.{key}", f"expected 'p' or 'n', got {v!r}")
            elif key == "breakdown":
                if v not in ("exponential", "bishop"):
                    self.fail(f"{where}.{key}", f"expected 'exponential' or 'bishop', got {v!r}")
            elif isinstance(v, bool) or not isinstance(v, (int, float)):
                self.fail(f"{where}.{key}", f"expected a number, got {type(v).__name__} {v!r}")
        return self.call(where, base.replace, **desc)

    def cell(self, desc: dict[str, Any], where: str) -> CircuitComponent:
        params = self.cell_params(desc.pop("cell", None), f"{where}.cell")
        irradiance = desc.pop("irradiance", 1.0)
        temperature = desc.pop("temperature_C", T_REF_C)
        self.labels(desc, where)
        name = desc.pop("name", None)
        self.number(irradiance, f"{where}.irradiance")
        self.number(temperature, f"{where}.temperature_C", "temperature_C")
        if isinstance(params, devices.TandemParameters):
            if "detailed" in desc:
                self.fail(f"{where}.detailed", _TANDEM_DETAILED)
            self.leftover(desc, where)
            return self.call(
                where,
                devices.tandem_cell,
                params.top,
                params.bottom,
                coupling=params.coupling,
                irradiance=irradiance,
                temperature_C=temperature,
                name=name,
            )
        self.flag(desc, "detailed", where)
        return self.call(
            where,
            devices.solar_cell,
            params,
            irradiance=irradiance,
            temperature_C=temperature,
            name=name,
            **desc,
        )
