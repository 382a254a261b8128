// Small helpers shared by the scheduler's translation units: module globals looked up at use
// time, interned attribute names, Python-semantics conversions and a progress-bar guard.
//
// Every helper that fails leaves no Python error indicator set: it throws nb::python_error
// (which takes the indicator over) or a nanobind builtin exception.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace curvetasks {

// Interned attribute and key names, created once at import and never released (the module
// cannot be unloaded, and releasing them at interpreter exit would race the finaliser).
struct Names {
  PyObject *type_number, *subgroups, *IV_V, *IV_I, *get_V_range, *calc_I, *parent, *connection,
      *operating_point, *area, *set_operating_point, *max_num_points, *refined_IV,
      *bottom_up_operating_point, *IV_V_temp, *IV_I_temp, *IV_V_upper, *IV_I_upper, *IV_V_lower,
      *IV_I_lower, *copy, *series, *build, *reset, *get_runnable_curvetasks, *run_IV, *perf_counter,
      *PARALLEL_MODE, *SUPER_DENSE, *key_build, *key_IV, *key_refine, *key_bounds;
  PyObject *int_minus_1, *int_5, *int_6;
};
extern Names names;

// Called once from the module's init: interns the names and remembers the module's namespace.
void init_state(nb::module_ &m);

// The module's own global `name`, read afresh at every use so that rebinding it (for example
// `curvetasks.tqdm = ...`) is honoured exactly as Python code of the module would honour it.
nb::object module_global(const char *name);

// time.perf_counter() through the module's `time` global.
nb::object perf_counter();

[[noreturn]] inline void throw_py() {
  throw nb::python_error();
}

inline nb::object get_attr(nb::handle obj, PyObject *name) {
  PyObject *r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw_py();
  return nb::steal(r);
}

inline void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw_py();
}

inline void set_item(nb::handle obj, PyObject *key, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), key, value.ptr()) != 0) throw_py();
}

inline nb::object get_item(nb::handle obj, PyObject *key) {
  PyObject *r = PyObject_GetItem(obj.ptr(), key);
  if (!r) throw_py();
  return nb::steal(r);
}

// obj[i] with Python's semantics (IndexError, "not subscriptable" TypeError for None), with
// a fast path for lists. Returns a new reference, so that host code run later cannot free the
// entry while it is in use.
nb::object item_at(nb::handle obj, Py_ssize_t i);

inline bool truth(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw_py();
  return r != 0;
}

// Python comparison `obj <op> value` of an arbitrary object with a small integer constant.
bool compare_int(nb::handle obj, PyObject *int_value, int op);
inline bool equals_int(nb::handle obj, PyObject *int_value) {
  return compare_int(obj, int_value, Py_EQ);
}

// `obj == "series"` with Python's equality (any non-string, None included, is not series).
bool is_series(nb::handle connection);

// An integer argument or result as a 32-bit signed int: operator.index semantics, then a range
// check (OverflowError beyond 32 bits).
int32_t as_int32(nb::handle obj);

// float(obj).
double as_double(nb::handle obj);

// The list-typed result check: exactly a list (subclasses refused) or None.
void require_list_or_none(nb::handle obj);

// A tqdm bar for long passes. close() on the normal path lets the bar's errors propagate; the
// destructor closes a bar that an exception or an early return left open, so that the terminal
// is not left with a dangling bar (an error from that close is reported as unraisable, never
// masking the exception in flight).
class ProgressBar {
 public:
  ProgressBar() = default;
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;
  ~ProgressBar();

  void open(Py_ssize_t total);
  bool active() const { return bar_.is_valid(); }
  void update(Py_ssize_t n);
  void close();

 private:
  nb::object bar_;
};

// Pauses the interpreter's cyclic garbage collector for one pass. A pass makes a few small
// containers per component (curve slices, metadata lists); every so many of them the collector
// walks all tracked objects, and the tree itself is the bulk of those, so on a large tree the
// collections cost more than the pass. A pass creates no reference cycles of its own. The
// previous state is restored on every exit path; nested passes leave it to the outermost.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

// Number of entries above which the passes show a progress bar.
constexpr Py_ssize_t kProgressThreshold = 100000;

}  // namespace curvetasks
