// Module settings and controls of Orrelum.curvecore, and the import sequence
// that establishes them and loads the kernel's two process-wide inputs (the
// elementary charge and the bandgap-narrowing table).
//
// The settings live in two places that the controls keep equal: attributes of
// this module (read by the batch marshalling at every call) and the host's
// parameter set "solver_env_variables" (read by the job heap and the host).
#include <climits>

#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

using namespace nb::literals;

PyObject *g_module = nullptr;  // strong reference, kept for the process' life

// One-time flags: after the first successful load, later requests do nothing.
bool g_tables_initialized = false;
bool g_q_initialized = false;

// The settings keys read from the file, in reading order.
constexpr const char *kFileKeys[] = {
    "_PARALLEL_MODE",        "REFINE_V_HALF_WIDTH",       "MAX_TOLERABLE_RADIANS_CHANGE",
    "REMESH_POINTS_DENSITY", "REFINEMENT_POINTS_DENSITY", "REMESH_NUM_ELEMENTS_THRESHOLD"};

nb::module_ mod() {
  return nb::borrow<nb::module_>(g_module);
}

nb::object settings_object() {
  return mod().attr("solver_env_variables");
}

void set_parallel_mode(nb::handle enabled) {
  const bool value = truth(enabled.ptr());
  nb::module_ m = mod();
  m.attr("_PARALLEL_MODE") = nb::bool_(value);
  settings_object().attr("set")("_PARALLEL_MODE", m.attr("_PARALLEL_MODE"));
}

nb::object get_parallel_mode() {
  return settings_object()["_PARALLEL_MODE"];
}

void set_super_dense(nb::handle num_points) {
  // int(): truncates a float; its TypeError or ValueError leaves everything unchanged.
  PyObject *value = PyNumber_Long(num_points.ptr());
  if (value == nullptr) raise_current();
  nb::object v = nb::steal(value);
  nb::module_ m = mod();
  m.attr("_SUPER_DENSE") = v;
  settings_object().attr("set")("_SUPER_DENSE", m.attr("_SUPER_DENSE"));
}

// Loads the bandgap-narrowing table (column 0: excess carrier density, ascending;
// column 1: narrowing in volts) into the kernel, which keeps a copy.
void init_tables_once() {
  if (g_tables_initialized) return;
  nb::module_ np = nb::module_::import_("numpy");
  nb::object float64 = np.attr("float64");
  nb::object table = mod().attr("bandgap_narrowing_RT");
  nb::object arr = np.attr("asarray")(table, "dtype"_a = float64);
  const long ndim = nb::cast<long>(arr.attr("ndim"));
  if (ndim != 2)
    raise(PyExc_ValueError,
          "bandgap_narrowing_RT must be a two-dimensional float64 array (one row per excess "
          "carrier density: density, narrowing), got %ld dimension(s)",
          ndim);
  nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
  nb::object x_arr = np.attr("ascontiguousarray")(arr[nb::make_tuple(all, 0)], "dtype"_a = float64);
  nb::object y_arr = np.attr("ascontiguousarray")(arr[nb::make_tuple(all, 1)], "dtype"_a = float64);

  Py_buffer x, y;
  if (PyObject_GetBuffer(x_arr.ptr(), &x, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) raise_current();
  if (PyObject_GetBuffer(y_arr.ptr(), &y, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyBuffer_Release(&x);
    raise_current();
  }
  struct Release {
    Py_buffer *a, *b;
    ~Release() {
      PyBuffer_Release(a);
      PyBuffer_Release(b);
    }
  } release{&x, &y};

  const Py_ssize_t n = x.ndim == 1 ? x.shape[0] : 0;
  if (n == 0) raise(PyExc_ValueError, "bandgap_narrowing_RT is empty");
  if (n > INT_MAX)
    raise(PyExc_OverflowError, "bandgap_narrowing_RT has %zd rows, more than the kernel holds", n);
  curvecore_set_bandgap_table(static_cast<const double *>(x.buf),
                              static_cast<const double *>(y.buf), static_cast<int>(n));
  g_tables_initialized = true;
}

void init_q_once() {
  if (g_q_initialized) return;
  const double q = to_double(mod().attr("_q").ptr());
  curvecore_set_q(q);
  g_q_initialized = true;
}

}  // namespace

PyObject *module_object() {
  return g_module;
}

void init_settings(nb::module_ &m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  (void)names();  // intern the attribute names before any call can need them

  // Step 1: the modules and host objects this module works with.
  nb::module_ np = nb::module_::import_("numpy");
  nb::object ParameterSet = nb::module_::import_("Orrelum.utilities").attr("ParameterSet");
  nb::object bandgap_narrowing_RT =
      nb::module_::import_("Orrelum.utilities_silicon").attr("bandgap_narrowing_RT");
  nb::object Path = nb::module_::import_("pathlib").attr("Path");
  nb::module_ os = nb::module_::import_("os");
  m.attr("np") = np;
  m.attr("ParameterSet") = ParameterSet;
  m.attr("bandgap_narrowing_RT") = bandgap_narrowing_RT;
  m.attr("Path") = Path;
  m.attr("os") = os;

  // Step 2: where the package and its parameter files are.
  nb::object package_root = Path(m.attr("__file__")).attr("resolve")().attr("parent");
  m.attr("PACKAGE_ROOT") = package_root;
  nb::object param_dir =
      nb::steal(PyNumber_TrueDivide(package_root.ptr(), nb::str("parameters").ptr()));
  if (!param_dir.is_valid()) raise_current();
  m.attr("PARAM_DIR") = param_dir;

  // Step 3: defaults. Parallel mode starts off without a settings file; the
  // package's own file turns it on.
  m.attr("REFINE_V_HALF_WIDTH") = 0.005;
  m.attr("_SUPER_DENSE") = 0;
  m.attr("MAX_TOLERABLE_RADIANS_CHANGE") = 0.008726638;  // about half a degree
  m.attr("REMESH_POINTS_DENSITY") = 500;
  m.attr("REFINEMENT_POINTS_DENSITY") = 125;
  m.attr("REMESH_NUM_ELEMENTS_THRESHOLD") = 50;
  m.attr("_PARALLEL_MODE") = false;
  m.attr("solver_env_variables") = nb::none();

  // Step 4: the settings file; anything wrong with it falls back to the defaults,
  // keeping the values read before the failure.
  try {
    nb::object file =
        nb::steal(PyNumber_TrueDivide(param_dir.ptr(), nb::str("solver_env_variables.json").ptr()));
    if (!file.is_valid()) raise_current();
    ParameterSet("name"_a = "solver_env_variables", "filename"_a = file);
    nb::object sev = ParameterSet.attr("get_set")("solver_env_variables");
    m.attr("solver_env_variables") = sev;
    for (const char *key : kFileKeys) m.attr(key) = sev[key];
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    ParameterSet("name"_a = "solver_env_variables", "data"_a = nb::dict());
    nb::object sev = ParameterSet.attr("get_set")("solver_env_variables");
    m.attr("solver_env_variables") = sev;
    for (const char *key : kFileKeys) sev.attr("set")(key, m.attr(key));
  }

  // Step 5: the super-dense budget always starts off; the host learns that the
  // compiled kernel is in use.
  nb::object sev = m.attr("solver_env_variables");
  sev.attr("set")("_SUPER_DENSE", m.attr("_SUPER_DENSE"));
  sev.attr("set")("_USE_TARNOX", true);

  // Step 6: parallel-mode controls.
  m.def("set_parallel_mode", &set_parallel_mode, "enabled"_a.none(),
        nb::sig("def set_parallel_mode(enabled: bool) -> None"),
        "Switch parallel mode on or off (any object, taken by its truth value).\n\n"
        "Updates the module attribute _PARALLEL_MODE and the settings key of that name.");
  m.def("get_parallel_mode", &get_parallel_mode, nb::sig("def get_parallel_mode() -> object"),
        "Return solver_env_variables[\"_PARALLEL_MODE\"].");

  // Step 7: the environment can switch parallel mode off, and so does a kernel
  // built without thread support.
  nb::object flag = os.attr("environ").attr("get")("ORRELUM_NO_OPENMP", "");
  if (nb::str(flag.attr("strip")()).equal(nb::str("1"))) set_parallel_mode(nb::bool_(false));
  if (curvecore_has_openmp() == 0) set_parallel_mode(nb::bool_(false));

  // Step 8: super-dense control.
  m.def("set_super_dense", &set_super_dense, "num_points"_a.none(),
        nb::sig("def set_super_dense(num_points: int) -> None"),
        "Set the super-dense point budget to int(num_points).\n\n"
        "Updates the module attribute _SUPER_DENSE and the settings key of that name.");

  // Step 9: the elementary charge from the host's constants.
  nb::object constants = ParameterSet.attr("get_set")("constants");
  m.attr("constants") = constants;
  m.attr("_q") = constants["q"];

  // Steps 10 to 12: load the kernel's globals once.
  g_tables_initialized = false;
  g_q_initialized = false;
  m.def("init_curvecore_tables", &init_tables_once, nb::sig("def init_curvecore_tables() -> None"),
        "Load bandgap_narrowing_RT into the kernel (a no-op after the first success).");
  m.def("init_q", &init_q_once, nb::sig("def init_q() -> None"),
        "Load the elementary charge _q into the kernel (a no-op after the first success).");
  init_tables_once();
  if (!g_q_initialized) init_q_once();
}

}  // namespace curvecore_wrapper
