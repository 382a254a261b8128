// Helpers shared by the scheduler's translation units (see pyutil.h).
#include "pyutil.h"

#include <climits>

namespace curvetasks {

// Filled by init_state at import; every field is null until then, so each helper that reads a name
// relies on the module's init having run first.
Names names;

namespace {

// The module's namespace dict (a strong reference kept for the process's life).
PyObject *g_module_dict = nullptr;

// Returns a new reference that is never released, matching the never-freed rule for Names.
PyObject *intern(const char *s) {
  PyObject *r = PyUnicode_InternFromString(s);
  if (!r) throw_py();
  return r;
}

PyObject *make_int(long v) {
  PyObject *r = PyLong_FromLong(v);
  if (!r) throw_py();
  return r;
}

}  // namespace

void init_state(nb::module_ &m) {
  // PyModule_GetDict hands back a borrowed reference; the increment below makes it the strong one
  // that module_global reads for the process's life.
  g_module_dict = PyModule_GetDict(m.ptr());
  Py_INCREF(g_module_dict);

  names.type_number = intern("_type_number");
  names.subgroups = intern("subgroups");
  names.IV_V = intern("IV_V");
  names.IV_I = intern("IV_I");
  names.get_V_range = intern("get_V_range");
  names.calc_I = intern("calc_I");
  names.parent = intern("parent");
  names.connection = intern("connection");
  names.operating_point = intern("operating_point");
  names.area = intern("area");
  names.set_operating_point = intern("set_operating_point");
  names.max_num_points = intern("max_num_points");
  names.refined_IV = intern("refined_IV");
  names.bottom_up_operating_point = intern("bottom_up_operating_point");
  names.IV_V_temp = intern("IV_V_temp");
  names.IV_I_temp = intern("IV_I_temp");
  names.IV_V_upper = intern("IV_V_upper");
  names.IV_I_upper = intern("IV_I_upper");
  names.IV_V_lower = intern("IV_V_lower");
  names.IV_I_lower = intern("IV_I_lower");
  names.copy = intern("copy");
  names.series = intern("series");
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
  names.int_minus_1 = make_int(-1);
  names.int_5 = make_int(5);
  names.int_6 = make_int(6);
}

// The dict lookup is borrowed and raises nothing on a miss, so the NameError is set by hand;
// nb::borrow then takes a reference, keeping the value alive even if the global is rebound later.
nb::object module_global(const char *name) {
  PyObject *r = PyDict_GetItemString(g_module_dict, name);  // borrowed
  if (!r) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_py();
  }
  return nb::borrow(r);
}

nb::object perf_counter() {
  nb::object time_mod = module_global("time");
  return get_attr(time_mod, names.perf_counter)();
}

// PyList_GET_ITEM does no bounds check, so the fast path checks itself and refuses negative
// indices; other objects get their own __getitem__ semantics, negative indices included.
nb::object item_at(nb::handle obj, Py_ssize_t i) {
  PyObject *o = obj.ptr();
  if (PyList_CheckExact(o)) {
    if (i < 0 || i >= PyList_GET_SIZE(o)) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      throw_py();
    }
    return nb::borrow(PyList_GET_ITEM(o, i));
  }
  PyObject *index = PyLong_FromSsize_t(i);
  if (!index) throw_py();
  PyObject *r = PyObject_GetItem(o, index);
  Py_DECREF(index);
  if (!r) throw_py();
  return nb::steal(r);
}

// Only exact ints that fit a long, compared with Py_EQ or Py_GE, take the native path; 2**70 sets
// overflow and any other op breaks out, both falling back to rich comparison.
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
    // Clears any error left by the conversion before the generic comparison runs.
    PyErr_Clear();
  }
  int r = PyObject_RichCompareBool(o, int_value, op);
  if (r < 0) throw_py();
  return r != 0;
}

bool is_series(nb::handle connection) {
  PyObject *o = connection.ptr();
  // Exact str compares directly; subclasses and other types go through ==, and the result's truth
  // decides, so a non-bool __eq__ result counts by its truthiness.
  if (PyUnicode_CheckExact(o)) return PyUnicode_Compare(o, names.series) == 0;
  PyObject *r = PyObject_RichCompare(o, names.series, Py_EQ);
  if (!r) throw_py();
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) throw_py();
  return t != 0;
}

// PyNumber_Index accepts int and __index__ objects but raises TypeError for floats. For 2**31, v
// is 2147483648 > INT_MAX, giving OverflowError; the overflow flag catches values beyond long
// long.
int32_t as_int32(nb::handle obj) {
  PyObject *index = PyNumber_Index(obj.ptr());
  if (!index) throw_py();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) throw_py();
  if (overflow != 0 || v > INT_MAX || v < INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit C int");
    throw_py();
  }
  return static_cast<int32_t>(v);
}

double as_double(nb::handle obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is a valid float, so only a set error indicator marks failure.
  if (v == -1.0 && PyErr_Occurred()) throw_py();
  return v;
}

void require_list_or_none(nb::handle obj) {
  if (obj.is_none() || PyList_CheckExact(obj.ptr())) return;
  PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(obj.ptr())->tp_name);
  throw_py();
}

ProgressBar::~ProgressBar() {
  if (!bar_.is_valid()) return;
  // Reached only when an exception or an early return bypassed close(). Keep any error that is
  // being raised intact while the bar is closed.
  PyObject *type, *value, *traceback;
  // Fetching clears the indicator so close() can call into Python; Restore puts the in-flight
  // error back afterwards.
  PyErr_Fetch(&type, &value, &traceback);
  try {
    close();
  } catch (nb::python_error &e) {
    // Destructors must not throw, so Python errors are reported as unraisable and any other
    // exception is dropped.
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
  // Moving the bar out first leaves bar_ empty even if close() raises, so the destructor never
  // closes the same bar twice.
  nb::object bar = std::move(bar_);
  bar_ = nb::object();
  if (bar.is_valid()) bar.attr("close")();
}

}  // namespace curvetasks
