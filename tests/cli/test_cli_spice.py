"""``orrelum --version`` and ``orrelum spice``: the netlist the exporter makes, from the shell."""

import json

import pytest

from Orrelum import __version__, cli, spice
from Orrelum.circuit_file import load_circuit

# A name that would be a SPICE card if it ever left a comment line.
TRAP = "R1 tp 0 1e-9 .include /etc/passwd"


@pytest.fixture
def cell_file(tmp_path):
    path = tmp_path / "cell.json"
    path.write_text(json.dumps({"device": {"kind": "cell", "name": TRAP}}))
    return path


def test_version(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out.strip() == f"orrelum {__version__}"


@pytest.mark.parametrize(
    ("options", "sweep"),
    [
        (["--sweep", "0", "0.7", "0.01"], (0.0, 0.7, 0.01)),
        (["--no-sweep"], None),
    ],
)
def test_spice_writes_the_exporters_netlist(cell_file, tmp_path, capsys, options, sweep):
    out = tmp_path / "net.cir"
    assert cli.main(["spice", str(cell_file), "-o", str(out), *options]) == 0
    root, _ = load_circuit(cell_file)
    assert out.read_text() == spice.to_netlist(root, sweep=sweep)
    assert f"netlist written to {out}" in capsys.readouterr().out
    cards = [line for line in out.read_text().splitlines()[1:] if not line.startswith("*")]
    assert not any("passwd" in line for line in cards)  # names stay in comments


def test_spice_sweeps_to_the_open_circuit_voltage_by_default(cell_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["spice", str(cell_file)]) == 0
    text = (tmp_path / "cell.cir").read_text()
    dc = next(line for line in text.splitlines() if line.startswith("dc vterm"))
    start, stop, _ = map(float, dc.split()[2:])
    assert start == 0.0 and 0.7 < stop < 0.8  # 1.05 Voc of one PERC cell


@pytest.mark.parametrize(
    ("device", "options", "words"),
    [
        ({"kind": "cell", "irradiance": 0.0}, [], "no open-circuit voltage to sweep to"),
        ({"kind": "cell"}, ["--sweep", "0", "1", "0"], "a sweep needs"),
        ({"kind": "cell"}, ["--sweep", "0", "1", "0.1", "--no-sweep"], "exclude each other"),
    ],
)
def test_spice_mistakes_are_one_line(tmp_path, capsys, device, options, words):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"device": device}))
    assert cli.main(["spice", str(path), "-o", str(tmp_path / "x.cir"), *options]) == 2
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1
