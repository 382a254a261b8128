// IV_Job_Heap: a component tree flattened breadth-first, plus the scheduling cursor.
//
// The flat list `components` holds the root at index 0; the subgroups of every group form one
// contiguous block, and the blocks follow the order of their parents, so every child stands at a
// higher index than its parent. The bottom-up IV pass walks the list from its end towards the
// root, the top-down operating-point pass from the root towards its end; `job_done_index` is the
// boundary between done and pending entries in either direction.
//
// The index tables are native: Python never sees them, and a million-entry heap would otherwise
// carry a million Python ints.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "support.h"

namespace curvetasks {

struct IV_Job_Heap {
  // Python-visible object fields (reported to the cyclic garbage collector).
  nb::object components;                  // list of component objects, or None
  nb::object bottom_up_operating_points;  // any object; an (n, 6) float64 array after build
  nb::object timers;                      // any object; a dict of durations by default

  // Per entry: index of the first child in `components`, or -1 when the entry has none.
  std::vector<Py_ssize_t> min_child_id;
  // Per entry: index of its parent, or -1 for the root (and for entries whose parent is unknown
  // because the host assigned `components` itself). Used only to detect cyclic graphs.
  std::vector<Py_ssize_t> parent_id;

  Py_ssize_t job_done_index = 1;
  Py_ssize_t n_components = 0;

  explicit IV_Job_Heap(nb::handle circuit_component);

  // min_child_id[i], bounds-checked: host code can replace `components` under the heap's feet.
  Py_ssize_t min_child(Py_ssize_t i) const;
};

// Both the native object and its Python instance: internal calls of the overridable operations
// go through attribute lookup on the instance, so that Python subclasses are honoured.
using Self = nb::pointer_and_handle<IV_Job_Heap>;

// Construction, build, properties, pickling and garbage-collector support (heap_build.cpp).
void bind_heap_type(nb::module_ &m);

// The operations, one translation unit per concern.
void heap_build(Self self);                                                   // heap_build.cpp
nb::list get_runnable_curvetasks(Self self, bool forward, bool refine_mode);  // selection.cpp
void heap_reset(Self self, bool forward);                                     // selection.cpp
bool run_IV(Self self, nb::handle refine_mode, nb::handle interp_method,
            nb::handle use_existing_grid);                        // iv_pass.cpp
void refine_IV(Self self);                                        // iv_pass.cpp
void set_operating_point(Self self, nb::handle V, nb::handle I);  // operating_point_pass.cpp
void calc_uncertainty(Self self);                                 // diagnostics.cpp
nb::object calc_Kirchoff_law_errors(Self self);                   // diagnostics.cpp

// Shared by the two passes (iv_pass.cpp): the error of a selection that can no longer advance,
// and time.perf_counter() - start_time.
[[noreturn]] void raise_stalled(const char *direction, Py_ssize_t cursor);
nb::object elapsed_since(nb::handle start_time);

// Registration of the methods of each concern on the class (defined beside the operations).
void bind_selection(nb::class_<IV_Job_Heap> &cls);
void bind_iv_pass(nb::class_<IV_Job_Heap> &cls);
void bind_operating_point_pass(nb::class_<IV_Job_Heap> &cls);
void bind_diagnostics(nb::class_<IV_Job_Heap> &cls);

}  // namespace curvetasks
