// Intrinsic recombination of a silicon base: Auger recombination with Coulomb
// enhancement plus radiative recombination, in the parametrisation of Richter
// et al., Phys. Rev. B 86, 165202 (2012), relative radiative coefficient 1.
// The current is q * W * U with U the recombination rate at the injection
// level that the voltage sets; the effective intrinsic density carries the
// bandgap narrowing looked up at that injection level.
//
// Units: cm^-3 for densities, cm for the thickness, V for voltages.
#include <cmath>
#include <vector>

#include "curvecore.h"
#include "internal.h"

namespace {

// Everything of the law that does not depend on the voltage.
struct BaseState {
  double N;       // base doping
  double ni2;     // ni^2
  double termAB;  // Auger coefficient of the equilibrium carriers, cm^3/s
  double scale;   // q * W * area
};

BaseState base_state(double ni, double base_doping, int base_type_number, double base_thickness,
                     double area) {
  const double N = base_doping;
  const double ni2 = ni * ni;
  const double root = std::sqrt(N * N + 4.0 * ni2);
  // n0 * p0 = ni^2; the majority density exceeds the minority one by N.
  const double minority = (root - N) / 2.0;
  const double majority = (root + N) / 2.0;
  const double n0 = base_type_number == 0 ? minority : majority;
  const double p0 = base_type_number == 0 ? majority : minority;
  // Coulomb enhancement of eeh and ehh Auger processes.
  const double geeh = 1.0 + 13.0 * (1.0 - std::tanh(std::pow(n0 / 3.3e17, 0.66)));
  const double gehh = 1.0 + 7.5 * (1.0 - std::tanh(std::pow(p0 / 7e17, 0.63)));
  const double termA = 2.5e-31 * geeh * n0;
  const double termB = 8.5e-32 * gehh * p0;
  return BaseState{N, ni2, termA + termB, curvecore::global_q() * base_thickness * area};
}

// Excess carrier density: the positive root of dn^2 + N dn = ni^2 exp(V/VT).
inline double excess_density(const BaseState &s, double expv) {
  return (std::sqrt(s.N * s.N + 4.0 * s.ni2 * expv) - s.N) / 2.0;
}

// Current from the np product, the excess density and the narrowing.
inline double recombination_current(const BaseState &s, double ni, double VT, double pn,
                                    double delta_n, double BGN) {
  const double ni_eff = ni * std::exp(BGN / (2.0 * VT));
  const double termC = 3e-29 * std::pow(delta_n, 0.92);  // ambipolar Auger
  const double coeff = termC + s.termAB + 4.73e-15;      // + radiative (low injection)
  const double U = coeff * (pn - ni_eff * ni_eff);
  return U * s.scale;
}

// Narrowing at the ascending excess densities dn[0..m-1]: straight line inside
// the table, constant beyond its ends; zero when no table is loaded.
void lookup_narrowing(const double *dn, int m, double *BGN) {
  const std::vector<double> &x = curvecore::bandgap_table_x();
  const std::vector<double> &y = curvecore::bandgap_table_y();
  if (x.empty()) {
    for (int k = 0; k < m; ++k) BGN[k] = 0.0;
    return;
  }
  interp_monotonic_inc(x.data(), y.data(), static_cast<int>(x.size()), dn, m, BGN, false,
                       CURVECORE_INTERP_LINEAR, 0.0, 0.0);
}

}  // namespace

extern "C" {

CURVECORE_API void calc_intrinsic_Si_I(const double *V, int n_V, double ni, double VT,
                                       double base_doping, int base_type_number,
                                       double base_thickness, double area, double *out_I,
                                       bool additive, double *delta_n, double *BGN, double *pn) {
  if (V == nullptr || out_I == nullptr || n_V <= 0) return;
  const BaseState s = base_state(ni, base_doping, base_type_number, base_thickness, area);

  // One point, or a caller without scratch: local values, one lookup each.
  if (n_V == 1 || delta_n == nullptr || BGN == nullptr || pn == nullptr) {
    for (int k = 0; k < n_V; ++k) {
      const double expv = std::exp(V[k] / VT);
      const double pn_k = s.ni2 * expv;
      const double delta_n_k = excess_density(s, expv);
      double BGN_k = 0.0;
      lookup_narrowing(&delta_n_k, 1, &BGN_k);
      const double current = recombination_current(s, ni, VT, pn_k, delta_n_k, BGN_k);
      out_I[k] = (additive ? out_I[k] : 0.0) + current;
    }
    return;
  }

  // Three sweeps, so that the narrowing of all points comes from one pass
  // through the table (the excess densities ascend with V).
  for (int k = 0; k < n_V; ++k) {
    const double expv = std::exp(V[k] / VT);
    pn[k] = s.ni2 * expv;
    delta_n[k] = excess_density(s, expv);
  }
  lookup_narrowing(delta_n, n_V, BGN);
  for (int k = 0; k < n_V; ++k) {
    const double current = recombination_current(s, ni, VT, pn[k], delta_n[k], BGN[k]);
    out_I[k] = (additive ? out_I[k] : 0.0) + current;
  }
}

CURVECORE_API void build_Si_intrinsic_diode_iv(const double *circuit_element_parameters,
                                               int max_num_points, double *out_V, double *out_I,
                                               int *out_len, double *delta_n, double *BGN,
                                               double *pn) {
  if (out_len == nullptr) return;
  if (circuit_element_parameters == nullptr || out_V == nullptr || out_I == nullptr) {
    *out_len = 0;
    return;
  }
  const double *p = circuit_element_parameters;
  const int size = get_V_range(p, max_num_points, true, false, out_V, delta_n, BGN, pn);
  const double ni = p[5];
  // Truncation of the stored base type: (-1, 1) is p-type, all else n-type.
  const int base_type_number = (p[6] > -1.0 && p[6] < 1.0) ? 0 : 1;
  const double base_doping = p[0];
  const double base_thickness = p[3];
  const double VT = p[2];
  calc_intrinsic_Si_I(out_V, size, ni, VT, base_doping, base_type_number, base_thickness, 1.0,
                      out_I, false, delta_n, BGN, pn);
  *out_len = size;
}

}  // extern "C"
