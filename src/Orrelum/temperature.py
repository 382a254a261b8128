"""Temperature laws of silicon cells and Schottky bypass diodes, and the unit checks
of temperatures and irradiances.

Cell parameters are given at the reference temperature T_REF_K = 298.15 K (25 °C);
a cell's operating temperature is an input of its own, in °C (``temperature_C``).
Kelvin appear only where a name says so (``T_K``).

Laws (silicon, two-diode cell):

- bandgap, Varshni's form with Thurmond's parameters (J. Electrochem. Soc. 122,
  1133 (1975)): Eg(T) = 1.170 - 4.73e-4·T²/(T + 636) eV, 1.1250 eV at 298.15 K;
- with x = Eg(T_ref)/(k·T_ref) - Eg(T)/(k·T): J01 ∝ ni², so
  J01(T) = J01·(T/T_ref)³·exp(x); J02 ∝ ni, so J02(T) = J02·(T/T_ref)^1.5·exp(x/2);
- Jsc(T) = Jsc·irradiance·(1 + α_Jsc·(T - T_ref));
- VT = k·T/q; Rs and Rsh with linear coefficients (0 for the example cells);
- the intrinsic carrier density of 9.65e9 cm^-3 belongs to 300 K, not to T_ref:
  ni(T) = 9.65e9·(T/300)^1.5·exp(Eg(300)/(2k·300) - Eg(T)/(2k·T)).

A Schottky bypass diode follows SPICE's own diode law, so that ngspice checks it
independently: I_s(T) = I_s·(T/T_ref)^(XTI/n)·exp((T/T_ref - 1)·EG/(n·k·T)),
EG = 0.69 eV and XTI = 2 (SPICE's Schottky values).
"""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np

# Constants live in .constants; re-exported here under the names this module has always had.
from .constants import CELSIUS_TO_KELVIN, K_EV, NI_SI_300K, T_NI_K, T_REF_C, T_REF_K  # noqa: F401

#: Varshni parameters of silicon's bandgap (Thurmond 1975): Eg(0) in eV, α in eV/K, β in K.
SI_EG0 = 1.170
#: α of silicon's Varshni law, eV/K.
SI_EG_ALPHA = 4.73e-4
#: β of silicon's Varshni law, K.
SI_EG_BETA = 636.0

#: SPICE's Schottky values: activation energy EG (eV) and saturation-current exponent XTI.
SCHOTTKY_EG = 0.69
#: Saturation-current temperature exponent XTI of the bypass diodes' law.
SCHOTTKY_XTI = 2.0

#: Plausible absolute temperatures, K: outside, the number was almost surely given in the
#: wrong unit (25 meant as °C is 25 K; 298 meant as K is 298 °C).
T_MIN_K = 150.0
#: Upper end of the plausible absolute temperatures, K.
T_MAX_K = 500.0
#: Plausible irradiances in suns (concentrator cells reach a few tens at most).
IRRADIANCE_MAX_SUNS = 20.0

_IRRADIANCE_UNIT = "irradiance is in suns (1.0 = 1000 W/m²)"


def _where(owner: str | None) -> str:
    return f"{owner}: " if owner else ""


def _finite(name: str, value: Any, owner: str | None) -> float:
    if type(value) is not float:
        if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)
        ):
            raise TypeError(
                f"{_where(owner)}{name} must be a real number, got {type(value).__name__} {value!r}"
            )
        value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{_where(owner)}{name} must be finite, got {value!r}")
    return value


def check_T_K(value: Any, name: str = "T_K", owner: str | None = None) -> float:
    """An absolute temperature in kelvin, checked to lie in 150 ... 500 K."""
    T = _finite(name, value, owner)
    if not T_MIN_K <= T <= T_MAX_K:
        hint = ""
        if T_MIN_K - CELSIUS_TO_KELVIN <= T < T_MIN_K:
            hint = f" (if you meant {T:g} °C, that is {T + CELSIUS_TO_KELVIN:g} K)"
        raise ValueError(
            f"{_where(owner)}{name} is an absolute temperature in kelvin (298.15 K = 25 °C) and must lie "
            f"between {T_MIN_K:g} and {T_MAX_K:g} K; got {T:g}{hint}"
        )
    return T


def check_temperature_C(value: Any, name: str = "temperature_C", owner: str | None = None) -> float:
    """A temperature in °C, checked to lie in -123.15 ... 226.85 °C (150 ... 500 K)."""
    t = _finite(name, value, owner)
    if not T_MIN_K <= t + CELSIUS_TO_KELVIN <= T_MAX_K:
        hint = ""
        if T_MIN_K <= t <= T_MAX_K:
            hint = f" (if you meant {t:g} K, that is {t - CELSIUS_TO_KELVIN:g} °C)"
        raise ValueError(
            f"{_where(owner)}{name} is in °C (25 = 298.15 K) and must lie between "
            f"{T_MIN_K - CELSIUS_TO_KELVIN:g} and {T_MAX_K - CELSIUS_TO_KELVIN:g} °C; got {t:g}{hint}"
        )
    return t


def check_irradiance(value: Any, name: str = "irradiance", owner: str | None = None) -> float:
    """An irradiance in suns, checked to lie in 0 ... 20."""
    g = _finite(name, value, owner)
    if g < 0.0:
        raise ValueError(
            f"{_where(owner)}{_IRRADIANCE_UNIT.replace('irradiance', name, 1)} and cannot be "
            f"negative; got {g:g}"
        )
    if g > IRRADIANCE_MAX_SUNS:
        hint = (
            f" (if you meant {g:g} W/m², give {g / 1000.0:g})"
            if g <= 2000.0 * IRRADIANCE_MAX_SUNS
            else ""
        )
        raise ValueError(
            f"{_where(owner)}{_IRRADIANCE_UNIT.replace('irradiance', name, 1)} and at most "
            f"{IRRADIANCE_MAX_SUNS:g}; got {g:g}{hint}"
        )
    return g


def check_map(values: np.ndarray, check: Any, name: str, owner: str | None = None) -> None:
    """Apply a scalar ``check`` to the first bad entry of a per-cell map, naming it."""
    values = np.asarray(values, dtype=np.float64)
    flat = values.reshape(-1)
    # The two maps of every device on whole arrays: the loop below only finds the bad entry.
    with np.errstate(invalid="ignore"):
        if check is check_irradiance and ((flat >= 0.0) & (flat <= IRRADIANCE_MAX_SUNS)).all():
            return
        kelvin = flat + CELSIUS_TO_KELVIN
        if check is check_temperature_C and ((kelvin >= T_MIN_K) & (kelvin <= T_MAX_K)).all():
            return
    for k, v in enumerate(flat):
        try:
            check(float(v), name, owner)
        except ValueError as exc:
            raise ValueError(
                f"{exc} (entry {k} of {values.size})" if values.size > 1 else str(exc)
            ) from None


def kelvin_alias(
    T_K: float | None,
    T: float | None,
    owner: str,
    default: float | None = None,
    stacklevel: int = 3,
) -> float | None:
    """``T_K``, or the deprecated ``T`` (also kelvin) with a DeprecationWarning that points
    ``stacklevel`` frames up (3: the caller of the function that calls this one)."""
    if T is not None:
        if T_K is not None:
            raise TypeError(f"{owner}: give T_K (kelvin), not both T_K and its old name T")
        warnings.warn(
            f"{owner}: the keyword T is deprecated; give T_K (kelvin), or temperature_C for a device",
            DeprecationWarning,
            stacklevel=stacklevel,
        )
        T_K = T
    return default if T_K is None else T_K


def silicon_bandgap(
    T_K: float, Eg0: float = SI_EG0, alpha: float = SI_EG_ALPHA, beta: float = SI_EG_BETA
) -> float:
    """Bandgap of silicon (eV) at ``T_K`` kelvin, Varshni's form (Thurmond's parameters by default)."""
    return Eg0 - alpha * T_K * T_K / (T_K + beta)


def bandgap_exponent(
    T_K: float,
    Eg0: float = SI_EG0,
    alpha: float = SI_EG_ALPHA,
    beta: float = SI_EG_BETA,
    T_ref_K: float = T_REF_K,
) -> float:
    """x = Eg(T_ref)/(k·T_ref) - Eg(T)/(k·T): exp(x) scales ni² from T_ref to T (besides (T/T_ref)³)."""
    return silicon_bandgap(T_ref_K, Eg0, alpha, beta) / (K_EV * T_ref_K) - silicon_bandgap(
        T_K, Eg0, alpha, beta
    ) / (K_EV * T_K)


def ni_silicon(T_K: float, ni_300K: float = NI_SI_300K) -> float:
    """Intrinsic carrier density of silicon (cm^-3) at ``T_K``, scaled from its 300 K value."""
    x = bandgap_exponent(T_K, T_ref_K=T_NI_K)
    return ni_300K * (T_K / T_NI_K) ** 1.5 * math.exp(0.5 * x)


def schottky_saturation_current(
    I_s: float,
    n: float,
    T_K: float,
    EG: float = SCHOTTKY_EG,
    XTI: float = SCHOTTKY_XTI,
    T_ref_K: float = T_REF_K,
) -> float:
    """SPICE's diode law for the saturation current at ``T_K`` from ``I_s`` at ``T_ref_K``."""
    ratio = T_K / T_ref_K
    return I_s * ratio ** (XTI / n) * math.exp((ratio - 1.0) * EG / (n * K_EV * T_K))


__all__ = [
    "CELSIUS_TO_KELVIN",
    "IRRADIANCE_MAX_SUNS",
    "K_EV",
    "SCHOTTKY_EG",
    "SCHOTTKY_XTI",
    "SI_EG0",
    "SI_EG_ALPHA",
    "SI_EG_BETA",
    "T_MAX_K",
    "T_MIN_K",
    "T_NI_K",
    "T_REF_C",
    "T_REF_K",
    "bandgap_exponent",
    "check_T_K",
    "check_irradiance",
    "check_map",
    "check_temperature_C",
    "kelvin_alias",
    "ni_silicon",
    "schottky_saturation_current",
    "silicon_bandgap",
]
