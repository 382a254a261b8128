"""Modules, strings and arrays of cells.

A module is substrings in series; a substring is cells in series with one bypass diode across
it (for half-cut layouts: two strings of half cells in parallel across one bypass diode). A
string is modules in series and an array strings in parallel. The cells come from a
:class:`~Orrelum.devices.description.CellDescription`, whatever their kind.
"""

from __future__ import annotations

import functools
import gc
import pickle
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from ..components import CellString, CircuitComponent, CircuitGroup
from ..constants import CELSIUS_TO_KELVIN, T_REF_C
from ..temperature import check_map, check_temperature_C
from ..untrusted import check_labels
from . import copies as _copies
from . import kinds as _kinds  # noqa: F401 - registers the kinds of cell the builders take
from . import layout as _layout
from .bypass import bypass_diode
from .cell_rows import _ChainCells
from .copies import _CELL_PROTOTYPES_MAX
from .description import CellBatch, CellDescription, CellRequest, _cell_form, describe_cells
from .layout import Layout
from .parameters import PERC, CellParameters
from .presets import CELL_PRESETS, _preset
from .single_diode import SingleDiodeCell
from .tandem import TandemParameters


def _collector_paused(build: Callable[..., CircuitGroup]) -> Callable[..., CircuitGroup]:
    """Runs a builder with the cyclic garbage collector paused: a large tree is
    hundreds of thousands of small objects that all live as long as the tree,
    and the collector's full passes over them while they are made find nothing
    to free but cost more than the making. Its previous state is restored."""

    @functools.wraps(build)
    def paused(*args: Any, **kwargs: Any) -> CircuitGroup:
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            return build(*args, **kwargs)
        finally:
            if was_enabled:
                gc.enable()

    return paused


@_collector_paused
def module(  # long: docstring
    cell: CellParameters
    | TandemParameters
    | SingleDiodeCell
    | str
    | Sequence[CellParameters | SingleDiodeCell]
    | CellDescription = PERC,
    *,
    cells_per_substring: int | Sequence[int] = 20,
    substrings: int | None = None,
    half_cut: bool = False,
    irradiance: float | Sequence[float] | np.ndarray = 1.0,
    temperature_C: float | Sequence[float] | np.ndarray = T_REF_C,
    mismatch: Mapping[str, float] | None = None,
    mismatch_distribution: str = "uniform",
    seed: int | None = 0,
    bypass: bool = True,
    bypass_temperature_C: float | Sequence[float] | None = None,
    name: str | None = "module",
    layout: Any = None,
    detailed: bool | None = None,
    form: str | None = None,
) -> CircuitGroup:
    """A PV module: substrings in series, one bypass diode per substring.

    Parameters
    ----------
    cell : CellParameters, TandemParameters, SingleDiodeCell, str or list
        Parameters of a full cell, a preset's name ("PERC", "TOPCON",
        "TANDEM", as circuit files name them), or one per cell in wiring order (a
        :class:`TandemParameters` makes a module of tandem cells). With
        ``half_cut`` each half cell has half the area, and each substring is
        two parallel strings of ``cells_per_substring`` half cells. Cells from
        pvlib's single-diode parameters (:func:`cell_from_single_diode`) carry
        their irradiance and temperature already: leave ``irradiance`` and
        ``temperature_C`` out (see :func:`module_from_cec`). Any other kind
        of cell is a :class:`~Orrelum.devices.description.CellDescription`.
    cells_per_substring : int or sequence of int
        Cells in series across each bypass diode (per half for ``half_cut``):
        one count for every substring, or one per substring, e.g.
        ``(24, 48, 24)`` for the common 96-cell module whose middle diode
        protects twice as many cells.
    substrings : int, optional
        Number of substrings: 3 by default, or the number of counts given.
    irradiance : float or array
        In suns (1.0 = 1000 W/m²): one value for every cell, one per cell in
        wiring order (substring by substring; for half-cut layouts the top
        half string, then the bottom one), or a rows × columns map of the
        module seen from the front (see :mod:`Orrelum.layout`).
    temperature_C : float or array
        Cell temperatures in °C (default 25), given like ``irradiance``.
    mismatch : dict, optional
        Relative spread per cell parameter, e.g. ``{"Jsc": 0.05}``: each cell's
        value is drawn from ``mismatch_distribution`` ("uniform": ±5 %;
        "normal": 5 % standard deviation) with the generator seeded by ``seed``.
    bypass : bool
        Put a bypass diode across each substring.
    bypass_temperature_C : float or array, optional
        Temperature of the bypass diodes in °C, one value or one per substring;
        by default each diode has the mean temperature of its substring's cells.
    layout : Layout or array_like, optional
        Where the cells sit (rows × columns): by default the serpentine of
        :mod:`Orrelum.layout`; a grid of wiring indices gives a custom order.
        The module keeps it as ``module.layout`` and every cell its place
        (substring, bypass diode, row, column) as ``cell.place``.
    detailed : bool, optional
        Build every cell as a tree of elements instead of one cell element
        (see :func:`solar_cell`); ``detailed=False`` builds cell elements.
    form : str, optional
        How the cells are built (see :data:`~Orrelum.devices.description.CELL_FORMS`): "string" (the default)
        makes each chain of cells one :class:`~Orrelum.components.CellString`,
        its cells the rows of one array, computed by the core in one job and
        seen through :func:`~Orrelum.components.cells` as light views; "element"
        one :class:`~Orrelum.components.CellElement` per cell; "tree" the tree
        of elements per cell (as ``detailed=True``). Tandem cells and cells with
        an intrinsic-silicon base are built as they always were.
    """
    accepted = "CellParameters, TandemParameters, SingleDiodeCell, or a list of one per cell"
    description = describe_cells(_preset(cell, "module", accepted))
    if description is None:
        raise TypeError(
            f"module takes a preset name ({', '.join(map(repr, CELL_PRESETS))}) or {accepted}, "
            f"got {type(cell).__name__}"
        )
    form = _cell_form(form, detailed)
    key = _module_key(description, cells_per_substring, substrings, half_cut, irradiance,
                      temperature_C, mismatch, bypass, bypass_temperature_C, layout, form)  # fmt: skip
    if key is not None and key in _MODULE_PROTOTYPES:
        # A module like one built before: a copy of it under its own name.
        mod = pickle.loads(_MODULE_PROTOTYPES[key])
        mod.name = check_labels(mod.kind, name, None)[0]
        return mod
    mod = _build_module(
        description, cells_per_substring, substrings, half_cut, irradiance, temperature_C,
        mismatch, mismatch_distribution, seed, bypass, bypass_temperature_C, name, layout, form,
    )  # fmt: skip
    if key is not None:
        if len(_MODULE_PROTOTYPES) >= _CELL_PROTOTYPES_MAX:
            _MODULE_PROTOTYPES.clear()
        _MODULE_PROTOTYPES[key] = pickle.dumps(mod, protocol=pickle.HIGHEST_PROTOCOL)
    return mod


#: Modules of cell strings built before, by what they were built from (pickled: each use is a
#: copy that shares nothing with the others). A uniform plant builds one module and copies it.
_MODULE_PROTOTYPES: dict[tuple, bytes] = {}


def _module_key(description: CellDescription, cells_per_substring: Any, substrings: Any,
                half_cut: Any, irradiance: Any, temperature_C: Any, mismatch: Any, bypass: Any,
                bypass_temperature_C: Any, layout: Any, form: str) -> tuple | None:  # fmt: skip
    """What a module of alike cell strings is built from, or None where it is not that simple
    (maps, mismatch, a layout, or cells whose description gives no prototype key)."""
    if not _copies.reuse_cells or form != "string" or mismatch or layout is not None:
        return None
    cell = description.prototype_key()
    if cell is None:
        return None
    scalars = (irradiance, temperature_C, bypass_temperature_C)
    if not all(type(v) in (float, int) for v in scalars if v is not None):
        return None
    counts = cells_per_substring if type(cells_per_substring) is int else None
    if counts is None and type(cells_per_substring) is tuple:
        counts = cells_per_substring if all(type(c) is int for c in cells_per_substring) else None
    if counts is None or not (substrings is None or type(substrings) is int):
        return None
    return (cell, counts, substrings, bool(half_cut), bool(bypass), *scalars)


def _build_module(
    description: CellDescription, cells_per_substring: Any, substrings: Any, half_cut: bool,
    irradiance: Any, temperature_C: Any, mismatch: Any, mismatch_distribution: str, seed: Any,
    bypass: bool, bypass_temperature_C: Any, name: str | None, layout: Any, form: str,
) -> CircuitGroup:  # fmt: skip
    """The module: its shape and layout, its cells as the description makes them, then its
    substrings, each with its bypass branch."""
    counts = _layout.substring_counts(cells_per_substring, substrings)
    halves = 2 if half_cut else 1
    n_cells = sum(counts) * halves
    # The serpentine of a shape is made once: modules of a plant share it (it is read-only).
    lay = (
        _serpentine(counts, bool(half_cut))
        if layout is None
        else _layout.resolve(layout, counts, None, half_cut)
    )
    description.check(n_cells)
    request = CellRequest(
        n_cells, irradiance, temperature_C, lay, form, half_cut, mismatch, mismatch_distribution,
        seed, name, _cell_namer(lay, name),
    )  # fmt: skip
    irr, temps = description.conditions(request)
    bypass_temps = _bypass_temperatures(bypass_temperature_C, len(counts), name)
    batch = description.make(request, irr, temps)
    if batch.rows is not None:
        batch.irradiance = np.array(batch.irradiance, dtype=np.float64).reshape(-1)
        batch.temperature_C = np.array(batch.temperature_C, dtype=np.float64).reshape(-1)
    subs: list[CircuitComponent] = []
    k = 0
    for s, count in enumerate(counts):
        chains = [
            _chain(batch, lay, bypass, s, h, halves, k + h * count, count) for h in range(halves)
        ]
        cells_part = chains[0] if halves == 1 else CircuitGroup(chains, "parallel", name="halves")
        k += halves * count
        if not bypass:
            cells_part.name = f"substring {s + 1}"
            subs.append(cells_part)
            continue
        if bypass_temps is None:
            # The diode sits in the junction box behind its substring: it
            # takes the substring's mean temperature.
            t_bypass = float(np.mean(batch.temperature_C[k - halves * count : k]))
        else:
            t_bypass = float(bypass_temps[s])
        # The bypass must carry the current of an unshaded string with
        # margin, or the module curve is clipped at its largest current.
        diode = bypass_diode(3.0 * batch.full_cell_Isc, T_K=t_bypass + CELSIUS_TO_KELVIN)
        subs.append(CircuitGroup([cells_part, diode], "parallel", name=f"substring {s + 1}"))
    mod = CircuitGroup(subs, "series", name=name, tag="module")
    mod.n_cells = n_cells
    mod.layout = lay
    return mod


def _cell_namer(lay: Layout, module_name: str | None) -> Callable[[int], str]:
    """``describe(k)``: cell ``k`` (wiring order) by its label and place, for messages."""
    where = f" of module {module_name!r}" if module_name else ""

    def describe(k: int) -> str:
        place = lay.place(k)
        within = k - lay._starts[place.substring] - place.half * lay.counts[place.substring]
        label = f"{place.substring + 1}.{within + 1}"
        if lay.half_cut:
            label = f"{place.substring + 1}.{place.half + 1}.{within + 1}"
        return f"cell {label!r} (row {place.row}, column {place.column}){where}"

    return describe


def _bypass_temperatures(given: Any, substrings: int, name: str | None) -> np.ndarray | None:
    """The bypass diodes' temperatures (°C), one per substring, checked; None when not given."""
    if given is None:
        return None
    bypass_temps = np.asarray(given, dtype=np.float64).reshape(-1)
    if bypass_temps.size == 1:
        bypass_temps = np.full(substrings, bypass_temps[0])
    elif bypass_temps.size != substrings:
        raise ValueError(
            f"bypass_temperature_C gives {bypass_temps.size} values for {substrings} substrings"
        )
    check_map(
        bypass_temps, check_temperature_C, "bypass_temperature_C", name and f"module {name!r}"
    )
    return bypass_temps


def _chain(
    batch: CellBatch, lay: Layout, bypass: bool, s: int, h: int, halves: int, k: int, count: int
) -> CircuitComponent:
    """Cells ``k`` ... ``k + count - 1`` in series: half ``h`` of substring ``s``. Rows make one
    cell string (the module's rows were checked as a whole), other cells one group."""
    chain_name = "cells" if halves == 1 else f"half {h + 1}"
    if batch.rows is not None:
        prefix = f"cell {s + 1}." if halves == 1 else f"cell {s + 1}.{h + 1}."
        records = _ChainCells(prefix, lay, bypass, k, batch.base, batch.draws, batch.params,
                              batch.irradiance, batch.temperature_C)  # fmt: skip
        records.n = count
        return CellString(batch.rows[k : k + count], cells=records, name=chain_name, checked=True)
    chain = []
    for c in range(count):
        label = f"cell {s + 1}.{c + 1}" if halves == 1 else f"cell {s + 1}.{h + 1}.{c + 1}"
        one = batch.make(k + c, label)
        one.place = lay.place(k + c, bypass=bypass)
        chain.append(one)
    return CircuitGroup(chain, "series", name=chain_name)


@functools.lru_cache(maxsize=64)
def _serpentine(counts: tuple[int, ...], half_cut: bool) -> Any:
    lay = _layout.resolve(None, counts, None, half_cut)
    lay.grid.setflags(write=False)
    return lay


def _per_member(value: Any, count: int, what: str, part: str) -> list[Any]:
    """One entry per member (module or string) of a map: one value for all, or a list of ``count`` entries."""
    if not isinstance(value, (list, tuple)) and np.ndim(value) == 0:
        return [value] * count
    if len(value) != count:
        raise ValueError(f"{what} gives {len(value)} {part} maps for {count} {part}s")
    return list(value)


#: Seed step between the members built from one description: the modules of a string draw
#: seed, seed + 1, ...; the strings of an array seed, seed + 1000, ... (room for their modules).
_SEED_STEP = {"module": 1, "string": 1000}


def _members(
    part: str, count: int, seed: int | None, *, irradiance: Any = None, temperature_C: Any = None
) -> list[dict[str, Any]]:
    """Keyword arguments of each of ``count`` members ("module" of a string or "string" of an
    array) built from one description: its ``name`` ("module 1", ...), its ``seed`` (so that the
    members' mismatch draws differ) and, where given, its entry of ``irradiance`` and
    ``temperature_C`` (one value for all members, or one entry per member)."""
    step = _SEED_STEP[part]
    given = {
        what: _per_member(value, count, what, part)
        for what, value in (("irradiance", irradiance), ("temperature_C", temperature_C))
        if value is not None
    }
    return [
        {
            "name": f"{part} {k + 1}",
            "seed": None if seed is None else seed + step * k,
            **{what: entries[k] for what, entries in given.items()},
        }
        for k in range(count)
    ]


@_collector_paused
def string(
    modules: int | Sequence[CircuitComponent] = 10,
    *,
    irradiance: float | Sequence[Any] | None = None,
    temperature_C: float | Sequence[Any] | None = None,
    name: str | None = "string",
    **module_kwargs: Any,
) -> CircuitGroup:
    """Modules in series.

    ``modules`` is a count (every module built with ``module_kwargs``) or a
    list of ready modules. ``irradiance`` (suns) and ``temperature_C`` (°C)
    may each give one value or one per-cell map per module (a flat list in
    wiring order or a rows × columns map, as :func:`module` takes them).
    """
    if isinstance(modules, int):
        count = _count("modules", modules)
        members = _members(
            "module",
            count,
            module_kwargs.pop("seed", 0),
            irradiance=irradiance,
            temperature_C=temperature_C,
        )
        mods = [module(**member, **module_kwargs) for member in members]
    else:
        mods = list(modules)
    return CircuitGroup(mods, "series", name=name, tag="string")


@_collector_paused
def array(
    strings: int | Sequence[CircuitComponent] = 4,
    *,
    name: str | None = "array",
    **string_kwargs: Any,
) -> CircuitGroup:
    """Strings in parallel; ``strings`` is a count (each built with ``string_kwargs``) or a list.

    ``irradiance`` (suns) and ``temperature_C`` (°C) may each give one value or
    one entry per string (as :func:`string` takes them)."""
    if isinstance(strings, int):
        count = _count("strings", strings)
        members = _members(
            "string",
            count,
            string_kwargs.pop("seed", 0),
            irradiance=string_kwargs.pop("irradiance", None),
            temperature_C=string_kwargs.pop("temperature_C", None),
        )
        strs = [string(**member, **string_kwargs) for member in members]
    else:
        strs = list(strings)
    return CircuitGroup(strs, "parallel", name=name, tag="array")


def _count(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__} {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def shaded_module_demo(*, detailed: bool | None = None) -> CircuitGroup:
    """The built-in example: a 60-cell PERC module, three bypass diodes, one
    cell shaded to 20 % and two more to 60 % (``detailed``: see :func:`solar_cell`)."""
    irr = np.ones(60)
    irr[5] = 0.2
    irr[25] = 0.6
    irr[26] = 0.6
    return module(PERC, irradiance=irr, name="demo module", detailed=detailed)


__all__ = [
    "array",
    "module",
    "shaded_module_demo",
    "string",
]
