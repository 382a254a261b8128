// IV_Job_Heap construction: the type, its properties, breadth-first flattening, pickling and
// support for the cyclic garbage collector.
//
// Host trees routinely hold back-references (a component keeps its heap, a child its parent),
// so the heap must be visible to the collector: it reports its three object fields and the
// collector may clear them to break a cycle.
#include <nanobind/nanobind.h>

#include <utility>

#include "heap.h"

namespace curvetasks {

IV_Job_Heap::IV_Job_Heap(nb::handle circuit_component)
    : components(nb::steal(PyList_New(0))),
      bottom_up_operating_points(nb::none()),
      timers(nb::dict()),
      min_child_id{-1},
      parent_id{-1} {
  if (!components.is_valid()) raise_current();
  if (PyList_Append(components.ptr(), circuit_component.ptr()) != 0) raise_current();
  nb::dict t = nb::borrow<nb::dict>(timers);
  t["build"] = 0.0;
  t["IV"] = 0.0;
  t["refine"] = 0.0;
  t["bounds"] = 0.0;
}

Py_ssize_t IV_Job_Heap::min_child(Py_ssize_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= min_child_id.size()) {
    PyErr_SetString(PyExc_IndexError,
                    "IV_Job_Heap: entry index beyond the flattened tree; was `components` "
                    "replaced without rebuilding the heap?");
    raise_current();
  }
  return min_child_id[static_cast<size_t>(i)];
}

namespace {

// Raises ValueError when `element`, about to become a child of entry `pos`, already occurs on
// the path from the root to `pos`: such a graph has no finite flattening. A subtree shared by
// two parents (or listed twice under one) is not on its own ancestor chain and stays allowed.
// Cost: one identity test per ancestor, so O(entries x depth) for a whole build.
void check_not_ancestor(const IV_Job_Heap &h, PyObject *comps, Py_ssize_t pos, PyObject *element) {
  Py_ssize_t len = PyList_GET_SIZE(comps);
  Py_ssize_t depth = 0;
  for (Py_ssize_t a = pos; a >= 0 && a < len; ++depth) {
    if (PyList_GET_ITEM(comps, a) == element) {
      nb::object desc = nb::steal(PyObject_Repr(element));
      if (!desc.is_valid()) raise_current();
      PyErr_Format(PyExc_ValueError,
                   "cyclic component graph: %U is among the subgroups of its own subtree "
                   "(it reappears %zd level(s) below itself); a component may occur only once "
                   "on any path from the root",
                   desc.ptr(), depth + 1);
      raise_current();
    }
    a = static_cast<size_t>(a) < h.parent_id.size() ? h.parent_id[static_cast<size_t>(a)] : -1;
  }
}

}  // namespace

void heap_build(Self self) {
  GcPause gc_pause;  // the flattening makes a list entry per component, like a pass
  IV_Job_Heap &h = *self.p;
  nb::object start_time = perf_counter();

  // Bind the list itself: entries appended during the walk are visited too, and host code run
  // while reading attributes cannot make the walk lose its list.
  nb::object comps_obj = h.components;
  if (comps_obj.is_none()) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    raise_current();
  }
  PyObject *comps = comps_obj.ptr();  // exactly a list: the property admits nothing else

  // Entries that the host placed in `components` itself have no recorded children or parent.
  size_t existing = static_cast<size_t>(PyList_GET_SIZE(comps));
  if (h.min_child_id.size() != existing) h.min_child_id.resize(existing, -1);
  if (h.parent_id.size() != existing) h.parent_id.resize(existing, -1);

  for (Py_ssize_t pos = 0; pos < PyList_GET_SIZE(comps); ++pos) {
    nb::object circuit_component = nb::borrow(PyList_GET_ITEM(comps, pos));
    nb::object type_number = get_attr(circuit_component, names.type_number);
    if (!compare_int(type_number, names.first_group_type, Py_GE)) continue;

    nb::object subgroups = get_attr(circuit_component, names.subgroups);
    nb::object it = nb::steal(PyObject_GetIter(subgroups.ptr()));
    if (!it.is_valid()) raise_current();
    while (true) {
      nb::object element = nb::steal(PyIter_Next(it.ptr()));
      if (!element.is_valid()) {
        if (PyErr_Occurred()) raise_current();
        break;
      }
      // Host iteration code may have touched the list: re-read the size every time.
      check_not_ancestor(h, comps, pos, element.ptr());
      Py_ssize_t child_idx = PyList_GET_SIZE(comps);
      if (PyList_Append(comps, element.ptr()) != 0) raise_current();
      h.min_child_id.push_back(-1);
      h.parent_id.push_back(pos);
      Py_ssize_t &first = h.min_child_id.at(static_cast<size_t>(pos));
      if (first == -1 || child_idx < first) first = child_idx;
    }
  }

  h.n_components = PyList_GET_SIZE(comps);
  h.job_done_index = h.n_components;

  nb::object np = module_global("np");
  h.bottom_up_operating_points =
      np.attr("empty")(nb::make_tuple(h.n_components, 6), nb::arg("dtype") = np.attr("float64"));

  set_item(h.timers, names.key_build, elapsed_since(start_time));
}

namespace {

// ---- Properties -----------------------------------------------------------------------------
// Plain getset descriptors rather than nanobind properties: `del heap.components` must store
// None, which nanobind's read-write properties do not offer.

IV_Job_Heap *ready_heap(PyObject *self) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "IV_Job_Heap instance is not initialised");
    return nullptr;
  }
  return nb::inst_ptr<IV_Job_Heap>(self);
}

template <nb::object IV_Job_Heap::*Field>
PyObject *get_field(PyObject *self, void *) {
  IV_Job_Heap *h = ready_heap(self);
  if (!h) return nullptr;
  return nb::object(h->*Field).release().ptr();
}

template <nb::object IV_Job_Heap::*Field>
int set_field(PyObject *self, PyObject *value, void *) {
  IV_Job_Heap *h = ready_heap(self);
  if (!h) return -1;
  nb::object old = std::move(h->*Field);
  h->*Field = value ? nb::borrow(value) : nb::none();
  return 0;  // `old` released last, after the field already holds its new value
}

int set_components(PyObject *self, PyObject *value, void *closure) {
  if (value && value != Py_None && !PyList_CheckExact(value)) {
    PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(value)->tp_name);
    return -1;
  }
  return set_field<&IV_Job_Heap::components>(self, value, closure);
}

PyGetSetDef heap_getset[] = {
    {"components", get_field<&IV_Job_Heap::components>, set_components,
     "The flattened component tree (a list; index 0 is the root), or None.", nullptr},
    {"bottom_up_operating_points", get_field<&IV_Job_Heap::bottom_up_operating_points>,
     set_field<&IV_Job_Heap::bottom_up_operating_points>,
     "An (n_components, 6) float64 array created by build, or whatever the host stored.", nullptr},
    {"timers", get_field<&IV_Job_Heap::timers>, set_field<&IV_Job_Heap::timers>,
     "Durations in seconds of the last passes: 'build', 'IV', 'refine', 'bounds'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Cyclic garbage collection --------------------------------------------------------------

int heap_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;  // storage not constructed yet
  IV_Job_Heap *h = nb::inst_ptr<IV_Job_Heap>(self);
  Py_VISIT(h->components.ptr());
  Py_VISIT(h->bottom_up_operating_points.ptr());
  Py_VISIT(h->timers.ptr());
  return 0;
}

int heap_clear(PyObject *self) {
  if (!nb::inst_ready(self)) return 0;
  IV_Job_Heap *h = nb::inst_ptr<IV_Job_Heap>(self);
  // Detach every reference before releasing any: a released object's finaliser may look at the
  // heap again.
  nb::object components = std::move(h->components);
  nb::object arr = std::move(h->bottom_up_operating_points);
  nb::object timers = std::move(h->timers);
  h->components = nb::none();
  h->bottom_up_operating_points = nb::none();
  h->timers = nb::none();
  h->min_child_id.clear();
  h->parent_id.clear();
  return 0;
}

PyType_Slot heap_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(heap_traverse)},
                            {Py_tp_clear, reinterpret_cast<void *>(heap_clear)},
                            {Py_tp_getset, reinterpret_cast<void *>(heap_getset)},
                            {0, nullptr}};

const char *kHeapDoc =
    "IV_Job_Heap(circuit_component)\n\n"
    "Scheduler of a circuit hierarchy: flattens the component tree breadth-first and runs the\n"
    "bottom-up IV pass (run_IV, refine_IV), the top-down operating-point pass\n"
    "(set_operating_point) and the diagnostics (calc_uncertainty, calc_Kirchoff_law_errors)\n"
    "in batches of mutually independent components.";

}  // namespace

void bind_heap_type(nb::module_ &m) {
  nb::object pickle_return_none = m.attr("_pickle_return_none");

  nb::class_<IV_Job_Heap> cls(m, "IV_Job_Heap", nb::type_slots(heap_slots),
                              nb::is_weak_referenceable(), kHeapDoc);

  cls.def(
      "__init__",
      [](Self self, nb::handle circuit_component) {
        new (self.p) IV_Job_Heap(circuit_component);
        // The native part is complete: let the (possibly overridden) build see a ready object.
        nb::inst_mark_ready(self.h);
        get_attr(self.h, names.build)();
      },
      nb::arg("circuit_component").none());

  cls.def(
      "build", [](Self self) { heap_build(self); },
      "Flatten the component tree breadth-first into `components` (appending to the "
      "present list).");

  cls.def("__reduce__",
          [pickle_return_none](Self) { return nb::make_tuple(pickle_return_none, nb::tuple()); });
  cls.def(
      "__reduce_ex__",
      [pickle_return_none](Self, nb::handle) {
        return nb::make_tuple(pickle_return_none, nb::tuple());
      },
      nb::arg("protocol").none());

  bind_selection(cls);
  bind_iv_pass(cls);
  bind_operating_point_pass(cls);
  bind_diagnostics(cls);
}

}  // namespace curvetasks
