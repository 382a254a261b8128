// Diagnostics of a computed hierarchy: upper and lower bounds of the root's curve, and the worst
// disagreement between sibling operating points where Kirchhoff's laws demand agreement.
#include <nanobind/nanobind.h>

#include "heap.h"

namespace curvetasks {

using namespace nb::literals;

namespace {

nb::object root_of(const IV_Job_Heap &h) {
  return item_at(h.components, 0);
}

// root.<to> = root.<from>.copy(), the root read afresh each time.
void copy_root_curve(const IV_Job_Heap &h, PyObject *from, PyObject *to) {
  nb::object root = root_of(h);
  set_attr(root, to, get_attr(get_attr(root, from), names.copy)());
}

}  // namespace

void calc_uncertainty(Self self) {
  IV_Job_Heap &h = *self.p;
  if (get_attr(root_of(h), names.IV_V).is_none()) return;
  nb::object start_time = perf_counter();

  copy_root_curve(h, names.IV_V, names.IV_V_temp);
  copy_root_curve(h, names.IV_I, names.IV_I_temp);

  // Both passes recombine every group on the grid it already has; only the interpolation
  // between the children's samples changes (2: upper bound, 3: lower bound).
  nb::object run = get_attr(self.h, names.run_IV);
  run("refine_mode"_a = true, "interp_method"_a = 2, "use_existing_grid"_a = true);
  copy_root_curve(h, names.IV_V, names.IV_V_upper);
  copy_root_curve(h, names.IV_I, names.IV_I_upper);

  run = get_attr(self.h, names.run_IV);
  run("refine_mode"_a = true, "interp_method"_a = 3, "use_existing_grid"_a = true);
  copy_root_curve(h, names.IV_V, names.IV_V_lower);
  copy_root_curve(h, names.IV_I, names.IV_I_lower);

  copy_root_curve(h, names.IV_V_temp, names.IV_V);
  copy_root_curve(h, names.IV_I_temp, names.IV_I);
  nb::object root = root_of(h);
  if (PyObject_DelAttr(root.ptr(), names.IV_V_temp) != 0) raise_current();
  root = root_of(h);
  if (PyObject_DelAttr(root.ptr(), names.IV_I_temp) != 0) raise_current();

  set_item(h.timers, names.key_bounds, elapsed_since(start_time));
}

nb::object calc_Kirchoff_law_errors(Self self) {
  IV_Job_Heap &h = *self.p;
  double worst_V_error = 0.0;
  double worst_I_error = 0.0;
  if (!truth(get_attr(root_of(h), names.refined_IV))) return nb::none();

  nb::object comps = h.components;
  // The list may be changed by host code run from attribute reads: index it afresh.
  for (Py_ssize_t k = 0;; ++k) {
    PyObject *seq = comps.ptr();
    Py_ssize_t len = PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyObject_Length(seq);
    if (len < 0) raise_current();
    if (k >= len) break;
    nb::object component = item_at(comps, k);
    if (!compare_int(get_attr(component, names.type_number), names.first_group_type, Py_GE))
      continue;

    double largest_V = 0.0, smallest_V = 0.0, largest_I = 0.0, smallest_I = 0.0;
    bool has_started = false;
    nb::object it = nb::steal(PyObject_GetIter(get_attr(component, names.subgroups).ptr()));
    if (!it.is_valid()) raise_current();
    while (true) {
      nb::object element = nb::steal(PyIter_Next(it.ptr()));
      if (!element.is_valid()) {
        if (PyErr_Occurred()) raise_current();
        break;
      }
      if (!compare_int(get_attr(element, names.type_number), names.first_group_type, Py_GE))
        continue;
      nb::object op = get_attr(element, names.bottom_up_operating_point);
      const double v = as_real(item_at(op, 0));
      const double c = as_real(item_at(op, 1));
      if (!has_started) {
        largest_V = smallest_V = v;
        largest_I = smallest_I = c;
        has_started = true;
      } else {
        // Strict comparisons: the kept value is replaced only by a strictly larger (smaller)
        // one, so a NaN never replaces anything.
        if (v > largest_V) largest_V = v;
        if (v < smallest_V) smallest_V = v;
        if (c > largest_I) largest_I = c;
        if (c < smallest_I) smallest_I = c;
      }
    }

    // Series members must carry one current, parallel members one voltage.
    if (equals(get_attr(component, names.connection), names.series)) {
      const double spread = largest_I - smallest_I;
      if (spread > worst_I_error) worst_I_error = spread;
    } else {
      const double spread = largest_V - smallest_V;
      if (spread > worst_V_error) worst_V_error = spread;
    }
  }
  return nb::make_tuple(worst_V_error, worst_I_error);
}

void bind_diagnostics(nb::class_<IV_Job_Heap> &cls) {
  cls.def(
      "calc_uncertainty", [](Self self) { calc_uncertainty(self); },
      "Bracket the root's curve: rerun the refine pass with the upper and the lower\n"
      "interpolation on the existing grids and store the root's curves as IV_V_upper/IV_I_upper\n"
      "and IV_V_lower/IV_I_lower; the root's own curve is put back as it was.");
  cls.def(
      "calc_Kirchoff_law_errors", [](Self self) { return calc_Kirchoff_law_errors(self); },
      "(worst_V_error, worst_I_error): the largest spread of the bottom-up operating points of\n"
      "the group members of a parallel group (voltages) or a series group (currents). None\n"
      "when the root is not marked refined_IV.");
}

}  // namespace curvetasks
