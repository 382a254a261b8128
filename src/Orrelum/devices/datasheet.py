"""Single-diode parameters fitted to a datasheet or a measured IV curve, and modules from them.

The fits are De Soto's through pvlib (:data:`FIT_METHOD` says why that fit); the records they
give have the keys of a row of pvlib's CEC table, so :func:`~Orrelum.devices.module_from_cec`
builds modules from them at any light and temperature.
"""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np

from ..analysis import figures_of_merit
from ..components import CircuitGroup
from ..constants import T_REF_C
from ..temperature import check_temperature_C
from .cec import module_from_cec
from .single_diode import _number, _pvlib

#: The fit behind :func:`fit_datasheet`. De Soto's fit (pvlib.ivtools.sdm.fit_desoto) solves
#: five equations in the five parameters at the reference point: the curve passes through
#: short circuit, open circuit and the maximum power point, the power's slope is zero there,
#: and Voc moves with temperature by beta_voc. So the fitted module reproduces the four
#: datasheet values by construction, and the fit needs only SciPy (which pvlib needs anyway).
#: The CEC fit (fit_cec_sam) would also match the power's temperature coefficient through
#: the record's "Adjust", but it runs NREL's SAM library (PySAM), a large compiled dependency.
#: The solver starts from Batzelis's explicit estimate of the same five parameters
#: (fit_desoto_batzelis): from pvlib's own starting point it fails on common modules.
FIT_METHOD = "De Soto (pvlib.ivtools.sdm.fit_desoto, started from fit_desoto_batzelis)"


def _desoto(
    pvlib: Any, values: tuple[float, ...], cells: int, **conditions: float
) -> dict[str, Any]:
    """De Soto's fit of ``values`` = (v_mp, i_mp, v_oc, i_sc, alpha_sc, beta_voc), from
    Batzelis's estimate when pvlib has it, else (or when that start fails) from pvlib's own."""
    sdm = pvlib.ivtools.sdm
    starts: list[dict[str, float]] = []
    if hasattr(sdm, "fit_desoto_batzelis"):
        try:
            b = sdm.fit_desoto_batzelis(*values)
            guess = {
                "Rsh_0": b["R_sh_ref"],
                "a_0": b["a_ref"],
                "IL_0": b["I_L_ref"],
                "Io_0": b["I_o_ref"],
                "Rs_0": b["R_s"],
            }
            if all(math.isfinite(float(v)) for v in guess.values()):
                starts.append({k: float(v) for k, v in guess.items()})
        except (ValueError, ArithmeticError):
            pass
    starts.append({})
    failure: Exception | None = None
    for guess in starts:
        try:
            fitted, _ = sdm.fit_desoto(*values, cells, init_guess=guess, **conditions)
            return fitted
        except RuntimeError as exc:
            failure = exc
    raise ValueError(
        f"datasheet: the De Soto fit found no solution for these values ({str(failure).splitlines()[0]})"
    )


def _share_per_K(
    name: str, value: float, reference: float, unit: str, low: float, high: float
) -> None:
    """Warn when a temperature coefficient in absolute units looks like one given in %/K."""
    share = abs(value) / reference * 100.0
    if not low <= share <= high:
        warnings.warn(
            f"{name} = {value:g} {unit} is {share:.3g} %/K of the datasheet value, outside the "
            f"usual {low:g} ... {high:g} %/K: {name} is in {unit}, not %/K (a coefficient of "
            f"x %/K is x/100 times the value at reference conditions)",
            UserWarning,
            stacklevel=4,  # the caller of fit_datasheet
        )


def fit_datasheet(
    *,
    v_oc: float,
    i_sc: float,
    v_mp: float,
    i_mp: float,
    alpha_sc: float,
    beta_voc: float,
    cells_in_series: int,
    temp_ref: float = T_REF_C,
    irrad_ref: float = 1000.0,
    EgRef: float = 1.121,
    dEgdT: float = -0.0002677,
) -> dict[str, Any]:
    """Single-diode parameters of a module from its datasheet, by De Soto's fit
    (:data:`FIT_METHOD` says why that fit). Names and units are pvlib's.

    Parameters
    ----------
    v_oc, i_sc : float
        Open-circuit voltage (V) and short-circuit current (A) at the reference conditions.
    v_mp, i_mp : float
        Voltage (V) and current (A) at the maximum power point.
    alpha_sc : float
        Temperature coefficient of Isc, A/K (a datasheet's 0.05 %/K of 9.3 A is 0.00465 A/K).
    beta_voc : float
        Temperature coefficient of Voc, V/K (negative; -0.30 %/K of 38 V is -0.114 V/K).
    cells_in_series : int
        Cells in series, N_s.
    temp_ref, irrad_ref : float
        The reference conditions of the values, °C and W/m² (STC: 25 °C, 1000 W/m²).
    EgRef, dEgdT : float
        Bandgap (eV) and its temperature coefficient (1/K), pvlib's values for silicon.

    Returns
    -------
    dict
        A record with the keys of a row of pvlib's CEC table (``alpha_sc``, ``a_ref``,
        ``I_L_ref``, ``I_o_ref``, ``R_sh_ref``, ``R_s``, ``Adjust`` = 0, ``N_s``), so that
        :func:`~Orrelum.devices.module_from_cec` builds modules from it at any light and
        temperature, plus ``EgRef``, ``dEgdT``, ``irrad_ref``, ``temp_ref``, ``fit`` (the
        method, :data:`FIT_METHOD`) and the datasheet values it was fitted to.

    Raises
    ------
    ValueError
        For values that describe no module (Vmp not below Voc, Imp not below Isc, ...),
        or when the fit finds no solution or a non-physical one (a negative resistance).
    """
    pvlib = _pvlib()
    owner = "datasheet"
    v_oc, i_sc, v_mp, i_mp, alpha_sc, beta_voc = _checked_datasheet(
        v_oc, i_sc, v_mp, i_mp, alpha_sc, beta_voc, cells_in_series
    )
    temp_ref = check_temperature_C(_number("temp_ref", temp_ref, owner=owner), "temp_ref", owner)
    irrad_ref = _number("irrad_ref", irrad_ref, positive=True, owner=owner)
    fitted = _desoto(
        pvlib, (v_mp, i_mp, v_oc, i_sc, alpha_sc, beta_voc), int(cells_in_series), EgRef=EgRef,
        dEgdT=dEgdT, temp_ref=temp_ref, irrad_ref=irrad_ref,
    )  # fmt: skip
    record: dict[str, Any] = {
        k: float(fitted[k]) for k in ("I_L_ref", "I_o_ref", "R_s", "R_sh_ref", "a_ref")
    }
    bad = [k for k in ("I_L_ref", "I_o_ref", "R_sh_ref", "a_ref") if not record[k] > 0.0]
    if record["R_s"] < 0.0:
        bad.append("R_s")
    if bad:
        raise ValueError(
            f"datasheet: the De Soto fit gives a non-physical {', '.join(bad)} "
            f"({', '.join(f'{k} = {record[k]:.4g}' for k in bad)}); check the values and their units"
        )
    record.update(
        alpha_sc=alpha_sc, Adjust=0.0, N_s=int(cells_in_series), EgRef=float(EgRef), dEgdT=float(dEgdT),
        irrad_ref=irrad_ref, temp_ref=temp_ref, fit=FIT_METHOD, v_oc=v_oc, i_sc=i_sc, v_mp=v_mp,
        i_mp=i_mp, beta_voc=beta_voc,
    )  # fmt: skip
    return record


def _checked_datasheet(
    v_oc: Any, i_sc: Any, v_mp: Any, i_mp: Any, alpha_sc: Any, beta_voc: Any, cells_in_series: Any
) -> tuple[float, ...]:
    """The datasheet's values as numbers, checked to describe a working module (V, A, V, A,
    A/K, V/K); a coefficient that looks like one in %/K is warned about."""
    owner = "datasheet"
    v_oc, i_sc, v_mp, i_mp = (
        _number(name, value, positive=True, owner=owner)
        for name, value in (("v_oc", v_oc), ("i_sc", i_sc), ("v_mp", v_mp), ("i_mp", i_mp))
    )
    alpha_sc = _number("alpha_sc", alpha_sc, owner=owner)
    beta_voc = _number("beta_voc", beta_voc, owner=owner)
    if (
        not (
            isinstance(cells_in_series, (int, np.integer)) and not isinstance(cells_in_series, bool)
        )
        or cells_in_series < 1
    ):
        raise ValueError(
            f"datasheet: cells_in_series must be a whole number of at least 1, got {cells_in_series!r}"
        )
    if not v_mp < v_oc:
        raise ValueError(f"datasheet: v_mp = {v_mp:g} V must be below v_oc = {v_oc:g} V")
    if not i_mp < i_sc:
        raise ValueError(f"datasheet: i_mp = {i_mp:g} A must be below i_sc = {i_sc:g} A")
    if not v_mp * i_mp > 0.25 * v_oc * i_sc:
        raise ValueError(
            f"datasheet: a fill factor of {v_mp * i_mp / (v_oc * i_sc):.2f} (v_mp·i_mp / v_oc·i_sc) "
            "describes no working module; check the values"
        )
    if not beta_voc < 0.0:
        raise ValueError(f"datasheet: beta_voc must be negative (V/K), got {beta_voc:g}")
    _share_per_K("alpha_sc", alpha_sc, i_sc, "A/K", 0.0, 0.3)
    _share_per_K("beta_voc", beta_voc, v_oc, "V/K", 0.1, 0.7)
    return v_oc, i_sc, v_mp, i_mp, alpha_sc, beta_voc


def fit_iv_curve(
    V: Any,
    I: Any,  # noqa: E741
    *,
    alpha_sc: float,
    beta_voc: float,
    cells_in_series: int,
    effective_irradiance: float = 1000.0,
    temp_cell: float = T_REF_C,
    EgRef: float = 1.121,
    dEgdT: float = -0.0002677,
) -> dict[str, Any]:
    """Single-diode parameters of a module from a measured IV curve, the way
    :func:`fit_datasheet` fits a datasheet: Voc, Isc, Vmp and Imp read off the curve
    (through its points, straight between them), then De Soto's fit at the conditions of
    the measurement. One curve says nothing of temperature: the coefficients come from
    the datasheet.

    Parameters
    ----------
    V, I : array_like
        The measured curve: voltages (V, ascending) and currents delivered (A, positive
        when generating, pvlib's convention), from short circuit (V at or near 0) to open
        circuit (the current reaching 0).
    alpha_sc, beta_voc, cells_in_series, EgRef, dEgdT
        As for :func:`fit_datasheet`.
    effective_irradiance, temp_cell : float
        The conditions of the measurement, W/m² and °C: the fit's reference conditions.

    Returns
    -------
    dict
        The record of :func:`fit_datasheet`, plus ``rms_residual_A`` and ``max_residual_A``:
        how far the measured currents lie from the fitted curve at the measured voltages
        from short circuit to Voc.
    """
    pvlib = _pvlib()
    V = np.asarray(V, dtype=float)
    I = np.asarray(I, dtype=float)  # noqa: E741
    if V.ndim == 1 and V.shape == I.shape and V.size and I[-1] > 0.0:
        raise ValueError(
            f"measured curve: it ends before its open-circuit point ({I[-1]:.4g} A delivered at "
            f"{V[-1]:.4g} V); it must run from short circuit to open circuit"
        )
    try:
        fom = figures_of_merit(V, -I)
    except ValueError as exc:
        raise ValueError(
            f"measured curve: {exc}; it must run from short circuit to open circuit "
            "(voltages ascending, currents delivered)"
        ) from None
    if V[0] > 0.05 * fom.Voc:
        raise ValueError(
            f"measured curve: it starts at {V[0]:g} V, too far from short circuit to read Isc "
            f"(at most 5 % of Voc = {fom.Voc:.4g} V)"
        )
    record = fit_datasheet(
        v_oc=fom.Voc, i_sc=fom.Isc, v_mp=fom.Vmp, i_mp=fom.Imp, alpha_sc=alpha_sc, beta_voc=beta_voc,
        cells_in_series=cells_in_series, temp_ref=temp_cell, irrad_ref=effective_irradiance,
        EgRef=EgRef, dEgdT=dEgdT,
    )  # fmt: skip
    params = pvlib.pvsystem.calcparams_desoto(
        effective_irradiance, temp_cell, record["alpha_sc"], record["a_ref"], record["I_L_ref"],
        record["I_o_ref"], record["R_sh_ref"], record["R_s"], EgRef=EgRef, dEgdT=dEgdT,
        irrad_ref=record["irrad_ref"], temp_ref=record["temp_ref"],
    )  # fmt: skip
    I_L, I_0, R_s, R_sh, nNsVth = (float(np.asarray(x)) for x in params)
    # Residuals where the fit is meant to hold, from short to open circuit: below 0 V bypass
    # diodes may conduct, and past Voc a few millivolts of a steep forward current would
    # drown the rest.
    inside = (V >= 0.0) & (V <= fom.Voc)
    fitted = pvlib.pvsystem.i_from_v(V[inside], I_L, I_0, R_s, R_sh, nNsVth)
    residual = np.asarray(fitted, dtype=float) - I[inside]
    record["rms_residual_A"] = float(np.sqrt(np.mean(residual**2)))
    record["max_residual_A"] = float(np.max(np.abs(residual)))
    return record


def module_from_datasheet(
    *,
    v_oc: float,
    i_sc: float,
    v_mp: float,
    i_mp: float,
    alpha_sc: float,
    beta_voc: float,
    cells_in_series: int,
    effective_irradiance: Any = 1000.0,
    temp_cell: Any = T_REF_C,
    **module_options: Any,
) -> CircuitGroup:
    """A module from its datasheet: Voc, Isc, Vmp, Imp at STC, the temperature
    coefficients of Isc and Voc, and the cells in series.

    The five single-diode parameters come from De Soto's fit
    (:func:`fit_datasheet`, which says why that fit); the module is
    then built as :func:`module_from_cec` builds one from a row of the CEC table, at the
    light and temperature given (one value, one per cell or a map). At STC it reproduces
    the datasheet's Voc, Isc, Vmp and Imp.

    Parameters
    ----------
    v_oc, i_sc, v_mp, i_mp : float
        Datasheet values at STC (25 °C, 1000 W/m²): V, A, V, A.
    alpha_sc : float
        Temperature coefficient of Isc in A/K (a datasheet's %/K times Isc / 100).
    beta_voc : float
        Temperature coefficient of Voc in V/K (a datasheet's %/K times Voc / 100).
    cells_in_series : int
        Cells in series (60, 72, 120 half cells in two parallel strings count 60).
    effective_irradiance, temp_cell
        W/m² and °C, as for :func:`module_from_cec`.
    **module_options
        ``substrings``, ``cells_per_substring``, ``half_cut``, ``layout``, ``bypass``,
        ``bypass_temperature_C``, ``name``, ``detailed``: as for :func:`module_from_cec`.

    Returns
    -------
    CircuitGroup
        The module; ``module.datasheet_fit`` is the fitted record (pvlib's CEC keys, the
        method and the datasheet values): pass it to :func:`module_from_cec` for the same
        module under other conditions, or to pvlib.
    """
    record = fit_datasheet(
        v_oc=v_oc, i_sc=i_sc, v_mp=v_mp, i_mp=i_mp, alpha_sc=alpha_sc, beta_voc=beta_voc,
        cells_in_series=cells_in_series,
    )  # fmt: skip
    built = module_from_cec(
        record, effective_irradiance=effective_irradiance, temp_cell=temp_cell, **module_options
    )
    built.datasheet_fit = record
    return built


__all__ = [
    "FIT_METHOD",
    "fit_datasheet",
    "fit_iv_curve",
    "module_from_datasheet",
]
