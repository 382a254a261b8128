"""Building job batches for the kernel's batch entry through the ctypes mirror.

A `Batch` collects element and group jobs, sizes their output buffers the way
the bindings do (one pair of big arrays, one slice per job), runs
`combine_curvetasks_batch` and hands back each job's curve as a `Curve`, which
can in turn serve as a child of a job in a later batch. `combine_directly`
computes the same job by calling `combine_iv_job` with the Python-side values,
bypassing the job record, which makes it a reference for the record's plumbing.
"""

from __future__ import annotations

import ctypes as C
from dataclasses import dataclass, field

import numpy as np
from abi import (
    IVJobDesc,
    IVView,
    c_bool_p,
    combine_curvetasks_batch,
    combine_iv_job,
    dptr,
    f64,
    iptr,
    remesh_IV,
    view_array,
)

CURRENT_SOURCE, RESISTOR, FORWARD_DIODE, REVERSE_DIODE, INTRINSIC_SI_DIODE = range(5)
ELEMENT, SERIES, PARALLEL = -1, 0, 1
VT_25C = 0.025693  # thermal voltage at 25 C, volts


def bptr(a: np.ndarray):
    assert a.dtype == np.uint8 and a.flags.c_contiguous
    return a.ctypes.data_as(c_bool_p)


@dataclass
class Curve:
    """A component's curve with the metadata a parent reads from its view."""

    V: np.ndarray
    I: np.ndarray
    extrapolation_allowed: tuple[bool, bool] = (True, True)
    extrapolation_dI_dV: tuple[float, float] = (0.0, 0.0)
    has_I_domain_limit: tuple[bool, bool] = (False, False)
    type_number: int = 5
    view_params: tuple[float, ...] = ()

    def view(self, scale: float = 0.0) -> IVView:
        v = IVView()
        V = f64(self.V)
        I = f64(self.I)
        v.V = dptr(V) if V.size else None
        v.I = dptr(I) if I.size else None
        v.length = V.size
        v.scale = scale
        v.left_extrapolation_allowed, v.right_extrapolation_allowed = map(
            bool, self.extrapolation_allowed
        )
        v.extrapolation_dI_dV[0], v.extrapolation_dI_dV[1] = map(float, self.extrapolation_dI_dV)
        v.has_lower_I_domain_limit, v.has_upper_I_domain_limit = map(bool, self.has_I_domain_limit)
        v.type_number = self.type_number
        for k, p in enumerate(self.view_params):
            v.element_params[k] = p
        v._keep = (V, I)
        return v


def element_params(
    type_number: int, *, max_I: float = 0.2, **p
) -> tuple[np.ndarray, tuple[float, ...]]:
    """Job-layout vector (8 doubles) and view-layout parameters of an element."""
    job = np.zeros(8)
    view: tuple[float, ...] = ()
    if type_number == CURRENT_SOURCE:
        job[0] = p["IL"]
    elif type_number == RESISTOR:
        job[0] = p["cond"]
    elif type_number in (FORWARD_DIODE, REVERSE_DIODE):
        job[:5] = p["I0"], p["n"], p.get("VT", VT_25C), p.get("V_shift", 0.0), max_I
        view = tuple(job[:4])
    elif type_number == INTRINSIC_SI_DIODE:
        btype = float(p.get("base_type_number", 0.0))
        VT = p.get("VT", VT_25C)
        job[:7] = p["base_doping"], 1.0, VT, p["base_thickness"], max_I, p["ni"], btype
        view = (p["base_doping"], VT, p["base_thickness"], p["ni"], btype)
    return job, view


@dataclass
class JobOrder:
    connection: int
    type_number: int
    params: np.ndarray = field(default_factory=lambda: np.zeros(8))
    view_params: tuple[float, ...] = ()
    children: list[Curve] = field(default_factory=list)
    pc_children: list[Curve | None] | None = None
    pc_scales: list[float] | None = None
    this_curve: Curve | None = None
    area: float = 1.0
    max_num_points: int = -1
    refinement_points: int = 0
    operating_point: tuple[float, float, float] = (0.0, 0.0, 0.0)
    all_children_are_elements: int = 0
    max_I: float = 0.2


def capacity(desc: JobOrder, *, refine_mode: bool, use_existing_grid: bool) -> int:
    """Output capacity of a job as the bindings size it."""
    if use_existing_grid and desc.this_curve is not None:
        return desc.this_curve.V.size
    if desc.type_number == CURRENT_SOURCE:
        return 1
    if desc.type_number == RESISTOR:
        return 2
    if desc.type_number in (FORWARD_DIODE, REVERSE_DIODE, INTRINSIC_SI_DIODE):
        return int(max(100, desc.max_num_points) / 0.2 * desc.max_I + 6 + 0.999999)
    multiplier = 1 + sum(1 for pc in (desc.pc_children or []) if pc is not None)
    cap = multiplier * sum(c.V.size for c in desc.children)
    if refine_mode and desc.all_children_are_elements:
        cap += desc.refinement_points
    return cap


class _Views:
    """The view arrays of one job, kept alive while the kernel reads them."""

    def __init__(self, desc: JobOrder):
        self.children = view_array([c.view() for c in desc.children]) if desc.children else None
        self.pc = None
        if desc.pc_children is not None:
            scales = desc.pc_scales or [0.0] * len(desc.pc_children)
            pcs = []
            for pc, s in zip(desc.pc_children, scales):
                pcs.append(pc.view(scale=s) if pc is not None else IVView())
            self.pc = view_array(pcs)
        self.this = desc.this_curve.view() if desc.this_curve is not None else None

    def ptrs(self):
        def p(arr):
            return C.cast(arr, C.POINTER(IVView)) if arr is not None else None

        this = C.pointer(self.this) if self.this is not None else None
        return this, p(self.children), p(self.pc)


class Batch:
    """Jobs of one kernel batch call with bindings-like output buffers."""

    def __init__(self) -> None:
        self.orders: list[JobOrder] = []

    def add_element(
        self, type_number: int, *, max_num_points: int = -1, max_I: float = 0.2, **params
    ) -> int:
        job, view = element_params(type_number, max_I=max_I, **params)
        self.orders.append(
            JobOrder(
                ELEMENT,
                type_number,
                params=job,
                view_params=view,
                max_num_points=max_num_points,
                max_I=max_I,
            )
        )
        return len(self.orders) - 1

    def add_group(self, connection: int, children: list[Curve], **kw) -> int:
        kw.setdefault("type_number", 5)
        if "all_children_are_elements" not in kw:
            kw["all_children_are_elements"] = int(all(c.type_number < 5 for c in children))
        self.orders.append(JobOrder(connection, children=list(children), **kw))
        return len(self.orders) - 1

    def run(self, **kw) -> bool:
        """Prepare the job records and buffers, call the kernel once and check
        that no job wrote past the batch's buffers."""
        self.prepare(**kw)
        ok = self.call()
        self.check_guards()
        return ok

    def prepare(
        self,
        *,
        refine_mode: int = 0,
        interp_method: int = 0,
        use_existing_grid: int = 0,
        refine_V_half_width: float = 0.0,
        max_tolerable_radians_change: float = 0.0,
        has_any_intrinsic_diode: int | None = None,
        has_any_photon_coupling: int | None = None,
        largest_abs_max_num_points: int | None = None,
        guard: int = 16,
        parallel: int = 0,
    ) -> None:
        n = len(self.orders)
        self.caps = [
            capacity(s, refine_mode=bool(refine_mode), use_existing_grid=bool(use_existing_grid))
            for s in self.orders
        ]
        self.offsets = np.concatenate([[0], np.cumsum(self.caps)]).astype(int)
        total = int(self.offsets[-1])
        # NaN fill and a guard band past the last slice show writes beyond a capacity.
        self.big_V = np.full(total + guard, np.nan)
        self.big_I = np.full(total + guard, np.nan)
        self.out_len = np.full(n + 1, -777, dtype=np.int32)
        self.allowed = np.full(2 * n + 2, 7, dtype=np.uint8)
        self.slopes = np.full(2 * n + 2, np.nan)
        self.limits = np.full(2 * n + 2, 7, dtype=np.uint8)
        self.total = total
        self._views = [_Views(s) for s in self.orders]
        jobs = (IVJobDesc * max(n, 1))()
        for i, (s, v) in enumerate(zip(self.orders, self._views)):
            j = jobs[i]
            this, children, pc = v.ptrs()
            j.connection = s.connection
            j.circuit_component_type_number = s.type_number
            j.n_children = len(s.children)
            j.this_IV = this
            j.children_IVs = children
            j.children_pc_IVs = pc
            j.has_photon_coupling = int(any(p is not None for p in (s.pc_children or [])))
            for k in range(3):
                j.operating_point[k] = s.operating_point[k]
            j.max_num_points = s.max_num_points
            j.refinement_points = s.refinement_points
            j.area = s.area
            j.abs_max_num_points = self.caps[i]
            j.circuit_element_parameters = dptr(s.params)
            o = int(self.offsets[i])
            j.out_V = dptr(self.big_V[o:])
            j.out_I = dptr(self.big_I[o:])
            j.out_len = iptr(self.out_len[i:])
            j.out_extrapolation_allowed = bptr(self.allowed[2 * i :])
            j.out_extrapolation_dI_dV = dptr(self.slopes[2 * i :])
            j.out_has_I_domain_limit = bptr(self.limits[2 * i :])
            j.all_children_are_elements = s.all_children_are_elements
        self.jobs = jobs
        if has_any_intrinsic_diode is None:
            has_any_intrinsic_diode = int(
                any(
                    s.type_number == INTRINSIC_SI_DIODE
                    or any(c.type_number == INTRINSIC_SI_DIODE for c in s.children)
                    for s in self.orders
                )
            )
        if has_any_photon_coupling is None:
            has_any_photon_coupling = int(any(j.has_photon_coupling for j in jobs[:n]))
        if largest_abs_max_num_points is None:
            largest_abs_max_num_points = max(self.caps, default=0)
        self.call_args = (
            n,
            jobs if n else None,
            parallel,
            refine_mode,
            interp_method,
            use_existing_grid,
            refine_V_half_width,
            max_tolerable_radians_change,
            has_any_intrinsic_diode,
            has_any_photon_coupling,
            largest_abs_max_num_points,
        )

    def call(self) -> bool:
        """One kernel call on the prepared jobs (repeatable: inputs are not written)."""
        return bool(combine_curvetasks_batch(*self.call_args))

    def check_guards(self) -> None:
        total = self.total
        assert np.isnan(self.big_V[total:]).all() and np.isnan(self.big_I[total:]).all(), (
            "write past the last capacity"
        )
        assert self.out_len[len(self.orders)] == -777

    def curve(self, i: int) -> Curve:
        """Job i's result, copied out of the batch buffers."""
        n = int(self.out_len[i])
        assert 0 <= n <= self.caps[i], f"job {i}: out_len {n} outside its capacity {self.caps[i]}"
        o = int(self.offsets[i])
        s = self.orders[i]
        return Curve(
            self.big_V[o : o + n].copy(),
            self.big_I[o : o + n].copy(),
            (bool(self.allowed[2 * i]), bool(self.allowed[2 * i + 1])),
            (float(self.slopes[2 * i]), float(self.slopes[2 * i + 1])),
            (bool(self.limits[2 * i]), bool(self.limits[2 * i + 1])),
            type_number=s.type_number,
            view_params=s.view_params,
        )


def combine_directly(
    desc: JobOrder,
    *,
    refine_mode: int = 0,
    interp_method: int = 0,
    use_existing_grid: int = 0,
    refine_V_half_width: float = 0.0,
) -> Curve:
    """One job through combine_iv_job, with its own scratch and outputs."""
    cap = capacity(desc, refine_mode=bool(refine_mode), use_existing_grid=bool(use_existing_grid))
    out_V = np.full(cap, np.nan)
    out_I = np.full(cap, np.nan)
    out_len = C.c_int(-1)
    allowed = np.zeros(2, dtype=np.uint8)
    slopes = np.zeros(2)
    limits = np.zeros(2, dtype=np.uint8)
    scratch = [np.zeros(max(cap, 1) * 4) for _ in range(8)]
    views = _Views(desc)
    this, children, pc = views.ptrs()
    combine_iv_job(
        desc.connection,
        desc.type_number,
        len(desc.children),
        this,
        children,
        pc,
        int(any(p is not None for p in (desc.pc_children or []))),
        desc.max_num_points,
        desc.area,
        cap,
        dptr(desc.params),
        dptr(out_V),
        dptr(out_I),
        C.byref(out_len),
        bptr(allowed),
        dptr(slopes),
        bptr(limits),
        refine_mode,
        desc.all_children_are_elements,
        *desc.operating_point,
        desc.refinement_points,
        interp_method,
        use_existing_grid,
        refine_V_half_width,
        *[dptr(s) for s in scratch],
    )
    n = out_len.value
    return Curve(
        out_V[:n].copy(),
        out_I[:n].copy(),
        (bool(allowed[0]), bool(allowed[1])),
        (float(slopes[0]), float(slopes[1])),
        (bool(limits[0]), bool(limits[1])),
        type_number=desc.type_number,
        view_params=desc.view_params,
    )


def remesh_directly(
    curve: Curve,
    desc: JobOrder,
    *,
    refine_mode: int = 0,
    refine_V_half_width: float = 0.0,
    max_tolerable_radians_change: float = 0.0,
) -> Curve:
    """The remesh of one curve with the job's budget and window."""
    V = f64(curve.V).copy()
    I = f64(curve.I).copy()
    n = C.c_int(V.size)
    accum = np.zeros(V.size)
    accum_mpp = np.zeros(V.size)
    idx = np.zeros(V.size, dtype=np.int32)
    remesh_IV(
        *desc.operating_point,
        refine_mode,
        desc.max_num_points,
        desc.refinement_points,
        dptr(V),
        dptr(I),
        C.byref(n),
        refine_V_half_width,
        max_tolerable_radians_change,
        dptr(accum),
        dptr(accum_mpp),
        iptr(idx),
    )
    return Curve(
        V[: n.value],
        I[: n.value],
        curve.extrapolation_allowed,
        curve.extrapolation_dI_dV,
        curve.has_I_domain_limit,
        curve.type_number,
        curve.view_params,
    )
