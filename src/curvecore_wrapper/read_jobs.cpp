// Reading a batch: each listed component into one kernel job, with its own
// parameters, views of its children's curves (held for the kernel by the
// call's BufferHolder) and, in a refinement, the averages of the children's
// operating points, which are stored in the component too.
#include <cmath>

#include "element_params.h"
#include "run_jobs.h"

namespace curvecore_wrapper {

namespace {

// The averages that a refinement combines a group around.
struct ChildOperatingPoints {
  double bottom_up_V = 0.0, bottom_up_I = 0.0, normalized_V = 0.0, normalized_I = 0.0;
  int all_children_are_elements = 1;

  void add(PyObject *child, int child_type) {
    const Names &N = names();
    if (child_type < CURVECORE_FIRST_GROUP_TYPE) {
      nb::object op = get_attr(child, N.operating_point);
      bottom_up_V += to_double(sequence_item(op, 0));
      bottom_up_I += to_double(sequence_item(op, 1));
      // A cell element counts as the cell group it stands for: a junction
      // and a series resistor in series, whose voltages add.
      // A cell string counts as its series group of cell elements, two per cell (six elements).
      if (child_type == CURVECORE_CELL_STRING) {
        normalized_V += to_double(get_attr(child, N.num_circuit_elements)) / 3.0;
      } else {
        normalized_V += child_type == CURVECORE_CELL_ELEMENT ? 2.0 : 1.0;
      }
      normalized_I += 1.0;
      return;
    }
    all_children_are_elements = 0;
    nb::object bu = get_attr(child, N.bottom_up_operating_point);
    if (bu.is_none()) return;
    bottom_up_V += to_double(sequence_item(bu, 0));
    bottom_up_I += to_double(sequence_item(bu, 1));
    nb::object no = get_attr(child, N.normalized_operating_point);
    normalized_V += to_double(sequence_item(no, 0));
    normalized_I += to_double(sequence_item(no, 1));
  }
};

// An element's parameters into its job's row, or a cell element's block into
// its place in the batch. False when one is not finite.
bool read_parameters(int i, BatchRecords &r, double *max_I, double **cell_block) {
  const Entry &e = r.entries[i];
  PyObject *c = e.obj.ptr();
  IVJobDesc &job = r.jobs[i];
  const int type = e.type;
  double *row = r.params.data() + static_cast<size_t>(i) * kParamsLen;
  job.circuit_element_parameters = row;
  *max_I = is_grid_element(type) ? read_max_I(c) : kReferenceMaxI;
  if (type == CURVECORE_INTRINSIC_SI_DIODE) r.has_any_intrinsic_diode = 1;
  if (type == CURVECORE_CELL_STRING) {
    Entry &entry = r.entries[i];
    const double *rows =
        read_string_rows(c, Owner{i, c, -1, nullptr, false}, entry.rows, &entry.n_cells);
    job.circuit_element_parameters = rows;
    return rows != nullptr;
  }
  if (type == CURVECORE_CELL_ELEMENT) {
    *cell_block = r.cell_blocks.data() + r.cell_base;
    r.cell_base += CURVECORE_CELL_PARAMS_LEN;
    job.circuit_element_parameters = *cell_block;
    return read_cell_block(c, Owner{i, c, -1, nullptr, false}, *cell_block);
  }
  if (type >= CURVECORE_CURRENT_SOURCE && type < CURVECORE_FIRST_GROUP_TYPE)
    return read_builder_params(c, type, *max_I, row);
  return true;
}

// The component's own fields: parameters, area, budget, connection, and in an
// existing-grid pass its present curve. False when a parameter is not finite.
bool read_own_fields(int i, BatchRecords &r, const CallSettings &s, BufferHolder &held,
                     double *max_I, double **cell_block) {
  if (!read_parameters(i, r, max_I, cell_block)) return false;
  const Names &N = names();
  const Entry &e = r.entries[i];
  PyObject *c = e.obj.ptr();
  IVJobDesc &job = r.jobs[i];
  const int type = e.type;

  double area = 1.0;
  if (type == CURVECORE_CELL_GROUP) {
    nb::object a = get_attr(c, N.area);
    if (!a.is_none()) area = to_double(a);
  }
  job.area = area;

  nb::object mnp = get_attr(c, N.max_num_points);
  job.max_num_points = mnp.is_none() ? -1 : to_int32(mnp, "max_num_points");

  job.connection = CURVECORE_ELEMENT;
  if (type >= CURVECORE_FIRST_GROUP_TYPE) {
    nb::object conn = get_attr(c, N.connection);
    job.connection = equals(conn, N.str_parallel) ? CURVECORE_PARALLEL : CURVECORE_SERIES;
  }
  job.circuit_component_type_number = type;
  // A cell string's cells are its rows, not children with curves.
  job.n_children = type == CURVECORE_CELL_STRING ? e.n_cells : e.n_children;
  job.all_children_are_elements = type == CURVECORE_CELL_STRING ? 1 : 0;
  job.children_IVs = e.n_children > 0 ? r.children_views.data() + r.child_base : nullptr;

  job.this_IV = nullptr;
  if (s.use_existing_grid) {
    const CurveData own = held.curve(get_attr(c, N.IV_V).ptr(), get_attr(c, N.IV_I).ptr(),
                                     Owner{i, c, -1, nullptr, false});
    IVView &view = r.this_views[i];
    view.V = own.V;
    view.I = own.I;
    view.length = own.length;
    job.this_IV = &view;
  }
  return true;
}

// Child j's curve and its metadata into its view, with a diode's law parameters.
// Returns the number of points of the curve.
int read_child_view(PyObject *ch, int child_type, const Owner &owner, IVView &view,
                    BufferHolder &held) {
  const Names &N = names();
  view.type_number = child_type;
  const CurveData curve = held.curve(get_attr(ch, N.IV_V).ptr(), get_attr(ch, N.IV_I).ptr(), owner);
  view.V = curve.V;
  view.I = curve.I;
  view.length = curve.length;
  nb::object ea = get_attr(ch, N.extrapolation_allowed);
  view.left_extrapolation_allowed = truth(sequence_item(ea, 0));
  view.right_extrapolation_allowed = truth(sequence_item(ea, 1));
  nb::object slope = get_attr(ch, N.extrapolation_dI_dV);
  view.extrapolation_dI_dV[0] = to_double(sequence_item(slope, 0));
  view.extrapolation_dI_dV[1] = to_double(sequence_item(slope, 1));
  nb::object lim = get_attr(ch, N.has_I_domain_limit);
  view.has_lower_I_domain_limit = truth(sequence_item(lim, 0));
  view.has_upper_I_domain_limit = truth(sequence_item(lim, 1));
  // Element parameters in view layout, for the exact evaluation of diode children.
  read_view_params(ch, child_type, view.element_params);
  return curve.length;
}

// Photon coupling: a cell child's first coupling diode, scaled by the child's
// area. True when the child has one.
bool read_coupling_view(PyObject *ch, const Owner &pc_owner, IVView &pc_view, BufferHolder &held) {
  const Names &N = names();
  nb::object pcd = get_attr(ch, N.photon_coupling_diodes);
  if (!truth(pcd) || length_of(pcd) < 1) return false;
  nb::object diode = sequence_item(pcd, 0);
  const CurveData pc =
      held.curve(get_attr(diode, N.IV_V).ptr(), get_attr(diode, N.IV_I).ptr(), pc_owner);
  pc_view.V = pc.V;
  pc_view.I = pc.I;
  pc_view.length = pc.length;
  // A cell without an area is combined with area 1.0: so is its light.
  nb::object pc_area = get_attr(ch, N.area);
  pc_view.scale = pc_area.is_none() ? 1.0 : to_double(pc_area);
  return true;
}

// The children's curves; in a refinement also the sums of their operating
// points. Returns the points of their curves; `multiplier` counts the curves
// each grid point may come from (1 + the coupled children).
int64_t read_children(int i, BatchRecords &r, const CallSettings &s, BufferHolder &held,
                      ChildOperatingPoints &ops, int64_t *multiplier) {
  const Names &N = names();
  const Entry &e = r.entries[i];
  PyObject *c = e.obj.ptr();
  int64_t children_points = 0;
  *multiplier = 1;
  for (int j = 0; j < e.n_children; ++j) {
    nb::object element = sequence_item(e.subgroups, j);
    PyObject *ch = element.ptr();
    const int child_type = to_int32(get_attr(ch, N.type_number), "_type_number");
    if (s.refine_fields) ops.add(ch, child_type);
    const size_t k = static_cast<size_t>(r.child_base + j);
    children_points +=
        read_child_view(ch, child_type, Owner{i, c, j, ch, false}, r.children_views[k], held);
    if (child_type == CURVECORE_INTRINSIC_SI_DIODE) r.has_any_intrinsic_diode = 1;
    if (child_type == CURVECORE_CELL_GROUP &&
        read_coupling_view(ch, Owner{i, c, j, ch, true}, r.pc_children_views[k], held))
      ++*multiplier;
  }
  return children_points;
}

// A refinement's fields: the children's averages and the component's own
// operating point into the job, the averages into the component. Returns the
// job's refinement points.
int store_refinement_fields(int i, BatchRecords &r, const CallSettings &s,
                            ChildOperatingPoints &ops) {
  const Names &N = names();
  const Entry &e = r.entries[i];
  PyObject *c = e.obj.ptr();
  IVJobDesc &job = r.jobs[i];
  const int n_children = e.n_children;
  if (n_children == 0) {
    const std::string who = Owner{i, c, -1, nullptr, false}.describe();
    raise(PyExc_ZeroDivisionError,
          "%s has no children whose operating points a refinement pass could average", who.c_str());
  }
  if (job.connection == CURVECORE_SERIES) {
    ops.bottom_up_I /= n_children;
    ops.normalized_I /= n_children;
  } else {
    ops.bottom_up_V /= n_children;
    ops.normalized_V /= n_children;
  }
  if (e.type == CURVECORE_CELL_GROUP) ops.bottom_up_I *= job.area;
  nb::object op = get_attr(c, N.operating_point);
  job.operating_point[0] = to_double(sequence_item(op, 0));
  job.operating_point[1] = ops.bottom_up_V;
  job.operating_point[2] = ops.normalized_V;
  const double elements = to_double(get_attr(c, N.num_circuit_elements));
  const double rp = static_cast<double>(s.refinement_points_density) * std::sqrt(elements);
  if (std::isnan(rp)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(rp)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  const int refinement_points =
      checked_int32(std::abs(rp) >= 1e18 ? kHugeCapacity : static_cast<int64_t>(rp),
                    "the number of refinement points");
  job.refinement_points = refinement_points;
  set_attr(c, N.bottom_up_operating_point, float_pair(ops.bottom_up_V, ops.bottom_up_I));
  set_attr(c, N.normalized_operating_point, float_pair(ops.normalized_V, ops.normalized_I));
  job.all_children_are_elements = ops.all_children_are_elements;
  return refinement_points;
}

// A cell element in a refinement: its junction voltage at its operating point
// into the job (as the bottom-up voltage, with a window scale of 1) and the
// extra points it is resampled with, as its group of elements would receive
// them. A cell without a complete operating point is rebuilt as it was.
// Returns the job's refinement points.
int store_cell_refinement(int i, BatchRecords &r, const CallSettings &s, const double *block) {
  const Names &N = names();
  PyObject *c = r.entries[i].obj.ptr();
  IVJobDesc &job = r.jobs[i];
  nb::object op = get_attr(c, N.operating_point);
  if (op.is_none()) return 0;
  nb::object V_obj = sequence_item(op, 0);
  nb::object I_obj = sequence_item(op, 1);
  if (V_obj.is_none() || I_obj.is_none()) return 0;
  const double V = to_double(V_obj);
  const double I = to_double(I_obj);
  const double elements = to_double(get_attr(c, N.num_circuit_elements));
  const double rp = static_cast<double>(s.refinement_points_density) * std::sqrt(elements);
  if (!std::isfinite(V) || !std::isfinite(I) || !(rp >= 2.0) || rp > 1e7) return 0;
  job.operating_point[0] = V;
  job.operating_point[1] = V - I * block[7];  // the junction's voltage, V - I·R_s
  job.operating_point[2] = 1.0;
  job.refinement_points = static_cast<int>(rp);
  return job.refinement_points;
}

// A cell string in a refinement: its own operating point placed as a series group of cell
// elements places it (every cell's voltage adds up to the string's, two normalized volts per
// cell), and its cells' junction voltages, from the operating-point pass, around which each
// cell is resampled as a cell element is. A string without a complete operating point is
// rebuilt as it was. Returns the job's refinement points.
int store_string_refinement(int i, BatchRecords &r, const CallSettings &s) {
  const Names &N = names();
  Entry &e = r.entries[i];
  PyObject *c = e.obj.ptr();
  IVJobDesc &job = r.jobs[i];
  nb::object op = get_attr(c, N.operating_point);
  set_attr(c, N.refined_junctions, nb::none());
  if (op.is_none()) return 0;
  nb::object V_obj = sequence_item(op, 0);
  nb::object I_obj = sequence_item(op, 1);
  if (V_obj.is_none() || I_obj.is_none()) return 0;
  const double V = to_double(V_obj);
  const double I = to_double(I_obj);
  const double *junctions =
      read_string_junctions(c, N.cell_junction_voltage, e.n_cells, e.junctions);
  // What the cells were resampled around: the bounding passes resample them there again.
  set_attr(c, N.refined_junctions, junctions != nullptr ? e.junctions : nb::none());
  const double elements = to_double(get_attr(c, N.num_circuit_elements));
  const double density = static_cast<double>(s.refinement_points_density);
  const double rp = density * std::sqrt(elements);
  // Each cell's share of the window: together the cells' samples give the rp points the string
  // keeps around its operating point (a cell element alone receives density·sqrt(6), as does
  // each cell of a string of up to six).
  const double rp_cell = density * std::sqrt(6.0) * std::min(1.0, std::sqrt(6.0 / e.n_cells));
  if (!std::isfinite(V) || !std::isfinite(I) || junctions == nullptr || !(rp >= 2.0) || rp > 1e7 ||
      !(rp_cell >= 2.0))
    return 0;
  job.operating_point[0] = V;
  job.operating_point[1] = V;
  job.operating_point[2] = 2.0 * e.n_cells;
  job.refinement_points = static_cast<int>(rp);
  job.cell_junction_voltages = junctions;
  job.cell_refinement_points = static_cast<int>(rp_cell);
  set_attr(c, N.bottom_up_operating_point, float_pair(V, I));
  set_attr(c, N.normalized_operating_point, float_pair(2.0 * e.n_cells, 1.0));
  return job.refinement_points;
}

}  // namespace

void read_batch_entries(nb::handle components, BatchRecords &r) {
  const Names &N = names();
  const int n = checked_int32(length_of(components), "the number of components of a batch");
  const size_t un = static_cast<size_t>(n);
  r.n = n;
  r.entries = zeroed_array<Entry>(un, "the batch's components");
  r.params = zeroed_array<double>(un * kParamsLen, "the element parameter rows");
  r.jobs = zeroed_array<IVJobDesc>(un, "the job records");
  r.out_len = zeroed_array<int>(un, "the job lengths");
  // Each component's type and children are read once here; the reading of the
  // jobs never goes past the counts taken now.
  for (int i = 0; i < n; ++i) {
    Entry &e = r.entries[i];
    e.obj = sequence_item(components, i);
    e.type = to_int32(get_attr(e.obj, N.type_number), "_type_number");
    if (e.type == CURVECORE_CELL_ELEMENT) ++r.n_cell_elements;
    if (e.type >= CURVECORE_FIRST_GROUP_TYPE) {
      e.subgroups = get_attr(e.obj, N.subgroups);
      e.n_children = checked_int32(length_of(e.subgroups), "the number of subgroups");
      r.total_children += e.n_children;
    }
  }
  r.cell_blocks = zeroed_array<double>(r.n_cell_elements * CURVECORE_CELL_PARAMS_LEN,
                                       "the cell parameter blocks");
  const size_t children = static_cast<size_t>(r.total_children);
  r.children_views = zeroed_array<IVView>(children, "the children's curve views");
  r.pc_children_views = zeroed_array<IVView>(children, "the photon-coupling curve views");
}

bool read_job(int i, BatchRecords &r, const CallSettings &s, SuperDense &super_dense,
              BufferHolder &held) {
  double max_I = kReferenceMaxI;
  double *cell_block = nullptr;
  if (!read_own_fields(i, r, s, held, &max_I, &cell_block)) return false;

  ChildOperatingPoints ops;
  int64_t multiplier = 1;
  const int64_t children_points = read_children(i, r, s, held, ops, &multiplier);
  int refinement_points = 0;
  if (r.entries[i].type == CURVECORE_CELL_STRING) {
    Entry &e = r.entries[i];
    if (s.refine_fields) {
      refinement_points = store_string_refinement(i, r, s);
    } else if (s.refine_mode) {
      // The bounding passes resample the cells as the last refinement did, on the string's grid.
      IVJobDesc &job = r.jobs[i];
      job.cell_junction_voltages =
          read_string_junctions(e.obj.ptr(), names().refined_junctions, e.n_cells, e.junctions);
      const double rp_cell = static_cast<double>(s.refinement_points_density) * std::sqrt(6.0) *
                             std::min(1.0, std::sqrt(6.0 / e.n_cells));
      job.cell_refinement_points = rp_cell >= 2.0 && rp_cell <= 1e7 ? static_cast<int>(rp_cell) : 0;
    } else if (!s.use_existing_grid) {
      set_attr(e.obj.ptr(), names().refined_junctions, nb::none());  // built anew, unrefined
    }
  } else if (r.entries[i].type == CURVECORE_CELL_ELEMENT) {
    // A refinement on the present grids keeps the cell's present curve (combine_job.cpp).
    if (s.refine_fields) refinement_points = store_cell_refinement(i, r, s, cell_block);
  } else if (s.refine_fields) {
    refinement_points = store_refinement_fields(i, r, s, ops);
  }

  // Photon-coupling flags; the capacity is computed in 64 bits, so that no
  // budget can wrap around into a small buffer.
  IVJobDesc &job = r.jobs[i];
  const int n_children = r.entries[i].n_children;
  job.children_pc_IVs = n_children > 0 ? r.pc_children_views.data() + r.child_base : nullptr;
  job.has_photon_coupling = multiplier == 1 ? 0 : 1;
  if (job.has_photon_coupling) r.has_any_photon_coupling = 1;
  r.child_base += n_children;

  super_dense.apply(job, cell_block);
  PyObject *c = r.entries[i].obj.ptr();
  size_job(i, r, s, multiplier * children_points, max_I, refinement_points,
           Owner{i, c, -1, nullptr, false});
  return true;
}

}  // namespace curvecore_wrapper
