"""The bypass branch across a substring: a Schottky diode and its lead resistance."""

from __future__ import annotations

from ..components import CircuitGroup, CurrentSource, Resistor, SchottkyDiode
from ..components.base import _real
from ..constants import T_REF_K
from ..temperature import check_T_K, kelvin_alias
from . import copies as _copies
from .copies import _BYPASS_PROTOTYPES, _CELL_PROTOTYPES_MAX, _copy_element

#: Schottky bypass diode (45 V / 20 A class): saturation current A, ideality, series Ω.
BYPASS_I0 = 7e-5
#: Ideality factor of the bypass diode.
BYPASS_N = 1.2
#: Series resistance of the bypass diode, Ω.
BYPASS_R = 0.005


def bypass_diode(
    max_I: float, *, T_K: float | None = None, name: str | None = "bypass", T: float | None = None
) -> CircuitGroup:
    """A bypass branch: a Schottky diode (anode at the substring's negative
    terminal) in series with its lead resistance.

    Across a substring the diode conducts when the substring's voltage turns
    negative, so in the substring's orientation it follows the reverse law
    with no breakdown offset. ``T_K`` is the diode's absolute temperature in
    kelvin (default 298.15 K); its saturation current follows SPICE's Schottky
    law (:class:`~Orrelum.components.SchottkyDiode`). ``T`` is the deprecated
    old name of ``T_K``.
    """
    key = None
    if T is None and _copies.reuse_cells:
        key = (type(max_I), max_I, type(T_K), T_K)
        try:
            parts = _BYPASS_PROTOTYPES.get(key)
        except TypeError:  # unhashable input: built and checked the long way
            parts = key = None
        if parts is not None:
            diode, saturation, lead = (_copy_element(part) for part in parts)
            pair = CircuitGroup([diode, saturation], "parallel", name="junction")
            return CircuitGroup([pair, lead], "series", name=name)
    max_I = _real("max_I", max_I, positive=True, owner="bypass diode")
    T_K = check_T_K(kelvin_alias(T_K, T, "bypass_diode", default=T_REF_K), "T_K", "bypass diode")
    # The diode grid's density is max_num_points/0.2 per ampere; bypass diodes
    # carry tens of amperes, so one point per 0.2 A keeps about 5·max_I points.
    diode = SchottkyDiode(
        BYPASS_I0, BYPASS_N, 0.0, T_K=T_K, max_I=max_I, max_num_points=1, name="diode", tag="bypass"
    )
    # The reverse law has no "-1" term, so on its own the diode would still carry
    # -I0 at 0 V; a constant +I0 beside it makes the pair Shockley's law exactly,
    # and a dark module then carries no current at short circuit.
    saturation = CurrentSource(-diode.I0, name="saturation")
    lead = Resistor(R=BYPASS_R, name="lead")
    if key is not None:
        # Every substring of a plant has one: the next ones are copies.
        if len(_BYPASS_PROTOTYPES) >= _CELL_PROTOTYPES_MAX:
            _BYPASS_PROTOTYPES.clear()
        _BYPASS_PROTOTYPES[key] = tuple(_copy_element(part) for part in (diode, saturation, lead))
    pair = CircuitGroup([diode, saturation], "parallel", name="junction")
    return CircuitGroup([pair, lead], "series", name=name)


__all__ = [
    "BYPASS_I0",
    "BYPASS_N",
    "BYPASS_R",
    "bypass_diode",
]
