// The pieces of run_multiple_jobs (run_jobs.cpp), one file per concern:
//   read_jobs.cpp   each listed component into one kernel job: its own fields,
//                   views of its children's curves, the refinement averages
//   sizing.cpp      the jobs' capacities, the batch's memory check, its output
//                   arrays and what is done with their slack
//   write_back.cpp  every component's curve and metadata from the batch's arrays
#ifndef ORRELUM_RUN_JOBS_H
#define ORRELUM_RUN_JOBS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "wrapper.h"

namespace curvecore_wrapper {

// Status codes of a batch.
constexpr int STATUS_OK = 0;
constexpr int STATUS_NON_FINITE_PARAMETER = 1;
constexpr int STATUS_KERNEL_FAILURE = 2;

// A capacity past any that a job may have: saturated bounds land here.
constexpr int64_t kHugeCapacity = INT64_MAX / 4;

// The call's settings, read once: a change made while the batch runs takes
// effect at the next one.
struct CallSettings {
  bool parallel = false;  // and the kernel has a thread team
  bool refine_mode = false;
  bool use_existing_grid = false;
  bool refine_fields = false;  // refinement averages: a refinement on new grids
  int interp_method = 0;
  int refinement_points_density = 0;
  double refine_V_half_width = 0.0;
  double max_tolerable_radians_change = 0.0;
};

// What the counting pass learned about one listed component.
struct Entry {
  nb::object obj;
  nb::object subgroups;        // groups only
  nb::object rows, junctions;  // cell strings only: the rows, a refinement's junction voltages
  int type = 0;
  int n_children = 0;
  int n_cells = 0;  // cell strings only
};

// The native records of one batch, and what reading them gathered.
struct BatchRecords {
  int n = 0;
  std::vector<Entry> entries;
  std::vector<double> params;  // the elements' parameter rows, kParamsLen per job
  std::vector<IVJobDesc> jobs;
  std::vector<int> out_len;
  std::vector<double> cell_blocks;  // the cell elements' parameter blocks, in batch order
  std::vector<IVView> children_views;
  std::vector<IVView> pc_children_views;  // the photon-coupling diodes of cell children
  std::vector<IVView> this_views;         // own curves: existing-grid passes only
  int64_t total_children = 0;
  size_t n_cell_elements = 0;
  // Where the next job's entries start in cell_blocks and the children's views.
  size_t cell_base = 0;
  int64_t child_base = 0;
  int has_any_photon_coupling = 0;
  int has_any_intrinsic_diode = 0;
  int64_t capacity_total = 0;    // points of the output arrays
  int64_t written_estimate = 0;  // points the jobs are expected to write, for the page choice
  int largest_capacity = 0;
};

// read_jobs.cpp: counts the components and their children and allocates the
// records (not this_views, which depend on the call's settings).
void read_batch_entries(nb::handle components, BatchRecords &r);

// The point budget that `super_dense` imposes: when it is above 0, every element
// is built with that many points and every group keeps all of its own. It is
// compared with 0 once per batch and converted once, both when the first job
// needs it.
class SuperDense {
 public:
  explicit SuperDense(nb::handle value) : value_(value) {}
  // Sets the job's point budget (and a cell element's breakdown budget in its
  // block, when given).
  void apply(IVJobDesc &job, double *cell_block);

 private:
  nb::handle value_;
  int state_ = -1;  // -1 not yet compared with 0, then 0 or 1
  int budget_ = 0;
  bool converted_ = false;
};

// read_jobs.cpp: component i into its job; false, with nothing more read, when
// an element parameter is not finite.
bool read_job(int i, BatchRecords &r, const CallSettings &s, SuperDense &super_dense,
              BufferHolder &held);

// sizing.cpp: the capacity of job i, from the points of its children's curves
// (`children_points`, times the photon-coupling multiplier) and its own kind;
// OverflowError naming `owner` past 32 bits. Adds it to the batch's totals.
void size_job(int i, BatchRecords &r, const CallSettings &s, int64_t children_points, double max_I,
              int refinement_points, const Owner &owner);

// sizing.cpp: MemoryError for a batch whose curves could never fit in this
// machine's memory.
void check_batch_fits_memory(const BatchRecords &r);

// The batch's output: one pair of NumPy arrays for the curves, native arrays for
// the metadata, two entries per job.
struct BatchOutputs {
  nb::object V, I;
  double *V_data = nullptr;
  double *I_data = nullptr;
  std::vector<double> extrapolation_dI_dV;
  std::unique_ptr<bool[]> extrapolation_allowed;
  std::unique_ptr<bool[]> has_I_domain_limit;
};

// sizing.cpp: allocates the outputs and points every job at its slot.
BatchOutputs allocate_outputs(BatchRecords &r, BufferHolder &held);

// sizing.cpp: every job's offset in the output arrays after the kernel ran.
// Large batches with much slack are packed first: their points moved together
// and the arrays shrunk (or copied) to the points written.
std::vector<int64_t> pack_outputs(const BatchRecords &r, BatchOutputs &out, BufferHolder &held);

// sizing.cpp: hands free pages back to the system when the batch was large,
// once everything declared after it is gone.
class ReturnFreePages {
 public:
  ReturnFreePages() = default;
  ReturnFreePages(const ReturnFreePages &) = delete;
  ReturnFreePages &operator=(const ReturnFreePages &) = delete;
  ~ReturnFreePages();
  void arm_for(int64_t capacity_total);

 private:
  bool armed_ = false;
};

// write_back.cpp: [a, b] as a list of two Python floats.
nb::object float_pair(double a, double b);

// write_back.cpp: looks up what the write-back needs; called at registration.
void init_write_back();

// write_back.cpp: every component's curve (a slice of the output arrays from its
// offset) and, on new grids, its curve metadata.
void write_back(const BatchRecords &r, const BatchOutputs &out, const std::vector<int64_t> &starts,
                bool use_existing_grid);

}  // namespace curvecore_wrapper

#endif  // ORRELUM_RUN_JOBS_H
