"""The kernel's batch entry: every job combined, failures reported, groups thinned.

Each job's record is filled through the ctypes mirror of IVJobDesc with values
that differ from field to field, and the batch's results are compared with the
same job computed by calling combine_iv_job and remesh_IV directly with the
Python-side values. A field out of place in the mirror (or read from the wrong
place by the driver) changes a result; physics checks against closed forms
guard the combined curves themselves.
"""

from __future__ import annotations

import numpy as np
import pytest
from abi import combine_curvetasks_batch
from batch_jobs import (
    CURRENT_SOURCE,
    FORWARD_DIODE,
    INTRINSIC_SI_DIODE,
    PARALLEL,
    RESISTOR,
    REVERSE_DIODE,
    SERIES,
    VT_25C,
    Batch,
    Curve,
    combine_directly,
    remesh_directly,
)

# A silicon cell as a parallel group: photocurrent, two recombination diodes,
# reverse breakdown at 12 V and a 250 Ohm shunt (SI units, one cell of ~1 cm2).
IL = 0.0381
FWD1 = dict(I0=2.1e-13, n=1.0)
FWD2 = dict(I0=4.7e-9, n=2.0)
REV = dict(I0=3.3e-7, n=1.3, V_shift=12.0)
G_SHUNT = 1 / 250.0


def cell_I(V: np.ndarray) -> np.ndarray:
    """The cell's current from the element laws, written out in NumPy."""
    V = np.asarray(V, dtype=float)
    x1 = V - 0.0
    fwd1 = np.where(x1 < -10.0, 0.0, FWD1["I0"] * np.expm1(x1 / (FWD1["n"] * VT_25C)))
    fwd2 = np.where(x1 < -10.0, 0.0, FWD2["I0"] * np.expm1(x1 / (FWD2["n"] * VT_25C)))
    xr = -V - REV["V_shift"]
    rev = np.where(xr < -10.0, 0.0, -REV["I0"] * np.exp(xr / (REV["n"] * VT_25C)))
    return -IL + fwd1 + fwd2 + rev + G_SHUNT * V


def cell_elements(batch: Batch, *, budgets=(-1, -1, -1)) -> list[int]:
    return [
        batch.add_element(CURRENT_SOURCE, IL=IL),
        batch.add_element(FORWARD_DIODE, max_num_points=budgets[0], **FWD1),
        batch.add_element(FORWARD_DIODE, max_num_points=budgets[1], max_I=0.3, **FWD2),
        batch.add_element(REVERSE_DIODE, max_num_points=budgets[2], **REV),
        batch.add_element(RESISTOR, cond=G_SHUNT),
    ]


@pytest.fixture(scope="module")
def elements() -> dict[str, Curve]:
    batch = Batch()
    ids = cell_elements(batch, budgets=(60, 45, -1))
    ids += [batch.add_element(RESISTOR, cond=2.0), batch.add_element(RESISTOR, cond=3.0)]
    assert batch.run()
    names = ["source", "fwd1", "fwd2", "rev", "shunt", "r2", "r3"]
    return {name: batch.curve(i) for name, i in zip(names, ids)}


def cell_parts(elements: dict[str, Curve]) -> list[Curve]:
    return [elements[k] for k in ("source", "fwd1", "fwd2", "rev", "shunt")]


def assert_same_curve(got: Curve, expected: Curve) -> None:
    np.testing.assert_array_equal(got.V, expected.V)
    np.testing.assert_array_equal(got.I, expected.I)
    assert got.extrapolation_allowed == expected.extrapolation_allowed
    np.testing.assert_array_equal(got.extrapolation_dI_dV, expected.extrapolation_dI_dV)
    assert got.has_I_domain_limit == expected.has_I_domain_limit


def assert_ordered_subset(part: Curve, whole: Curve) -> None:
    assert (part.V[0], part.I[0]) == (whole.V[0], whole.I[0])
    assert (part.V[-1], part.I[-1]) == (whole.V[-1], whole.I[-1])
    j = 0
    for v, i in zip(part.V, part.I):
        while j < whole.V.size and not (whole.V[j] == v and whole.I[j] == i):
            j += 1
        assert j < whole.V.size, f"({v}, {i}) is not a combined point"
        j += 1


# ---- elements ------------------------------------------------------------------


def test_element_batch_builds_every_element(elements):
    # Budgets 60 and 45 (max_I 0.2 and 0.3) set the diode densities: 60 + 5 and
    # 67 + 5 points; the default gives 100 + 5. Elements are never thinned,
    # however far they exceed their budget.
    assert elements["fwd1"].V.size == 65
    assert elements["fwd2"].V.size == 72
    assert elements["rev"].V.size == 105
    np.testing.assert_array_equal(elements["source"].V, [0.0])
    np.testing.assert_array_equal(elements["source"].I, [-IL])
    np.testing.assert_allclose(elements["r3"].I, 3.0 * elements["r3"].V)
    assert elements["r2"].extrapolation_dI_dV == (2.0, 2.0)
    assert elements["fwd1"].extrapolation_allowed == (True, False)
    assert elements["rev"].has_I_domain_limit == (False, True)


@pytest.mark.parametrize("n_jobs", [0, -3])
def test_no_jobs_succeeds(n_jobs):
    assert combine_curvetasks_batch(n_jobs, None, 1, 1, 0, 0, 0.0, 0.0, 1, 1, 100) is True


def test_missing_job_array_is_a_failure():
    # Jobs were announced but none can produce a curve: not a success.
    assert combine_curvetasks_batch(2, None, 0, 0, 0, 0, 0.0, 0.0, 0, 0, 100) is False


# ---- groups ----------------------------------------------------------------------


@pytest.mark.parametrize("interp_method", [0, 1, 3])
def test_mixed_batch_matches_each_job_computed_alone(elements, interp_method):
    parts = cell_parts(elements)
    batch = Batch()
    jobs = {
        "cell_thinned": batch.add_group(
            PARALLEL,
            parts,
            max_num_points=31,
            refinement_points=7,
            operating_point=(0.52, 0.49, 0.61),
        ),
        "cell_area": batch.add_group(PARALLEL, parts, type_number=6, area=2.5, max_num_points=43),
        "cell_full": batch.add_group(PARALLEL, parts, max_num_points=-1),
        "r_series": batch.add_group(
            SERIES, [elements["r2"], elements["r3"]], area=1.75, max_num_points=17
        ),
        "diode_series": batch.add_group(
            SERIES, [elements["fwd1"], elements["r3"]], type_number=7, max_num_points=25
        ),
        "resistor": batch.add_element(RESISTOR, cond=0.37, max_num_points=9),
        "diode": batch.add_element(FORWARD_DIODE, max_num_points=50, **FWD1),
    }
    assert batch.run(interp_method=interp_method)
    for i in jobs.values():
        desc = batch.orders[i]
        combined = combine_directly(desc, interp_method=interp_method)
        expected = combined
        if desc.type_number > 4 and desc.max_num_points > 2:
            expected = remesh_directly(combined, desc)
        got = batch.curve(i)
        assert_same_curve(got, expected)
        if expected is not combined:
            assert_ordered_subset(got, combined)

    # Against the physics: every point kept lies on the cell's curve, times its area.
    for name, area in (("cell_thinned", 1.0), ("cell_full", 1.0), ("cell_area", 2.5)):
        c = batch.curve(jobs[name])
        np.testing.assert_allclose(c.I, area * cell_I(c.V), rtol=1e-9, atol=1e-12)
    assert batch.curve(jobs["cell_thinned"]).V.size <= 31 + 3
    assert batch.curve(jobs["cell_area"]).V.size <= 43 + 3
    # 245 voltages from the children, fewer after clipping to the diodes' tables.
    assert batch.curve(jobs["cell_full"]).V.size > 150
    # The area also scales the end slopes: at the left end shunt plus breakdown.
    left_slope = G_SHUNT + elements["rev"].extrapolation_dI_dV[0]
    assert batch.curve(jobs["cell_area"]).extrapolation_dI_dV[0] == pytest.approx(2.5 * left_slope)
    # 2 S and 3 S in series make 1.2 S, times the area.
    rs = batch.curve(jobs["r_series"])
    np.testing.assert_allclose(rs.I, 1.75 * 1.2 * rs.V, rtol=1e-12)
    assert batch.curve(jobs["diode"]).V.size == 55


@pytest.mark.parametrize("limit", [0.0, 0.05])
@pytest.mark.parametrize(
    "max_num_points, thinned", [(-1, False), (2, False), (3, True), (40, True)]
)
def test_budget_of_two_or_less_is_combined_not_remeshed(elements, max_num_points, thinned, limit):
    # A tolerable turn would raise any budget, so it must not reach groups
    # that have none.
    batch = Batch()
    g = batch.add_group(PARALLEL, cell_parts(elements), max_num_points=max_num_points)
    assert batch.run(max_tolerable_radians_change=limit)
    combined = combine_directly(batch.orders[g])
    got = batch.curve(g)
    if thinned:
        assert got.V.size < combined.V.size
        if limit == 0.0:
            assert got.V.size <= max_num_points + 3
        assert_ordered_subset(got, combined)
    else:
        assert_same_curve(got, combined)


def test_failing_group_fails_the_batch_after_combining_all_and_remeshing_none(elements):
    # Two current sources of different currents cannot be in series: their
    # current ranges do not meet, so the group's curve is empty.
    big = Curve(np.array([0.0]), np.array([-2.0]), has_I_domain_limit=(True, True), type_number=0)
    small = Curve(np.array([0.0]), np.array([-1.0]), has_I_domain_limit=(True, True), type_number=0)
    batch = Batch()
    before = batch.add_group(PARALLEL, cell_parts(elements), max_num_points=12)
    bad = batch.add_group(SERIES, [big, small], max_num_points=12)
    after = batch.add_group(SERIES, [elements["fwd1"], elements["fwd2"]], max_num_points=12)
    diode = batch.add_element(REVERSE_DIODE, max_num_points=20, **REV)
    assert batch.run() is False
    assert batch.out_len[bad] == 0
    for i in (before, after, diode):
        expected = combine_directly(batch.orders[i])
        assert expected.V.size > 12
        assert_same_curve(batch.curve(i), expected)


def test_existing_grid_recomputes_groups_without_remeshing(elements):
    area = 2.0
    I_grid = np.array([-1.0, -0.5, -0.125, 0.0, 0.25, 0.75, 1.5, 2.0])
    V_grid = np.array([-0.4, -0.1, 0.0, 0.2, 0.45, 0.5, 0.55, 0.6, 0.65])
    batch = Batch()
    series = batch.add_group(
        SERIES,
        [elements["r2"], elements["r3"]],
        type_number=6,
        area=area,
        max_num_points=3,
        this_curve=Curve(np.zeros_like(I_grid), area * I_grid),
    )
    parallel = batch.add_group(
        PARALLEL,
        cell_parts(elements),
        max_num_points=3,
        this_curve=Curve(V_grid, np.zeros_like(V_grid)),
    )
    assert batch.run(use_existing_grid=1)
    s = batch.curve(series)
    np.testing.assert_allclose(s.I, area * I_grid, rtol=1e-15)
    np.testing.assert_allclose(s.V, I_grid / 2.0 + I_grid / 3.0, rtol=1e-12)
    p = batch.curve(parallel)
    np.testing.assert_array_equal(p.V, V_grid)
    np.testing.assert_allclose(p.I, cell_I(V_grid), rtol=1e-9, atol=1e-12)
    # The metadata keep their starting values on an existing grid.
    for c in (s, p):
        assert c.extrapolation_allowed == (True, True)
        assert c.extrapolation_dI_dV == (0.0, 0.0)
        assert c.has_I_domain_limit == (False, False)


def test_existing_grid_with_an_empty_grid_fails(elements):
    batch = Batch()
    ok_job = batch.add_group(
        SERIES,
        [elements["r2"], elements["r3"]],
        max_num_points=3,
        this_curve=Curve(np.zeros(4), np.array([-1.0, 0.0, 1.0, 2.0])),
    )
    batch.add_group(
        SERIES,
        [elements["r2"], elements["r3"]],
        max_num_points=3,
        this_curve=Curve(np.zeros(0), np.zeros(0)),
    )
    assert batch.run(use_existing_grid=1) is False
    assert batch.out_len[ok_job] == 4


def test_refinement_window_and_its_remesh(elements):
    # Two groups of elements with different windows: 0.5..0.6 V widened by
    # 0.1 x 0.5 on each side gives 0.45, 0.47, ..., 0.65; the other group's
    # 0.3 V +- 0.02 gives 0.28, 0.29, ..., 0.32.
    parts = cell_parts(elements)
    batch = Batch()
    wide = batch.add_group(
        PARALLEL, parts, max_num_points=-1, refinement_points=11, operating_point=(0.6, 0.5, 0.1)
    )
    narrow = batch.add_group(
        PARALLEL, parts, max_num_points=2, refinement_points=5, operating_point=(0.3, 0.3, 0.04)
    )
    thinned = batch.add_group(
        PARALLEL, parts, max_num_points=25, refinement_points=13, operating_point=(0.58, 0.6, 0.08)
    )
    assert batch.run(refine_mode=1, refine_V_half_width=0.5)
    for i, window in ((wide, np.linspace(0.45, 0.65, 11)), (narrow, np.linspace(0.28, 0.32, 5))):
        V = batch.curve(i).V
        for v in window:
            assert np.min(np.abs(V - v)) < 1e-12, f"refinement voltage {v} missing"
    desc = batch.orders[thinned]
    combined = combine_directly(desc, refine_mode=1, refine_V_half_width=0.5)
    got = batch.curve(thinned)
    assert_same_curve(got, remesh_directly(combined, desc, refine_mode=1, refine_V_half_width=0.5))
    # The window 0.54 .. 0.64 V holds the knee: more points than the plain budget.
    plain = remesh_directly(combined, desc, refine_mode=0)
    assert got.V.size > plain.V.size + 4


def test_tolerable_turn_reaches_the_remesh(elements):
    parts = cell_parts(elements)
    sizes = {}
    for limit in (0.0, 0.05):
        batch = Batch()
        g = batch.add_group(PARALLEL, parts, max_num_points=10)
        assert batch.run(max_tolerable_radians_change=limit)
        got = batch.curve(g)
        combined = combine_directly(batch.orders[g])
        assert_same_curve(
            got, remesh_directly(combined, batch.orders[g], max_tolerable_radians_change=limit)
        )
        sizes[limit] = got.V.size
    assert sizes[0.05] > sizes[0.0] + 10


def test_series_of_cells_with_photon_coupling(elements):
    # Cells from a first group batch, then in series with the light of the
    # second coupling into the first.
    parts = cell_parts(elements)
    stage = Batch()
    cells = [
        stage.add_group(PARALLEL, parts, type_number=6, area=a, max_num_points=-1)
        for a in (1.0, 1.1)
    ]
    assert stage.run()
    a, b = (stage.curve(i) for i in cells)
    emitted = Curve(np.array([0.0, 0.5, 0.7]), np.array([0.0, 1e-4, 5e-3]))
    batch = Batch()
    coupled = batch.add_group(
        SERIES, [a, b], max_num_points=-1, pc_children=[None, emitted], pc_scales=[0.0, 1.1]
    )
    plain = batch.add_group(SERIES, [a, b], max_num_points=-1)
    assert batch.run()
    assert batch.jobs[coupled].has_photon_coupling == 1
    assert_same_curve(batch.curve(coupled), combine_directly(batch.orders[coupled]))
    assert_same_curve(batch.curve(plain), combine_directly(batch.orders[plain]))
    assert batch.curve(coupled).V.size > 0


def test_intrinsic_silicon_leaf_and_parallel_child_get_their_scratch(elements):
    batch = Batch()
    si = batch.add_element(
        INTRINSIC_SI_DIODE, max_num_points=40, base_doping=1e16, base_thickness=0.018, ni=9.65e9
    )
    assert batch.run()
    assert batch.curve(si).V.size > 2
    assert_same_curve(batch.curve(si), combine_directly(batch.orders[si]))
    si_curve = batch.curve(si)
    group = Batch()
    g = group.add_group(
        PARALLEL, [elements["source"], si_curve, elements["shunt"]], max_num_points=-1
    )
    assert group.run()
    assert_same_curve(group.curve(g), combine_directly(group.orders[g]))


def test_understated_scratch_size_is_raised_to_the_largest_job(elements):
    # The per-thread scratch must hold every job's intermediate curves; a caller's
    # figure that is too small must not let the jobs write past it.
    stage = Batch()
    cells = [
        stage.add_group(PARALLEL, cell_parts(elements), type_number=6, area=1.0, max_num_points=-1)
        for _ in range(2)
    ]
    assert stage.run()
    a, b = (stage.curve(i) for i in cells)
    emitted = Curve(np.array([0.0, 0.7]), np.array([0.0, 1e-3]))
    results = []
    for largest in (None, 1):
        batch = Batch()
        g = batch.add_group(
            SERIES, [a, b], max_num_points=30, pc_children=[None, emitted], pc_scales=[0.0, 1.0]
        )
        assert batch.run(largest_abs_max_num_points=largest)
        results.append(batch.curve(g))
    assert_same_curve(results[1], results[0])


def test_big_series_string_goes_through_the_merge_and_the_remesh(elements):
    # Children of about 190 points each: more than 100 per child, so the current
    # grid comes from the k-way merge (whose capacity is the job's own).
    parts = cell_parts(elements)
    stage = Batch()
    cells = [stage.add_group(PARALLEL, parts, max_num_points=-1) for _ in range(3)]
    assert stage.run()
    strings = [stage.curve(i) for i in cells]
    assert all(c.V.size > 150 for c in strings)
    batch = Batch()
    g = batch.add_group(SERIES, strings, max_num_points=80)
    assert batch.run()
    desc = batch.orders[g]
    combined = combine_directly(desc)
    got = batch.curve(g)
    assert_same_curve(got, remesh_directly(combined, desc))
    assert got.V.size <= 83
    # Three equal cells in series: three times the cell's voltage at each current.
    one = strings[0]
    order = np.argsort(one.I, kind="stable")
    inside = (got.I > one.I.min()) & (got.I < one.I.max())
    np.testing.assert_allclose(
        got.V[inside], 3 * np.interp(got.I[inside], one.I[order], one.V[order]), atol=1e-6
    )
