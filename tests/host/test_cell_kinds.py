"""Every kind of cell description answers the builders the same way, and a new kind needs no
change to them."""

import importlib
import os
import pickle
from dataclasses import dataclass

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.devices import description
from Orrelum.devices.description import CellBatch, CellDescription, describe_cells
from Orrelum.devices.kinds.parameters import OneParameterSet
from Orrelum.devices.kinds.per_cell import ParametersPerCell
from Orrelum.devices.kinds.single_diode import SingleDiodeCells
from Orrelum.devices.kinds.tandem import TandemCells

SD_CELL = devices.SingleDiodeCell(9.0, 1e-10, 1.2, 0.005, 300.0)


class DimmedPERC(CellDescription):
    """A kind the builders have never seen: PERC cells behind a filter that passes ``share`` of
    the light, and that fits only modules of ``fits`` cells."""

    def __init__(self, share: float, fits: int | None = None) -> None:
        self.share, self.fits = share, fits

    def check(self, count: int) -> None:
        if self.fits is not None and count != self.fits:
            raise ValueError(f"dimmed cells come in modules of {self.fits}, not {count}")

    def make(self, request, irradiance, temperature_C):
        detailed = request.form == "tree"

        def make(k, label):
            return devices.solar_cell(
                devices.PERC,
                irradiance=self.share * float(irradiance[k]),
                temperature_C=float(temperature_C[k]),
                name=label,
                detailed=detailed,
            )

        Isc = devices.PERC.Jsc * devices.PERC.area
        return CellBatch(irradiance, temperature_C, Isc, None, make)


def _curve(root):
    simulation.compute_IV(root)
    return np.asarray(root.IV_V), np.asarray(root.IV_I)


@pytest.mark.parametrize("form", ["element", "tree"])
def test_a_new_kind_of_cell_builds_the_module_of_the_cells_it_makes(form):
    shape = dict(cells_per_substring=4, substrings=2, temperature_C=40.0)
    irr = np.linspace(0.4, 1.0, 8)
    built = devices.module(DimmedPERC(0.5), irradiance=irr, form=form, **shape)
    same = devices.module(devices.PERC, irradiance=0.5 * irr, form=form, **shape)
    V, I = _curve(built)
    V0, I0 = _curve(same)
    assert np.array_equal(V, V0) and np.array_equal(I, I0)
    cells = [c for c in built.walk() if c.tag == "cell"]
    assert [c.name for c in cells][:2] == ["cell 1.1", "cell 1.2"]
    assert cells[5].place.substring == 1


def test_strings_and_arrays_take_a_new_kind_through_to_their_modules():
    kind = DimmedPERC(0.5, fits=8)
    array = devices.array(2, modules=2, cell=kind, cells_per_substring=4, substrings=2)
    modules = [c for c in array.walk() if c.tag == "module"]
    assert len(modules) == 4
    assert {c.irradiance for c in array.walk() if c.tag == "cell"} == {0.5}


def test_a_kind_checks_itself_before_any_cell_is_made():
    with pytest.raises(ValueError, match="dimmed cells come in modules of 60, not 8"):
        devices.module(DimmedPERC(0.5, fits=60), cells_per_substring=4, substrings=2)


@pytest.mark.parametrize(
    "value, kind",
    [
        (devices.PERC, OneParameterSet),
        (devices.PERC.replace(Rs=0.6), OneParameterSet),
        ([devices.PERC, devices.TOPCON], ParametersPerCell),
        ((devices.PERC,), ParametersPerCell),
        ([1.0, 2.0], ParametersPerCell),  # refused by the kind, naming what it got
        (SD_CELL, SingleDiodeCells),
        ([SD_CELL, SD_CELL], SingleDiodeCells),
        ([devices.PERC, SD_CELL], SingleDiodeCells),  # refused by the kind as a mix
        (devices.PEROVSKITE_SILICON, TandemCells),
        (3.0, type(None)),
        ({"Jsc": 0.04}, type(None)),
    ],
)
def test_each_value_a_builder_takes_has_its_kind(value, kind):
    assert type(describe_cells(value)) is kind


@dataclass(frozen=True)
class Filter:
    """A user's own value for a cell: PERC behind a filter."""

    share: float


@pytest.fixture
def filter_kind(monkeypatch):
    monkeypatch.setattr(description, "_KINDS", list(description._KINDS))
    monkeypatch.setattr(description, "_PER_CELL_KINDS", list(description._PER_CELL_KINDS))
    description.register_kind(
        Filter, one=lambda v: DimmedPERC(v.share), per_cell=lambda vs: DimmedPERC(vs[0].share)
    )


def test_a_registered_value_type_is_taken_by_the_builders(filter_kind):
    mod = devices.module(Filter(0.25), cells_per_substring=2, substrings=1, form="element")
    assert {c.irradiance for c in mod.walk() if c.tag == "cell"} == {0.25}
    # A list is claimed by the kind of its entries; the catch-all stays last, registered first.
    assert type(describe_cells([Filter(0.5)] * 2)) is DimmedPERC
    assert type(describe_cells([devices.PERC])) is ParametersPerCell
    assert type(describe_cells([SD_CELL])) is SingleDiodeCells


def test_a_description_is_its_own_kind():
    kind = DimmedPERC(0.3)
    assert describe_cells(kind) is kind


@pytest.mark.parametrize(
    "value, name",
    [
        (devices.PERC, "PERC"),
        (devices.TOPCON, "TOPCON"),
        (devices.PEROVSKITE_SILICON, "TANDEM"),
        (devices.PERC.replace(Rs=0.6), None),
        (devices.TandemParameters(coupling=0.1), None),
        ([devices.PERC] * 3, None),
        (SD_CELL, None),
    ],
)
def test_a_kind_names_its_preset(value, name):
    assert describe_cells(value).preset_name() == name
    if name is not None:
        assert devices.CELL_PRESETS[name] is value


@pytest.mark.parametrize(
    "value, message",
    [
        ([1.0] * 6, "one set of cell parameters per cell must be CellParameters, got float"),
        ([devices.PERC] * 5, "cell gives 5 cells' parameters but the module has 6 cells"),
        ([devices.PERC] * 5 + [SD_CELL], "all CellParameters or all SingleDiodeCell, not a mix"),
        (object(), "module takes a preset name ('PERC', 'TOPCON', 'TANDEM') or CellParameters"),
    ],
)
def test_kinds_refuse_what_they_cannot_build(value, message):
    with pytest.raises(
        (TypeError, ValueError), match=message.replace("(", r"\(").replace(")", r"\)")
    ):
        devices.module(value, cells_per_substring=3, substrings=2)


@pytest.mark.parametrize("reuse", [True, False])
def test_the_reuse_switch_of_the_package_governs_the_cell_copies(reuse):
    before = devices.reuse_cells
    devices.reuse_cells = reuse
    try:
        params = devices.PERC.replace(Rs=0.4125)  # a set no other test has built
        first, second, third = (devices.solar_cell(params, irradiance=0.7) for _ in range(3))
        assert importlib.import_module("Orrelum.devices.copies").reuse_cells is reuse
        # From the third cell on, a cell is a copy of the second: it shares its law.
        assert (third._law is second._law) is reuse
    finally:
        devices.reuse_cells = before


@pytest.mark.parametrize(
    "old, new",
    [("Orrelum.layout", "Orrelum.devices.layout")],
)
def test_an_old_address_is_the_same_module(old, new):
    assert importlib.import_module(old) is importlib.import_module(new)


@pytest.mark.parametrize(
    "name, home",
    [
        ("SingleDiodeCell", "Orrelum.devices.single_diode"),
        ("cell_from_single_diode", "Orrelum.devices.single_diode"),
        ("_pvlib", "Orrelum.devices.single_diode"),
        ("cec_parameters", "Orrelum.devices.single_diode"),
        ("fit_datasheet", "Orrelum.devices.datasheet"),
        ("fit_iv_curve", "Orrelum.devices.datasheet"),
        ("module_from_cec", "Orrelum.devices.cec"),
    ],
)
def test_the_pvlib_bridge_keeps_every_name_at_its_old_address(name, home):
    old = importlib.import_module("Orrelum.pvlib_bridge")
    assert getattr(old, name) is getattr(importlib.import_module(home), name)


def test_the_package_and_its_parameters_pickle_by_reference():
    assert pickle.loads(pickle.dumps(devices)) is devices
    params = pickle.loads(pickle.dumps(devices.PEROVSKITE_SILICON))
    assert params == devices.PEROVSKITE_SILICON
    assert type(params) is devices.TandemParameters


CEC_RECORD = dict(alpha_sc=0.004, a_ref=1.6, I_L_ref=9.0, I_o_ref=1e-10, R_sh_ref=300.0, R_s=0.3,
                  Adjust=5.0, N_s=6)  # fmt: skip


def _cec_module():
    # pvlib imports pandas and SciPy, whose import-time allocations live as long as the process
    # and are reported by LeakSanitizer at exit: the sanitizer run leaves this case out.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("pandas' import leaks under LeakSanitizer")
    pytest.importorskip("pvlib")
    return devices.module_from_cec(CEC_RECORD, substrings=2)


@pytest.mark.parametrize(
    "build, new, old",
    [
        (lambda: devices.PERC, "Orrelum.devices.parameters", "Orrelum.devices"),
        (lambda: devices.PEROVSKITE_SILICON, "Orrelum.devices.tandem", "Orrelum.devices"),
        (lambda: SD_CELL, "Orrelum.devices.single_diode", "Orrelum.pvlib_bridge"),
        (
            lambda: devices.module(cells_per_substring=2),
            "Orrelum.devices.cell_rows",
            "Orrelum.devices",
        ),
        (lambda: devices.module(cells_per_substring=2), "Orrelum.devices.layout", "Orrelum.layout"),
        (_cec_module, "Orrelum.devices.kinds.single_diode", "Orrelum.devices"),
    ],
)
def test_a_pickle_that_names_a_class_at_its_old_address_loads(build, new, old):
    data = pickle.dumps(build(), protocol=2)  # classes as text: "c<module>\n<name>\n"
    assert f"c{new}\n".encode() in data
    loaded = pickle.loads(data.replace(f"c{new}\n".encode(), f"c{old}\n".encode()))
    expected = pickle.loads(data)
    if hasattr(expected, "walk"):  # a built module: the same cells, and the same curve
        assert [c.describe() for c in loaded.walk()] == [c.describe() for c in expected.walk()]
        for a, b in zip(_curve(loaded), _curve(expected), strict=True):
            assert np.array_equal(a, b)
    else:
        assert loaded == expected and type(loaded) is type(expected)
