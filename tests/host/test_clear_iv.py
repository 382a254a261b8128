"""clear_IV and the device builders leave the garbage collector as they found it (they pause
it while they work); clear_IV forgets every curve and operating point below a component."""

from __future__ import annotations

import gc

import pytest

from Orrelum import devices, simulation


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_clear_forgets_the_subtree_and_restores_the_collector(enabled):
    module = devices.module()
    simulation.set_operating_point(module, V=30.0)
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        module.subgroups[1].clear_IV()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    for comp in module.subgroups[1].walk():
        assert comp.IV_V is None and comp.IV_I is None and comp.operating_point is None
    assert module.subgroups[0].IV_V is not None  # a sibling keeps its curve
    assert module._job_heap is not None


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
@pytest.mark.parametrize(
    "build",
    [
        lambda: devices.module(),
        lambda: devices.string(2),
        lambda: devices.array(2, modules=2),
        lambda: devices.module(cells_per_substring=0),  # raises
    ],
    ids=["module", "string", "array", "failing module"],
)
def test_builders_restore_the_collector(build, enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        try:
            build()
        except ValueError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
