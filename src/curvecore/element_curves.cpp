// Element curve builders: the tables of the closed-form elements and the
// voltage grid that the diodes and the intrinsic-silicon diode share.
//
// The grid puts five fixed points on the side of the shift away from the
// diode's conduction (two inside the laws' cut-off, two just outside it, one at
// the shift) and N logarithmically spaced points over the span on the other
// side, crowded towards the high-current end where the exponential is
// steepest. N follows from a density D = budget / 0.2 * max_I, so the budget is
// the number of points at the reference current 0.2.
#include <climits>
#include <cmath>

#include "curvecore.h"
#include "internal.h"

namespace {

constexpr int kFixedPoints = 5;
constexpr double kDefaultSpan = 10.0;  // volts, when the law gives no span

// N = floor(D), with every density that yields no usable count mapped to 0:
// below 1 (negative included), not-a-number, infinite, or so large that N + 5
// would not fit an int. floor() of such values never reaches the conversion.
int log_point_count(double D) {
  constexpr double kLargestCount = static_cast<double>(INT_MAX - kFixedPoints);
  if (!(D >= 1.0)) return 0;
  if (!(D < kLargestCount + 1.0)) return 0;
  return static_cast<int>(std::floor(D));
}

// The job vector stores the base type as a double; truncation to an integer
// makes every value in (-1, 1) p-type and everything else (NaN too) n-type.
int base_type_from_param(double value) {
  return (value > -1.0 && value < 1.0) ? 0 : 1;
}

// Voltage at which the intrinsic-silicon current reaches max_I (within 10 %),
// found by Newton-like steps on ln(I), which grows about as V / VT.
double intrinsic_Si_span(const double *p, double max_I, double *delta_n, double *BGN, double *pn) {
  const double base_doping = p[0];
  const double VT = p[2];
  const double base_thickness = p[3];
  const double ni = p[5];
  const int base_type_number = base_type_from_param(p[6]);
  if (!(base_thickness > 0.0)) return kDefaultSpan;

  double Voc = 0.7;
  for (int iteration = 0; iteration < 10; ++iteration) {
    double I = 0.0;
    calc_intrinsic_Si_I(&Voc, 1, ni, VT, base_doping, base_type_number, base_thickness, 1.0, &I,
                        false, delta_n, BGN, pn);
    if (max_I <= I && I <= 1.1 * max_I) break;
    // A current that is zero (no charge loaded, ni = 0), negative or not
    // finite gives no direction: a step would make the span infinite or NaN.
    // The last voltage evaluated stands.
    if (!(I > 0.0) || !std::isfinite(I)) break;
    Voc += VT * std::log(max_I / I);
  }
  return Voc;
}

}  // namespace

namespace curvecore {

long long diode_grid_points(int max_num_points, double max_I) {
  const double D =
      max_num_points > 0 ? (static_cast<double>(max_num_points) / 0.2) * max_I : 500.0 * max_I;
  return static_cast<long long>(log_point_count(D)) + kFixedPoints;
}

}  // namespace curvecore

extern "C" {

CURVECORE_API void build_current_source_iv(const double *circuit_element_parameters, double *out_V,
                                           double *out_I, int *out_len) {
  if (out_len == nullptr) return;
  if (circuit_element_parameters == nullptr || out_V == nullptr || out_I == nullptr) {
    *out_len = 0;
    return;
  }
  const double IL = circuit_element_parameters[0];
  out_V[0] = 0.0;
  out_I[0] = -IL;
  *out_len = 1;
}

CURVECORE_API void build_resistor_iv(const double *circuit_element_parameters, double *out_V,
                                     double *out_I, int *out_len) {
  if (out_len == nullptr) return;
  if (circuit_element_parameters == nullptr || out_V == nullptr || out_I == nullptr) {
    *out_len = 0;
    return;
  }
  const double cond = circuit_element_parameters[0];
  // Keep the stored segment within 1 mV and 1 mA; the extrapolation slopes
  // carry the rest of the line.
  const double h = cond > 1.0 ? 0.001 / cond : 0.001;
  out_V[0] = -h;
  out_V[1] = h;
  out_I[0] = cond * (-h);
  out_I[1] = cond * h;
  *out_len = 2;
}

CURVECORE_API int get_V_range(const double *circuit_element_parameters, int max_num_points,
                              bool intrinsic_Si_calc, bool is_reverse_diode, double *out_V,
                              double *delta_n, double *BGN, double *pn) {
  if (circuit_element_parameters == nullptr || out_V == nullptr) return 0;
  const double *p = circuit_element_parameters;
  const double VT = p[2];
  const double max_I = p[4];

  const double D =
      max_num_points > 0 ? (static_cast<double>(max_num_points) / 0.2) * max_I : 500.0 * max_I;
  const int N = log_point_count(D);
  // The intrinsic diode's slot [3] is the base thickness: its grid is unshifted.
  const double V_shift = intrinsic_Si_calc ? 0.0 : p[3];

  // Only logarithmic points beyond the first depend on the span; the first
  // sits on the shift. Skipping the search otherwise also spares the silicon
  // law's evaluations for grids without a span.
  double Voc = kDefaultSpan;
  if (N >= 2) {
    if (intrinsic_Si_calc) {
      Voc = intrinsic_Si_span(p, max_I, delta_n, BGN, pn);
    } else {
      const double I0 = p[0];
      const double n = p[1];
      if (I0 > 0.0) Voc = n * VT * std::log(max_I / I0);
    }
  }

  // Logarithmic spacing needs ln(D - 1) > 0, i.e. D > 2. For 1 <= D <= 2 that
  // logarithm is zero or negative (a NaN and an infinity at D = 2), so the
  // section is spread evenly over the span instead: finite and ascending.
  const double L = std::log(D - 1.0);
  const bool log_spacing = L > 0.0 && std::isfinite(L);
  const double even_step = N > 1 ? 1.0 / static_cast<double>(N - 1) : 0.0;

  if (!is_reverse_diode) {
    out_V[0] = V_shift - 11.0;
    out_V[1] = V_shift - 10.1;
    out_V[2] = V_shift - 1.1;
    out_V[3] = V_shift - 1.0;
    out_V[4] = V_shift;
    if (N >= 1) out_V[5] = V_shift;  // ln(1) = 0: the first point is the anchor
    if (log_spacing) {
      for (int k = 2; k <= N; ++k) out_V[4 + k] = V_shift + (std::log(k) / L) * Voc;
    } else {
      for (int k = 2; k <= N; ++k) out_V[4 + k] = V_shift + ((k - 1) * even_step) * Voc;
    }
  } else {
    if (N >= 1) out_V[N - 1] = -V_shift;
    if (log_spacing) {
      for (int k = 2; k <= N; ++k) out_V[N - k] = -V_shift - (std::log(k) / L) * Voc;
    } else {
      for (int k = 2; k <= N; ++k) out_V[N - k] = -V_shift - ((k - 1) * even_step) * Voc;
    }
    out_V[N] = -V_shift;
    out_V[N + 1] = 1.0 - V_shift;
    out_V[N + 2] = 1.1 - V_shift;
    out_V[N + 3] = 10.1 - V_shift;
    out_V[N + 4] = 11.0 - V_shift;
  }
  return N + kFixedPoints;
}

CURVECORE_API void build_diode_iv(const double *circuit_element_parameters, int max_num_points,
                                  double *out_V, double *out_I, int *out_len,
                                  bool is_reverse_diode) {
  if (out_len == nullptr) return;
  if (circuit_element_parameters == nullptr || out_V == nullptr || out_I == nullptr) {
    *out_len = 0;
    return;
  }
  const double I0 = circuit_element_parameters[0];
  const double n = circuit_element_parameters[1];
  const double VT = circuit_element_parameters[2];
  const double V_shift = circuit_element_parameters[3];
  const int size = get_V_range(circuit_element_parameters, max_num_points, false, is_reverse_diode,
                               out_V, nullptr, nullptr, nullptr);
  if (is_reverse_diode) {
    for (int i = 0; i < size; ++i)
      out_I[i] = curvecore::calc_reverse_diode_I(I0, n, VT, V_shift, out_V[i]);
  } else {
    for (int i = 0; i < size; ++i)
      out_I[i] = curvecore::calc_forward_diode_I(I0, n, VT, V_shift, out_V[i]);
  }
  *out_len = size;
}

}  // extern "C"
