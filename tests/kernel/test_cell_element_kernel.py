"""The cell element's builder through the C ABI: the points it writes stay
within the count the bindings size for, every sample is on the law, the
combination job dispatches type -2 to it, and a missing block gives nothing."""

from __future__ import annotations

import ctypes as C

import numpy as np
import pytest
from abi import (
    CELL_ELEMENT,
    CELL_PARAMS_LEN,
    build_cell_element_iv,
    calc_cell_element_I,
    cell_element_num_points,
    combine_iv_job,
    dptr,
    f64,
)

VT = 0.025693


def block(**changes) -> np.ndarray:
    """A 330 cm² PERC cell in absolute units, exponential breakdown."""
    A = 330.0
    p = dict(IL=0.041 * A, I01=1e-13 * A, n1=1.0, I02=3e-9 * A, n2=2.0, VT=VT, G=A / 3000, Rs=0.4 / A,
             form=0.0, b0=1e-6 * A, b1=2.0, b2=15.0, max_J=0.2, area=A, budget=30.0, unused=0.0)  # fmt: skip
    p.update(changes)
    out = f64(list(p.values()))
    assert out.size == CELL_PARAMS_LEN
    return out


BISHOP = dict(form=1.0, b0=0.1, b1=3.28, b2=-15.0)
CASES = {
    "exponential": ({}, -1),
    "bishop": (BISHOP, -1),
    "dense": ({"budget": 400.0}, 1000),
    "no multiplication": ({**BISHOP, "b0": 0.0}, -1),
    "dark, no shunt": ({"IL": 0.0, "G": 0.0}, 7),
    "nothing conducts in reverse": ({**BISHOP, "b0": 0.0, "G": 0.0}, -1),
}


def build(p: np.ndarray, max_num_points: int):
    cap = int(cell_element_num_points(dptr(p), max_num_points))
    V, I = np.full(cap + 8, np.nan), np.full(cap + 8, np.nan)  # noqa: E741
    n = C.c_int(-1)
    allowed, limit = (C.c_bool * 2)(), (C.c_bool * 2)()
    slopes = (C.c_double * 2)()
    build_cell_element_iv(
        dptr(p), max_num_points, dptr(V), dptr(I), C.byref(n), allowed, slopes, limit
    )
    return cap, V, I, n.value, list(allowed), list(slopes), list(limit)


@pytest.mark.parametrize("changes, budget", CASES.values(), ids=CASES.keys())
def test_samples_are_exact_within_the_sized_room(changes, budget):
    p = block(**changes)
    cap, V, I, n, allowed, slopes, limit = build(p, budget)  # noqa: E741
    assert 10 < n <= cap and np.all(np.isnan(V[cap:]))  # nothing past the room
    V, I = V[:n], I[:n]  # noqa: E741
    # rising, apart from the diodes' cut-off step of I01 + I02 10 V below their shift
    assert np.all(np.diff(V) > 0) and np.all(np.diff(I) >= -(p[1] + p[3]) * (1 + 1e-12))
    Vj = V - I * p[7]
    law, branches = np.empty(n), np.empty((n, 5))
    calc_cell_element_I(dptr(p), dptr(f64(Vj)), n, dptr(law), dptr(branches))
    np.testing.assert_allclose(I, law, rtol=1e-12, atol=1e-12 * np.abs(law).max())
    np.testing.assert_allclose(
        branches.sum(axis=1), law, rtol=1e-12, atol=1e-12 * np.abs(law).max()
    )
    assert np.all(branches[:, 0] == -p[0]) and np.all(branches[:, 3] == p[6] * Vj)
    bounded = changes.get("form", 0.0) == 0.0 or changes.get("b0", 1.0) > 0.0
    assert allowed == [not bounded, False]
    # a flat left end that nothing may extend is a limit of the current
    assert limit == [not bounded and changes.get("G", 1.0) == 0.0, False]
    assert all(np.isfinite(slopes)) and slopes[1] > slopes[0] >= 0.0
    if changes.get("form") == 1.0 and bounded:
        assert Vj[0] > p[11]  # short of the pole


def test_the_job_dispatches_type_minus_2_and_needs_its_block():
    p = block()
    cap, V_ref, I_ref, n_ref, *_ = build(p, -1)
    for params, expected in ((p, n_ref), (None, 0)):
        V, I = np.zeros(cap), np.zeros(cap)  # noqa: E741
        n = C.c_int(-1)
        allowed, limit, slopes = (C.c_bool * 2)(True, True), (C.c_bool * 2)(), (C.c_double * 2)()
        combine_iv_job(
            -1, CELL_ELEMENT, 0, None, None, None, 0, -1, 1.0, cap, dptr(params), dptr(V), dptr(I), C.byref(n),
            allowed, slopes, limit, 0, 0, 0.0, 0.0, 0.0, 0, 0, 0, 0.0, None, None, None, None, None, None, None, None,
        )  # fmt: skip
        assert n.value == expected
        if expected:
            np.testing.assert_array_equal(V[: n.value], V_ref[:n_ref])
            assert list(allowed) == [False, False]


def test_counts_without_a_block_or_beyond_an_int():
    assert cell_element_num_points(None, -1) == 0
    huge = block(budget=2e9)
    assert cell_element_num_points(dptr(huge), 2_000_000_000) > 2**31
    n = C.c_int(-1)
    V, I = np.zeros(4), np.zeros(4)  # noqa: E741
    build_cell_element_iv(dptr(huge), 2_000_000_000, dptr(V), dptr(I), C.byref(n), None, None, None)
    assert n.value == 0  # refuses rather than writing past any buffer
