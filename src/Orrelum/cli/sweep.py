"""``orrelum sweep FILE``: one circuit file, many cases, one row of figures per case.

A case changes values of the circuit file before the circuit is built. The
cases come from a CSV table (``--cases TABLE.csv``) or from the file's own
``cases`` list (TOML ``[[cases]]`` tables, a JSON list of objects).

CSV: every column but ``case`` names a value of the circuit file by its
dotted path, and every row is one case::

    case,device.cell.Rs,device.irradiance.cells.6
    clean,0.40,1.0
    dusty,0.40,0.3
    aged,0.55,1.0

A path walks tables by key and lists by 0-based index (``tree.children.0.IL``);
missing tables on the way are created, so ``device.irradiance.cells.N`` sets
the irradiance of cell N (1-based, in suns) and ``device.temperature_C.cells.N``
its temperature (°C), the others keeping the file's value; a
cell preset name (``cell = "PERC"``) turns into a table based on it when a
path sets one of its parameters (``device.cell.Rs``). Values
are read as numbers where they look like numbers, true/false as booleans,
anything else as text; an empty cell leaves the file's value. The optional
``case`` column labels the rows (default: the row number, from 1).

In the file, each ``cases`` entry is a table of the same changes, nested as in
the file (``device.cell.Rs = 0.5`` in TOML), with an optional ``case`` label.

The table may start with a byte-order mark (Excel's CSV UTF-8) and separate
its cells with commas, semicolons or tabs.

The results go to OUT_DIR/<name>_sweep.csv (``--csv`` to choose): per case
its label, a column per swept value (headed by its dotted path, empty where
the case keeps the file's value), the figures of merit, the operating point,
bypass diodes and hot spots, the time the case took, and what went wrong if
it failed. With --checkpoint FILE every finished case is kept as it arrives;
the same command run again reads them back and computes the rest. Exit status: 0 when every
case ran, 1 when some failed (their rows say why), 2 for a mistake of the user's.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .changes import _assign, _FileCircuit, _value  # noqa: F401  (_assign: at its old address too)
from .errors import UsageError
from .options import (
    EXIT_INTERRUPTED,
    _kept,
    add_operating_point_options,
    add_where_to_run_options,
    check_operating_point_args,
    operating_point_of,
)

EXIT_CASES_FAILED = 1


def add_sweep_parser(sub: Any) -> None:
    """Add the ``sweep`` subcommand to the ``orrelum`` parser's subparsers."""
    p = sub.add_parser(
        "sweep", help="run a circuit file over a table of cases, one row of figures per case"
    )
    p.add_argument("file", type=Path, help="circuit file (JSON or TOML)")
    p.add_argument(
        "--cases",
        type=Path,
        metavar="TABLE",
        help="CSV of cases, columns named by dotted paths into the file (default: the file's 'cases' list)",
    )
    p.add_argument(
        "-o",
        "--out-dir",
        type=Path,
        default=Path("."),
        help="directory for the results (default: .)",
    )
    p.add_argument(
        "--csv", type=Path, help="path of the results CSV (default: OUT_DIR/<name>_sweep.csv)"
    )
    add_operating_point_options(p, curve_only=True)
    add_where_to_run_options(p)
    p.add_argument("--chunksize", type=int, metavar="N", help="cases per task (default: automatic)")
    p.add_argument(
        "--checkpoint",
        type=Path,
        metavar="FILE",
        help="keep every finished case in FILE as it arrives; run again with it to go on where a sweep stopped",
    )
    p.add_argument(
        "--timeout", type=float, metavar="SECONDS", help="give up on the sweep after this long"
    )
    p.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar (default: on a terminal, for long sweeps)",
    )


def _read_table(table: Path) -> list[tuple[Any, tuple]]:
    from ..sweep.tables import read_table

    try:
        found = read_table(table, "file")
    except FileNotFoundError as exc:
        raise UsageError(str(exc)) from None
    except ValueError as exc:
        if str(exc).endswith("is empty"):
            raise UsageError(
                f"{table}: the table is empty; it needs a header row of dotted paths and one row per case"
            ) from None
        raise UsageError(str(exc)) from None
    header = found.header
    seen = set()
    for k, name in enumerate(header):
        if not name:
            raise UsageError(f"{table}: column {k + 1} has no name")
        if name in seen:
            raise UsageError(f"{table}: column {name!r} appears twice")
        if name != "case" and any(not part for part in name.split(".")):
            raise UsageError(
                f"{table}: column {name!r} is not a dotted path such as device.cell.Rs; "
                f"{found.describe_header()}"
            )
        seen.add(name)
    if not found.rows:
        raise UsageError(f"{table}: the table has a header but no case")
    cases = []
    for number, (line, row) in enumerate(found.rows, start=1):
        if len(row) != len(header):
            raise UsageError(f"{table}: row {line} has {len(row)} cells, the header {len(header)}")
        label: Any = number
        changes = []
        for name, cell in zip(header, row):
            cell = cell.strip()
            if name == "case":
                label = cell or number
            elif cell:
                changes.append((tuple(name.split(".")), _value(cell)))
        cases.append((label, tuple(changes)))
    return cases


def _file_cases(entries: Any, path: Path) -> list[tuple[Any, tuple]]:
    if not isinstance(entries, list) or not entries:
        raise UsageError(f"{path} at cases: expected a non-empty list of tables (one per case)")
    cases = []
    for number, entry in enumerate(entries, start=1):
        if not isinstance(entry, Mapping):
            raise UsageError(
                f"{path} at cases[{number - 1}]: expected a table, got {type(entry).__name__}"
            )
        entry = dict(entry)
        label = entry.pop("case", number)
        changes: list[tuple[tuple[str, ...], Any]] = []
        _flatten(entry, (), changes)
        cases.append((label, tuple(changes)))
    return cases


def _flatten(table: Mapping[str, Any], prefix: tuple[str, ...], out: list) -> None:
    for key, value in table.items():
        if isinstance(value, Mapping) and value:
            _flatten(value, prefix + (str(key),), out)
        else:
            out.append((prefix + (str(key),), value))


def run_sweep(args: argparse.Namespace) -> int:
    """Run the ``sweep`` subcommand; user mistakes raise ``cli.UsageError``."""
    from ..circuit_file import CircuitFileError, read_document
    from ..sweep import sweep
    from ..sweep.checkpoint import CheckpointError
    from ..untrusted import escape_controls

    _check_run_options(args)
    try:
        doc = dict(read_document(args.file))
    except CircuitFileError as exc:
        raise UsageError(str(exc)) from None
    cases = _cases_of(doc, args)
    op, refine = _operating_point(doc, args)

    out_dir: Path = args.out_dir
    csv_path = args.csv or out_dir / f"{args.file.stem}_sweep.csv"
    try:
        csv_path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(
            f"cannot create output directory {csv_path.parent}: {exc.strerror}"
        ) from None

    labels = [label for label, _ in cases]
    client: Any = args.scheduler
    try:
        results = sweep(
            _FileCircuit(doc, str(args.file)),
            [changes for _, changes in cases],
            client=client,
            operating_point=op,
            refine=refine,
            hot_spots=op is not None,
            top=1,
            max_workers=args.workers,
            chunksize=args.chunksize,
            progress=args.progress,
            timeout=args.timeout,
            checkpoint=args.checkpoint,
        )
    except (ImportError, ConnectionError, CheckpointError) as exc:
        raise UsageError(str(exc)) from None
    except TimeoutError:
        raise UsageError(
            f"the sweep did not finish within {args.timeout} s{_kept(args.checkpoint)}"
        ) from None
    except KeyboardInterrupt:
        if args.checkpoint is not None:
            print(f"orrelum: interrupted{_kept(args.checkpoint)}", file=sys.stderr)
            return EXIT_INTERRUPTED  # said once, with where the work is kept
        raise

    _write_rows(csv_path, results, labels, [changes for _, changes in cases])
    failed = [r for r in results if not r.ok]
    ran = len(results) - len(failed)
    print(f"{len(results)} cases: {ran} ran, {len(failed)} failed; results written to {csv_path}")
    for r in failed[:5]:
        print(escape_controls(f"  case {labels[r.index]}: {r.error}"), file=sys.stderr)
    if len(failed) > 5:
        print(f"  ... and {len(failed) - 5} more (see the error column)", file=sys.stderr)
    return EXIT_CASES_FAILED if failed else 0


def _check_run_options(args: argparse.Namespace) -> None:
    """Where and how long to run, and the operating point, before anything is read."""
    for name in ("workers", "chunksize"):
        value = getattr(args, name)
        if value is not None and value < 1:
            raise UsageError(f"--{name} must be at least 1")
    if args.timeout is not None and not args.timeout > 0:
        raise UsageError("--timeout must be a positive number of seconds")
    if args.scheduler is not None and args.workers is not None:
        raise UsageError(
            "--workers sizes the local pool; with --scheduler the cluster has its own workers"
        )
    check_operating_point_args(args)


def _cases_of(doc: dict[str, Any], args: argparse.Namespace) -> list[tuple[Any, tuple]]:
    """The cases, from ``--cases`` or the file's own list (taken out of ``doc``)."""
    entries = doc.pop("cases", None)
    if args.cases is not None:
        if entries is not None:
            raise UsageError(
                f"{args.file} has its own 'cases' list and --cases gives a table: choose one"
            )
        return _read_table(args.cases)
    if entries is not None:
        return _file_cases(entries, args.file)
    raise UsageError(f"no cases: give a CSV with --cases, or a 'cases' list in {args.file}")


def _operating_point(doc: Mapping[str, Any], args: argparse.Namespace) -> tuple[Any, bool]:
    """The operating point and refinement, the options over the file's analysis table."""
    # The analysis table holds the defaults of the operating point: check it
    # once here (the circuit itself is built, and checked, per case).
    from ..circuit_file import CircuitFileError, _Context

    try:
        options = _Context(args.file).analysis(doc.get("analysis", {}), "analysis")
    except CircuitFileError as exc:
        raise UsageError(str(exc)) from None
    return operating_point_of(args, options)


COLUMNS = (
    "case",
    "Isc_A",
    "Voc_V",
    "Pmp_W",
    "Vmp_V",
    "Imp_A",
    "FF",
    "V_op_V",
    "I_op_A",
    "P_op_W",
    "bypass_conducting",
    "hot_cells",
    "hot_power_W",
    "hottest_cell",
    "hottest_W",
    "seconds",
    "note",
    "error",
)


def _row(result: Any, label: Any) -> list[Any]:
    def num(x: float | None) -> str:
        return "" if x is None else f"{x:.10g}"

    fom = result.fom
    if fom is None:
        figures = [""] * 6
    else:
        figures = [
            num(fom.Isc),
            num(fom.Voc),
            num(fom.Pmp),
            num(fom.Vmp),
            num(fom.Imp),
            num(fom.FF),
        ]
    if result.operating_point is not None:
        V, I = result.operating_point  # noqa: E741
        op = [num(V), num(-I), num(-V * I)]  # delivered current and power
    else:
        op = ["", "", ""]
    hs = result.hot_spots
    if hs is not None:
        hottest = hs.hottest[0] if hs.hottest else None
        spots = [
            str(hs.bypass_conducting),
            str(hs.count),
            num(hs.total_power_W),
            "" if hottest is None else hottest[0],
            "" if hottest is None else num(hottest[3]),
        ]
    else:
        spots = ["", "", "", "", ""]
    return [
        label,
        *figures,
        *op,
        *spots,
        f"{result.seconds:.4g}",
        result.note or "",
        result.error or "",
    ]


def _swept(cases: list[tuple]) -> list[tuple[str, ...]]:
    """The dotted paths the cases set, in the order they first appear."""
    return list(dict.fromkeys(where for changes in cases for where, _ in changes))


def _shown(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        return " ".join(_shown(v) for v in value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return f"{value:.10g}"
    return str(value)


def _write_rows(path: Path, results: list[Any], labels: list[Any], cases: list[tuple]) -> None:
    from ..untrusted import csv_writer

    paths = _swept(cases)
    try:
        with path.open("w", newline="", encoding="utf-8") as fh:
            w = csv_writer(fh)  # labels, paths and errors hold other people's text
            w.writerow([COLUMNS[0], *(".".join(p) for p in paths), *COLUMNS[1:]])
            for r in results:
                given = dict(cases[r.index])
                row = _row(r, labels[r.index])
                swept = ["" if p not in given else _shown(given[p]) for p in paths]
                w.writerow([row[0], *swept, *row[1:]])
    except OSError as exc:
        raise UsageError(f"cannot write {path}: {exc.strerror}") from None


__all__ = [
    "EXIT_CASES_FAILED",
    "add_sweep_parser",
    "run_sweep",
]
