"""The kernel's process-wide charge and bandgap-narrowing table.

The table cannot be read back through the kernel's interface; it is observed
through the intrinsic-silicon current, whose narrowing term it sets."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from abi import (
    calc_intrinsic_Si_I,
    curvecore_has_openmp,
    curvecore_set_bandgap_table,
    curvecore_set_q,
    dptr,
    f64,
)
from silicon_reference import (
    Base,
    Q,
    assert_matches_reference,
    intrinsic_current,
    kernel_globals,  # noqa: F401  (fixture)
    set_table,
)

BASE = Base(doping=1e16, base_type=0, thickness=0.018, ni=1e10, VT=0.0257)
# Excess densities from about 1e6 to beyond 1e19 cm^-3.
VOLTAGES = np.linspace(0.0, 1.05, 43)

TABLE_A = ([1e12, 1e16, 1e18], [0.001, 0.004, 0.03])
TABLE_B = ([1e13, 1e17, 1e19], [0.002, 0.012, 0.06])


def current(V=VOLTAGES, base=BASE) -> np.ndarray:
    V = f64(V)
    out = np.zeros(V.size)
    scratch = [np.empty(V.size) for _ in range(3)]
    calc_intrinsic_Si_I(
        dptr(V),
        V.size,
        base.ni,
        base.VT,
        base.doping,
        base.base_type,
        base.thickness,
        1.0,
        dptr(out),
        False,
        *(dptr(s) for s in scratch),
    )
    return out


def differs_from(got, table) -> bool:
    ref, magnitude = intrinsic_current(VOLTAGES, BASE, table=table)
    return bool(np.any(np.abs(got - ref) > 1e-6 * magnitude))


def openmp_runtime_mapped() -> bool:
    with open("/proc/self/maps") as maps:
        return any(lib in line for line in maps for lib in ("libgomp", "libomp", "libiomp"))


def test_thread_support_reports_the_build():
    # A kernel built with OpenMP has its runtime loaded beside it; one built without reports 0.
    assert curvecore_has_openmp() in (0, 1)
    if curvecore_has_openmp() == 1:
        assert openmp_runtime_mapped()


@pytest.mark.parametrize(
    "which",
    ["n_zero", "n_negative", "x_null", "y_null"],
)
def test_rejected_table_keeps_the_previous_one(kernel_globals, which):
    set_table(*TABLE_A)
    x, y = f64(TABLE_B[0]), f64(TABLE_B[1])
    args = {
        "n_zero": (dptr(x), dptr(y), 0),
        "n_negative": (dptr(x), dptr(y), -3),
        "x_null": (None, dptr(y), 3),
        "y_null": (dptr(x), None, 3),
    }[which]
    curvecore_set_bandgap_table(*args)
    got = current()
    assert_matches_reference(got, VOLTAGES, BASE, table=TABLE_A)
    assert differs_from(got, TABLE_B)


def test_shorter_table_replaces_the_longer_one_entirely(kernel_globals):
    set_table([1e12, 1e15, 1e18], [0.001, 0.02, 0.5])
    two = ([1e12, 1e15], [0.001, 0.002])
    set_table(*two)
    got = current()
    # Two points: one straight line beyond both ends, no trace of the third point.
    assert_matches_reference(got, VOLTAGES, BASE, table=two)
    assert differs_from(got, ([1e12, 1e15, 1e18], [0.001, 0.002, 0.5]))


def test_kernel_keeps_its_own_copy(kernel_globals):
    x, y = f64(TABLE_A[0]), f64(TABLE_A[1])
    curvecore_set_bandgap_table(dptr(x), dptr(y), x.size)
    x[:] = TABLE_B[0]
    y[:] = TABLE_B[1]
    del x, y
    assert_matches_reference(current(), VOLTAGES, BASE, table=TABLE_A)


def test_one_point_table_narrows_everywhere_alike(kernel_globals):
    set_table([1e15], [0.02])
    assert_matches_reference(current(), VOLTAGES, BASE, table=([1e15], [0.02]))


def test_charge_multiplies_every_current(kernel_globals):
    set_table(*TABLE_A)
    curvecore_set_q(Q)
    once = current()
    curvecore_set_q(3 * Q)
    np.testing.assert_allclose(current(), 3 * once, rtol=1e-14)
    curvecore_set_q(-Q)
    np.testing.assert_allclose(current(), -once, rtol=1e-14)


FRESH_PROCESS = textwrap.dedent(
    """
    # Loads the kernel without importing the module, whose import loads the
    # charge and the host's table: the kernel is in its initial state.
    import ctypes as C, glob, importlib.util, json, os
    pkg = importlib.util.find_spec("Orrelum").submodule_search_locations[0]
    (path,) = glob.glob(os.path.join(pkg, "curvecore*.so"))
    lib = C.CDLL(path)
    dp = C.POINTER(C.c_double)
    lib.calc_intrinsic_Si_I.restype = None
    lib.calc_intrinsic_Si_I.argtypes = [dp, C.c_int, C.c_double, C.c_double, C.c_double, C.c_int,
                                        C.c_double, C.c_double, dp, C.c_bool, dp, dp, dp]
    lib.build_Si_intrinsic_diode_iv.restype = None
    lib.build_Si_intrinsic_diode_iv.argtypes = [dp, C.c_int, dp, dp, C.POINTER(C.c_int), dp, dp, dp]
    lib.curvecore_set_q.argtypes = [C.c_double]
    lib.curvecore_has_openmp.restype = C.c_int

    def arr(values):
        return (C.c_double * len(values))(*values)

    result = {"has_openmp": lib.curvecore_has_openmp()}
    with open("/proc/self/maps") as maps:
        result["openmp_runtime"] = any(name in line for line in maps for name in ("libgomp", "libomp", "libiomp"))
    params = arr([1e16, 1.0, 0.0257, 0.018, 0.2, 1e10, 0.0, 0.0])
    V, I, s1, s2, s3 = (arr([float("nan")] * 120) for _ in range(5))
    n = C.c_int(-1)
    lib.build_Si_intrinsic_diode_iv(params, 0, V, I, C.byref(n), s1, s2, s3)
    result["grid"] = [V[k] for k in range(n.value)]
    result["grid_currents"] = [I[k] for k in range(n.value)]

    lib.curvecore_set_q(1.602176634e-19)
    volts = json.loads(os.environ["VOLTS"])
    Vq, out = arr(volts), arr([0.0] * len(volts))
    lib.calc_intrinsic_Si_I(Vq, len(volts), 1e10, 0.0257, 1e16, 0, 0.018, 1.0, out, False, s1, s2, s3)
    result["no_table_sweep"] = list(out)
    single = []
    for v in volts:
        o = C.c_double(0.0)
        lib.calc_intrinsic_Si_I(arr([v]), 1, 1e10, 0.0257, 1e16, 0, 0.018, 1.0, C.byref(o), False,
                                None, None, None)
        single.append(o.value)
    result["no_table_single"] = single
    print(json.dumps(result))
    """
)


def test_initial_state_no_charge_and_no_table():
    env = {**os.environ, "VOLTS": json.dumps(VOLTAGES.tolist())}
    proc = subprocess.run(
        [sys.executable, "-c", FRESH_PROCESS], capture_output=True, text=True, env=env, check=False
    )
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    # Nothing but the kernel module is loaded here: the runtime is mapped exactly when it was built in.
    assert result["has_openmp"] == int(result["openmp_runtime"])
    # Charge never set: a finite grid carrying no current at all.
    grid = np.array(result["grid"])
    assert grid.size == 105 and np.all(np.isfinite(grid)) and np.all(np.diff(grid) >= 0)
    np.testing.assert_array_equal(result["grid_currents"], 0.0)
    # No table: no narrowing, so no net recombination in equilibrium.
    sweep = np.array(result["no_table_sweep"])
    assert_matches_reference(sweep, VOLTAGES, BASE, table=None)
    assert sweep[0] == 0.0
    np.testing.assert_array_equal(result["no_table_single"], sweep)
