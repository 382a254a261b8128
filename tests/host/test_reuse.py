"""Identical parts computed once: the scheduler's content key and the cell builder's prototypes.

The reference is always the same circuit computed with reuse off, compared component by
component (curves bitwise, operating points exactly): sharing may only save work.
"""

from __future__ import annotations

import contextlib

import numpy as np
import pytest

from Orrelum import curvetasks, devices, simulation
from Orrelum.components import CircuitGroup, CurrentSource, ForwardDiode, Resistor, ReverseDiode


@contextlib.contextmanager
def reuse(flag: bool):
    before = curvetasks.REUSE_IDENTICAL, devices.reuse_cells
    curvetasks.REUSE_IDENTICAL = devices.reuse_cells = flag
    try:
        yield
    finally:
        curvetasks.REUSE_IDENTICAL, devices.reuse_cells = before


def walk(root):
    """(path, component) for every component, parents first."""
    stack = [((), root)]
    while stack:
        path, c = stack.pop()
        yield path, c
        for k, child in enumerate(getattr(c, "subgroups", ())):
            stack.append(((*path, k), child))


def plant(strings=2, modules=3, irradiance=None, detailed=None, cells_per_substring=4, form=None):
    """Strings of small modules, all alike unless ``irradiance`` maps (string, module) to a light map.
    Cells are cell elements unless ``detailed`` or ``form`` says otherwise: the tests below reach
    into single cells."""
    irradiance = irradiance or {}
    form = form or (None if detailed is not None else "element")
    return CircuitGroup(
        [
            CircuitGroup(
                [devices.module(cells_per_substring=cells_per_substring, substrings=2,
                                irradiance=irradiance.get((s, m), 1.0), detailed=detailed, form=form,
                                name=f"m{s}.{m}")
                 for m in range(modules)],
                "series", name=f"string {s}")
            for s in range(strings)
        ],
        "parallel", name="plant",
    )  # fmt: skip


def element_string(n=6, IL=(5.0,) * 6):
    """Cells of basic elements (light, diode, shunt; series resistance), in series."""
    cells = []
    for k in range(n):
        junction = CircuitGroup(
            [
                CurrentSource(IL[k]),
                ForwardDiode(1e-12, 1.0, max_I=10.0),
                Resistor(0.05),
                ReverseDiode(1e-9, 1.0, V_shift=15.0),
            ],
            "parallel",
            name=f"junction {k}",
        )
        cells.append(CircuitGroup([junction, Resistor(200.0)], "series", name=f"cell {k}"))
    return CircuitGroup(cells, "series", name="chain")


def solve(root, mpp: bool = True):
    simulation.compute_IV(root)
    if mpp:
        simulation.set_operating_point_at_mpp(root)
    return dict(walk(root))


def assert_same_results(a: dict, b: dict) -> None:
    assert a.keys() == b.keys()
    for path in a:
        ca, cb = a[path], b[path]
        assert np.array_equal(ca.IV_V, cb.IV_V), path
        assert np.array_equal(ca.IV_I, cb.IV_I), path
        assert ca.extrapolation_allowed == cb.extrapolation_allowed, path
        assert ca.extrapolation_dI_dV == cb.extrapolation_dI_dV, path
        assert ca.has_I_domain_limit == cb.has_I_domain_limit, path
        assert ca.operating_point == cb.operating_point, path


BUILDS = {
    "uniform plant of cell elements": lambda: plant(),
    "one shaded cell": lambda: plant(irradiance={(0, 1): [1.0] * 5 + [0.2] + [1.0] * 2}),
    "one shaded string": lambda: plant(irradiance={(1, m): 0.5 for m in range(3)}),
    "trees of elements": lambda: plant(strings=1, modules=2, detailed=True),
    "basic components": lambda: element_string(),
    "mismatched": lambda: devices.module(
        cells_per_substring=6, substrings=2, mismatch={"Jsc": 0.05}, seed=3
    ),
}


@pytest.mark.parametrize("mpp", [False, True], ids=["curves", "curves and MPP"])
@pytest.mark.parametrize("build", BUILDS.values(), ids=BUILDS.keys())
def test_results_equal_those_without_reuse(build, mpp):
    with reuse(False):
        expected = solve(build(), mpp)
    with reuse(True):
        got = solve(build(), mpp)
    assert_same_results(got, expected)


def test_identical_parts_share_their_curves_at_every_level():
    with reuse(True):
        root = plant()
        simulation.compute_IV(root)
    s0, s1 = root.subgroups
    # strings, modules, substrings, chains of cells and cells: one curve per kind
    pairs = [
        (s0, s1),
        (s0.subgroups[0], s1.subgroups[2]),
        (s0.subgroups[0].subgroups[0], s0.subgroups[1].subgroups[1]),
        (s0.subgroups[0].subgroups[0].subgroups[0], s1.subgroups[1].subgroups[1].subgroups[0]),
        (
            s0.subgroups[0].subgroups[0].subgroups[0].subgroups[0],
            s1.subgroups[2].subgroups[1].subgroups[0].subgroups[3],
        ),
    ]
    for a, b in pairs:
        assert a is not b
        assert a.IV_V is b.IV_V and a.IV_I is b.IV_I, a.describe()
        # the metadata are lists of each component's own
        assert a.extrapolation_allowed == b.extrapolation_allowed
        assert a.extrapolation_allowed is not b.extrapolation_allowed
        assert a.extrapolation_dI_dV is not b.extrapolation_dI_dV
        assert a.has_I_domain_limit is not b.has_I_domain_limit
    with reuse(False):
        simulation.compute_IV(root, force=True)
    assert s0.IV_V is not s1.IV_V


def test_trees_of_basic_components_share():
    with reuse(True):
        root = element_string()
        simulation.compute_IV(root)
    cells = root.subgroups
    assert all(c.IV_V is cells[0].IV_V for c in cells)
    assert cells[0].subgroups[0].subgroups[1].IV_V is cells[4].subgroups[0].subgroups[1].IV_V


# A change after the tree was built and computed, at each level: one cell, a substring's bypass
# diode, every cell of one module, every cell of one string. Each returns the changed leaves.
def change_cell(root):
    cell = root.subgroups[1].subgroups[2].subgroups[0].subgroups[0].subgroups[3]
    cell.IL *= 0.3
    return [(1, 2, 0, 0, 3)]


def change_substring(root):
    root.subgroups[0].subgroups[1].subgroups[1].subgroups[1].subgroups[0].subgroups[0].I0 *= 10.0
    return [(0, 1, 1, 1, 0, 0)]


def _scale_cells(root, s, modules, factor):
    leaves = []
    for m in modules:
        for j, sub in enumerate(root.subgroups[s].subgroups[m].subgroups):
            for k, cell in enumerate(sub.subgroups[0].subgroups):
                cell.IL *= factor
                leaves.append((s, m, j, 0, k))
    return leaves


def change_module(root):
    return _scale_cells(root, 1, [0], 0.5)


def change_string(root):
    return _scale_cells(root, 0, [0, 1, 2], 0.8)


CHANGES = {
    "cell": change_cell,
    "substring": change_substring,
    "module": change_module,
    "string": change_string,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("recompute", ["force", "clear_IV"])
def test_a_change_after_building_reaches_that_part_only(change, recompute):
    with reuse(True):
        root = plant()
        before = {path: (c.IV_V, c.IV_I) for path, c in solve(root, mpp=False).items()}
        simulation.set_operating_point_at_mpp(root)
        changed = change(root)
        if recompute == "force":
            simulation.compute_IV(root, force=True)
        else:
            root.clear_IV()
            simulation.compute_IV(root)
        # the changed part and its parents have new curves; every part beside it keeps its own
        for path, c in walk(root):
            old_V, old_I = before[path]
            moved = not (np.array_equal(c.IV_V, old_V) and np.array_equal(c.IV_I, old_I))
            on_the_way = any(
                leaf[: len(path)] == path for leaf in changed
            )  # a changed part or a parent
            assert moved == on_the_way, path
        simulation.set_operating_point_at_mpp(root)
        after = dict(walk(root))
    # the very same change on a fresh tree, without reuse
    with reuse(False):
        reference = plant()
        change(reference)
        expected = solve(reference)
    assert_same_results(after, expected)


def test_operating_points_stay_per_component():
    """Identical modules carry the same curve, yet one under a shaded sibling operates elsewhere."""
    with reuse(True):
        root = plant(strings=2, modules=2, irradiance={(1, 0): 0.3})
        solve(root, mpp=True)
    a = root.subgroups[0].subgroups[1]  # unshaded, in the unshaded string
    b = root.subgroups[1].subgroups[1]  # unshaded, beside the shaded module
    assert a.IV_V is not None
    assert a.operating_point != b.operating_point
    cells_a = list(a.subgroups[0].subgroups[0].subgroups)
    assert all(c.operating_point == cells_a[0].operating_point for c in cells_a)


def test_a_substitute_kernel_sees_every_job(monkeypatch):
    """Reuse is keyed on what the bindings read: another run_multiple_jobs gets the whole batch."""
    seen = []
    real = curvetasks.curvecore

    class Spy:
        def __getattr__(self, name):
            return getattr(real, name)

        def run_multiple_jobs(self, components, **kwargs):
            seen.append(len(components))
            return real.run_multiple_jobs(components, **kwargs)

    monkeypatch.setattr(curvetasks, "curvecore", Spy())
    with reuse(True):
        root = element_string()
        simulation.compute_IV(root)
    assert sum(seen) == sum(1 for _ in walk(root))


@pytest.mark.parametrize("kwargs", [
    {"irradiance": 1.0}, {"irradiance": 1}, {"irradiance": True}, {"irradiance": np.float64(0.5)},
    {"irradiance": 0.5, "temperature_C": 60.0}, {"temperature_C": float("nan")}, {"irradiance": -1.0},
])  # fmt: skip
def test_cell_prototypes_change_nothing_a_user_sees(kwargs):
    """Repeated cells (copies of a prototype) are built, checked and refused as the first one is."""
    outcomes = {}
    for flag in (False, True):
        with reuse(flag):
            got = []
            for name in ("a", "b", "c"):
                try:
                    cell = devices.solar_cell(name=name, **kwargs)
                except (TypeError, ValueError) as exc:
                    got.append((type(exc), str(exc)))
                else:
                    got.append(
                        (
                            cell.name,
                            cell._cell_block,
                            cell.parameters(),
                            cell.irradiance,
                            cell.temperature_C,
                        )
                    )
            outcomes[flag] = got
    assert outcomes[True] == outcomes[False]


@pytest.mark.parametrize("lights", [
    [1.0, 0.9, 0.95, 1.02, 0.9],
    [0.5, np.float64(0.7), 1, 0.0, 20.0, 21.0, float("nan"), True, 0.7],
])  # fmt: skip
@pytest.mark.parametrize("temperature_C", [25.0, 61.5])
def test_cells_under_other_light_are_those_built_the_long_way(lights, temperature_C):
    """Copies relit from a prototype of the same parameters and temperature: the same law, bit for bit."""
    outcomes = {}
    for flag in (False, True):
        with reuse(flag):
            got = []
            for k, irradiance in enumerate(lights * 2):
                try:
                    cell = devices.solar_cell(
                        devices.TOPCON,
                        irradiance=irradiance,
                        temperature_C=temperature_C,
                        name=f"c{k}",
                    )
                except (TypeError, ValueError) as exc:
                    got.append((type(exc), str(exc)))
                else:
                    got.append(
                        (
                            cell.name,
                            cell._cell_block,
                            cell.parameters(),
                            cell.irradiance,
                            type(cell.irradiance),
                            cell.temperature_C,
                            cell.params,
                        )
                    )
            outcomes[flag] = got
    assert outcomes[True] == outcomes[False]


def test_cells_copied_from_a_prototype_are_independent():
    with reuse(True):
        a, b, c = (devices.solar_cell(name=n, irradiance=0.7) for n in "abc")
    assert len({id(a), id(b), id(c)}) == 3
    block = c._cell_block
    b.IL = 1.0
    assert c._cell_block == block and c.IL != 1.0
    assert a.extrapolation_allowed is not c.extrapolation_allowed
    with pytest.raises(ValueError, match="control"):
        devices.solar_cell(name="bad\x1b[2J", irradiance=0.7)
