// One bottom-up step of the IV pass: combine every job of a batch, then thin
// the group curves to their point budgets.
//
// The jobs of a batch do not depend on each other, so with `parallel` set they
// are spread over a thread team (OpenMP): every scratch array holds one slice
// per thread, sized by the largest job, and a job only touches its own outputs
// and its thread's slice. No job reads what another writes, so the curves are
// bitwise the same whichever thread runs a job and in whatever order. Built
// without OpenMP, or with `parallel` unset, the team is the calling thread.
//
// Scratch is allocated once per call and only for what some job can need;
// it is owned by RAII buffers, so it is released on every exit path, also when
// an allocation fails half way.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "curvecore.h"
#include "internal.h"

namespace {

// A per-thread-sliced work array; empty (null) when the batch does not need it.
template <typename T>
class Scratch {
 public:
  Scratch() = default;
  // Uninitialised storage for doubles; the jobs write before they read.
  void allocate(std::size_t per_thread, int num_threads) {
    per_thread_ = per_thread;
    data_.reset(new T[per_thread * static_cast<std::size_t>(num_threads)]);
  }
  // Zero-filled storage.
  void allocate_zeroed(std::size_t per_thread, int num_threads) {
    per_thread_ = per_thread;
    data_.reset(new T[per_thread * static_cast<std::size_t>(num_threads)]());
  }
  T *slice(int tid) const {
    return data_ ? data_.get() + static_cast<std::size_t>(tid) * per_thread_ : nullptr;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t per_thread_ = 0;
};

// Capacity, summed over a batch's jobs, below which the batch runs on the
// calling thread: some hundred microseconds of work.
constexpr long long kMinPointsForTeam = 32768;

// An exception must not leave an OpenMP region: the first one thrown by a job
// is kept, the jobs not yet started are skipped, and it is rethrown after the
// team has joined. Only allocation failure leaves a job.
class FirstException {
 public:
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  void capture() {
    bool expected = false;
    if (raised_.compare_exchange_strong(expected, true)) error_ = std::current_exception();
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<bool> raised_{false};
  std::exception_ptr error_;
};

}  // namespace

extern "C" {

CURVECORE_API bool combine_curvetasks_batch(
    int n_jobs, IVJobDesc *jobs, int parallel, int refine_mode, int interp_method,
    int use_existing_grid, double refine_V_half_width, double max_tolerable_radians_change,
    int has_any_intrinsic_diode, int has_any_photon_coupling, int largest_abs_max_num_points) {
  if (n_jobs <= 0) return true;
  if (jobs == nullptr) return false;  // no job could produce a curve

  // Every job's intermediate curves must fit one slice; a caller that passes
  // too small a largest size would otherwise have the jobs write past it.
  int largest = std::max(largest_abs_max_num_points, 0);
  long long batch_points = 0;
  for (int j = 0; j < n_jobs; ++j) {
    largest = std::max(largest, jobs[j].abs_max_num_points);
    batch_points += std::max(jobs[j].abs_max_num_points, 0);
  }
  const std::size_t scratch_size = static_cast<std::size_t>(largest);

  // One slice per thread that can run; a serial batch allocates one. Waking the
  // team and joining it costs microseconds on idle cores and a time slice on
  // busy ones, so only batches with enough points to share go to the team.
  const int num_threads = parallel != 0 && n_jobs > 1 && batch_points >= kMinPointsForTeam &&
                                  curvecore::thread_team_available()
                              ? std::min(curvecore::max_threads(), n_jobs)
                              : 1;

  {
    Scratch<double> scratch_delta_n, scratch_BGN, scratch_pn;
    Scratch<double> scratch_extra_Is, scratch_this_V, scratch_added_I, scratch_xq,
        scratch_new_points;
    if (has_any_intrinsic_diode != 0) {
      scratch_delta_n.allocate(scratch_size, num_threads);
      scratch_BGN.allocate(scratch_size, num_threads);
      scratch_pn.allocate(scratch_size, num_threads);
    }
    if (has_any_photon_coupling != 0) {
      scratch_extra_Is.allocate(scratch_size, num_threads);
      scratch_this_V.allocate(scratch_size, num_threads);
      scratch_added_I.allocate(scratch_size, num_threads);
      scratch_xq.allocate(scratch_size, num_threads);
      scratch_new_points.allocate(scratch_size, num_threads);
    }

    // Jobs differ in cost by orders of magnitude (an element beside a string
    // of cells), so they are handed out as the threads ask; in runs of
    // neighbours, so that two threads rarely write the same cache line of the
    // packed outputs (out_len, the flags) and the hand-out is not contended.
    [[maybe_unused]] const int chunk = std::max(1, n_jobs / (8 * num_threads));
    FirstException failure;
#ifdef _OPENMP
#pragma omp parallel for num_threads(num_threads) schedule(dynamic, chunk) if (num_threads > 1)
#endif
    for (int j = 0; j < n_jobs; ++j) {
      if (failure.raised()) continue;
      try {
        const int tid = curvecore::thread_num();
        const IVJobDesc &job = jobs[j];
        if (job.circuit_component_type_number == CURVECORE_CELL_STRING) {
          // Its cells are its rows, not children: n_children counts them.
          build_cell_string_iv(&job, refine_mode, interp_method, use_existing_grid,
                               refine_V_half_width, max_tolerable_radians_change);
          continue;
        }
        combine_iv_job(
            job.connection, job.circuit_component_type_number, job.n_children, job.this_IV,
            job.children_IVs, job.children_pc_IVs, job.has_photon_coupling, job.max_num_points,
            job.area, job.abs_max_num_points, job.circuit_element_parameters, job.out_V, job.out_I,
            job.out_len, job.out_extrapolation_allowed, job.out_extrapolation_dI_dV,
            job.out_has_I_domain_limit, refine_mode, job.all_children_are_elements,
            job.operating_point[0], job.operating_point[1], job.operating_point[2],
            job.refinement_points, interp_method, use_existing_grid, refine_V_half_width,
            scratch_delta_n.slice(tid), scratch_BGN.slice(tid), scratch_pn.slice(tid),
            scratch_extra_Is.slice(tid), scratch_this_V.slice(tid), scratch_added_I.slice(tid),
            scratch_xq.slice(tid), scratch_new_points.slice(tid));
      } catch (...) {
        failure.capture();
      }
    }
    failure.rethrow();
  }  // the combination scratch is not needed past this point

  // Checked only after every job ran: the caller keeps the other jobs' curves.
  // A job without an out_len has reported no curve either.
  for (int j = 0; j < n_jobs; ++j) {
    if (jobs[j].out_len == nullptr || *jobs[j].out_len == 0) return false;
  }
  if (use_existing_grid == 1) return true;

  // Leaf elements keep their builders' grids (a cell string thins its own); a budget of 2 or less
  // means "no budget".
  std::vector<int> remesh_indices;
  std::size_t remesh_size = scratch_size;
  for (int j = 0; j < n_jobs; ++j) {
    if (jobs[j].max_num_points > 2 &&
        jobs[j].circuit_component_type_number > CURVECORE_INTRINSIC_SI_DIODE) {
      remesh_indices.push_back(j);
      // The remesh works on the curve as combined; size for it even if the
      // caller's capacity figures understate it.
      remesh_size = std::max(remesh_size, static_cast<std::size_t>(std::max(*jobs[j].out_len, 0)));
    }
  }
  const int num_jobs_need_remesh = static_cast<int>(remesh_indices.size());
  if (num_jobs_need_remesh == 0) return true;

  Scratch<double> scratch_accum_change, scratch_accum_change_mpp;
  Scratch<int> scratch_idx;
  scratch_accum_change.allocate(remesh_size, num_threads);
  if (refine_mode != 0) scratch_accum_change_mpp.allocate(remesh_size, num_threads);
  scratch_idx.allocate_zeroed(remesh_size, num_threads);

  // remesh_IV allocates nothing: no exception can leave this region.
  const int remesh_threads = std::min(num_threads, num_jobs_need_remesh);
  [[maybe_unused]] const int remesh_chunk =
      std::max(1, num_jobs_need_remesh / (8 * remesh_threads));
#ifdef _OPENMP
#pragma omp parallel for num_threads(remesh_threads) \
    schedule(dynamic, remesh_chunk) if (remesh_threads > 1)
#endif
  for (int k = 0; k < num_jobs_need_remesh; ++k) {
    const int tid = curvecore::thread_num();
    const IVJobDesc &job = jobs[remesh_indices[k]];
    remesh_IV(job.operating_point[0], job.operating_point[1], job.operating_point[2], refine_mode,
              job.max_num_points, job.refinement_points, job.out_V, job.out_I, job.out_len,
              refine_V_half_width, max_tolerable_radians_change, scratch_accum_change.slice(tid),
              scratch_accum_change_mpp.slice(tid), scratch_idx.slice(tid));
  }
  return true;
}

}  // extern "C"
