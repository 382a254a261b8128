// run_multiple_jobs: one bottom-up step of an IV pass. Turns each listed
// component into one kernel job (its own parameters, views of its children's
// curves), sizes one set of output arrays for the whole batch, runs the kernel
// without the interpreter lock and hands every component its curve as a slice
// of the batch's arrays. The steps live one concern per file (run_jobs.h).
#include "run_jobs.h"

#include <new>

namespace curvecore_wrapper {

namespace {

using namespace nb::literals;

double module_double(PyObject *name) {
  return to_double(get_attr(module_object(), name));
}

// The call's arguments and the module settings, in this order.
CallSettings read_call_settings(bool parallel, nb::handle refine_mode, nb::handle interp_method,
                                nb::handle use_existing_grid) {
  const Names &N = names();
  CallSettings s;
  s.parallel = parallel;
  s.refine_V_half_width = module_double(N.REFINE_V_HALF_WIDTH);
  s.max_tolerable_radians_change = module_double(N.MAX_TOLERABLE_RADIANS_CHANGE);
  s.refine_mode = truth(refine_mode);
  s.use_existing_grid = truth(use_existing_grid);
  s.interp_method = to_int32(interp_method, "interp_method");
  s.refinement_points_density =
      to_int32(get_attr(module_object(), N.REFINEMENT_POINTS_DENSITY), "REFINEMENT_POINTS_DENSITY");
  s.refine_fields = s.refine_mode && !s.use_existing_grid;
  return s;
}

// The kernel over the whole batch, without the interpreter lock.
bool run_kernel(BatchRecords &r, const CallSettings &s) {
  try {
    nb::gil_scoped_release release;
    return combine_curvetasks_batch(
        r.n, r.jobs.data(), s.parallel ? 1 : 0, s.refine_mode ? 1 : 0, s.interp_method,
        s.use_existing_grid ? 1 : 0, s.refine_V_half_width, s.max_tolerable_radians_change,
        r.has_any_intrinsic_diode, r.has_any_photon_coupling, r.largest_capacity);
  } catch (const std::bad_alloc &) {
    raise(PyExc_MemoryError,
          "the curve kernel could not allocate its scratch memory for a batch of %d jobs of up "
          "to %d points",
          r.n, r.largest_capacity);
  }
}

nb::object run_multiple_jobs(nb::handle components, nb::handle refine_mode_obj,
                             nb::handle parallel_obj, nb::handle interp_method_obj,
                             nb::handle super_dense_obj, nb::handle use_existing_grid_obj) {
  // First declared, last gone: the pages are handed back after everything else.
  ReturnFreePages return_free_pages;
  // A kernel without a thread team runs every batch serially.
  const bool parallel = truth(parallel_obj) && curvecore_has_openmp() != 0;

  BatchRecords r;
  read_batch_entries(components, r);
  const CallSettings s =
      read_call_settings(parallel, refine_mode_obj, interp_method_obj, use_existing_grid_obj);
  // The own curves are read in existing-grid mode only: no room for them otherwise.
  r.this_views = zeroed_array<IVView>(s.use_existing_grid ? static_cast<size_t>(r.n) : 0,
                                      "the own curve views");
  BufferHolder held;
  held.reserve(static_cast<size_t>(2 * r.total_children + 2 + (s.use_existing_grid ? 2 * r.n : 0)));

  SuperDense super_dense(super_dense_obj);
  for (int i = 0; i < r.n; ++i) {
    if (!read_job(i, r, s, super_dense, held)) return nb::int_(STATUS_NON_FINITE_PARAMETER);
  }

  check_batch_fits_memory(r);
  return_free_pages.arm_for(r.capacity_total);
  BatchOutputs out = allocate_outputs(r, held);
  if (!run_kernel(r, s)) return nb::int_(STATUS_KERNEL_FAILURE);

  const std::vector<int64_t> starts = pack_outputs(r, out, held);
  write_back(r, out, starts, s.use_existing_grid);
  return nb::int_(STATUS_OK);
}

}  // namespace

void register_run_jobs(nb::module_ &m) {
  init_array_access();
  init_write_back();
  m.def("run_multiple_jobs", &run_multiple_jobs, "components"_a.none(),
        "refine_mode"_a.none() = false, "parallel"_a.none() = false, "interp_method"_a.none() = 0,
        "super_dense"_a.none() = 10000, "use_existing_grid"_a.none() = false,
        nb::sig("def run_multiple_jobs(components: typing.Sequence[object], refine_mode: bool = "
                "False, parallel: bool = False, interp_method: int = 0, super_dense: int = 10000, "
                "use_existing_grid: bool = False) -> int"),
        "Compute the IV curves of a batch of components whose children are complete.\n\n"
        "Writes IV_V and IV_I (slices of one array per batch) and the curve metadata into\n"
        "every component. Returns 0 on success, 1 when an element parameter is NaN or\n"
        "infinite (nothing computed), 2 when the kernel produced an empty curve (nothing\n"
        "written back).");
}

}  // namespace curvecore_wrapper
