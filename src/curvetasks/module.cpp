// Orrelum.curvetasks: the job scheduler. This file only sets up the module's namespace and
// registers the IV_Job_Heap type; the operations live one concern per file.
//
// The module's collaborators (tqdm, curvecore, the settings, numpy, time) are module globals that
// the operations look up when they use them, as Python code of this module would.
#include <dlfcn.h>
#include <nanobind/nanobind.h>

#include "heap.h"

namespace nb = nanobind;

namespace {

// The shared library that holds this module. `__file__` is set by the import machinery only
// after the module's init returns, so the loader is asked instead.
nb::str module_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&module_file), &info) == 0 || info.dli_fname == nullptr) {
    PyErr_SetString(PyExc_ImportError, "Orrelum.curvetasks: cannot locate its own library file");
    throw nb::python_error();
  }
  return nb::str(info.dli_fname);
}

PyObject *pickle_return_none(PyObject *, PyObject *) {
  Py_RETURN_NONE;
}

PyMethodDef pickle_return_none_def = {
    "_pickle_return_none", pickle_return_none, METH_NOARGS,
    "Stand-in for a pickled IV_Job_Heap: loading it yields None."};

}  // namespace

NB_MODULE(curvetasks, m) {
  m.doc() = "Orrelum's job scheduler: IV_Job_Heap.";
  curvetasks::init_state(m);

  m.attr("tqdm") = nb::module_::import_("tqdm").attr("tqdm");
  nb::object pathlib_Path = nb::module_::import_("pathlib").attr("Path");
  m.attr("Path") = pathlib_Path;

  // `from Orrelum import curvecore`, then bind its settings object once.
  nb::object curvecore = nb::module_::import_("Orrelum.curvecore");
  m.attr("curvecore") = curvecore;
  PyObject *settings = PyObject_GetAttrString(curvecore.ptr(), "solver_env_variables");
  if (!settings) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "cannot import name 'solver_env_variables' from 'Orrelum.curvecore'");
    throw nb::python_error();
  }
  m.attr("solver_env_variables") = nb::steal(settings);
  // Identical jobs of a batch are computed once (reuse.cpp); False computes every job.
  m.attr("REUSE_IDENTICAL") = true;
  m.attr("_curvecore_at_import") = curvecore;

  m.attr("np") = nb::module_::import_("numpy");
  m.attr("time") = nb::module_::import_("time");

  nb::object package_root = pathlib_Path(module_file()).attr("resolve")().attr("parent");
  m.attr("PACKAGE_ROOT") = package_root;
  m.attr("PARAM_DIR") = package_root.attr("__truediv__")("parameters");

  // A plain builtin function rather than a nanobind one, so that pickle can store it by name.
  nb::object module_name = m.attr("__name__");
  PyObject *fn = PyCFunction_NewEx(&pickle_return_none_def, m.ptr(), module_name.ptr());
  if (!fn) throw nb::python_error();
  m.attr("_pickle_return_none") = nb::steal(fn);

  curvetasks::bind_heap_type(m);
}
