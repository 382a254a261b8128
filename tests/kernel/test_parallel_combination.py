"""Parallel combination: children share a voltage, their currents add."""

from __future__ import annotations

import abi
import numpy as np
import pytest
from abi import dptr, make_view
from combine_helpers import (
    PARALLEL,
    PrivateKernel,
    current_source_view,
    forward_diode_I,
    forward_diode_view,
    resistor_view,
    reverse_diode_I,
    reverse_diode_view,
    run_group,
)

FWD = dict(I0=1e-12, n=1.3, VT=0.0257, V_shift=0.0)
FWD2 = dict(I0=3e-9, n=2.0, VT=0.0257, V_shift=0.1)
REV = dict(I0=1e-7, n=1.0, VT=0.0257, V_shift=3.0)


def line_view(V, dI_dV=1.0, **kw):
    V = np.asarray(V, dtype=float)
    kw.setdefault("extrapolation_dI_dV", (dI_dV, dI_dV))
    return make_view(V, dI_dV * V, **kw)


# ---- exact evaluation of diode children -------------------------------------------------------


def test_current_source_with_forward_diode_is_the_shifted_diode_law():
    IL = 0.041
    diode = forward_diode_view(**FWD, V=np.linspace(-0.21, 0.75, 20))
    res = run_group(PARALLEL, [current_source_view(IL), diode])
    assert res.out_len == 21 and res.V[-1] == 0.75  # the diode's table ends the grid
    np.testing.assert_array_equal(res.I, -IL + forward_diode_I(**FWD, V=res.V))
    assert res.extrapolation_allowed == (True, False)
    assert res.has_I_domain_limit == (True, False)


def test_diode_children_are_exact_beyond_their_tables():
    """Each diode is evaluated from its law at every grid voltage, also where
    its own sparse table would have to be interpolated or extended."""
    IL = 0.035
    coarse = forward_diode_view(**FWD, V=[-0.5, 0.2, 0.9])
    other = forward_diode_view(**FWD2, V=np.linspace(-1.0, 0.8, 37))
    breakdown = reverse_diode_view(**REV, V=np.linspace(-3.4, 1.0, 23))
    res = run_group(PARALLEL, [current_source_view(IL), coarse, other, breakdown])
    expected = -IL + forward_diode_I(**FWD, V=res.V)
    expected = expected + forward_diode_I(**FWD2, V=res.V)
    expected = expected + reverse_diode_I(**REV, V=res.V)
    np.testing.assert_array_equal(res.I, expected)
    # The reverse diode forbids extension to the left, the forward diodes to the right.
    assert (res.V[0], res.V[-1]) == (-3.4, 0.8)
    assert res.extrapolation_allowed == (False, False)
    assert res.has_I_domain_limit == (False, False)


@pytest.fixture(scope="module")
def silicon_kernel(tmp_path_factory):
    kernel = PrivateKernel(tmp_path_factory.mktemp("silicon"))
    kernel.load_silicon_globals()
    return kernel


def _intrinsic_view(base_type_number=0.0):
    # view layout: base_doping, VT, base_thickness, ni, base_type_number
    params = [1.5e16, 0.025852, 0.015, 9.65e9, base_type_number]
    V = np.linspace(-0.2, 0.78, 15)
    return make_view(
        V,
        np.zeros_like(V),  # the table is never read for an intrinsic-silicon child
        extrapolation_allowed=(True, False),
        has_I_domain_limit=(True, False),
        type_number=4,
        element_params=params,
    )


@pytest.mark.parametrize("scratch", [True, False], ids=["scratch", "no-scratch"])
def test_intrinsic_child_is_the_silicon_law_at_every_grid_voltage(silicon_kernel, scratch):
    IL = 0.04
    child = _intrinsic_view()
    grid_child = line_view(np.linspace(-0.3, 0.9, 31), dI_dV=0.0)  # zero current, adds voltages
    children = [current_source_view(IL), child, grid_child]
    res = run_group(PARALLEL, children, fn=silicon_kernel.combine_iv_job, scratch=scratch)
    assert res.out_len > 15 and res.V[-1] == pytest.approx(0.78)
    expected = np.full(res.out_len, -IL)
    n = res.out_len
    work = [np.zeros(n) for _ in range(3)]
    silicon_kernel.calc_intrinsic_Si_I(
        dptr(res.V),
        n,
        9.65e9,
        0.025852,
        1.5e16,
        0,
        0.015,
        1.0,
        dptr(expected),
        True,
        *map(dptr, work),
    )
    assert expected[-1] > 0  # the law is live: charge and narrowing table are loaded
    np.testing.assert_allclose(res.I, expected, rtol=1e-14, atol=0)


def test_intrinsic_base_type_is_truncated(silicon_kernel):
    def current(code):
        return run_group(PARALLEL, [_intrinsic_view(code)], fn=silicon_kernel.combine_iv_job).I

    np.testing.assert_array_equal(current(0.5), current(0.0))
    np.testing.assert_array_equal(current(2.0), current(1.0))
    assert not np.array_equal(current(0.0), current(1.0))


# ---- metadata, clipping, thinning --------------------------------------------------------------


@pytest.mark.parametrize(
    "children_meta, allowed, slopes, limits",
    [
        pytest.param(
            [((True, True), (0.0, 0.5), (True, True)), ((True, True), (0.25, 1.5), (True, True))],
            (True, True),
            (0.25, 2.0),
            (True, True),
            id="slopes-add-limits-need-all",
        ),
        pytest.param(
            [
                ((True, True), (0.0, 0.0), (True, True)),
                ((True, True), (0.0, 0.0), (False, True)),
                ((True, True), (1.0, 1.0), (True, True)),
            ],
            (True, True),
            (1.0, 1.0),
            (False, True),
            id="one-child-clears-lower-limit",
        ),
        pytest.param(
            [
                ((False, True), (2.0, 0.0), (False, False)),
                ((True, False), (0.0, 3.0), (False, True)),
            ],
            (False, False),
            (2.0, 3.0),
            (False, False),
            id="extension-needs-all",
        ),
    ],
)
def test_metadata_folds(children_meta, allowed, slopes, limits):
    children = [
        make_view(
            [-1.0, 1.0],
            [-1.0, 1.0],
            extrapolation_allowed=a,
            extrapolation_dI_dV=s,
            has_I_domain_limit=lim,
        )
        for a, s, lim in children_meta
    ]
    res = run_group(PARALLEL, children)
    assert res.extrapolation_allowed == allowed
    assert res.extrapolation_dI_dV == slopes
    assert res.has_I_domain_limit == limits


def test_extension_limits_clip_and_domain_limits_do_not():
    wide = line_view(np.linspace(-2.0, 2.0, 9), has_I_domain_limit=(True, True))
    left_bound = line_view([-1.0, 0.0, 3.0], extrapolation_allowed=(False, True))
    res = run_group(PARALLEL, [wide, left_bound])
    np.testing.assert_array_equal(res.V, [-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0])
    np.testing.assert_allclose(res.I, 2 * res.V, rtol=1e-15)


def test_children_without_a_common_voltage_give_an_empty_curve():
    low = line_view([-1.0, 0.0], extrapolation_allowed=(True, False))
    high = line_view([1.0, 2.0], extrapolation_allowed=(False, True))
    assert run_group(PARALLEL, [low, high]).out_len == 0


@pytest.mark.parametrize(
    "voltages, kept",
    [
        ([0.1, 0.1 + 5e-10, 0.2], [0.1, 0.2]),
        ([0.1, 0.2, 0.2 + 5e-10], [0.1, 0.2]),  # the last voltage gives way
        ([0.0, 6e-10, 1.2e-9], [0.0, 1.2e-9]),  # spacing counts from the last kept voltage
        ([0.0, 1e-9, 2e-9], [0.0, 1e-9, 2e-9]),
        ([0.3, 0.3], [0.3]),
        ([0.3], [0.3]),
    ],
)
def test_thinning_keeps_voltages_a_nanovolt_apart(voltages, kept):
    res = run_group(PARALLEL, [line_view(voltages)])
    np.testing.assert_array_equal(res.V, kept)
    np.testing.assert_allclose(res.I, kept, rtol=1e-15)


def test_existing_grid_is_used_as_it_is():
    IL = 0.03
    diode = forward_diode_view(**FWD, V=np.linspace(-0.2, 0.6, 9))
    voltages = np.array([-0.3, 0.1, 0.1 + 2e-10, 0.5, 0.7])  # beyond the diode, closer than 1 nV
    this = make_view(voltages, np.zeros_like(voltages))
    res = run_group(
        PARALLEL, [current_source_view(IL), diode], use_existing_grid=1, this=this, area=2.0
    )
    np.testing.assert_array_equal(res.V, voltages)
    np.testing.assert_array_equal(res.I, 2.0 * (-IL + forward_diode_I(**FWD, V=voltages)))
    assert res.extrapolation_allowed == (True, True)
    assert res.extrapolation_dI_dV == (0.0, 0.0)
    assert res.has_I_domain_limit == (False, False)


# ---- refinement -------------------------------------------------------------------------------

ELEMENTS = [current_source_view(0.04), resistor_view(0.5)]  # voltages 0 and +-0.001
ELEMENT_VOLTAGES = [-0.001, 0.0, 0.001]
WINDOW = dict(op_pt=(0.6, 0.5, 0.1), refine_V_half_width=0.5)  # window 0.45 .. 0.65


def _window(count):
    left, right = 0.5 - 0.1 * 0.5, 0.6 + 0.1 * 0.5
    step = (right - left) / (count - 1)
    return [left + k * step for k in range(count)]


@pytest.mark.parametrize(
    "refine_mode, all_elements, refinement_points, capacity, added",
    [
        pytest.param(1, 1, 11, None, _window(11), id="11-points-0.45-to-0.65"),
        pytest.param(1, 1, 2, None, [0.45, 0.65], id="2-points-at-the-ends"),
        pytest.param(1, 1, 1, None, [], id="1-point-adds-none"),
        pytest.param(1, 1, 0, None, [], id="0-points-add-none"),
        pytest.param(1, 1, -4, 3, [], id="negative-adds-none"),
        pytest.param(1, 0, 11, 3 + 11, [], id="group-children"),
        pytest.param(0, 1, 11, 3 + 11, [], id="not-refining"),
        pytest.param(2, 1, 11, 3 + 11, [], id="refine-mode-other-than-1"),
        pytest.param(1, 1, 11, 3 + 5, _window(5), id="short-capacity-spreads-fewer"),
        pytest.param(1, 1, 11, 3 + 1, [], id="room-for-one-adds-none"),
    ],
)
def test_refinement_voltages(refine_mode, all_elements, refinement_points, capacity, added):
    res = run_group(
        PARALLEL,
        ELEMENTS,
        refine_mode=refine_mode,
        all_children_are_elements=all_elements,
        refinement_points=refinement_points,
        capacity=capacity,
        **WINDOW,
    )
    np.testing.assert_allclose(res.V, np.sort(np.r_[ELEMENT_VOLTAGES, added]), rtol=1e-15, atol=0)
    if len(added) == 11:
        np.testing.assert_allclose(added, 0.45 + 0.02 * np.arange(11), rtol=1e-12)
    np.testing.assert_allclose(res.I, -0.04 + 0.5 * res.V, rtol=1e-13)


def test_negative_refinement_count_cannot_push_the_grid_past_the_capacity():
    """A negative count shrinks the capacity the bindings derive below the
    children's point count; the grid is cut to fit instead of overrunning."""
    res = run_group(
        PARALLEL,
        ELEMENTS,
        refine_mode=1,
        all_children_are_elements=1,
        refinement_points=-2,
        **WINDOW,
    )
    assert res.capacity == 1
    np.testing.assert_array_equal(res.V, [-0.001])


# ---- interpolation method ---------------------------------------------------------------------

SWAP = {0: 0, 1: 1, 2: 3, 3: 2}


@pytest.mark.parametrize("method", [0, 1, 2, 3])
def test_bounding_methods_trade_places(method):
    V = np.array([0.0, 1.0, 2.0, 3.0])
    I = V**2
    convex = make_view(V, I, extrapolation_dI_dV=(0.0, 10.0))
    mids = [0.5, 1.5, 2.5]
    zero = make_view(mids, np.zeros(3))  # zero current, adds the midpoints to the grid
    res = run_group(PARALLEL, [convex, zero], interp_method=method)
    np.testing.assert_array_equal(res.V, [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0])

    expected = np.zeros(res.out_len)
    abi.interp_monotonic_inc(
        dptr(V),
        dptr(I),
        4,
        dptr(res.V),
        res.out_len,
        dptr(expected),
        False,
        SWAP[method],
        0.0,
        10.0,
    )
    np.testing.assert_array_equal(res.I, expected)

    # On data curving upwards the upper bound is the chord, the lower one lies below it.
    chord = np.interp(mids, V, I)
    at_mids = res.I[1::2]
    if method in (0, 3):
        np.testing.assert_allclose(at_mids, chord, rtol=1e-15)
    elif method == 2:
        assert np.all(at_mids < chord)
