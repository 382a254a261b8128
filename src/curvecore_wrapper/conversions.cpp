// Boundary conversions and curve buffer access shared by the batch functions.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

PyObject *intern(const char *s) {
  PyObject *o = PyUnicode_InternFromString(s);
  if (o == nullptr) raise_current();
  return o;  // kept for the life of the process
}

Names make_names() {
  Names n;
  n.type_number = intern("_type_number");
  n.subgroups = intern("subgroups");
  n.connection = intern("connection");
  n.area = intern("area");
  n.max_num_points = intern("max_num_points");
  n.max_I = intern("max_I");
  n.IL = intern("IL");
  n.cond = intern("cond");
  n.I0 = intern("I0");
  n.n = intern("n");
  n.VT = intern("VT");
  n.V_shift = intern("V_shift");
  n.base_doping = intern("base_doping");
  n.base_thickness = intern("base_thickness");
  n.ni = intern("ni");
  n.base_type = intern("base_type");
  n.num_circuit_elements = intern("num_circuit_elements");
  n.photon_coupling_diodes = intern("photon_coupling_diodes");
  n.IV_V = intern("IV_V");
  n.IV_I = intern("IV_I");
  n.extrapolation_allowed = intern("extrapolation_allowed");
  n.extrapolation_dI_dV = intern("extrapolation_dI_dV");
  n.has_I_domain_limit = intern("has_I_domain_limit");
  n.operating_point = intern("operating_point");
  n.bottom_up_operating_point = intern("bottom_up_operating_point");
  n.normalized_operating_point = intern("normalized_operating_point");
  n.REFINE_V_HALF_WIDTH = intern("REFINE_V_HALF_WIDTH");
  n.MAX_TOLERABLE_RADIANS_CHANGE = intern("MAX_TOLERABLE_RADIANS_CHANGE");
  n.REFINEMENT_POINTS_DENSITY = intern("REFINEMENT_POINTS_DENSITY");
  n.str_parallel = intern("parallel");
  n.str_series = intern("series");
  n.str_n = intern("n");
  n.cell_block = intern("_cell_block");
  n.breakdown_points = intern("breakdown_points");
  return n;
}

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
  PyObject_HEAD
  char *data;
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

void init_array_access() {
  g_fast_arrays = false;
  nb::module_ np = nb::module_::import_("numpy");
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

const Names &names() {
  static const Names n = make_names();
  return n;
}

void raise(PyObject *type, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  PyErr_FormatV(type, fmt, args);
  va_end(args);
  throw nb::python_error();
}

void raise_current() {
  throw nb::python_error();
}

double to_double(PyObject *o) {
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_CheckExact(o)) {
    const double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d;
  }
  PyObject *f = PyNumber_Float(o);
  if (f == nullptr) raise_current();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

int to_int32(PyObject *o, const char *what) {
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0 && v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  }
  PyObject *index = PyNumber_Index(o);
  if (index == nullptr) raise_current();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) raise_current();
  if (overflow != 0 || v < INT_MIN || v > INT_MAX)
    raise(PyExc_OverflowError, "%s = %R does not fit in a 32-bit signed integer", what, o);
  return static_cast<int>(v);
}

int checked_int32(int64_t value, const char *what) {
  if (value < INT_MIN || value > INT_MAX)
    raise(PyExc_OverflowError, "%s (%lld) does not fit in a 32-bit signed integer", what,
          static_cast<long long>(value));
  return static_cast<int>(value);
}

bool truth(PyObject *o) {
  if (o == Py_True) return true;
  if (o == Py_False || o == Py_None) return false;
  const int r = PyObject_IsTrue(o);
  if (r < 0) raise_current();
  return r != 0;
}

nb::object get_attr(PyObject *o, PyObject *name) {
  PyObject *r = PyObject_GetAttr(o, name);
  if (r == nullptr) raise_current();
  return nb::steal(r);
}

nb::object get_item(PyObject *o, Py_ssize_t i) {
  // Lists and tuples, by far the usual sequences here, without the protocol's detour.
  if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o))
    return nb::borrow(PyList_GET_ITEM(o, i));
  if (PyTuple_CheckExact(o) && i >= 0 && i < PyTuple_GET_SIZE(o))
    return nb::borrow(PyTuple_GET_ITEM(o, i));
  PyObject *r = PySequence_GetItem(o, i);
  if (r == nullptr) raise_current();
  return nb::steal(r);
}

Py_ssize_t length_of(PyObject *o) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) raise_current();
  return n;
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
