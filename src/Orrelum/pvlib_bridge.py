"""Cells and modules from pvlib's single-diode parameters, and those parameters
fitted to a datasheet or a measured IV curve.

pvlib is an optional extra: ``pip install pvlib``, or in a checkout of Orrelum
``pip install '.[pvlib]'``.

pvlib's ``calcparams_cec`` / ``calcparams_desoto`` give, for a module of N_s
cells in series at an effective irradiance (W/m²) and a cell temperature (°C),
the five single-diode parameters I_L, I_0, R_s, R_sh (A, A, Ω, Ω, module level)
and nNsVth = n·N_s·k·T/q. The same module as N_s equal cells in series: each
cell carries I_L and I_0 with one diode of ideality n = nNsVth/(N_s·VT),
R_s/N_s and R_sh/N_s, and no second diode. Under uniform light and without
bypass action the module's curve is then pvlib's ``singlediode`` of the same
five parameters.

These cells carry no temperature or irradiance law of their own: pvlib has
applied both already. For per-cell maps, pvlib is called once per cell
(:func:`module_from_cec` does it).

Names and units are pvlib's: ``effective_irradiance`` in W/m², ``temp_cell``
in °C.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from .components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    Resistor,
    ReverseDiode,
)
from .constants import CELSIUS_TO_KELVIN, T_REF_C
from .temperature import check_temperature_C

#: What to install when pvlib is missing.
INSTALL_HINT = (
    "pvlib is needed for this: pip install pvlib (in a checkout of Orrelum: pip install '.[pvlib]')"
)

#: Reverse-breakdown forms of a single-diode cell.
BREAKDOWN_FORMS = ("none", "exponential", "bishop")

#: Keys of a CEC record that module_from_cec reads (pvlib's names).
CEC_KEYS = ("alpha_sc", "a_ref", "I_L_ref", "I_o_ref", "R_sh_ref", "R_s", "Adjust", "N_s")

# Light-current density (A/cm²) that sets a cell's area when none is known: a
# one-sun silicon cell's. The area only scales the sampling grids (which reach
# 0.2 A/cm², five times this), never the law.
_J_ONE_SUN = 0.04


def _pvlib() -> Any:
    try:
        import pvlib
    except ImportError as exc:
        raise ImportError(INSTALL_HINT) from exc
    return pvlib


def _number(
    name: str,
    value: Any,
    *,
    positive: bool = False,
    nonnegative: bool = False,
    allow_inf: bool = False,
    owner: str = "single-diode cell",
) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        if isinstance(value, np.ndarray) and value.ndim == 0:
            value = float(value)
        else:
            raise TypeError(
                f"{owner}: {name} must be a real number, got {type(value).__name__} {value!r}"
            )
    v = float(value)
    if math.isnan(v) or (math.isinf(v) and not (allow_inf and v > 0)):
        raise ValueError(f"{owner}: {name} must be finite, got {v!r}")
    if positive and not v > 0.0:
        raise ValueError(f"{owner}: {name} must be positive, got {v!r}")
    if nonnegative and v < 0.0:
        raise ValueError(f"{owner}: {name} must not be negative, got {v!r}")
    return v


@dataclass(frozen=True)
class SingleDiodeCell:
    """One of N_s equal cells of a single-diode module, in absolute units.

    Attributes
    ----------
    I_L : float
        Light-generated current, A.
    I_0 : float
        Diode saturation current, A.
    n : float
        Diode ideality.
    R_s, R_sh : float
        Series and shunt resistance of the cell, Ω (``R_sh`` may be infinite).
    temp_cell : float
        Cell temperature, °C: sets the thermal voltage.
    area : float
        Cell area, cm². It scales the sampling grids only.
    effective_irradiance : float or None
        The irradiance (W/m²) pvlib computed these values for, kept for the
        reports; None when unknown.
    V_breakdown, J_breakdown, n_breakdown : float
        Reverse breakdown branch (V, A/cm², ideality), as for
        :class:`~Orrelum.devices.CellParameters`: pvlib's single-diode model
        has none, and a shaded cell in a string needs one.
    breakdown : str
        The cell's reverse breakdown: "exponential" (the branch above),
        "bishop" (Bishop's avalanche multiplication of the shunt current,
        pvlib's ``bishop88``) or "none".
    breakdown_factor, breakdown_voltage, breakdown_exp : float
        Bishop's form for this cell: the shunt current is multiplied by
        ``1 + breakdown_factor·(1 - V/breakdown_voltage)^(-breakdown_exp)``
        at the cell's junction voltage V (``breakdown_voltage`` in V, negative).
    """

    I_L: float
    I_0: float
    n: float
    R_s: float
    R_sh: float
    temp_cell: float = T_REF_C
    area: float = 250.0
    effective_irradiance: float | None = None
    V_breakdown: float = 15.0
    J_breakdown: float = 1.0e-6
    n_breakdown: float = 2.0
    breakdown: str = "exponential"
    breakdown_factor: float = 0.0
    breakdown_voltage: float = -5.5
    breakdown_exp: float = 3.28

    @property
    def VT(self) -> float:
        """Thermal voltage k·T/q at ``temp_cell``, V."""
        from .components import thermal_voltage

        return thermal_voltage(self.temp_cell + CELSIUS_TO_KELVIN)

    @property
    def irradiance(self) -> float:
        """The irradiance in suns (NaN when unknown)."""
        return math.nan if self.effective_irradiance is None else self.effective_irradiance / 1000.0

    def replace(self, **changes: Any) -> SingleDiodeCell:
        return replace(self, **changes)

    def halved(self) -> SingleDiodeCell:
        """The same cell cut in half: half the currents and the area, twice the resistances."""
        return replace(
            self,
            I_L=self.I_L / 2.0,
            I_0=self.I_0 / 2.0,
            R_s=2.0 * self.R_s,
            R_sh=2.0 * self.R_sh,
            area=self.area / 2.0,
        )


def cell_from_single_diode(
    I_L: float,
    I_0: float,
    R_s: float,
    R_sh: float,
    nNsVth: float,
    cells_in_series: int,
    *,
    temp_cell: float = T_REF_C,
    area: float | None = None,
    effective_irradiance: float | None = None,
    breakdown: str = "exponential",
    breakdown_factor: float = 0.0,
    breakdown_voltage: float = -5.5,
    breakdown_exp: float = 3.28,
) -> SingleDiodeCell:
    """The cell of a single-diode module made of ``cells_in_series`` equal cells.

    Parameters
    ----------
    I_L, I_0 : float
        Light current and saturation current of the module, A (pvlib's names).
    R_s, R_sh : float
        Series and shunt resistance of the module, Ω.
    nNsVth : float
        n·N_s·k·T/q of the module, V.
    cells_in_series : int
        N_s.
    temp_cell : float
        Cell temperature, °C (the temperature pvlib's calcparams_* were given).
    area : float, optional
        Cell area, cm² (scales the sampling grids only). By default the area at
        which I_L is a one-sun current density of 40 mA/cm², at least 1 cm².
    effective_irradiance : float, optional
        W/m², kept for the reports.
    breakdown : str
        The cells' reverse breakdown, which pvlib's single-diode equation
        leaves out: "exponential" (default; the branch of
        :class:`SingleDiodeCell`, near -15 V per cell), "bishop" (Bishop's
        avalanche multiplication of the shunt current, as pvlib's
        ``bishop88`` with the three parameters below) or "none".
    breakdown_factor, breakdown_voltage, breakdown_exp : float
        Bishop's form with pvlib's names and defaults: the factor (≥ 0), the
        module's breakdown voltage (V, negative; like every other parameter
        here it is the module's, so each cell breaks down at
        ``breakdown_voltage / cells_in_series``) and the exponent (> 0).
        Read with ``breakdown="bishop"`` only.

    Returns
    -------
    SingleDiodeCell
        I_L, I_0, n = nNsVth/(N_s·VT), R_s/N_s, R_sh/N_s. N_s of them in
        series give pvlib's ``singlediode`` (``bishop88`` with Bishop's
        breakdown) of the same parameters under uniform light.

    Raises
    ------
    ValueError
        For an unknown ``breakdown`` form, or a value out of its range.
    """
    if (
        isinstance(cells_in_series, bool)
        or not isinstance(cells_in_series, (int, np.integer))
        or cells_in_series < 1
    ):
        raise ValueError(
            f"single-diode cell: cells_in_series must be a whole number of at least 1, "
            f"got {cells_in_series!r}"
        )
    Ns = int(cells_in_series)
    I_L = _number("I_L", I_L, nonnegative=True)
    I_0 = _number("I_0", I_0, positive=True)
    R_s = _number("R_s", R_s, nonnegative=True)
    R_sh = _number("R_sh", R_sh, positive=True, allow_inf=True)
    nNsVth = _number("nNsVth", nNsVth, positive=True)
    temp_cell = check_temperature_C(
        _number("temp_cell", temp_cell), "temp_cell", "single-diode cell"
    )
    if area is None:
        area = max(1.0, I_L / _J_ONE_SUN)
    area = _number("area", area, positive=True)
    if effective_irradiance is not None:
        effective_irradiance = _number(
            "effective_irradiance", effective_irradiance, nonnegative=True
        )
    if breakdown not in BREAKDOWN_FORMS:
        raise ValueError(
            f"single-diode cell: breakdown must be one of {', '.join(map(repr, BREAKDOWN_FORMS))}, "
            f"got {breakdown!r}"
        )
    bishop = {}
    if breakdown == "bishop":
        V_br = _number("breakdown_voltage", breakdown_voltage)
        if not V_br < 0.0:
            raise ValueError(
                f"single-diode cell: breakdown_voltage is Bishop's (negative) breakdown voltage, got {V_br!r}"
            )
        bishop = {
            "breakdown_factor": _number("breakdown_factor", breakdown_factor, nonnegative=True),
            "breakdown_voltage": V_br / Ns,
            "breakdown_exp": _number("breakdown_exp", breakdown_exp, positive=True),
        }
    cell = SingleDiodeCell(
        I_L, I_0, 1.0, R_s / Ns, R_sh / Ns, temp_cell, area, effective_irradiance,
        breakdown=breakdown, **bishop,
    )  # fmt: skip
    return replace(cell, n=nNsVth / (Ns * cell.VT))


def present(element: CircuitComponent) -> list[CircuitComponent]:
    """``[element]``, or ``[]`` for a diode whose saturation current is 0: an
    absent branch is left out of a tree, so that its grid neither samples nor
    limits the curve of the junction it would sit in."""
    return (
        [] if isinstance(element, (ForwardDiode, ReverseDiode)) and element.I0 == 0.0 else [element]
    )


def single_diode_cell(
    p: SingleDiodeCell,
    *,
    name: str | None = None,
    max_J: float = 0.2,
    breakdown_points: int = 30,
    detailed: bool | None = None,
) -> CircuitComponent:
    """The circuit of a :class:`SingleDiodeCell`: one cell element with ideality
    ``n`` and no second diode, or with ``detailed`` the two-diode cell's tree
    (per unit area inside a cell group) with one diode of ideality ``n``."""
    A = p.area
    VT = p.VT
    G_sh = 0.0 if math.isinf(p.R_sh) else 1.0 / p.R_sh
    if not detailed:
        if p.breakdown == "bishop":
            breakdown: dict[str, Any] = {
                "breakdown": "bishop", "a": p.breakdown_factor, "m": p.breakdown_exp,
                "V_br": p.breakdown_voltage,
            }  # fmt: skip
        else:  # "none" is the exponential branch without current: an absent branch
            breakdown = {
                "I0_breakdown": p.J_breakdown * A if p.breakdown == "exponential" else 0.0,
                "n_breakdown": p.n_breakdown, "V_breakdown": p.V_breakdown,
            }  # fmt: skip
        cell: CircuitComponent = CellElement(
            p.I_L, p.I_0, 0.0, n1=p.n, VT=VT, G_sh=G_sh, Rs=p.R_s, max_J=max_J, area=A,
            breakdown_points=breakdown_points, name=name, tag="cell", **breakdown,
        )  # fmt: skip
    else:
        if p.breakdown == "bishop":
            raise ValueError(
                f"cell {name!r}: Bishop's breakdown exists on the cell element only; "
                "build it with detailed=False"
            )
        junction: list[CircuitComponent] = [
            CurrentSource(p.I_L / A, name="light"),
            *present(ForwardDiode(p.I_0 / A, p.n, VT=VT, max_I=max_J, name="D1")),
            Resistor(G_sh / A, name="shunt"),
        ]
        if p.breakdown == "exponential":
            junction += present(
                ReverseDiode(
                    p.J_breakdown,
                    p.n_breakdown,
                    p.V_breakdown,
                    VT=VT,
                    max_I=max_J,
                    max_num_points=breakdown_points,
                    name="breakdown",
                )
            )
        parts: list[CircuitComponent] = [CircuitGroup(junction, "parallel", name="junction")]
        if p.R_s > 0.0:
            parts.append(Resistor(R=p.R_s * A, name="Rs"))
        cell = CellGroup(parts, "series", area=A, name=name, tag="cell")
    cell.params = p
    cell.irradiance = p.irradiance
    cell.temperature_C = float(p.temp_cell)
    return cell


def _record_value(record: Any, key: str) -> Any:
    try:
        value = record[key]
    except (KeyError, IndexError, TypeError):
        value = None
        missing = True
    else:
        missing = False
    if missing or value is None or (isinstance(value, float) and math.isnan(value)):
        have = ""
        try:
            have = f"; it has {sorted(str(k) for k in record.keys())[:12]}"
        except Exception:  # noqa: BLE001 - only for the message
            pass
        raise KeyError(
            f"the CEC record lacks {key!r} (needs {', '.join(CEC_KEYS)}, as in "
            f"pvlib.pvsystem.retrieve_sam('CECMod')[name]){have}"
        )
    return value


def cec_parameters(record: Mapping[str, Any] | Any) -> dict[str, float]:
    """The values of a CEC record that calcparams_cec needs, checked (KeyError names a missing key)."""
    out: dict[str, float] = {}
    for key in CEC_KEYS:
        value = _record_value(record, key)
        try:
            out[key] = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"the CEC record's {key!r} is not a number: {value!r}") from None
    if out["N_s"] < 1 or out["N_s"] != int(out["N_s"]):
        raise ValueError(
            f"the CEC record's 'N_s' must be a whole number of cells, got {out['N_s']!r}"
        )
    return out


# -- single-diode parameters fitted to a datasheet or a measured curve ----------------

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
    import warnings

    share = abs(value) / reference * 100.0
    if not low <= share <= high:
        warnings.warn(
            f"{name} = {value:g} {unit} is {share:.3g} %/K of the datasheet value, outside the "
            f"usual {low:g} ... {high:g} %/K: {name} is in {unit}, not %/K (a coefficient of "
            f"x %/K is x/100 times the value at reference conditions)",
            UserWarning,
            stacklevel=3,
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
    from .analysis import figures_of_merit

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


def __getattr__(name: str) -> Any:
    # module_from_cec builds a whole module, so it lives with the other device builders in
    # Orrelum.devices; it stays reachable here by its old address without this module importing
    # devices (which imports this one).
    if name == "module_from_cec":
        from .devices import module_from_cec

        return module_from_cec
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "BREAKDOWN_FORMS",
    "CEC_KEYS",
    "FIT_METHOD",
    "INSTALL_HINT",
    "SingleDiodeCell",
    "cec_parameters",
    "cell_from_single_diode",
    "fit_datasheet",
    "fit_iv_curve",
    "module_from_cec",  # noqa: F822 - a lazy attribute, resolved by __getattr__ above
    "single_diode_cell",
]
