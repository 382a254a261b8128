// Writing a batch back: each component's curve is a slice of the batch's
// arrays, starting at its job's offset (its capacity boundary, or in a packed
// batch right after the previous job's points), so no two slices overlap; on
// new grids the curve's metadata is stored beside it.
#include "run_jobs.h"

namespace curvecore_wrapper {

namespace {

// NumPy's float64 scalar type subclasses Python's float and adds nothing to
// its layout, so an instance can be made the way CPython makes instances of
// any float subclass (allocate, then set the value) instead of by a call.
bool g_float64_is_plain_float_subclass = false;

nb::object new_float64(double v) {
  PyObject *float64 = numpy_float64();
  if (g_float64_is_plain_float_subclass) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(float64);
    PyObject *r = type->tp_alloc(type, 0);
    if (r == nullptr) raise_current();
    reinterpret_cast<PyFloatObject *>(r)->ob_fval = v;
    return nb::steal(r);
  }
  PyObject *f = PyFloat_FromDouble(v);
  if (f == nullptr) raise_current();
  PyObject *r = PyObject_CallOneArg(float64, f);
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

// slice(start, stop).
nb::object slice_between(int64_t start, int64_t stop) {
  PyObject *start_obj = PyLong_FromLongLong(start);
  if (start_obj == nullptr) raise_current();
  nb::object keep_start = nb::steal(start_obj);
  PyObject *stop_obj = PyLong_FromLongLong(stop);
  if (stop_obj == nullptr) raise_current();
  nb::object keep_stop = nb::steal(stop_obj);
  PyObject *sl = PySlice_New(start_obj, stop_obj, nullptr);
  if (sl == nullptr) raise_current();
  return nb::steal(sl);
}

}  // namespace

nb::object float_pair(double a, double b) {
  PyObject *fa = PyFloat_FromDouble(a);
  if (fa == nullptr) raise_current();
  nb::object oa = nb::steal(fa);
  PyObject *fb = PyFloat_FromDouble(b);
  if (fb == nullptr) raise_current();
  return pair_of_objects(std::move(oa), nb::steal(fb));
}

void init_write_back() {
  PyObject *float64_type = numpy_float64();
  PyTypeObject *float64 = reinterpret_cast<PyTypeObject *>(float64_type);
  g_float64_is_plain_float_subclass =
      PyType_Check(float64_type) && PyType_IsSubtype(float64, &PyFloat_Type) &&
      float64->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject)) &&
      float64->tp_itemsize == 0 && float64->tp_alloc != nullptr;
}

void write_back(const BatchRecords &r, const BatchOutputs &out,
                const std::vector<int64_t> &starts, bool use_existing_grid) {
  const Names &N = names();
  for (int i = 0; i < r.n; ++i) {
    const int64_t offset = starts[i];
    PyObject *c = r.entries[i].obj.ptr();
    const IVJobDesc &job = r.jobs[i];
    const int olen = r.out_len[i];
    if (olen < 0) raise(PyExc_ValueError, "Negative out_len for job %d", i);
    if (olen > job.abs_max_num_points)
      raise(PyExc_RuntimeError,
            "the kernel reported %d points for job %d, more than its capacity of %d", olen, i,
            job.abs_max_num_points);
    const nb::object slice = slice_between(offset, offset + olen);
    set_attr(c, N.IV_V, pyshared::get_item(out.V, slice.ptr()));
    set_attr(c, N.IV_I, pyshared::get_item(out.I, slice.ptr()));
    if (use_existing_grid) continue;
    const bool *ea = out.extrapolation_allowed.get() + 2 * i;
    const double *slope = out.extrapolation_dI_dV.data() + 2 * i;
    const bool *lim = out.has_I_domain_limit.get() + 2 * i;
    set_attr(c, N.extrapolation_allowed, pair_of_bools(ea[0], ea[1]));
    set_attr(c, N.extrapolation_dI_dV,
             pair_of_objects(new_float64(slope[0]), new_float64(slope[1])));
    set_attr(c, N.has_I_domain_limit, pair_of_bools(lim[0], lim[1]));
  }
}

}  // namespace curvecore_wrapper
