// Runnable-job selection: the batches of the two passes and the cursor that separates done from
// pending entries.
//
// Bottom-up, an entry is runnable once its whole child block lies in the done region; because
// blocks follow their parents' order, the first entry found not ready ends the batch and every
// entry below it is not ready either. Top-down, an entry is runnable once its parent is done;
// the smallest first-child index among the batch's members bounds the batch, since from there on
// entries are children of members.
//
// Components of type -1 are computed by the host itself during the walk and never batched.
// A refinement reselects every group, every cell element and every cell string (whose cells are
// resampled around their operating points).
#include <nanobind/nanobind.h>

#include "heap.h"

namespace curvetasks {

namespace {

// The entry is selected only when it is accepted here, before the caller has run the batch: the
// caller processes each batch before asking for the next.
void select_forward(IV_Job_Heap &h, nb::handle comps, bool refine_mode, nb::list &runnable) {
  const Py_ssize_t start_job_index = h.job_done_index;
  for (Py_ssize_t i = start_job_index - 1; i >= 0; --i) {
    const Py_ssize_t child_min = h.min_child(i);
    if (child_min != -1 && child_min < start_job_index) break;  // a child is still pending
    h.job_done_index = i;

    nb::object comp = item_at(comps, i);
    // A refinement recombines every group and resamples every cell element and
    // cell string around its operating point; other elements keep their curves.
    bool refined = refine_mode && child_min >= 0;
    if (refine_mode && !refined) {
      nb::object type = get_attr(comp, names.type_number);
      refined =
          equals_int(type, names.cell_element_type) || equals_int(type, names.cell_string_type);
    }
    if (!(refined || get_attr(comp, names.IV_V).is_none())) continue;

    if (equals_int(get_attr(comp, names.type_number), names.host_computed_type)) {
      set_attr(comp, names.IV_V, get_attr(comp, names.get_V_range)());
      // The host's own curve is evaluated on the grid as stored (read back from the attribute).
      nb::object V = get_attr(comp, names.IV_V);
      set_attr(comp, names.IV_I, get_attr(comp, names.calc_I)(V));
    } else {
      runnable.append(comp);
    }
  }
}

// The current that a series parent's operating-point step has just handed to `comp`: its own
// half-known operating point [None, I]. In a photon-coupled group that is the parent's current
// shifted by the light the next sibling couples into `comp`. Null when `comp` holds none.
nb::object handed_down_current(nb::handle comp) {
  nb::object op = get_attr(comp, names.operating_point);
  if (!PyList_Check(op.ptr()) || PyList_GET_SIZE(op.ptr()) != 2) return nb::object();
  PyObject *V = PyList_GET_ITEM(op.ptr(), 0);
  PyObject *I = PyList_GET_ITEM(op.ptr(), 1);
  if (V != Py_None || I == Py_None) return nb::object();
  return nb::borrow(I);
}

// A host-computed component receives the quantity its parent shares with its subgroups: the
// current of a series parent (per unit of area for a type-6 group, which counts as area 1.0
// without one), otherwise the voltage. Below a series parent the current the parent's step
// handed down is taken as it is, since only that one carries a photon-coupling shift.
void serve_host_operating_point(nb::handle comp) {
  nb::object p = get_attr(comp, names.parent);
  if (p.is_none()) return;  // the root's terminal quantity was stored by the pass itself
  if (equals(get_attr(p, names.connection), names.series)) {
    nb::object target_I = handed_down_current(comp);
    if (!target_I.is_valid()) {
      target_I = item_at(get_attr(p, names.operating_point), 1);
      if (equals_int(get_attr(p, names.type_number), names.cell_group_type)) {
        nb::object area = get_attr(p, names.area);
        if (!area.is_none()) {
          target_I = nb::steal(PyNumber_InPlaceTrueDivide(target_I.ptr(), area.ptr()));
          if (!target_I.is_valid()) raise_current();
        }
      }
    }
    get_attr(comp, names.set_operating_point)(nb::arg("I") = target_I);
  } else {
    nb::object V = item_at(get_attr(p, names.operating_point), 0);
    get_attr(comp, names.set_operating_point)(nb::arg("V") = V);
  }
}

void select_backward(IV_Job_Heap &h, nb::handle comps, nb::list &runnable) {
  const Py_ssize_t n = h.n_components;
  Py_ssize_t min_id = n + 100;  // no member with children met yet
  for (Py_ssize_t i = h.job_done_index; i < n && i < min_id; ++i) {
    const Py_ssize_t child_min = h.min_child(i);
    if (child_min != -1 && child_min < min_id) min_id = child_min;
    h.job_done_index = i + 1;

    nb::object comp = item_at(comps, i);
    if (equals_int(get_attr(comp, names.type_number), names.host_computed_type)) {
      serve_host_operating_point(comp);
    } else {
      runnable.append(comp);
    }
  }
}

}  // namespace

nb::list get_runnable_curvetasks(Self self, bool forward, bool refine_mode) {
  IV_Job_Heap &h = *self.p;
  // Keep the list alive for the whole walk even if host code rebinds `components`.
  nb::object comps = h.components;
  nb::list runnable;
  if (forward) {
    select_forward(h, comps, refine_mode, runnable);
  } else {
    select_backward(h, comps, runnable);
  }
  return runnable;
}

void heap_reset(Self self, bool forward) {
  IV_Job_Heap &h = *self.p;
  h.job_done_index = forward ? h.n_components : 0;
}

void bind_selection(nb::class_<IV_Job_Heap> &cls) {
  cls.def(
      "get_runnable_curvetasks",
      [](Self self, nb::handle forward, nb::handle refine_mode) {
        bool fwd = truth(forward);
        bool refine = truth(refine_mode);
        return get_runnable_curvetasks(self, fwd, refine);
      },
      nb::arg("forward").none() = true, nb::arg("refine_mode").none() = false,
      "Select the next batch and move the cursor past it.\n\n"
      "forward=True: bottom-up, entries whose children are all done, in descending index order;\n"
      "refine_mode=True also reselects every entry that has children. forward=False: top-down,\n"
      "entries whose parent is done, in ascending order. Components of type -1 are computed\n"
      "by the host's own methods during the walk and never returned.");
  cls.def(
      "reset", [](Self self, nb::handle forward) { heap_reset(self, truth(forward)); },
      nb::arg("forward").none() = true,
      "Put the cursor at the start of a pass: the end of the list (forward) or the root.");
}

}  // namespace curvetasks
