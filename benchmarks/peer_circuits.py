"""The benchmark circuits, built for each engine from one description.

A circuit is strings of modules in parallel; a module is substrings in series,
each substring a chain of cells with one bypass diode across it. The light of
every cell is given by one irradiance value (1.0 = one sun), so the same array
of values drives Orrelum's tree (which ngspice solves through the exporter) and
PVMismatch's objects.

PVMismatch gets the same two-diode cells: our PERC parameters are per cm², its
are per cell, so every current and conductance is multiplied by the cell area.
Its light current is set through the short-circuit current (it derives the
light current from Isc), so each cell's Isc is solved from our two-diode law.
Its bypass diodes are ideal clamps at one voltage: we put the clamp at the
voltage of our bypass branch carrying one cell's short-circuit current. Its
reverse-breakdown law (Bishop's) is fitted to our exponential breakdown branch.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from Orrelum import devices
from Orrelum.components import CircuitGroup, thermal_voltage


@dataclass(frozen=True)
class Circuit:
    """``irradiance`` has shape (strings, modules, cells per module)."""

    name: str
    description: str
    substrings: tuple[int, ...]
    irradiance: np.ndarray
    kind: str  # "module", "string" or "system": what the root is

    @property
    def cells(self) -> int:
        return int(self.irradiance.size)

    @property
    def series_cells(self) -> int:
        return int(self.irradiance.shape[1] * self.irradiance.shape[2])


def circuits(seed: int = 20240) -> list[Circuit]:
    shaded = np.ones((1, 1, 60))
    shaded[0, 0, 5] = 0.2
    string20 = np.ones((1, 20, 60))
    string20[0, 0, 5] = 0.2
    uniform = np.ones((10, 10, 96))
    rng = np.random.default_rng(seed)
    mismatch = 1.0 + rng.uniform(-0.05, 0.05, size=(10, 10, 96))
    return [
        Circuit(
            "module60",
            "60-cell module, 3 bypass diodes, one cell at 20 %",
            (20, 20, 20),
            shaded,
            "module",
        ),
        Circuit(
            "string20",
            "string of 20 such modules (one cell at 20 % in the first)",
            (20, 20, 20),
            string20,
            "string",
        ),
        Circuit(
            "system9600",
            "10 strings x 10 modules x 96 cells (24/48/24 per bypass diode), uniform",
            (24, 48, 24),
            uniform,
            "system",
        ),
        Circuit(
            "system9600_mismatch",
            "the same, light current +-5 % per cell (uniform draw, fixed seed)",
            (24, 48, 24),
            mismatch,
            "system",
        ),
    ]


# -- Orrelum ------------------------------------------------------------------

CELL = devices.PERC
ISC_CELL = CELL.Jsc * CELL.area  # A, light current of a full cell at one sun


def orrelum_module(
    irr: np.ndarray,
    substrings: tuple[int, ...],
    name: str = "module",
    detailed: bool | None = None,
    form: str | None = None,
) -> CircuitGroup:
    """A module as its user builds it (``devices.module``): cell strings by default,
    ``form="element"`` cell elements, ``detailed=True`` trees of elements (8 components a cell)."""
    return devices.module(
        CELL, cells_per_substring=tuple(substrings), irradiance=np.asarray(irr, dtype=float),
        name=name, detailed=detailed, form=form,
    )  # fmt: skip


@devices._collector_paused  # as devices.module/string/array build their trees
def orrelum_tree(c: Circuit) -> CircuitGroup:
    strings = []
    for s in range(c.irradiance.shape[0]):
        mods = [
            orrelum_module(c.irradiance[s, m], c.substrings, f"module {m + 1}")
            for m in range(c.irradiance.shape[1])
        ]
        strings.append(
            mods[0] if c.kind == "module" else CircuitGroup(mods, "series", name=f"string {s + 1}")
        )
    if c.kind in ("module", "string"):
        return strings[0]
    return CircuitGroup(strings, "parallel", name="system")


# -- PVMismatch -----------------------------------------------------------------


def _cell_isc(irradiance: float) -> float:
    """Short-circuit current (A) of our two-diode cell at ``irradiance``: the
    light current less what the diodes and the shunt take at V = -Rs·I."""
    p = CELL
    VT = thermal_voltage()
    IL = p.Jsc * irradiance * p.area
    I01, I02, Rs, Rsh = p.J01 * p.area, p.J02 * p.area, p.Rs / p.area, p.Rsh / p.area
    I = IL  # noqa: E741
    for _ in range(50):  # Newton on f(I) = I + loss(I·Rs) - IL, smooth and monotone
        Vd = I * Rs
        f = I + I01 * math.expm1(Vd / VT) + I02 * math.expm1(Vd / (2 * VT)) + Vd / Rsh - IL
        df = 1 + Rs * (
            I01 * math.exp(Vd / VT) / VT + I02 * math.exp(Vd / (2 * VT)) / (2 * VT) + 1 / Rsh
        )
        step = f / df
        I -= step  # noqa: E741
        if abs(step) < 1e-15 * IL:
            break
    return I


def bypass_clamp_voltage() -> float:
    """Voltage across our bypass branch (diode and lead) carrying one cell's Isc, V."""
    VT = thermal_voltage()
    I = _cell_isc(1.0)  # noqa: E741
    return devices.BYPASS_N * VT * math.log(I / devices.BYPASS_I0) + devices.BYPASS_R * I


def bishop_fit() -> dict[str, float]:
    """aRBD, VRBD, nRBD of Bishop's breakdown law fitted (least squares on
    log current) to our breakdown branch between 10 mA and 30 A."""
    from scipy.optimize import least_squares

    p = CELL
    VT = thermal_voltage()
    I0, n, Vb, Rsh = p.J_breakdown * p.area, p.n_breakdown, p.V_breakdown, p.Rsh / p.area
    currents = np.geomspace(1e-2, 30.0, 40)
    Vd = -(Vb + n * VT * np.log(currents / I0))  # where our branch carries these currents

    def resid(x):
        a, vr, nr = math.exp(x[0]), x[1], x[2]
        f = np.maximum(1.0 - Vd / vr, 1e-300)
        model = a * (-Vd / Rsh) * f ** (-nr)
        return np.log(model) - np.log(currents)

    # The exponent stays near PVMismatch's own default: its cell grid reaches
    # VRBD itself, where the law is evaluated at (machine epsilon)^-nRBD.
    fit = least_squares(
        resid,
        x0=[math.log(1e-4), -(Vb + 0.8), 3.3],
        bounds=([-60.0, -40.0, 1.0], [5.0, float(Vd.min()) - 1e-3, 4.0]),
    )
    return {
        "aRBD": float(math.exp(fit.x[0])),
        "VRBD": float(fit.x[1]),
        "nRBD": float(fit.x[2]),
        "rms_log_error": float(np.sqrt(np.mean(fit.fun**2))),
    }


class PVMismatchBuilder:
    """Builds PVMismatch objects for a circuit; the cell parameters are
    mapped once."""

    def __init__(self) -> None:
        from pvmismatch.pvmismatch_lib import pvconstants

        p = CELL
        self.isc0 = _cell_isc(1.0)
        self.rbd = bishop_fit()
        self.cell_kwargs = dict(
            Rs=p.Rs / p.area,
            Rsh=p.Rsh / p.area,
            Isat1_T0=p.J01 * p.area,
            Isat2_T0=p.J02 * p.area,
            Isc0_T0=self.isc0,
            aRBD=self.rbd["aRBD"],
            bRBD=0.0,
            VRBD=self.rbd["VRBD"],
            nRBD=self.rbd["nRBD"],
            Tcell=298.15,
            alpha_Isc=0.0,
        )
        self.Vbypass = -bypass_clamp_voltage()
        self.pvconst = pvconstants.PVconstants()  # default point count
        self._ee: dict[float, float] = {}

    def ee(self, irradiance: float) -> float:
        """PVMismatch's Ee for our irradiance: Ee·Isc0 must be the cell's Isc."""
        e = self._ee.get(irradiance)
        if e is None:
            e = self._ee[irradiance] = _cell_isc(irradiance) / self.isc0
        return e

    @staticmethod
    def cell_pos(substrings: tuple[int, ...]):
        """Substrings of the given sizes, each four rows of cells in columns
        wired in series (no cross-ties); cells are numbered substring by substring."""
        from pvmismatch.pvmismatch_lib import pvmodule

        if any(n % 4 for n in substrings):
            raise ValueError(f"substring sizes must be multiples of 4, got {substrings}")
        return pvmodule.standard_cellpos_pat(4, [n // 4 for n in substrings])

    def build(self, c: Circuit):
        """The PVMismatch object of the circuit's root, curves computed. Cells
        of equal light share one object, as PVMismatch's own setSuns does."""
        from pvmismatch.pvmismatch_lib import pvcell, pvmodule, pvstring, pvsystem

        pos = self.cell_pos(c.substrings)
        cells: dict[float, object] = {}

        def cell(g: float):
            obj = cells.get(g)
            if obj is None:
                obj = cells[g] = pvcell.PVcell(
                    Ee=self.ee(g), pvconst=self.pvconst, **self.cell_kwargs
                )
            return obj

        modules: dict[bytes, object] = {}

        def module(irr: np.ndarray):
            key = irr.tobytes()
            obj = modules.get(key)
            if obj is None:
                obj = modules[key] = pvmodule.PVmodule(
                    cell_pos=pos, pvcells=[cell(float(g)) for g in irr], Vbypass=self.Vbypass
                )
            return obj

        strings = []
        for s in range(c.irradiance.shape[0]):
            mods = [module(c.irradiance[s, m]) for m in range(c.irradiance.shape[1])]
            if c.kind == "module":
                return mods[0]
            strings.append(pvstring.PVstring(pvmods=mods))
        if c.kind == "string":
            return strings[0]
        return pvsystem.PVsystem(pvstrs=strings)

    @staticmethod
    def curve(root, kind: str) -> tuple[np.ndarray, np.ndarray]:
        """(V ascending, I passive convention) of a PVMismatch module, string or system."""
        V, I = {
            "module": ("Vmod", "Imod"),
            "string": ("Vstring", "Istring"),
            "system": ("Vsys", "Isys"),
        }[kind]  # noqa: E741
        v = np.asarray(getattr(root, V), dtype=float).ravel()
        i = -np.asarray(getattr(root, I), dtype=float).ravel()
        order = np.argsort(v, kind="stable")
        return v[order], i[order]
