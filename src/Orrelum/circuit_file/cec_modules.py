"""Modules from pvlib's CEC table: a record by name or by its values, with the maps in pvlib's
names and units."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .. import devices
from ..components import CircuitComponent
from .modules import _Modules

__all__ = []  # the reader's part; the package exports what users call


class _CecModules(_Modules):
    """Reads a CEC module's description and builds it."""

    def cec_module(self, desc: dict[str, Any], where: str) -> CircuitComponent:
        """A module from pvlib's CEC table (``record``: a name in the table, or a table of its values)."""
        from ..devices import single_diode

        desc = dict(desc)
        rec = desc.pop("record", None)
        try:
            pvlib = single_diode._pvlib()
        except ImportError as exc:
            self.fail(where, str(exc))
        if isinstance(rec, str):
            table = pvlib.pvsystem.retrieve_sam("CECMod")
            if rec not in table.columns:
                self.fail(
                    f"{where}.record",
                    f"no module {rec!r} in pvlib's CEC table "
                    "(the names of pvlib.pvsystem.retrieve_sam('CECMod'))",
                )
            record: Any = table[rec]
        elif isinstance(rec, Mapping):
            record = dict(rec)
        else:
            self.fail(
                f"{where}.record",
                "expected the name of a module in pvlib's CEC table, or a table of its values",
            )
        try:
            Ns = int(single_diode.cec_parameters(record)["N_s"])
        except (KeyError, ValueError) as exc:
            self.fail(f"{where}.record", exc.args[0] if exc.args else str(exc))
        subs = desc.get("substrings", 3)
        half = desc.get("half_cut", False)
        if isinstance(subs, bool) or not isinstance(subs, int) or subs < 1:
            self.fail(f"{where}.substrings", f"expected a whole number of at least 1, got {subs!r}")
        counts = self.substring_counts(desc, where, Ns // subs)
        subs = len(counts)
        self.flag(desc, "half_cut", where)
        self.flag(desc, "bypass", where)
        self.flag(desc, "detailed", where)
        count = sum(counts) * (2 if half else 1)
        self.check_size(where, count)
        lay = self.layout(desc.pop("layout", None), counts, half, f"{where}.layout")
        desc["layout"] = lay
        for what in ("effective_irradiance", "temp_cell"):
            if what in desc:
                desc[what] = self.irradiance_map(desc[what], count, f"{where}.{what}", what, lay)
        if "bypass_temperature_C" in desc:
            desc["bypass_temperature_C"] = self.module_values(
                desc["bypass_temperature_C"], subs, f"{where}.bypass_temperature_C"
            )
        allowed = {
            "effective_irradiance", "temp_cell", "cells_per_substring", "substrings", "half_cut", "layout",
            "bypass", "bypass_temperature_C", "name", "detailed",
        }  # fmt: skip
        for key in desc:
            if key not in allowed:
                self.fail(
                    f"{where}.{key}",
                    f"unknown key of a CEC module; known: {sorted(allowed | {'record', 'kind'})}",
                )
        return self.call(where, devices.module_from_cec, record, **desc)
