// curvecore: the numerical kernel of Orrelum.
//
// Free functions with C linkage over two plain records. IVView is a read-only
// view of one sampled IV curve with the metadata that says how far it may be
// extended; IVJobDesc is one unit of work (build an element's curve, or combine
// the curves of a group's children). The field order of both records is the
// ABI: the bindings fill them and the tests mirror them with ctypes.
//
// Curve convention: voltages ascending, current non-decreasing with voltage
// (apart from the diode laws' cut-off step), passive sign convention.
// Index 0 of every two-entry array is the left/lower end, index 1 the
// right/upper end.
//
// The kernel reports no errors: null pointers or non-positive lengths make a
// routine a no-op, an empty result (out_len 0) is the failure signal, and
// callers size every buffer. Allocation failure is the only exception that
// leaves the kernel.
#ifndef ORRELUM_CURVECORE_H
#define ORRELUM_CURVECORE_H

#if defined(_WIN32)
#define CURVECORE_API __declspec(dllexport)
#else
#define CURVECORE_API __attribute__((visibility("default")))
#endif

// Component type codes. Codes of 5 and above are groups, -1 is computed by
// the host; every other code is an element built by the kernel.
enum {
  CURVECORE_CELL_STRING = -3,
  CURVECORE_CELL_ELEMENT = -2,
  CURVECORE_HOST_COMPUTED = -1,
  CURVECORE_CURRENT_SOURCE = 0,
  CURVECORE_RESISTOR = 1,
  CURVECORE_FORWARD_DIODE = 2,
  CURVECORE_REVERSE_DIODE = 3,
  CURVECORE_INTRINSIC_SI_DIODE = 4,
  CURVECORE_FIRST_GROUP_TYPE = 5,
  CURVECORE_CELL_GROUP = 6
};

// Parameter block of a cell element (type -2), behind the job's parameter
// pointer in place of the 8-value row of the other elements. A whole two-diode
// cell in absolute units (A, S, ohm; the builder applies the cell's area):
//   [0]  IL      light current, A (the element carries -IL at every voltage)
//   [1]  I01     saturation current of diode 1, A
//   [2]  n1      ideality of diode 1
//   [3]  I02     saturation current of diode 2, A
//   [4]  n2      ideality of diode 2
//   [5]  VT      thermal voltage, V
//   [6]  G_sh    shunt conductance, S
//   [7]  R_s     series resistance, ohm
//   [8]  breakdown law: 0 exponential, 1 Bishop's avalanche multiplication
//   [9]  exponential: I0 of the breakdown branch, A;   Bishop: a
//   [10] exponential: its ideality;                    Bishop: m
//   [11] exponential: V_shift > 0, breakdown at -V_shift, V;  Bishop: V_br < 0, V
//   [12] grid current per unit of area: the diode grids reach max_J * [13]
//   [13] area of the cell in the units of [12] (the grids' density is counted
//        per unit of area, as in the cell group of elements)
//   [14] point budget of the breakdown branch's grid (<= 0: the default)
//   [15] unused, 0
// The job's max_num_points is the budget of the two diode grids. Views and
// operating-point rows carry no block: a cell element is read from its table
// (its law with R_s is implicit in the terminal voltage). A saturation current
// of 0 is an absent branch. In a refinement the job's operating point holds
// the terminal voltage, the junction voltage and 1, and refinement_points
// junction voltages join the grid around the junction voltage.
#define CURVECORE_CELL_PARAMS_LEN 16

// A cell string (type -3): n cells in series, built and combined in one job.
// The job's circuit_element_parameters holds n contiguous rows, each a cell
// element's block above, except that [15] is the point budget of that cell's
// two diode grids (<= 0: the default); n_children is n (the string has no
// child curves). The kernel samples every cell exactly on its law, as the
// cell element does, combines the cells in series as a series group of cell
// elements would (series.cpp) and thins the result to the job's
// max_num_points. In a refinement cell_junction_voltages holds the n cells'
// junction voltages at the string's operating point and cell_refinement_points
// junction voltages join each cell's grid around its own, as a cell element
// receives them; the job's operating point is the string's, as for a group.
// Its views and operating-point rows carry no block: a string is read from its
// table, and cell_string_operating_point gives its cells' voltages.
#define CURVECORE_CELL_STRING_ROW_LEN CURVECORE_CELL_PARAMS_LEN

// Connection codes of a job.
enum { CURVECORE_ELEMENT = -1, CURVECORE_SERIES = 0, CURVECORE_PARALLEL = 1 };

// Interpolation methods.
enum {
  CURVECORE_INTERP_LINEAR = 0,
  CURVECORE_INTERP_SMOOTH = 1,
  CURVECORE_INTERP_UPPER = 2,
  CURVECORE_INTERP_LOWER = 3
};

typedef struct IVView {
  const double *V;
  const double *I;
  int length;
  double scale;  // photon-coupling curves only: multiplier of the current
  bool left_extrapolation_allowed;
  bool right_extrapolation_allowed;
  double extrapolation_dI_dV[2];
  bool has_lower_I_domain_limit;
  bool has_upper_I_domain_limit;
  int type_number;
  double element_params[8];  // view layout
} IVView;

typedef struct IVJobDesc {
  int connection;
  int circuit_component_type_number;
  int n_children;
  const IVView *this_IV;
  const IVView *children_IVs;
  const IVView *children_pc_IVs;
  int has_photon_coupling;
  double operating_point[3];  // V, bottom-up V, normalized V
  int max_num_points;
  int refinement_points;
  double area;
  int abs_max_num_points;
  const double *circuit_element_parameters;  // job layout, 8 values (a cell element: its block)
  double *out_V;
  double *out_I;
  int *out_len;
  bool *out_extrapolation_allowed;
  double *out_extrapolation_dI_dV;
  bool *out_has_I_domain_limit;
  int all_children_are_elements;
  // Cell strings only (null, 0 otherwise): a refinement's junction voltages
  // of the cells and the points each cell's grid receives around its own.
  const double *cell_junction_voltages;
  int cell_refinement_points;
} IVJobDesc;

#ifdef __cplusplus
extern "C" {
#endif

// Element curve builders.
CURVECORE_API void build_current_source_iv(const double *circuit_element_parameters, double *out_V,
                                           double *out_I, int *out_len);
CURVECORE_API void build_resistor_iv(const double *circuit_element_parameters, double *out_V,
                                     double *out_I, int *out_len);
CURVECORE_API void build_diode_iv(const double *circuit_element_parameters, int max_num_points,
                                  double *out_V, double *out_I, int *out_len,
                                  bool is_reverse_diode);
CURVECORE_API int get_V_range(const double *circuit_element_parameters, int max_num_points,
                              bool intrinsic_Si_calc, bool is_reverse_diode, double *out_V,
                              double *delta_n, double *BGN, double *pn);

// Cell element (type -2): the number of points its builder may write (before
// the union grid is thinned), and the builder itself with the curve's
// metadata, those of the equivalent cell group of elements.
CURVECORE_API long long cell_element_num_points(const double *cell_params, int max_num_points);
CURVECORE_API void build_cell_element_iv(const double *cell_params, int max_num_points,
                                         double *out_V, double *out_I, int *out_len,
                                         bool *out_extrapolation_allowed,
                                         double *out_extrapolation_dI_dV,
                                         bool *out_has_I_domain_limit);
// The junction law of a cell element at n junction voltages: total current
// (terminal current, passive convention) and, where out_branches is not null,
// the branch currents in rows of 5 (light, diode 1, diode 2, shunt, breakdown).
CURVECORE_API void calc_cell_element_I(const double *cell_params, const double *V_junction, int n,
                                       double *out_I, double *out_branches);

// Cell string (type -3): the number of points its cells' samples take (with
// refinement_points more per cell), and the string's curve built for one job
// (the fields of the layout above; its operating point and refinement_points
// place a refinement's budget as a group's), with the metadata of the
// equivalent series group of cell elements. The union of the cells' samples is
// combined and thinned to max_num_points in this thread's scratch, so that only
// the thinned curve reaches out_V and out_I; on the present grid
// (use_existing_grid, the bounding passes) the string's own curve (this_IV)
// gives the currents and nothing is thinned.
CURVECORE_API long long cell_string_num_points(const double *rows, int n, int refinement_points);
CURVECORE_API void build_cell_string_iv(const IVJobDesc *job, int refine_mode, int interp_method,
                                        int use_existing_grid, double refine_V_half_width,
                                        double max_tolerable_radians_change);
// Every cell's junction and terminal voltage (V) at the string's current I
// (A, passive convention), solved on its law; NaN where no junction voltage
// carries I. The cells' branch currents then follow from calc_cell_element_I.
CURVECORE_API void cell_string_operating_point(const double *rows, int n, double I,
                                               double *out_V_junction, double *out_V);

// Monotonic interpolation of ascending tables at ascending queries.
CURVECORE_API void interp_monotonic_inc(const double *x, const double *y, int n, const double *xq,
                                        int m, double *yq, bool additive, int method,
                                        double extrapolation_left_slope,
                                        double extrapolation_right_slope);

// k-way merge of the children's V (sort_V_or_I == 0) or I arrays.
CURVECORE_API void merge_children_kway_ptr(const IVView *children_IVs, int sort_V_or_I,
                                           int n_children, double *out_Vs, int &out_len,
                                           int capacity);

// One job: an element's curve, or the combination of a group's children.
CURVECORE_API void combine_iv_job(
    int connection, int circuit_component_type_number, int n_children, const IVView *this_IV,
    const IVView *children_IVs, const IVView *children_pc_IVs, int has_photon_coupling,
    int max_num_points, double area, int abs_max_num_points,
    const double *circuit_element_parameters, double *out_V, double *out_I, int *out_len,
    bool *out_extrapolation_allowed, double *out_extrapolation_dI_dV, bool *out_has_I_domain_limit,
    int refine_mode, int all_children_are_elements, double op_pt_V, double bottom_up_op_pt_V,
    double normalized_op_pt_V, int refinement_points, int interp_method, int use_existing_grid,
    double refine_V_half_width, double *delta_n, double *BGN, double *pn, double *extra_Is,
    double *this_V, double *added_I, double *xq, double *new_points);

// One bottom-up step of the IV pass over independent jobs.
CURVECORE_API bool combine_curvetasks_batch(
    int n_jobs, IVJobDesc *jobs, int parallel, int refine_mode, int interp_method,
    int use_existing_grid, double refine_V_half_width, double max_tolerable_radians_change,
    int has_any_intrinsic_diode, int has_any_photon_coupling, int largest_abs_max_num_points);

// One operating-point lookup per job; element_params holds n_jobs rows of 8.
CURVECORE_API void interp_monotonic_inc_scalar(const double **xs, const double **ys, const int *ns,
                                               const double *xqs, double **yqs, int n_jobs,
                                               int parallel, const double (*element_params)[8],
                                               const int *circuit_type_number);

// Thins a curve in place along its accumulated change of direction.
CURVECORE_API void remesh_IV(double op_pt_V, double bottom_up_op_pt_V, double normalized_op_pt_V,
                             int refine_mode, int max_num_points, int refinement_points,
                             double *out_V, double *out_I, int *out_len, double refine_V_half_width,
                             double max_tolerable_radians_change, double *accum_abs_dir_change,
                             double *accum_abs_dir_change_near_mpp, int *idx);

// Intrinsic recombination of a silicon base (Richter et al. 2012).
CURVECORE_API void calc_intrinsic_Si_I(const double *V, int n_V, double ni, double VT,
                                       double base_doping, int base_type_number,
                                       double base_thickness, double area, double *out_I,
                                       bool additive, double *delta_n, double *BGN, double *pn);
CURVECORE_API void build_Si_intrinsic_diode_iv(const double *circuit_element_parameters,
                                               int max_num_points, double *out_V, double *out_I,
                                               int *out_len, double *delta_n, double *BGN,
                                               double *pn);

// Process-wide inputs of the silicon law, set once by the bindings.
CURVECORE_API void curvecore_set_q(double q_value);
CURVECORE_API void curvecore_set_bandgap_table(const double *x, const double *y, int n);
CURVECORE_API int curvecore_has_openmp(void);

#ifdef __cplusplus
}
#endif

#endif  // ORRELUM_CURVECORE_H
