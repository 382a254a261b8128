"""Heap construction: the module's namespace, breadth-first flattening, cycle detection,
properties, pickling and the cyclic garbage collector."""

from __future__ import annotations

import gc
import pathlib
import pickle
import time
import weakref

import numpy as np
import pytest
import tqdm
from sched_fakes import (  # noqa: F401
    FakeComponent,
    IV_Job_Heap,
    clock,
    curvetasks,
    drain,
    group,
    leaf,
    names_of,
    tree_RAB,
    tree_seven,
)


def test_module_namespace():
    from Orrelum import curvecore

    assert curvetasks.curvecore is curvecore
    assert curvetasks.solver_env_variables is curvecore.solver_env_variables
    assert curvetasks.tqdm is tqdm.tqdm
    assert curvetasks.Path is pathlib.Path
    assert curvetasks.np is np
    assert curvetasks.time is time
    here = pathlib.Path(curvetasks.__file__).resolve().parent
    assert curvetasks.PACKAGE_ROOT == here
    assert curvetasks.PARAM_DIR == here / "parameters"
    assert curvetasks._pickle_return_none() is None
    assert curvetasks.IV_Job_Heap.__module__ == "Orrelum.curvetasks"


# Trees as nested tuples (name, type, children); the expected breadth-first order and, per
# entry, the index of its first child.
TREES = {
    "single element": (("e", 2, None), ["e"]),
    "three leaves": (
        ("R", 5, [("a", 0, None), ("b", 1, None), ("c", 3, None)]),
        ["R", "a", "b", "c"],
    ),
    "seven entries": (
        (
            "R",
            5,
            [
                ("A", 5, [("A1", 0, None), ("A2", 0, None)]),
                ("B", 0, None),
                ("C", 6, [("C1", 0, None)]),
            ],
        ),
        ["R", "A", "B", "C", "A1", "A2", "C1"],
    ),
    "level by level": (
        (
            "R",
            5,
            [
                ("A", 5, [("A1", 5, [("x", 0, None)]), ("A2", 0, None)]),
                ("B", 5, [("B1", 5, [("y", 0, None), ("z", 0, None)])]),
            ],
        ),
        ["R", "A", "B", "A1", "A2", "B1", "x", "y", "z"],
    ),
    "empty group": (("R", 5, [("E", 5, []), ("a", 0, None)]), ["R", "E", "a"]),
}


def make_tree(shape):
    name, type_number, children = shape
    if children is None:
        return leaf(name, type_number)
    return group(name, [make_tree(c) for c in children], type_number=type_number)


@pytest.mark.parametrize("shape, order", TREES.values(), ids=TREES.keys())
def test_breadth_first_order(shape, order):
    root = make_tree(shape)
    heap = IV_Job_Heap(root)
    assert heap.components[0] is root
    assert names_of(heap.components) == order
    arr = heap.bottom_up_operating_points
    assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.shape == (len(order), 6)


def test_single_element_heap():
    root = leaf("e", 2)
    heap = IV_Job_Heap(root)
    assert heap.components == [root]
    assert list(heap.timers) == ["build", "IV", "refine", "bounds"]
    assert heap.timers["build"] > 0.0
    assert [heap.timers[k] for k in ("IV", "refine", "bounds")] == [0.0, 0.0, 0.0]
    # One entry, no children: both directions serve it exactly once.
    assert drain(heap) == [["e"]]
    # The finished forward pass left the cursor at 0, the start of a backward pass.
    assert drain(heap, forward=False) == [["e"]]
    assert drain(heap, forward=False) == []


@pytest.mark.parametrize(
    "type_number, expanded",
    [
        (-1, False),
        (0, False),
        (4, False),
        (5, True),
        (6, True),
        (7, True),
        (5.0, True),
        (4.5, False),
        (np.int32(6), True),
    ],
)
def test_only_groups_are_expanded(type_number, expanded):
    root = group("R", [leaf("x")], type_number=type_number)
    heap = IV_Job_Heap(root)
    assert names_of(heap.components) == (["R", "x"] if expanded else ["R"])


def test_shared_subtrees_are_repeated_not_deduplicated():
    x = leaf("x")
    shared = group("S", [x, x])  # the same element twice under one parent
    root = group("R", [shared, group("T", [shared])])
    heap = IV_Job_Heap(root)
    assert names_of(heap.components) == ["R", "S", "T", "x", "x", "S", "x", "x"]
    assert heap.components[1] is heap.components[5]
    # Every copy is scheduled: four leaves, then the two S copies, then T, then R.
    assert drain(heap) == [["x", "x"], ["S", "x", "x"], ["T", "S"], ["R"]]


def cycle_self():
    g = group("G", [])
    g.subgroups.append(g)
    return g, g


def cycle_deep():
    top = group("top", [])
    mid = group("mid", [leaf("m")])
    bottom = group("bottom", [leaf("b"), mid])  # mid's child list below closes the loop
    mid.subgroups.append(bottom)
    top.subgroups.extend([leaf("t"), mid])
    return top, mid


def cycle_through_root():
    root = group("root", [])
    a = group("a", [group("b", [root])])
    root.subgroups.append(a)
    return root, root


@pytest.mark.parametrize("make", [cycle_self, cycle_deep, cycle_through_root])
def test_cyclic_graph_is_refused(make):
    root, repeated = make()
    with pytest.raises(ValueError, match=f"cyclic component graph: <{repeated.name}>"):
        IV_Job_Heap(root)


def test_constructor_arguments():
    root = leaf("e")
    assert IV_Job_Heap(circuit_component=root).components == [root]
    with pytest.raises(TypeError):
        IV_Job_Heap()
    with pytest.raises(TypeError):
        IV_Job_Heap(root, root)
    with pytest.raises(TypeError):
        IV_Job_Heap(component=root)


class NoTypeNumber:
    pass


@pytest.mark.parametrize(
    "root, error",
    [
        (NoTypeNumber(), AttributeError),
        (group("R", [leaf("a"), NoTypeNumber()]), AttributeError),
        (FakeComponent("R", 5, None), None),  # subgroups replaced below by a non-iterable
    ],
)
def test_build_errors_propagate_from_constructor(root, error):
    if error is None:
        root.subgroups = 42
        error = TypeError
    with pytest.raises(error):
        IV_Job_Heap(root)


def test_failed_rebuild_keeps_previous_results():
    heap = IV_Job_Heap(tree_RAB()["R"])
    arr, build_time = heap.bottom_up_operating_points, heap.timers["build"]
    heap.components = [group("bad", [NoTypeNumber()])]
    with pytest.raises(AttributeError):
        heap.build()
    assert heap.bottom_up_operating_points is arr
    assert heap.timers["build"] == build_time
    heap.components = None
    with pytest.raises(TypeError):
        heap.build()


def test_rebuild_appends_to_the_present_list():
    heap = IV_Job_Heap(tree_RAB()["R"])
    heap.build()
    assert names_of(heap.components) == [
        "R",
        "A",
        "B",
        "A1",
        "A2",
        "A",
        "B",
        "A1",
        "A2",
        "A1",
        "A2",
    ]
    assert heap.bottom_up_operating_points.shape == (11, 6)


def test_components_property():
    heap = IV_Job_Heap(tree_RAB()["R"])
    comps = heap.components
    assert heap.components is comps  # no copy
    with pytest.raises(TypeError, match="list"):
        heap.components = tuple(comps)

    class MyList(list):
        pass

    with pytest.raises(TypeError, match="list"):
        heap.components = MyList(comps)
    assert heap.components is comps
    heap.components = None
    assert heap.components is None
    heap.components = comps
    del heap.components
    assert heap.components is None


@pytest.mark.parametrize("name", ["bottom_up_operating_points", "timers"])
def test_free_object_properties(name):
    heap = IV_Job_Heap(leaf("e"))
    marker = object()
    setattr(heap, name, marker)
    assert getattr(heap, name) is marker
    delattr(heap, name)
    assert getattr(heap, name) is None


def test_build_timer_is_the_walk_duration(clock):
    heap = IV_Job_Heap(tree_RAB()["R"])
    assert heap.timers["build"] == clock.step
    heap.timers = {"build": None}
    heap.build()
    assert heap.timers == {"build": clock.step}
    heap.timers = None
    with pytest.raises(TypeError):
        heap.build()


class Holder:
    def __init__(self, heap):
        self.heap = heap
        self.label = "kept"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_yields_none(protocol):
    heap = IV_Job_Heap(tree_RAB()["R"])
    assert pickle.loads(pickle.dumps(heap, protocol=protocol)) is None
    holder = pickle.loads(pickle.dumps(Holder(heap), protocol=protocol))
    assert holder.heap is None and holder.label == "kept"


def test_reduce_methods():
    heap = IV_Job_Heap(leaf("e"))
    assert heap.__reduce__() == (curvetasks._pickle_return_none, ())
    assert heap.__reduce_ex__(2) == (curvetasks._pickle_return_none, ())
    with pytest.raises(TypeError):
        heap.__reduce_ex__()
    with pytest.raises(TypeError):
        heap.__reduce__(2)


class SubHeap(IV_Job_Heap):
    pass


@pytest.mark.parametrize("cls", [IV_Job_Heap, SubHeap])
def test_heap_in_a_reference_cycle_is_collected(cls):
    parts = tree_RAB()
    heap = cls(parts["R"])
    for c in parts.values():
        c.heap = heap  # every component refers back to the heap
    ref = weakref.ref(heap)
    probe = weakref.ref(parts["A1"])
    del heap, parts, c
    gc.collect()
    assert ref() is None
    assert probe() is None


def test_collector_sees_the_object_fields():
    heap = IV_Job_Heap(leaf("e"))
    referents = gc.get_referents(heap)
    assert any(r is heap.components for r in referents)
    assert any(r is heap.timers for r in referents)
    assert any(r is heap.bottom_up_operating_points for r in referents)


def test_uninitialised_instances_raise_instead_of_crashing():
    bare = IV_Job_Heap.__new__(IV_Job_Heap)
    with pytest.raises(TypeError, match="not initialised"):
        _ = bare.components
    with pytest.raises(TypeError, match="not initialised"):
        bare.timers = {}
    with pytest.warns(RuntimeWarning):
        with pytest.raises(TypeError):
            bare.run_IV()
    gc.collect()  # the collector must skip the unconstructed fields

    class NoSuper(IV_Job_Heap):
        def __init__(self, root):
            self.root = root

    with pytest.raises(TypeError, match="not initialised"):
        _ = NoSuper(leaf("a")).components


def test_initialising_twice_is_refused():
    heap = IV_Job_Heap(tree_RAB()["R"])
    comps = heap.components
    with pytest.warns(RuntimeWarning):
        with pytest.raises(TypeError):
            heap.__init__(leaf("b"))
    assert heap.components is comps
