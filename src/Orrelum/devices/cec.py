"""Modules from a row of pvlib's CEC table (or a fitted record with its keys).

pvlib's ``calcparams_cec`` gives the module's single-diode parameters at each cell's light and
temperature; the module is then N_s equal cells from them (:mod:`Orrelum.devices.single_diode`)
in the substrings of its layout.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ..components import K_OVER_Q, CircuitGroup
from ..constants import CELSIUS_TO_KELVIN, T_REF_C
from ..temperature import T_MAX_K, T_MIN_K, check_temperature_C
from . import layout as _layout
from .description import _cell_form
from .kinds.single_diode import _SingleDiodeCells
from .modules import _count, module
from .single_diode import _J_ONE_SUN, _pvlib, cec_parameters, cell_from_single_diode


def module_from_cec(  # long: docstring
    record: Mapping[str, Any] | Any,
    *,
    effective_irradiance: Any = 1000.0,
    temp_cell: Any = T_REF_C,
    cells_per_substring: int | Sequence[int] | None = None,
    substrings: int | None = None,
    half_cut: bool = False,
    layout: Any = None,
    bypass: bool = True,
    bypass_temperature_C: Any = None,
    name: str | None = "module",
    detailed: bool | None = None,
    form: str | None = None,
    EgRef: float = 1.121,
    dEgdT: float = -0.0002677,
    breakdown: str = "exponential",
    breakdown_factor: float = 0.0,
    breakdown_voltage: float = -5.5,
    breakdown_exp: float = 3.28,
) -> CircuitGroup:
    """A module from a row of pvlib's CEC table through ``pvlib.pvsystem.calcparams_cec``.

    Parameters
    ----------
    record : mapping
        ``pvlib.pvsystem.retrieve_sam("CECMod")[name]`` or a mapping with the
        same keys (alpha_sc, a_ref, I_L_ref, I_o_ref, R_sh_ref, R_s, Adjust,
        N_s; A_c, the module area in m², sets the cell area when present).
    effective_irradiance : float or array
        W/m²: one value, one per cell in wiring order, or a rows × columns map
        (see :mod:`Orrelum.layout`).
    temp_cell : float or array
        Cell temperature, °C, given like ``effective_irradiance``.
    cells_per_substring, substrings : int
        The module's shape; N_s cells in series in all, so by default
        ``N_s / substrings`` cells per substring in 3 substrings.
        ``cells_per_substring`` may give one count per substring instead,
        e.g. ``(24, 48, 24)``, adding up to N_s.
    half_cut : bool
        Each substring is two parallel strings of N_s/substrings half cells
        (twice N_s cells in all; each half cell carries half the currents and
        twice the resistances of the record's full cell). The maps then give
        one value per half cell.
    layout, bypass, bypass_temperature_C, name, detailed, form
        As for :func:`~Orrelum.devices.module` (each cell a cell element's law
        with the ideality n and no second diode; by default the rows of cell
        strings, computed on whole arrays).
    EgRef, dEgdT : float
        Bandgap at reference conditions (eV) and its temperature coefficient
        (1/K), pvlib's defaults for silicon.
    breakdown, breakdown_factor, breakdown_voltage, breakdown_exp
        The cells' reverse breakdown, as for
        :func:`~Orrelum.devices.cell_from_single_diode`: "exponential"
        (default), "none", or "bishop" with pvlib's ``bishop88`` parameters
        (``breakdown_voltage`` is the module's, V).

    Raises
    ------
    ImportError
        Without pvlib ("pip install pvlib").
    KeyError
        When the record lacks one of the keys.
    """
    pvlib = _pvlib()
    cec = cec_parameters(record)
    Ns = int(cec["N_s"])
    counts = _cec_shape(Ns, cells_per_substring, substrings)
    lay = _layout.resolve(layout, counts, None, half_cut)
    E = _layout.per_cell(effective_irradiance, lay, "effective_irradiance")
    T = _layout.per_cell(temp_cell, lay, "temp_cell")
    owner = f"module {name!r}" if name else "module"
    form = _cell_form(form, detailed)
    _check_cec_conditions(E, T, owner)
    I_L, I_0, R_s, R_sh, nNsVth = _calcparams(pvlib, record, cec, E, T, EgRef, dEgdT)
    area = _cell_area(record, cec, Ns)
    shape = dict(cells_per_substring=counts, half_cut=half_cut, layout=lay, bypass=bypass,
                 bypass_temperature_C=bypass_temperature_C, name=name)  # fmt: skip
    if form == "string":
        arrays = _single_diode_arrays(
            I_L, I_0, R_s, R_sh, nNsVth, Ns, T, area, E, breakdown, breakdown_factor,
            breakdown_voltage, breakdown_exp, owner,
        )  # fmt: skip
        return module(arrays, **shape, form="string")
    cells = []
    for k in range(E.size):
        cell = cell_from_single_diode(
            float(I_L[k]), float(I_0[k]), float(R_s[k]), float(R_sh[k]), float(nNsVth[k]), Ns,
            temp_cell=float(T[k]), area=area, effective_irradiance=float(E[k]), breakdown=breakdown,
            breakdown_factor=breakdown_factor, breakdown_voltage=breakdown_voltage,
            breakdown_exp=breakdown_exp,
        )  # fmt: skip
        cells.append(cell)
    return module(cells, **shape, form=form)


def _cec_shape(Ns: int, cells_per_substring: Any, substrings: Any) -> tuple[int, ...]:
    """Cells per substring of a record's N_s cells in series: N_s split equally into
    ``substrings`` (3 by default), or the counts given, which must add up to N_s."""
    if cells_per_substring is None:
        substrings = 3 if substrings is None else _count("substrings", substrings)
        if Ns % substrings:
            raise ValueError(
                f"the record's N_s = {Ns} cells do not split into {substrings} equal substrings; "
                "give cells_per_substring and substrings whose product is N_s, or one count per "
                "substring adding up to N_s"
            )
        cells_per_substring = Ns // substrings
    counts = _layout.substring_counts(cells_per_substring, substrings)
    if sum(counts) != Ns:
        raise ValueError(
            f"{_layout._shape_text(counts)} make {sum(counts)} cells in series, but the record "
            f"has N_s = {Ns}"
        )
    return counts


def _check_cec_conditions(E: np.ndarray, T: np.ndarray, owner: str) -> None:
    """Raise for the first cell whose irradiance (W/m²) or temperature (°C) is out of range,
    as one cell says it."""
    with np.errstate(invalid="ignore"):
        bad_E = ~(np.isfinite(E) & (E >= 0.0) & (E <= 20000.0))
        bad_T = ~((T + CELSIUS_TO_KELVIN >= T_MIN_K) & (T + CELSIUS_TO_KELVIN <= T_MAX_K))
    for k in np.flatnonzero(bad_E | bad_T)[:1]:
        if bad_E[k]:
            raise ValueError(
                f"{owner}: effective_irradiance of cell {k + 1} is in W/m² (1000 = one sun) and "
                f"must lie in 0 ... 20000, got {E[k]:g}"
            )
        check_temperature_C(float(T[k]), "temp_cell", owner)


def _calcparams(
    pvlib: Any, record: Any, cec: Mapping[str, float], E: np.ndarray, T: np.ndarray,
    EgRef: float, dEgdT: float,
) -> tuple[np.ndarray, ...]:  # fmt: skip
    """pvlib's five single-diode parameters of the module at each cell's light and temperature
    (I_L, I_0, R_s, R_sh, nNsVth), each an array shaped like ``E``."""
    # A fitted record (fit_datasheet, fit_iv_curve) carries the conditions it was fitted at.
    refs = {}
    for key in ("irrad_ref", "temp_ref"):
        try:
            refs[key] = float(record[key])
        except (KeyError, IndexError, TypeError, ValueError):
            pass
    with np.errstate(divide="ignore"):
        I_L, I_0, R_s, R_sh, nNsVth = pvlib.pvsystem.calcparams_cec(
            E, T, cec["alpha_sc"], cec["a_ref"], cec["I_L_ref"], cec["I_o_ref"], cec["R_sh_ref"], cec["R_s"],
            cec["Adjust"], EgRef=EgRef, dEgdT=dEgdT, **refs,
        )  # fmt: skip
    return tuple(
        np.broadcast_to(np.asarray(x, dtype=float), E.shape) for x in (I_L, I_0, R_s, R_sh, nNsVth)
    )


def _cell_area(record: Any, cec: Mapping[str, float], Ns: int) -> float:
    """A cell's area, cm²: the record's module area A_c (m²) over its cells, or else the area at
    which I_L_ref is a one-sun current density."""
    try:
        A_c = float(record["A_c"])
        if math.isfinite(A_c) and A_c > 0.0:
            return A_c * 1e4 / Ns
    except (KeyError, IndexError, TypeError, ValueError):
        pass
    return max(1.0, float(cec["I_L_ref"]) / _J_ONE_SUN)


def _single_diode_arrays(
    I_L: np.ndarray, I_0: np.ndarray, R_s: np.ndarray, R_sh: np.ndarray, nNsVth: np.ndarray,
    Ns: int, T: np.ndarray, area: float, E: np.ndarray, breakdown: str, breakdown_factor: float,
    breakdown_voltage: float, breakdown_exp: float, owner: str,
) -> _SingleDiodeCells:  # fmt: skip
    """The cells :func:`cell_from_single_diode` makes of each entry, on whole arrays; the first
    bad entry is made alone, so that its error is the one a single cell raises."""
    kwargs = dict(breakdown=breakdown, breakdown_factor=breakdown_factor,
                  breakdown_voltage=breakdown_voltage, breakdown_exp=breakdown_exp)  # fmt: skip
    with np.errstate(invalid="ignore"):
        good = (
            np.isfinite(I_L) & (I_L >= 0.0) & np.isfinite(I_0) & (I_0 > 0.0) & np.isfinite(R_s)
            & (R_s >= 0.0) & (R_sh > 0.0) & ~np.isnan(R_sh) & np.isfinite(nNsVth) & (nNsVth > 0.0)
        )  # fmt: skip
    # The first bad cell (or the first cell, whose parameter set the others share) made alone.
    k = 0 if good.all() else int(np.argmin(good))
    try:
        first = cell_from_single_diode(
            float(I_L[k]), float(I_0[k]), float(R_s[k]), float(R_sh[k]), float(nNsVth[k]), Ns,
            temp_cell=float(T[k]), area=area, effective_irradiance=float(E[k]), **kwargs,
        )  # fmt: skip
    except (ValueError, TypeError) as exc:
        raise type(exc)(f"{owner}: cell {k + 1}: {exc}") from None
    VT = K_OVER_Q * (T + CELSIUS_TO_KELVIN)
    bishop = {}
    if breakdown == "bishop":
        bishop = {
            key: getattr(first, key)
            for key in ("breakdown_factor", "breakdown_voltage", "breakdown_exp")
        }
    return _SingleDiodeCells(
        I_L.astype(float), I_0.astype(float), nNsVth / (Ns * VT), R_s / Ns, R_sh / Ns,
        T.astype(float), float(area), E.astype(float), breakdown, bishop,
    )  # fmt: skip


__all__ = [
    "module_from_cec",
]
