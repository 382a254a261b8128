"""Running combine_iv_job on NumPy curves, for the combination tests.

Every output and scratch buffer is allocated with a guard zone past its
capacity, filled with a sentinel; ``run_group`` fails when the kernel writes
into it, so every test doubles as a check that the job stays inside the
capacity the bindings would give it.

The curve fixtures (resistor, current source, diode tables) are written from
the element laws, independently of the kernel's builders.
"""

from __future__ import annotations

import ctypes as C
import math
import shutil
from dataclasses import dataclass
from pathlib import Path

import abi
import numpy as np
from abi import IVView, c_bool_p, c_double_p, dptr, make_view, view_array

ELEMENT, SERIES, PARALLEL = -1, 0, 1
GROUP_TYPE = 5
GUARD = 64
SENTINEL = -7.25e300
SCRATCH_NAMES = ("delta_n", "BGN", "pn", "extra_Is", "this_V", "added_I", "xq", "new_points")


@dataclass
class JobResult:
    V: np.ndarray
    I: np.ndarray
    out_len: int
    extrapolation_allowed: tuple[bool, bool]
    extrapolation_dI_dV: tuple[float, float]
    has_I_domain_limit: tuple[bool, bool]
    capacity: int


def empty_view(**flags) -> IVView:
    """A view with no points (null arrays), as the bindings make for a missing curve."""
    view = IVView()
    view.length = 0
    view.scale = flags.get("scale", 0.0)
    allowed = flags.get("extrapolation_allowed", (True, True))
    view.left_extrapolation_allowed, view.right_extrapolation_allowed = allowed
    limits = flags.get("has_I_domain_limit", (False, False))
    view.has_lower_I_domain_limit, view.has_upper_I_domain_limit = limits
    slopes = flags.get("extrapolation_dI_dV", (0.0, 0.0))
    view.extrapolation_dI_dV[0], view.extrapolation_dI_dV[1] = slopes
    view.type_number = flags.get("type_number", GROUP_TYPE)
    return view


def resistor_view(cond: float) -> IVView:
    h = 0.001 / cond if cond > 1 else 0.001
    V = np.array([-h, h])
    return make_view(V, cond * V, extrapolation_dI_dV=(cond, cond), type_number=1)


def current_source_view(IL: float) -> IVView:
    return make_view(
        [0.0], [-IL], extrapolation_dI_dV=(0.0, 0.0), has_I_domain_limit=(True, True), type_number=0
    )


def forward_diode_I(I0: float, n: float, VT: float, V_shift: float, V) -> np.ndarray:
    """Forward diode law with its cut-off 10 V below the shift, point by point with libm's exp."""
    out = []
    for v in np.atleast_1d(V):
        x = float(v) - V_shift
        out.append(0.0 if x < -10.0 else I0 * (math.exp(x / (n * VT)) - 1.0))
    return np.array(out)


def reverse_diode_I(I0: float, n: float, VT: float, V_shift: float, V) -> np.ndarray:
    out = []
    for v in np.atleast_1d(V):
        x = -float(v) - V_shift
        out.append(0.0 if x < -10.0 else -I0 * math.exp(x / (n * VT)))
    return np.array(out)


def forward_diode_view(I0=1e-12, n=1.0, VT=0.025, V_shift=0.0, V=None) -> IVView:
    """A forward diode table (monotone: no cut-off points) with a forward diode's metadata."""
    V = np.linspace(-0.3, 0.7, 41) + V_shift if V is None else np.asarray(V, dtype=float)
    I = forward_diode_I(I0, n, VT, V_shift, V)
    last_slope = (I[-1] - I[-2]) / (V[-1] - V[-2])
    return make_view(
        V,
        I,
        extrapolation_allowed=(True, False),
        extrapolation_dI_dV=(0.0, last_slope),
        has_I_domain_limit=(True, False),
        type_number=2,
        element_params=[I0, n, VT, V_shift],
    )


def reverse_diode_view(I0=1e-6, n=1.0, VT=0.025, V_shift=5.0, V=None) -> IVView:
    V = np.linspace(-V_shift - 0.3, -V_shift + 0.7, 41) if V is None else np.asarray(V, dtype=float)
    I = reverse_diode_I(I0, n, VT, V_shift, V)
    first_slope = (I[1] - I[0]) / (V[1] - V[0])
    return make_view(
        V,
        I,
        extrapolation_allowed=(False, True),
        extrapolation_dI_dV=(first_slope, 0.0),
        has_I_domain_limit=(False, True),
        type_number=3,
        element_params=[I0, n, VT, V_shift],
    )


def bindings_capacity(children, pc=None, refinement_points=0, refining_elements=False) -> int:
    """Capacity the bindings give a group job: one grid's worth of the children's
    points per child with a photon-coupling diode, plus one, plus any refinement voltages."""
    total = sum(max(v.length, 0) for v in children)
    multiplier = 1 + sum(1 for p in (pc or []) if p is not None)
    capacity = multiplier * total
    if refining_elements:
        capacity += refinement_points
    return capacity


def _guarded(capacity: int) -> np.ndarray:
    return np.full(max(capacity, 0) + GUARD, SENTINEL)


def _check_guard(name: str, buf: np.ndarray, capacity: int) -> None:
    tail = buf[max(capacity, 0) :]
    assert np.all(tail == SENTINEL), f"{name} written past its capacity {capacity}"


def run_group(
    connection: int,
    children,
    *,
    pc=None,
    has_photon_coupling: int | None = None,
    area: float = 1.0,
    capacity: int | None = None,
    scratch_capacity: int | None = None,
    refine_mode: int = 0,
    all_children_are_elements: int = 0,
    op_pt=(0.0, 0.0, 0.0),
    refinement_points: int = 0,
    interp_method: int = 0,
    use_existing_grid: int = 0,
    this=None,
    refine_V_half_width: float = 0.0,
    scratch: bool = True,
    type_number: int = GROUP_TYPE,
    fn=None,
) -> JobResult:
    """Combines ``children`` (IVViews) as a series or parallel group.

    ``pc`` lists one photon-coupling view (or None) per child. The capacity
    defaults to the one the bindings would derive; scratch arrays are as large
    as the capacity unless ``scratch_capacity`` says otherwise, and null when
    ``scratch`` is false.
    """
    fn = fn or abi.combine_iv_job
    children = list(children)
    if capacity is None:
        if use_existing_grid:
            capacity = this.length
        else:
            refining = bool(refine_mode and all_children_are_elements)
            capacity = bindings_capacity(children, pc, refinement_points, refining)
    if scratch_capacity is None:
        scratch_capacity = capacity
    if has_photon_coupling is None:
        has_photon_coupling = int(pc is not None and any(p is not None for p in pc))
    pc_views = None
    if pc is not None:
        pc_views = view_array([p if p is not None else empty_view(scale=0.0) for p in pc])
    kids = view_array(children)

    out_V, out_I = _guarded(capacity), _guarded(capacity)
    out_len = C.c_int(-12345)
    allowed = (C.c_bool * 2)()
    slopes = (C.c_double * 2)(SENTINEL, SENTINEL)
    limits = (C.c_bool * 2)()
    scratches = {name: _guarded(scratch_capacity) for name in SCRATCH_NAMES}
    sp = {name: (dptr(buf) if scratch else None) for name, buf in scratches.items()}

    fn(
        connection,
        type_number,
        len(children),
        C.pointer(this) if this is not None else None,
        kids,
        pc_views,
        has_photon_coupling,
        -1,
        area,
        capacity,
        None,
        dptr(out_V),
        dptr(out_I),
        C.byref(out_len),
        C.cast(allowed, c_bool_p),
        C.cast(slopes, c_double_p),
        C.cast(limits, c_bool_p),
        refine_mode,
        all_children_are_elements,
        op_pt[0],
        op_pt[1],
        op_pt[2],
        refinement_points,
        interp_method,
        use_existing_grid,
        refine_V_half_width,
        *(sp[name] for name in SCRATCH_NAMES),
    )
    n = out_len.value
    assert 0 <= n <= max(capacity, 0), f"out_len {n} outside [0, {capacity}]"
    _check_guard("out_V", out_V, capacity)
    _check_guard("out_I", out_I, capacity)
    if scratch:
        for name, buf in scratches.items():
            _check_guard(name, buf, scratch_capacity)
    return JobResult(
        V=out_V[:n].copy(),
        I=out_I[:n].copy(),
        out_len=n,
        extrapolation_allowed=(bool(allowed[0]), bool(allowed[1])),
        extrapolation_dI_dV=(slopes[0], slopes[1]),
        has_I_domain_limit=(bool(limits[0]), bool(limits[1])),
        capacity=capacity,
    )


def run_element(
    type_number: int,
    params,
    *,
    max_num_points: int = 100,
    area: float = 1.0,
    capacity: int = 4096,
    connection: int = ELEMENT,
    fn=None,
) -> JobResult:
    """Builds one element's curve through combine_iv_job."""
    fn = fn or abi.combine_iv_job
    p = (
        None
        if params is None
        else np.ascontiguousarray(list(params) + [0.0] * (8 - len(params)), dtype=np.float64)
    )
    out_V, out_I = _guarded(capacity), _guarded(capacity)
    scratch = [np.zeros(capacity) for _ in range(3)]
    out_len = C.c_int(-12345)
    allowed = (C.c_bool * 2)()
    slopes = (C.c_double * 2)(SENTINEL, SENTINEL)
    limits = (C.c_bool * 2)()
    fn(
        connection,
        type_number,
        0,
        None,
        None,
        None,
        0,
        max_num_points,
        area,
        capacity,
        dptr(p),
        dptr(out_V),
        dptr(out_I),
        C.byref(out_len),
        C.cast(allowed, c_bool_p),
        C.cast(slopes, c_double_p),
        C.cast(limits, c_bool_p),
        0,
        0,
        0.0,
        0.0,
        0.0,
        0,
        0,
        0,
        0.0,
        *(dptr(s) for s in scratch),
        None,
        None,
        None,
        None,
        None,
    )
    n = out_len.value
    _check_guard("out_V", out_V, capacity)
    return JobResult(
        V=out_V[:n].copy(),
        I=out_I[:n].copy(),
        out_len=n,
        extrapolation_allowed=(bool(allowed[0]), bool(allowed[1])),
        extrapolation_dI_dV=(slopes[0], slopes[1]),
        has_I_domain_limit=(bool(limits[0]), bool(limits[1])),
        capacity=capacity,
    )


def evaluate_I(res: JobResult, Vq) -> np.ndarray:
    """Current of a result curve at Vq: straight lines inside, the curve's end slopes beyond."""
    Vq = np.asarray(Vq, dtype=float)
    I = np.interp(Vq, res.V, res.I)
    below, above = Vq < res.V[0], Vq > res.V[-1]
    I[below] = res.I[0] + res.extrapolation_dI_dV[0] * (Vq[below] - res.V[0])
    I[above] = res.I[-1] + res.extrapolation_dI_dV[1] * (Vq[above] - res.V[-1])
    return I


class PrivateKernel:
    """A private copy of the kernel library, with globals of its own.

    The silicon law reads process-wide globals (charge, bandgap table); tests
    that need them set them here without touching the module everyone shares.
    """

    def __init__(self, directory: Path):
        src = Path(abi.lib._name)
        dst = Path(directory) / ("private_" + src.name)
        shutil.copyfile(src, dst)
        self.lib = C.CDLL(str(dst))
        for name in (
            "combine_iv_job",
            "calc_intrinsic_Si_I",
            "curvecore_set_q",
            "curvecore_set_bandgap_table",
        ):
            fn = getattr(self.lib, name)
            ref = getattr(abi, name)
            fn.restype, fn.argtypes = ref.restype, ref.argtypes
            setattr(self, name, fn)

    def load_silicon_globals(self) -> None:
        self.curvecore_set_q(1.602176634e-19)
        dn = np.logspace(10, 20, 11)
        bgn = np.array([1.4, 1.4, 1.4, 1.5, 1.9, 4.1, 11.2, 29.5, 59.7, 90.0, 113.2]) * 1e-3
        self.curvecore_set_bandgap_table(dptr(dn), dptr(bgn), dn.size)
