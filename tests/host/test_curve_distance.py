"""The point-to-curve distance that the SPICE comparison relies on."""

import math

import numpy as np
import pytest
from curve_distance import distance_to_curve

# An L-shaped curve: (0, 0) -> (1, 0) -> (1, 2), with a repeated vertex.
CX = np.array([0.0, 1.0, 1.0, 1.0])
CY = np.array([0.0, 0.0, 0.0, 2.0])


@pytest.mark.parametrize(
    "point, expected",
    [
        ((0.5, 0.0), 0.0),  # on a segment
        ((1.0, 2.0), 0.0),  # on the last vertex
        ((0.5, 0.3), 0.3),  # above the first segment
        ((1.4, 1.0), 0.4),  # beside the vertical segment
        ((0.5, 1.0), 0.5),  # inside the corner: nearer the vertical segment
        ((-3.0, -4.0), 5.0),  # beyond the first end: to the end point, not the extended line
        ((1.0, 3.0), 1.0),  # beyond the last end
        ((2.0, -1.0), math.sqrt(2.0)),  # diagonal from the corner
    ],
)
def test_distance_to_polyline(point, expected):
    d = distance_to_curve(np.array([point[0]]), np.array([point[1]]), CX, CY)
    assert d[0] == pytest.approx(expected, abs=1e-15)


def test_many_points_in_chunks_equal_one_by_one():
    rng = np.random.default_rng(3)
    px, py = rng.uniform(-1, 3, 1000), rng.uniform(-1, 3, 1000)
    whole = distance_to_curve(px, py, CX, CY, chunk=7)
    single = [
        distance_to_curve(px[k : k + 1], py[k : k + 1], CX, CY)[0] for k in range(0, 1000, 97)
    ]
    np.testing.assert_array_equal(whole[::97], single)


def test_single_point_curve():
    assert (
        distance_to_curve(np.array([3.0]), np.array([4.0]), np.array([0.0]), np.array([0.0]))[0]
        == 5.0
    )
