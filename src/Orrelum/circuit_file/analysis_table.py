"""The analysis table: the operating point and options a file gives the command line."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .document import _Places

__all__ = []  # the reader's part; the package exports what users call


class _AnalysisTable(_Places):
    """Reads the analysis table."""

    def analysis(self, value: Any, where: str) -> dict[str, Any]:
        desc = dict(self.table(value, where))
        out: dict[str, Any] = {}
        if "operating_point" in desc:
            op = desc.pop("operating_point")
            if op == "mpp":
                out["operating_point"] = "mpp"
            elif isinstance(op, Mapping) and len(op) == 1 and next(iter(op)) in ("V", "I"):
                key, v = next(iter(op.items()))
                if isinstance(v, bool) or not isinstance(v, (int, float)) or not self.finite(v):
                    self.fail(
                        f"{where}.operating_point.{key}", f"expected a finite number, got {v!r}"
                    )
                out["operating_point"] = (key, float(v))
            else:
                self.fail(
                    f"{where}.operating_point", 'expected "mpp" or a table with one of V or I'
                )
        for key in ("refine", "uncertainty"):
            if key in desc:
                v = desc.pop(key)
                if not isinstance(v, bool):
                    self.fail(f"{where}.{key}", f"expected true or false, got {v!r}")
                out[key] = v
        self.leftover(desc, where)
        return out
