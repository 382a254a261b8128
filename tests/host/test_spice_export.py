"""The ngspice exporter: netlist structure, rejections, and (with ngspice
installed) agreement of ngspice's solution with a NumPy solution of the same
circuit written from the physics."""

from __future__ import annotations

import math
import re
import stat
import sys
from collections import Counter

import numpy as np
import pytest
import spice_circuits

from Orrelum import devices, spice
from Orrelum.components import (
    CellGroup,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    Resistor,
    ReverseDiode,
    thermal_voltage,
)

needs_ngspice = spice_circuits.needs_ngspice


# -- parsing the netlist --------------------------------------------------------------------


def cards(netlist: str) -> list[list[str]]:
    """Element cards (split into fields) of the circuit part of a netlist."""
    out = []
    for line in netlist.split(".control")[0].splitlines()[1:]:
        s = line.strip()
        if s and s[0].upper() in "IRDV":
            out.append(s.split())
    return out


def models(netlist: str) -> dict[str, dict[str, float]]:
    found = {}
    for name, params in re.findall(r"^\.model (\S+) D\(([^)]*)\)", netlist, re.MULTILINE):
        found[name] = {k: float(v) for k, v in (p.split("=") for p in params.split())}
    return found


def card_named(netlist: str, name: str) -> list[str]:
    matches = [c for c in cards(netlist) if c[0] == name]
    assert len(matches) == 1, f"{name}: {matches}"
    return matches[0]


# -- structure ------------------------------------------------------------------------------


def _diode_tree():
    return CircuitGroup(
        [
            CircuitGroup(
                [
                    ForwardDiode(1e-9, 1.3, V_shift=0.2, T_K=330.0, name="fwd"),
                    ReverseDiode(7e-5, 1.2, 0.0, name="bypass"),
                    Resistor(cond=0.01, name="shunt"),
                ],
                "parallel",
                name="branch",
            ),
            Resistor(R=0.05, name="lead"),
        ],
        "series",
        name="pair",
    )


@pytest.mark.parametrize(
    "build, counts, n_models",
    [
        # light + breakdown's constant; shunt, Rs; D1, D2, breakdown; terminal + breakdown shift
        (devices.solar_cell, {"I": 2, "R": 2, "D": 3, "V": 2}, 3),
        # 60 cells; 3 bypass branches (diode with its constant, lead); identical cells share models
        (devices.module, {"I": 126, "R": 123, "D": 183, "V": 61}, 4),
        # no shift source for the unshifted reverse diode
        (_diode_tree, {"I": 1, "R": 2, "D": 2, "V": 2}, 2),
    ],
    ids=["cell", "module", "diodes"],
)
def test_element_counts_names_and_wiring(build, counts, n_models):
    netlist = spice.to_netlist(build(), sweep=(-0.1, 0.5, 0.1))
    assert spice.netlist_element_counts(netlist) == counts
    assert len(models(netlist)) == n_models
    cs = cards(netlist)
    # ngspice folds case: names must differ regardless of it
    names = Counter(c[0].lower() for c in cs)
    assert max(names.values()) == 1
    # Every node but ground joins at least two terminals: nothing dangles.
    terminals = Counter(node for c in cs for node in c[1:3])
    dangling = {n for n, k in terminals.items() if k < 2 and n != "0"}
    assert not dangling
    assert terminals["0"] >= 1 and terminals[spice.TERMINAL_NODE] >= 2


@pytest.mark.parametrize("detailed", [False, True], ids=["cell element", "detailed"])
def test_cell_area_scales_currents_conductances_and_diodes(detailed):
    cell = devices.solar_cell(irradiance=0.5, name="c", detailed=detailed)
    p = cell.params
    netlist = spice.to_netlist(cell)
    # element ids are child-index paths: junction = r_0, its children r_0_k; Rs = r_1
    assert float(card_named(netlist, "Ir_0_0")[4]) == pytest.approx(p.Jsc * 0.5 * p.area, rel=1e-15)
    assert float(card_named(netlist, "Rr_0_3")[3]) == pytest.approx(p.Rsh / p.area, rel=1e-15)
    assert float(card_named(netlist, "Rr_1")[3]) == pytest.approx(p.Rs / p.area, rel=1e-15)
    for name in ("Dr_0_1", "Dr_0_2", "Dr_0_4"):
        assert card_named(netlist, name)[4] == f"area={p.area!r}"
    # the breakdown's constant returns area·I0
    assert float(card_named(netlist, "Ir_0_4")[4]) == pytest.approx(
        p.J_breakdown * p.area, rel=1e-15
    )
    ms = models(netlist)
    assert sorted(m["IS"] for m in ms.values()) == pytest.approx(
        sorted([p.J01, p.J02, p.J_breakdown]), rel=1e-15
    )


def test_nested_cell_groups_multiply_their_areas():
    inner = CellGroup(
        [Resistor(cond=1.0, name="g"), CurrentSource(0.25, name="light")], "parallel", area=3.0
    )
    outer = CellGroup([inner, Resistor(R=2.0, name="r")], "series", area=2.0)
    netlist = spice.to_netlist(outer)
    assert float(card_named(netlist, "Rr_0_0")[3]) == pytest.approx(1.0 / 6.0, rel=1e-15)
    assert float(card_named(netlist, "Ir_0_1")[4]) == pytest.approx(0.25 * 6.0, rel=1e-15)
    assert float(card_named(netlist, "Rr_1")[3]) == pytest.approx(2.0 / 2.0, rel=1e-15)


@pytest.mark.parametrize("T_K", [250.0, 298.15, 330.0, 400.0])
@pytest.mark.parametrize("n", [1.0, 2.0, 1.2])
def test_emission_coefficient_matches_the_thermal_voltage(n, T_K):
    d = ForwardDiode(1e-12, n, T_K=T_K)
    (model,) = models(spice.to_netlist(d)).values()
    VT_spice = spice.NGSPICE_K_OVER_Q * (spice.SPICE_TEMP_C + 273.15)
    assert model["N"] * VT_spice == pytest.approx(n * thermal_voltage(T_K), rel=1e-14)


def test_shift_sources_and_diode_orientation():
    tree = CircuitGroup(
        [ForwardDiode(1e-12, 1.0, V_shift=0.5, name="f"), ReverseDiode(1e-6, 2.0, 15.0, name="b")],
        "parallel",
    )
    netlist = spice.to_netlist(tree)
    tp = spice.TERMINAL_NODE
    # forward: + terminal -> shift source -> anode; cathode on the - terminal
    assert card_named(netlist, "Vr_0")[1:5] == [tp, "nr_0s", "DC", "0.5"]
    assert card_named(netlist, "Dr_0")[1:3] == ["nr_0s", "0"]
    # reverse: anode on the - terminal, cathode 15 V above the + terminal
    assert card_named(netlist, "Vr_1")[1:5] == ["nr_1s", tp, "DC", "15.0"]
    assert card_named(netlist, "Dr_1")[1:3] == ["0", "nr_1s"]
    # the constant source pushes I0 out of the + terminal, cancelling the diode's -I0
    assert card_named(netlist, "Ir_1")[1:5] == ["0", tp, "DC", "1e-06"]


def test_open_elements_emit_no_card():
    tree = CircuitGroup(
        [Resistor(cond=0.0), ForwardDiode(0.0, 1.0), ReverseDiode(0.0, 1.0), CurrentSource(1.0)],
        "parallel",
    )
    assert spice.netlist_element_counts(spice.to_netlist(tree)) == {"I": 1, "R": 0, "D": 0, "V": 1}


def test_sweeps_become_dc_commands_with_their_data_files():
    netlist = spice.to_netlist(
        devices.solar_cell(), sweep=[(-0.1, 0.7, 0.01), (0.5, 0.6, 0.001)], title="two\nlines"
    )
    assert netlist.splitlines()[0] == "two lines"
    control = netlist.split(".control")[1]
    assert re.findall(r"^dc vterm (\S+) (\S+) (\S+)$", control, re.MULTILINE) == [
        ("-0.1", "0.7", "0.01"),
        ("0.5", "0.6", "0.001"),
    ]
    assert re.findall(r"^wrdata (\S+) i\(vterm\)$", control, re.MULTILINE) == ["iv0.dat", "iv1.dat"]
    assert ".control" not in spice.to_netlist(devices.solar_cell())


@pytest.mark.parametrize(
    "sweep",
    [(0.0, 0.0, 0.1), (0.0, 1.0, 0.0), (0.0, 1.0, -0.1), (0.0, math.nan, 0.1), (0.0, 1.0)],
    ids=["empty range", "zero step", "step against range", "nan", "two values"],
)
def test_bad_sweeps_are_rejected(sweep):
    with pytest.raises(ValueError, match="sweep"):
        spice.to_netlist(devices.solar_cell(), sweep=sweep)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1.0, 1), "num_points"),
        ((0.0, 1.0, 2.0), "num_points"),
        ((1.0, 1.0, 5), "V_stop > V_start"),
        ((0.0, math.inf, 5), "finite"),
    ],
    ids=["one point", "float count", "empty range", "infinite"],
)
def test_bad_run_arguments_are_rejected_before_ngspice_runs(args, message):
    with pytest.raises(ValueError, match=message):
        spice.run_ngspice(Resistor(R=1.0), *args, ngspice="/nonexistent/ngspice")


def _custom_inside():
    law = CustomElement(lambda V: 0.1 * V, name="my law")
    branch = CircuitGroup([law, Resistor(R=2.0)], "parallel", name="branch")
    return CircuitGroup([Resistor(R=1.0), branch], "series", name="top"), "top/branch/my law"


def _intrinsic_inside():
    return devices.solar_cell(base_thickness=0.018, name="thick"), "thick/junction/intrinsic"


def _photon_coupled():
    # The coupling diode sits one group deeper than the emitting cell's terminals.
    d = ForwardDiode(1e-12, 1.0, name="emitter")
    inner = CircuitGroup([d, CurrentSource(0.04)], "parallel", name="junction")
    cell = CellGroup(
        [inner, Resistor(R=0.1)], "series", area=10.0, photon_coupling_diodes=[d], name="pc cell"
    )
    below = CellGroup(
        [CurrentSource(0.04), ForwardDiode(1e-12)], "parallel", area=10.0, name="below"
    )
    return CircuitGroup([below, cell], "series", name="stack"), "stack/pc cell"


@pytest.mark.parametrize(
    "build",
    [_custom_inside, _intrinsic_inside, _photon_coupled],
    ids=["custom", "intrinsic", "photon"],
)
def test_components_without_spice_equivalent_are_named_by_path(build):
    root, where = build()
    with pytest.raises(spice.SpiceExportError, match=re.escape(repr(where))):
        spice.to_netlist(root)
    # run_ngspice refuses it before it looks for ngspice
    with pytest.raises(spice.SpiceExportError):
        spice.run_ngspice(root, 0.0, 0.5, 3, ngspice="/nonexistent/ngspice")


@pytest.mark.parametrize("coupling", [0.0, 0.5])
def test_tandem_coupling_is_a_behavioural_source_driven_by_the_emitters_current(coupling):
    t = devices.tandem_cell(coupling=coupling)
    net = spice.to_netlist(t)
    cards = [line for line in net.splitlines() if not line.startswith("*")]
    # bottom = r_0 between nrx1 and tp; the coupled diode is r_1_2 inside the top junction r_1
    sources = [c for c in cards if c.startswith("B")]
    if coupling == 0.0:
        assert sources == [] and "Vr_1_2c" not in net
    else:
        assert sources == ["Br_0c nrx1 tp I=i(Vr_1_2c)"]
        assert "Vr_1_2c nrx1 nr_1_2c DC 0" in cards
        assert any(c.startswith("Dr_1_2 nr_1_2c nrx2 ") for c in cards)


def test_coupling_without_a_predecessor_exports_without_a_source():
    d = ForwardDiode(1e-12, 1.0, name="emitter")
    cell = CellGroup([d, CurrentSource(0.04)], "parallel", area=10.0, photon_coupling_diodes=[d])
    assert not any(
        line.startswith("B")
        for line in spice.to_netlist(CircuitGroup([cell, Resistor(R=1.0)])).split("\n")
    )


def test_root_must_be_a_component():
    with pytest.raises(TypeError, match="circuit component"):
        spice.to_netlist([Resistor(R=1.0)])


# -- running ngspice (fake executables need no ngspice) ---------------------------------------


def test_missing_ngspice_is_reported_with_the_install_hint(tmp_path):
    with pytest.raises(spice.NgspiceNotFoundError, match="apt-get install ngspice"):
        spice.run_ngspice(Resistor(R=1.0), 0.0, 1.0, 3, ngspice=tmp_path / "no-such-ngspice")


def _fake_ngspice(tmp_path, body: str):
    """An executable that stands in for ngspice: a Python script run in the work directory."""
    exe = tmp_path / "fake-ngspice"
    exe.write_text(f"#!{sys.executable}\nimport sys, re, pathlib\n{body}\n")
    exe.chmod(exe.stat().st_mode | stat.S_IEXEC)
    return exe


_WRITE_SWEEP = """
net = pathlib.Path(sys.argv[-1]).read_text()
a, b, s = map(float, re.search(r"^dc vterm (\\S+) (\\S+) (\\S+)$", net, re.M).groups())
rows = [a + k * s for k in range(int((b - a) / s + 1e-9) + 1)]
"""


@pytest.mark.parametrize(
    "body, message",
    [
        ("print('Error: unknown subckt'); sys.exit(1)", "unknown subckt"),
        ("print('kq_check = 8.6e-05')", "no result"),
        (
            _WRITE_SWEEP + "pathlib.Path('iv0.dat').write_text('v-sweep i(vterm)\\n0 0\\n')\n"
            "print('doAnalyses: DC: Timestep too small'); print('dc simulation(s) aborted');"
            "print('kq_check = 8.6e-05')",
            "aborted",
        ),
        (
            _WRITE_SWEEP
            + "pathlib.Path('iv0.dat').write_text('v-sweep i(vterm)\\n0 0\\n')\nprint('kq_check = 8.6e-05')",
            "1 of 5",
        ),
        (
            _WRITE_SWEEP
            + "pathlib.Path('iv0.dat').write_text(''.join(f'{v} {-v}\\n' for v in rows))",
            "k/q",
        ),
    ],
    ids=["exit status", "no data", "aborted", "short sweep", "no constant"],
)
def test_ngspice_failures_raise(tmp_path, body, message):
    exe = _fake_ngspice(tmp_path, body)
    with pytest.raises(spice.NgspiceError, match=re.escape(message)):
        spice.run_ngspice(Resistor(R=1.0), 0.0, 1.0, 5, ngspice=exe)


def test_other_constants_of_ngspice_are_matched_by_a_second_run(tmp_path):
    log = tmp_path / "k_over_q.log"
    exe = _fake_ngspice(
        tmp_path,
        _WRITE_SWEEP
        + f"pathlib.Path({str(log)!r}).open('a').write(re.search(r'k/q = (\\S+)', net).group(1) + '\\n')\n"
        + "pathlib.Path('iv0.dat').write_text('v-sweep i(vterm)\\n' + ''.join(f'{v} {-2 * v}\\n' for v in rows))\n"
        + "print('kq_check = 8.617e-05')",
    )
    V, I = spice.run_ngspice(ForwardDiode(1e-12, 1.0), 0.0, 1.0, 5, ngspice=exe)  # noqa: E741
    assert [float(x) for x in log.read_text().split()] == [spice.NGSPICE_K_OVER_Q, 8.617e-05]
    # i(vterm) is the current into the source: the root's own current is its negative
    np.testing.assert_allclose(V, np.linspace(0.0, 1.0, 5), atol=1e-12)
    np.testing.assert_allclose(I, 2.0 * V, atol=1e-12)


# -- ngspice against NumPy ----------------------------------------------------------------------


def _bisect(f, V: np.ndarray, lo: float, hi: float) -> np.ndarray:
    """Root x of the increasing function f(x) - V, elementwise, to the last bit."""
    lo_a = np.full_like(V, lo)
    hi_a = np.full_like(V, hi)
    for _ in range(200):
        mid = 0.5 * (lo_a + hi_a)
        below = f(mid) < V
        lo_a = np.where(below, mid, lo_a)
        hi_a = np.where(below, hi_a, mid)
    return 0.5 * (lo_a + hi_a)


def _forward(I0, n, VT, x):
    return np.where(x < -10.0, 0.0, I0 * np.expm1(x / (n * VT)))


def _reverse(I0, n, VT, x):
    return np.where(x < -10.0, 0.0, -I0 * np.exp(x / (n * VT)))


def two_diode_cell_current(
    V: np.ndarray, p: devices.CellParameters, irradiance: float, temperature_C: float = 25.0
) -> np.ndarray:
    """Terminal current (A, passive) of a two-diode cell with series and shunt
    resistance and reverse breakdown, from its per-area equation

        J = -Jsc·G + J01·(e^{Vj/VT} - 1) + J02·(e^{Vj/2VT} - 1) + Vj/Rsh - Jbd·e^{(-Vj - Vbd)/(nbd·VT)},
        V = Vj + J·Rs,

    solved for the junction voltage Vj by bisection; Jsc, J01 and J02 scaled from
    25 °C to ``temperature_C`` by silicon's laws (Thurmond's bandgap)."""
    T, T_ref, k = temperature_C + 273.15, 298.15, 8.617333262e-5
    Eg = lambda T: 1.170 - 4.73e-4 * T * T / (T + 636.0)  # noqa: E731
    x = Eg(T_ref) / (k * T_ref) - Eg(T) / (k * T)
    J01 = p.J01 * (T / T_ref) ** 3 * math.exp(x)
    J02 = p.J02 * (T / T_ref) ** 1.5 * math.exp(x / 2)
    Jph = p.Jsc * irradiance * (1 + 4e-4 * (T - T_ref))
    VT = thermal_voltage(T)

    def J(Vj):
        return (
            -Jph
            + _forward(J01, 1.0, VT, Vj)
            + _forward(J02, 2.0, VT, Vj)
            + Vj / p.Rsh
            + _reverse(p.J_breakdown, p.n_breakdown, VT, -Vj - p.V_breakdown)
        )

    Vj = _bisect(lambda x: x + p.Rs * J(x), np.asarray(V, dtype=float), -40.0, 2.0)
    return p.area * J(Vj)


@needs_ngspice
@pytest.mark.parametrize(
    "params, irradiance, temperature_C, V_start, V_stop",
    [
        (devices.PERC, 1.0, 25.0, -0.05, 0.72),
        (devices.PERC, 1.0, 25.0, -15.5, 0.0),  # into reverse breakdown
        (devices.TOPCON.replace(area=100.0), 0.3, 45.0, -0.1, 0.7),  # 45 °C, other area
        (devices.PERC.replace(Rsh=50.0, Rs=1.5), 0.05, 25.0, -1.0, 0.65),  # low light, lossy
        (devices.PERC, 1.0, -10.0, -0.05, 0.78),  # cold
    ],
    ids=["PERC", "PERC breakdown", "TOPCon 45C", "low light", "PERC -10C"],
)
def test_ngspice_cell_matches_the_two_diode_equation(
    params, irradiance, temperature_C, V_start, V_stop
):
    cell = devices.solar_cell(params, irradiance=irradiance, temperature_C=temperature_C)
    V, I = spice.run_ngspice(cell, V_start, V_stop, 301)  # noqa: E741
    np.testing.assert_allclose(
        V, np.linspace(V_start, V_stop, 301), rtol=0, atol=1e-9 * (V_stop - V_start)
    )
    I_ref = two_diode_cell_current(V, params, irradiance, temperature_C)
    Isc = params.Jsc * irradiance * params.area
    err = np.abs(I - I_ref) / np.maximum(np.abs(I_ref), Isc)
    k = int(np.argmax(err))
    assert err[k] <= 1e-6, f"at V = {V[k]:.6g} V: ngspice {I[k]:.12g} A, NumPy {I_ref[k]:.12g} A"


@needs_ngspice
def test_ngspice_shifted_and_reverse_diodes_match_numpy():
    # branch: forward diode shifted by 0.2 V at 330 K, bypass-type reverse diode, shunt; in series with a lead
    V_start, V_stop = -0.9, 0.9
    V, I = spice.run_ngspice(_diode_tree(), V_start, V_stop, 181)  # noqa: E741
    VT = thermal_voltage()

    def branch(Vb):
        return (
            _forward(1e-9, 1.3, thermal_voltage(330.0), Vb - 0.2)
            + _reverse(7e-5, 1.2, VT, -Vb)
            + 0.01 * Vb
        )

    Vb = _bisect(lambda x: x + 0.05 * branch(x), V, -2.0, 2.0)
    I_ref = branch(Vb)
    scale = np.abs(I_ref).max()
    assert scale > 1.0  # both diodes conduct within the sweep
    # the reverse diode's I0 (7e-5 A) would show at 1e-5 of the scale without its constant
    np.testing.assert_allclose(I, I_ref, rtol=0, atol=1e-6 * scale)


@needs_ngspice
@pytest.mark.parametrize("name", list(spice_circuits.CIRCUITS))
def test_fixtures_still_describe_the_circuits(name):
    """The stored curves belong to the circuits that spice_circuits builds:
    rerun the fixture's dense sweep and compare point for point."""
    V_ref, I_ref, header = spice_circuits.read_fixture(name)
    start, stop, n = spice_circuits.fixture_sweeps(header)["dense"]
    V, I = spice.run_ngspice(spice_circuits.CIRCUITS[name][0](), start, stop, n)  # noqa: E741
    span = V_ref[-1] - V_ref[0]
    k = np.searchsorted(V_ref, V - 1e-9 * span)
    assert np.all(np.abs(V_ref[k] - V) <= 1e-9 * span), (
        "fixture lacks the points of its dense sweep"
    )
    Isc = -np.interp(0.0, V_ref, I_ref)
    np.testing.assert_allclose(I_ref[k], I, rtol=0, atol=1e-6 * Isc)


def test_a_component_in_two_places_is_rejected():
    shared = Resistor(R=1.0, name="shared")
    root = CircuitGroup(
        [CircuitGroup([shared], "series"), CircuitGroup([shared], "series")], "parallel"
    )
    with pytest.raises(spice.SpiceExportError, match="shared.*more than once"):
        spice.to_netlist(root)
