"""Strings of modules and arrays of strings: their counts, and the maps and seeds that each member
takes from the level above."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .. import devices
from ..components import CircuitComponent
from ..devices.modules import _members
from .modules import _Modules, _whole

__all__ = []  # the reader's part; the package exports what users call


class _Members(_Modules):
    """Reads strings and arrays and builds them, member by member."""

    def string(
        self, desc: dict[str, Any], where: str, places: Mapping[str, str] | None = None
    ) -> CircuitComponent:
        """A string; ``places`` names where an array's per-string entries came from."""
        desc = dict(desc)
        places = places or {}
        count = desc.pop("modules", 10)
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            self.fail(f"{where}.modules", f"expected a whole number of at least 1, got {count!r}")
        module_table = dict(self.table(desc.pop("module", {}), f"{where}.module"))
        per_module = self.module_cells(module_table)
        self.check_size(where, None if per_module is None else count * per_module)
        per_module = {what: desc.pop(what, None) for what in ("irradiance", "temperature_C")}
        self.labels(desc, where)
        name = desc.pop("name", "string")
        seed = desc.pop("seed", 0)
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or seed < 0):
            self.fail(f"{where}.seed", f"expected a whole number of at least 0, got {seed!r}")
        if desc:
            self.fail(
                f"{where}.{next(iter(desc))}",
                "unknown string key; known: irradiance, module, modules, name, seed, temperature_C",
            )
        for what, maps in per_module.items():
            if maps is not None and not isinstance(maps, list):
                maps = per_module[what] = [maps] * count
            if maps is not None and len(maps) != count:
                self.fail(
                    places.get(what, f"{where}.{what}"),
                    f"expected {count} module entries, got {len(maps)}",
                )
        mods = []
        for m, member in enumerate(_members("module", count, seed, **per_module)):
            ms = self.member_table(module_table, member)
            module_places = {what: f"{places.get(what, f'{where}.{what}')}[{m}]" for what in member}
            mods.append(self.module(ms, f"{where}.module", module_places))
        return self.call(where, devices.string, mods, name=name)

    def array(self, desc: dict[str, Any], where: str) -> CircuitComponent:
        desc = dict(desc)
        count = desc.pop("strings", 4)
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            self.fail(f"{where}.strings", f"expected a whole number of at least 1, got {count!r}")
        string_table = dict(self.table(desc.pop("string", {}), f"{where}.string"))
        modules = _whole(string_table.get("modules"), 10)
        module_table = string_table.get("module", {})
        per_module = self.module_cells(module_table) if isinstance(module_table, Mapping) else None
        if modules is not None and per_module is not None:
            self.check_size(where, count * modules * per_module)
        per_string = {what: desc.pop(what, None) for what in ("irradiance", "temperature_C")}
        self.labels(desc, where)
        name = desc.pop("name", "array")
        if desc:
            self.fail(
                f"{where}.{next(iter(desc))}",
                "unknown array key; known: irradiance, name, string, strings, temperature_C",
            )
        for what, maps in per_string.items():
            if maps is not None and not isinstance(maps, (list, Mapping)):
                maps = per_string[what] = [maps] * count
            if maps is not None and (not isinstance(maps, list) or len(maps) != count):
                self.fail(f"{where}.{what}", f"expected a list of {count} string entries")
        strs = []
        for s, member in enumerate(_members("string", count, 0, **per_string)):
            ss = self.member_table(string_table, member)
            string_places = {what: f"{where}.{what}[{s}]" for what in member}
            strs.append(self.string(ss, f"{where}.string", string_places))
        return self.call(where, devices.array, strs, name=name)

    @staticmethod
    def member_table(table: Mapping[str, Any], member: dict[str, Any]) -> dict[str, Any]:
        """The description of one module of a string (or string of an array): the file's table,
        with the builder's name and seed for this member unless the table gives its own, and
        this member's entries of the maps given one level up (``member`` keeps only those)."""
        out = dict(table)
        out.setdefault("name", member.pop("name"))
        out.setdefault("seed", member.pop("seed"))
        out.update(member)
        return out
