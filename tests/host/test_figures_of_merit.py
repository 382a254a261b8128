"""Figures of merit are read off the piecewise-linear curve, not picked from samples."""

import math

import numpy as np
import pytest

from Orrelum.analysis import current_at, figures_of_merit, voltage_at

VT = 0.0256926


def _diode_cell(V):
    return 1e-13 * 100 * np.expm1(V / VT) - 0.04 * 100


def _reference():
    """Dense bisection on the closed form: the exact figures of the diode cell."""
    Isc = 4.0 - 1e-11 * 0  # I(0) = -IL exactly
    Voc = VT * math.log1p(0.04 / 1e-13)
    Vd = np.linspace(0, Voc, 400001)
    P = -Vd * _diode_cell(Vd)
    k = int(np.argmax(P))
    return Isc, Voc, P[k], Vd[k]


@pytest.mark.parametrize("n_points", [40, 400])
def test_figures_of_merit_of_a_sampled_diode_cell(n_points):
    V = np.linspace(-0.1, 0.72, n_points)
    fom = figures_of_merit(V, _diode_cell(V))
    Isc, Voc, Pmp, Vmp = _reference()
    assert fom.Isc == pytest.approx(Isc, rel=1e-12)
    # Linear interpolation of a convex curve: errors shrink with the square of the spacing.
    tol = 3.0 * ((0.82 / n_points) / VT) ** 2
    assert fom.Voc == pytest.approx(Voc, rel=tol)
    assert fom.Pmp == pytest.approx(Pmp, rel=tol)
    assert fom.Vmp == pytest.approx(Vmp, rel=10 * tol)
    assert fom.FF == pytest.approx(fom.Pmp / (fom.Voc * fom.Isc))
    assert fom.Imp * fom.Vmp == pytest.approx(fom.Pmp)


def test_maximum_power_lies_between_samples():
    # Three samples of a straight line I = V - 1: the true maximum (V = 0.5)
    # is not a sample, and picking samples would report 0.
    V = np.array([0.0, 1.0, 2.0])
    fom = figures_of_merit(V, V - 1.0)
    assert (fom.Vmp, fom.Pmp, fom.Voc, fom.Isc) == pytest.approx((0.5, 0.25, 1.0, 1.0))


def test_repeated_voltages_and_extension():
    V = np.array([-1.0, 0.0, 0.0, 1.0])
    I = np.array([-2.0, -1.5, -1.0, 1.0])
    assert current_at(V, I, 0.0) == -1.0  # last sample at a repeated voltage
    assert current_at(V, I, 2.0) == pytest.approx(3.0)  # end segment extended
    assert voltage_at(V, I, 0.0) == pytest.approx(0.5)


@pytest.mark.parametrize(
    "V, I, words",
    [
        ([0.0, 1.0], [1.0, 2.0], "generates no power"),
        ([0.0, 1.0], [-1.0, -0.5], "ends before its open-circuit point"),
        ([1.0, 0.0], [-1.0, 1.0], "ascending"),
        ([0.0, np.nan], [-1.0, 1.0], "non-finite"),
        ([0.0], [-1.0], "at least two points"),
    ],
)
def test_curves_without_figures_are_rejected(V, I, words):
    with pytest.raises(ValueError, match=words):
        figures_of_merit(np.array(V), np.array(I))
