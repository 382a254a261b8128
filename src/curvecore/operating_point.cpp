// Operating-point lookup: one query per job, one result per job.
//
// Once the top-down pass fixes one coordinate of a component's operating
// point, the other is read off the component. Diodes and intrinsic-silicon
// diodes evaluate their own current law at the query voltage, which is exact
// where the sampled table is only piecewise linear. A cell element's law holds
// R_s, so its current at a terminal voltage is implicit: it is read from its
// table, whose samples are exact, as its group of elements would read its
// own. Everything else (and any
// job the caller marks -1, such as a voltage looked up from a current)
// interpolates its table linearly and continues the end segments beyond it,
// whatever the curve's extrapolation metadata say.
//
// Jobs share nothing but read-only inputs, so a large batch with `parallel`
// set is split over the thread team; each result is the same whichever thread
// computes it.
#include <algorithm>
#include <cmath>

#include "curvecore.h"
#include "internal.h"

namespace {

// Straight line from node (x0, y0) with slope s. A slope that is not finite
// (a vertical segment) holds the node's value instead of producing inf * 0.
inline double line_from(double x0, double y0, double s, double q) {
  return std::isfinite(s) ? y0 + s * (q - x0) : y0;
}

double table_lookup(const double *x, const double *y, int n, double q) {
  if (n == 1) return y[0];
  if (n == 2 || q <= x[0]) {
    const double s = (y[1] - y[0]) / (x[1] - x[0]);
    if (!std::isfinite(s) && n == 2 && q > x[0] && q >= x[1]) return y[1];
    return line_from(x[0], y[0], s, q);
  }
  if (q >= x[n - 1]) {
    const double s = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    return line_from(x[n - 1], y[n - 1], s, q);
  }
  // Keeps x[low] <= q < x[high]: settles on the rightmost node at or below q,
  // so a repeated abscissa never selects a zero-width interval.
  int low = 0;
  int high = n - 1;
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    if (q >= x[mid]) {
      low = mid;
    } else {
      high = mid;
    }
  }
  const double s = (y[low + 1] - y[low]) / (x[low + 1] - x[low]);
  return line_from(x[low], y[low], s, q);
}

// The parameter vector stores the base type as a double; any value that
// truncates to nonzero means an n-type base. Clamped so that the conversion
// is defined for every double (not-a-number counts as p-type).
inline int base_type_from(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// A lookup costs tens of nanoseconds; waking a team costs microseconds. Below
// this many jobs per thread the calling thread alone is faster.
constexpr int kMinJobsPerThread = 8192;

}  // namespace

extern "C" {

CURVECORE_API void interp_monotonic_inc_scalar(const double **xs, const double **ys, const int *ns,
                                               const double *xqs, double **yqs, int n_jobs,
                                               int parallel, const double (*element_params)[8],
                                               const int *circuit_type_number) {
  if (xs == nullptr || ys == nullptr || ns == nullptr || xqs == nullptr || yqs == nullptr ||
      n_jobs <= 0) {
    return;
  }

  int num_threads =
      parallel != 0 ? std::clamp(n_jobs / kMinJobsPerThread, 1, curvecore::max_threads()) : 1;
  if (num_threads > 1 && !curvecore::thread_team_available()) num_threads = 1;
#ifdef _OPENMP
#pragma omp parallel for num_threads(num_threads) schedule(static) if (num_threads > 1)
#endif
  for (int i = 0; i < n_jobs; ++i) {
    const double *x = xs[i];
    const double *y = ys[i];
    const int n = ns[i];
    double *out = yqs[i];
    // The table check comes first even for the element laws, which never
    // read the table: a job without a curve gets no result.
    if (x == nullptr || y == nullptr || out == nullptr || n <= 0) continue;

    const double q = xqs[i];
    const int t = (circuit_type_number != nullptr) ? circuit_type_number[i] : -1;
    const bool is_element_law = t == CURVECORE_FORWARD_DIODE || t == CURVECORE_REVERSE_DIODE ||
                                t == CURVECORE_INTRINSIC_SI_DIODE;
    if (is_element_law) {
      if (element_params == nullptr) continue;  // no parameters, no law to evaluate
      const double *row = element_params[i];
      if (t == CURVECORE_FORWARD_DIODE) {
        *out = curvecore::calc_forward_diode_I(row[0], row[1], row[2], row[3], q);
      } else if (t == CURVECORE_REVERSE_DIODE) {
        *out = curvecore::calc_reverse_diode_I(row[0], row[1], row[2], row[3], q);
      } else {
        // Single-point form of the silicon law: no scratch arrays needed.
        calc_intrinsic_Si_I(&q, 1, row[5], row[2], row[0], base_type_from(row[6]), row[3], 1.0, out,
                            false, nullptr, nullptr, nullptr);
      }
      continue;
    }
    *out = table_lookup(x, y, n, q);
  }
}

}  // extern "C"
