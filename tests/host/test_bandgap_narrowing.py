"""Schenk's bandgap narrowing of silicon and the 300 K table the kernel loads."""

import numpy as np
import pytest

from Orrelum.utilities_silicon import (
    BANDGAP_TABLE_N_A,
    BANDGAP_TABLE_N_D,
    bandgap_narrowing_RT,
    make_bandgap_narrowing_table,
    schenk_bandgap_narrowing,
)

# Published 300 K values (meV): (N_A, delta_n, narrowing). Doping-only cases use delta_n = 0.
CHECK_VALUES = [
    (1e16, 0.0, 4.272),
    (1e18, 0.0, 31.52),
    (1e20, 0.0, 105.36),
    (1e15, 1e10, 1.402),
    (1e15, 1e15, 1.864),
    (1e15, 1e16, 4.124),
    (1e15, 1e17, 11.18),
    (1e15, 1e18, 29.47),
    (1e15, 1e19, 59.74),
    (1e15, 1e20, 113.2),
]
P_BASE_1E15 = [(dn, mev) for N_A, dn, mev in CHECK_VALUES if N_A == 1e15]


@pytest.mark.parametrize("N_A, delta_n, expected_meV", CHECK_VALUES)
def test_published_values(N_A, delta_n, expected_meV):
    result = schenk_bandgap_narrowing(delta_n, N_A=N_A)
    assert isinstance(result, float)
    assert result * 1e3 == pytest.approx(expected_meV, rel=5e-3)


def test_vectorised_evaluation_matches_published_values():
    N_A = np.array([c[0] for c in CHECK_VALUES])
    delta_n = np.array([c[1] for c in CHECK_VALUES])
    expected = np.array([c[2] for c in CHECK_VALUES]) * 1e-3
    result = schenk_bandgap_narrowing(delta_n, N_A=N_A)
    assert isinstance(result, np.ndarray) and result.shape == (len(CHECK_VALUES),)
    np.testing.assert_allclose(result, expected, rtol=5e-3)


def test_broadcasting_over_doping_and_injection():
    delta_n = np.logspace(12, 18, 4)
    N_A = np.array([[1e15], [1e16], [1e17]])
    grid = schenk_bandgap_narrowing(delta_n, N_A=N_A)
    assert grid.shape == (3, 4)
    for i in range(3):
        for j in range(4):
            assert grid[i, j] == schenk_bandgap_narrowing(float(delta_n[j]), N_A=float(N_A[i, 0]))


def test_flat_at_low_injection():
    low = schenk_bandgap_narrowing(np.array([1e10, 1e12, 1e13]), N_A=1e15)
    np.testing.assert_allclose(low, 1.402e-3, rtol=5e-3)


def test_doping_type_barely_matters():
    delta_n = np.logspace(10, 20, 101)
    p_type = schenk_bandgap_narrowing(delta_n, N_A=1e15)
    n_type = schenk_bandgap_narrowing(delta_n, N_D=1e15)
    assert np.max(np.abs(p_type - n_type)) < 0.01e-3
    high = delta_n[delta_n >= 3e16]
    diff = schenk_bandgap_narrowing(high, N_A=1e16) - schenk_bandgap_narrowing(high, N_A=1e15)
    assert np.all(diff > 0.0) and np.max(diff) < 1e-3


def test_compensated_base_keeps_ionic_part():
    # Equal donors and acceptors leave n0 = p0 = ni but still scatter the carriers.
    compensated = schenk_bandgap_narrowing(0.0, N_A=1e18, N_D=1e18)
    intrinsic = schenk_bandgap_narrowing(0.0)
    assert compensated > 10.0 * intrinsic
    assert compensated > schenk_bandgap_narrowing(0.0, N_A=1e18)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"delta_n": -1.0}, ValueError),
        ({"delta_n": np.array([1e15, np.nan])}, ValueError),
        ({"delta_n": np.inf}, ValueError),
        ({"delta_n": 1e15, "N_A": -1e15}, ValueError),
        ({"delta_n": 1e15, "N_D": -1.0}, ValueError),
        ({"delta_n": 1e15, "T_K": 0.0}, ValueError),
        ({"delta_n": 1e15, "T_K": np.array([300.0, 25.0])}, ValueError),  # °C given as kelvin
        ({"delta_n": 1e15, "ni": 0.0}, ValueError),
        ({"delta_n": np.ones(3), "N_A": np.ones(2)}, ValueError),
        ({"delta_n": "many"}, TypeError),
    ],
    ids=[
        "negative-dn",
        "nan-dn",
        "inf-dn",
        "negative-NA",
        "negative-ND",
        "zero-T",
        "celsius-T",
        "zero-ni",
        "shape",
        "text",
    ],
)
def test_invalid_arguments(kwargs, error):
    with pytest.raises(error):
        schenk_bandgap_narrowing(**kwargs)


# --- the table ------------------------------------------------------------------------------


def test_table_layout():
    table = bandgap_narrowing_RT
    assert isinstance(table, np.ndarray)
    assert table.dtype == np.float64 and table.ndim == 2 and table.shape[1] == 2
    assert table.flags.c_contiguous
    delta_n = table[:, 0]
    assert np.all(np.diff(delta_n) > 0.0)
    assert delta_n[0] == pytest.approx(1e10) and delta_n[-1] == pytest.approx(1e20)
    points_per_decade = (table.shape[0] - 1) / np.log10(delta_n[-1] / delta_n[0])
    assert 4.0 <= points_per_decade <= 6.0
    assert np.all(np.isfinite(table[:, 1]))


def test_table_is_positive_and_rises_with_injection():
    narrowing = bandgap_narrowing_RT[:, 1]
    assert np.all(narrowing > 0.0)
    assert np.all(np.diff(narrowing) >= 0.0)


@pytest.mark.parametrize("delta_n, expected_meV", P_BASE_1E15)
def test_table_holds_published_values_of_its_base(delta_n, expected_meV):
    # The table is documented as a p-type 1e15 cm^-3 base at 300 K; each decade is a table row.
    assert (BANDGAP_TABLE_N_A, BANDGAP_TABLE_N_D) == (1e15, 0.0)
    x, y = bandgap_narrowing_RT[:, 0], bandgap_narrowing_RT[:, 1]
    row = np.flatnonzero(np.isclose(x, delta_n, rtol=1e-12))
    assert row.size == 1
    assert y[row[0]] * 1e3 == pytest.approx(expected_meV, rel=5e-3)


def test_table_builder_custom_grid_and_validation():
    table = make_bandgap_narrowing_table([1e14, 1e16], N_A=1e16)
    assert table.shape == (2, 2)
    assert table[1, 1] == schenk_bandgap_narrowing(1e16, N_A=1e16)
    for bad in ([1e16, 1e14], [1e15, 1e15], [], [[1e15, 1e16]]):
        with pytest.raises(ValueError):
            make_bandgap_narrowing_table(bad)
