"""What the pictures draw: the IV picture's power, marks and title; the cell map's colours,
scales and numbers. Checked on the figures themselves, not only that a file was written."""

import numpy as np
import pytest

from Orrelum import devices, simulation
from Orrelum.analysis import figures_of_merit
from Orrelum.simulation import IVCurve, UncertaintyBand

pytest.importorskip("matplotlib")
from matplotlib.colors import to_rgba  # noqa: E402

from Orrelum import plotting  # noqa: E402


def _line(ax, color):
    (line,) = [
        ln
        for ln in ax.get_lines()
        if to_rgba(ln.get_color()) == to_rgba(color) and len(ln.get_xdata()) > 2
    ]
    return np.asarray(line.get_xdata()), np.asarray(line.get_ydata())


def _marks(ax, marker):
    return [
        (float(ln.get_xdata()[0]), float(ln.get_ydata()[0]))
        for ln in ax.get_lines()
        if ln.get_marker() == marker
    ]


# Three points: the power at the points peaks at 40 W (5 V), but along the straight piece from
# 5 to 20 V the power V·I is a parabola that reaches 53.3 W at 10 V.
SPARSE = IVCurve(np.array([0.0, 5.0, 20.0]), -np.array([10.0, 8.0, 0.0]))


@pytest.fixture(scope="module")
def demo():
    mod = devices.shaded_module_demo()
    simulation.set_operating_point_at_mpp(mod)
    return mod, simulation.curve_of(mod)


@pytest.mark.parametrize("which", ["sparse", "demo"])
def test_the_power_drawn_peaks_where_the_curve_does(which, demo):
    curve = SPARSE if which == "sparse" else demo[1]
    fom = figures_of_merit(curve.V, curve.I)
    fig = plotting.iv_figure(curve, fom)
    V, P = _line(fig.axes[1], "tab:green")
    assert P.max() == pytest.approx(fom.Pmp, rel=5e-3)
    if which == "sparse":
        assert fom.Pmp == pytest.approx(160 / 3)
        assert P[np.argmin(np.abs(V - 10.0))] == pytest.approx(160 / 3, rel=1e-3)
    else:  # the span between the bypass steps bulges to about 114 W between two points
        span = (V > 27) & (V < 39)
        assert P[span].max() > 1.02 * np.interp(32.0, *_sparse_power(curve))


def _sparse_power(curve):
    V = np.asarray(curve.V)
    return V, -V * np.asarray(curve.I)


def test_operating_point_on_both_panels_and_conditions_in_the_title(demo):
    mod, curve = demo
    simulation.set_operating_point(mod, V=30.0)
    fom = curve.figures_of_merit()
    fig = plotting.iv_figure(
        curve,
        fom,
        title="demo",
        operating_point=(mod.V, mod.I),
        conditions=plotting.conditions_of(mod),
    )
    ax_i, ax_p = fig.axes
    (op_i,), (op_p,) = _marks(ax_i, "s"), _marks(ax_p, "s")
    assert op_i == pytest.approx((30.0, -mod.I)) and op_p == pytest.approx((30.0, -30.0 * mod.I))
    assert ax_i.get_title() == "demo\n200 ... 1000 W/m², 25 °C"
    simulation.set_operating_point_at_mpp(mod)


def test_conditions_of_uniform_and_of_trees_without_cells():
    assert (
        plotting.conditions_of(devices.module(irradiance=0.8, temperature_C=45.0))
        == "800 W/m², 45 °C"
    )
    assert plotting.conditions_of(devices.bypass_diode(10.0)) == ""


@pytest.mark.parametrize(("half_width", "drawn"), [(0.5, True), (1e-4, False)])
def test_a_band_is_drawn_visibly_or_said_in_words(half_width, drawn):
    fom = figures_of_merit(SPARSE.V, SPARSE.I)
    band = UncertaintyBand(
        upper=IVCurve(SPARSE.V, SPARSE.I - half_width),
        lower=IVCurve(SPARSE.V, SPARSE.I + half_width),
    )
    fig = plotting.iv_figure(SPARSE, fom, band=band)
    ax_i = fig.axes[0]
    labels = [t.get_text() for t in ax_i.get_legend().get_texts()]
    assert ("uncertainty band" in labels) == drawn
    notes = [t.get_text() for t in ax_i.texts]
    assert any("thinner than the line" in n for n in notes) != drawn
    if drawn:  # the fill spans the band's width at every voltage inside the curve
        (fill,) = ax_i.collections
        xs, ys = fill.get_paths()[0].vertices.T
        assert xs.min() >= 0.0 and xs.max() <= 20.0  # nothing past the bounds' ends
        assert ys.max() - ys.min() >= 10.0 + 2 * half_width - 1e-9


def _cell_colour(fig, row, column):
    """The colour drawn at a cell of a one-module map (row and column from 1)."""
    mesh = fig.axes[0].collections[0]
    return np.array(mesh.to_rgba(mesh.get_array()[row - 1, column - 1]))


def _bars(fig):
    return {ax.get_ylabel(): ax.get_ylim() for ax in fig.axes[1:] if ax.get_ylabel()}


def test_the_demos_power_map_keeps_generation_and_dissipation_apart(demo):
    mod, _ = demo
    t = simulation.cell_table(mod)
    fig = plotting.plot_cells(mod, "P")
    bars = _bars(fig)
    # Two bars, each from zero, each labelled: no half of the scale borrows the other's steps.
    assert bars["power generated (W)"] == pytest.approx((0.0, t["P"].max()))
    assert bars["power dissipated (W)"] == pytest.approx((0.0, -t["P"].min()))
    hot = _cell_colour(fig, 6, 1)  # the 20 % cell, dissipating 54 W: the full red
    red, green, blue = hot[:3]
    assert red > 0.35 and green < 0.1 and blue < 0.1
    full = _cell_colour(fig, 1, 6)  # an unshaded cell of an unbypassed substring: the full blue
    bypassed = _cell_colour(fig, 1, 1)  # a cell of the bypassed substring, some 3 W
    zero = np.array(fig.axes[0].collections[0].to_rgba(0.0))
    assert full[2] > full[0] and bypassed[2] > bypassed[0]  # both blue
    assert np.abs(bypassed - zero).max() > 0.25 and np.abs(bypassed - full).max() > 0.25


def test_a_uniform_module_is_drawn_from_zero_not_centred_on_its_cells():
    mod = devices.module()
    simulation.set_operating_point_at_mpp(mod)
    fig = plotting.plot_cells(mod, "P")
    assert list(_bars(fig)) == ["power generated (W)"]
    assert _bars(fig)["power generated (W)"][0] == 0.0
    zero = np.array(fig.axes[0].collections[0].to_rgba(0.0))
    assert np.abs(_cell_colour(fig, 1, 1) - zero).max() > 0.5


def test_rows_columns_and_few_cells_names(tmp_path):
    mod = devices.module(
        cells_per_substring=4, substrings=2, irradiance=np.where(np.arange(8) == 2, 0.2, 1.0)
    )
    simulation.set_operating_point_at_mpp(mod)
    fig = plotting.plot_cells(mod, "P", tmp_path / "small.png")
    ax = fig.axes[0]
    rows, columns = (
        [t.get_text() for t in axis.get_yticklabels() or axis.get_xticklabels()]
        for axis in ax.child_axes
    )
    assert rows == ["1", "2"] and columns == ["1", "2", "3", "4"]
    names = {t.get_text() for t in ax.texts}
    assert names == {f"cell {s}.{c}" for s in (1, 2) for c in (1, 2, 3, 4)}
    big = devices.shaded_module_demo()
    simulation.set_operating_point_at_mpp(big)
    assert not plotting.plot_cells(big, "P").axes[0].texts  # 60 cells: numbers, not names


@pytest.mark.parametrize(("quantity", "low"), [("irradiance", 0.0), ("P_dissipated", 0.0)])
def test_amounts_start_at_zero(demo, quantity, low):
    fig = plotting.plot_cells(demo[0], quantity)
    (limits,) = _bars(fig).values()
    assert limits[0] == low


def _energy_run(days):
    """Hourly steps of ``days`` days: a sine of sun, a loss of 1 % in the morning."""
    from Orrelum.energy import EnergyStep, EnergyYield

    steps = []
    for k in range(24 * days):
        sun = max(0.0, np.sin(np.pi * (k % 24 - 6) / 12))
        P = 2000.0 * sun * (0.8 + 0.2 * np.cos(k / 120))
        loss = P * (0.01 if 8 <= k % 24 <= 10 else 0.001)
        hot = (("module 2/substring 1/cells/cell 1.4", 30.0 * sun),) if 8 <= k % 24 <= 10 else ()
        steps.append(
            EnergyStep(
                k,
                np.datetime64("2025-01-01T00:00") + np.timedelta64(k, "h"),
                1.0,
                P,
                300.0,
                P / 300.0,
                P + loss,
                loss,
                1,
                hot[0][0] if hot else "",
                hot[0][1] if hot else 0.0,
                hot,
                sun == 0.0,
            )  # fmt: skip
        )
    return EnergyYield(steps, 10.0)


@pytest.mark.parametrize(("days", "unit"), [(2, "(kW)"), (40, "(kWh)")])
def test_the_energy_picture_draws_amounts_from_zero_and_the_loss_in_the_same_unit(days, unit):
    from Orrelum.energy import plot_energy

    run = _energy_run(days)
    fig = plot_energy(run)
    energy_ax, loss_ax = fig.axes[:2]
    assert energy_ax.get_ylim()[0] == 0.0 and loss_ax.get_ylim()[0] == 0.0
    assert energy_ax.get_ylabel().endswith(unit) and loss_ax.get_ylabel().endswith(unit)
    assert "loss" in loss_ax.get_ylabel()
    # The loss has a panel of its own: no second scale laid over the energy.
    a, b = energy_ax.get_position(), loss_ax.get_position()
    assert b.y1 <= a.y0 and not any(ax.get_label() == "twinx" for ax in fig.axes)
    assert all(ax.get_position().y1 <= a.y0 or ax is energy_ax for ax in fig.axes)
    # The loss drawn is the steps' loss: per hour (kW) or summed per day (kWh).
    (fill,) = loss_ax.collections
    top = fill.get_paths()[0].vertices[:, 1].max()
    per_step = np.array([s.mismatch_loss_W for s in run.steps]) / 1000.0
    expected = per_step.max() if days == 2 else per_step.reshape(days, 24).sum(axis=1).max()
    assert top == pytest.approx(expected, rel=1e-9)
