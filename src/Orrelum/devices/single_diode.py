"""Cells from pvlib's single-diode parameters.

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
(:func:`~Orrelum.devices.module_from_cec` does it).

Names and units are pvlib's: ``effective_irradiance`` in W/m², ``temp_cell``
in °C.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from ..components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    ForwardDiode,
    Resistor,
    ReverseDiode,
    thermal_voltage,
)
from ..constants import CELSIUS_TO_KELVIN, T_REF_C
from ..temperature import check_temperature_C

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


def cell_from_single_diode(  # long: docstring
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
    bishop = _bishop(breakdown, breakdown_factor, breakdown_voltage, breakdown_exp, Ns)
    cell = SingleDiodeCell(
        I_L, I_0, 1.0, R_s / Ns, R_sh / Ns, temp_cell, area, effective_irradiance,
        breakdown=breakdown, **bishop,
    )  # fmt: skip
    return replace(cell, n=nNsVth / (Ns * cell.VT))


def _bishop(breakdown: str, factor: Any, voltage: Any, exponent: Any, Ns: int) -> dict[str, float]:
    """Bishop's breakdown parameters of one of ``Ns`` cells (the module's breakdown voltage
    shared among them), checked; none for the other breakdown forms."""
    if breakdown != "bishop":
        return {}
    V_br = _number("breakdown_voltage", voltage)
    if not V_br < 0.0:
        raise ValueError(
            f"single-diode cell: breakdown_voltage is Bishop's (negative) breakdown voltage, got {V_br!r}"
        )
    return {
        "breakdown_factor": _number("breakdown_factor", factor, nonnegative=True),
        "breakdown_voltage": V_br / Ns,
        "breakdown_exp": _number("breakdown_exp", exponent, positive=True),
    }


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


__all__ = [
    "BREAKDOWN_FORMS",
    "CEC_KEYS",
    "INSTALL_HINT",
    "SingleDiodeCell",
    "cec_parameters",
    "cell_from_single_diode",
    "single_diode_cell",
]
