// Monotonic interpolation of an ascending table at ascending queries.
//
// One forward sweep: the queries at or beyond the table's ends are taken by
// straight-line extensions first, then the interior queries are located by an
// interval index that only moves forward, so a call costs O(n + m) and
// allocates nothing. Four rules share the frame:
//   0  straight line between the nodes;
//   1  cubic Hermite with averaged node slopes, clamped to the interval's
//      ordinates and forced non-decreasing from query to query;
//   2  upper bound: the chord for data that bend upwards, the lower of the two
//      neighbouring segments' lines for data that bend downwards;
//   3  lower bound: the mirror image of 2.
// Methods 2 and 3 bracket the curve between its nodes; the diagnostics run the
// IV pass once with each to get an uncertainty band.
//
// In additive mode every result is added onto what yq already holds, so the
// combinations can sum their children's contributions without a temporary.
//
// Non-finite slopes (repeated abscissae, overflow, non-finite ordinates) never
// turn into a not-a-number result by themselves: an interval whose own slope
// is not finite becomes a step, a neighbour slope that is not finite is
// replaced by the interval's own, and an extension whose slope is not finite
// holds the end value.
#include <algorithm>
#include <cmath>
#include <limits>

#include "curvecore.h"
#include "internal.h"

namespace {

inline double segment_slope(const double *x, const double *y, int k) {
  return (y[k + 1] - y[k]) / (x[k + 1] - x[k]);
}

// min(max(v, lo), hi) that lets a not-a-number v through unchanged.
inline double clamp_nan_through(double v, double lo, double hi) {
  return std::min(std::max(v, lo), hi);
}

template <bool Additive>
inline void store(double *yq, int j, double v) {
  if (Additive) {
    yq[j] += v;
  } else {
    yq[j] = v;
  }
}

// The interior sweep over queries jL..jR, which all lie in (x[0], x[n-1]).
// Method is 0..3 here; callers map other values to 0.
template <int Method, bool Additive>
void interior_sweep(const double *x, const double *y, int n, const double *xq, double *yq, int jL,
                    int jR, double extrapolation_left_slope, double extrapolation_right_slope) {
  int i = 0;
  int prev_i = -1;
  int this_slope_i = -1;   // interval whose raw slope `slope` holds
  int right_slope_i = -1;  // interval whose raw slope `raw_right_slope` holds
  // No interval has been visited yet, so there is no slope to hand on to the
  // left neighbour of the first one: interval 0 takes the left extension slope.
  double slope = std::numeric_limits<double>::quiet_NaN();
  double left_slope = 0.0;
  double right_slope = 0.0;
  // The neighbour's slope as computed, before the non-finite fallback: that is
  // what the next interval inherits as its own slope, so a result never
  // depends on which other queries the call happens to contain.
  double raw_right_slope = 0.0;

  for (int j = jL; j <= jR; ++j) {
    const double xj = xq[j];
    // The query lies in (x[i], x[i+1]]: a node belongs to the interval on its
    // left, and a zero-width interval is never selected.
    while (i + 1 < n - 1 && xj > x[i + 1]) ++i;

    if (i > prev_i) {
      if (Method > 0) {
        if (this_slope_i >= 0 && i - 1 == this_slope_i && std::isfinite(slope)) {
          left_slope = slope;
        } else if (i > 0) {
          left_slope = segment_slope(x, y, i - 1);
        } else {
          left_slope = extrapolation_left_slope;
        }
        if (i == right_slope_i && std::isfinite(raw_right_slope)) {
          slope = raw_right_slope;
        } else {
          slope = segment_slope(x, y, i);
        }
        raw_right_slope = (i < n - 2) ? segment_slope(x, y, i + 1) : extrapolation_right_slope;
        right_slope = raw_right_slope;
        this_slope_i = i;
        right_slope_i = i + 1;
        if (!std::isfinite(left_slope)) left_slope = slope;
        if (!std::isfinite(right_slope)) right_slope = slope;
      } else {
        slope = segment_slope(x, y, i);
      }
      prev_i = i;
    }

    const double dl = xj - x[i];
    const double dr = xj - x[i + 1];  // <= 0 inside the interval

    if (!std::isfinite(slope)) {
      store<Additive>(yq, j, Method == 2 ? y[i + 1] : y[i]);
      continue;
    }

    if (Method == 1) {
      const double h = x[i + 1] - x[i];
      const double gL = 0.5 * (left_slope + slope);
      const double gR = 0.5 * (slope + right_slope);
      // Two quadratics through both nodes, one with the node slope at each end;
      // blended by distance they form the cubic Hermite interpolant.
      const double QL = y[i] + gL * dl + ((slope - gL) / h) * dl * dl;
      const double QR = y[i + 1] + gR * dr + ((right_slope - gR) / h) * dr * dr;
      double v = (QR * dl - QL * dr) / h;
      v = clamp_nan_through(v, y[i], y[i + 1]);
      store<Additive>(yq, j, v);
      if (j > 0 && (!std::isfinite(yq[j]) || yq[j - 1] > yq[j])) yq[j] = yq[j - 1];
    } else if (Method == 2 || Method == 3) {
      const double Ym = y[i] + slope * dl;
      const double YL = y[i] + left_slope * dl;
      const double YR = y[i + 1] + right_slope * dr;
      const bool steeper_than_neighbours = slope > left_slope && slope > right_slope;
      double v;
      if (Method == 2) {
        v = YR;
        if (!steeper_than_neighbours) v = std::min(v, YL);
        v = std::max(v, Ym);
      } else {
        v = steeper_than_neighbours ? std::min(YL, Ym) : std::min(std::max(YR, YL), Ym);
      }
      v = clamp_nan_through(v, y[i], y[i + 1]);
      store<Additive>(yq, j, v);
    } else {
      store<Additive>(yq, j, y[i] + slope * dl);
    }
  }
}

template <bool Additive>
void interior_dispatch(int method, const double *x, const double *y, int n, const double *xq,
                       double *yq, int jL, int jR, double left, double right) {
  switch (method) {
    case CURVECORE_INTERP_SMOOTH:
      interior_sweep<1, Additive>(x, y, n, xq, yq, jL, jR, left, right);
      break;
    case CURVECORE_INTERP_UPPER:
      interior_sweep<2, Additive>(x, y, n, xq, yq, jL, jR, left, right);
      break;
    case CURVECORE_INTERP_LOWER:
      interior_sweep<3, Additive>(x, y, n, xq, yq, jL, jR, left, right);
      break;
    default:
      interior_sweep<0, Additive>(x, y, n, xq, yq, jL, jR, left, right);
      break;
  }
}

template <bool Additive>
void interpolate(const double *x, const double *y, int n, const double *xq, int m, double *yq,
                 int method, double extrapolation_left_slope, double extrapolation_right_slope) {
  if (n == 1) {
    for (int j = 0; j < m; ++j) store<Additive>(yq, j, y[0]);
    return;
  }

  if (n == 2) {
    // One line through both points and beyond; a vertical pair is a step
    // whose riser sits at the pair's abscissa.
    const double s = (y[1] - y[0]) / (x[1] - x[0]);
    if (std::isfinite(s)) {
      for (int j = 0; j < m; ++j) store<Additive>(yq, j, y[0] + s * (xq[j] - x[0]));
    } else {
      for (int j = 0; j < m; ++j) {
        store<Additive>(yq, j, (xq[j] > x[0] && xq[j] >= x[1]) ? y[1] : y[0]);
      }
    }
    return;
  }

  int jL = 0;
  if (xq[0] <= x[0]) {
    double sL = extrapolation_left_slope;
    if (sL < 0.0) sL = segment_slope(x, y, 0);
    if (!std::isfinite(sL)) sL = 0.0;
    for (; jL < m && xq[jL] <= x[0]; ++jL) store<Additive>(yq, jL, y[0] + sL * (xq[jL] - x[0]));
  }

  int jR = m - 1;
  if (xq[m - 1] >= x[n - 1]) {
    double sR = extrapolation_right_slope;
    if (sR < 0.0) sR = segment_slope(x, y, n - 2);
    if (!std::isfinite(sR)) sR = 0.0;
    for (; jR >= jL && xq[jR] >= x[n - 1]; --jR) {
      store<Additive>(yq, jR, y[n - 1] + sR * (xq[jR] - x[n - 1]));
    }
  }

  if (jL <= jR) {
    interior_dispatch<Additive>(method, x, y, n, xq, yq, jL, jR, extrapolation_left_slope,
                                extrapolation_right_slope);
  }
}

}  // namespace

extern "C" {

CURVECORE_API void interp_monotonic_inc(const double *x, const double *y, int n, const double *xq,
                                        int m, double *yq, bool additive, int method,
                                        double extrapolation_left_slope,
                                        double extrapolation_right_slope) {
  if (x == nullptr || y == nullptr || xq == nullptr || yq == nullptr || n <= 0 || m <= 0) return;
  if (additive) {
    interpolate<true>(x, y, n, xq, m, yq, method, extrapolation_left_slope,
                      extrapolation_right_slope);
  } else {
    interpolate<false>(x, y, n, xq, m, yq, method, extrapolation_left_slope,
                       extrapolation_right_slope);
  }
}

}  // extern "C"
