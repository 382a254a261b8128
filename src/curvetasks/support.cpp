// The scheduler's own helpers (see support.h).
#include "support.h"

#include "curvecore.h"

namespace curvetasks {

// Filled only by init_state; until it runs every pointer is null, so no helper that reads a name
// may run before the module's init.
Names names;

using pyshared::intern;

namespace {

// The module's namespace dict (a strong reference kept for the process's life).
PyObject *g_module_dict = nullptr;

// Returns a new reference that is never released; init_state stores it in names as a type code
// that compare_int reads back as a C long.
PyObject *make_int(long v) {
  PyObject *r = PyLong_FromLong(v);
  if (!r) raise_current();
  return r;
}

}  // namespace

void init_state(nb::module_ &m) {
  // PyModule_GetDict hands back a borrowed reference; the extra reference keeps the dict alive for
  // every later module_global lookup, whatever happens to the module object.
  g_module_dict = PyModule_GetDict(m.ptr());
  Py_INCREF(g_module_dict);

  pyshared::intern_component_names(names);
  names.get_V_range = intern("get_V_range");
  names.calc_I = intern("calc_I");
  names.parent = intern("parent");
  names.set_operating_point = intern("set_operating_point");
  names.refined_IV = intern("refined_IV");
  names.IV_V_temp = intern("IV_V_temp");
  names.IV_I_temp = intern("IV_I_temp");
  names.IV_V_upper = intern("IV_V_upper");
  names.IV_I_upper = intern("IV_I_upper");
  names.IV_V_lower = intern("IV_V_lower");
  names.IV_I_lower = intern("IV_I_lower");
  names.copy = intern("copy");
  names.build = intern("build");
  names.reset = intern("reset");
  names.get_runnable_curvetasks = intern("get_runnable_curvetasks");
  names.run_IV = intern("run_IV");
  names.perf_counter = intern("perf_counter");
  names.PARALLEL_MODE = intern("_PARALLEL_MODE");
  names.SUPER_DENSE = intern("_SUPER_DENSE");
  names.key_build = intern("build");
  names.key_IV = intern("IV");
  names.key_refine = intern("refine");
  names.key_bounds = intern("bounds");
  names.host_computed_type = make_int(CURVECORE_HOST_COMPUTED);
  names.first_group_type = make_int(CURVECORE_FIRST_GROUP_TYPE);
  names.cell_group_type = make_int(CURVECORE_CELL_GROUP);
  names.cell_element_type = make_int(CURVECORE_CELL_ELEMENT);
  names.cell_string_type = make_int(CURVECORE_CELL_STRING);
}

nb::object module_global(const char *name) {
  // A missing key returns null without an error set, so the NameError is raised here; the borrow
  // then takes a reference of its own, so the result survives a later rebinding of the global.
  PyObject *r = PyDict_GetItemString(g_module_dict, name);  // borrowed
  if (!r) {
    raise(PyExc_NameError, "name '%s' is not defined", name);
  }
  return nb::borrow(r);
}

nb::object perf_counter() {
  nb::object time_mod = module_global("time");
  return get_attr(time_mod, names.perf_counter)();
}

// Only Py_EQ and Py_GE are answered natively; any other op, a non-exact int or an overflow goes
// through Python's rich comparison. For example, obj = 2**70 sets overflow to 1 and falls back.
bool compare_int(nb::handle obj, PyObject *int_value, int op) {
  PyObject *o = obj.ptr();
  if (PyLong_CheckExact(o)) {
    // Plain ints: compare natively, the common case in every walk.
    int overflow = 0;
    long a = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow == 0 && !(a == -1 && PyErr_Occurred())) {
      long b = PyLong_AsLong(int_value);
      switch (op) {
        case Py_EQ:
          return a == b;
        case Py_GE:
          return a >= b;
        default:
          break;
      }
    }
    // Drops the error that a -1 result with a set indicator left, so that the rich comparison
    // starts clean.
    PyErr_Clear();
  }
  int r = PyObject_RichCompareBool(o, int_value, op);
  if (r < 0) raise_current();
  return r != 0;
}

void require_list_or_none(nb::handle obj) {
  // PyList_CheckExact makes a list subclass fail here too.
  if (obj.is_none() || PyList_CheckExact(obj.ptr())) return;
  raise(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(obj.ptr())->tp_name);
}

ProgressBar::~ProgressBar() {
  if (!bar_.is_valid()) return;
  // Reached only when an exception or an early return bypassed close(). Keep any error that is
  // being raised intact while the bar is closed.
  PyObject *type, *value, *traceback;
  // close() runs Python code, which must not start with an exception already set; the saved one is
  // restored afterwards.
  PyErr_Fetch(&type, &value, &traceback);
  try {
    close();
  } catch (nb::python_error &e) {
    // Reports through the interpreter's unraisable hook, so the exception in flight stays the one
    // propagated.
    e.discard_as_unraisable("closing the progress bar of an interrupted pass");
  } catch (...) {
  }
  PyErr_Restore(type, value, traceback);
}

void ProgressBar::open(Py_ssize_t total) {
  nb::object tqdm = module_global("tqdm");
  bar_ = tqdm(nb::arg("total") = total, nb::arg("desc") = "Processing the circuit hierarchy: ");
}

void ProgressBar::update(Py_ssize_t n) {
  bar_.attr("update")(n);
}

void ProgressBar::close() {
  // bar_ is emptied before the bar's own close runs, so a raising close is never retried by the
  // destructor.
  nb::object bar = std::move(bar_);
  bar_ = nb::object();
  if (bar.is_valid()) bar.attr("close")();
}

}  // namespace curvetasks
