"""Sweeps: many independent circuits, one result each.

A campaign (a year of hourly shading maps, a Monte Carlo study of cell
mismatch, a parameter scan) is a list of *cases*; ``make_circuit(case)``
builds the circuit of one case. Every case runs as its own task: the circuit
is built (or unpickled) on the worker, the worker builds its own
``IV_Job_Heap`` (heaps pickle to None, so nothing of the caller's travels),
computes the curve and whatever else was asked, and sends back a small
:class:`CaseResult`. Results come back in case order, whatever order the
workers finish in.

Where the tasks run:

- ``client=None``: a local process pool (``concurrent.futures``) with one
  process per core; ``max_workers=1`` runs the cases in the calling process,
  one after the other (no pickling: handy for debugging). The workers are
  fresh interpreters that do not run the caller's main module, and
  ``make_circuit`` travels to them by value (cloudpickle): it may be defined
  in a script without a main guard, in ``python -c`` or in a notebook. A
  worker process that dies breaks the pool: the cases it was computing are
  rerun alone, the others on a new pool, and a case that keeps killing its
  worker comes back as an error result. Ctrl-C ends the workers at once.
- ``client=`` a ``dask.distributed.Client`` or a scheduler address
  ("tcp://host:8786"): the tasks run on that cluster. Dask reruns the tasks
  of a worker that is lost mid-sweep; a task whose workers keep dying
  (``distributed.scheduler.allowed-failures``) comes back as an error result.

Faults stay with their case: a circuit that cannot be built, a pass that fails
(the curves of series subgroups do not overlap, a non-finite parameter) or any
other exception of one case gives a result whose ``error`` says what went
wrong, and the sweep goes on.

``checkpoint=PATH`` keeps every finished case in a file (SQLite, data only) as
it arrives; the same sweep run again reads them back and computes the rest.

Example::

    import numpy as np
    from Orrelum import devices, sweep

    def shaded_module(irradiance):          # defined anywhere: it travels by value
        return devices.module(irradiance=irradiance)

    maps = [np.random.default_rng(k).uniform(0.2, 1.0, 60) for k in range(1000)]
    results = sweep(shaded_module, maps, operating_point="mpp")
    Pmp = [r.fom.Pmp for r in results if r.ok]

Where each part lives: ``api`` (:func:`sweep`: checks, then hands the cases on),
``cases`` (one case: options, circuit, passes, :func:`run_case`), ``results``
(:class:`CaseResult`, :class:`HotSpotSummary`), ``reuse`` (identical cases),
``tasks`` (chunks of cases and the body of a task), ``local`` (this process or a
local process pool, with crash attribution), ``cluster`` (Dask), ``checkpoint``
(finished cases on disk), ``tables`` (CSV tables as spreadsheets save them) and
``progress`` (the bars).
"""

import sys
import types
from typing import Any

from .api import sweep
from .cases import run_case
from .checkpoint import CheckpointError
from .local import POOL_ALLOWED_FAILURES  # noqa: F401  (the sweep's settings, at the package's address)
from .progress import PROGRESS_MIN_CASES  # noqa: F401  (the sweep's settings, at the package's address)
from .results import CaseResult, HotSpotSummary

__all__ = ["CaseResult", "CheckpointError", "HotSpotSummary", "run_case", "sweep"]


# The package Orrelum exports the function sweep under this package's own name. Whoever
# imports a name from here first (``from Orrelum.sweep import CaseResult``) binds
# ``Orrelum.sweep`` to this package instead, so the package itself must run the sweep when
# called. This is the one place that makes it callable.
class _CallableSweepPackage(types.ModuleType):
    def __call__(self, *args: Any, **kwargs: Any) -> list[CaseResult]:
        return sweep(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableSweepPackage
