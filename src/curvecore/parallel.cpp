// Parallel combination: the children share one voltage and their currents add.
//
// The group's curve lives on a common voltage grid (out_V): the union of the
// children's voltage samples, clipped to the range over which every child may
// be evaluated and thinned so that no two voltages lie closer than 1 nV. In a
// refinement pass over a group of elements, evenly spaced voltages around the
// operating point join the grid. Diode and intrinsic-silicon children are
// evaluated exactly from their parameters at every grid voltage (their laws are
// cheap, and exact values beat interpolating the exponential); the other
// children are interpolated from their tables.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "combine_internal.h"
#include "curvecore.h"
#include "internal.h"

namespace curvecore {

namespace {

// Smallest spacing kept between grid voltages, in volts.
constexpr double kMinVoltageSpacing = 1e-9;

// Series groups bound V(I), parallel groups I(V). A curve above the true one
// in V(I) lies below it in I(V), so the two bounding methods trade places here
// and a whole bounding pass stays on one side of the true curve.
int swapped_bound_method(int interp_method) {
  if (interp_method == CURVECORE_INTERP_LOWER) return CURVECORE_INTERP_UPPER;
  if (interp_method == CURVECORE_INTERP_UPPER) return CURVECORE_INTERP_LOWER;
  return interp_method;
}

// Appends `count` voltages evenly spaced over the refinement window around the
// operating point. Each is computed from its index so none drifts.
int append_refinement_voltages(const GroupJob &job, double *grid, int vs_len, int count) {
  if (count < 2) return vs_len;  // no spacing is defined for fewer than two
  double left_V = std::min(job.op_pt_V, job.bottom_up_op_pt_V);
  double right_V = std::max(job.op_pt_V, job.bottom_up_op_pt_V);
  const double half_width = job.normalized_op_pt_V * job.refine_V_half_width;
  left_V -= half_width;
  right_V += half_width;
  const double step = (right_V - left_V) / (count - 1);
  for (int k = 0; k < count; ++k) grid[vs_len + k] = left_V + k * step;
  return vs_len + count;
}

// Group metadata from the children and the voltage range every child may be
// evaluated over.
void child_limits(const GroupJob &job, double first_grid, double last_grid, CurveMeta &meta,
                  double &left_limit, double &right_limit) {
  meta.has_I_domain_limit[0] = meta.has_I_domain_limit[1] = true;
  left_limit = first_grid - 1.0;
  right_limit = last_grid + 1.0;
  for (int c = 0; c < job.n_children; ++c) {
    const IVView &child = job.children[c];
    const int n = view_points(child);
    if (n == 0) continue;  // contributes nothing, like in the current sum
    const double first = child.V[0];
    const double last = child.V[n - 1];
    if (!child.right_extrapolation_allowed) {
      right_limit = std::min(right_limit, last);
      meta.extrapolation_allowed[1] = false;
    }
    meta.extrapolation_dI_dV[1] += child.extrapolation_dI_dV[1];
    if (!child.left_extrapolation_allowed) {
      left_limit = std::max(left_limit, first);
      meta.extrapolation_allowed[0] = false;
    }
    meta.extrapolation_dI_dV[0] += child.extrapolation_dI_dV[0];
    if (!child.has_lower_I_domain_limit) meta.has_I_domain_limit[0] = false;
    if (!child.has_upper_I_domain_limit) meta.has_I_domain_limit[1] = false;
  }
}

// Group metadata from the children, then clipping to the voltage range every
// child may be evaluated over. Returns the new grid length.
int clip_to_children(const GroupJob &job, int vs_len, CurveMeta &meta) {
  double *grid = job.out_V;
  double left_limit = 0.0, right_limit = 0.0;
  child_limits(job, grid[0], grid[vs_len - 1], meta, left_limit, right_limit);
  return clip_grid(grid, vs_len, left_limit, right_limit);
}

// Drops voltages closer than kMinVoltageSpacing to the last kept one; the grid's
// last voltage replaces the last kept one only when far enough from it.
int thin_grid(double *grid, int vs_len) {
  if (vs_len <= 1) return vs_len;
  const double last_val = grid[vs_len - 1];
  int kept = 1;
  for (int j = 1; j < vs_len - 1; ++j) {
    if (grid[j] - grid[kept - 1] >= kMinVoltageSpacing) grid[kept++] = grid[j];
  }
  if (last_val - grid[kept - 1] >= kMinVoltageSpacing) grid[kept++] = last_val;
  return kept;
}

// Intrinsic recombination added at every grid voltage. Without scratch the law
// runs one voltage at a time, which needs none and gives the same values.
void add_intrinsic_current(const GroupJob &job, const IVView &child, int vs_len) {
  const double *p = child.element_params;
  const double base_doping = p[0];
  const double VT = p[1];
  const double base_thickness = p[2];
  const double ni = p[3];
  const int base_type_number = static_cast<int>(p[4]);
  if (vs_len == 1 || (job.delta_n != nullptr && job.BGN != nullptr && job.pn != nullptr)) {
    calc_intrinsic_Si_I(job.out_V, vs_len, ni, VT, base_doping, base_type_number, base_thickness,
                        1.0, job.out_I, true, job.delta_n, job.BGN, job.pn);
    return;
  }
  for (int j = 0; j < vs_len; ++j) {
    calc_intrinsic_Si_I(job.out_V + j, 1, ni, VT, base_doping, base_type_number, base_thickness,
                        1.0, job.out_I + j, true, nullptr, nullptr, nullptr);
  }
}

void sum_currents(const GroupJob &job, int vs_len) {
  const double *grid = job.out_V;
  double *out_I = job.out_I;
  std::fill(out_I, out_I + vs_len, 0.0);
  if (vs_len == 0) return;
  const int method = swapped_bound_method(job.interp_method);
  for (int c = 0; c < job.n_children; ++c) {
    const IVView &child = job.children[c];
    if (view_points(child) == 0) continue;
    const double *p = child.element_params;
    switch (child.type_number) {
      case CURVECORE_FORWARD_DIODE:
        for (int j = 0; j < vs_len; ++j)
          out_I[j] += calc_forward_diode_I(p[0], p[1], p[2], p[3], grid[j]);
        break;
      case CURVECORE_REVERSE_DIODE:
        for (int j = 0; j < vs_len; ++j)
          out_I[j] += calc_reverse_diode_I(p[0], p[1], p[2], p[3], grid[j]);
        break;
      case CURVECORE_INTRINSIC_SI_DIODE:
        add_intrinsic_current(job, child, vs_len);
        break;
      default:
        interp_monotonic_inc(child.V, child.I, child.length, grid, vs_len, out_I, true, method,
                             child.extrapolation_dI_dV[0], child.extrapolation_dI_dV[1]);
        break;
    }
  }
}

// Many children on straight lines, none of them an element evaluated from its
// law: the pairwise sum (pairwise_sum.cpp) into out_V/out_I, clipped and
// thinned like the child-by-child sum, which evaluates the children at the
// voltages that survive; here every union voltage is summed and the thinned
// ones dropped. Returns the grid length, or kNotPairwise when the children do
// not qualify (nothing written then, metadata untouched).
int pairwise_parallel(const GroupJob &job, CurveMeta &meta) {
  std::vector<Pwl> level;
  long long total = 0;
  if (!children_as_pwl(job, false, level, total)) return kNotPairwise;
  PairwiseScratch scratch(total);
  const Pwl sum = pairwise_sum(level, scratch);
  double left_limit = 0.0, right_limit = 0.0;
  child_limits(job, sum.x[0], sum.x[sum.n - 1], meta, left_limit, right_limit);
  // Clip, then thin with thin_grid's rule: a voltage is kept when at least
  // kMinVoltageSpacing above the last kept one, and the last in-range voltage
  // replaces nothing but joins only when far enough from the last kept.
  int first = 0;
  while (first < sum.n && !(sum.x[first] >= left_limit)) ++first;
  int last = sum.n - 1;
  while (last >= first && !(sum.x[last] <= right_limit)) --last;
  if (last < first) return 0;
  int kept = 0;
  job.out_V[kept] = sum.x[first];
  job.out_I[kept++] = sum.y[first];
  for (int k = first + 1; k < last; ++k) {
    if (sum.x[k] - job.out_V[kept - 1] >= kMinVoltageSpacing) {
      job.out_V[kept] = sum.x[k];
      job.out_I[kept++] = sum.y[k];
    }
  }
  if (last > first && sum.x[last] - job.out_V[kept - 1] >= kMinVoltageSpacing) {
    job.out_V[kept] = sum.x[last];
    job.out_I[kept++] = sum.y[last];
  }
  return kept;
}

}  // namespace

int thin_voltage_grid(double *grid, int len) {
  return thin_grid(grid, len);
}

int combine_parallel(const GroupJob &job, CurveMeta &meta) {
  double *grid = job.out_V;
  const int capacity = std::max(job.capacity, 0);

  int vs_len = 0;
  if (job.use_existing_grid == 1) {
    const IVView *own = job.this_IV;
    if (own != nullptr && own->V != nullptr && own->length > 0) {
      vs_len = std::min(own->length, capacity);
      std::memcpy(grid, own->V, sizeof(double) * vs_len);
    }
    sum_currents(job, vs_len);
    return vs_len;
  }

  // A group of elements in a refinement pass always concatenates, so that the
  // refinement voltages can join before the sort.
  const bool refining_elements = job.refine_mode != 0 && job.all_children_are_elements != 0;
  if (!refining_elements && job.interp_method == CURVECORE_INTERP_LINEAR) {
    const int len = pairwise_parallel(job, meta);
    if (len != kNotPairwise) return len;
  }
  if ((grid_prefers_merge(job.n_children, job.children_Vs_size) && !refining_elements) ||
      job.children_Vs_size > capacity) {
    vs_len = merge_children(job.children, job.n_children, false, capacity, grid);
  } else {
    vs_len = concatenate_children(job.children, job.n_children, false, grid);
    if (job.refine_mode == 1 && job.all_children_are_elements == 1) {
      const int room = capacity - vs_len;
      vs_len = append_refinement_voltages(job, grid, vs_len, std::min(job.refinement_points, room));
    }
    sort_grid(grid, vs_len);
  }
  if (vs_len == 0) return 0;

  vs_len = clip_to_children(job, vs_len, meta);
  vs_len = thin_grid(grid, vs_len);
  sum_currents(job, vs_len);
  return vs_len;
}

}  // namespace curvecore
