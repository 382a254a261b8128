// IV passes: the bottom-up walk that gives every component its curve, batch by batch, and the
// refinement pass that recombines every group around its operating point.
#include <nanobind/nanobind.h>

#include "heap.h"
#include "reuse.h"

namespace curvetasks {

namespace {

using namespace nb::literals;

// Status codes of curvecore.run_multiple_jobs.
constexpr int32_t kNonFiniteParameter = 1;
constexpr int32_t kBatchFailed = 2;

}  // namespace

[[noreturn]] void raise_stalled(const char *direction, Py_ssize_t cursor) {
  PyErr_Format(PyExc_RuntimeError,
               "IV_Job_Heap.get_runnable_curvetasks(%s) left the cursor at %zd: the pass cannot "
               "advance (was `components` replaced without rebuilding, or does an override not "
               "move the cursor?)",
               direction, cursor);
  raise_current();
}

nb::object elapsed_since(nb::handle start_time) {
  nb::object d = nb::steal(PyNumber_Subtract(perf_counter().ptr(), start_time.ptr()));
  if (!d.is_valid()) raise_current();
  return d;
}

bool run_IV(Self self, nb::handle refine_mode_arg, nb::handle interp_method,
            nb::handle use_existing_grid) {
  GcPause gc_pause;
  IV_Job_Heap &h = *self.p;
  const bool refine_mode = truth(refine_mode_arg);
  nb::object start_time = perf_counter();
  bool parallel = false;

  // Argument checks only: the kernel receives the caller's own objects.
  (void)to_int32(interp_method);
  (void)truth(use_existing_grid);

  // Settings are read once per pass.
  nb::object settings = module_global("solver_env_variables");
  nb::object parallel_mode = get_item(settings, names.PARALLEL_MODE);
  nb::object super_dense = get_item(settings, names.SUPER_DENSE);
  if (truth(parallel_mode) && !get_attr(item_at(h.components, 0), names.max_num_points).is_none()) {
    parallel = true;
  }

  get_attr(self.h, names.reset)();

  ProgressBar pbar;
  if (h.job_done_index > kProgressThreshold) pbar.open(h.job_done_index);

  nb::object refine_b = nb::bool_(refine_mode);
  nb::object parallel_b = nb::bool_(parallel);
  // An existing-grid pass recomputes each group on its own present curve, which the keys do
  // not cover; a refinement is keyed on the operating points as well.
  const bool reuse = !truth(use_existing_grid) && reuse_enabled();
  PassReuse classes(refine_mode);
  while (h.job_done_index > 0) {
    const Py_ssize_t job_done_index_before = h.job_done_index;
    nb::object batch = get_attr(self.h, names.get_runnable_curvetasks)("refine_mode"_a = refine_b);
    require_list_or_none(batch);

    if (!batch.is_none() && PyList_GET_SIZE(batch.ptr()) > 0) {
      nb::object jobs = reuse ? classes.plan(batch) : batch;
      // Every job of a batch may be alike to one computed earlier in the pass.
      if (PyList_GET_SIZE(jobs.ptr()) > 0) {
        nb::object curvecore = module_global("curvecore");
        nb::object status = curvecore.attr("run_multiple_jobs")(
            jobs, "refine_mode"_a = refine_b, "parallel"_a = parallel_b,
            "interp_method"_a = interp_method, "super_dense"_a = super_dense,
            "use_existing_grid"_a = use_existing_grid);
        const int32_t error_code = to_int32(status);
        if (error_code == kNonFiniteParameter) {
          PyErr_SetString(PyExc_FloatingPointError,
                          "Non-finite (NaN/Inf) detected in circuit element parameters");
          raise_current();
        }
        if (error_code == kBatchFailed) {
          pbar.close();
          return false;
        }
      }
      if (reuse) classes.share(batch);
    }
    // Every selection moves the cursor; an override that does not would loop for ever, with
    // or without a batch.
    if (h.job_done_index >= job_done_index_before) raise_stalled("forward", h.job_done_index);

    if (pbar.active()) pbar.update(job_done_index_before - h.job_done_index);
  }
  pbar.close();

  nb::object duration = elapsed_since(start_time);
  if (!refine_mode) set_item(h.timers, names.key_IV, duration);
  return true;
}

void refine_IV(Self self) {
  GcPause gc_pause;  // from the first statement, like the pass it wraps
  IV_Job_Heap &h = *self.p;
  nb::object root = item_at(h.components, 0);
  if (get_attr(root, names.IV_V).is_none() || get_attr(root, names.operating_point).is_none()) {
    return;  // nothing to refine around
  }
  nb::object start_time = perf_counter();
  get_attr(self.h, names.run_IV)("refine_mode"_a = true);
  nb::object duration = elapsed_since(start_time);

  nb::object previous = get_item(h.timers, names.key_refine);
  nb::object total = nb::steal(PyNumber_InPlaceAdd(previous.ptr(), duration.ptr()));
  if (!total.is_valid()) raise_current();
  set_item(h.timers, names.key_refine, total);
}

void bind_iv_pass(nb::class_<IV_Job_Heap> &cls) {
  cls.def(
      "run_IV",
      [](Self self, nb::handle refine_mode, nb::handle interp_method,
         nb::handle use_existing_grid) {
        return run_IV(self, refine_mode, interp_method, use_existing_grid);
      },
      nb::arg("refine_mode").none() = false, nb::arg("interp_method").none() = 0,
      nb::arg("use_existing_grid").none() = false,
      "Compute the IV curve of every component, bottom-up, batch by batch.\n\n"
      "Returns True when the pass reached the root, False when the kernel reported a failed\n"
      "batch. Raises FloatingPointError when an element parameter is NaN or infinite.");
  cls.def(
      "refine_IV", [](Self self) { refine_IV(self); },
      "Recompute every group's curve with extra points around its operating point (needs a\n"
      "curve and an operating point on the root; otherwise does nothing).");
}

}  // namespace curvetasks
