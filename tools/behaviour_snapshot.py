#!/usr/bin/env python3
"""Snapshot of what the host hands users, to compare two builds bit for bit.

Builds a fixed set of circuits through the public entry points (device builders in each cell
form, tandems, CEC and datasheet modules, circuit files, the cell table, a short energy run, a
rows run, the command line's report), solves them, and stores every number they give: root
curves, every component's curve and operating point, cell tables, figures of merit, energy steps
and totals. A rearrangement of the host that changes no behaviour leaves the snapshot identical.

    tools/behaviour_snapshot.py write before.npz
    tools/behaviour_snapshot.py compare before.npz after.npz     exit status 1 on any difference
"""

from __future__ import annotations

import argparse
import contextlib
import io
import sys
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]


def _curves(store: dict, key: str, root) -> None:
    """Every component's curve and operating point, in walk order."""
    V, I, op = [], [], []
    for c in root.walk():
        v = getattr(c, "IV_V", None)
        i = getattr(c, "IV_I", None)
        V.append(np.asarray(v, float) if v is not None else np.empty(0))
        I.append(np.asarray(i, float) if i is not None else np.empty(0))
        op.append([np.nan if c.V is None else c.V, np.nan if c.I is None else c.I])
    store[f"{key}/V"] = np.concatenate(V) if V else np.empty(0)
    store[f"{key}/I"] = np.concatenate(I) if I else np.empty(0)
    store[f"{key}/lengths"] = np.array([len(v) for v in V])
    store[f"{key}/op"] = np.array(op, float)
    store[f"{key}/describe"] = np.array([c.describe() for c in root.walk()])


def _table(store: dict, key: str, root) -> None:
    from Orrelum import simulation

    table = simulation.cell_table(root)
    buf = io.StringIO()
    path = Path(store["_tmp"]) / f"{key.replace('/', '_')}.csv"
    table.to_csv(str(path))
    buf.write(path.read_text(encoding="utf-8"))
    store[f"{key}/cell_table"] = np.array(buf.getvalue())


def _solved(store: dict, key: str, root, table: bool = True) -> None:
    from Orrelum import simulation

    done = simulation.operate(root, "mpp", refine=True)
    store[f"{key}/root"] = np.array([done.curve.V, done.curve.I])
    fom = done.fom
    store[f"{key}/fom"] = (
        np.array([fom.Isc, fom.Voc, fom.Pmp, fom.Vmp, fom.Imp, fom.FF])
        if fom
        else np.array(str(done.no_fom_reason))
    )
    _curves(store, key, root)
    if table:
        _table(store, key, root)
    store[f"{key}/bypass"] = np.array(
        [f"{b.path} {b.conducting} {b.forward_current_A!r}" for b in simulation.bypass_diodes(root)]
    )
    store[f"{key}/hot"] = np.array(
        [f"{h.path} {h.power_W!r} {h.V!r}" for h in simulation.hot_spots(root)]
    )


def devices_cases(store: dict) -> None:
    from Orrelum import devices

    irr = np.where(np.arange(60) == 5, 0.2, 1.0)
    temps = np.full(60, 45.0)
    temps[5] = 70.0
    for form in ("string", "element", "tree"):
        m = devices.module(devices.PERC, irradiance=irr, temperature_C=temps, form=form)
        _solved(store, f"module-{form}", m)
    _solved(store, "demo", devices.shaded_module_demo())
    _solved(store, "topcon-halfcut", devices.module("TOPCON", half_cut=True, irradiance=0.7))
    _solved(
        store,
        "uneven-substrings",
        devices.module(cells_per_substring=(24, 48, 24), irradiance=np.linspace(0.3, 1, 96)),
    )
    _solved(
        store,
        "string-mismatch",
        devices.string(4, mismatch={"Jsc": 0.05, "Rs": 0.1}, seed=3, irradiance=[1, 0.5, 1, 0.8]),
    )
    _solved(
        store,
        "array",
        devices.array(
            2, modules=3, irradiance=0.9, temperature_C=30.0, seed=1, mismatch={"Jsc": 0.02}
        ),
    )
    _solved(store, "tandem-module", devices.module("TANDEM", irradiance=0.8), table=True)
    _solved(
        store, "tandem-cell", devices.tandem_cell(devices.PEROVSKITE_TOP, devices.SILICON_BOTTOM)
    )
    _solved(store, "solar-cell-tree", devices.solar_cell(devices.PERC, detailed=True), table=False)
    store["expected_Voc"] = np.array(
        [devices.expected_Voc(devices.PERC), devices.expected_Voc(devices.TOPCON)]
    )


def pvlib_cases(store: dict) -> None:
    try:
        import pvlib  # noqa: F401
    except ImportError:
        return
    from Orrelum import devices

    cec = {
        "alpha_sc": 0.004539,
        "a_ref": 2.6373,
        "I_L_ref": 5.114,
        "I_o_ref": 8.196e-10,
        "R_s": 0.5,
        "R_sh_ref": 381.68,
        "Adjust": 8.7,
        "N_s": 96,
        "gamma_r": -0.476,
    }
    for breakdown in ("none", "bishop"):
        m = devices.module_from_cec(
            cec,
            effective_irradiance=np.where(np.arange(96) < 4, 300.0, 1000.0),
            temp_cell=40.0,
            breakdown=breakdown,
        )
        _solved(store, f"cec-{breakdown}", m)
    m = devices.module_from_datasheet(
        v_oc=49.5, i_sc=13.9, v_mp=41.6, i_mp=13.2, alpha_sc=0.0045, beta_voc=-0.13,
        cells_in_series=72,
    )  # fmt: skip
    _solved(store, "datasheet", m)
    store["datasheet/fit"] = np.array(repr(m.datasheet_fit))
    cell = devices.cell_from_single_diode(1.2, 6e-10, 10, 500, 4.06, 1)
    _solved(
        store,
        "single-diode-module",
        devices.module([cell] * 59 + [cell.__class__(**{**cell.__dict__, "I_L": 1.0})]),
    )


def circuit_file_cases(store: dict) -> None:
    from Orrelum import circuit_file, simulation

    for path in sorted((ROOT / "examples").glob("*.toml")) + sorted(
        (ROOT / "examples").glob("*.json")
    ):
        root, analysis = circuit_file.load_circuit(path)
        store[f"file-{path.name}/analysis"] = np.array(repr(sorted(analysis.items())))
        simulation.compute_IV(root)
        _solved(store, f"file-{path.name}", root, table=False)


def cli_cases(store: dict) -> None:
    from Orrelum import cli

    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        code = cli.main(["run", str(ROOT / "examples" / "mismatch_string.toml"), "--out-dir",
                         store["_tmp"] + "/cli", "--no-plot"])  # fmt: skip
    text = out.getvalue().replace(store["_tmp"], "TMP")
    store["cli/run"] = np.array(f"{code}\n{text}")
    csvs = sorted(Path(store["_tmp"], "cli").glob("*.csv"))
    store["cli/csv"] = np.array([p.read_text(encoding="utf-8") for p in csvs])


def _make_string(row):
    from Orrelum import devices

    return devices.string(2, irradiance=row["irradiance"], temperature_C=row["temperature_C"])


def energy_cases(store: dict) -> None:
    from Orrelum import energy_yield

    weather = []
    for h in range(8):
        shade = [1.0] * 60
        shade[h % 60] = 0.3
        weather.append(
            {
                "time": float(h),
                "irradiance": [shade, [0.2 + 0.1 * h] * 60],
                "temperature_C": 20.0 + h,
            }
        )
    weather.append({"time": 8.0, "irradiance": 0.0, "temperature_C": 10.0})
    result = energy_yield(_make_string, weather, max_workers=1, progress=False)
    path = Path(store["_tmp"]) / "steps.csv"
    result.write_csv(path)
    store["energy/steps"] = np.array(path.read_text(encoding="utf-8"))
    store["energy/totals"] = np.array(repr(sorted(result.totals().items())))


def rows_cases(store: dict) -> None:
    try:
        import pandas as pd
        import pvlib
    except ImportError:
        return
    from Orrelum import rows

    times = pd.date_range("2026-12-21 08:00", "2026-12-21 14:00", freq="2h", tz="UTC")
    weather = pvlib.location.Location(50.0, 8.0).get_clearsky(times)
    weather["temp_air"] = 5.0
    system = rows.RowSystem(rows=2, modules_per_row=1, tilt=30, gcr=0.6,
                            orientation="landscape", latitude=50.0, longitude=8.0)  # fmt: skip
    result = rows.energy(system, weather, label="center", max_workers=1, progress=False)
    store["rows/table"] = np.array(str(result.table()))
    store["rows/steps"] = np.array(result.to_dataframe().to_csv())


CASES = (devices_cases, pvlib_cases, circuit_file_cases, cli_cases, energy_cases, rows_cases)


def write(path: Path) -> None:
    import tempfile

    store: dict = {}
    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        store["_tmp"] = tmp
        for case in CASES:
            case(store)
        del store["_tmp"]
    np.savez_compressed(path, **store)
    print(f"{len(store)} arrays written to {path}")


def compare(a: Path, b: Path) -> int:
    A, B = np.load(a), np.load(b)
    differ = []
    for key in sorted(set(A.files) | set(B.files)):
        if key not in A.files or key not in B.files:
            differ.append(f"{key}: only in {'before' if key in A.files else 'after'}")
            continue
        x, y = A[key], B[key]
        same = x.shape == y.shape and x.dtype == y.dtype
        if same and x.dtype.kind == "f":
            same = np.array_equal(x.view(np.uint64 if x.itemsize == 8 else np.uint32),
                                  y.view(np.uint64 if y.itemsize == 8 else np.uint32))  # fmt: skip
        elif same:
            same = np.array_equal(x, y)
        if not same:
            differ.append(f"{key}: differs")
    print(f"{len(A.files)} arrays compared; {len(differ)} differ")
    for line in differ:
        print("  " + line)
    return 1 if differ else 0


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("write").add_argument("path", type=Path)
    c = sub.add_parser("compare")
    c.add_argument("before", type=Path)
    c.add_argument("after", type=Path)
    args = p.parse_args(argv)
    if args.command == "write":
        write(args.path)
        return 0
    return compare(args.before, args.after)


if __name__ == "__main__":
    sys.exit(main())
