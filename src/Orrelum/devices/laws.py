"""A cell's law at its temperature and light: the scaling of its 25 °C parameters.

:func:`cell_law_at` scales one cell; ``_law_rows`` does the same on whole arrays of cells
(the rows of a cell string), bit for bit alike; :func:`expected_Voc` solves one cell's law for
its open-circuit voltage.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..components import K_OVER_Q, CellString, thermal_voltage
from ..components.base import _real
from ..constants import CELSIUS_TO_KELVIN, NI_SI_300K, T_REF_C, T_REF_K
from ..temperature import bandgap_exponent, check_irradiance, check_temperature_C, ni_silicon
from .parameters import _PARAMETER_RULES, BREAKDOWN_POINTS, CELL_MAX_I, PERC, CellParameters


@dataclass(frozen=True)
class CellLaw:
    """A cell's two-diode law at its operating temperature and irradiance: the
    values the cell builder puts into the circuit, per unit area.

    Attributes
    ----------
    T_K : float
        Operating temperature, K.
    irradiance : float
        Irradiance, suns.
    VT : float
        Thermal voltage k·T/q, V.
    Jph : float
        Light-generated current density, A/cm².
    J01, J02 : float
        Saturation current densities (ideality 1 and 2), A/cm².
    Rs, Rsh : float
        Series and shunt resistance, Ω·cm².
    J_breakdown, n_breakdown, V_breakdown : float
        Breakdown branch: A/cm², ideality, V (fixed with temperature).
    ni : float
        Intrinsic carrier density of silicon at ``T_K`` for the base, cm^-3.
    area : float
        Cell area, cm².
    """

    T_K: float
    irradiance: float
    VT: float
    Jph: float
    J01: float
    J02: float
    Rs: float
    Rsh: float
    J_breakdown: float
    n_breakdown: float
    V_breakdown: float
    ni: float
    area: float


def cell_law_at(
    params: CellParameters, temperature_C: float = T_REF_C, irradiance: float = 1.0
) -> CellLaw:
    """Scale a cell's parameters (given at 25 °C, one sun) to ``temperature_C`` (°C)
    and ``irradiance`` (suns).

    With T in kelvin, T_ref = 298.15 K and x = Eg(T_ref)/(k·T_ref) - Eg(T)/(k·T):

    - J01(T) = J01·(T/T_ref)³·exp(x)           (∝ ni², ideality-1 recombination)
    - J02(T) = J02·(T/T_ref)^1.5·exp(x/2)       (∝ ni, ideality-2 recombination)
    - Jph = Jsc·irradiance·(1 + alpha_Jsc·(T - T_ref))
    - VT = k·T/q; Rs, Rsh times (1 + alpha·(T - T_ref))
    - ni(T) of the intrinsic-silicon base from 9.65e9 cm^-3 at 300 K

    Every cell the builders make takes its law from here.
    """
    return _cell_law(params, check_temperature_C(temperature_C), check_irradiance(irradiance))


# Cells of a device mostly share their parameters, temperature and light: the
# law is computed once per distinct triple (errors are not cached).
@functools.lru_cache(maxsize=4096)
def _cell_law(params: CellParameters, temperature_C: float, irradiance: float) -> CellLaw:
    T = temperature_C + CELSIUS_TO_KELVIN
    dT = T - T_REF_K
    p = params
    if dT == 0.0:
        J01, J02, Jph_factor, Rs, Rsh = p.J01, p.J02, 1.0, p.Rs, p.Rsh
    else:
        x = bandgap_exponent(T, p.Eg0, p.Eg_alpha, p.Eg_beta)
        ratio = T / T_REF_K
        J01 = p.J01 * ratio**3 * math.exp(x)
        J02 = p.J02 * ratio**1.5 * math.exp(0.5 * x)
        Jph_factor = 1.0 + p.alpha_Jsc * dT
        Rs = p.Rs * (1.0 + p.alpha_Rs * dT)
        Rsh = p.Rsh * (1.0 + p.alpha_Rsh * dT)
        for what, value, coefficient in (
            ("Jsc", Jph_factor, "alpha_Jsc"),
            ("Rs", Rs, "alpha_Rs"),
            ("Rsh", Rsh, "alpha_Rsh"),
        ):
            if not value > 0.0 and getattr(p, coefficient) != 0.0:
                raise ValueError(
                    f"{coefficient} = {getattr(p, coefficient)!r} /K makes {what} non-positive at "
                    f"{temperature_C:g} °C; the coefficients are relative changes per kelvin"
                )
    return CellLaw(
        T_K=T,
        irradiance=irradiance,
        VT=thermal_voltage(T),
        Jph=p.Jsc * irradiance * Jph_factor,
        J01=J01,
        J02=J02,
        Rs=Rs,
        Rsh=Rsh,
        J_breakdown=p.J_breakdown,
        n_breakdown=p.n_breakdown,
        V_breakdown=p.V_breakdown,
        ni=ni_silicon(T, NI_SI_300K),
        area=p.area,
    )


def _law_rows(
    values: Mapping[str, Any],
    bishop: np.ndarray,
    temperature_C: np.ndarray,
    irradiance: np.ndarray,
    describe: Callable[[int], str],
) -> np.ndarray:
    """Cell-string rows of cells with the parameters ``values`` (one number for all cells, or
    an array of one per cell), scaled to their temperatures and light as :func:`cell_law_at`
    scales one cell, on whole arrays: the same numbers, bit for bit. An error names the first
    bad cell (``describe(index)``) and the parameter."""
    n = len(temperature_C)
    v = {key: np.broadcast_to(np.asarray(values[key], dtype=np.float64), (n,)) for key in values}
    for key, rule in _PARAMETER_RULES:
        x = v[key]
        ok = np.isfinite(x)
        if rule == "positive":
            ok &= x > 0.0
        elif rule == "nonnegative":
            ok &= x >= 0.0
        if not ok.all():
            k = int(np.argmin(ok))
            _real(key, float(x[k]), positive=rule == "positive", nonnegative=rule == "nonnegative",
                  owner=describe(k))  # fmt: skip
    T = temperature_C + CELSIUS_TO_KELVIN
    dT = T - T_REF_K
    x = bandgap_exponent(T, v["Eg0"], v["Eg_alpha"], v["Eg_beta"])
    ratio = T / T_REF_K
    hot = dT != 0.0  # at 25 °C the parameters are taken as they are
    J01 = np.where(hot, v["J01"] * ratio**3 * np.exp(x), v["J01"])
    J02 = np.where(hot, v["J02"] * ratio**1.5 * np.exp(0.5 * x), v["J02"])
    Jph_factor = np.where(hot, 1.0 + v["alpha_Jsc"] * dT, 1.0)
    Rs = np.where(hot, v["Rs"] * (1.0 + v["alpha_Rs"] * dT), v["Rs"])
    Rsh = np.where(hot, v["Rsh"] * (1.0 + v["alpha_Rsh"] * dT), v["Rsh"])
    for what, value, coefficient in (("Jsc", Jph_factor, "alpha_Jsc"), ("Rs", Rs, "alpha_Rs"),
                                     ("Rsh", Rsh, "alpha_Rsh")):  # fmt: skip
        bad = ~(value > 0.0) & (v[coefficient] != 0.0)
        if bad.any():
            k = int(np.argmax(bad))
            raise ValueError(
                f"{describe(k)}: {coefficient} = {float(v[coefficient][k])!r} /K makes {what} "
                f"non-positive at {float(temperature_C[k]):g} °C; the coefficients are relative "
                "changes per kelvin"
            )
    A = v["area"]
    rows = np.empty((n, CellString.ROW_LEN))
    rows[:, 0] = v["Jsc"] * irradiance * Jph_factor * A
    rows[:, 1] = J01 * A
    rows[:, 2] = v["n1"]
    rows[:, 3] = J02 * A
    rows[:, 4] = v["n2"]
    rows[:, 5] = K_OVER_Q * T
    rows[:, 6] = 1.0 / Rsh * A
    rows[:, 7] = Rs / A
    rows[:, 8] = np.where(bishop, 1.0, 0.0)
    rows[:, 9] = np.where(bishop, v["a_breakdown"], v["J_breakdown"] * A)
    rows[:, 10] = np.where(bishop, v["m_breakdown"], v["n_breakdown"])
    rows[:, 11] = np.where(bishop, v["V_br"], v["V_breakdown"])
    rows[:, 12] = CELL_MAX_I
    rows[:, 13] = A
    rows[:, 14] = BREAKDOWN_POINTS
    rows[:, 15] = 0.0
    return rows


def expected_Voc(
    params: CellParameters = PERC, irradiance: float = 1.0, temperature_C: float = T_REF_C
) -> float:
    """Open-circuit voltage of one cell from its two-diode law (V), for checks.

    The root is bracketed wherever it lies (a cell of high ideality, or one
    diode's law standing for a whole module, opens at tens of volts), then
    bisected to the last bit."""
    law = cell_law_at(params, temperature_C, irradiance)
    VT = law.VT
    J = law.Jph

    def net(V: float) -> float:
        """Junction current at V less the light current, A/cm²; rises with V."""
        try:
            return (
                law.J01 * math.expm1(V / (params.n1 * VT))
                + law.J02 * math.expm1(V / (params.n2 * VT))
                + V / law.Rsh
                - J
            )
        except OverflowError:
            return math.inf

    lo, hi = 0.0, 1.2
    while net(hi) < 0.0:
        lo, hi = hi, 2.0 * hi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            break
        lo, hi = (mid, hi) if net(mid) < 0 else (lo, mid)
    return 0.5 * (lo + hi)


__all__ = [
    "CellLaw",
    "cell_law_at",
    "expected_Voc",
]
