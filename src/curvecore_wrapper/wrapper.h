// Private helpers of the Python-facing layer of Orrelum.curvecore.
//
// The layer converts component objects into kernel records and back. The
// conversions themselves, shared with the scheduler, are in pyshared.h; what is
// here is this module's own: its registration steps, its names, and the access
// to the curve arrays that the kernel reads without the interpreter lock.
#ifndef ORRELUM_CURVECORE_WRAPPER_H
#define ORRELUM_CURVECORE_WRAPPER_H

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "curvecore.h"
#include "pyshared.h"

namespace nb = nanobind;

namespace curvecore_wrapper {

using pyshared::checked_int32;
using pyshared::equals;
using pyshared::get_attr;
using pyshared::length_of;
using pyshared::owned;
using pyshared::raise;
using pyshared::raise_current;
using pyshared::sequence_item;
using pyshared::set_attr;
using pyshared::to_double;
using pyshared::to_int32;
using pyshared::truth;

// Registration, in the order of the import sequence. init_settings runs the
// import steps up to the loading of the kernel's globals; the two calls after
// it define the batch functions.
void init_settings(nb::module_ &m);
void register_run_jobs(nb::module_ &m);
void register_operating_points(nb::module_ &m);
// Checks once, on NumPy's own arrays, that float64 arrays can be read without
// the buffer protocol (see BufferHolder::acquire); called at registration.
void init_array_access();

// The hand-down of a series group whose children are photon-coupled
// (coupled_operating_points.cpp): each child receives the group's current per
// unit area (`current`) shifted by the current its successor's light couples
// into it. Returns false, having set nothing, for a group without coupling.
// `index` and `group` name the group in messages.
bool hand_down_coupled_series(Py_ssize_t index, PyObject *group, PyObject *subgroups,
                              PyObject *current);

// The module being initialised, kept for the life of the process: the batch
// functions read the module settings from it at every call, as a Python
// function reads its globals.
PyObject *module_object();

// Attribute and key names, interned once so that lookups hash nothing (names.cpp); the
// component attributes that the scheduler reads too come from pyshared::ComponentNames.
struct Names : pyshared::ComponentNames {
  PyObject *max_I, *IL, *cond, *I0, *n, *VT, *V_shift, *base_doping, *base_thickness, *ni,
      *base_type, *cell_block, *cell_rows, *cell_junction_voltage, *cell_V, *refined_junctions;
  PyObject *num_circuit_elements, *photon_coupling_diodes;
  PyObject *extrapolation_allowed, *extrapolation_dI_dV, *has_I_domain_limit;
  PyObject *normalized_operating_point;
  PyObject *REFINE_V_HALF_WIDTH, *MAX_TOLERABLE_RADIANS_CHANGE, *REFINEMENT_POINTS_DENSITY;
  PyObject *str_parallel, *str_n;
};
const Names &names();

// NumPy's empty() and float64, looked up once at registration (init_array_access).
PyObject *numpy_empty();
PyObject *numpy_float64();

// Says which object a curve belongs to, for messages only; built lazily.
struct Owner {
  Py_ssize_t component;  // index in the batch
  PyObject *component_obj;
  Py_ssize_t child;  // -1: the component itself
  PyObject *child_obj;
  bool photon_coupling_diode;  // the curve is the child's photon-coupling diode
  std::string describe() const;
};

// One curve handed to the kernel: null pointers and length 0 for no curve.
struct CurveData {
  const double *V = nullptr;
  const double *I = nullptr;
  int length = 0;
};

// Holds the buffer exports of every array whose data the kernel reads, so that
// neither a resize nor the last reference going away can free that memory
// while the kernel runs without the interpreter lock. Released, with the lock
// held, when the holder goes out of scope.
class BufferHolder {
 public:
  BufferHolder() = default;
  BufferHolder(const BufferHolder &) = delete;
  BufferHolder &operator=(const BufferHolder &) = delete;
  ~BufferHolder();

  void reserve(size_t n) {
    buffers_.reserve(n);
    arrays_.reserve(n);
  }
  // A 1-D, C-contiguous, writable float64 buffer; None gives {nullptr, 0}.
  // `what` names the attribute ("IV_V"), `owner` its owner.
  const double *acquire(PyObject *obj, const char *what, const Owner &owner, Py_ssize_t *len);
  // IV_V and IV_I of one owner: both None (or empty) or of equal length.
  CurveData curve(PyObject *V, PyObject *I, const Owner &owner);

 private:
  std::vector<Py_buffer> buffers_;
  std::vector<PyObject *> arrays_;  // strong references to arrays read without an export
};

// Allocates a zero-filled native array; MemoryError with a message when it cannot.
template <class T>
std::vector<T> zeroed_array(size_t n, const char *what) {
  try {
    return std::vector<T>(n);
  } catch (const std::exception &) {
    raise(PyExc_MemoryError, "cannot allocate %zu entries for %s", n, what);
  }
}

}  // namespace curvecore_wrapper

#endif  // ORRELUM_CURVECORE_WRAPPER_H
