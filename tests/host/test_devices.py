"""Device builders: structure, parameters and mismatch draws."""

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.components import (
    CellGroup,
    CurrentSource,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
)


def _cells(root):
    from Orrelum.components import cells

    return cells(root)


def test_cell_holds_the_two_diode_circuit_per_unit_area():
    cell = devices.solar_cell(devices.PERC, irradiance=0.5, name="c", detailed=True)
    junction, rs = cell.subgroups
    kinds = [type(c) for c in junction.subgroups]
    assert kinds == [CurrentSource, ForwardDiode, ForwardDiode, Resistor, ReverseDiode]
    assert junction.connection == "parallel" and cell.connection == "series"
    assert cell.area == 330.0 and cell.tag == "cell"
    assert junction.subgroups[0].IL == pytest.approx(0.041 * 0.5)
    assert [d.n for d in junction.subgroups[1:3]] == [1.0, 2.0]
    assert junction.subgroups[3].cond == pytest.approx(1 / 3000)
    assert rs.cond == pytest.approx(1 / 0.4)
    assert junction.subgroups[4].V_shift == 15.0


def test_cell_with_a_base_gets_the_intrinsic_diode():
    cell = devices.solar_cell(devices.TOPCON, base_thickness=0.012)
    intrinsic = [c for c in cell.walk() if isinstance(c, IntrinsicSiDiode)]
    assert (
        len(intrinsic) == 1 and intrinsic[0].base_type == "n" and intrinsic[0].base_doping == 4.5e15
    )


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        (dict(Rs=-0.1), ValueError),
        (dict(area=0.0), ValueError),
        (dict(irradiance=-0.2), ValueError),
        (dict(bogus=1.0), TypeError),
    ],
)
def test_cell_rejects_bad_parameters(kwargs, exc):
    with pytest.raises(exc):
        devices.solar_cell(**kwargs)


@pytest.mark.parametrize("half_cut, n_cells, area", [(False, 60, 330.0), (True, 120, 165.0)])
def test_module_layout(half_cut, n_cells, area):
    mod = devices.module(half_cut=half_cut)
    cells = _cells(mod)
    assert len(cells) == n_cells == mod.n_cells
    assert {c.area for c in cells} == {area}
    assert len(mod.subgroups) == 3
    bypass = [c for c in mod.walk() if c.tag == "bypass"]
    assert len(bypass) == 3
    for sub in mod.subgroups:
        assert sub.connection == "parallel"
        assert sum(1 for c in sub.walk() if c.tag == "bypass") == 1
        assert len(_cells(sub)) == n_cells // 3


def test_irradiance_map_reaches_the_right_cells():
    irr = np.ones(60)
    irr[7] = 0.25
    mod = devices.module(irradiance=irr)
    cells = _cells(mod)
    assert cells[7].irradiance == 0.25 and cells[7].name == "cell 1.8"
    assert all(c.irradiance == 1.0 for k, c in enumerate(cells) if k != 7)
    with pytest.raises(ValueError, match="59 entries but the device has 60 cells"):
        devices.module(irradiance=np.ones(59))


def test_mismatch_is_seeded_and_within_its_spread():
    a = devices.module(mismatch={"Jsc": 0.05}, seed=3)
    b = devices.module(mismatch={"Jsc": 0.05}, seed=3)
    c = devices.module(mismatch={"Jsc": 0.05}, seed=4)
    ja = np.array([x.params.Jsc for x in _cells(a)])
    jb = np.array([x.params.Jsc for x in _cells(b)])
    jc = np.array([x.params.Jsc for x in _cells(c)])
    assert np.array_equal(ja, jb) and not np.array_equal(ja, jc)
    assert np.all(np.abs(ja / 0.041 - 1) <= 0.05) and ja.std() > 0
    with pytest.raises(ValueError, match="cannot spread"):
        devices.module(mismatch={"colour": 0.1})


@pytest.mark.parametrize(
    ("spread", "distribution", "message"),
    [
        (5, "uniform", "5 means 500 %; give 0.05 for 5 %"),  # a percent given as a number
        (2, "uniform", "2 means 200 %"),
        (1.0, "normal", "1 means 100 %"),
        (0.5, "normal", "would make Jsc zero or negative"),  # a tail below zero is drawn
    ],
)
def test_mismatch_spreads_are_fractions_that_keep_the_sign(spread, distribution, message):
    with pytest.raises(ValueError, match=message):
        devices.module(mismatch={"Jsc": spread}, mismatch_distribution=distribution, seed=0)


def test_mismatch_of_a_circuit_file_gives_the_percent_hint(tmp_path):
    from Orrelum.circuit_file import CircuitFileError, load_circuit

    path = tmp_path / "m.toml"
    path.write_text('[device]\nkind = "module"\nmismatch = { Jsc = 5 }\n')
    with pytest.raises(CircuitFileError, match="give 0.05 for 5 %"):
        load_circuit(path)


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda: devices.module("PERC"), devices.PERC),
        (lambda: devices.module("topcon"), devices.TOPCON),
        (lambda: devices.string(2, cell="TOPCON"), devices.TOPCON),
        (lambda: devices.solar_cell("PERC"), devices.PERC),
    ],
)
def test_builders_take_the_preset_names_of_circuit_files(build, expected):
    root = build()
    params = root.params if root.tag == "cell" else _cells(root)[0].params
    assert params == expected


@pytest.mark.parametrize(
    ("build", "named"),
    [
        (lambda: devices.module("PERCX"), "'PERC', 'TOPCON', 'TANDEM'"),
        (lambda: devices.module(42), "got int"),
        (lambda: devices.module({"Jsc": 0.04}), "CellParameters"),
        (lambda: devices.solar_cell("TANDEM"), "tandem_cell"),
        (lambda: devices.solar_cell(devices.PEROVSKITE_SILICON), "got TandemParameters"),
    ],
)
def test_builders_refuse_other_cells_naming_what_they_take(build, named):
    with pytest.raises(TypeError, match=named):
        build()


def test_string_and_array_shapes():
    arr = devices.array(2, modules=3, irradiance=[0.5, 1.0])
    assert arr.connection == "parallel" and len(arr.subgroups) == 2
    assert all(s.connection == "series" and len(s.subgroups) == 3 for s in arr.subgroups)
    il = {c.IL for c in _cells(arr.subgroups[0])}
    assert len(il) == 1 and il.pop() == pytest.approx(0.041 * 0.5 * 330.0)


def test_expected_Voc_of_the_example_cells():
    assert devices.expected_Voc(devices.PERC) == pytest.approx(0.686, abs=0.002)
    assert devices.expected_Voc(devices.TOPCON) == pytest.approx(0.717, abs=0.002)


def test_string_takes_a_mix_of_uniform_and_per_cell_maps():
    shaded = np.ones(60)
    shaded[0] = 0.3
    st = devices.string(2, irradiance=[0.8, shaded])
    first, second = (_cells(m) for m in st.subgroups)
    assert {c.irradiance for c in first} == {0.8}
    assert second[0].irradiance == 0.3 and second[1].irradiance == 1.0


def test_bypass_branch_follows_shockleys_law():
    from Orrelum import simulation

    branch = devices.bypass_diode(40.0)
    curve = simulation.compute_IV(branch)
    VT = devices.thermal_voltage(devices.T_STC)
    # Blocking: no current at 0 V.
    I0 = float(np.interp(0.0, curve.V, curve.I))
    assert abs(I0) < 1e-12
    # Conducting (substring voltage negative): I = -Is (exp(-Vd/(n VT)) - 1) with Vd = V - I R.
    for I in (-1.0, -10.0):
        Vd = -devices.BYPASS_N * VT * np.log1p(-I / devices.BYPASS_I0)
        V = float(np.interp(I, curve.I, curve.V))
        assert V == pytest.approx(Vd + I * devices.BYPASS_R, abs=2e-4)


def test_dark_module_delivers_nothing_at_short_circuit():
    from Orrelum import simulation

    curve = simulation.compute_IV(devices.module(irradiance=0.0))
    assert abs(float(np.interp(0.0, curve.V, curve.I))) < 1e-9


# --- tandem cells -----------------------------------------------------------------------------------


def test_tandem_cell_layout_and_coupling_share():
    t = devices.tandem_cell(coupling=0.25, name="t")
    assert isinstance(t, CellGroup) and t.connection == "series" and t.tag == "cell"
    assert t.area == devices.SILICON_BOTTOM.area
    bottom, top, rs = t.subgroups
    assert (bottom.name, top.name, rs.name) == ("bottom", "top", "Rs")
    assert bottom.area == top.area == 1.0 and bottom.photon_coupling_diodes is None
    (emitter,) = top.photon_coupling_diodes
    assert emitter in top.subgroups
    radiative = [d for d in top.subgroups if d.name and d.name.startswith("radiative")]
    assert [d.I0 for d in radiative] == pytest.approx(
        [0.25 * devices.PEROVSKITE_TOP.J_rad, 0.75 * devices.PEROVSKITE_TOP.J_rad]
    )
    assert rs.R == pytest.approx(devices.PEROVSKITE_TOP.Rs + devices.SILICON_BOTTOM.Rs)
    # hot spots look at the tandem as one cell, not at its junctions
    simulation.set_operating_point(t, V=0.5)
    assert simulation.cells(t) == [t]


def test_coupling_raises_the_current_of_a_current_limited_bottom_cell():
    bright = devices.PEROVSKITE_TOP.replace(J01=2e-23, J_rad=2e-22)
    foms = [
        simulation.compute_IV(devices.tandem_cell(bright, coupling=c)).figures_of_merit()
        for c in (0.0, 1.0)
    ]
    assert foms[1].Pmp > 1.01 * foms[0].Pmp
    assert foms[1].Isc > foms[0].Isc


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"coupling": 1.2}, ValueError, "0 to 1"),
        ({"coupling": -0.1}, ValueError, "coupling"),
        ({"top": devices.PERC}, TypeError, "TopCellParameters"),
        ({"bottom": devices.PEROVSKITE_TOP}, TypeError, "CellParameters"),
        ({"top": devices.PEROVSKITE_TOP.replace(Rsh=0.0)}, ValueError, "top.Rsh"),
    ],
    ids=["coupling-above-1", "coupling-negative", "top-type", "bottom-type", "top-Rsh"],
)
def test_tandem_cell_rejects_bad_parameters(kwargs, error, message):
    with pytest.raises(error, match=message):
        devices.tandem_cell(**kwargs)


def test_tandem_module_and_string():
    mod = devices.module(
        devices.PEROVSKITE_SILICON, cells_per_substring=2, substrings=2, half_cut=True
    )
    tandems = [c for c in mod.walk() if c.tag == "cell"]
    assert len(tandems) == 8 and tandems[0].area == devices.SILICON_BOTTOM.area / 2
    with pytest.raises(ValueError, match="mismatch"):
        devices.module(devices.PEROVSKITE_SILICON, mismatch={"Jsc": 0.05})
    s = devices.string(2, cell=devices.PEROVSKITE_SILICON, cells_per_substring=2, substrings=1)
    fom = simulation.compute_IV(s).figures_of_merit()
    one = simulation.compute_IV(devices.tandem_cell()).figures_of_merit()
    assert fom.Voc == pytest.approx(4 * one.Voc, rel=2e-3)
