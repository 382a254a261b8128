"""Groups: subgroups in series or in parallel, the cell group whose area scales its currents,
and the point budget a group's combined curve is thinned to."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from ..constants import CELL_GROUP, CIRCUIT_GROUP, CONNECTIONS
from .base import CircuitComponent, _real

__all__ = ["CellGroup", "CircuitGroup", "default_max_num_points"]


class CircuitGroup(CircuitComponent):
    """Subgroups connected in ``"series"`` or ``"parallel"``.

    ``max_num_points`` defaults to a budget that grows with the number of
    elements below the group (see :func:`default_max_num_points`).
    """

    __slots__ = ("connection", "subgroups")
    _type_number = CIRCUIT_GROUP
    kind = "group"

    def __init__(
        self,
        subgroups: Sequence[CircuitComponent],
        connection: str = "series",
        **kwargs: Any,
    ) -> None:
        budget_given = "max_num_points" in kwargs
        super().__init__(**kwargs)
        owner = self.describe()
        if connection not in CONNECTIONS:
            raise ValueError(
                f"{owner}: connection must be 'series' or 'parallel', got {connection!r}"
            )
        self.connection = connection
        if isinstance(subgroups, CircuitComponent) or isinstance(subgroups, (str, bytes)):
            raise TypeError(f"{owner}: subgroups must be a sequence of components")
        subgroups = list(subgroups)
        if not subgroups:
            raise ValueError(f"{owner}: a group needs at least one subgroup")
        for k, child in enumerate(subgroups):
            if not isinstance(child, CircuitComponent):
                raise TypeError(
                    f"{owner}: subgroup {k} is {type(child).__name__}, not a circuit component"
                )
            if child is self:
                raise ValueError(f"{owner}: a group cannot contain itself")
        self.subgroups = subgroups
        for child in subgroups:
            child.parent = self
        self.num_circuit_elements = sum(int(c.num_circuit_elements) for c in subgroups)
        if not budget_given:
            self.max_num_points = default_max_num_points(self.num_circuit_elements)

    @property
    def children(self) -> Sequence[CircuitComponent]:
        return self.subgroups

    @property
    def area_factor(self) -> float:
        return 1.0


class CellGroup(CircuitGroup):
    """A group whose combined currents are multiplied by ``area``.

    Inside, give currents per unit area (A/cm², S/cm²) and ``area`` in cm²; the
    group's own curve is then in amperes. ``photon_coupling_diodes`` lists a
    diode of this group whose curve gives the light this cell emits into its
    neighbour (the preceding cell of a series string); its ``area`` scales the
    coupled current.
    """

    __slots__ = ("area", "photon_coupling_diodes")
    _type_number = CELL_GROUP
    kind = "cell"

    def __init__(
        self,
        subgroups: Sequence[CircuitComponent],
        connection: str = "series",
        *,
        area: float = 1.0,
        photon_coupling_diodes: Sequence[CircuitComponent] | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(subgroups, connection, **kwargs)
        owner = self.describe()
        self.area = _real("area", area, positive=True, owner=owner)
        if photon_coupling_diodes is not None:
            photon_coupling_diodes = list(photon_coupling_diodes)
            for d in photon_coupling_diodes:
                if not isinstance(d, CircuitComponent):
                    raise TypeError(f"{owner}: photon_coupling_diodes must hold circuit components")
            subtree = {id(c) for c in self.walk()}
            for d in photon_coupling_diodes:
                if id(d) not in subtree:
                    raise ValueError(
                        f"{owner}: photon-coupling diode {d.describe()} must be part of the cell, "
                        "so that its curve is computed before the cell's"
                    )
        self.photon_coupling_diodes = photon_coupling_diodes

    @property
    def area_factor(self) -> float:
        return self.area


def default_max_num_points(num_circuit_elements: int) -> int | None:
    """Point budget of a group's combined curve.

    Small groups (at most ``REMESH_NUM_ELEMENTS_THRESHOLD`` elements, such as a
    cell) keep every point of their children's union, so that cell curves stay
    exact at their samples. Larger groups are thinned to
    ``REMESH_POINTS_DENSITY`` points; the core raises that budget wherever the
    curve turns by more than its tolerable angle between retained points, so
    bends (bypass activation, the knee) keep their resolution.
    """
    threshold, density = _remesh_settings()
    if num_circuit_elements <= threshold:
        return None
    return int(density)


_curvecore_module: Any = None


def _remesh_settings() -> tuple[int, int]:
    global _curvecore_module
    try:
        if _curvecore_module is None:  # imported once: every group of a large tree asks
            from .. import curvecore

            _curvecore_module = curvecore
        core = _curvecore_module
        return int(core.REMESH_NUM_ELEMENTS_THRESHOLD), int(core.REMESH_POINTS_DENSITY)
    except (ImportError, AttributeError):  # core not built yet: the documented defaults
        return 50, 500
