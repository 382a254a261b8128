// Cell string: n cells in series as one job, their laws the rows of one array.
//
// Each cell is sampled exactly on its law by the cell element's builder (into
// this thread's scratch, which lives only for the job) and the cells are
// combined by the series combination a series group of cell elements gets
// (series.cpp: the union of the cells' current samples, each cell's voltage
// interpolated on it and summed, pairwise for long strings). So the string's
// curve is the group's, sample for sample, without a job, a view and a Python
// object per cell; it is thinned to the string's budget in the same scratch,
// so that only the thinned curve reaches the batch's arrays.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "combine_internal.h"
#include "curvecore.h"
#include "internal.h"

namespace {

constexpr int kRow = CURVECORE_CELL_STRING_ROW_LEN;

// A row's budget of its diode grids: [15], or the default (-1).
int row_budget(const double *row) {
  const double b = row[15];
  return b >= 1.0 && b <= static_cast<double>(INT_MAX) ? static_cast<int>(b) : -1;
}

// The scratch of one thread: the cells' curves and their views, grown as the
// largest string asks and kept for the next job.
struct StringScratch {
  std::vector<double> V, I;          // the cells' curves, one after another
  std::vector<double> out_V, out_I;  // the string's curve before it is thinned
  std::vector<double> accum, accum_mpp;
  std::vector<int> idx;
  std::vector<IVView> views;
};

StringScratch &scratch() {
  thread_local StringScratch s;
  return s;
}

}  // namespace

extern "C" {

CURVECORE_API long long cell_string_num_points(const double *rows, int n, int refinement_points) {
  if (rows == nullptr || n <= 0) return 0;
  long long total = 0;
  const long long extra = std::max(refinement_points, 0);
  for (int k = 0; k < n; ++k) {
    const double *row = rows + static_cast<long long>(k) * kRow;
    total += cell_element_num_points(row, row_budget(row)) + extra;
  }
  return total;
}

CURVECORE_API void build_cell_string_iv(const IVJobDesc *job, int refine_mode, int interp_method,
                                        int use_existing_grid, double refine_V_half_width,
                                        double max_tolerable_radians_change) {
  using namespace curvecore;
  if (job == nullptr || job->out_len == nullptr) return;
  *job->out_len = 0;
  const double *rows = job->circuit_element_parameters;
  const int n = job->n_children;
  const int capacity = job->abs_max_num_points;
  if (rows == nullptr || n <= 0 || job->out_V == nullptr || job->out_I == nullptr || capacity <= 0)
    return;
  const bool refine = refine_mode != 0 && job->cell_junction_voltages != nullptr;
  const int cell_extra = refine ? std::max(job->cell_refinement_points, 0) : 0;
  const long long total = cell_string_num_points(rows, n, cell_extra);
  if (total > INT_MAX) return;

  StringScratch &s = scratch();
  s.V.resize(static_cast<size_t>(total));
  s.I.resize(static_cast<size_t>(total));
  s.views.resize(static_cast<size_t>(n));
  long long base = 0;
  for (int k = 0; k < n; ++k) {
    const double *row = rows + static_cast<long long>(k) * kRow;
    CellRefinement refinement = {0.0, refine_V_half_width, cell_extra};
    const bool resample = refine && std::isfinite(job->cell_junction_voltages[k]);
    if (resample) refinement.V_junction = job->cell_junction_voltages[k];
    IVView &view = s.views[static_cast<size_t>(k)];
    view = IVView{};
    int len = 0;
    bool allowed[2];
    bool limit[2];
    build_cell_element_curve(row, row_budget(row), resample ? &refinement : nullptr, &s.V[base],
                             &s.I[base], &len, allowed, view.extrapolation_dI_dV, limit);
    if (len <= 0) return;  // a cell without a curve leaves the string without one
    view.V = &s.V[base];
    view.I = &s.I[base];
    view.length = len;
    view.scale = 1.0;
    view.left_extrapolation_allowed = allowed[0];
    view.right_extrapolation_allowed = allowed[1];
    view.has_lower_I_domain_limit = limit[0];
    view.has_upper_I_domain_limit = limit[1];
    view.type_number = CURVECORE_CELL_ELEMENT;
    base += cell_element_num_points(row, row_budget(row)) + cell_extra;
  }

  // New grids are combined in scratch as large as the union and thinned there;
  // the present grid is combined straight into the job's outputs.
  const bool existing = use_existing_grid == 1 && job->this_IV != nullptr &&
                        job->this_IV->I != nullptr && job->this_IV->length > 0;
  const int room = existing ? capacity : static_cast<int>(std::max<long long>(base, 1));
  double *V = job->out_V;
  double *I = job->out_I;
  if (!existing) {
    s.out_V.resize(static_cast<size_t>(room));
    s.out_I.resize(static_cast<size_t>(room));
    V = s.out_V.data();
    I = s.out_I.data();
  }
  GroupJob g{};
  g.n_children = n;
  g.children = s.views.data();
  g.this_IV = job->this_IV;
  g.area = 1.0;
  g.capacity = room;
  g.children_Vs_size = base;
  g.interp_method = interp_method;
  g.use_existing_grid = existing ? 1 : 0;
  g.refine_mode = refine_mode;
  g.out_V = V;
  g.out_I = I;
  CurveMeta meta = {{true, true}, {0.0, 0.0}, {false, false}};
  int len = combine_series(g, meta);
  if (len > 0 && !existing) {
    if (job->max_num_points > 2 && len > job->max_num_points) {
      s.accum.resize(static_cast<size_t>(len));
      s.accum_mpp.resize(static_cast<size_t>(len));
      s.idx.assign(static_cast<size_t>(len), 0);
      remesh_IV(job->operating_point[0], job->operating_point[1], job->operating_point[2],
                refine_mode, job->max_num_points, job->refinement_points, V, I, &len,
                refine_V_half_width, max_tolerable_radians_change, s.accum.data(),
                s.accum_mpp.data(), s.idx.data());
    }
    len = std::min(len, capacity);
    std::memcpy(job->out_V, V, sizeof(double) * static_cast<size_t>(len));
    std::memcpy(job->out_I, I, sizeof(double) * static_cast<size_t>(len));
  }
  if (len > 0) *job->out_len = len;
  if (job->out_extrapolation_allowed != nullptr) {
    job->out_extrapolation_allowed[0] = meta.extrapolation_allowed[0];
    job->out_extrapolation_allowed[1] = meta.extrapolation_allowed[1];
  }
  if (job->out_extrapolation_dI_dV != nullptr) {
    job->out_extrapolation_dI_dV[0] = meta.extrapolation_dI_dV[0];
    job->out_extrapolation_dI_dV[1] = meta.extrapolation_dI_dV[1];
  }
  if (job->out_has_I_domain_limit != nullptr) {
    job->out_has_I_domain_limit[0] = meta.has_I_domain_limit[0];
    job->out_has_I_domain_limit[1] = meta.has_I_domain_limit[1];
  }
}

CURVECORE_API void cell_string_operating_point(const double *rows, int n, double I,
                                               double *out_V_junction, double *out_V) {
  if (rows == nullptr || n <= 0) return;
  for (int k = 0; k < n; ++k) {
    const double *row = rows + static_cast<long long>(k) * kRow;
    const double Vj = curvecore::cell_junction_voltage_at(row, I);
    if (out_V_junction != nullptr) out_V_junction[k] = Vj;
    if (out_V != nullptr) out_V[k] = Vj + I * row[7];
  }
}

}  // extern "C"
