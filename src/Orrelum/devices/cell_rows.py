"""Cells as the rows of a cell string: the rows of a module's cells on whole arrays, and the
records that show each row as a cell (its name, place and parameters).
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from ..components import CellRecords, check_cell_rows
from ..temperature import check_irradiance, check_temperature_C
from .laws import _law_rows
from .parameters import _NUMERIC_FIELDS, BREAKDOWN_POINTS, CELL_MAX_I, CellParameters
from .single_diode import SingleDiodeCell
from .single_diode import single_diode_cell as _single_diode_cell


class _ChainCells(CellRecords):
    """The cells of one chain of a module (a substring, or half of one) as arrays shared with
    the module: what a cell view shows of them is worked out when asked."""

    __slots__ = ("label", "lay", "bypass", "k0", "n", "base", "draws", "plist", "irr", "temps")

    def __init__(self, label: str, lay: Any, bypass: bool, k0: int, base: Any,
                 draws: Mapping[str, np.ndarray], plist: Sequence[Any] | None,
                 irr: np.ndarray, temps: np.ndarray) -> None:  # fmt: skip
        self.label, self.lay, self.bypass, self.k0 = label, lay, bypass, k0
        self.base, self.draws, self.plist = base, draws, plist
        self.irr, self.temps = irr, temps
        self.n = 0  # set by the string that holds them

    def identity(self) -> tuple:
        """What these records are, for a sweep's identical cases: the string's own slice of
        every array, and its distinct parameter sets. Single-diode cells are left to the rows,
        the light and the temperature, which hold all they are made from."""
        k0, k1 = self.k0, self.k0 + self.n
        distinct: tuple = ()
        if self.plist is not None and not isinstance(self.plist[k0], SingleDiodeCell):
            seen: dict[int, Any] = {}
            order = [seen.setdefault(id(p), (len(seen), p))[0] for p in self.plist[k0:k1]]
            distinct = (tuple(p for _, p in seen.values()), tuple(order))
        draws = tuple((key, v[k0:k1].tobytes()) for key, v in sorted(self.draws.items()))
        return (self.label, k0, self.n, self.bypass, self.lay, self.base, draws, distinct,
                self.irr[k0:k1].tobytes(), self.temps[k0:k1].tobytes())  # fmt: skip

    def name(self, index: int) -> str:
        return f"{self.label}{index + 1}"

    def place(self, index: int) -> Any:
        return self.lay.place(self.k0 + index, bypass=self.bypass)

    def params(self, index: int) -> Any:
        k = self.k0 + index
        if self.plist is not None:
            return self.plist[k]
        if not self.draws:
            return self.base
        return self.base.replace(**{key: float(v[k]) for key, v in self.draws.items()})

    def irradiance(self, index: int) -> float:
        return float(self.irr[self.k0 + index])

    def temperature_C(self, index: int) -> float:
        return float(self.temps[self.k0 + index])

    def conditions(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        k0, k1 = self.k0, self.k0 + count
        return self.irr[k0:k1], self.temps[k0:k1]

    def relit_row(self, index: int, irradiance: float, temperature_C: float) -> np.ndarray:
        p = self.params(index)
        if isinstance(p, SingleDiodeCell):
            raise ValueError(
                f"cell {self.name(index)!r}: cells from single-diode parameters carry their light "
                "and temperature already (pvlib's calcparams_* applied them); build the module anew "
                "for other conditions"
            )
        owner = f"cell {self.name(index)!r}"
        irradiance = check_irradiance(irradiance, "irradiance", owner)
        temperature_C = check_temperature_C(temperature_C, "temperature_C", owner)
        values = {key: getattr(p, key) for key in _NUMERIC_FIELDS}
        row = _law_rows(values, np.array([p.breakdown == "bishop"]), np.array([temperature_C]),
                        np.array([irradiance]), lambda _: owner)[0]  # fmt: skip
        self.irr[self.k0 + index] = irradiance
        self.temps[self.k0 + index] = temperature_C
        return row


def parameter_rows(
    base: CellParameters | None,
    draws: Mapping[str, np.ndarray],
    params: Sequence[CellParameters] | None,
    irr: np.ndarray,
    temps: np.ndarray,
    describe: Callable[[int], str],
) -> np.ndarray | None:
    """The rows of a module's two-diode cells in wiring order, from one parameter set per cell
    (``params``) or one for all (``base``) with its mismatch ``draws``; None where the cells
    cannot be rows (an intrinsic-silicon base needs the tree). Errors name the cell."""
    n = len(np.reshape(irr, -1))
    if params is not None:
        values = {key: np.array([getattr(p, key) for p in params]) for key in _NUMERIC_FIELDS}
        breakdowns = [p.breakdown for p in params]
    else:
        assert base is not None
        values = {key: draws.get(key, getattr(base, key)) for key in _NUMERIC_FIELDS}
        breakdowns = [base.breakdown]
    if np.any(np.asarray(values["base_thickness"]) > 0.0):
        return None
    for k, b in enumerate(breakdowns):
        if b not in ("exponential", "bishop"):
            raise ValueError(
                f"{describe(k)}: breakdown must be 'exponential' or 'bishop', got {b!r}"
            )
    bishop = np.array([b == "bishop" for b in breakdowns])
    temps_arr = np.asarray(temps, dtype=np.float64).reshape(-1)
    irr_arr = np.asarray(irr, dtype=np.float64).reshape(-1)
    if (
        params is None
        and not draws
        and (temps_arr == temps_arr[0]).all()
        and (irr_arr == irr_arr[0]).all()
    ):
        # Every cell alike (a uniform module): one row, repeated; a plant's modules share it.
        try:
            one = _uniform_row(base, float(temps_arr[0]), float(irr_arr[0]))
        except (ValueError, TypeError):  # said again, naming the cell
            _law_rows(values, bishop[:1], temps_arr[:1], irr_arr[:1], describe)
            raise
        rows = np.repeat(one[None, :], n, axis=0)
    else:
        rows = _law_rows(values, np.broadcast_to(bishop, (n,)), temps_arr, irr_arr, describe)
    return check_cell_rows(rows, describe)


def single_diode_rows(params: Sequence[SingleDiodeCell], n: int) -> np.ndarray:
    """The rows of ``n`` single-diode cells: each distinct cell (module_from_cec gives one for
    all) made once as a checked cell element, its block repeated."""
    index_of: dict[int, int] = {}
    blocks: list[bytes] = []
    order = np.empty(n, dtype=np.intp)
    for k, c in enumerate(params):
        j = index_of.get(id(c))
        if j is None:
            one = _single_diode_cell(c, max_J=CELL_MAX_I, breakdown_points=BREAKDOWN_POINTS)
            j = index_of[id(c)] = len(blocks)
            blocks.append(one._cell_block)
        order[k] = j
    return np.frombuffer(b"".join(blocks)).reshape(len(blocks), -1)[order]


@functools.lru_cache(maxsize=256)
def _uniform_row(p: CellParameters, temperature_C: float, irradiance: float) -> np.ndarray:
    values = {key: getattr(p, key) for key in _NUMERIC_FIELDS}
    row = _law_rows(values, np.array([p.breakdown == "bishop"]), np.array([temperature_C]),
                    np.array([irradiance]), lambda k: "cell")[0]  # fmt: skip
    row.setflags(write=False)
    return row


__all__ = [
    "parameter_rows",
    "single_diode_rows",
]
