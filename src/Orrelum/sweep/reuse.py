"""Identical cases: a case whose circuit equals one this process computed before takes its result.

A circuit's identity is its content (:func:`fingerprint`): every parameter, name and connection,
floats bit for bit, together with the sweep's options and the core's settings (:func:`cache_key`).
Only the component classes of this package are trusted to be plain data; a custom element's law
is code, so a circuit holding one is always computed.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .results import CaseResult

__all__ = ["RUNTIME_STATE", "cache_key", "fingerprint", "recall", "remember"]

#: Results of the cases this process computed, by :func:`cache_key`. Bounded; cleared when full.
_RESULTS: dict[Any, CaseResult] = {}
_RESULTS_MAX = 256

#: What a pass or an operating point writes: not part of what a circuit is.
RUNTIME_STATE = frozenset({
    "parent", "subgroups", "photon_coupling_diodes", "IV_V", "IV_I", "extrapolation_allowed",
    "extrapolation_dI_dV", "has_I_domain_limit", "operating_point", "bottom_up_operating_point",
    "normalized_operating_point", "refined_IV", "_job_heap", "IV_V_temp", "IV_I_temp", "IV_V_upper",
    "IV_I_upper", "IV_V_lower", "IV_I_lower", "cell_junction_voltage", "cell_V", "_views",
    "_refined_junctions",
})  # fmt: skip


def recall(key: Any) -> CaseResult | None:
    """The result stored under ``key``, or None."""
    return _RESULTS.get(key)


def remember(key: Any, result: CaseResult) -> None:
    if len(_RESULTS) >= _RESULTS_MAX:
        _RESULTS.clear()
    _RESULTS[key] = result


def cache_key(options: Any, root: Any) -> tuple | None:
    """The identity of a case: its options, the core's settings and its circuit's content;
    None when the circuit cannot be fingerprinted."""
    content = fingerprint(root)
    if content is None:
        return None
    return (options, _settings_snapshot(), content)


def _known_classes() -> frozenset[type]:
    from .. import components

    return frozenset({
        components.CurrentSource, components.Resistor, components.ForwardDiode, components.ReverseDiode,
        components.SchottkyDiode, components.IntrinsicSiDiode, components.CellElement,
        components.CircuitGroup, components.CellGroup, components.CellString,
    })  # fmt: skip


class _NoFingerprint(Exception):
    pass


def _value(v: Any) -> Any:
    """A hashable stand-in of an attribute value, equal only for equal values (bits of floats)."""
    import struct

    import numpy as np

    t = type(v)
    if t is float:
        return (float, struct.pack("=d", v))
    if v is None or t in (int, bool, str, bytes):
        return (t, v)
    if t in (list, tuple):
        return (t, tuple(_value(x) for x in v))
    if t is dict:
        return (dict, tuple((_value(k), _value(x)) for k, x in v.items()))
    if isinstance(v, np.ndarray):
        return (np.ndarray, v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, np.generic):
        return (t, v.tobytes())
    from ..components import CircuitComponent

    if isinstance(v, CircuitComponent):
        return _fingerprint_of(v)
    from ..components import CellRecords

    if isinstance(v, CellRecords):  # a cell string's names, places, light: plain data
        identity = getattr(v, "identity", None)
        if identity is None:
            raise _NoFingerprint
        return (t, _value(identity()))
    from ..devices.layout import Layout

    if t is Layout:  # a module's cell arrangement: plain data
        return (t, _value(dict(vars(v))))
    # Frozen parameter sets compare by their fields; anything else is not known to be a value.
    params = getattr(t, "__dataclass_params__", None)
    if params is not None and params.frozen:
        return (t, tuple(_value(getattr(v, f)) for f in t.__dataclass_fields__))
    raise _NoFingerprint


def _fingerprint_of(c: Any) -> tuple:
    cls = type(c)
    if cls not in _KNOWN:
        raise _NoFingerprint  # a user's class may compute from anything
    names = _STATE_NAMES.get(cls)
    if names is None:
        from ..components.base import _slot_names

        names = _STATE_NAMES[cls] = _slot_names(cls, RUNTIME_STATE)
    state = [cls.__qualname__]
    for name in names:
        state.append(
            _value(getattr(c, name, _value))
        )  # an unset slot gives the function: a constant
    extra = getattr(c, "__dict__", None)
    if extra:
        state.extend((k, _value(v)) for k, v in sorted(extra.items()) if k not in RUNTIME_STATE)
    pcd = getattr(c, "photon_coupling_diodes", None)
    if pcd:
        state.append(tuple(_fingerprint_of(d) for d in pcd))
    subgroups = getattr(c, "subgroups", None)
    if subgroups is not None:
        state.append(tuple(_fingerprint_of(g) for g in subgroups))
    return tuple(state)


_KNOWN: frozenset[type] = frozenset()
_STATE_NAMES: dict[type, tuple[str, ...]] = {}


def fingerprint(root: Any) -> tuple | None:
    """The content of a circuit as a hashable value: equal for circuits that are
    the same in every parameter, name and connection (floats bit for bit), so
    that one computation serves both. None when a part is of a class this
    module does not know (a custom element's law is code) or holds a value it
    cannot compare."""
    global _KNOWN
    if not _KNOWN:
        _KNOWN = _known_classes()
    try:
        return _fingerprint_of(root)
    except (_NoFingerprint, RecursionError):
        return None


def _settings_snapshot() -> tuple:
    from .. import curvecore

    sev = curvecore.solver_env_variables
    return tuple((k, _value(sev.get(k))) for k in sorted(sev))
