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
    nb::object r = owned(type->tp_alloc(type, 0));
    reinterpret_cast<PyFloatObject *>(r.ptr())->ob_fval = v;
    return r;
  }
  nb::object f = owned(PyFloat_FromDouble(v));
  return owned(PyObject_CallOneArg(float64, f.ptr()));
}

nb::object pair_of_bools(bool a, bool b) {
  nb::object l = owned(PyList_New(2));
  PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(a ? Py_True : Py_False));
  PyList_SET_ITEM(l.ptr(), 1, Py_NewRef(b ? Py_True : Py_False));
  return l;
}

nb::object pair_of_objects(nb::object a, nb::object b) {
  nb::object l = owned(PyList_New(2));
  PyList_SET_ITEM(l.ptr(), 0, a.release().ptr());
  PyList_SET_ITEM(l.ptr(), 1, b.release().ptr());
  return l;
}

// slice(start, stop).
nb::object slice_between(int64_t start, int64_t stop) {
  nb::object start_obj = owned(PyLong_FromLongLong(start));
  nb::object stop_obj = owned(PyLong_FromLongLong(stop));
  return owned(PySlice_New(start_obj.ptr(), stop_obj.ptr(), nullptr));
}

}  // namespace

nb::object float_pair(double a, double b) {
  nb::object oa = owned(PyFloat_FromDouble(a));
  return pair_of_objects(std::move(oa), owned(PyFloat_FromDouble(b)));
}

void init_write_back() {
  PyObject *float64_type = numpy_float64();
  PyTypeObject *float64 = reinterpret_cast<PyTypeObject *>(float64_type);
  g_float64_is_plain_float_subclass =
      PyType_Check(float64_type) && PyType_IsSubtype(float64, &PyFloat_Type) &&
      float64->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject)) &&
      float64->tp_itemsize == 0 && float64->tp_alloc != nullptr;
}

void write_back(const BatchRecords &r, const BatchOutputs &out, const std::vector<int64_t> &starts,
                bool use_existing_grid) {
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
