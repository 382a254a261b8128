// The Python helpers of both compiled modules (see pyshared.h).
#include "pyshared.h"

#include <climits>
#include <cstdarg>

namespace pyshared {

// The new reference is never released, which keeps the interned string alive for as long as the
// names struct points at it.
PyObject *intern(const char *s) {
  PyObject *o = PyUnicode_InternFromString(s);
  if (o == nullptr) raise_current();
  return o;  // kept for the life of the process
}

void intern_component_names(ComponentNames &names) {
  names.type_number = intern("_type_number");
  names.subgroups = intern("subgroups");
  names.connection = intern("connection");
  names.area = intern("area");
  names.max_num_points = intern("max_num_points");
  names.IV_V = intern("IV_V");
  names.IV_I = intern("IV_I");
  names.operating_point = intern("operating_point");
  names.bottom_up_operating_point = intern("bottom_up_operating_point");
  names.series = intern("series");
}

void raise_current() {
  throw nb::python_error();
}

// PyErr_FormatV sets the indicator; the nb::python_error built next takes it over, so no indicator
// remains set.
void raise(PyObject *type, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  PyErr_FormatV(type, fmt, args);
  va_end(args);
  throw nb::python_error();
}

// Steals the reference rather than adding one, so callers pass only results that the C API
// returned as new references.
nb::object owned(PyObject *new_reference) {
  if (new_reference == nullptr) raise_current();
  return nb::steal(new_reference);
}

nb::object get_attr(nb::handle o, PyObject *name) {
  return owned(PyObject_GetAttr(o.ptr(), name));
}

void set_attr(nb::handle o, PyObject *name, nb::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0) raise_current();
}

nb::object get_item(nb::handle o, PyObject *key) {
  return owned(PyObject_GetItem(o.ptr(), key));
}

void set_item(nb::handle o, PyObject *key, nb::handle value) {
  if (PyObject_SetItem(o.ptr(), key, value.ptr()) != 0) raise_current();
}

nb::object item_at(nb::handle obj, Py_ssize_t i) {
  PyObject *o = obj.ptr();
  // The exact-list path borrows the item into a new owned reference; a negative or too-large i
  // raises IndexError here. Any other object gets a Python int key and full subscription, so a
  // mapping is asked for the key i.
  if (PyList_CheckExact(o)) {
    if (i < 0 || i >= PyList_GET_SIZE(o)) raise(PyExc_IndexError, "list index out of range");
    return nb::borrow(PyList_GET_ITEM(o, i));
  }
  PyObject *index = PyLong_FromSsize_t(i);
  if (index == nullptr) raise_current();
  PyObject *r = PyObject_GetItem(o, index);
  Py_DECREF(index);
  if (r == nullptr) raise_current();
  return nb::steal(r);
}

nb::object sequence_item(nb::handle obj, Py_ssize_t i) {
  PyObject *o = obj.ptr();
  // Lists and tuples, by far the usual sequences here, without the protocol's detour.
  if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o))
    return nb::borrow(PyList_GET_ITEM(o, i));
  if (PyTuple_CheckExact(o) && i >= 0 && i < PyTuple_GET_SIZE(o))
    return nb::borrow(PyTuple_GET_ITEM(o, i));
  return owned(PySequence_GetItem(o, i));
}

Py_ssize_t length_of(nb::handle o) {
  const Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) raise_current();
  return n;
}

bool truth(nb::handle obj) {
  PyObject *o = obj.ptr();
  // The three singletons are answered by identity, without calling __bool__.
  if (o == Py_True) return true;
  if (o == Py_False || o == Py_None) return false;
  const int r = PyObject_IsTrue(o);
  if (r < 0) raise_current();
  return r != 0;
}

bool equals(nb::handle a, nb::handle b) {
  // Two plain strings (a connection, a base type) compare without the protocol.
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) raise_current();
  return r != 0;
}

double to_double(nb::handle obj) {
  PyObject *o = obj.ptr();
  // PyFloat_Check also accepts float subclasses, whose stored value is read directly without
  // calling their __float__.
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_CheckExact(o)) {
    const double d = PyLong_AsDouble(o);
    // -1.0 is also a valid result, so only a set indicator marks failure; for example, int 2**1100
    // fails here with OverflowError.
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d;
  }
  PyObject *f = PyNumber_Float(o);
  if (f == nullptr) raise_current();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

double as_real(nb::handle o) {
  const double v = PyFloat_AsDouble(o.ptr());
  // Same rule: -1.0 is a real value unless an error is set.
  if (v == -1.0 && PyErr_Occurred()) raise_current();
  return v;
}

int to_int32(nb::handle obj, const char *what) {
  PyObject *o = obj.ptr();
  // Exact ints within range return at once. An exact int like 2**40 fails the range test and
  // continues below, so that the error message is produced there.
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
  // With -1 and an error set, the failure is a conversion error that is not an overflow; it is
  // propagated as it stands.
  if (v == -1 && PyErr_Occurred()) raise_current();
  // Continuing the example: 2**40 = 1099511627776 exceeds INT_MAX, so an OverflowError is raised
  // that names `what` and shows the value.
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
    if (what == nullptr)
      raise(PyExc_OverflowError, "Python int too large to convert to a 32-bit C int");
    raise(PyExc_OverflowError, "%s = %R does not fit in a 32-bit signed integer", what, o);
  }
  return static_cast<int>(v);
}

int checked_int32(int64_t value, const char *what) {
  // A negative value below INT_MIN fails in the same way as a large one.
  if (value < INT_MIN || value > INT_MAX)
    raise(PyExc_OverflowError, "%s (%lld) does not fit in a 32-bit signed integer", what,
          static_cast<long long>(value));
  return static_cast<int>(value);
}

}  // namespace pyshared
