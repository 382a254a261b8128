"""Circuits for the sweep tests: top-level functions, so that they pickle by
reference into worker processes (which import this module by name)."""

from __future__ import annotations

import os
import time
import uuid
from pathlib import Path

import numpy as np

from Orrelum import devices, simulation
from Orrelum.components import CircuitGroup, CurrentSource

CELLS = 8  # two substrings of four cells: a module with bypass diodes, quick to compute


def small_module(irradiance) -> CircuitGroup:
    return devices.module(cells_per_substring=4, substrings=2, irradiance=irradiance)


def shading_maps(count: int, seed: int = 7) -> list[np.ndarray]:
    """Per-cell irradiance maps with deep shade here and there, so that bypass
    diodes conduct and cells go into reverse bias in some cases."""
    rng = np.random.default_rng(seed)
    maps = []
    for _ in range(count):
        irr = rng.uniform(0.6, 1.0, CELLS)
        irr[rng.integers(0, CELLS)] = rng.uniform(0.05, 0.4)
        maps.append(irr)
    return maps


def faulty(case):
    """``case`` is (kind, value): "module" builds a module from an irradiance
    map; the other kinds fail in the way their name says."""
    kind, value = case
    if kind == "module":
        return small_module(value)
    if kind == "short_map":  # invalid circuit: one irradiance short
        return small_module(np.ones(CELLS - 1))
    if kind == "disjoint":  # the pass fails: two sources in series share no current
        return CircuitGroup([CurrentSource(1.0), CurrentSource(2.0)], "series")
    if kind == "nan":  # a parameter turned non-finite after construction
        root = small_module(1.0)
        next(c for c in root.walk() if isinstance(c, CurrentSource)).IL = float("nan")
        return root
    if kind == "not_a_circuit":
        return {"irradiance": value}
    raise KeyError(kind)


def marked_module(marker_dir: str, case):
    """A module that first leaves a file in ``marker_dir`` (one per start, so
    reruns show) and takes a moment, so that a worker can be killed mid-case."""
    index, irradiance = case
    Path(marker_dir, f"{index}.{uuid.uuid4().hex}").touch()
    time.sleep(0.1)
    return small_module(irradiance)


def crash_once(marker_dir: str, case):
    """The first run of case 2 kills its worker process; any later run is normal."""
    index, irradiance = case
    if index == 2:
        first = Path(marker_dir, "crashed")
        if not first.exists():
            first.touch()
            os._exit(1)
    return small_module(irradiance)


def crash_always(case):
    """Case 1 kills its worker process every time it runs."""
    index, irradiance = case
    if index == 1:
        os._exit(1)
    return small_module(irradiance)


def reference(root, operating_point, refine: bool = True):
    """What one case gives, computed with the plain simulation calls."""
    curve = simulation.compute_IV(root)
    fom = curve.figures_of_merit()
    if operating_point == "mpp":
        fom = simulation.set_operating_point_at_mpp(root, refine=refine)
    elif operating_point is not None:
        kind, value = operating_point
        if kind == "V":
            simulation.set_operating_point(root, V=value)
        else:
            simulation.set_operating_point(root, I=-value)
        if refine:
            simulation.refine_IV(root)
            if kind == "I":
                simulation.set_operating_point(root, I=-value)
            fom = simulation.curve_of(root).figures_of_merit()
    return fom, simulation.curve_of(root)


def slow_first(case):
    """Case 0 takes longest, so that the later cases finish before it."""
    index, irradiance = case
    if index == 0:
        time.sleep(0.6)
    return small_module(irradiance)


def sleepy(case):
    time.sleep(2.0)
    return small_module(case)


def stop_at(marker_dir: str, case):
    """Ctrl-C while case ``index`` is computed, as long as the file ``stop-<index>`` is there."""
    index, irradiance = case
    if Path(marker_dir, f"stop-{index}").exists():
        raise KeyboardInterrupt
    return small_module(irradiance)


def slow_module(marker_dir: str, case):
    """Leaves its process id in ``marker_dir``, then takes a second: a sweep of these is
    interrupted mid-way."""
    index, irradiance = case
    Path(marker_dir, f"pid-{os.getpid()}").touch()
    time.sleep(1.0)
    return small_module(irradiance)


def plain_data(root):
    return {"cells": len(list(root.walk())), "V": float(root.V)}


def not_data(root):
    return object()


def small_module_case(case):
    """``case`` is (index, irradiance map)."""
    return small_module(case[1])
