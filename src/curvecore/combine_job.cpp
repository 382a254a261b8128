// One job: an element's curve from its builder, or a group's curve combined
// from its children's, with the metadata a parent needs to extend it.
//
// Leaf curves are per element and never carry the group's area; a group's
// combined current (and so its end slopes dI/dV) is multiplied by its area.
// The grid helpers at the bottom are shared by the series and parallel
// combinations.
#include <algorithm>
#include <cstring>

#include "combine_internal.h"
#include "curvecore.h"
#include "internal.h"

namespace curvecore {

namespace {

// Slope of the table segment between points a and b.
double segment_slope(const double *V, const double *I, int a, int b) {
  return (I[b] - I[a]) / (V[b] - V[a]);
}

// Builds an element's curve and sets its metadata. Returns false for a type
// code that has no builder.
bool build_element(int type_number, const double *params, int max_num_points, double *out_V,
                   double *out_I, int *out_len, double *delta_n, double *BGN, double *pn,
                   CurveMeta &meta) {
  switch (type_number) {
    case CURVECORE_CURRENT_SOURCE:
      build_current_source_iv(params, out_V, out_I, out_len);
      // A current source carries -IL and nothing else.
      meta.has_I_domain_limit[0] = meta.has_I_domain_limit[1] = true;
      return true;
    case CURVECORE_RESISTOR:
      build_resistor_iv(params, out_V, out_I, out_len);
      meta.extrapolation_dI_dV[0] = meta.extrapolation_dI_dV[1] = params[0];
      return true;
    case CURVECORE_FORWARD_DIODE:
    case CURVECORE_INTRINSIC_SI_DIODE: {
      if (type_number == CURVECORE_FORWARD_DIODE) {
        build_diode_iv(params, max_num_points, out_V, out_I, out_len, false);
      } else {
        build_Si_intrinsic_diode_iv(params, max_num_points, out_V, out_I, out_len, delta_n, BGN,
                                    pn);
      }
      // No voltage drives a forward diode below its cut-off current, and its
      // exponential cannot be continued as a line past the last point.
      meta.has_I_domain_limit[0] = true;
      meta.extrapolation_allowed[1] = false;
      const int n = *out_len;
      if (n >= 2) meta.extrapolation_dI_dV[1] = segment_slope(out_V, out_I, n - 2, n - 1);
      return true;
    }
    case CURVECORE_REVERSE_DIODE: {
      build_diode_iv(params, max_num_points, out_V, out_I, out_len, true);
      meta.has_I_domain_limit[1] = true;
      meta.extrapolation_allowed[0] = false;
      if (*out_len >= 2) meta.extrapolation_dI_dV[0] = segment_slope(out_V, out_I, 0, 1);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool grid_prefers_merge(int n_children, long long children_Vs_size) {
  return static_cast<long long>(n_children) * 100 < children_Vs_size;
}

int concatenate_children(const IVView *children, int n_children, bool current_axis, double *grid) {
  int len = 0;
  for (int c = 0; c < n_children; ++c) {
    const int n = view_points(children[c]);
    if (n == 0) continue;
    std::memcpy(grid + len, current_axis ? children[c].I : children[c].V, sizeof(double) * n);
    len += n;
  }
  return len;
}

int merge_children(const IVView *children, int n_children, bool current_axis, int capacity,
                   double *grid) {
  int len = 0;
  merge_children_kway_ptr(children, current_axis ? 1 : 0, n_children, grid, len, capacity);
  return len;
}

void sort_grid(double *grid, int len) {
  std::sort(grid, grid + len, [](double a, double b) {
    // NaN compares unordered with everything; placing it after every number
    // keeps the ordering strict and weak, which the sort needs to stay in bounds.
    return a < b || (b != b && a == a);
  });
}

int clip_grid(double *grid, int len, double left_limit, double right_limit) {
  int kept = 0;
  for (int j = 0; j < len; ++j) {
    const double v = grid[j];
    if (v >= left_limit && v <= right_limit) grid[kept++] = v;
  }
  return kept;
}

}  // namespace curvecore

extern "C" {

CURVECORE_API void combine_iv_job(
    int connection, int circuit_component_type_number, int n_children, const IVView *this_IV,
    const IVView *children_IVs, const IVView *children_pc_IVs, int has_photon_coupling,
    int max_num_points, double area, int abs_max_num_points,
    const double *circuit_element_parameters, double *out_V, double *out_I, int *out_len,
    bool *out_extrapolation_allowed, double *out_extrapolation_dI_dV, bool *out_has_I_domain_limit,
    int refine_mode, int all_children_are_elements, double op_pt_V, double bottom_up_op_pt_V,
    double normalized_op_pt_V, int refinement_points, int interp_method, int use_existing_grid,
    double refine_V_half_width, double *delta_n, double *BGN, double *pn, double *extra_Is,
    double *this_V, double *added_I, double *xq, double *new_points) {
  using namespace curvecore;
  if (out_len == nullptr) return;
  *out_len = 0;

  CurveMeta meta = {{true, true}, {0.0, 0.0}, {false, false}};
  // Metadata go out on every path, also with an empty curve.
  auto publish_meta = [&]() {
    if (out_extrapolation_allowed != nullptr) {
      out_extrapolation_allowed[0] = meta.extrapolation_allowed[0];
      out_extrapolation_allowed[1] = meta.extrapolation_allowed[1];
    }
    if (out_extrapolation_dI_dV != nullptr) {
      out_extrapolation_dI_dV[0] = meta.extrapolation_dI_dV[0];
      out_extrapolation_dI_dV[1] = meta.extrapolation_dI_dV[1];
    }
    if (out_has_I_domain_limit != nullptr) {
      out_has_I_domain_limit[0] = meta.has_I_domain_limit[0];
      out_has_I_domain_limit[1] = meta.has_I_domain_limit[1];
    }
  };

  if (out_V == nullptr || out_I == nullptr) {
    publish_meta();
    return;
  }

  if (connection == CURVECORE_ELEMENT) {
    // Element jobs with a type code that has no builder (groups, or the
    // host-computed code) produce nothing: an empty curve marks the failure.
    if (circuit_component_type_number == CURVECORE_CELL_ELEMENT) {
      // The cell's block sets its own metadata, those of its group of elements.
      // A refinement resamples it around its junction voltage, which the
      // bindings hand over as the bottom-up voltage.
      const CellRefinement refinement = {
          bottom_up_op_pt_V, normalized_op_pt_V * refine_V_half_width, refinement_points};
      build_cell_element_curve(circuit_element_parameters, max_num_points,
                               refine_mode != 0 ? &refinement : nullptr, out_V, out_I, out_len,
                               out_extrapolation_allowed, out_extrapolation_dI_dV,
                               out_has_I_domain_limit);
      // A refinement on the present grids (the bounding passes) keeps the
      // cell's present samples, the refined ones (exact on its law): the
      // groups above are recombined on grids made from them.
      if (refine_mode != 0 && use_existing_grid == 1 && *out_len > 0 && this_IV != nullptr &&
          this_IV->V != nullptr && this_IV->I != nullptr && this_IV->length > 0) {
        std::memcpy(out_V, this_IV->V, sizeof(double) * this_IV->length);
        std::memcpy(out_I, this_IV->I, sizeof(double) * this_IV->length);
        *out_len = this_IV->length;
      }
      if (circuit_element_parameters == nullptr) publish_meta();
      return;
    }
    if (circuit_component_type_number <= CURVECORE_INTRINSIC_SI_DIODE &&
        circuit_element_parameters != nullptr) {
      if (!build_element(circuit_component_type_number, circuit_element_parameters, max_num_points,
                         out_V, out_I, out_len, delta_n, BGN, pn, meta)) {
        *out_len = 0;
      }
    }
    publish_meta();
    return;
  }
  if (connection != CURVECORE_SERIES && connection != CURVECORE_PARALLEL) {
    publish_meta();
    return;
  }

  if (children_IVs == nullptr || n_children < 0) n_children = 0;
  long long children_Vs_size = 0;
  for (int c = 0; c < n_children; ++c) {
    // A child that claims points without arrays cannot be read.
    if (view_is_broken(children_IVs[c])) {
      publish_meta();
      return;
    }
    children_Vs_size += view_points(children_IVs[c]);
  }
  if (has_photon_coupling && children_pc_IVs != nullptr) {
    for (int c = 0; c < n_children; ++c) {
      if (view_is_broken(children_pc_IVs[c])) {
        publish_meta();
        return;
      }
    }
  }

  GroupJob job;
  job.n_children = n_children;
  job.children = children_IVs;
  job.children_pc = children_pc_IVs;
  job.this_IV = this_IV;
  job.has_photon_coupling = has_photon_coupling;
  job.area = area;
  job.capacity = abs_max_num_points;
  job.children_Vs_size = children_Vs_size;
  job.refine_mode = refine_mode;
  job.all_children_are_elements = all_children_are_elements;
  job.op_pt_V = op_pt_V;
  job.bottom_up_op_pt_V = bottom_up_op_pt_V;
  job.normalized_op_pt_V = normalized_op_pt_V;
  job.refinement_points = refinement_points;
  job.interp_method = interp_method;
  job.use_existing_grid = use_existing_grid;
  job.refine_V_half_width = refine_V_half_width;
  job.out_V = out_V;
  job.out_I = out_I;
  job.delta_n = delta_n;
  job.BGN = BGN;
  job.pn = pn;
  job.extra_Is = extra_Is;
  job.new_points = new_points;
  job.this_V = this_V;
  job.added_I = added_I;
  job.xq = xq;

  const int vs_len =
      connection == CURVECORE_SERIES ? combine_series(job, meta) : combine_parallel(job, meta);
  if (vs_len == kEndedEarly) {
    publish_meta();
    return;
  }

  if (area != 1.0) {
    for (int j = 0; j < vs_len; ++j) out_I[j] *= area;
    meta.extrapolation_dI_dV[0] *= area;
    meta.extrapolation_dI_dV[1] *= area;
  }
  *out_len = vs_len;
  publish_meta();
}

}  // extern "C"
