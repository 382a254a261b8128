"""What the command line says of a circuit that generates (almost) nothing, and of values that
round to zero."""

import json
import re

import pytest

from Orrelum import cli


@pytest.mark.parametrize("kind", ["cell", "module"])
def test_a_dark_cell_and_a_dark_module_say_the_same(tmp_path, capsys, kind):
    path = tmp_path / f"{kind}.json"
    path.write_text(json.dumps({"device": {"kind": kind, "irradiance": 0.0}}))
    assert cli.main(["run", str(path), "-o", str(tmp_path), "--no-plot"]) == 2
    err = capsys.readouterr().err
    assert "cannot operate at the maximum power point: the curve generates no power" in err
    # At a voltage it runs: no figures (no fill factor of rounding noise), and no "-0.000".
    args = ["run", str(path), "-o", str(tmp_path), "--no-plot", "--voltage", "0.3"]
    assert cli.main(args) == 0
    done = capsys.readouterr()
    assert "note: no figures of merit: the curve generates no power" in done.err
    assert "FF" not in done.out and "Isc" not in done.out
    assert not re.search(r"-0\.0+(?![0-9])", done.out), done.out


def test_no_negative_zero_in_the_report(capsys):
    assert cli._fixed(-1e-9, 3) == "0.000" and cli._fixed(-0.0, 4) == "0.0000"
    assert cli._fixed(-0.0006, 3) == "-0.001" and cli._fixed(2.5, 1) == "2.5"
