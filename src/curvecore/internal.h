// Kernel-internal helpers shared by several translation units. Not exported.
#ifndef ORRELUM_CURVECORE_INTERNAL_H
#define ORRELUM_CURVECORE_INTERNAL_H

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "curvecore.h"

namespace curvecore {

// Forward diode law. The cut-off 10 V below the shift is in volts of
// V - V_shift, not in units of n*VT: below it the current is exactly 0. So is
// the current of an absent diode (I0 = 0) at every voltage, also where the
// exponential overflows.
inline double calc_forward_diode_I(double I0, double n, double VT, double V_shift, double V) {
  const double x = V - V_shift;
  if (x < -10.0 || I0 == 0.0) return 0.0;
  return I0 * (std::exp(x / (n * VT)) - 1.0);
}

// Reverse (breakdown) diode law, no "-1" term: negative wherever it is not cut off.
inline double calc_reverse_diode_I(double I0, double n, double VT, double V_shift, double V) {
  const double x = -V - V_shift;
  if (x < -10.0 || I0 == 0.0) return 0.0;
  return -I0 * std::exp(x / (n * VT));
}

// Points that get_V_range writes for a diode grid with this budget and max_I:
// N + 5 with N = floor(D) (0 where D gives no usable count).
long long diode_grid_points(int max_num_points, double max_I);

// Extra junction voltages of a cell element in a refinement pass: `count`
// evenly spaced over V_junction ± half_width (V).
struct CellRefinement {
  double V_junction;
  double half_width;
  int count;
};

// The cell element's builder (cell_element.cpp), with the refinement's extra
// samples where `refinement` is not null.
void build_cell_element_curve(const double *cell_params, int max_num_points,
                              const CellRefinement *refinement, double *out_V, double *out_I,
                              int *out_len, bool *out_extrapolation_allowed,
                              double *out_extrapolation_dI_dV, bool *out_has_I_domain_limit);

// The junction voltage (V) at which a cell element's law carries the current
// I (A, passive convention); NaN where none does (a current beyond what the
// junction can carry without a diode, shunt or breakdown branch to take it).
double cell_junction_voltage_at(const double *cell_params, double I);

// The thread team of the batch loops. Built without OpenMP, the team is the
// calling thread alone.
#ifdef _OPENMP
inline int max_threads() {
  return std::max(omp_get_max_threads(), 1);
}
inline int thread_num() {
  return omp_get_thread_num();
}
inline constexpr bool has_thread_team = true;
#else
inline int max_threads() {
  return 1;
}
inline int thread_num() {
  return 0;
}
inline constexpr bool has_thread_team = false;
#endif

// Whether this process may start a thread team: false without OpenMP, and in
// a child forked after its parent started one. Asked before every team.
bool thread_team_available();

// Read access to the process-wide inputs of the silicon law.
double global_q();
const std::vector<double> &bandgap_table_x();
const std::vector<double> &bandgap_table_y();

}  // namespace curvecore

#endif  // ORRELUM_CURVECORE_INTERNAL_H
