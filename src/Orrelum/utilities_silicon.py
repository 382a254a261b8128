"""Silicon material data for the host side.

`bandgap_narrowing_RT` is the injection-dependent bandgap narrowing of crystalline silicon at
300 K that the compiled curve kernel uses to raise the effective intrinsic carrier density of
intrinsic-silicon diodes (ni_eff = ni * exp(dEg / (2 VT))). It is computed at import from
Schenk's finite-temperature full random-phase approximation model:

    A. Schenk, "Finite-temperature full random-phase approximation model of band gap narrowing
    for silicon device simulation", J. Appl. Phys. 84, 3684 (1998).

The kernel looks the table up by excess carrier density alone, so the table has to be computed
for one base doping. It uses a p-type base of 1e15 cm^-3 (`BANDGAP_TABLE_N_A`): a lightly
doped base is where intrinsic recombination matters, the doping type changes the narrowing by
less than 0.01 meV at that level, and a 1e16 cm^-3 base differs by less than 1 meV once the
excess density exceeds about 3e16 cm^-3. Computing the 51 points costs well under a
millisecond, so no data file is shipped.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import numpy.typing as npt

from .constants import K_OVER_Q, NI_SI_300K

__all__ = [
    "NI_SI_300K",
    "BANDGAP_TABLE_N_A",
    "BANDGAP_TABLE_N_D",
    "BANDGAP_TABLE_T",
    "schenk_bandgap_narrowing",
    "make_bandgap_narrowing_table",
    "bandgap_narrowing_RT",
]


# Base of the shipped table: p-type, 1e15 cm^-3, at 300 K.
#: Acceptor density of the shipped table's base, cm^-3.
BANDGAP_TABLE_N_A = 1.0e15
#: Donor density of the shipped table's base, cm^-3.
BANDGAP_TABLE_N_D = 0.0
#: Temperature of the shipped table, K.
BANDGAP_TABLE_T = 300.0

# k/q in V/K from the exact SI 2019 values of k and q.
_K_OVER_Q = K_OVER_Q

# Excitonic units of silicon (Schenk 1998): Rydberg energy (eV) and Bohr radius (cm).
_RY_EX = 16.55e-3
_A_EX = 3.719e-7

# Material parameters, Table I: band degeneracies and the mass ratios that weight the two
# carrier species in the effective density n_P.
_G_E, _G_H = 12.0, 4.0
_M_E, _M_H = 0.321, 0.346
_ALPHA_E = _M_H / (_M_E + _M_H)
_ALPHA_H = _M_E / (_M_E + _M_H)

# Exchange-correlation fit, Table II.
_B_E, _B_H = 8.0, 1.0
_C_E, _C_H = 1.3346, 1.2365
_D_E, _D_H = 0.893, 1.153
_P_E = _P_H = 7.0 / 30.0

# Ionic (carrier-dopant) fit, Table III.
_H_E, _H_H = 3.91, 4.20
_J_E, _J_H = 2.8585, 2.9307
_K_E, _K_H = 0.012, 0.19
_Q_E, _Q_H = 0.75, 0.25

_FOUR_PI_CUBED = (4.0 * math.pi) ** 3


def _exchange_correlation(
    n_a: np.ndarray,
    n_sum: np.ndarray,
    n_P: np.ndarray,
    T_s: np.ndarray,
    g: float,
    alpha: float,
    b: float,
    c: float,
    d: float,
    p: float,
) -> np.ndarray:
    """Schenk's Eq. (33) for one band, in units of Ry_ex (negative: the band edge moves in)."""
    n_sum_sq = n_sum * n_sum
    numerator = (
        _FOUR_PI_CUBED
        * n_sum_sq
        * ((48.0 * n_a / (math.pi * g)) ** (1.0 / 3.0) + c * np.log1p(d * n_P**p))
        + (8.0 * math.pi * alpha / g) * n_a * T_s**2
        + np.sqrt(8.0 * math.pi * n_sum) * T_s**2.5
    )
    denominator = (
        _FOUR_PI_CUBED * n_sum_sq + T_s**3 + b * np.sqrt(n_sum) * T_s**2 + 40.0 * n_sum**1.5 * T_s
    )
    return -numerator / denominator


def _ionic(
    N_i: np.ndarray,
    n_sum: np.ndarray,
    n_P: np.ndarray,
    T_s: np.ndarray,
    U: np.ndarray,
    h: float,
    j: float,
    k: float,
    q: float,
) -> np.ndarray:
    """Schenk's Eq. (37) for one band, in units of Ry_ex (zero without dopants)."""
    denominator = np.sqrt(T_s * n_sum / (2.0 * math.pi)) * (
        1.0 + h * np.log1p(np.sqrt(n_sum) / T_s)
    ) + j * U * n_P**0.75 * (1.0 + k * n_P**q)
    return -N_i * (1.0 + U) / denominator


def _as_checked_array(value: npt.ArrayLike, name: str, *, positive: bool = False) -> np.ndarray:
    try:
        arr = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{name} must be a real number or an array of real numbers, got {value!r}"
        ) from exc
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if positive and np.any(arr <= 0.0):
        raise ValueError(f"{name} must be positive, got {value!r}")
    if not positive and np.any(arr < 0.0):
        raise ValueError(f"{name} must not be negative, got {value!r}")
    return arr


def _checked_temperature(T_K: npt.ArrayLike, T: npt.ArrayLike | None) -> np.ndarray:
    """The absolute temperature in K (150 ... 500), given as ``T_K`` or by its deprecated old
    name ``T`` (with a warning; not both)."""
    if T is not None:
        if np.any(np.asarray(T_K) != 300.0):
            raise TypeError("give T_K (kelvin), not both T_K and its old name T")
        warnings.warn(
            "schenk_bandgap_narrowing: the keyword T is deprecated; give T_K (kelvin)",
            DeprecationWarning,
            stacklevel=3,
        )
        T_K = T
    T_arr = _as_checked_array(T_K, "T_K", positive=True)
    if T_arr.size and not (np.all(T_arr >= 150.0) and np.all(T_arr <= 500.0)):
        raise ValueError(
            f"T_K is an absolute temperature in kelvin and must lie between 150 and 500 K; got {T_K!r}"
        )
    return T_arr


def _equilibrium_densities(
    N_A: np.ndarray, N_D: np.ndarray, ni: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """The equilibrium electron and hole densities n0, p0 (cm^-3) of a fully ionised base under
    Boltzmann statistics: the majority density from the quadratic, the minority one as
    ni^2 / majority, which avoids the cancellation of (root - |N|) / 2 at high doping."""
    net = N_D - N_A
    majority = 0.5 * (np.abs(net) + np.sqrt(net * net + 4.0 * ni * ni))
    minority = ni * ni / majority
    n_type = net >= 0.0
    return np.where(n_type, majority, minority), np.where(n_type, minority, majority)


def _narrowing(n: np.ndarray, p: np.ndarray, N: np.ndarray, T_K: np.ndarray) -> np.ndarray:
    """Schenk's narrowing dEg = dEc + dEv (V) of a plasma of ``n`` electrons and ``p`` holes
    among ``N`` ionised dopants (all cm^-3) at ``T_K`` (K), from the exchange-correlation and
    ionic shifts in the model's excitonic units."""
    a3 = _A_EX**3
    n_e = n * a3
    n_h = p * a3
    N_i = N * a3
    n_sum = n_e + n_h
    n_P = _ALPHA_E * n_e + _ALPHA_H * n_h
    T_s = _K_OVER_Q * T_K / _RY_EX
    U = n_sum * n_sum / T_s**3

    delta_e = _exchange_correlation(
        n_e, n_sum, n_P, T_s, _G_E, _ALPHA_E, _B_E, _C_E, _D_E, _P_E
    ) + _ionic(N_i, n_sum, n_P, T_s, U, _H_E, _J_E, _K_E, _Q_E)
    delta_h = _exchange_correlation(
        n_h, n_sum, n_P, T_s, _G_H, _ALPHA_H, _B_H, _C_H, _D_H, _P_H
    ) + _ionic(N_i, n_sum, n_P, T_s, U, _H_H, _J_H, _K_H, _Q_H)
    # dEc = -Ry_ex * delta_e, dEv = -Ry_ex * delta_h; their sum is the narrowing.
    return -_RY_EX * (delta_e + delta_h)


def schenk_bandgap_narrowing(
    delta_n: npt.ArrayLike,
    N_A: npt.ArrayLike = 0.0,
    N_D: npt.ArrayLike = 0.0,
    T_K: npt.ArrayLike = 300.0,
    ni: npt.ArrayLike = NI_SI_300K,
    *,
    T: npt.ArrayLike | None = None,
) -> np.ndarray | float:
    """Bandgap narrowing of crystalline silicon from Schenk's 1998 model.

    Evaluates the exchange-correlation (Eq. 33) and ionic (Eq. 37) band-edge shifts of
    A. Schenk, J. Appl. Phys. 84, 3684 (1998) for an electron-hole plasma with
    n = n0 + delta_n and p = p0 + delta_n, where n0 and p0 are the equilibrium densities of a
    fully ionised base under Boltzmann statistics (n0 * p0 = ni**2, n0 - p0 = N_D - N_A).
    Above about 1e19 cm^-3 the plasma is degenerate and the Boltzmann densities are only an
    approximation.

    All arguments broadcast against each other.

    Parameters
    ----------
    delta_n : array_like
        Excess carrier density, cm^-3. Must be finite and non-negative.
    N_A : array_like, optional
        Acceptor density, cm^-3. Default 0.
    N_D : array_like, optional
        Donor density, cm^-3. Default 0.
    T_K : array_like, optional
        Absolute temperature, K (150 ... 500). Default 300.
    ni : array_like, optional
        Intrinsic carrier density at `T_K` (without narrowing), cm^-3. Must be positive.
        Default 9.65e9, the 300 K value; pass the value for `T_K` when changing `T_K`
        (:func:`Orrelum.temperature.ni_silicon`).
    T : array_like, optional
        Deprecated old name of `T_K`.

    Returns
    -------
    numpy.ndarray or float
        Bandgap narrowing dEg = dEc + dEv, V (numerically eV); positive means the gap shrinks.
        A float when every argument is a scalar, otherwise an array of the broadcast shape.

    Raises
    ------
    TypeError
        If an argument is not numeric.
    ValueError
        If an argument is not finite, `delta_n`, `N_A` or `N_D` is negative, `ni` is not
        positive, `T_K` lies outside 150 ... 500 K, or the arguments do not broadcast.

    Examples
    --------
    >>> round(schenk_bandgap_narrowing(0.0, N_A=1e18) * 1e3, 2)  # meV
    31.52
    """
    dn = _as_checked_array(delta_n, "delta_n")
    N_A_arr = _as_checked_array(N_A, "N_A")
    N_D_arr = _as_checked_array(N_D, "N_D")
    T_arr = _checked_temperature(T_K, T)
    ni_arr = _as_checked_array(ni, "ni", positive=True)
    scalar_result = all(a.ndim == 0 for a in (dn, N_A_arr, N_D_arr, T_arr, ni_arr))

    n0, p0 = _equilibrium_densities(N_A_arr, N_D_arr, ni_arr)
    dEg = _narrowing(n0 + dn, p0 + dn, N_A_arr + N_D_arr, T_arr)
    if scalar_result:
        return float(dEg)
    return dEg


def make_bandgap_narrowing_table(
    delta_n: npt.ArrayLike | None = None,
    N_A: float = BANDGAP_TABLE_N_A,
    N_D: float = BANDGAP_TABLE_N_D,
    T_K: float = BANDGAP_TABLE_T,
) -> np.ndarray:
    """Tabulate Schenk's narrowing against the excess carrier density.

    Parameters
    ----------
    delta_n : array_like, optional
        Excess carrier densities, cm^-3, strictly ascending and non-negative. Default: 51
        log-spaced points from 1e10 to 1e20 (five per decade).
    N_A, N_D : float, optional
        Acceptor and donor densities of the base, cm^-3. Default: p-type 1e15.
    T_K : float, optional
        Absolute temperature, K. Default 300.

    Returns
    -------
    numpy.ndarray
        C-contiguous float64 array of shape (n, 2): column 0 the excess carrier density
        (cm^-3), column 1 the narrowing (V).
    """
    if delta_n is None:
        dn = np.logspace(10.0, 20.0, 51)
    else:
        dn = np.asarray(delta_n, dtype=np.float64)
        if dn.ndim != 1 or dn.size == 0:
            raise ValueError(
                f"delta_n must be a non-empty one-dimensional array, got shape {dn.shape}"
            )
        if dn.size > 1 and not np.all(np.diff(dn) > 0.0):
            raise ValueError("delta_n must be strictly ascending")
    table = np.empty((dn.size, 2), dtype=np.float64)
    table[:, 0] = dn
    table[:, 1] = schenk_bandgap_narrowing(dn, N_A=N_A, N_D=N_D, T_K=T_K)
    return table


#: Bandgap narrowing of silicon at 300 K versus excess carrier density, p-type 1e15 cm^-3 base:
#: shape (51, 2), column 0 the excess carrier density (cm^-3, ascending, 1e10 to 1e20),
#: column 1 the narrowing (V).
bandgap_narrowing_RT: np.ndarray = make_bandgap_narrowing_table()
