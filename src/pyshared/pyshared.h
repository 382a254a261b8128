// The Python helpers that both compiled modules use, Orrelum.curvecore (the bindings) and
// Orrelum.curvetasks (the scheduler): interned names, errors, conversions with Python's own rules
// and item access.
//
// Every helper that fails leaves no Python error indicator set: it throws nb::python_error,
// which takes the indicator over and which nanobind hands back to the interpreter. Conversions
// follow Python: the truth value for flags, float() for reals, a 32-bit signed integer taken
// through __index__ for counts and codes.
#ifndef ORRELUM_PYSHARED_H
#define ORRELUM_PYSHARED_H

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace pyshared {

// The attribute names that both modules look up on components, interned once so that lookups
// hash nothing; each module interns the names only it needs beside them (its Names derives from
// this). Kept for the life of the process: the modules cannot be unloaded, and releasing them at
// interpreter exit would race the finaliser.
struct ComponentNames {
  PyObject *type_number, *subgroups, *connection, *area, *max_num_points;
  PyObject *IV_V, *IV_I, *operating_point, *bottom_up_operating_point;
  PyObject *series;  // the connection of a series group
};
void intern_component_names(ComponentNames &names);

// An interned string, kept for the life of the process.
PyObject *intern(const char *s);

// Throws the Python exception that a failed C-API call left set.
[[noreturn]] void raise_current();
// Raises a Python exception of the given type with a printf-style message (PyErr_Format's).
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);

// The new reference that a C-API call returned, as an object; null: the
// exception that the call left set.
nb::object owned(PyObject *new_reference);

// getattr(o, name) as a new reference.
nb::object get_attr(nb::handle o, PyObject *name);
// setattr(o, name, value).
void set_attr(nb::handle o, PyObject *name, nb::handle value);

// o[key] as a new reference, and o[key] = value.
nb::object get_item(nb::handle o, PyObject *key);
void set_item(nb::handle o, PyObject *key, nb::handle value);

// o[i] as a new reference: Python's subscription (IndexError, "not subscriptable" TypeError for
// None; a mapping is asked for the key i).
nb::object item_at(nb::handle o, Py_ssize_t i);
// The i-th item through the sequence protocol (a mapping is refused as "not a sequence", None
// "does not support indexing"); i >= 0. The bindings read the component protocol's lists so.
nb::object sequence_item(nb::handle o, Py_ssize_t i);

// len(o).
Py_ssize_t length_of(nb::handle o);

// bool(o).
bool truth(nb::handle o);
// a == b with Python's equality.
bool equals(nb::handle a, nb::handle b);

// float(o): numbers, and strings that spell one.
double to_double(nb::handle o);
// o as a C double the way the C API takes a real number (__float__, then __index__): strings
// are refused, and the TypeError says "must be real number".
double as_real(nb::handle o);

// o taken through __index__ into a 32-bit signed integer. Beyond 32 bits: OverflowError that
// names `what` and shows the value, or, without `what`, Python's own "Python int too large to
// convert to a 32-bit C int".
int to_int32(nb::handle o, const char *what = nullptr);
// A 64-bit count (a capacity, a length) into a 32-bit field; OverflowError names `what`.
int checked_int32(int64_t value, const char *what);

}  // namespace pyshared

#endif  // ORRELUM_PYSHARED_H
