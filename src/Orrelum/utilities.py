"""General host-side utilities: named parameter sets.

A `ParameterSet` is a small key-value store (physical constants, solver settings, device
parameters) loaded from a JSON object file or built from a dict, and registered under a name so
that any module, including the compiled ones, can fetch it with `ParameterSet.get_set(name)`.
"""

from __future__ import annotations

import copy
import json
import os
from collections.abc import Iterator, KeysView
from pathlib import Path
from typing import Any, ClassVar

__all__ = ["ParameterSet"]


def _reject_constant(token: str) -> Any:
    # Python's json module accepts NaN and Infinity, which are not JSON; a parameter file that
    # holds them is almost certainly a mistake that would otherwise poison every computation.
    raise ValueError(f"non-standard JSON constant {token!r} (NaN and Infinity are not allowed)")


def _unique_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # A repeated key would silently keep only its last value; refuse it instead.
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"duplicate key {key!r}")
        result[key] = value
    return result


class ParameterSet:
    """A named, registered set of parameters.

    Exactly one of `filename` and `data` must be given.

    Parameters
    ----------
    name : str
        Name under which the set is registered. Constructing another set with the same name
        replaces the registration; the earlier object keeps working but is no longer returned
        by `get_set`.
    filename : str or os.PathLike, optional
        JSON file holding one object whose keys are the parameter names.
    data : dict, optional
        Parameters as a dict with string keys; the set keeps a deep copy.

    Raises
    ------
    TypeError
        If `name` is not a string, if not exactly one of `filename` and `data` is given, if
        `filename` is not a path, or if `data` is not a dict with string keys.
    FileNotFoundError
        If `filename` does not exist.
    ValueError
        If the file is not valid UTF-8 JSON, holds something other than a JSON object, repeats
        a key, or uses NaN/Infinity.

    Notes
    -----
    The registry is a plain class-level dict; it is not protected against concurrent
    construction from several threads. A set is registered only after it loaded successfully,
    so a failing construction leaves an earlier set of the same name registered.

    Examples
    --------
    >>> ps = ParameterSet(name="example", data={"Rs": 0.4})
    >>> ParameterSet.get_set("example")["Rs"]
    0.4
    >>> ps.set("Rsh", 3000.0)
    >>> sorted(ps.keys())
    ['Rs', 'Rsh']
    """

    _registry: ClassVar[dict[str, ParameterSet]] = {}

    def __init__(
        self,
        name: str,
        filename: str | os.PathLike[str] | None = None,
        data: dict[str, Any] | None = None,
    ) -> None:
        if not isinstance(name, str):
            raise TypeError(f"ParameterSet name must be a str, got {type(name).__name__}")
        if (filename is None) == (data is None):
            raise TypeError(f"ParameterSet {name!r}: give exactly one of filename and data")
        self.name: str = name
        self.filename: Path | None = None
        if filename is not None:
            if not isinstance(filename, (str, os.PathLike)):
                raise TypeError(
                    f"ParameterSet {name!r}: filename must be a str or os.PathLike, got {type(filename).__name__}"
                )
            self.filename = Path(filename)
            self._data: dict[str, Any] = self._load(self.filename)
        else:
            if not isinstance(data, dict):
                raise TypeError(
                    f"ParameterSet {name!r}: data must be a dict, got {type(data).__name__}"
                )
            for key in data:
                self._check_key(key)
            self._data = copy.deepcopy(data)
        ParameterSet._registry[name] = self

    @staticmethod
    def _load(path: Path) -> dict[str, Any]:
        try:
            # utf-8-sig: tolerate a byte-order mark written by some editors.
            with path.open("r", encoding="utf-8-sig") as handle:
                text = handle.read()
        except FileNotFoundError as exc:
            raise FileNotFoundError(exc.errno, "parameter file does not exist", str(path)) from None
        except UnicodeDecodeError as exc:
            raise ValueError(
                f"parameter file {str(path)!r} is not valid UTF-8 text: {exc}"
            ) from exc
        try:
            content = json.loads(
                text, object_pairs_hook=_unique_object, parse_constant=_reject_constant
            )
        except json.JSONDecodeError as exc:
            raise ValueError(
                f"parameter file {str(path)!r} is not valid JSON: {exc.msg} at line {exc.lineno}, column {exc.colno}"
            ) from exc
        except ValueError as exc:
            raise ValueError(f"parameter file {str(path)!r} is malformed: {exc}") from exc
        if not isinstance(content, dict):
            raise ValueError(
                f"parameter file {str(path)!r} must hold a JSON object (key-value pairs), "
                f"but holds a JSON {_json_type_name(content)}"
            )
        return content

    def _check_key(self, key: object) -> None:
        if not isinstance(key, str):
            raise TypeError(
                f"ParameterSet {self.name!r}: keys must be str, got {key!r} ({type(key).__name__})"
            )

    @classmethod
    def get_set(cls, name: str) -> ParameterSet:
        """Return the parameter set registered under `name`.

        Raises
        ------
        KeyError
            If no set of that name is registered.
        """
        try:
            return cls._registry[name]
        except KeyError:
            known = ", ".join(repr(n) for n in sorted(cls._registry)) or "none"
            raise KeyError(
                f"no parameter set named {name!r} is registered (registered: {known})"
            ) from None

    def __getitem__(self, key: str) -> Any:
        try:
            return self._data[key]
        except KeyError:
            raise KeyError(f"parameter set {self.name!r} has no key {key!r}") from None

    def set(self, key: str, value: Any) -> None:
        """Set parameter `key` to `value`, adding the key if it is new."""
        self._check_key(key)
        self._data[key] = value

    def get(self, key: str, default: Any = None) -> Any:
        """Return the value of `key`, or `default` when the set has no such key."""
        return self._data.get(key, default)

    def keys(self) -> KeysView[str]:
        """Return a view of the parameter names."""
        return self._data.keys()

    def to_dict(self) -> dict[str, Any]:
        """Return a deep copy of the parameters as a dict."""
        return copy.deepcopy(self._data)

    def __contains__(self, key: object) -> bool:
        return key in self._data

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        source = f"filename={str(self.filename)!r}" if self.filename is not None else "data"
        return f"ParameterSet(name={self.name!r}, {source}, keys={list(self._data)!r})"


def _json_type_name(value: object) -> str:
    if isinstance(value, list):
        return "array"
    if isinstance(value, str):
        return "string"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if value is None:
        return "null"
    return type(value).__name__
