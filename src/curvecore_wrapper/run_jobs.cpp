// run_multiple_jobs: one bottom-up step of an IV pass. Turns each listed
// component into one kernel job (its own parameters, views of its children's
// curves), sizes one set of output arrays for the whole batch, runs the kernel
// without the interpreter lock and hands every component its curve as a slice
// of the batch's arrays.
#include <sys/mman.h>
#include <unistd.h>
// After a libc header, so that __GLIBC__ is known.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

using namespace nb::literals;

constexpr int PARAMS_LEN = 8;
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() / 4;

// Status codes of a batch.
constexpr int STATUS_OK = 0;
constexpr int STATUS_NON_FINITE_PARAMETER = 1;
constexpr int STATUS_KERNEL_FAILURE = 2;

PyObject *g_np_empty = nullptr;
PyObject *g_np_float64 = nullptr;
PyObject *g_zero = nullptr;

// Whole part of a non-negative double as int64, saturating far beyond any
// capacity a job may have.
int64_t saturating_trunc(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 1e18) return kHuge;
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

// NumPy's float64 scalar type subclasses Python's float and adds nothing to
// its layout, so an instance can be made the way CPython makes instances of
// any float subclass (allocate, then set the value) instead of by a call.
bool g_float64_is_plain_float_subclass = false;

nb::object new_float64(double v) {
  if (g_float64_is_plain_float_subclass) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(g_np_float64);
    PyObject *r = type->tp_alloc(type, 0);
    if (r == nullptr) raise_current();
    reinterpret_cast<PyFloatObject *>(r)->ob_fval = v;
    return nb::steal(r);
  }
  PyObject *f = PyFloat_FromDouble(v);
  if (f == nullptr) raise_current();
  PyObject *r = PyObject_CallOneArg(g_np_float64, f);
  Py_DECREF(f);
  if (r == nullptr) raise_current();
  return nb::steal(r);
}

nb::object pair_of_bools(bool a, bool b) {
  PyObject *l = PyList_New(2);
  if (l == nullptr) raise_current();
  PyList_SET_ITEM(l, 0, Py_NewRef(a ? Py_True : Py_False));
  PyList_SET_ITEM(l, 1, Py_NewRef(b ? Py_True : Py_False));
  return nb::steal(l);
}

nb::object pair_of_objects(nb::object a, nb::object b) {
  PyObject *l = PyList_New(2);
  if (l == nullptr) raise_current();
  PyList_SET_ITEM(l, 0, a.release().ptr());
  PyList_SET_ITEM(l, 1, b.release().ptr());
  return nb::steal(l);
}

nb::object pair_of_floats(double a, double b) {
  PyObject *fa = PyFloat_FromDouble(a);
  if (fa == nullptr) raise_current();
  nb::object oa = nb::steal(fa);
  PyObject *fb = PyFloat_FromDouble(b);
  if (fb == nullptr) raise_current();
  return pair_of_objects(std::move(oa), nb::steal(fb));
}

void set_attr(PyObject *o, PyObject *name, const nb::object &value) {
  if (PyObject_SetAttr(o, name, value.ptr()) != 0) raise_current();
}

bool equals(PyObject *a, PyObject *b) {
  const int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) raise_current();
  return r != 0;
}

// A cell element's parameter block (curvecore.h), read from its `_cell_block`:
// CURVECORE_CELL_PARAMS_LEN native doubles in a bytes object. False when a
// value is not finite.
bool read_cell_block(PyObject *c, const Owner &owner, double *block) {
  nb::object b = get_attr(c, names().cell_block);
  constexpr Py_ssize_t kBytes = CURVECORE_CELL_PARAMS_LEN * static_cast<Py_ssize_t>(sizeof(double));
  if (!PyBytes_Check(b.ptr()) || PyBytes_GET_SIZE(b.ptr()) != kBytes) {
    const std::string who = owner.describe();
    raise(PyExc_TypeError, "%s: _cell_block must be bytes of %d float64 values", who.c_str(),
          CURVECORE_CELL_PARAMS_LEN);
  }
  std::memcpy(block, PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(kBytes));
  for (int k = 0; k < CURVECORE_CELL_PARAMS_LEN; ++k) {
    if (!std::isfinite(block[k])) return false;
  }
  return true;
}

double module_double(PyObject *name) {
  return to_double(get_attr(module_object(), name).ptr());
}

// What the counting pass learned about one listed component.
struct Entry {
  nb::object obj;
  nb::object subgroups;  // groups only
  int type = 0;
  int n_children = 0;
};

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

// Below this many capacity points a batch's slack costs at most a few hundred
// KiB, less than a copy is worth; the written share below which a batch is
// packed (groups and dense element batches fill nearly all their room).
constexpr int64_t kPackMinCapacity = 32768;
constexpr double kPackWrittenShare = 0.875;

// The batch arrays are sized by capacity, and the jobs of a batch often write
// far less: a cell element fills about 70 % of its room, a bypass diode 1 %.
// Slices keep their whole base array alive, so a large batch with much slack
// is packed: every job's points move down to right after the previous job's
// (in place, in job order, so no move overwrites points not yet moved), and
// the arrays are shrunk to the points written. Shrinking in place keeps the
// peak at the sparse arrays; where NumPy refuses, a tight copy is made.
// `starts` receives every job's offset in the arrays that `V` and `I` hold
// afterwards; unpacked, that is its capacity boundary.
void shrink_or_copy(nb::object &arr, const double *data, int64_t written, BufferHolder &held) {
  PyObject *size = PyLong_FromLongLong(written);
  if (size == nullptr) raise_current();
  nb::object size_obj = nb::steal(size);
  // refcheck=False: this call holds references of its own, and no view of the
  // array exists yet.
  PyObject *resize = PyObject_GetAttrString(arr.ptr(), "resize");
  if (resize == nullptr) raise_current();
  nb::object resize_obj = nb::steal(resize);
  PyObject *args = PyTuple_Pack(1, size);
  if (args == nullptr) raise_current();
  nb::object args_obj = nb::steal(args);
  PyObject *kw = Py_BuildValue("{s:O}", "refcheck", Py_False);
  if (kw == nullptr) raise_current();
  nb::object kw_obj = nb::steal(kw);
  PyObject *r = PyObject_Call(resize, args, kw);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  PyErr_Clear();
  PyObject *tight = PyObject_CallFunctionObjArgs(g_np_empty, size, g_np_float64, nullptr);
  if (tight == nullptr) raise_current();
  nb::object tight_obj = nb::steal(tight);
  const Owner batch_owner{-1, nullptr, -1, nullptr, false};
  Py_ssize_t len = 0;
  double *to = const_cast<double *>(held.acquire(tight, "packed curve", batch_owner, &len));
  if (written > 0) std::memcpy(to, data, static_cast<size_t>(written) * sizeof(double));
  arr = std::move(tight_obj);
}

void pack_outputs(int n, const IVJobDesc *jobs, const int *out_len, int64_t capacity_total,
                  double *out_V, double *out_I, nb::object &V, nb::object &I, BufferHolder &held,
                  std::vector<int64_t> &starts) {
  int64_t written = 0, offset = 0;
  for (int i = 0; i < n; ++i) {
    starts[i] = offset;
    offset += jobs[i].abs_max_num_points;
    written += std::max(0, std::min(out_len[i], jobs[i].abs_max_num_points));
  }
  if (capacity_total < kPackMinCapacity || written == 0 ||
      static_cast<double>(written) >= kPackWrittenShare * static_cast<double>(capacity_total))
    return;
  int64_t at = 0;
  for (int i = 0; i < n; ++i) {
    // The checks of the write-back come after: an out-of-range length is moved clamped.
    const int64_t olen = std::max(0, std::min(out_len[i], jobs[i].abs_max_num_points));
    if (olen > 0 && at != starts[i]) {
      std::memmove(out_V + at, jobs[i].out_V, static_cast<size_t>(olen) * sizeof(double));
      std::memmove(out_I + at, jobs[i].out_I, static_cast<size_t>(olen) * sizeof(double));
    }
    starts[i] = at;
    at += olen;
  }
  shrink_or_copy(V, out_V, written, held);
  shrink_or_copy(I, out_I, written, held);
}

// Batches from this many capacity points on hand large blocks back to the
// allocator when they return (their sparse output arrays, the kernel's scratch).
constexpr int64_t kTrimMinCapacity = int64_t{1} << 20;

// GNU malloc raises its mmap threshold to the largest block freed so far, so
// after the first large batch the next ones are carved from the heap, and
// their freed pages stay resident: about 40 % of a system's memory after a
// pass. Handing free pages back when a large batch returns keeps the resident
// set near what the curves hold. Declared before the call's arrays so that it
// runs after they are gone.
struct ReturnFreePages {
  bool armed = false;
  ReturnFreePages() = default;
  ReturnFreePages(const ReturnFreePages &) = delete;
  ReturnFreePages &operator=(const ReturnFreePages &) = delete;
  ~ReturnFreePages() {
#if defined(__GLIBC__)
    if (armed) (void)malloc_trim(0);
#endif
  }
};

nb::object run_multiple_jobs(nb::handle components, nb::handle refine_mode_obj,
                             nb::handle parallel_obj, nb::handle interp_method_obj,
                             nb::handle super_dense_obj, nb::handle use_existing_grid_obj) {
  const Names &N = names();

  // 1. Parallel request: a kernel without a thread team runs every batch serially.
  bool parallel = truth(parallel_obj.ptr());
  if (parallel && curvecore_has_openmp() == 0) parallel = false;
  const int parallel_ = parallel ? 1 : 0;
  int has_any_photon_coupling = 0;
  int has_any_intrinsic_diode = 0;

  // 2. Counting and allocation. Each component's type and children are read
  // once here; the marshalling below never goes past the counts taken now.
  const Py_ssize_t n_py = length_of(components.ptr());
  const int n = checked_int32(n_py, "the number of components of a batch");
  std::vector<Entry> entries =
      zeroed_array<Entry>(static_cast<size_t>(n), "the batch's components");
  std::vector<double> params_all =
      zeroed_array<double>(static_cast<size_t>(n) * PARAMS_LEN, "the element parameter rows");
  std::vector<IVJobDesc> jobs_c =
      zeroed_array<IVJobDesc>(static_cast<size_t>(n), "the job records");
  std::vector<int> out_len_array = zeroed_array<int>(static_cast<size_t>(n), "the job lengths");
  int64_t total_children = 0;
  size_t n_cell_elements = 0;
  for (int i = 0; i < n; ++i) {
    Entry &e = entries[i];
    e.obj = get_item(components.ptr(), i);
    e.type = to_int32(get_attr(e.obj.ptr(), N.type_number).ptr(), "_type_number");
    if (e.type == CURVECORE_CELL_ELEMENT) ++n_cell_elements;
    if (e.type >= CURVECORE_FIRST_GROUP_TYPE) {
      e.subgroups = get_attr(e.obj.ptr(), N.subgroups);
      e.n_children = checked_int32(length_of(e.subgroups.ptr()), "the number of subgroups");
      total_children += e.n_children;
    }
  }
  // Cell elements' parameter blocks, in batch order.
  std::vector<double> cell_blocks = zeroed_array<double>(
      n_cell_elements * CURVECORE_CELL_PARAMS_LEN, "the cell parameter blocks");
  size_t cell_base = 0;
  std::vector<IVView> children_views =
      zeroed_array<IVView>(static_cast<size_t>(total_children), "the children's curve views");
  std::vector<IVView> pc_children_views =
      zeroed_array<IVView>(static_cast<size_t>(total_children), "the photon-coupling curve views");

  // 3. Call settings, read once: a change made while the batch runs takes effect at the next one.
  const double REFINE_V_HALF_WIDTH_ = module_double(N.REFINE_V_HALF_WIDTH);
  const double max_tolerable_radians_change = module_double(N.MAX_TOLERABLE_RADIANS_CHANGE);
  const bool refine_mode = truth(refine_mode_obj.ptr());
  const bool use_existing_grid = truth(use_existing_grid_obj.ptr());
  const int interp_method_ = to_int32(interp_method_obj.ptr(), "interp_method");
  const int refinement_points_density = to_int32(
      get_attr(module_object(), N.REFINEMENT_POINTS_DENSITY).ptr(), "REFINEMENT_POINTS_DENSITY");
  const bool refine_fields = refine_mode && !use_existing_grid;
  // The own curves are read in existing-grid mode only: no room for them otherwise.
  std::vector<IVView> this_view =
      zeroed_array<IVView>(use_existing_grid ? static_cast<size_t>(n) : 0, "the own curve views");
  int64_t sum_abs_max_num_points = 0;
  int64_t sum_written_points = 0;  // what the jobs are expected to write, for the page choice
  int largest_abs_max_num_points = 0;
  int64_t child_base = 0;
  int super_dense_state = -1;  // -1 not yet compared with 0, then 0 or 1
  int super_dense_value = 0;
  bool super_dense_converted = false;

  ReturnFreePages return_free_pages;
  BufferHolder held;
  held.reserve(static_cast<size_t>(2 * total_children + 2 + (use_existing_grid ? 2 * n : 0)));

  for (int i = 0; i < n; ++i) {
    Entry &e = entries[i];
    PyObject *c = e.obj.ptr();
    IVJobDesc &job = jobs_c[i];
    const Owner owner{i, c, -1, nullptr, false};

    // 4. The component's own fields.
    const int type = e.type;
    double *row = params_all.data() + static_cast<size_t>(i) * PARAMS_LEN;
    job.circuit_element_parameters = row;
    const bool grid_element = type == CURVECORE_FORWARD_DIODE || type == CURVECORE_REVERSE_DIODE ||
                              type == CURVECORE_INTRINSIC_SI_DIODE;
    double max_I = 0.2;  // the builders' reference current when the element gives none
    if (grid_element) {
      nb::object m = get_attr(c, N.max_I);
      if (!m.is_none()) max_I = to_double(m.ptr());
    }
    // A value is stored only when finite; the first one that is not stops the batch.
    auto setp = [&](int slot, double value) {
      if (!std::isfinite(value)) return false;
      row[slot] = value;
      return true;
    };
    auto attr = [&](PyObject *name) { return to_double(get_attr(c, name).ptr()); };
    bool finite = true;
    double *cell_block = nullptr;
    switch (type) {
      case CURVECORE_CURRENT_SOURCE:
        finite = setp(0, attr(N.IL));
        break;
      case CURVECORE_RESISTOR:
        finite = setp(0, attr(N.cond));
        break;
      case CURVECORE_FORWARD_DIODE:
      case CURVECORE_REVERSE_DIODE:
        finite = setp(0, attr(N.I0)) && setp(1, attr(N.n)) && setp(2, attr(N.VT)) &&
                 setp(3, attr(N.V_shift)) && setp(4, max_I);
        break;
      case CURVECORE_INTRINSIC_SI_DIODE: {
        has_any_intrinsic_diode = 1;
        double base_type_number = 0.0;  // p-type unless the element says "n"
        PyObject *bt = PyObject_GetAttr(c, N.base_type);
        if (bt == nullptr) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
          PyErr_Clear();
        } else {
          nb::object base_type = nb::steal(bt);
          if (equals(bt, N.str_n)) base_type_number = 1.0;
        }
        row[1] = 1.0;
        finite = setp(0, attr(N.base_doping)) && setp(2, attr(N.VT)) &&
                 setp(3, attr(N.base_thickness)) && setp(4, max_I) && setp(5, attr(N.ni)) &&
                 setp(6, base_type_number);
        break;
      }
      case CURVECORE_CELL_ELEMENT: {
        cell_block = cell_blocks.data() + cell_base;
        cell_base += CURVECORE_CELL_PARAMS_LEN;
        job.circuit_element_parameters = cell_block;
        finite = read_cell_block(c, owner, cell_block);
        break;
      }
      default:
        break;
    }
    if (!finite) return nb::int_(STATUS_NON_FINITE_PARAMETER);

    double area = 1.0;
    if (type == CURVECORE_CELL_GROUP) {
      nb::object a = get_attr(c, N.area);
      if (!a.is_none()) area = to_double(a.ptr());
    }
    job.area = area;

    nb::object mnp = get_attr(c, N.max_num_points);
    job.max_num_points = mnp.is_none() ? -1 : to_int32(mnp.ptr(), "max_num_points");

    job.connection = CURVECORE_ELEMENT;
    if (type >= CURVECORE_FIRST_GROUP_TYPE) {
      nb::object conn = get_attr(c, N.connection);
      job.connection = equals(conn.ptr(), N.str_parallel) ? CURVECORE_PARALLEL : CURVECORE_SERIES;
    }
    job.circuit_component_type_number = type;

    const int n_children = e.n_children;
    job.n_children = n_children;
    job.children_IVs = n_children > 0 ? children_views.data() + child_base : nullptr;

    if (use_existing_grid) {
      const CurveData own = held.curve(get_attr(c, N.IV_V).ptr(), get_attr(c, N.IV_I).ptr(), owner);
      this_view[i].V = own.V;
      this_view[i].I = own.I;
      this_view[i].length = own.length;
      job.this_IV = &this_view[i];
    } else {
      job.this_IV = nullptr;
    }

    // 5. The children's curves; in a refinement pass also the averages of their operating points.
    double bottom_up_V = 0.0, bottom_up_I = 0.0, normalized_V = 0.0, normalized_I = 0.0;
    int all_children_are_elements = 1;
    int64_t children_points = 0;
    int64_t multiplier = 1;
    for (int j = 0; j < n_children; ++j) {
      nb::object element = get_item(e.subgroups.ptr(), j);
      PyObject *ch = element.ptr();
      const Owner child_owner{i, c, j, ch, false};
      const int child_type = to_int32(get_attr(ch, N.type_number).ptr(), "_type_number");

      if (refine_fields) {
        if (child_type < CURVECORE_FIRST_GROUP_TYPE) {
          nb::object op = get_attr(ch, N.operating_point);
          bottom_up_V += to_double(get_item(op.ptr(), 0).ptr());
          bottom_up_I += to_double(get_item(op.ptr(), 1).ptr());
          normalized_V += 1.0;
          normalized_I += 1.0;
        } else {
          all_children_are_elements = 0;
          nb::object bu = get_attr(ch, N.bottom_up_operating_point);
          if (!bu.is_none()) {
            bottom_up_V += to_double(get_item(bu.ptr(), 0).ptr());
            bottom_up_I += to_double(get_item(bu.ptr(), 1).ptr());
            nb::object no = get_attr(ch, N.normalized_operating_point);
            normalized_V += to_double(get_item(no.ptr(), 0).ptr());
            normalized_I += to_double(get_item(no.ptr(), 1).ptr());
          }
        }
      }

      IVView &view = children_views[child_base + j];
      view.type_number = child_type;
      const CurveData curve =
          held.curve(get_attr(ch, N.IV_V).ptr(), get_attr(ch, N.IV_I).ptr(), child_owner);
      view.V = curve.V;
      view.I = curve.I;
      view.length = curve.length;
      {
        nb::object ea = get_attr(ch, N.extrapolation_allowed);
        view.left_extrapolation_allowed = truth(get_item(ea.ptr(), 0).ptr());
        view.right_extrapolation_allowed = truth(get_item(ea.ptr(), 1).ptr());
        nb::object slope = get_attr(ch, N.extrapolation_dI_dV);
        view.extrapolation_dI_dV[0] = to_double(get_item(slope.ptr(), 0).ptr());
        view.extrapolation_dI_dV[1] = to_double(get_item(slope.ptr(), 1).ptr());
        nb::object lim = get_attr(ch, N.has_I_domain_limit);
        view.has_lower_I_domain_limit = truth(get_item(lim.ptr(), 0).ptr());
        view.has_upper_I_domain_limit = truth(get_item(lim.ptr(), 1).ptr());
      }
      children_points += curve.length;

      // Element parameters in view layout, for the exact evaluation of diode children.
      auto cattr = [&](PyObject *name) { return to_double(get_attr(ch, name).ptr()); };
      if (child_type == CURVECORE_FORWARD_DIODE || child_type == CURVECORE_REVERSE_DIODE) {
        view.element_params[0] = cattr(N.I0);
        view.element_params[1] = cattr(N.n);
        view.element_params[2] = cattr(N.VT);
        view.element_params[3] = cattr(N.V_shift);
      } else if (child_type == CURVECORE_INTRINSIC_SI_DIODE) {
        has_any_intrinsic_diode = 1;
        view.element_params[0] = cattr(N.base_doping);
        view.element_params[1] = cattr(N.VT);
        view.element_params[2] = cattr(N.base_thickness);
        view.element_params[3] = cattr(N.ni);
        nb::object base_type = get_attr(ch, N.base_type);
        view.element_params[4] = equals(base_type.ptr(), N.str_n) ? 1.0 : 0.0;
      }

      // Photon coupling: a cell child's first coupling diode, scaled by the child's area.
      if (child_type == CURVECORE_CELL_GROUP) {
        nb::object pcd = get_attr(ch, N.photon_coupling_diodes);
        if (truth(pcd.ptr()) && length_of(pcd.ptr()) >= 1) {
          ++multiplier;
          nb::object diode = get_item(pcd.ptr(), 0);
          const Owner pc_owner{i, c, j, ch, true};
          const CurveData pc = held.curve(get_attr(diode.ptr(), N.IV_V).ptr(),
                                          get_attr(diode.ptr(), N.IV_I).ptr(), pc_owner);
          IVView &pc_view = pc_children_views[child_base + j];
          pc_view.V = pc.V;
          pc_view.I = pc.I;
          pc_view.length = pc.length;
          // A cell without an area is combined with area 1.0: so is its light.
          nb::object pc_area = get_attr(ch, N.area);
          pc_view.scale = pc_area.is_none() ? 1.0 : to_double(pc_area.ptr());
        }
      }
    }

    // 6. Refinement fields: averages over the children, stored in the job and the component.
    int refinement_points = 0;
    if (refine_fields) {
      if (n_children == 0) {
        const std::string who = owner.describe();
        raise(PyExc_ZeroDivisionError,
              "%s has no children whose operating points a refinement pass could average",
              who.c_str());
      }
      if (job.connection == CURVECORE_SERIES) {
        bottom_up_I /= n_children;
        normalized_I /= n_children;
      } else {
        bottom_up_V /= n_children;
        normalized_V /= n_children;
      }
      if (type == CURVECORE_CELL_GROUP) bottom_up_I *= area;
      nb::object op = get_attr(c, N.operating_point);
      job.operating_point[0] = to_double(get_item(op.ptr(), 0).ptr());
      job.operating_point[1] = bottom_up_V;
      job.operating_point[2] = normalized_V;
      const double elements = to_double(get_attr(c, N.num_circuit_elements).ptr());
      const double rp = static_cast<double>(refinement_points_density) * std::sqrt(elements);
      if (std::isnan(rp)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
      if (std::isinf(rp)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
      refinement_points = checked_int32(std::abs(rp) >= 1e18 ? kHuge : static_cast<int64_t>(rp),
                                        "the number of refinement points");
      job.refinement_points = refinement_points;
      set_attr(c, N.bottom_up_operating_point, pair_of_floats(bottom_up_V, bottom_up_I));
      set_attr(c, N.normalized_operating_point, pair_of_floats(normalized_V, normalized_I));
      job.all_children_are_elements = all_children_are_elements;
    }

    // 7. Photon-coupling flags, point budget and capacity (computed in 64 bits,
    // so that no budget can wrap around into a small buffer).
    job.children_pc_IVs = n_children > 0 ? pc_children_views.data() + child_base : nullptr;
    job.has_photon_coupling = multiplier == 1 ? 0 : 1;
    if (job.has_photon_coupling) has_any_photon_coupling = 1;
    int64_t capacity = multiplier * children_points;
    child_base += n_children;

    if (super_dense_state < 0) {
      const int r = PyObject_RichCompareBool(super_dense_obj.ptr(), g_zero, Py_GT);
      if (r < 0) raise_current();
      super_dense_state = r;
    }
    if (super_dense_state == 1) {
      if (type < CURVECORE_FIRST_GROUP_TYPE) {
        if (!super_dense_converted) {
          PyObject *as_int = PyNumber_Long(super_dense_obj.ptr());
          if (as_int == nullptr) raise_current();
          nb::object keep = nb::steal(as_int);
          super_dense_value = to_int32(as_int, "super_dense");
          super_dense_converted = true;
        }
        job.max_num_points = super_dense_value;
        // A cell element's breakdown grid takes the dense budget too, as the
        // breakdown diode of its group of elements would.
        if (cell_block != nullptr) cell_block[14] = super_dense_value;
      } else {
        job.max_num_points = -1;
      }
    }

    switch (type) {
      case CURVECORE_CURRENT_SOURCE:
        capacity = 1;
        break;
      case CURVECORE_RESISTOR:
        capacity = 2;
        break;
      case CURVECORE_FORWARD_DIODE:
      case CURVECORE_REVERSE_DIODE:
      case CURVECORE_INTRINSIC_SI_DIODE:
        capacity = grid_element_capacity(job.max_num_points, max_I);
        break;
      case CURVECORE_CELL_ELEMENT:
        capacity = std::max<int64_t>(
            1, cell_element_num_points(job.circuit_element_parameters, job.max_num_points));
        break;
      default:
        break;
    }
    if (refine_fields && all_children_are_elements) capacity += std::max(refinement_points, 0);
    if (use_existing_grid) {
      // Groups are recomputed on their present grid; elements are rebuilt by
      // their builders, which may write more points than the present curve has.
      if (type >= CURVECORE_FIRST_GROUP_TYPE ||
          (type < CURVECORE_CURRENT_SOURCE && type != CURVECORE_CELL_ELEMENT))
        capacity = this_view[i].length;
      else
        capacity = std::max<int64_t>(capacity, this_view[i].length);
    }
    if (capacity > std::numeric_limits<int>::max()) {
      const std::string who = owner.describe();
      // A saturated bound (a budget or max_I of 1e18 points and beyond) has no count to show.
      const std::string points =
          capacity >= kHuge ? std::string("more than 1e18") : std::to_string(capacity);
      raise(PyExc_OverflowError,
            "%s needs room for %s curve points, more than the 2147483647 one job can hold; "
            "lower its point budget (max_num_points, super_dense) or max_I",
            who.c_str(), points.c_str());
    }
    job.abs_max_num_points = static_cast<int>(capacity);
    sum_abs_max_num_points += capacity;
    // A grid element writes its builder's points, far fewer than its capacity
    // for a high-current diode; a group's merge fills its whole capacity.
    sum_written_points +=
        grid_element && !use_existing_grid
            ? std::min<int64_t>(capacity, grid_builder_points(job.max_num_points, max_I))
            : capacity;
    largest_abs_max_num_points = std::max(largest_abs_max_num_points, job.abs_max_num_points);
  }

  // 8. Output arrays, one pair for the whole batch, and the kernel call.
  {
    // Refuse a batch whose curves could never fit in memory instead of
    // letting an over-committed allocation fail while the kernel writes.
    const uint64_t arrays = 2 + 3 * has_any_intrinsic_diode + 5 * has_any_photon_coupling + 3;
    const long double bytes = static_cast<long double>(sum_abs_max_num_points) * 16.0L +
                              static_cast<long double>(largest_abs_max_num_points) * 8.0L * arrays;
    const uint64_t memory = physical_memory();
    if (memory > 0 && bytes > static_cast<long double>(memory)) {
      char needed[32], available[32];
      std::snprintf(needed, sizeof needed, "%.3g", static_cast<double>(bytes) / 1e9);
      std::snprintf(available, sizeof available, "%.3g", static_cast<double>(memory) / 1e9);
      raise(PyExc_MemoryError,
            "a batch of %d jobs needs %s GB for its curves (%lld points in all), more than the "
            "%s GB of memory of this machine; lower the point budgets (max_num_points, "
            "super_dense) or max_I",
            n, needed, static_cast<long long>(sum_abs_max_num_points), available);
    }
  }
  return_free_pages.armed = sum_abs_max_num_points >= kTrimMinCapacity;
  PyObject *size = PyLong_FromLongLong(sum_abs_max_num_points);
  if (size == nullptr) raise_current();
  nb::object size_obj = nb::steal(size);
  PyObject *v_arr = PyObject_CallFunctionObjArgs(g_np_empty, size, g_np_float64, nullptr);
  if (v_arr == nullptr) raise_current();
  nb::object big_out_V = nb::steal(v_arr);
  PyObject *i_arr = PyObject_CallFunctionObjArgs(g_np_empty, size, g_np_float64, nullptr);
  if (i_arr == nullptr) raise_current();
  nb::object big_out_I = nb::steal(i_arr);
  std::vector<double> big_out_extrapolation_dI_dV =
      zeroed_array<double>(2 * static_cast<size_t>(n), "the output slopes");
  std::unique_ptr<bool[]> big_out_extrapolation_allowed(
      new (std::nothrow) bool[2 * static_cast<size_t>(n) + 1]());
  std::unique_ptr<bool[]> big_out_has_I_domain_limit(
      new (std::nothrow) bool[2 * static_cast<size_t>(n) + 1]());
  if (!big_out_extrapolation_allowed || !big_out_has_I_domain_limit)
    raise(PyExc_MemoryError, "cannot allocate the output flags of %d jobs", n);

  const Owner batch_owner{-1, nullptr, -1, nullptr, false};
  Py_ssize_t out_size = 0;
  double *out_V =
      const_cast<double *>(held.acquire(big_out_V.ptr(), "output V", batch_owner, &out_size));
  double *out_I =
      const_cast<double *>(held.acquire(big_out_I.ptr(), "output I", batch_owner, &out_size));
  if (sum_written_points < sum_abs_max_num_points / 2) {
    prefer_small_pages(out_V, static_cast<Py_ssize_t>(sum_abs_max_num_points));
    prefer_small_pages(out_I, static_cast<Py_ssize_t>(sum_abs_max_num_points));
  }
  int64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    IVJobDesc &job = jobs_c[i];
    job.out_V = out_V + offset;
    job.out_I = out_I + offset;
    job.out_len = &out_len_array[i];
    job.out_extrapolation_allowed = big_out_extrapolation_allowed.get() + 2 * i;
    job.out_extrapolation_dI_dV = big_out_extrapolation_dI_dV.data() + 2 * i;
    job.out_has_I_domain_limit = big_out_has_I_domain_limit.get() + 2 * i;
    offset += job.abs_max_num_points;
  }

  bool ok = false;
  try {
    nb::gil_scoped_release release;
    ok = combine_curvetasks_batch(n, jobs_c.data(), parallel_, refine_mode ? 1 : 0, interp_method_,
                                  use_existing_grid ? 1 : 0, REFINE_V_HALF_WIDTH_,
                                  max_tolerable_radians_change, has_any_intrinsic_diode,
                                  has_any_photon_coupling, largest_abs_max_num_points);
  } catch (const std::bad_alloc &) {
    raise(PyExc_MemoryError,
          "the curve kernel could not allocate its scratch memory for a batch of %d jobs of up "
          "to %d points",
          n, largest_abs_max_num_points);
  }
  if (!ok) return nb::int_(STATUS_KERNEL_FAILURE);

  // 9. Write-back: each component's curve is a slice of the batch arrays, starting
  // at its job's capacity boundary (or, in a packed batch, right after the
  // previous job's points), so no two slices overlap.
  std::vector<int64_t> starts = zeroed_array<int64_t>(static_cast<size_t>(n), "the job offsets");
  pack_outputs(n, jobs_c.data(), out_len_array.data(), sum_abs_max_num_points, out_V, out_I,
               big_out_V, big_out_I, held, starts);
  for (int i = 0; i < n; ++i) {
    offset = starts[i];
    PyObject *c = entries[i].obj.ptr();
    const IVJobDesc &job = jobs_c[i];
    const int olen = out_len_array[i];
    if (olen < 0) raise(PyExc_ValueError, "Negative out_len for job %d", i);
    if (olen > job.abs_max_num_points)
      raise(PyExc_RuntimeError,
            "the kernel reported %d points for job %d, more than its capacity of %d", olen, i,
            job.abs_max_num_points);
    PyObject *start = PyLong_FromLongLong(offset);
    if (start == nullptr) raise_current();
    nb::object start_obj = nb::steal(start);
    PyObject *stop = PyLong_FromLongLong(offset + olen);
    if (stop == nullptr) raise_current();
    nb::object stop_obj = nb::steal(stop);
    PyObject *sl = PySlice_New(start, stop, nullptr);
    if (sl == nullptr) raise_current();
    nb::object slice = nb::steal(sl);
    PyObject *v = PyObject_GetItem(big_out_V.ptr(), sl);
    if (v == nullptr) raise_current();
    set_attr(c, names().IV_V, nb::steal(v));
    PyObject *cur = PyObject_GetItem(big_out_I.ptr(), sl);
    if (cur == nullptr) raise_current();
    set_attr(c, names().IV_I, nb::steal(cur));
    if (!use_existing_grid) {
      const bool *ea = big_out_extrapolation_allowed.get() + 2 * i;
      const double *slope = big_out_extrapolation_dI_dV.data() + 2 * i;
      const bool *lim = big_out_has_I_domain_limit.get() + 2 * i;
      set_attr(c, N.extrapolation_allowed, pair_of_bools(ea[0], ea[1]));
      set_attr(c, N.extrapolation_dI_dV,
               pair_of_objects(new_float64(slope[0]), new_float64(slope[1])));
      set_attr(c, N.has_I_domain_limit, pair_of_bools(lim[0], lim[1]));
    }
  }
  return nb::int_(STATUS_OK);
}

}  // namespace

void register_run_jobs(nb::module_ &m) {
  init_array_access();
  nb::module_ np = nb::module_::import_("numpy");
  g_np_empty = nb::object(np.attr("empty")).release().ptr();
  g_np_float64 = nb::object(np.attr("float64")).release().ptr();
  g_zero = nb::int_(0).release().ptr();
  PyTypeObject *float64 = reinterpret_cast<PyTypeObject *>(g_np_float64);
  g_float64_is_plain_float_subclass =
      PyType_Check(g_np_float64) && PyType_IsSubtype(float64, &PyFloat_Type) &&
      float64->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject)) &&
      float64->tp_itemsize == 0 && float64->tp_alloc != nullptr;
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
