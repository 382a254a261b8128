// Access to the curve arrays that the kernel reads and writes without the
// interpreter lock: the buffer holder of a batch call, the fast path for NumPy's
// own arrays, and who owns a curve, for messages.
#include <climits>
#include <cstring>
#include <string>

#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

const char *type_name(PyObject *o) {
  return Py_TYPE(o)->tp_name;
}

// Float64 in native byte order, as the struct module spells it.
bool is_float64_format(const char *f) {
  if (f == nullptr) return false;  // no format means unsigned bytes
  if (f[0] == '@' || f[0] == '=') ++f;
#if PY_LITTLE_ENDIAN
  else if (f[0] == '<')
    ++f;
#else
  else if (f[0] == '>' || f[0] == '!')
    ++f;
#endif
  return f[0] == 'd' && f[1] == '\0';
}

// The leading fields of a NumPy array object (numpy's PyArrayObject_fields,
// unchanged since NumPy 1.7 and kept by NumPy 2): enough to read a 1-D float64
// array's data pointer and length without the buffer protocol, whose export
// (format string, shape, cached buffer info) costs more than the rest of a
// component's marshalling. init_array_access checks the layout on live arrays
// and leaves the fast path off if anything disagrees.
struct NumpyArrayHead {
  PyObject_HEAD char *data;
  int nd;
  Py_ssize_t *dimensions;
  Py_ssize_t *strides;
  PyObject *base;
  PyObject *descr;
  int flags;
};
constexpr int kNpyCContiguous = 0x0001;
constexpr int kNpyAligned = 0x0100;
constexpr int kNpyWriteable = 0x0400;
constexpr int kNpyWanted = kNpyCContiguous | kNpyAligned | kNpyWriteable;

PyTypeObject *g_ndarray_type = nullptr;
PyObject *g_float64_descr = nullptr;  // the native float64 dtype, a NumPy singleton
bool g_fast_arrays = false;
PyObject *g_np_empty = nullptr;
PyObject *g_np_float64 = nullptr;

// Data and length of an exact ndarray that is 1-D, C-contiguous, aligned,
// writable and of the native float64 dtype object; false for anything else,
// which then goes through the buffer protocol.
bool fast_array(PyObject *obj, double **data, Py_ssize_t *len) {
  if (!g_fast_arrays || Py_TYPE(obj) != g_ndarray_type) return false;
  const NumpyArrayHead *a = reinterpret_cast<const NumpyArrayHead *>(obj);
  if (a->nd != 1 || a->descr != g_float64_descr || (a->flags & kNpyWanted) != kNpyWanted)
    return false;
  *data = reinterpret_cast<double *>(a->data);
  *len = a->dimensions[0];
  return true;
}

}  // namespace

PyObject *numpy_empty() {
  return g_np_empty;
}

PyObject *numpy_float64() {
  return g_np_float64;
}

void init_array_access() {
  g_fast_arrays = false;
  nb::module_ np = nb::module_::import_("numpy");
  if (g_np_empty == nullptr) g_np_empty = nb::object(np.attr("empty")).release().ptr();
  if (g_np_float64 == nullptr) g_np_float64 = nb::object(np.attr("float64")).release().ptr();
  nb::object ndarray = np.attr("ndarray");
  nb::object descr = np.attr("dtype")("float64");
  // A whole array, a slice of one (the curves are slices of batch arrays), and
  // arrays the fast path must refuse: strided, read-only, 2-D.
  nb::object whole = np.attr("arange")(7.0);
  nb::object part = whole[nb::slice(2, 6)];
  nb::object strided = whole[nb::slice(nb::none(), nb::none(), nb::int_(2))];
  nb::object readonly = np.attr("arange")(3.0);
  readonly.attr("flags").attr("writeable") = false;
  nb::object flat2d = np.attr("zeros")(nb::make_tuple(2, 2));
  g_ndarray_type = reinterpret_cast<PyTypeObject *>(ndarray.release().ptr());
  g_float64_descr = descr.release().ptr();
  g_fast_arrays = true;
  auto agrees = [](PyObject *o) {
    double *data = nullptr;
    Py_ssize_t len = -1;
    if (!fast_array(o, &data, &len)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      return false;
    }
    const bool same = view.buf == data && view.ndim == 1 && view.shape[0] == len;
    PyBuffer_Release(&view);
    return same;
  };
  double *d = nullptr;
  Py_ssize_t n = 0;
  g_fast_arrays = agrees(whole.ptr()) && agrees(part.ptr()) && !fast_array(strided.ptr(), &d, &n) &&
                  !fast_array(readonly.ptr(), &d, &n) && !fast_array(flat2d.ptr(), &d, &n);
}

std::string Owner::describe() const {
  auto one = [](const char *role, Py_ssize_t index, PyObject *obj) {
    std::string s = role;
    s += ' ';
    s += std::to_string(index);
    if (obj != nullptr) {
      s += " (";
      s += type_name(obj);
      s += ')';
    }
    return s;
  };
  std::string s;
  if (photon_coupling_diode) s = "the photon-coupling diode of ";
  if (child >= 0) {
    s += one("child", child, child_obj);
    s += " of ";
  }
  s += one("component", component, component_obj);
  s += " of the batch";
  return s;
}

BufferHolder::~BufferHolder() {
  for (Py_buffer &b : buffers_) PyBuffer_Release(&b);
  for (PyObject *a : arrays_) Py_DECREF(a);
}

const double *BufferHolder::acquire(PyObject *obj, const char *what, const Owner &owner,
                                    Py_ssize_t *len) {
  *len = 0;
  if (obj == Py_None) return nullptr;
  double *fast_data = nullptr;
  if (fast_array(obj, &fast_data, len)) {
    // The reference keeps the memory alive, and NumPy refuses to resize an
    // array that has other references, as it would one with an export.
    try {
      arrays_.push_back(obj);
    } catch (...) {
      *len = 0;
      raise(PyExc_MemoryError, "cannot hold the array of %s", what);
    }
    Py_INCREF(obj);
    return fast_data;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    const bool not_a_buffer = !PyObject_CheckBuffer(obj);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const std::string who = owner.describe();
    if (not_a_buffer) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      raise(PyExc_TypeError,
            "%s of %s must be a 1-D C-contiguous writable float64 array or None, not %s", what,
            who.c_str(), type_name(obj));
    }
    // Keep the exporter's own reason (read-only, not contiguous) in the message; a layout
    // problem is a ValueError whatever the exporter calls it (BufferError, for one).
    PyObject *kind = type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_TypeError)
                         ? PyExc_TypeError
                         : PyExc_ValueError;
    PyErr_Format(kind, "%s of %s must be a 1-D C-contiguous writable float64 array: %S", what,
                 who.c_str(), value != nullptr ? value : Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise_current();
  }
  if (view.ndim != 1 || view.itemsize != 8 || !is_float64_format(view.format)) {
    const int ndim = view.ndim;
    std::string format = view.format != nullptr ? view.format : "B";
    PyBuffer_Release(&view);
    const std::string who = owner.describe();
    raise(PyExc_ValueError,
          "%s of %s must be a 1-D C-contiguous writable float64 array, got a %d-D buffer of "
          "format '%s'",
          what, who.c_str(), ndim, format.c_str());
  }
  *len = view.shape[0];
  const double *data = static_cast<const double *>(view.buf);
  try {
    buffers_.push_back(view);
  } catch (...) {
    PyBuffer_Release(&view);
    raise(PyExc_MemoryError, "cannot hold the buffer of %s", what);
  }
  return data;
}

CurveData BufferHolder::curve(PyObject *V, PyObject *I, const Owner &owner) {
  Py_ssize_t nV = 0, nI = 0;
  CurveData c;
  c.V = acquire(V, "IV_V", owner, &nV);
  c.I = acquire(I, "IV_I", owner, &nI);
  if (nV != nI) {
    const std::string who = owner.describe();
    // A shorter IV_I would make the kernel read past its end.
    raise(PyExc_ValueError, "IV_V and IV_I of %s differ in length (%zd and %zd points)",
          who.c_str(), nV, nI);
  }
  if (nV > INT_MAX) {
    const std::string who = owner.describe();
    raise(PyExc_OverflowError, "the curve of %s has %zd points, more than a kernel view holds",
          who.c_str(), nV);
  }
  if (nV == 0) return CurveData{};
  c.length = static_cast<int>(nV);
  return c;
}

}  // namespace curvecore_wrapper
