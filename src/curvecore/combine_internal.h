// Internals shared by the job combination and the series and parallel
// combinations. Not exported.
//
// A group's curve is built on one sorted grid held in the caller's output
// buffer (currents for series, voltages for parallel). That buffer holds
// `capacity` (the job's abs_max_num_points) values and nothing here ever
// writes past it: where a direct caller's inputs would need more room than
// the capacity gives, the grid is cut down to fit instead.
#ifndef ORRELUM_CURVECORE_COMBINE_INTERNAL_H
#define ORRELUM_CURVECORE_COMBINE_INTERNAL_H

#include <vector>

#include "curvecore.h"

namespace curvecore {

// Extension metadata of a combined curve, index 0 the low end, 1 the high end.
struct CurveMeta {
  bool extrapolation_allowed[2];
  double extrapolation_dI_dV[2];
  bool has_I_domain_limit[2];
};

// Everything a series or parallel combination reads, and the buffers it
// writes. Scratch pointers may be null where the job cannot need them.
struct GroupJob {
  int n_children;
  const IVView *children;
  const IVView *children_pc;  // may be null
  const IVView *this_IV;      // read in existing-grid mode only
  int has_photon_coupling;
  double area;
  int capacity;  // abs_max_num_points: room in out_V, out_I and every scratch array
  long long children_Vs_size;
  int refine_mode;
  int all_children_are_elements;
  double op_pt_V;
  double bottom_up_op_pt_V;
  double normalized_op_pt_V;
  int refinement_points;
  int interp_method;
  int use_existing_grid;
  double refine_V_half_width;
  double *out_V;
  double *out_I;
  double *delta_n;
  double *BGN;
  double *pn;
  double *extra_Is;
  double *new_points;  // coupled series groups: midpoints of the bend-following pass
  double *this_V;
  double *added_I;
  double *xq;
};

// Result of a group combination: the grid length, or kEndedEarly when the
// job ended with an empty curve before the area factor (no common range).
constexpr int kEndedEarly = -1;

int combine_series(const GroupJob &job, CurveMeta &meta);
int combine_parallel(const GroupJob &job, CurveMeta &meta);

// Points a view contributes: its length, or 0 when it has none.
inline int view_points(const IVView &view) {
  return view.length > 0 ? view.length : 0;
}

// True when a view claims points but lacks the arrays that hold them.
inline bool view_is_broken(const IVView &view) {
  return view.length > 0 && (view.V == nullptr || view.I == nullptr);
}

// Grid source rule: concatenation and sort while the children average at most
// 100 points each, the k-way merge beyond. Concatenation also needs the whole
// union to fit; when it does not, the merge keeps the `capacity` smallest.
bool grid_prefers_merge(int n_children, long long children_Vs_size);

// Copies the children's I (current_axis) or V arrays one after another into
// grid, unsorted. Returns the number of values written.
int concatenate_children(const IVView *children, int n_children, bool current_axis, double *grid);

// k-way merge of the children's I (current_axis) or V arrays, at most
// `capacity` values. Returns the number of values written.
int merge_children(const IVView *children, int n_children, bool current_axis, int capacity,
                   double *grid);

// Ascending sort; a not-a-number value sorts last instead of breaking the
// ordering the sort relies on.
void sort_grid(double *grid, int len);

// Keeps, in order, the values v with left <= v <= right (a not-a-number value
// is never kept). Returns the new length.
int clip_grid(double *grid, int len, double left_limit, double right_limit);

// Drops voltages closer than 1 nV to the last kept one, as a parallel group's
// grid is thinned (parallel.cpp). Returns the new length.
int thin_voltage_grid(double *grid, int len);

// -- Pairwise sums of many piecewise-linear children (pairwise_sum.cpp) --------
//
// With straight-line interpolation every child curve is piecewise linear in
// the shared quantity (current for series groups, voltage for parallel ones),
// and so is the sum of any of them, with nodes at the union of their nodes.
// Summing the children in pairs, then the pairs in pairs, gives the group's
// curve on the union grid in about log2(children) sweeps over it, where
// interpolating every child at every grid point costs one sweep per child: a
// string of 48 cells takes six sweeps instead of 48. The values are those of
// the child-by-child sum up to rounding. Children that the interpolation would
// treat as steps (repeated or non-finite abscissae) keep the child-by-child sum.
constexpr int kPairwiseMinChildren = 8;
constexpr int kNotPairwise = -2;

// A table y(x) with the straight-line extensions interp_monotonic_inc gives it
// with method 0: constant for one point, one line for two, else the end
// slopes sL and sR.
struct Pwl {
  const double *x;
  const double *y;
  int n;
  double sL;
  double sR;
};

// Describes the table with the extension slopes as interp_monotonic_inc reads
// them (a negative slope takes the end segment's, a non-finite one holds the
// end value). False when an abscissa repeats or a value or slope is not finite.
bool pwl_from_table(const double *x, const double *y, int n, double left_slope, double right_slope,
                    Pwl &out);

// Room for two generations of partial sums of `total` points in all.
struct PairwiseScratch {
  explicit PairwiseScratch(long long total);
  std::vector<double> xs[2];
  std::vector<double> ys[2];
};

// The sum of the functions (at least one), on the union of their nodes; the
// result points into the children's tables or into the scratch.
Pwl pairwise_sum(std::vector<Pwl> &level, PairwiseScratch &scratch);

// dV/dI of a child's straight-line extension; a flat or falling current has
// no usable inverse and gets 1 V/A.
inline double inverse_slope(double dI_dV) {
  return dI_dV > 0.0 ? 1.0 / dI_dV : 1.0;
}

// Every child with points as one piecewise-linear function of the shared
// quantity: V(I), extended with the inverse end slopes, for a series group;
// I(V) for a parallel group, whose diode and intrinsic children are evaluated
// from their laws instead and so keep the child-by-child sum. False when a
// child does not qualify, or the children are too few or too long for the grid.
bool children_as_pwl(const GroupJob &job, bool series, std::vector<Pwl> &level, long long &total);

}  // namespace curvecore

#endif  // ORRELUM_CURVECORE_COMBINE_INTERNAL_H
