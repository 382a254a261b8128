"""Modules: their substrings, cells, maps, mismatch and bypass diodes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .. import devices
from ..components import CircuitComponent
from .cells import _TANDEM_DETAILED, _Cells
from .layouts import _Layouts

__all__ = []  # the reader's part; the package exports what users call


def _whole(value: Any, default: int) -> int | None:
    """A count as the builders will accept it, or None (the builders then report the mistake)."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return value


class _Modules(_Cells, _Layouts):
    """Reads a module's description and builds it; also counts its cells ahead of a build."""

    @staticmethod
    def module_cells(desc: Mapping[str, Any]) -> int | None:
        """The number of cells a module's description asks for, counted before anything is built
        (None where a count is no whole number: the builder then says what is wrong)."""
        cps = desc.get("cells_per_substring")
        if isinstance(cps, list):
            counts = [_whole(c, 0) for c in cps]
            if any(c is None for c in counts):
                return None
            total = sum(counts)  # type: ignore[arg-type]
        else:
            one = _whole(cps, 20)
            subs = _whole(desc.get("substrings"), 3)
            if one is None or subs is None:
                return None
            total = one * subs
        return total * (2 if desc.get("half_cut") is True else 1)

    def substring_counts(
        self, desc: Mapping[str, Any], where: str, default: int
    ) -> tuple[int, ...]:
        """A module's ``cells_per_substring`` (one count, or a list of one per substring) and
        ``substrings`` as one count per substring."""
        cps = desc.get("cells_per_substring", default)
        subs = desc.get("substrings")
        if subs is not None and (isinstance(subs, bool) or not isinstance(subs, int) or subs < 1):
            self.fail(f"{where}.substrings", f"expected a whole number of at least 1, got {subs!r}")
        if isinstance(cps, list):
            for k, v in enumerate(cps):
                if isinstance(v, bool) or not isinstance(v, int) or v < 1:
                    self.fail(
                        f"{where}.cells_per_substring[{k}]",
                        f"expected a whole number of at least 1, got {v!r}",
                    )
            if not cps or (subs is not None and subs != len(cps)):
                self.fail(
                    f"{where}.cells_per_substring",
                    f"gives {len(cps)} substrings' counts but substrings = {subs}; leave substrings out "
                    "with one count per substring",
                )
            return tuple(cps)
        if isinstance(cps, bool) or not isinstance(cps, int) or cps < 1:
            self.fail(
                f"{where}.cells_per_substring",
                f"expected a whole number of at least 1, or a list of one per substring, got {cps!r}",
            )
        return (cps,) * (3 if subs is None else subs)

    def module(
        self, desc: dict[str, Any], where: str, places: Mapping[str, str] | None = None
    ) -> CircuitComponent:
        """A module; ``places`` names where a string's or an array's per-module maps came from."""
        desc = dict(desc)
        places = places or {}
        params = self.cell_params(desc.pop("cell", None), f"{where}.cell")
        counts = self.substring_counts(desc, where, 20)
        subs = len(counts)
        half = desc.get("half_cut", False)
        if not isinstance(half, bool):
            self.fail(f"{where}.half_cut", f"expected true or false, got {half!r}")
        self.labels(desc, where)
        self.flag(desc, "detailed", where)
        if "detailed" in desc and isinstance(params, devices.TandemParameters):
            self.fail(f"{where}.detailed", _TANDEM_DETAILED)
        seed = desc.get("seed")
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or seed < 0):
            self.fail(f"{where}.seed", f"expected a whole number of at least 0, got {seed!r}")
        count = sum(counts) * (2 if half else 1)
        self.check_size(where, count)
        if desc.get("mismatch") is not None:
            self.table(desc["mismatch"], f"{where}.mismatch")
        lay = self.layout(desc.pop("layout", None), counts, half, f"{where}.layout")
        desc["layout"] = lay
        for what in ("irradiance", "temperature_C"):
            if what in desc:
                desc[what] = self.irradiance_map(
                    desc[what], count, places.get(what, f"{where}.{what}"), what, lay
                )
        if "bypass_temperature_C" in desc:
            desc["bypass_temperature_C"] = self.module_values(
                desc["bypass_temperature_C"], subs, f"{where}.bypass_temperature_C"
            )
        allowed = {
            "cells_per_substring",
            "substrings",
            "half_cut",
            "irradiance",
            "temperature_C",
            "mismatch",
            "mismatch_distribution",
            "seed",
            "bypass",
            "bypass_temperature_C",
            "name",
            "detailed",
            "layout",
        }
        for key in desc:
            if key not in allowed:
                self.fail(
                    f"{where}.{key}",
                    f"unknown module key; known: {sorted(allowed | {'cell', 'kind'})}",
                )
        return self.call(where, devices.module, params, **desc)
