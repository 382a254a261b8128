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
    (line,) = [ln for ln in ax.get_lines() if to_rgba(ln.get_color()) == to_rgba(color) and len(ln.get_xdata()) > 2]
    return np.asarray(line.get_xdata()), np.asarray(line.get_ydata())


def _marks(ax, marker):
    return [(float(ln.get_xdata()[0]), float(ln.get_ydata()[0])) for ln in ax.get_lines() if ln.get_marker() == marker]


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
        curve, fom, title="demo", operating_point=(mod.V, mod.I), conditions=plotting.conditions_of(mod)
    )
    ax_i, ax_p = fig.axes
    (op_i,), (op_p,) = _marks(ax_i, "s"), _marks(ax_p, "s")
    assert op_i == pytest.approx((30.0, -mod.I)) and op_p == pytest.approx((30.0, -30.0 * mod.I))
    assert ax_i.get_title() == "demo\n200 ... 1000 W/m², 25 °C"
    simulation.set_operating_point_at_mpp(mod)


def test_conditions_of_uniform_and_of_trees_without_cells():
    assert plotting.conditions_of(devices.module(irradiance=0.8, temperature_C=45.0)) == "800 W/m², 45 °C"
    assert plotting.conditions_of(devices.bypass_diode(10.0)) == ""


@pytest.mark.parametrize(("half_width", "drawn"), [(0.5, True), (1e-4, False)])
def test_a_band_is_drawn_visibly_or_said_in_words(half_width, drawn):
    fom = figures_of_merit(SPARSE.V, SPARSE.I)
    band = UncertaintyBand(
        upper=IVCurve(SPARSE.V, SPARSE.I - half_width), lower=IVCurve(SPARSE.V, SPARSE.I + half_width)
    )
    fig = plotting.iv_figure(SPARSE, fom, band=band)
    ax_i = fig.axes[0]
    labels = [t.get_text() for t in ax_i.get_legend().get_texts()]
    assert ("uncertainty band" in labels) == drawn
    notes = [t.get_text() for t in ax_i.texts]
    assert any("thinner than the line" in n for n in notes) != drawn
    if drawn:  # the fill spans the band's width at every voltage inside the curve
        (fill,) = ax_i.collections
        ys = fill.get_paths()[0].vertices[:, 1]
        assert ys.max() - ys.min() >= 10.0 + 2 * half_width - 1e-9
