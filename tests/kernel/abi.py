"""ctypes mirror of the curve kernel's C ABI.

The library is the compiled ``Orrelum.curvecore`` extension itself, loaded from
the module's own ``__file__``. Field order and types of ``IVView`` and
``IVJobDesc`` follow ``curvecore.h`` exactly; tests that exercise the merge and
the combination would read garbage if a field were out of place.
"""

from __future__ import annotations

import ctypes as C

import numpy as np

import Orrelum.curvecore as _curvecore_module

lib = C.CDLL(_curvecore_module.__file__)

c_double_p = C.POINTER(C.c_double)
c_int_p = C.POINTER(C.c_int)
c_bool_p = C.POINTER(C.c_bool)


class IVView(C.Structure):
    _fields_ = [
        ("V", c_double_p),
        ("I", c_double_p),
        ("length", C.c_int),
        ("scale", C.c_double),
        ("left_extrapolation_allowed", C.c_bool),
        ("right_extrapolation_allowed", C.c_bool),
        ("extrapolation_dI_dV", C.c_double * 2),
        ("has_lower_I_domain_limit", C.c_bool),
        ("has_upper_I_domain_limit", C.c_bool),
        ("type_number", C.c_int),
        ("element_params", C.c_double * 8),
    ]


IVView_p = C.POINTER(IVView)


class IVJobDesc(C.Structure):
    _fields_ = [
        ("connection", C.c_int),
        ("circuit_component_type_number", C.c_int),
        ("n_children", C.c_int),
        ("this_IV", IVView_p),
        ("children_IVs", IVView_p),
        ("children_pc_IVs", IVView_p),
        ("has_photon_coupling", C.c_int),
        ("operating_point", C.c_double * 3),
        ("max_num_points", C.c_int),
        ("refinement_points", C.c_int),
        ("area", C.c_double),
        ("abs_max_num_points", C.c_int),
        ("circuit_element_parameters", c_double_p),
        ("out_V", c_double_p),
        ("out_I", c_double_p),
        ("out_len", c_int_p),
        ("out_extrapolation_allowed", c_bool_p),
        ("out_extrapolation_dI_dV", c_double_p),
        ("out_has_I_domain_limit", c_bool_p),
        ("all_children_are_elements", C.c_int),
        ("cell_junction_voltages", c_double_p),
        ("cell_refinement_points", C.c_int),
    ]


IVJobDesc_p = C.POINTER(IVJobDesc)


def _sig(name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


build_current_source_iv = _sig(
    "build_current_source_iv", None, c_double_p, c_double_p, c_double_p, c_int_p
)
build_resistor_iv = _sig("build_resistor_iv", None, c_double_p, c_double_p, c_double_p, c_int_p)
build_diode_iv = _sig(
    "build_diode_iv", None, c_double_p, C.c_int, c_double_p, c_double_p, c_int_p, C.c_bool
)
get_V_range = _sig(
    "get_V_range",
    C.c_int,
    c_double_p,
    C.c_int,
    C.c_bool,
    C.c_bool,
    c_double_p,
    c_double_p,
    c_double_p,
    c_double_p,
)
interp_monotonic_inc = _sig(
    "interp_monotonic_inc",
    None,
    c_double_p,
    c_double_p,
    C.c_int,
    c_double_p,
    C.c_int,
    c_double_p,
    C.c_bool,
    C.c_int,
    C.c_double,
    C.c_double,
)
# out_len is a C++ reference, passed as a pointer.
merge_children_kway_ptr = _sig(
    "merge_children_kway_ptr", None, IVView_p, C.c_int, C.c_int, c_double_p, c_int_p, C.c_int
)
combine_iv_job = _sig(
    "combine_iv_job",
    None,
    C.c_int,
    C.c_int,
    C.c_int,  # connection, type number, n_children
    IVView_p,
    IVView_p,
    IVView_p,  # this_IV, children_IVs, children_pc_IVs
    C.c_int,
    C.c_int,
    C.c_double,
    C.c_int,  # has_photon_coupling, max_num_points, area, abs_max_num_points
    c_double_p,
    c_double_p,
    c_double_p,
    c_int_p,  # params, out_V, out_I, out_len
    c_bool_p,
    c_double_p,
    c_bool_p,  # out metadata
    C.c_int,
    C.c_int,  # refine_mode, all_children_are_elements
    C.c_double,
    C.c_double,
    C.c_double,  # op_pt_V, bottom_up_op_pt_V, normalized_op_pt_V
    C.c_int,
    C.c_int,
    C.c_int,
    C.c_double,  # refinement_points, interp_method, use_existing_grid, half width
    c_double_p,
    c_double_p,
    c_double_p,  # delta_n, BGN, pn
    c_double_p,
    c_double_p,
    c_double_p,
    c_double_p,
    c_double_p,  # extra_Is, this_V, added_I, xq, new_points
)
combine_curvetasks_batch = _sig(
    "combine_curvetasks_batch",
    C.c_bool,
    C.c_int,
    IVJobDesc_p,
    C.c_int,
    C.c_int,
    C.c_int,
    C.c_int,
    C.c_double,
    C.c_double,
    C.c_int,
    C.c_int,
    C.c_int,
)
interp_monotonic_inc_scalar = _sig(
    "interp_monotonic_inc_scalar",
    None,
    C.POINTER(c_double_p),
    C.POINTER(c_double_p),
    c_int_p,
    c_double_p,
    C.POINTER(c_double_p),
    C.c_int,
    C.c_int,
    c_double_p,
    c_int_p,
)
remesh_IV = _sig(
    "remesh_IV",
    None,
    C.c_double,
    C.c_double,
    C.c_double,
    C.c_int,
    C.c_int,
    C.c_int,
    c_double_p,
    c_double_p,
    c_int_p,
    C.c_double,
    C.c_double,
    c_double_p,
    c_double_p,
    c_int_p,
)
calc_intrinsic_Si_I = _sig(
    "calc_intrinsic_Si_I",
    None,
    c_double_p,
    C.c_int,
    C.c_double,
    C.c_double,
    C.c_double,
    C.c_int,
    C.c_double,
    C.c_double,
    c_double_p,
    C.c_bool,
    c_double_p,
    c_double_p,
    c_double_p,
)
build_Si_intrinsic_diode_iv = _sig(
    "build_Si_intrinsic_diode_iv",
    None,
    c_double_p,
    C.c_int,
    c_double_p,
    c_double_p,
    c_int_p,
    c_double_p,
    c_double_p,
    c_double_p,
)
curvecore_set_q = _sig("curvecore_set_q", None, C.c_double)
curvecore_set_bandgap_table = _sig(
    "curvecore_set_bandgap_table", None, c_double_p, c_double_p, C.c_int
)
curvecore_has_openmp = _sig("curvecore_has_openmp", C.c_int)


# ---- helpers for tests -------------------------------------------------------


def dptr(a: np.ndarray | None):
    """Pointer to the data of a C-contiguous float64 array (or NULL for None)."""
    if a is None:
        return None
    assert a.dtype == np.float64 and a.flags.c_contiguous
    return a.ctypes.data_as(c_double_p)


def iptr(a: np.ndarray | None):
    if a is None:
        return None
    assert a.dtype == np.int32 and a.flags.c_contiguous
    return a.ctypes.data_as(c_int_p)


def f64(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64)


def make_view(
    V,
    I,
    *,
    scale: float = 1.0,
    extrapolation_allowed=(True, True),
    extrapolation_dI_dV=(0.0, 0.0),
    has_I_domain_limit=(False, False),
    type_number: int = 5,
    element_params=None,
    keep: list | None = None,
) -> IVView:
    """Build an IVView over V and I. Arrays are appended to ``keep`` so the
    caller holds them for as long as the view is used."""
    V = f64(V)
    I = f64(I)
    assert V.shape == I.shape
    if keep is not None:
        keep.extend([V, I])
    view = IVView()
    view.V = dptr(V)
    view.I = dptr(I)
    view.length = V.size
    view.scale = scale
    view.left_extrapolation_allowed = bool(extrapolation_allowed[0])
    view.right_extrapolation_allowed = bool(extrapolation_allowed[1])
    view.extrapolation_dI_dV[0] = extrapolation_dI_dV[0]
    view.extrapolation_dI_dV[1] = extrapolation_dI_dV[1]
    view.has_lower_I_domain_limit = bool(has_I_domain_limit[0])
    view.has_upper_I_domain_limit = bool(has_I_domain_limit[1])
    view.type_number = type_number
    for k, v in enumerate(element_params or ()):
        view.element_params[k] = v
    view._keep = (V, I)  # keeps the arrays alive with the view
    return view


def view_array(views) -> C.Array:
    arr = (IVView * max(len(views), 1))()
    for k, v in enumerate(views):
        arr[k] = v
    return arr


# Cell element (type -2): its parameter block layout is in curvecore.h.
CELL_ELEMENT = -2
CELL_PARAMS_LEN = 16
cell_element_num_points = _sig("cell_element_num_points", C.c_longlong, c_double_p, C.c_int)
build_cell_element_iv = _sig(
    "build_cell_element_iv",
    None,
    c_double_p,
    C.c_int,
    c_double_p,
    c_double_p,
    c_int_p,
    c_bool_p,
    c_double_p,
    c_bool_p,
)
calc_cell_element_I = _sig(
    "calc_cell_element_I", None, c_double_p, c_double_p, C.c_int, c_double_p, c_double_p
)
