// Operating points of photon-coupled series groups.
//
// Light that child i+1 of a series group emits generates an extra current in
// child i, and that current depends on child i+1's voltage. The combination
// built the group's curve by looking up child i at the grid current shifted by
// that coupled current (series.cpp); the top-down pass has to do the same, or
// the children's voltages stop adding up to the group's. So the children are
// looked up one after another, last to first, each with the voltage just found
// for its neighbour:
//
//   I_i = I_group + scale_{i+1} * I_pc,{i+1}(V_{i+1}),   V_i = V_i(I_i)
//
// with I_group the group's current per unit of its area, I_pc the curve of
// child i+1's first photon-coupling diode (straight line between its points and
// along its end segments beyond them, as the combination reads it) and scale its
// area. Each child then receives [None, I_i]: the current its own curve carries
// at V_i, which its subtree needs (the group's current plus the current coupled
// into it). A host-computed child receives the same current from the
// scheduler. The voltages themselves come from the same table lookup that the
// child's own batch repeats, so the child arrives at the same V_i.
#include <cmath>
#include <limits>

#include "element_params.h"

namespace curvecore_wrapper {

namespace {

PyObject *g_cell_group_type = nullptr;

// The kernel's operating-point lookup of one table: linear between the points,
// end segments continued beyond them. NaN when there is no table.
double table_value(const double *x, const double *y, int n, double q) {
  double out = std::numeric_limits<double>::quiet_NaN();
  if (x == nullptr || y == nullptr || n <= 0) return out;
  const double *xs[1] = {x};
  const double *ys[1] = {y};
  double *yqs[1] = {&out};
  const int type = kTableLookup;
  interp_monotonic_inc_scalar(xs, ys, &n, &q, yqs, 1, 0, nullptr, &type);
  return out;
}

struct Emitter {
  CurveData pc;        // the coupling diode's curve: V, and the coupled current I
  double scale = 0.0;  // the emitting child's area
};

}  // namespace

bool hand_down_coupled_series(Py_ssize_t index, PyObject *group, PyObject *subgroups,
                              PyObject *current) {
  const Names &N = names();
  // Only indexable subgroups can be coupled (the IV pass indexes them); any
  // other iterable is left to the plain hand-down, unconsumed.
  if (!PyList_Check(subgroups) && !PyTuple_Check(subgroups)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(subgroups);
  if (n < 2) return false;
  PyObject **kids = PySequence_Fast_ITEMS(subgroups);
  // Keep the children alive even if host code rebinds entries meanwhile.
  std::vector<nb::object> child(static_cast<size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) child[j] = nb::borrow(kids[j]);

  if (g_cell_group_type == nullptr) {
    g_cell_group_type = PyLong_FromLong(CURVECORE_CELL_GROUP);
    if (g_cell_group_type == nullptr) raise_current();
  }

  BufferHolder held;
  std::vector<Emitter> emitter(static_cast<size_t>(n));
  bool coupled = false;
  for (Py_ssize_t j = 1; j < n; ++j) {
    PyObject *ch = child[j].ptr();
    nb::object type = get_attr(ch, N.type_number);
    const int is_cell = PyObject_RichCompareBool(type.ptr(), g_cell_group_type, Py_EQ);
    if (is_cell < 0) raise_current();
    if (!is_cell) continue;
    nb::object pcd = get_attr(ch, N.photon_coupling_diodes);
    if (!truth(pcd.ptr()) || length_of(pcd.ptr()) < 1) continue;
    nb::object diode = sequence_item(pcd.ptr(), 0);
    const Owner pc_owner{index, group, j, ch, true};
    Emitter &e = emitter[j];
    e.pc = held.curve(get_attr(diode.ptr(), N.IV_V).ptr(), get_attr(diode.ptr(), N.IV_I).ptr(),
                      pc_owner);
    nb::object area = get_attr(ch, N.area);
    e.scale = area.is_none() ? 1.0 : to_double(area);
    if (e.pc.length > 0) coupled = true;
  }
  if (!coupled) return false;

  const double I_group = to_double(current);
  std::vector<double> handed(static_cast<size_t>(n), I_group);
  std::vector<char> shifted(static_cast<size_t>(n), 0);
  double V_next = std::numeric_limits<double>::quiet_NaN();  // voltage of child c+1
  int next_points = 0;                                       // points of child c+1's curve
  for (Py_ssize_t c = n - 1; c >= 0; --c) {
    PyObject *ch = child[c].ptr();
    const Owner owner{index, group, c, ch, false};
    const CurveData curve =
        held.curve(get_attr(ch, N.IV_V).ptr(), get_attr(ch, N.IV_I).ptr(), owner);
    double I_c = I_group;
    if (c < n - 1 && emitter[c + 1].pc.length > 0 && next_points > 0) {
      const Emitter &e = emitter[c + 1];
      // Signs and order as in the combination, so that the shift is the same double.
      const double added_I = table_value(e.pc.V, e.pc.I, e.pc.length, V_next) * -e.scale;
      I_c = I_group - added_I;
      shifted[c] = 1;
    }
    handed[c] = I_c;
    // A child without points is skipped by the combination: it neither takes
    // nor passes on a voltage.
    if (curve.length > 0) V_next = table_value(curve.I, curve.V, curve.length, I_c);
    next_points = curve.length;
  }

  for (Py_ssize_t c = 0; c < n; ++c) {
    PyObject *handed_list = PyList_New(2);
    if (handed_list == nullptr) raise_current();
    nb::object keep = nb::steal(handed_list);
    PyObject *I_obj = current;
    nb::object I_new;
    if (shifted[c]) {
      I_new = nb::steal(PyFloat_FromDouble(handed[c]));
      if (!I_new.is_valid()) raise_current();
      I_obj = I_new.ptr();
    }
    PyList_SET_ITEM(handed_list, 0, Py_NewRef(Py_None));
    PyList_SET_ITEM(handed_list, 1, Py_NewRef(I_obj));
    if (PyObject_SetAttr(child[c].ptr(), N.operating_point, handed_list) != 0) raise_current();
  }
  return true;
}

}  // namespace curvecore_wrapper
