"""Circuit files: a device or a generic component tree in JSON or TOML.

A file holds exactly one of two top-level tables:

``device``
    A built device: ``kind`` is "cell", "module", "string" or "array", and the
    other keys are the builder's arguments (see :mod:`Orrelum.devices`)::

        [device]
        kind = "module"
        cell = "PERC"                 # or "TOPCON", "TANDEM", or a table of CellParameters fields,
                                      # or a tandem table: top = {TopCellParameters fields},
                                      # bottom = "TOPCON" or a table, coupling = 0.3
        cells_per_substring = 20      # or one count per substring: [24, 48, 24]
        substrings = 3
        half_cut = false
        mismatch = { Jsc = 0.05 }     # relative spread per cell, seeded
        seed = 1
        [device.irradiance]           # suns (1.0 = 1000 W/m²): one number,
        default = 1.0                 # a list (one per cell), or this table
        cells = { "6" = 0.2, "26" = 0.6 }   # 1-based cell numbers
        [device.temperature_C]        # °C, given like the irradiance
        default = 45.0
        cells = { "6" = 70.0 }

    A map may also be drawn as the module is seen from the front: a list of
    rows (top row first), each a list of values from left to right (see
    :mod:`Orrelum.layout` for where each cell sits). ``layout`` gives a custom
    wiring order the same way: rows of 1-based cell numbers, 0 where there is
    no cell.

    Cell parameters are at 25 °C; ``temperature_C`` is the cells' operating
    temperature and ``bypass_temperature_C`` (one number, or one per
    substring) that of the bypass diodes (default: the mean of their
    substring's cells). A string takes ``modules`` (a count), ``module`` (a
    table of module arguments), and ``irradiance`` and ``temperature_C`` (one
    value or a list of per-module values or tables); an array takes
    ``strings`` and ``string`` likewise.

    Each cell is one cell element (its whole law computed by the core);
    ``detailed = true`` on a cell or module builds each cell as the tree of
    elements instead (the same curve; needed for an intrinsic-silicon base).
    Bishop's breakdown is chosen in the cell table: ``breakdown = "bishop"``
    with ``a_breakdown``, ``m_breakdown`` and ``V_br`` (negative, V).

    ``kind = "cec_module"`` builds a module from pvlib's CEC table (the
    ``pvlib`` extra): ``record`` names a module of the table (or is a table of
    its values: alpha_sc, a_ref, I_L_ref, I_o_ref, R_sh_ref, R_s, Adjust,
    N_s), ``effective_irradiance`` (W/m²) and ``temp_cell`` (°C) are given like
    the maps above, with ``substrings``, ``cells_per_substring``, ``half_cut``,
    ``layout``, ``bypass``, ``bypass_temperature_C``, ``detailed`` and ``name``.

``tree``
    A generic tree of nodes. Each node has a ``type``: "series", "parallel"
    (groups, with ``children``), "cell" (a cell group with ``area`` and
    ``connection``, with ``children``), "current_source" (``IL``), "resistor"
    (``cond`` or ``R``), "forward_diode", "reverse_diode" (``I0``, ``n``,
    ``V_shift``, ``VT`` or ``T_K`` in kelvin), "intrinsic_diode" (``base_doping``,
    ``base_thickness``, ``base_type``), "cell_element" (a whole cell in
    absolute units: ``IL``, ``I01``, ``I02``, ``n1``, ``n2``, ``VT`` or ``T_K``,
    ``G_sh``, ``Rs``, ``breakdown`` "exponential" with ``I0_breakdown``,
    ``n_breakdown``, ``V_breakdown`` or "bishop" with ``a``, ``m``, ``V_br``;
    see :class:`~Orrelum.components.CellElement`). A child of a "cell" node marked
    ``photon_coupling = true`` is the cell's photon-coupling diode: in a series
    group its current is coupled as light into the preceding subgroup. Any node may have a ``name`` and a
    ``tag`` ("cell" or "bypass" mark nodes for the hot-spot and bypass reports).
    Groups nest at most :data:`MAX_DEPTH` levels deep.

Names and tags are free text (spaces, any printable Unicode) but hold no
control characters: no line breaks, tabs, NUL or escape sequences.

An optional ``analysis`` table sets the defaults of the command line:
``operating_point`` ("mpp", or a table with ``V`` or ``I``), ``refine``
(bool), ``uncertainty`` (bool).

Every mistake is reported as :class:`CircuitFileError` with the file, the
place in it (a dotted path such as ``device.irradiance.cells.61``) and what is
wrong, in one line (control characters of the file's text written as
escapes, long values cut).
"""

from __future__ import annotations

import inspect
import json
import math
import os
import re
import tomllib
from collections.abc import Mapping
from dataclasses import fields
from pathlib import Path
from typing import Any

import numpy as np

from . import devices, layout
from .components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from .constants import T_REF_C
from .temperature import check_irradiance, check_temperature_C
from .untrusted import escape_controls, label_problem, shorten


class CircuitFileError(ValueError):
    """A mistake in a circuit file, with its place."""

    def __init__(self, path: str | Path, where: str, message: str) -> None:
        # The place and the message quote the file's own text: keep them one line.
        self.path = escape_controls(str(path))
        self.where = shorten(escape_controls(where), 200)
        self.message = shorten(escape_controls(message), 500)
        place = f" at {self.where}" if self.where else ""
        super().__init__(f"{self.path}{place}: {self.message}")


_CELL_PRESETS = devices.CELL_PRESETS  # the names the builders take too
_TANDEM_KEYS = {"top", "bottom", "coupling"}
# A cell number of a map's ``cells`` table: 1-based, plain decimal digits.
_CELL_NUMBER = re.compile(r"[1-9][0-9]*")
_TANDEM_DETAILED = (
    "a tandem cell is always built as a tree of elements: detailed applies to single-junction "
    "cells only"
)
_ELEMENT_TYPES = {
    "current_source": CurrentSource,
    "resistor": Resistor,
    "forward_diode": ForwardDiode,
    "reverse_diode": ReverseDiode,
    "intrinsic_diode": IntrinsicSiDiode,
    "cell_element": CellElement,
}


def _element_keys(cls: type) -> set[str]:
    """The keys an element node takes: its constructor's keywords and those its ``**kwargs``
    hand on to the base classes (name, tag, max_I, max_num_points)."""
    keys: set[str] = set()
    for klass in cls.__mro__:
        init = klass.__dict__.get("__init__")
        if init is None:
            continue
        params = inspect.signature(init).parameters.values()
        keys |= {
            p.name
            for p in params
            if p.name != "self" and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)
        }
        if not any(p.kind is p.VAR_KEYWORD for p in params):
            break
    return keys


# ``T`` (the old name of ``T_K``) is still taken where ``T_K`` is, with a deprecation warning,
# but not offered in the lists of known keys.
_ELEMENT_KEYS = {kind: _element_keys(cls) for kind, cls in _ELEMENT_TYPES.items()}


def read_document(path: str | Path) -> dict[str, Any]:
    """Parse a JSON (.json) or TOML (.toml) file into a dict."""
    path = Path(path)
    try:
        raw = path.read_bytes()
    except FileNotFoundError:
        raise CircuitFileError(path, "", "no such file") from None
    except OSError as exc:
        raise CircuitFileError(path, "", f"cannot be read ({exc.strerror})") from None
    suffix = path.suffix.lower()
    if suffix == ".toml":
        try:
            doc = tomllib.loads(raw.decode("utf-8"))
        except RecursionError:
            raise CircuitFileError(path, "", _TOO_DEEP) from None
        except (ValueError, UnicodeDecodeError) as exc:  # TOMLDecodeError is a ValueError
            raise CircuitFileError(path, "", f"not valid TOML: {_parse_problem(exc)}") from None
    elif suffix == ".json":
        repeated: list[tuple[dict[str, Any], str]] = []
        try:
            doc = json.loads(raw.decode("utf-8"), object_pairs_hook=_pairs_noting(repeated))
        except RecursionError:
            raise CircuitFileError(path, "", _TOO_DEEP) from None
        except (ValueError, UnicodeDecodeError) as exc:  # JSONDecodeError is a ValueError
            where = (
                f"line {exc.lineno} column {exc.colno}"
                if isinstance(exc, json.JSONDecodeError)
                else ""
            )
            raise CircuitFileError(path, where, f"not valid JSON: {_parse_problem(exc)}") from None
    else:
        raise CircuitFileError(path, "", "unknown file type: use a .json or .toml file")
    if not isinstance(doc, dict):
        raise CircuitFileError(path, "", "the file must hold a table (an object) at the top level")
    if suffix == ".json" and repeated:
        table, key = repeated[0]
        where = _place_of(doc, table)
        raise CircuitFileError(
            path, f"{where}.{key}" if where else key, "the key is given twice in the same table"
        )
    return doc


def _pairs_noting(repeated: list[tuple[dict[str, Any], str]]):
    """A JSON object hook that notes keys given twice (JSON keeps the last silently; TOML
    refuses them itself), so that a value the user wrote is never dropped unseen."""

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for key, value in items:
            if key in out:
                repeated.append((out, key))
            out[key] = value
        return out

    return pairs


def _place_of(doc: Any, target: dict[str, Any]) -> str:
    """The dotted place of the table ``target`` inside ``doc`` (walked without recursion)."""
    todo: list[tuple[Any, str]] = [(doc, "")]
    while todo:
        value, where = todo.pop()
        if value is target:
            return where
        if isinstance(value, dict):
            todo.extend((v, f"{where}.{k}" if where else str(k)) for k, v in value.items())
        elif isinstance(value, list):
            todo.extend((v, f"{where}[{i}]") for i, v in enumerate(value))
    return ""


_TOO_DEEP = "values are nested too deeply"


def _parse_problem(exc: Exception) -> str:
    if not isinstance(exc, UnicodeDecodeError) and "integer string conversion" in str(exc):
        # Python refuses to read integers of more than sys.get_int_max_str_digits() digits.
        return "a whole number has too many digits"
    return str(getattr(exc, "msg", exc))


def load_circuit(path: str | Path) -> tuple[CircuitComponent, dict[str, Any]]:
    """Build the circuit of a file; returns (root, analysis options)."""
    doc = read_document(path)
    return build_circuit(doc, path)


def build_circuit(
    doc: Mapping[str, Any], path: str | Path = "<circuit>"
) -> tuple[CircuitComponent, dict[str, Any]]:
    ctx = _Context(path)
    unknown = set(doc) - {"device", "tree", "analysis"}
    if unknown:
        ctx.fail(
            "",
            f"unknown top-level key(s) {sorted(unknown)}; expected 'device' or 'tree' (and 'analysis')",
        )
    if ("device" in doc) == ("tree" in doc):
        ctx.fail("", "give exactly one of the tables 'device' or 'tree'")
    try:
        if "device" in doc:
            root = ctx.device(doc["device"], "device")
        else:
            root = ctx.node(doc["tree"], "tree")
        analysis = ctx.analysis(doc.get("analysis", {}), "analysis")
    except (
        RecursionError
    ):  # a value nested deeply enough to exhaust Python's stack while it is shown
        ctx.fail("", _TOO_DEEP)
    return root, analysis


#: Deepest nesting of groups in a tree: ample for any PV hierarchy (cell, substring, module,
#: string, array), and far below the depth that would exhaust Python's stack.
MAX_DEPTH = 100

# A computed cell (its components, curves and operating points) takes about 50 kB; a device
# that needs more than the machine's memory is refused before it is built, instead of filling
# the memory one module at a time.
_BYTES_PER_CELL = 50_000


def _physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 0


def _whole(value: Any, default: int) -> int | None:
    """A count as the builders will accept it, or None (the builders then report the mistake)."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return value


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


class _Context:
    def __init__(self, path: str | Path) -> None:
        self.path = path

    def check_size(self, where: str, cells: int | None) -> None:
        memory = _physical_memory()
        if cells is None or memory <= 0 or cells * _BYTES_PER_CELL <= memory:
            return
        need = cells * _BYTES_PER_CELL
        # whole numbers of a file may be too large for a float
        gb = f"{need / 1e9:.3g}" if need.bit_length() < 1000 else f"1e+{int(math.log10(need)) - 9}"
        count = f"{cells}" if cells.bit_length() < 1000 else f"about 1e+{int(math.log10(cells))}"
        self.fail(
            where,
            f"the device has {count} cells, which need about "
            f"{gb} GB, more than the {memory / 1e9:.3g} GB "
            "of memory of this machine",
        )

    @staticmethod
    def module_cells(desc: Mapping[str, Any]) -> int | None:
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

    def fail(self, where: str, message: str) -> None:
        raise CircuitFileError(self.path, where, message)

    def table(self, value: Any, where: str) -> Mapping[str, Any]:
        if not isinstance(value, Mapping):
            self.fail(where, f"expected a table, got {type(value).__name__}")
        return value

    def labels(self, desc: Mapping[str, Any], where: str) -> None:
        """Check the ``name`` and ``tag`` of a table: text without control characters."""
        for key in ("name", "tag"):
            value = desc.get(key)
            if isinstance(value, str):
                problem = label_problem(value)
                if problem is not None:
                    self.fail(f"{where}.{key}", f"{key} {problem}")

    def call(self, where: str, fn, *args: Any, **kwargs: Any) -> Any:
        """Run a builder, turning its ValueError/TypeError (and OverflowError: a
        whole number too large for a float) into a placed error."""
        try:
            return fn(*args, **kwargs)
        except (ValueError, TypeError, OverflowError) as exc:
            if isinstance(exc, CircuitFileError):
                raise
            self.fail(where, str(exc))

    # -- devices -------------------------------------------------------------
    def device(self, value: Any, where: str) -> CircuitComponent:
        desc = dict(self.table(value, where))
        kind = desc.pop("kind", None)
        builders = {
            "cell": self.cell,
            "module": self.module,
            "string": self.string,
            "array": self.array,
            "cec_module": self.cec_module,
        }
        if not isinstance(kind, str) or kind not in builders:
            self.fail(f"{where}.kind", f"expected one of {sorted(builders)}, got {kind!r}")
        return builders[kind](desc, where)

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
                self.fail(f"{where}.{key}", devices._RETIRED_T)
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

    def flag(self, desc: Mapping[str, Any], key: str, where: str) -> None:
        if key in desc and not isinstance(desc[key], bool):
            self.fail(f"{where}.{key}", f"expected true or false, got {desc[key]!r}")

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

    def cec_module(self, desc: dict[str, Any], where: str) -> CircuitComponent:
        """A module from pvlib's CEC table (``record``: a name in the table, or a table of its values)."""
        from . import pvlib_bridge

        desc = dict(desc)
        rec = desc.pop("record", None)
        try:
            pvlib = pvlib_bridge._pvlib()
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
            Ns = int(pvlib_bridge.cec_parameters(record)["N_s"])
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

    def layout(self, value: Any, counts: tuple[int, ...], half: bool, where: str) -> layout.Layout:
        """A module's layout: the serpentine, or rows of 1-based wiring numbers (0 where there is no cell)."""
        if value is None:
            return layout.serpentine(counts, None, half)
        if (
            not isinstance(value, list)
            or not value
            or not all(isinstance(row, list) and row for row in value)
        ):
            self.fail(
                where,
                "expected a list of rows, each a list of cell numbers in wiring order (1-based, "
                "0 where there is no cell)",
            )
        count = sum(counts) * (2 if half else 1)
        for r, row in enumerate(value):
            for c, v in enumerate(row):
                if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= count:
                    self.fail(
                        f"{where}[{r}][{c}]",
                        f"expected a cell number 1..{count} or 0 (no cell), got {v!r}",
                    )
        if len({len(row) for row in value}) != 1:
            self.fail(where, "every row of the layout must have the same number of columns")
        # Checked here in the file's own terms (1-based, 0 for no cell); the Python API's
        # grid is 0-based with -1 for no cell.
        seen: dict[int, str] = {}
        for r, row in enumerate(value):
            for c, v in enumerate(row):
                if v and v in seen:
                    self.fail(
                        f"{where}[{r}][{c}]",
                        f"cell {v} is already at {seen[v]}; each cell number 1..{count} "
                        "appears exactly once (0 where there is no cell)",
                    )
                seen.setdefault(v, f"[{r}][{c}]")
        missing = [k for k in range(1, count + 1) if k not in seen]
        if missing:
            more = ", ..." if len(missing) > 5 else ""
            self.fail(
                where,
                f"the layout lacks cell number(s) {', '.join(map(str, missing[:5]))}{more}; "
                f"each cell number 1..{count} appears exactly once (0 where there is no cell)",
            )
        return self.call(
            where, layout.custom, np.array(value, dtype=np.int64) - 1, counts, None, half
        )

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
        for m, member in enumerate(devices._members("module", count, seed, **per_module)):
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
        for s, member in enumerate(devices._members("string", count, 0, **per_string)):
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

    # -- generic trees -------------------------------------------------------
    def node(self, value: Any, where: str, depth: int = 0) -> CircuitComponent:
        desc = dict(self.table(value, where))
        kind = desc.pop("type", None)
        self.labels(desc, where)
        common = {k: desc.pop(k) for k in ("name", "tag", "max_I", "max_num_points") if k in desc}
        if kind in ("series", "parallel", "cell"):
            children_given = desc.pop("children", None)
            if not isinstance(children_given, list) or not children_given:
                self.fail(f"{where}.children", "a group needs a non-empty list of children")
            if depth >= MAX_DEPTH:
                self.fail(f"{where}.children", f"groups nest more than {MAX_DEPTH} levels deep")
            coupled: list[int] = []
            if kind == "cell":
                # A child of a cell may be marked as the cell's photon-coupling diode.
                children_given = list(children_given)
                for k, c in enumerate(children_given):
                    if isinstance(c, Mapping) and "photon_coupling" in c:
                        c = dict(c)
                        flag = c.pop("photon_coupling")
                        if not isinstance(flag, bool):
                            self.fail(
                                f"{where}.children[{k}].photon_coupling",
                                f"expected true or false, got {flag!r}",
                            )
                        if flag and coupled:
                            self.fail(
                                f"{where}.children[{k}].photon_coupling",
                                f"a cell has one photon-coupling diode, and children[{coupled[0]}] "
                                "is marked already",
                            )
                        if flag:
                            coupled.append(k)
                        children_given[k] = c
            children = [
                self.node(c, f"{where}.children[{k}]", depth + 1)
                for k, c in enumerate(children_given)
            ]
            if kind == "cell":
                connection = desc.pop("connection", "series")
                area = desc.pop("area", 1.0)
                self.leftover(desc, where)
                diodes = [children[coupled[0]]] if coupled else None
                return self.call(
                    where,
                    CellGroup,
                    children,
                    connection,
                    area=area,
                    photon_coupling_diodes=diodes,
                    **common,
                )
            self.leftover(desc, where)
            return self.call(where, CircuitGroup, children, kind, **common)
        if isinstance(kind, str) and kind in _ELEMENT_TYPES:
            if "children" in desc:
                self.fail(f"{where}.children", f"a {kind} has no children")
            known = _ELEMENT_KEYS[kind]
            for key in desc:
                if key not in known:
                    shown = sorted((known - {"T"}) | {"type", *common})
                    self.fail(f"{where}.{key}", f"unknown {kind} key; known: {shown}")
            return self.call(where, _ELEMENT_TYPES[kind], **desc, **common)
        self.fail(
            f"{where}.type",
            f"expected one of {sorted(['series', 'parallel', 'cell', *_ELEMENT_TYPES])}, got {kind!r}",
        )
        raise AssertionError  # unreachable

    @staticmethod
    def finite(value: int | float) -> bool:
        try:
            return math.isfinite(value)
        except OverflowError:  # a whole number beyond any float
            return False

    def leftover(self, desc: Mapping[str, Any], where: str) -> None:
        if desc:
            self.fail(f"{where}.{next(iter(desc))}", "unknown key for this node type")

    # -- analysis options ----------------------------------------------------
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


__all__ = [
    "MAX_DEPTH",
    "CircuitFileError",
    "build_circuit",
    "load_circuit",
    "read_document",
]
