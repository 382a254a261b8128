"""run_multiple_jobs on bad input: curve buffers, mismatched curve lengths, budgets too large for
memory or for a 32-bit capacity, and the references a call leaves behind."""

from __future__ import annotations

import array
import gc
import sys

import numpy as np
import pytest
from bindings_fakes import Component, SavedSettings, curve, diode, group, resistor, source

from Orrelum import curvecore as cc


def line(n: int = 3) -> Component:
    V = np.linspace(-1.0, 1.0, n)
    return curve(V, V.copy(), extrapolation_dI_dV=[1.0, 1.0])


# --- curve buffers --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda: [0.0, 1.0], TypeError, "not list"),
        (lambda: np.array([0.0, 1.0], dtype=np.float32), ValueError, "format 'f'"),
        (lambda: np.zeros((2, 1)), ValueError, "2-D"),
        (lambda: np.arange(4.0)[::2], ValueError, "contiguous"),
        (lambda: np.zeros(2, dtype=np.int64), ValueError, "format 'l'"),
        (lambda: np.frombuffer(b"\0" * 16), ValueError, "writable"),
    ],
    ids=["list", "float32", "two-d", "strided", "int64", "read-only"],
)
def test_child_curve_must_be_a_float64_buffer(make, error, words):
    child = line(2)
    child.IV_I = make()
    before = child.IV_V
    g = group([line(2), child])
    with pytest.raises(error, match="IV_I of child 1 .* of component 0") as info:
        cc.run_multiple_jobs([g])
    assert words in str(info.value)
    assert g.IV_V is None and child.IV_V is before


def test_any_float64_buffer_serves_as_a_curve():
    child = Component(
        7,
        IV_V=array.array("d", [-1.0, 1.0]),
        IV_I=array.array("d", [-2.0, 2.0]),
        extrapolation_dI_dV=[2.0, 2.0],
    )
    g = group([child])
    assert cc.run_multiple_jobs([g]) == 0
    np.testing.assert_allclose(g.IV_I, [-2.0, 2.0])
    child.IV_V.append(3.0)  # the export was released: the array can grow again
    child.IV_I.append(6.0)


def test_none_curve_gives_an_empty_view():
    g = group([line(3), Component(5)])
    assert cc.run_multiple_jobs([g]) == 0
    np.testing.assert_allclose(g.IV_V, [-1.0, 0.0, 1.0])


# --- IV_V and IV_I must agree in length ---------------------------------------------------------------


def short_I(c: Component) -> Component:
    c.IV_I = c.IV_I[:-1].copy()
    return c


def coupled(c: Component, diode_curve: Component) -> Component:
    """Makes c a cell (type 6) whose first photon-coupling diode has the given curve."""
    c._type_number = 6
    c.area = 1.0
    c.photon_coupling_diodes = [diode_curve]
    return c


def with_curve(c: Component, source_of_curve: Component) -> Component:
    c.IV_V, c.IV_I = source_of_curve.IV_V, source_of_curve.IV_I
    return c


@pytest.mark.parametrize(
    "build, kwargs, where",
    [
        (lambda: [group([line(), short_I(line())])], {}, "child 1 \\(Component\\) of component 0"),
        (
            lambda: [source(1.0), group([line(), Component(7, IV_V=np.zeros(3), IV_I=None)])],
            {},
            "child 1 \\(Component\\) of component 1",
        ),
        (
            lambda: [group([line(), coupled(line(3), short_I(line(4)))])],
            {},
            "photon-coupling diode of child 1 \\(Component\\) of component 0",
        ),
        (
            lambda: [short_I(with_curve(group([line()]), line(5)))],
            {"use_existing_grid": True},
            "component 0 \\(Component\\) of the batch",
        ),
    ],
    ids=["child", "child-I-none", "photon-coupling-diode", "own-curve-existing-grid"],
)
def test_curves_of_unequal_length_raise_value_error_naming_the_owner(build, kwargs, where):
    comps = build()
    with pytest.raises(ValueError, match=f"IV_V and IV_I of .*{where}.* differ in length"):
        cc.run_multiple_jobs(comps, **kwargs)
    assert all(c.has_I_domain_limit == [False, False] for c in comps)


# --- budgets beyond memory or beyond a 32-bit capacity ------------------------------------------------


@pytest.mark.parametrize(
    "comps, kwargs, error, words",
    [
        (lambda: [diode()], {"super_dense": 2**31}, OverflowError, "super_dense"),
        (lambda: [diode()], {"super_dense": 2**31 - 3}, OverflowError, "2147483647"),
        (lambda: [diode(max_I=1e30)], {"super_dense": 0}, OverflowError, "max_I"),
        (
            lambda: [diode(max_I=1e300, max_num_points=2**31 - 1)],
            {"super_dense": 0},
            OverflowError,
            "component 0",
        ),
        (
            lambda: [diode(max_num_points=2**31)],
            {"super_dense": 0},
            OverflowError,
            "max_num_points",
        ),
        (
            lambda: [diode(max_I=1.9) for _ in range(300)],
            {"super_dense": 2 * 10**8},
            MemoryError,
            "memory",
        ),
    ],
    ids=[
        "super-dense-past-int32",
        "capacity-past-int32",
        "huge-max-I",
        "huge-budget-and-max-I",
        "max-num-points-past-int32",
        "batch-beyond-memory",
    ],
)
def test_oversized_budgets_raise_instead_of_wrapping(comps, kwargs, error, words):
    components = comps()
    with pytest.raises(error, match=words):
        cc.run_multiple_jobs(components, **kwargs)
    assert all(c.IV_V is None for c in components)


def test_group_capacity_past_int32_raises_overflow_error():
    # Four coupled children of 1.1e8 points: (1 + 4) * 4.4e8 values do not fit a job. np.zeros
    # maps untouched pages, so these arrays cost no memory.
    big = np.zeros(110_000_000)
    children = []
    for _ in range(4):
        c = Component(
            6,
            IV_V=big,
            IV_I=big,
            area=1.0,
            photon_coupling_diodes=[Component(7, IV_V=None, IV_I=None)],
        )
        children.append(c)
    g = group(children, connection="series")
    with pytest.raises(OverflowError, match="component 0"):
        cc.run_multiple_jobs([g])
    assert g.IV_V is None


def test_settings_that_do_not_convert_raise():
    with SavedSettings(cc):
        cc.REFINE_V_HALF_WIDTH = None
        with pytest.raises(TypeError):
            cc.run_multiple_jobs([source(1.0)])
        cc.REFINE_V_HALF_WIDTH = 0.005
        cc.REFINEMENT_POINTS_DENSITY = 12.5
        with pytest.raises(TypeError):
            cc.run_multiple_jobs([source(1.0)])


# --- references -------------------------------------------------------------------------------------


def reference_counts(objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def test_repeated_calls_leave_reference_counts_unchanged():
    pc_diode = line(2)
    children = [line(5), coupled(line(7), pc_diode), diode(), resistor(1.0)]
    els = children[2:]
    assert cc.run_multiple_jobs(els, super_dense=0) == 0
    for el in els:
        el.operating_point = [0.1, 0.0]
    g = group(children, connection="parallel", operating_point=[0.1, None])
    nan_source = source(float("nan"))
    watched = [
        g,
        pc_diode,
        *children,
        nan_source,
        pc_diode.IV_V,
        pc_diode.IV_I,
        children[0].IV_V,
        children[0].IV_I,
        children[0].extrapolation_allowed,
        g.subgroups,
        children[1].photon_coupling_diodes,
    ]

    def one_round():
        assert cc.run_multiple_jobs([g]) == 0
        assert cc.run_multiple_jobs([g], refine_mode=True) == 0
        assert cc.run_multiple_jobs([g], use_existing_grid=True) == 0
        assert cc.run_multiple_jobs([g, nan_source]) == 1
        broken = short_I(line(4))
        with pytest.raises(ValueError):
            cc.run_multiple_jobs([group([children[0], broken])])

    one_round()
    before = reference_counts(watched)
    for _ in range(50):
        one_round()
    assert reference_counts(watched) == before
