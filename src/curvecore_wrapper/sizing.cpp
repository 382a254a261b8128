// Sizing a batch: every job's capacity (the points its slot in the output
// arrays holds), the refusal of a batch that could never fit in memory, the
// output arrays themselves, and what is done with the slack that capacities
// leave: ordinary pages where the kernel writes sparsely, packing of large
// sparse batches after the kernel ran, and free pages handed back to the system.
#include <sys/mman.h>
#include <unistd.h>
// After a libc header, so that __GLIBC__ is known.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "element_params.h"
#include "run_jobs.h"

namespace curvecore_wrapper {

namespace {

// Whole part of a non-negative double as int64, saturating far beyond any
// capacity a job may have.
int64_t saturating_trunc(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 1e18) return kHugeCapacity;
  return static_cast<int64_t>(x);
}

// Points that the grid builders write for a diode or an intrinsic-silicon
// diode: N + 5 with N = floor(D), the density D as the builders compute it;
// only the five fixed points when D is below 1, not finite, or so large that
// N + 5 would not fit an int.
int64_t grid_builder_points(int budget, double max_I) {
  constexpr double kLargestCount = static_cast<double>(std::numeric_limits<int>::max() - 5);
  const double D = budget > 0 ? (budget / 0.2) * max_I : 500.0 * max_I;
  if (!(D >= 1.0) || !(D < kLargestCount + 1.0)) return 5;
  return static_cast<int64_t>(std::floor(D)) + 5;
}

// Capacity of a grid-based element job: the usual bound (at least the default
// density of 100 points at 0.2 A, rounded up), never below what the builder
// writes, so a zero, negative or tiny max_I cannot shrink it under the five
// fixed points.
int64_t grid_element_capacity(int budget, double max_I) {
  const double bound = std::max(100.0, static_cast<double>(budget)) / 0.2 * max_I + 6.0 + 0.999999;
  // saturating_trunc maps an overflow to +infinity onto a capacity that the
  // caller refuses, like any other bound past the 32-bit range.
  return std::max(grid_builder_points(budget, max_I), saturating_trunc(bound));
}

// The points a job may write: elements by what their builders write, groups by
// the points of their children's curves (`children_points`).
int64_t job_capacity(const IVJobDesc &job, int64_t children_points, double max_I) {
  switch (job.circuit_component_type_number) {
    case CURVECORE_CURRENT_SOURCE:
      return 1;
    case CURVECORE_RESISTOR:
      return 2;
    case CURVECORE_FORWARD_DIODE:
    case CURVECORE_REVERSE_DIODE:
    case CURVECORE_INTRINSIC_SI_DIODE:
      return grid_element_capacity(job.max_num_points, max_I);
    case CURVECORE_CELL_STRING:
      return std::max<int64_t>(
          1, cell_string_num_points(job.circuit_element_parameters, job.n_children,
                                    job.cell_refinement_points));
    case CURVECORE_CELL_ELEMENT:
      return std::max<int64_t>(
          1, cell_element_num_points(job.circuit_element_parameters, job.max_num_points));
    default:
      return children_points;
  }
}

// Physical memory of the machine in bytes (0 when unknown).
uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// The batch arrays are sized by capacity, and a job writes only the first
// part of its slot: a high-current diode has room for thousands of points and
// fills a few hundred. NumPy asks for huge pages on large arrays, and a huge
// page is zeroed in full on its first touch, so sparse writes would have the
// system clear the whole capacity. Ordinary pages are only faulted in where
// the kernel writes; for densely written batches huge pages stay, since they
// take one fault where ordinary pages take 512. Advisory: a refusal changes
// nothing but the speed.
void prefer_small_pages(double *data, Py_ssize_t count) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (page_size <= 0 || data == nullptr || count <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data + count)) & ~(page - 1);
  // Only whole pages inside the array; below 2 MiB no huge page can form anyway.
  if (end <= begin || end - begin < (uintptr_t{1} << 21)) return;
  (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_NOHUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

nb::object new_float64_array(PyObject *size) {
  return owned(PyObject_CallFunctionObjArgs(numpy_empty(), size, numpy_float64(), nullptr));
}

// Below this many capacity points a batch's slack costs at most a few hundred
// KiB, less than a copy is worth; the written share below which a batch is
// packed (groups and dense element batches fill nearly all their room).
constexpr int64_t kPackMinCapacity = 32768;
constexpr double kPackWrittenShare = 0.875;

// Shrinks `arr` in place to its first `written` points; where NumPy refuses, a
// tight copy of `data` replaces it.
void shrink_or_copy(nb::object &arr, const double *data, int64_t written, BufferHolder &held) {
  nb::object size = owned(PyLong_FromLongLong(written));
  // refcheck=False: this call holds references of its own, and no view of the
  // array exists yet.
  nb::object resize = owned(PyObject_GetAttrString(arr.ptr(), "resize"));
  nb::object args = owned(PyTuple_Pack(1, size.ptr()));
  nb::object kw = owned(Py_BuildValue("{s:O}", "refcheck", Py_False));
  PyObject *r = PyObject_Call(resize.ptr(), args.ptr(), kw.ptr());
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  PyErr_Clear();
  nb::object tight = new_float64_array(size.ptr());
  const Owner batch_owner{-1, nullptr, -1, nullptr, false};
  Py_ssize_t len = 0;
  double *to = const_cast<double *>(held.acquire(tight.ptr(), "packed curve", batch_owner, &len));
  if (written > 0) std::memcpy(to, data, static_cast<size_t>(written) * sizeof(double));
  arr = std::move(tight);
}

// Batches from this many capacity points on hand large blocks back to the
// allocator when they return (their sparse output arrays, the kernel's scratch).
constexpr int64_t kTrimMinCapacity = int64_t{1} << 20;

}  // namespace

void SuperDense::apply(IVJobDesc &job, double *cell_block) {
  if (state_ < 0) {
    nb::object zero = owned(PyLong_FromLong(0));
    const int r = PyObject_RichCompareBool(value_.ptr(), zero.ptr(), Py_GT);
    if (r < 0) raise_current();
    state_ = r;
  }
  if (state_ != 1) return;
  // A cell string keeps all of its points as a group does; its cells keep their budgets.
  if (job.circuit_component_type_number >= CURVECORE_FIRST_GROUP_TYPE ||
      job.circuit_component_type_number == CURVECORE_CELL_STRING) {
    job.max_num_points = -1;
    return;
  }
  if (!converted_) {
    budget_ = to_int32(owned(PyNumber_Long(value_.ptr())), "super_dense");
    converted_ = true;
  }
  job.max_num_points = budget_;
  // A cell element's breakdown grid takes the dense budget too, as the
  // breakdown diode of its group of elements would.
  if (cell_block != nullptr) cell_block[14] = budget_;
}

void size_job(int i, BatchRecords &r, const CallSettings &s, int64_t children_points, double max_I,
              int refinement_points, const Owner &owner) {
  IVJobDesc &job = r.jobs[i];
  const int type = job.circuit_component_type_number;
  int64_t capacity = job_capacity(job, children_points, max_I);
  if ((s.refine_fields && job.all_children_are_elements) || type == CURVECORE_CELL_ELEMENT)
    capacity += std::max(refinement_points, 0);
  if (s.use_existing_grid) {
    // Groups are recomputed on their present grid; elements are rebuilt by
    // their builders, which may write more points than the present curve has.
    if (type >= CURVECORE_FIRST_GROUP_TYPE ||
        (type < CURVECORE_CURRENT_SOURCE && type != CURVECORE_CELL_ELEMENT))
      capacity = r.this_views[i].length;
    else
      capacity = std::max<int64_t>(capacity, r.this_views[i].length);
  }
  if (capacity > std::numeric_limits<int>::max()) {
    const std::string who = owner.describe();
    // A saturated bound (a budget or max_I of 1e18 points and beyond) has no count to show.
    const std::string points =
        capacity >= kHugeCapacity ? std::string("more than 1e18") : std::to_string(capacity);
    raise(PyExc_OverflowError,
          "%s needs room for %s curve points, more than the 2147483647 one job can hold; "
          "lower its point budget (max_num_points, super_dense) or max_I",
          who.c_str(), points.c_str());
  }
  job.abs_max_num_points = static_cast<int>(capacity);
  r.capacity_total += capacity;
  // A grid element writes its builder's points, far fewer than its capacity
  // for a high-current diode; a group's merge fills its whole capacity.
  int64_t written = capacity;
  if (is_grid_element(type) && !s.use_existing_grid) {
    written = std::min<int64_t>(capacity, grid_builder_points(job.max_num_points, max_I));
  } else if (type == CURVECORE_CELL_STRING && !s.use_existing_grid && job.max_num_points > 0) {
    // A cell string writes its thinned curve only: its budget and the bends the thinning
    // keeps, far below the union of its cells' samples that sizes it.
    written = std::min<int64_t>(
        capacity, 2 * static_cast<int64_t>(job.max_num_points) + std::max(refinement_points, 0));
  }
  r.written_estimate += written;
  r.largest_capacity = std::max(r.largest_capacity, job.abs_max_num_points);
}

void check_batch_fits_memory(const BatchRecords &r) {
  // Refuse a batch whose curves could never fit in memory instead of letting
  // an over-committed allocation fail while the kernel writes.
  const uint64_t arrays = 2 + 3 * r.has_any_intrinsic_diode + 5 * r.has_any_photon_coupling + 3;
  const long double bytes = static_cast<long double>(r.capacity_total) * 16.0L +
                            static_cast<long double>(r.largest_capacity) * 8.0L * arrays;
  const uint64_t memory = physical_memory();
  if (memory > 0 && bytes > static_cast<long double>(memory)) {
    char needed[32], available[32];
    std::snprintf(needed, sizeof needed, "%.3g", static_cast<double>(bytes) / 1e9);
    std::snprintf(available, sizeof available, "%.3g", static_cast<double>(memory) / 1e9);
    raise(PyExc_MemoryError,
          "a batch of %d jobs needs %s GB for its curves (%lld points in all), more than the "
          "%s GB of memory of this machine; lower the point budgets (max_num_points, "
          "super_dense) or max_I",
          r.n, needed, static_cast<long long>(r.capacity_total), available);
  }
}

BatchOutputs allocate_outputs(BatchRecords &r, BufferHolder &held) {
  const int n = r.n;
  BatchOutputs out;
  nb::object size = owned(PyLong_FromLongLong(r.capacity_total));
  out.V = new_float64_array(size.ptr());
  out.I = new_float64_array(size.ptr());
  out.extrapolation_dI_dV = zeroed_array<double>(2 * static_cast<size_t>(n), "the output slopes");
  out.extrapolation_allowed.reset(new (std::nothrow) bool[2 * static_cast<size_t>(n) + 1]());
  out.has_I_domain_limit.reset(new (std::nothrow) bool[2 * static_cast<size_t>(n) + 1]());
  if (!out.extrapolation_allowed || !out.has_I_domain_limit)
    raise(PyExc_MemoryError, "cannot allocate the output flags of %d jobs", n);

  const Owner batch_owner{-1, nullptr, -1, nullptr, false};
  Py_ssize_t out_size = 0;
  out.V_data = const_cast<double *>(held.acquire(out.V.ptr(), "output V", batch_owner, &out_size));
  out.I_data = const_cast<double *>(held.acquire(out.I.ptr(), "output I", batch_owner, &out_size));
  if (r.written_estimate < r.capacity_total / 2) {
    prefer_small_pages(out.V_data, static_cast<Py_ssize_t>(r.capacity_total));
    prefer_small_pages(out.I_data, static_cast<Py_ssize_t>(r.capacity_total));
  }
  int64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    IVJobDesc &job = r.jobs[i];
    job.out_V = out.V_data + offset;
    job.out_I = out.I_data + offset;
    job.out_len = &r.out_len[i];
    job.out_extrapolation_allowed = out.extrapolation_allowed.get() + 2 * i;
    job.out_extrapolation_dI_dV = out.extrapolation_dI_dV.data() + 2 * i;
    job.out_has_I_domain_limit = out.has_I_domain_limit.get() + 2 * i;
    offset += job.abs_max_num_points;
  }
  return out;
}

// The batch arrays are sized by capacity, and the jobs of a batch often write
// far less: a cell element fills about 70 % of its room, a bypass diode 1 %.
// Slices keep their whole base array alive, so a large batch with much slack
// is packed: every job's points move down to right after the previous job's
// (in place, in job order, so no move overwrites points not yet moved), and
// the arrays are shrunk to the points written. Shrinking in place keeps the
// peak at the sparse arrays; where NumPy refuses, a tight copy is made.
// Unpacked, every job's offset is its capacity boundary.
std::vector<int64_t> pack_outputs(const BatchRecords &r, BatchOutputs &out, BufferHolder &held) {
  const int n = r.n;
  std::vector<int64_t> starts = zeroed_array<int64_t>(static_cast<size_t>(n), "the job offsets");
  int64_t written = 0, offset = 0;
  for (int i = 0; i < n; ++i) {
    starts[i] = offset;
    offset += r.jobs[i].abs_max_num_points;
    written += std::max(0, std::min(r.out_len[i], r.jobs[i].abs_max_num_points));
  }
  if (r.capacity_total < kPackMinCapacity || written == 0 ||
      static_cast<double>(written) >= kPackWrittenShare * static_cast<double>(r.capacity_total))
    return starts;
  int64_t at = 0;
  for (int i = 0; i < n; ++i) {
    const IVJobDesc &job = r.jobs[i];
    // The checks of the write-back come after: an out-of-range length is moved clamped.
    const int64_t olen = std::max(0, std::min(r.out_len[i], job.abs_max_num_points));
    if (olen > 0 && at != starts[i]) {
      std::memmove(out.V_data + at, job.out_V, static_cast<size_t>(olen) * sizeof(double));
      std::memmove(out.I_data + at, job.out_I, static_cast<size_t>(olen) * sizeof(double));
    }
    starts[i] = at;
    at += olen;
  }
  shrink_or_copy(out.V, out.V_data, written, held);
  shrink_or_copy(out.I, out.I_data, written, held);
  return starts;
}

// GNU malloc raises its mmap threshold to the largest block freed so far, so
// after the first large batch the next ones are carved from the heap, and
// their freed pages stay resident: about 40 % of a system's memory after a
// pass. Handing free pages back when a large batch returns keeps the resident
// set near what the curves hold.
void ReturnFreePages::arm_for(int64_t capacity_total) {
  armed_ = capacity_total >= kTrimMinCapacity;
}

ReturnFreePages::~ReturnFreePages() {
#if defined(__GLIBC__)
  if (armed_) (void)malloc_trim(0);
#endif
}

}  // namespace curvecore_wrapper
