// Operating-point pass: the terminal voltage or current of the root is propagated top-down, batch
// by batch; each batch completes its members' operating points from their curves and hands the
// shared quantity (a series group's current, any other group's voltage) to their subgroups.
#include <nanobind/nanobind.h>

#include "heap.h"

namespace curvetasks {

using namespace nb::literals;

void set_operating_point(Self self, nb::handle V, nb::handle I) {
  GcPause gc_pause;
  IV_Job_Heap &h = *self.p;
  nb::object start_time = perf_counter();

  nb::object settings = module_global("solver_env_variables");
  nb::object parallel_mode = get_item(settings, names.PARALLEL_MODE);
  bool parallel = false;
  if (truth(parallel_mode) && !get_attr(item_at(h.components, 0), names.max_num_points).is_none()) {
    parallel = true;
  }

  get_attr(self.h, names.reset)("forward"_a = false);

  // The voltage wins when both are given; a new list each time, since the kernel bindings
  // complete it in place.
  nb::list root_op;
  if (!V.is_none()) {
    root_op.append(V);
    root_op.append(nb::none());
  } else {
    root_op.append(nb::none());
    root_op.append(I);
  }
  set_attr(item_at(h.components, 0), names.operating_point, root_op);

  ProgressBar pbar;
  if (h.n_components > kProgressThreshold) pbar.open(h.n_components);

  nb::object parallel_b = nb::bool_(parallel);
  while (h.job_done_index < h.n_components) {
    const Py_ssize_t job_done_index_before = h.job_done_index;
    nb::object batch = get_attr(self.h, names.get_runnable_curvetasks)("forward"_a = false);
    require_list_or_none(batch);

    if (!batch.is_none() && PyList_GET_SIZE(batch.ptr()) > 0) {
      nb::object curvecore = module_global("curvecore");
      curvecore.attr("run_multiple_operating_points")(batch, "parallel"_a = parallel_b);
    }
    if (h.job_done_index <= job_done_index_before) raise_stalled("forward=False", h.job_done_index);

    if (pbar.active()) pbar.update(h.job_done_index - job_done_index_before);
  }
  pbar.close();

  // An assignment: a later refinement pass adds its own duration to this one.
  set_item(h.timers, names.key_refine, elapsed_since(start_time));
}

void bind_operating_point_pass(nb::class_<IV_Job_Heap> &cls) {
  cls.def(
      "set_operating_point",
      [](Self self, nb::handle V, nb::handle I) { set_operating_point(self, V, I); },
      nb::arg("V").none() = nb::none(), nb::arg("I").none() = nb::none(),
      "Fix the root's terminal voltage V (or, when V is None, its current I) and propagate\n"
      "the operating point to every component, top-down.");
}

}  // namespace curvetasks
