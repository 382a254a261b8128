"""Checkpoints: every finished case of a sweep (or step of an energy run) kept on disk as it
arrives, so that a run stopped by a crash, a reboot or Ctrl-C goes on where it stopped.

The file is an SQLite database: the standard library reads and writes it, every batch of
results is one transaction (a crash loses at most the cases in flight, never half a record),
and the write-ahead log with ``synchronous=FULL`` makes a commit durable when it returns, at
the cost of one flush per batch. It holds data only (numbers and text, results as JSON), never
pickles: a checkpoint from elsewhere cannot run code when it is read.

What a record is checked against on reading:

- the run's *definition* (``meta``): the kind of run, ``make_circuit`` (its source text where
  Python can find it, else its compiled code, with the values it closes over, the plain values
  of its module that it reads and, for a callable object, its attributes), the options and
  the core's settings. A checkpoint of
  another definition is refused as a whole, naming what differs;
- each case's *content* (a digest of the case: every value of a weather row, time included; a
  case that is a circuit by its parameters). A record whose case differs from this run's case
  of the same number is refused too: results of two runs are never mixed.

A damaged file (cut short by a full disk, a copy stopped half-way) keeps the records that can
still be read whole and check out (each carries a digest of itself); the rest are computed
again, with a warning saying how many were dropped, and the damaged file is kept beside the
new one as ``<name>.damaged``.
"""

from __future__ import annotations

import hashlib
import inspect
import json
import math
import os
import pickle
import sqlite3
import struct
import types
import warnings
from collections.abc import Mapping
from datetime import date, datetime, time, timedelta
from pathlib import Path
from typing import Any

import numpy as np

from .results import CaseResult, HotSpotSummary, describe

__all__ = ["FORMAT", "Checkpoint", "CheckpointError", "case_digest", "definition_digest"]

#: Written into every checkpoint; a file of another format is refused.
FORMAT = "orrelum-checkpoint-1"
_SQLITE_MAGIC = b"SQLite format 3\x00"


class CheckpointError(ValueError):
    """A checkpoint that belongs to another run, or a file that is not a checkpoint."""


CheckpointError.__module__ = "Orrelum.sweep"  # where users meet it

# -- digests -----------------------------------------------------------------------


class _NoDigest(Exception):
    pass


def _feed(h: Any, v: Any, depth: int = 0) -> None:
    """Feed a canonical form of ``v`` to the hash ``h``: equal values, equal bytes."""
    if depth > 60:
        raise _NoDigest
    t = type(v)
    if v is None or t in (bool, int, str):
        h.update(f"{t.__name__}:{v!r};".encode())
    elif t is float:
        h.update(b"f" + struct.pack("<d", 0.0 if v == 0.0 else v))
    elif t is bytes:
        h.update(b"b%d:" % len(v) + v)
    elif t in (list, tuple):
        h.update(f"{t.__name__}[{len(v)}".encode())
        for x in v:
            _feed(h, x, depth + 1)
        h.update(b"]")
    elif isinstance(v, Mapping):
        h.update(f"map[{len(v)}".encode())
        for k in sorted(v, key=repr):
            _feed(h, k, depth + 1)
            _feed(h, v[k], depth + 1)
        h.update(b"]")
    elif isinstance(v, np.ndarray):
        if v.dtype == object:
            _feed(h, v.tolist(), depth + 1)
        else:
            h.update(f"nd{v.dtype.str}{v.shape}".encode() + np.ascontiguousarray(v).tobytes())
    elif isinstance(v, np.generic):
        _feed(h, v.item(), depth + 1)
    elif isinstance(v, (datetime, date, time)):
        h.update(f"{t.__name__}:{v.isoformat()};".encode())
    elif isinstance(v, timedelta):
        h.update(f"td:{v.total_seconds()!r};".encode())
    elif isinstance(v, float):  # a float subclass
        _feed(h, float(v), depth + 1)
    elif isinstance(v, type):
        h.update(f"type:{v.__module__}.{v.__qualname__};".encode())
    elif isinstance(v, (types.FunctionType, types.MethodType)):
        _feed_function(h, v, depth)
    elif isinstance(v, types.ModuleType):
        h.update(f"module:{v.__name__};".encode())
    elif isinstance(v, types.CodeType):
        _feed_code(h, v, depth)
    else:
        from functools import partial

        from ..components import CircuitComponent

        if isinstance(v, partial):
            h.update(b"partial")
            _feed(h, (v.func, v.args, v.keywords), depth + 1)
        elif isinstance(v, CircuitComponent):
            from .reuse import fingerprint

            content = fingerprint(v)
            if content is None:
                raise _NoDigest
            _feed(h, content, depth + 1)
        elif hasattr(v, "__dict__") or hasattr(type(v), "__slots__"):
            # An object of the caller's: its class and its attributes.
            h.update(f"obj:{t.__module__}.{t.__qualname__}".encode())
            state = dict(getattr(v, "__dict__", {}))
            for name in getattr(t, "__slots__", ()):
                if hasattr(v, name):
                    state[name] = getattr(v, name)
            _feed(h, state, depth + 1)
        else:
            try:
                h.update(b"pickle" + pickle.dumps(v, protocol=4))
            except Exception:
                raise _NoDigest from None


def _feed_function(h: Any, f: Any, depth: int) -> None:
    if isinstance(f, types.MethodType):
        h.update(b"method")
        _feed(h, f.__self__, depth + 1)
        f = f.__func__
    h.update(f"fn:{f.__module__}.{f.__qualname__};".encode())
    try:
        source = inspect.getsource(f)
    except (OSError, TypeError):
        source = None
    if source is not None:
        h.update(source.encode())
    else:  # python -c, exec: no file to read, the compiled code instead
        _feed_code(h, f.__code__, depth)
    _feed(h, (f.__defaults__, f.__kwdefaults__), depth + 1)
    # The plain values of the module it reads (MODULES = 3 in a notebook): data, not code.
    names = sorted(_names(f.__code__))
    for name in names:
        value = f.__globals__.get(name, _feed)
        if value is not _feed and isinstance(value, _PLAIN):
            h.update(f"global:{name}".encode())
            _feed(h, value, depth + 1)
    for cell in f.__closure__ or ():
        try:
            _feed(h, cell.cell_contents, depth + 1)
        except ValueError:  # an empty cell
            h.update(b"empty")


_PLAIN = (bool, int, float, str, bytes, tuple, list, dict, np.ndarray, np.generic)


def _names(code: types.CodeType) -> set[str]:
    found = set(code.co_names)
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            found |= _names(const)
    return found


def _feed_code(h: Any, code: types.CodeType, depth: int) -> None:
    h.update(code.co_code)
    h.update(repr(code.co_names).encode())
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            _feed_code(h, const, depth + 1)
        else:
            h.update(repr(const).encode())


def _digest(v: Any) -> str | None:
    h = hashlib.blake2b(digest_size=20)
    try:
        _feed(h, v)
    except (_NoDigest, RecursionError):
        return None
    return h.hexdigest()


def case_digest(case: Any) -> str:
    """The content of one case as a hex digest (equal cases, equal digests).

    A case that cannot be put in a canonical form gets a digest of its pickle, which is equal
    for equal plain data."""
    d = _digest(case)
    if d is None:
        try:
            return hashlib.blake2b(pickle.dumps(case, protocol=4), digest_size=20).hexdigest()
        except Exception:
            raise CheckpointError(
                f"a case of type {type(case).__name__} cannot be recorded in a checkpoint: "
                "give cases of numbers, text, arrays, lists or dicts"
            ) from None
    return d


def definition_digest(value: Any) -> str:
    """A digest of ``make_circuit`` or of the options, as far as Python can tell them apart."""
    d = _digest(value)
    return "unknown" if d is None else d


# -- results as data -----------------------------------------------------------------


def _plain(v: Any) -> Any:
    """``measured`` as JSON's types; TypeError for anything that is not plain data."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return float(v)
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, np.ndarray):
        return _plain(v.tolist())
    if isinstance(v, Mapping) and all(isinstance(k, str) for k in v):
        return {k: _plain(x) for k, x in v.items()}
    raise TypeError(type(v).__name__)


def _floats(values: Any) -> list[float | None]:
    # JSON has no NaN: None stands for it.
    return [None if not math.isfinite(x) else x for x in (float(x) for x in values)]


def _unfloats(values: Any) -> list[float]:
    if not isinstance(values, list):
        raise ValueError("not a list")
    out = []
    for x in values:
        if x is None:
            out.append(math.nan)
        elif isinstance(x, (int, float)) and not isinstance(x, bool):
            out.append(float(x))
        else:
            raise ValueError("not a number")
    return out


def encode(r: CaseResult) -> str:
    """A result as JSON text (its index and key are the run's, not the record's)."""
    from ..analysis import FiguresOfMerit  # noqa: F401  (the fields below are its own)

    fom = r.fom
    hs = r.hot_spots
    try:
        measured = _plain(r.measured)
    except TypeError as exc:
        raise CheckpointError(
            f"a checkpoint holds data only: measure returned a {exc}, which is not numbers, text, "
            "lists or dicts of them; return plain data, or run without a checkpoint"
        ) from None
    data = {
        "fom": None
        if fom is None
        else _floats((fom.Isc, fom.Voc, fom.Pmp, fom.Vmp, fom.Imp, fom.FF)),
        "error": r.error,
        "note": r.note,
        "op": None if r.operating_point is None else _floats(r.operating_point),
        "hot": None
        if hs is None
        else {
            "count": hs.count,
            "total_W": _floats([hs.total_power_W])[0],
            "hottest": [[p, *_floats((V, I, P))] for p, V, I, P in hs.hottest],
            "bypass_conducting": hs.bypass_conducting,
            "bypass_total": hs.bypass_total,
        },
        "curve": None if r.curve is None else [_floats(r.curve.V), _floats(r.curve.I)],
        "seconds": float(r.seconds),
        "measured": measured,
    }
    return json.dumps(data, separators=(",", ":"), allow_nan=False)


def decode(text: str, index: int, key: Any) -> CaseResult:
    """The result of a record; ValueError for a record that is not one (damaged or foreign)."""
    from ..analysis import FiguresOfMerit
    from ..passes import IVCurve

    data = json.loads(text)
    if not isinstance(data, dict):
        raise ValueError("not a record")

    def text_or_none(v: Any) -> str | None:
        if v is not None and not isinstance(v, str):
            raise ValueError("not a text")
        return v

    def whole(v: Any) -> int:
        if not isinstance(v, int) or isinstance(v, bool) or v < 0:
            raise ValueError("not a count")
        return v

    fom = data.get("fom")
    if fom is not None:
        values = _unfloats(fom)
        if len(values) != 6:
            raise ValueError("figures of merit")
        fom = FiguresOfMerit(*values)
    op = data.get("op")
    if op is not None:
        op = tuple(_unfloats(op))
        if len(op) != 2:
            raise ValueError("operating point")
    hot = data.get("hot")
    if hot is not None:
        hottest = []
        for entry in hot["hottest"]:
            if not isinstance(entry, list) or len(entry) != 4 or not isinstance(entry[0], str):
                raise ValueError("hot spot")
            hottest.append((entry[0], *_unfloats(entry[1:])))
        hot = HotSpotSummary(
            whole(hot["count"]),
            _unfloats([hot["total_W"]])[0],
            tuple(hottest),
            whole(hot["bypass_conducting"]),
            whole(hot["bypass_total"]),
        )
    curve = data.get("curve")
    if curve is not None:
        if not isinstance(curve, list) or len(curve) != 2:
            raise ValueError("curve")
        V, I = (np.asarray(_unfloats(c), dtype=np.float64) for c in curve)  # noqa: E741
        if V.shape != I.shape:
            raise ValueError("curve")
        curve = IVCurve(V, I)
    seconds = _unfloats([data.get("seconds", 0.0)])[0]
    return CaseResult(
        index,
        key,
        fom,
        text_or_none(data.get("error")),
        text_or_none(data.get("note")),
        op,
        curve,
        hot,
        seconds,
        data.get("measured"),
    )


# -- the file ------------------------------------------------------------------------


def _check_digest(index: int, case: str, result: str) -> str:
    return hashlib.blake2b(f"{index}\n{case}\n{result}".encode(), digest_size=16).hexdigest()


class Checkpoint:
    """One checkpoint file, open for a run of ``kind`` with ``definition``.

    ``definition`` maps names (``make_circuit``, ``options``, ...) to digests; a file written
    under another definition is refused (:class:`CheckpointError`) naming what differs.
    """

    def __init__(self, path: str | os.PathLike, kind: str, definition: Mapping[str, str]):
        self.path = Path(path)
        self.kind = kind
        self.definition = dict(definition)
        self.dropped = 0
        self._con: sqlite3.Connection | None = None
        self._records: dict[int, tuple[str, str]] = {}
        self._open()

    # The file ------------------------------------------------------------------------

    def _open(self) -> None:
        path = self.path
        if path.is_dir():
            raise CheckpointError(f"checkpoint {path} is a directory, not a file")
        if path.exists() and path.stat().st_size > 0:
            with path.open("rb") as fh:
                magic = fh.read(len(_SQLITE_MAGIC))
            if magic != _SQLITE_MAGIC:
                raise CheckpointError(
                    f"{path} is not a checkpoint (not an SQLite file): refusing to write over it; "
                    "give a new file name"
                )
            try:
                con = self._connect()
                ok = con.execute("PRAGMA quick_check").fetchone()[0] == "ok"
                if ok:
                    meta = self._read_meta(con)
                    self._check_meta(meta)
                    self._records = {
                        int(i): (c, r)
                        for i, c, r, d in con.execute(
                            "SELECT idx, case_digest, result, check_digest FROM records"
                        )
                        if d == _check_digest(int(i), c, r)
                    }
                    self.dropped = int(meta.get("written", "0")) - len(self._records)
                    self._con = con
                    if self.dropped > 0:
                        self._warn_dropped("records are missing or failed their check")
                    return
                con.close()
            except CheckpointError:
                raise
            except sqlite3.DatabaseError:
                pass
            self._salvage()
            return
        self._con = self._create(path)

    def _connect(self) -> sqlite3.Connection:
        con = sqlite3.connect(self.path, isolation_level=None, timeout=30.0)
        con.execute("PRAGMA synchronous=FULL")
        return con

    def _create(self, path: Path) -> sqlite3.Connection:
        try:
            return self._new_file(path)
        except sqlite3.Error as exc:
            raise CheckpointError(f"cannot write the checkpoint {path}: {exc}") from None

    def _new_file(self, path: Path) -> sqlite3.Connection:
        con = sqlite3.connect(path, isolation_level=None, timeout=30.0)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA synchronous=FULL")
        con.execute("BEGIN")
        con.execute("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        con.execute(
            "CREATE TABLE IF NOT EXISTS records (idx INTEGER PRIMARY KEY, case_digest TEXT NOT NULL, "
            "result TEXT NOT NULL, check_digest TEXT NOT NULL)"
        )
        meta = {"format": FORMAT, "kind": self.kind, "written": "0", **self._definition_meta()}
        con.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)", meta.items())
        con.execute("COMMIT")
        return con

    def _definition_meta(self) -> dict[str, str]:
        return {f"definition.{k}": v for k, v in self.definition.items()}

    @staticmethod
    def _read_meta(con: sqlite3.Connection) -> dict[str, str]:
        try:
            return {str(k): str(v) for k, v in con.execute("SELECT key, value FROM meta")}
        except sqlite3.OperationalError:  # an SQLite file of something else
            return {}

    def _check_meta(self, meta: Mapping[str, str]) -> None:
        path = self.path
        if meta.get("format") != FORMAT:
            raise CheckpointError(
                f"{path} is not an Orrelum checkpoint (an SQLite file of something else): "
                "refusing to write into it; give a new file name"
            )
        if meta.get("kind") != self.kind:
            raise CheckpointError(
                f"checkpoint {path} was written by {meta.get('kind')!r}, not by {self.kind!r}: "
                "give another file"
            )
        differ = [
            name
            for name, value in self.definition.items()
            if meta.get(f"definition.{name}") != value
        ]
        if differ:
            raise CheckpointError(
                f"checkpoint {path} belongs to another run: its {' and '.join(differ)} "
                f"differ{'s' if len(differ) == 1 else ''} from this run's (results of two runs are never "
                "mixed); give another checkpoint file, or delete this one to start afresh"
            )

    def _salvage(self) -> None:
        """Read what can be read of a damaged file, keep it aside, and start a new one with it."""
        path = self.path
        kept: dict[int, tuple[str, str]] = {}
        lost = 0
        written = None
        meta: dict[str, str] = {}
        try:
            con = self._connect()
        except sqlite3.DatabaseError:
            con = None
        if con is not None:
            try:
                meta = self._read_meta(con)
            except sqlite3.DatabaseError:
                meta = {}
            try:
                rowids = [r[0] for r in con.execute("SELECT idx FROM records")]
            except sqlite3.DatabaseError:
                rowids = None
            if rowids is None:  # the table's own pages are gone: try each number in turn
                try:
                    rowids = list(range(int(meta.get("written", "0")) * 2 + 64))
                except ValueError:
                    rowids = list(range(64))
            for i in rowids:
                try:
                    row = con.execute(
                        "SELECT case_digest, result, check_digest FROM records WHERE idx = ?", (i,)
                    ).fetchone()
                except sqlite3.DatabaseError:
                    lost += 1
                    continue
                if row is None:
                    continue
                c, r, d = row
                if d == _check_digest(i, c, r):
                    kept[i] = (c, r)
                else:
                    lost += 1
            con.close()
        if meta:
            self._check_meta(meta)
            try:
                written = int(meta.get("written", ""))
            except ValueError:
                written = None
        else:  # nothing says whose records these are: none can be trusted
            lost += len(kept)
            kept = {}
        dropped = max(lost, (written or 0) - len(kept))
        damaged = path.with_name(path.name + ".damaged")
        for suffix in ("", "-wal", "-shm"):
            side = Path(str(path) + suffix)
            if side.exists():
                os.replace(side, Path(str(damaged) + suffix))
        self._con = self._create(path)
        self._records = {}
        self._store([(i, c, r) for i, (c, r) in sorted(kept.items())])
        self._records = kept
        self.dropped = dropped
        self._warn_dropped(f"the file was damaged (kept as {damaged})")

    def _warn_dropped(self, why: str) -> None:
        warnings.warn(
            f"checkpoint {self.path}: {why}: kept {len(self._records)} complete records, dropped "
            f"{self.dropped} (their cases are computed again)",
            RuntimeWarning,
            stacklevel=4,
        )

    # Reading and writing ------------------------------------------------------------

    def recorded(
        self,
        items: list[tuple[int, Any, Any]],
        digests: list[str],
        label: Any = None,
    ) -> list[CaseResult]:
        """The results recorded for ``items`` (whose case digests are ``digests``); ``label(index)``
        names a case in messages (default: "case N", from 1).

        Raises CheckpointError when a record's case is not this run's case of that number."""
        if label is None:

            def label(index: int) -> str:
                return f"case {index + 1}"

        out = []
        mine = {index: (tag, d) for (index, tag, _), d in zip(items, digests)}
        afresh = "give another checkpoint file, or delete this one to start afresh"
        for index in sorted(self._records):
            case, text = self._records[index]
            if index not in mine:
                raise CheckpointError(
                    f"checkpoint {self.path} holds {len(self._records)} records, one of them "
                    f"beyond the {len(items)} cases of this run: it belongs to another run; {afresh}"
                )
            tag, d = mine[index]
            if case != d:
                raise CheckpointError(
                    f"checkpoint {self.path}: {label(index)} recorded there is not this run's "
                    f"(its values differ), so the file belongs to another run; {afresh}"
                )
        for index in sorted(self._records):
            tag, _ = mine[index]
            try:
                out.append(decode(self._records[index][1], index, tag))
            except (ValueError, KeyError, TypeError) as exc:
                self.dropped += 1
                warnings.warn(
                    f"checkpoint {self.path}: the record of {label(index)} cannot be read "
                    f"({describe(exc)}): it is computed again",
                    RuntimeWarning,
                    stacklevel=3,
                )
        return out

    def writer(self, digests: Mapping[int, str]):
        """A sink for :class:`~Orrelum.sweep.tasks.Arrivals`: each batch, one transaction."""

        def sink(results: list[CaseResult]) -> None:
            self._store([(r.index, digests[r.index], encode(r)) for r in results])

        return sink

    def _store(self, rows: list[tuple[int, str, str]]) -> None:
        if not rows:
            return
        con = self._con
        assert con is not None
        con.execute("BEGIN IMMEDIATE")
        try:
            con.executemany(
                "INSERT OR REPLACE INTO records VALUES (?, ?, ?, ?)",
                [(i, c, r, _check_digest(i, c, r)) for i, c, r in rows],
            )
            con.execute(
                "UPDATE meta SET value = (SELECT count(*) FROM records) WHERE key = 'written'"
            )
            con.execute("COMMIT")
        except BaseException:
            con.execute("ROLLBACK")
            raise

    def close(self) -> None:
        if self._con is not None:
            self._con.close()
            self._con = None

    def __enter__(self) -> Checkpoint:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
