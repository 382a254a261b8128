// Cell element: a whole two-diode cell in one job, built from its law.
//
// The cell group of elements it stands for is a parallel junction (light
// current, two diodes, shunt, breakdown branch) in series with R_s. Its curve
// is the junction's curve with the series drop added: the junction voltage is
// sampled on the union of the grids the junction's elements would have (the
// diode grids of element_curves.cpp, the shunt resistor's two points, the
// light source's 0 V), clipped and thinned as the parallel combination does,
// the junction current is evaluated from the law at each of them, and the
// terminal voltage is V_j + I·R_s. So every sample is exact, and the samples
// and metadata equal the group's up to rounding; the group also keeps a few
// interpolated points (the series resistor's own current samples) that the
// element has no need for.
//
// A saturation current of 0 is an absent branch: it carries no current and
// its grid neither samples the curve nor limits it (a single-diode cell has no
// second diode, and its one diode alone decides how far the curve reaches).
//
// In a refinement pass the junction voltage is sampled again, exact on the
// law, at evenly spaced points around the cell's operating point, as the
// junction group of elements receives them (the window widened by the
// ideality above 1): the string above then carries the cell's samples where
// the operating point lies.
//
// Bishop's avalanche form multiplies the shunt current by
// 1 + a·(1 - V/V_br)^(-m). Its pole at V_br is a domain limit: the grid is
// spaced logarithmically in the distance to the pole, from where the branch
// reaches the grid current down to 0 V, and the curve is never continued
// beyond its first point.
#include <algorithm>
#include <climits>
#include <cmath>

#include "combine_internal.h"
#include "curvecore.h"
#include "internal.h"

namespace {

constexpr int kExponentialBreakdown = 0;
constexpr int kBishopBreakdown = 1;
// Bishop's power law bends over a wider range of voltage than the breakdown
// exponential: three times the points of the exponential branch's grid.
constexpr long long kBishopPointFactor = 3;
// The pole is approached no closer than this fraction of V_br.
constexpr double kSmallestPoleDistance = 1e-12;

struct CellLaw {
  double IL, I01, n1, I02, n2, VT, G, Rs;
  int form;
  double b0, b1, b2;  // exponential: I0, n, V_shift; Bishop: a, m, V_br
  double max_J, area;
  int breakdown_budget;
};

CellLaw read_law(const double *p) {
  CellLaw c;
  c.IL = p[0];
  c.I01 = p[1];
  c.n1 = p[2];
  c.I02 = p[3];
  c.n2 = p[4];
  c.VT = p[5];
  c.G = p[6];
  c.Rs = p[7];
  c.form = p[8] == 1.0 ? kBishopBreakdown : kExponentialBreakdown;
  c.b0 = p[9];
  c.b1 = p[10];
  c.b2 = p[11];
  c.max_J = p[12];
  c.area = p[13] > 0.0 && std::isfinite(p[13]) ? p[13] : 1.0;
  const double budget = p[14];
  c.breakdown_budget =
      budget >= 1.0 && budget <= static_cast<double>(INT_MAX) ? static_cast<int>(budget) : -1;
  return c;
}

// Bishop's branch carries current only with a multiplication factor and a shunt.
bool bishop_active(const CellLaw &c) {
  return c.form == kBishopBreakdown && c.b0 > 0.0 && c.G > 0.0;
}

// The avalanche part of the shunt current; not a number at or beyond the pole.
double bishop_I(const CellLaw &c, double V) {
  if (!bishop_active(c)) return 0.0;
  const double x = 1.0 - V / c.b2;
  if (!(x > 0.0)) return std::nan("");
  return c.G * V * c.b0 * std::pow(x, -c.b1);
}

double breakdown_I(const CellLaw &c, double V) {
  if (c.form == kBishopBreakdown) return bishop_I(c, V);
  return curvecore::calc_reverse_diode_I(c.b0, c.b1, c.VT, c.b2, V);
}

// Branch currents in the order the cell group sums its children.
void branch_currents(const CellLaw &c, double V, double *b) {
  b[0] = -c.IL;
  b[1] = curvecore::calc_forward_diode_I(c.I01, c.n1, c.VT, 0.0, V);
  b[2] = curvecore::calc_forward_diode_I(c.I02, c.n2, c.VT, 0.0, V);
  b[3] = c.G * V;
  b[4] = breakdown_I(c, V);
}

double junction_I(const CellLaw &c, double V) {
  double b[5];
  branch_currents(c, V, b);
  double I = 0.0;
  for (double x : b) I += x;
  return I;
}

// dI/dV of the junction law: every branch rises with the voltage.
double junction_slope(const CellLaw &c, double V) {
  double g = c.G;
  const double I0[2] = {c.I01, c.I02};
  const double n[2] = {c.n1, c.n2};
  for (int d = 0; d < 2; ++d) {
    if (I0[d] == 0.0 || V < -10.0) continue;
    const double nVT = n[d] * c.VT;
    g += I0[d] / nVT * std::exp(V / nVT);
  }
  if (c.form == kBishopBreakdown) {
    if (bishop_active(c)) {
      const double x = 1.0 - V / c.b2;
      if (x > 0.0) g += c.G * c.b0 * std::pow(x, -c.b1) * (1.0 + c.b1 * V / (c.b2 * x));
    }
  } else if (c.b0 != 0.0 && -V - c.b2 >= -10.0) {
    const double nVT = c.b1 * c.VT;
    g += c.b0 / nVT * std::exp((-V - c.b2) / nVT);
  }
  return g;
}

// A diode's grid row (element_curves.cpp layout) per unit of area.
void diode_row(const CellLaw &c, double I0, double n, double V_shift, double *row) {
  row[0] = I0 / c.area;
  row[1] = n;
  row[2] = c.VT;
  row[3] = V_shift;
  row[4] = c.max_J;
}

long long bishop_points(const CellLaw &c) {
  return kBishopPointFactor * curvecore::diode_grid_points(c.breakdown_budget, c.max_J);
}

// Bishop's grid: V = V_br·(1 - x) with x spaced logarithmically from where the
// branch carries the grid current (|V| taken as |V_br|) up to 1, i.e. 0 V.
int bishop_grid(const CellLaw &c, double *out_V) {
  const long long count = bishop_points(c);
  const int n = static_cast<int>(count);
  const double max_I = c.max_J * c.area;
  double x_min = std::pow(c.G * std::fabs(c.b2) * c.b0 / max_I, 1.0 / c.b1);
  if (!(x_min >= kSmallestPoleDistance)) x_min = kSmallestPoleDistance;
  if (!(x_min <= 0.5)) x_min = 0.5;
  const double span = -std::log(x_min);
  for (int k = 0; k < n; ++k) {
    const double x = k == n - 1 ? 1.0 : x_min * std::exp(span * k / (n - 1));
    out_V[k] = c.b2 * (1.0 - x);
  }
  out_V[n - 1] = 0.0;
  return n;
}

// 1/(1/s + R_s): a junction's end slope seen through the series resistance.
double through_series(double slope, double Rs) {
  return Rs > 0.0 ? 1.0 / (1.0 / slope + Rs) : slope;
}

long long count_points(const CellLaw &c, int max_num_points) {
  long long total = 3;  // the light source's 0 V and the shunt's two points
  total += curvecore::diode_grid_points(max_num_points, c.max_J);
  total += curvecore::diode_grid_points(max_num_points, c.max_J);
  if (c.form == kExponentialBreakdown) {
    total += curvecore::diode_grid_points(c.breakdown_budget, c.max_J);
  } else if (bishop_active(c)) {
    total += bishop_points(c);
  }
  return total;
}

}  // namespace

namespace curvecore {

void build_cell_element_curve(const double *cell_params, int max_num_points,
                              const CellRefinement *refinement, double *out_V, double *out_I,
                              int *out_len, bool *out_extrapolation_allowed,
                              double *out_extrapolation_dI_dV, bool *out_has_I_domain_limit) {
  if (out_len == nullptr) return;
  *out_len = 0;
  if (cell_params == nullptr || out_V == nullptr || out_I == nullptr) return;
  const CellLaw c = read_law(cell_params);
  if (count_points(c, max_num_points) > INT_MAX) return;

  // The union of the junction's grids, with each grid's ends: the limits of
  // the branches that cannot be continued and their end slopes. An absent
  // diode has neither.
  double row[5];
  int len = 0;
  double right_limit = INFINITY;
  double right_slope = 0.0;
  bool right_bounded = false;
  const double diode_I0[2] = {c.I01, c.I02};
  const double diode_n[2] = {c.n1, c.n2};
  for (int d = 0; d < 2; ++d) {
    if (!(diode_I0[d] > 0.0)) continue;
    right_bounded = true;
    diode_row(c, diode_I0[d], diode_n[d], 0.0, row);
    double *grid = out_V + len;
    const int n = get_V_range(row, max_num_points, false, false, grid, nullptr, nullptr, nullptr);
    if (n >= 1) right_limit = std::min(right_limit, grid[n - 1]);
    if (n >= 2) {
      const double I0 = diode_I0[d], nd = diode_n[d];
      const double a = calc_forward_diode_I(I0, nd, c.VT, 0.0, grid[n - 2]);
      const double b = calc_forward_diode_I(I0, nd, c.VT, 0.0, grid[n - 1]);
      right_slope += (b - a) / (grid[n - 1] - grid[n - 2]);
    }
    len += n;
  }
  double left_limit = -INFINITY;
  double left_slope = 0.0;
  bool left_bounded = false;
  const bool exponential_present = c.form == kExponentialBreakdown && c.b0 > 0.0;
  if (exponential_present || bishop_active(c)) {
    double *grid = out_V + len;
    int n = 0;
    if (exponential_present) {
      diode_row(c, c.b0, c.b1, c.b2, row);
      n = get_V_range(row, c.breakdown_budget, false, true, grid, nullptr, nullptr, nullptr);
    } else {
      n = bishop_grid(c, grid);
    }
    if (n >= 1) {
      left_limit = grid[0];
      left_bounded = true;
    }
    if (n >= 2) {
      left_slope = (breakdown_I(c, grid[1]) - breakdown_I(c, grid[0])) / (grid[1] - grid[0]);
    }
    len += n;
  }
  // The shunt resistor's two points, 1 mV and 1 mA (per unit of area) wide.
  const double G_unit = c.G / c.area;
  const double h = G_unit > 1.0 ? 0.001 / G_unit : 0.001;
  out_V[len++] = -h;
  out_V[len++] = h;
  out_V[len++] = 0.0;  // the light source's single point
  if (refinement != nullptr && refinement->count >= 2 && std::isfinite(refinement->V_junction) &&
      refinement->half_width > 0.0 && std::isfinite(refinement->half_width)) {
    // The window is in units of the steepest present diode's n·VT, as for a
    // cell of ideality 1: a single-diode law standing for a whole module
    // (ideality ~100) bends over volts, not millivolts.
    double n_min = INFINITY;
    for (int d = 0; d < 2; ++d) {
      if (diode_I0[d] > 0.0) n_min = std::min(n_min, diode_n[d]);
    }
    const double half_width =
        refinement->half_width * (std::isfinite(n_min) ? std::max(1.0, n_min) : 1.0);
    // Each from its index, so that none drifts.
    const double left = refinement->V_junction - half_width;
    const double step = 2.0 * half_width / (refinement->count - 1);
    for (int k = 0; k < refinement->count; ++k) out_V[len++] = left + k * step;
  }

  sort_grid(out_V, len);
  len = clip_grid(out_V, len, left_bounded ? left_limit : out_V[0] - 1.0,
                  std::isfinite(right_limit) ? right_limit : out_V[len - 1] + 1.0);
  len = thin_voltage_grid(out_V, len);

  for (int j = 0; j < len; ++j) {
    const double Vj = out_V[j];
    const double I = junction_I(c, Vj);
    out_I[j] = I;
    out_V[j] = Vj + I * c.Rs;
  }
  *out_len = len;

  // Metadata of the cell group: no forward diode's exponential can be
  // continued as a line, nor the breakdown branch below its first point; a
  // junction without diodes is its shunt's line.
  if (out_extrapolation_allowed != nullptr) {
    out_extrapolation_allowed[0] = !left_bounded;
    out_extrapolation_allowed[1] = !right_bounded;
  }
  if (out_extrapolation_dI_dV != nullptr) {
    out_extrapolation_dI_dV[0] = through_series(c.G + left_slope, c.Rs);
    out_extrapolation_dI_dV[1] = through_series(c.G + right_slope, c.Rs);
  }
  if (out_has_I_domain_limit != nullptr) {
    // With neither shunt nor breakdown nothing carries more than the light
    // current in reverse: the flat left end is a limit, not a line to extend;
    // so is the right end of a junction with neither shunt nor diode.
    out_has_I_domain_limit[0] = !left_bounded && !(c.G > 0.0);
    out_has_I_domain_limit[1] = !right_bounded && !(c.G > 0.0);
  }
}

double cell_junction_voltage_at(const double *cell_params, double I) {
  if (cell_params == nullptr || !std::isfinite(I)) return std::nan("");
  const CellLaw c = read_law(cell_params);
  // f(V) = I(V) - I rises with V; beyond Bishop's pole it is taken as -inf.
  auto f = [&](double V) {
    const double r = junction_I(c, V) - I;
    return std::isnan(r) ? -INFINITY : r;
  };
  constexpr double kReach = 1e4;  // volts: no cell's junction lies beyond
  double lo = 0.0, hi = 0.0;
  double f_lo = f(0.0), f_hi = f_lo;
  if (f_lo == 0.0) return 0.0;
  // Bracket the root, widening by doubling steps from 0 V.
  double step = 0.05;
  if (f_lo < 0.0) {
    while (f_hi < 0.0) {
      lo = hi;
      f_lo = f_hi;
      hi += step;
      step *= 2.0;
      if (hi > kReach) return std::nan("");
      f_hi = f(hi);
    }
  } else {
    const double floor = c.form == kBishopBreakdown && bishop_active(c) ? c.b2 : -kReach;
    while (f_lo > 0.0) {
      hi = lo;
      f_hi = f_lo;
      lo = std::max(lo - step, floor);
      step *= 2.0;
      f_lo = f(lo);
      if (lo <= floor && f_lo > 0.0) return std::nan("");
      if (lo <= floor) break;
    }
  }
  // Newton's steps from the end nearer the root, bisection whenever a step
  // leaves the bracket or does not halve it.
  double V = f_hi < -f_lo ? hi : lo;
  for (int it = 0; it < 200 && hi - lo > 1e-13 * std::max(1.0, std::fabs(V)); ++it) {
    const double fv = f(V);
    if (fv == 0.0) return V;
    if (fv < 0.0) {
      lo = V;
    } else {
      hi = V;
    }
    const double g = junction_slope(c, V);
    double next = g > 0.0 && std::isfinite(fv) ? V - fv / g : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - V) < 1e-15 * std::max(1.0, std::fabs(V))) return next;
    V = next;
  }
  return V;
}

}  // namespace curvecore

extern "C" {

CURVECORE_API long long cell_element_num_points(const double *cell_params, int max_num_points) {
  if (cell_params == nullptr) return 0;
  return count_points(read_law(cell_params), max_num_points);
}

CURVECORE_API void calc_cell_element_I(const double *cell_params, const double *V_junction, int n,
                                       double *out_I, double *out_branches) {
  if (cell_params == nullptr || V_junction == nullptr || n <= 0) return;
  const CellLaw c = read_law(cell_params);
  for (int j = 0; j < n; ++j) {
    double b[5];
    branch_currents(c, V_junction[j], b);
    if (out_I != nullptr) {
      double I = 0.0;
      for (double x : b) I += x;
      out_I[j] = I;
    }
    if (out_branches != nullptr) {
      for (int k = 0; k < 5; ++k) out_branches[5 * j + k] = b[k];
    }
  }
}

CURVECORE_API void build_cell_element_iv(const double *cell_params, int max_num_points,
                                         double *out_V, double *out_I, int *out_len,
                                         bool *out_extrapolation_allowed,
                                         double *out_extrapolation_dI_dV,
                                         bool *out_has_I_domain_limit) {
  curvecore::build_cell_element_curve(cell_params, max_num_points, nullptr, out_V, out_I, out_len,
                                      out_extrapolation_allowed, out_extrapolation_dI_dV,
                                      out_has_I_domain_limit);
}

}  // extern "C"
