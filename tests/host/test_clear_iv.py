"""clear_IV forgets every curve and operating point below a component and leaves the
collector as it found it."""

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
