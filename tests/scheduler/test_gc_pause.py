"""The passes pause the cyclic garbage collector and restore its state on every exit path."""

from __future__ import annotations

import gc

import pytest

from Orrelum import devices
from Orrelum.curvetasks import IV_Job_Heap


@pytest.fixture
def collections():
    """Collections that start while the test runs, as (generation) entries."""
    seen: list[int] = []

    def note(phase, info):
        if phase == "start":
            seen.append(info["generation"])

    gc.callbacks.append(note)
    yield seen
    gc.callbacks.remove(note)


@pytest.fixture
def gc_state():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


# Each entry gives the bound method and its arguments, so that the call itself allocates nothing
# that the collector tracks before the pass is entered.
PASSES = {
    "build": lambda h: (h.build, {}),
    "run_IV": lambda h: (h.run_IV, {}),
    "set_operating_point": lambda h: (h.set_operating_point, {"V": 30.0}),
    "refine_IV": lambda h: (h.refine_IV, {}),
}


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("name", list(PASSES))
def test_state_after_a_pass_is_the_state_before(name, enabled, gc_state, collections):
    heap = IV_Job_Heap(devices.module())
    assert heap.run_IV()
    heap.set_operating_point(V=30.0)
    method, kwargs = PASSES[name](heap)
    (gc.enable if enabled else gc.disable)()
    gc.set_threshold(1)  # any tracked allocation would start a collection
    try:
        collections.clear()
        method(**kwargs)
        during = list(collections)
    finally:
        gc.set_threshold(700, 10, 10)
    assert gc.isenabled() is enabled
    # The call's own dispatch may start a collection or two before the pass is entered; a
    # pass that let the collector run would start one per metadata list it makes (hundreds).
    assert len(during) <= (2 if enabled else 0), f"{name} let the collector run {len(during)} times"


def test_state_is_restored_when_a_pass_raises(gc_state):
    module = devices.module(detailed=True)
    heap = IV_Job_Heap(module)
    module.subgroups[0].subgroups[0].subgroups[0].subgroups[0].subgroups[0].IL = float("nan")
    gc.enable()
    with pytest.raises(FloatingPointError):
        heap.run_IV()
    assert gc.isenabled()
