// The scheduler's own helpers, beside the Python helpers it shares with the bindings
// (pyshared.h): its interned names, module globals looked up at use time, integer comparisons,
// a progress-bar guard and a pause of the garbage collector.
//
// Every helper that fails leaves no Python error indicator set: it throws nb::python_error
// (which takes the indicator over) or a nanobind builtin exception.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "pyshared.h"

namespace nb = nanobind;

namespace curvetasks {

using pyshared::as_real;
using pyshared::equals;
using pyshared::get_attr;
using pyshared::get_item;
using pyshared::item_at;
using pyshared::raise;
using pyshared::raise_current;
using pyshared::set_attr;
using pyshared::set_item;
using pyshared::to_int32;
using pyshared::truth;

// Interned attribute and key names, created once at import and never released (see
// pyshared::ComponentNames, which holds the component attributes the bindings read too).
struct Names : pyshared::ComponentNames {
  PyObject *get_V_range, *calc_I, *parent, *set_operating_point, *refined_IV, *IV_V_temp,
      *IV_I_temp, *IV_V_upper, *IV_I_upper, *IV_V_lower, *IV_I_lower, *copy, *build, *reset,
      *get_runnable_curvetasks, *run_IV, *perf_counter, *PARALLEL_MODE, *SUPER_DENSE, *key_build,
      *key_IV, *key_refine, *key_bounds;
  // Type codes the scheduler branches on, as Python ints (from the kernel's header).
  PyObject *host_computed_type, *first_group_type, *cell_group_type, *cell_element_type,
      *cell_string_type;
};
extern Names names;

// Called once from the module's init: interns the names and remembers the module's namespace.
void init_state(nb::module_ &m);

// The module's own global `name`, read afresh at every use so that rebinding it (for example
// `curvetasks.tqdm = ...`) is honoured exactly as Python code of the module would honour it.
nb::object module_global(const char *name);

// time.perf_counter() through the module's `time` global.
nb::object perf_counter();

// Python comparison `obj <op> value` of an arbitrary object with a small integer constant.
bool compare_int(nb::handle obj, PyObject *int_value, int op);
inline bool equals_int(nb::handle obj, PyObject *int_value) {
  return compare_int(obj, int_value, Py_EQ);
}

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
