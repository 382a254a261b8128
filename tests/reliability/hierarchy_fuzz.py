"""Random circuit hierarchies and the checks that every pass over them must satisfy.

Shared by the fixed-seed fuzz tests (test_fuzz_hierarchies.py) and the long campaign
(tools/fuzz_campaign.py). A hierarchy is built from the host's own component classes: groups of
depth up to 6 holding every element kind, series and parallel, cell groups with an area and
photon coupling, and host-computed (-1) custom elements. Element parameters are drawn from
ordinary physical ranges; a hierarchy may then have some of them overwritten after construction
(the constructors would refuse them) with degenerate values: zero, negative, tiny, huge, NaN and
infinity.

`exercise` runs the heap's passes in the order a host uses them (IV, operating point, refinement,
uncertainty, Kirchhoff errors) and classifies what happened. A pass either succeeds and leaves
curves that `curve_faults` accepts, or stops with a status or exception that the system
documents for that input; anything else is a finding.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from Orrelum.components import (
    CellElement,
    CellGroup,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)
from Orrelum.curvetasks import IV_Job_Heap

MAX_DEPTH = 6
NON_FINITE_MESSAGE = "Non-finite (NaN/Inf) detected in circuit element parameters"

# Values written over a parameter to make a hierarchy degenerate. Huge budgets and currents are
# chosen so that they either fit comfortably or are refused by the capacity checks; a max_I of
# 1e4 would ask for 5 million points per diode, which is legal but not what a fuzz run is for.
DEGENERATE_REALS = (
    0.0,
    -0.0,
    -1.0,
    -1e-300,
    1e-300,
    5e-324,
    1e300,
    -1e300,
    math.nan,
    math.inf,
    -math.inf,
)
DEGENERATE_MAX_I = (0.0, -1.0, 1e-3, 1e-300, 5e-324, 1e300, math.nan, math.inf, -math.inf)
DEGENERATE_BUDGETS = (0, 1, 2, 3, -7, 2**31 - 1, 2**40)
ELEMENT_PARAMETERS = {
    CurrentSource: ("IL",),
    Resistor: ("cond",),
    ForwardDiode: ("I0", "n", "VT", "V_shift"),
    ReverseDiode: ("I0", "n", "VT", "V_shift"),
    IntrinsicSiDiode: ("base_doping", "base_thickness", "ni", "VT"),
}


def _linear_law(slope: float, offset: float) -> Callable[[np.ndarray], np.ndarray]:
    return lambda V: slope * np.asarray(V) + offset


class Generator:
    """Draws one hierarchy from a seeded NumPy generator."""

    def __init__(self, seed: int, max_components: int = 300, degenerate: bool | None = None):
        self.rng = np.random.default_rng(seed)
        self.max_components = max_components
        self.count = 0
        # About a third of the hierarchies carry degenerate values unless the caller decides.
        self.degenerate = bool(self.rng.random() < 0.35) if degenerate is None else degenerate
        self.injected: list[str] = []
        self.tidy_series = bool(self.rng.random() < 0.85)
        self.elements: list[CircuitComponent] = []
        self.groups: list[CircuitGroup] = []

    # -- elements --------------------------------------------------------------------------
    KINDS = ("source", "resistor", "forward", "reverse", "intrinsic", "custom")
    WEIGHTS = {
        "source": 0.2,
        "resistor": 0.25,
        "forward": 0.25,
        "reverse": 0.12,
        "intrinsic": 0.08,
        "custom": 0.10,
    }

    def element(self, in_series: bool = False) -> CircuitComponent:
        rng = self.rng
        self.count += 1
        # A diode's or a current source's current is bounded (a forward diode's table starts at
        # its cut-off current 0), so bare bounded elements in series mostly leave the group no
        # common current: the documented empty-range failure. Tidy hierarchies put them inside
        # parallel groups with a shunt, as a cell does; the others draw them anywhere.
        if in_series and self.tidy_series:
            if rng.random() < 0.6:
                self.count -= 1
                return self.junction()
            kinds = ["resistor", "custom"]
        else:
            kinds = list(self.KINDS)
        weights = np.array([self.WEIGHTS[k] for k in kinds])
        kind = rng.choice(kinds, p=weights / weights.sum())
        # Ordinary budgets: a diode grid's density is budget / 0.2 * max_I points, and one below
        # a few points leaves only the five fixed points; those are left to the degenerate draws.
        budget = None if rng.random() < 0.7 else int(rng.integers(20, 200))
        max_I = None if rng.random() < 0.6 else float(10 ** rng.uniform(-1.3, 0.3))
        # Tidy hierarchies keep every light current well inside the diodes' sampled range (a
        # junction's curve then spans current 0, as a cell's does, so series children share a
        # range); the others draw both freely.
        IL_top = 12.0
        if self.tidy_series:
            IL_top = 0.08
            max_I = None if max_I is None else max(max_I, 0.2)
        common: dict[str, Any] = {"max_num_points": budget, "max_I": max_I}
        if kind == "resistor" and in_series and self.tidy_series:
            el = Resistor(float(10 ** rng.uniform(-4, 4)), **common)
        elif kind == "source":
            el: CircuitComponent = CurrentSource(
                float(rng.uniform(-0.1 * IL_top, IL_top)), **common
            )
        elif kind == "resistor":
            if rng.random() < 0.1:
                el = Resistor(0.0, **common)
            else:
                el = Resistor(float(10 ** rng.uniform(-4, 4)), **common)
        elif kind in ("forward", "reverse"):
            I0 = float(10 ** rng.uniform(-15, -5))
            n = float(rng.uniform(0.8, 3.0))
            V_shift = (
                float(rng.uniform(-1.0, 1.0)) if kind == "forward" else float(rng.uniform(0, 30))
            )
            cls = ForwardDiode if kind == "forward" else ReverseDiode
            el = cls(I0, n, V_shift, T_K=float(rng.uniform(250, 350)), **common)
        elif kind == "intrinsic":
            el = IntrinsicSiDiode(
                float(10 ** rng.uniform(14, 17.5)),
                float(rng.uniform(0.005, 0.03)),
                str(rng.choice(["p", "n"])),
                **common,
            )
        else:
            lo = float(rng.uniform(-3.0, 0.0))
            top = 0.0 if self.tidy_series else 2.0
            el = CustomElement(
                _linear_law(
                    float(10 ** rng.uniform(-3, top)),
                    float(rng.uniform(-1, 1)) * (0.01 if self.tidy_series else 1.0),
                ),
                (lo, lo + float(rng.uniform(0.5, 4.0)), int(rng.integers(2, 60))),
            )
        self.elements.append(el)
        return el

    def junction(self) -> CircuitComponent:
        """A cell's junction: a light current, diodes and a shunt, all in parallel."""
        rng = self.rng
        self.count += 1
        kinds = ["source", "forward"] + [
            k for k in ("forward", "reverse", "intrinsic", "custom") if rng.random() < 0.35
        ]
        children = [self.element() if False else self._element_of(k) for k in kinds]
        children.append(self._element_of("shunt"))
        g = CircuitGroup(children, "parallel")
        self.groups.append(g)
        return g

    def _element_of(self, kind: str) -> CircuitComponent:
        saved = self.KINDS, self.WEIGHTS
        try:
            if kind == "shunt":
                self.count += 1
                el = Resistor(float(10 ** self.rng.uniform(-4, 1)))
                self.elements.append(el)
                return el
            self.KINDS, self.WEIGHTS = (kind,), {kind: 1.0}
            return self.element()
        finally:
            self.KINDS, self.WEIGHTS = saved

    # -- groups ------------------------------------------------------------------------------
    def group(self, depth: int, in_series: bool = False) -> CircuitComponent:
        rng = self.rng
        if (
            depth >= MAX_DEPTH
            or self.count >= self.max_components
            or (depth > 0 and rng.random() < 0.3)
        ):
            return self.element(in_series)
        self.count += 1
        n_children = int(rng.integers(1, 7 if depth < 3 else 4))
        connection = str(rng.choice(["series", "parallel"]))
        children = [self.group(depth + 1, connection == "series") for _ in range(n_children)]
        if connection == "parallel" and self.tidy_series and in_series:
            children.append(self._element_of("shunt"))  # keeps the group's current unbounded
        budget_kw: dict[str, Any] = {}
        if rng.random() < 0.2:
            budget_kw["max_num_points"] = int(rng.integers(3, 400))
        if rng.random() < 0.3:
            pc = None
            diodes = [c for c in children if isinstance(c, ForwardDiode)]
            if diodes and rng.random() < 0.6:
                pc = [diodes[0]]
            g: CircuitGroup = CellGroup(
                children,
                connection,
                area=float(10 ** rng.uniform(-2, 2.5)),
                photon_coupling_diodes=pc,
                **budget_kw,
            )
        else:
            g = CircuitGroup(children, connection, **budget_kw)
        self.groups.append(g)
        return g

    def hierarchy(self) -> CircuitComponent:
        root = self.group(0)
        if self.degenerate:
            self.spoil()
        return root

    # -- degenerate values ----------------------------------------------------------------------
    def spoil(self) -> None:
        """Overwrites a few parameters with degenerate values, after construction."""
        rng = self.rng
        for _ in range(int(rng.integers(1, 4))):
            target = rng.choice(["element", "element", "budget", "max_I", "area"])
            if target == "element":
                candidates = [e for e in self.elements if type(e) in ELEMENT_PARAMETERS]
                if not candidates:
                    continue
                el = candidates[int(rng.integers(len(candidates)))]
                name = str(rng.choice(ELEMENT_PARAMETERS[type(el)]))
                value = DEGENERATE_REALS[int(rng.integers(len(DEGENERATE_REALS)))]
            elif target == "budget":
                pool = self.elements + self.groups
                el = pool[int(rng.integers(len(pool)))]
                name = "max_num_points"
                value = DEGENERATE_BUDGETS[int(rng.integers(len(DEGENERATE_BUDGETS)))]
            elif target == "max_I":
                el = self.elements[int(rng.integers(len(self.elements)))]
                name = "max_I"
                value = DEGENERATE_MAX_I[int(rng.integers(len(DEGENERATE_MAX_I)))]
            else:
                cells = [g for g in self.groups if isinstance(g, CellGroup)]
                if not cells:
                    continue
                el = cells[int(rng.integers(len(cells)))]
                name = "area"
                value = DEGENERATE_REALS[int(rng.integers(len(DEGENERATE_REALS)))]
            setattr(el, name, value)
            self.injected.append(f"{el.describe()}.{name}={value!r}")


# -- checks -----------------------------------------------------------------------------------------


def _nodes(root: CircuitComponent) -> list[CircuitComponent]:
    return list(root.walk())


def cutoff_tolerance(c: CircuitComponent) -> float:
    """Largest current drop that the forward laws' cut-off step can put into c's curve.

    Below V_shift - 10 V a forward diode's law is exactly 0, just above it about -I0: walking up
    in voltage the current falls by I0 there. Summed over the forward diodes of c's subtree, each
    scaled by the areas of the cell groups between c and the diode (c's own included: its curve
    carries its area), that bounds the fall in c's curve; intrinsic diodes step by far less.
    """
    if isinstance(c, ForwardDiode):
        return 2.0 * abs(c.I0) + 1e-300
    if isinstance(c, CellElement):  # its two diodes, in amperes already
        return 2.0 * (abs(c.I01) + abs(c.I02)) + 1e-300
    scale = abs(c.area) if isinstance(c, CellGroup) else 1.0
    return scale * sum(cutoff_tolerance(child) for child in getattr(c, "subgroups", ()))


def curve_faults(c: CircuitComponent, strict: bool, tolerance: float) -> list[str]:
    """What is wrong with one component's curve (an empty list when nothing is)."""
    V, I = c.IV_V, c.IV_I
    faults = []
    if not isinstance(V, np.ndarray) or not isinstance(I, np.ndarray):
        return [f"{c.describe()}: IV_V/IV_I are {type(V).__name__}/{type(I).__name__}, not arrays"]
    if V.dtype != np.float64 or I.dtype != np.float64 or V.ndim != 1 or V.shape != I.shape:
        return [f"{c.describe()}: curve arrays {V.dtype}{V.shape} and {I.dtype}{I.shape}"]
    if V.size == 0:
        return [f"{c.describe()}: empty curve after a successful pass"]
    if not strict:
        return faults
    if not (np.all(np.isfinite(V)) and np.all(np.isfinite(I))):
        faults.append(f"{c.describe()}: non-finite values in a curve of ordinary parameters")
        return faults
    # Summed voltages round at the level of the largest one: a fall of an ulp or so between
    # neighbours on a flat stretch is rounding, not disorder.
    if np.any(np.diff(V) < -1e-12 * float(np.max(np.abs(V)))):
        faults.append(f"{c.describe()}: voltages not ascending")
    drop = -np.min(np.diff(I)) if I.size > 1 else 0.0
    # Sums of many children's currents round at the level of the largest current.
    if drop > tolerance + 1e-12 * float(np.max(np.abs(I))):
        faults.append(
            f"{c.describe()}: current falls by {drop:.3g} with rising voltage "
            f"(cut-off allowance {tolerance:.3g})"
        )
    return faults


@dataclass
class Outcome:
    """What the passes over one hierarchy did."""

    seed: int
    degenerate: bool
    components: int
    injected: list[str]
    steps: dict[str, str] = field(default_factory=dict)
    findings: list[str] = field(default_factory=list)


# Exceptions that the system documents for the inputs a fuzz hierarchy can carry (anything else,
# and any of these on an ordinary hierarchy, is a finding):
#   FloatingPointError  a non-finite element parameter (the heap's own message), or a custom
#                       element's law returning non-finite currents (the host's check);
#   OverflowError       a point budget or max_I whose curve cannot fit a 32-bit capacity;
#   MemoryError         a batch whose curves exceed the machine's memory;
#   ZeroDivisionError   a cell group of area 0 handing its current to its children;
#   ValueError          a custom element's law decreasing with voltage, or a NaN count of
#                       refinement points;
DOCUMENTED_ON_DEGENERATE = (
    FloatingPointError,
    OverflowError,
    MemoryError,
    ZeroDivisionError,
    ValueError,
)


def exercise(seed: int, max_components: int = 300, degenerate: bool | None = None) -> Outcome:
    gen = Generator(seed, max_components, degenerate)
    root = gen.hierarchy()
    nodes = _nodes(root)
    out = Outcome(seed, gen.degenerate, len(nodes), gen.injected)
    strict = not gen.degenerate
    rng = gen.rng

    def attempt(step: str, fn: Callable[[], Any], also_documented: tuple = ()) -> tuple[bool, Any]:
        try:
            result = fn()
        except DOCUMENTED_ON_DEGENERATE + also_documented as exc:
            out.steps[step] = type(exc).__name__
            if strict:
                out.findings.append(f"{step}: {type(exc).__name__}: {exc}")
            elif (
                isinstance(exc, FloatingPointError)
                and step == "run_IV"
                and str(exc) != NON_FINITE_MESSAGE
                and "law returned" not in str(exc)
            ):
                out.findings.append(f"{step}: unexpected FloatingPointError message {exc}")
            return False, None
        except Exception as exc:  # noqa: BLE001 - classified below
            out.steps[step] = type(exc).__name__
            out.findings.append(f"{step}: undocumented {type(exc).__name__}: {exc}")
            return False, None
        out.steps[step] = "ok"
        return True, result

    heap = IV_Job_Heap(root)
    ran, ok = attempt("run_IV", heap.run_IV)
    if not ran:
        return out
    if ok is not True:
        out.steps["run_IV"] = "False"
        if ok is not False:
            out.findings.append(f"run_IV returned {ok!r}")
        elif strict and not any(empty_range(g) for g in failed_batch_candidates(root)):
            out.findings.append(
                "run_IV returned False, yet every group of the failed batch has "
                "a common range of its children"
            )
        return out

    for c in nodes:
        out.findings.extend(curve_faults(c, strict, cutoff_tolerance(c)))
    if out.findings:
        return out

    # Operating point: a voltage within the root's curve, or a current.
    def inside(values: np.ndarray) -> float:
        finite = values[np.isfinite(values)]
        if finite.size == 0:
            return 0.0
        lo, hi = float(finite.min()), float(finite.max())
        return lo + (hi - lo) * float(rng.random()) if math.isfinite(hi - lo) else lo

    r = heap.components[0]
    target = {"V": inside(r.IV_V)} if rng.random() < 0.7 else {"I": inside(r.IV_I)}
    ran, _ = attempt("set_operating_point", lambda: heap.set_operating_point(**target))
    if not ran:
        return out
    for c in nodes:
        op = c.operating_point
        if not (isinstance(op, list) and len(op) == 2 and all(isinstance(x, float) for x in op)):
            out.findings.append(f"{c.describe()}: operating point {op!r} after the pass")
        elif strict and not all(math.isfinite(x) for x in op):
            out.findings.append(f"{c.describe()}: non-finite operating point {op!r}")
    if out.findings:
        return out

    ran, _ = attempt("refine_IV", heap.refine_IV)
    if not ran:
        return out
    for c in nodes:
        out.findings.extend(curve_faults(c, strict, cutoff_tolerance(c)))
        # A refinement pass that failed part way (status 2, which refine_IV does not report)
        # leaves groups without their averaged operating points.
        if strict and isinstance(c, CircuitGroup) and c.bottom_up_operating_point is None:
            out.findings.append(f"{c.describe()}: no bottom-up operating point after refine_IV")

    ran, _ = attempt("calc_uncertainty", heap.calc_uncertainty)
    if ran:
        r = heap.components[0]
        for name in ("IV_V_upper", "IV_I_upper", "IV_V_lower", "IV_I_lower"):
            if not isinstance(getattr(r, name, None), np.ndarray):
                out.findings.append(f"calc_uncertainty left no {name}")
        if hasattr(r, "IV_V_temp") or hasattr(r, "IV_I_temp"):
            out.findings.append("calc_uncertainty left its temporary curves on the root")

    root.refined_IV = True
    # A refinement pass stopped by the kernel's empty-range failure leaves some groups with no
    # bottom-up operating point, which the Kirchhoff check cannot index: its TypeError is the
    # documented answer for such a hierarchy.
    ran, errors = attempt(
        "calc_Kirchoff_law_errors",
        heap.calc_Kirchoff_law_errors,
        also_documented=(TypeError,) if not strict else (),
    )
    if ran:
        if not (
            isinstance(errors, tuple)
            and len(errors) == 2
            and all(isinstance(e, float) for e in errors)
        ):
            out.findings.append(f"calc_Kirchoff_law_errors returned {errors!r}")
        elif not all(e >= 0.0 or math.isnan(e) for e in errors):
            out.findings.append(f"negative Kirchhoff error {errors!r}")
    return out


def failed_batch_candidates(root: CircuitComponent) -> list[CircuitComponent]:
    """Groups left without a curve although all their children have one: the failed batch."""
    return [
        c
        for c in root.walk()
        if getattr(c, "subgroups", None)
        and c.IV_V is None
        and all(s.IV_V is not None for s in c.subgroups)
    ]


def empty_range(g: CircuitComponent) -> bool:
    """Whether a group's children leave no range to combine on, from their curves' metadata.

    Series: the current range is bounded by every child's end current where that child allows
    no extension or has a domain limit, and must keep a positive width. Parallel: the voltage
    range is bounded where a child allows no extension, and the grid of the children's own
    voltages must keep a point in it.
    """
    children = [c for c in g.subgroups if c.IV_V is not None and len(c.IV_V)]
    if not children:
        return True
    if g.connection == "parallel":
        grid = np.concatenate([c.IV_V for c in children])
        left, right = grid.min() - 1.0, grid.max() + 1.0
        for c in children:
            if not c.extrapolation_allowed[0]:
                left = max(left, c.IV_V[0])
            if not c.extrapolation_allowed[1]:
                right = min(right, c.IV_V[-1])
        return not np.any((grid >= left) & (grid <= right))
    grid = np.concatenate([c.IV_I for c in children])
    left, right = grid.min() - 1.0, grid.max() + 1.0
    for c in children:
        if not c.extrapolation_allowed[1] or c.has_I_domain_limit[1]:
            right = min(right, c.IV_I[-1])
        if not c.extrapolation_allowed[0] or c.has_I_domain_limit[0]:
            left = max(left, c.IV_I[0])
    return not left < right
