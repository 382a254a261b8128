// run_multiple_operating_points: one top-down step of the operating-point pass.
// Each listed component knows one coordinate of its operating point; the other
// is read off its curve (diodes at a known voltage use their own law) in one
// kernel call, and every group then hands its current (series) or voltage
// (otherwise) down to its children.
#include <array>
#include <cmath>
#include <limits>

#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

using namespace nb::literals;

PyObject *g_np_empty = nullptr;
PyObject *g_np_float64 = nullptr;

constexpr int kTableLookup = -1;  // type code that makes the kernel interpolate the table

nb::object run_multiple_operating_points(nb::handle components, nb::handle parallel_obj) {
  const Names &N = names();
  const int parallel = truth(parallel_obj.ptr()) ? 1 : 0;
  const Py_ssize_t n_py = length_of(components.ptr());
  if (n_py == 0) {
    PyObject *empty = PyObject_CallFunction(g_np_empty, "iO", 0, g_np_float64);
    if (empty == nullptr) raise_current();
    return nb::steal(empty);
  }
  const int n = checked_int32(n_py, "the number of components of a batch");
  const size_t un = static_cast<size_t>(n);

  // Native arrays of the call; a result the kernel does not write (no table)
  // stays NaN rather than whatever the memory held.
  std::vector<double> xqs_arr = zeroed_array<double>(un, "the operating-point queries");
  std::vector<double> yqs_arr = zeroed_array<double>(un, "the operating-point results");
  std::fill(yqs_arr.begin(), yqs_arr.end(), std::numeric_limits<double>::quiet_NaN());
  std::vector<const double *> xs = zeroed_array<const double *>(un, "the table abscissae");
  std::vector<const double *> ys = zeroed_array<const double *>(un, "the table ordinates");
  std::vector<int> ns = zeroed_array<int>(un, "the table lengths");
  std::vector<double *> yqs = zeroed_array<double *>(un, "the result slots");
  std::vector<std::array<double, 8>> element_params =
      zeroed_array<std::array<double, 8>>(un, "the element parameter rows");
  std::vector<int> circuit_type_number = zeroed_array<int>(un, "the type codes");
  std::vector<int> known_is_V = zeroed_array<int>(un, "the known coordinates");
  std::vector<int> own_type = zeroed_array<int>(un, "the component types");
  std::vector<nb::object> objs = zeroed_array<nb::object>(un, "the components");
  std::vector<nb::object> ops = zeroed_array<nb::object>(un, "the operating points");

  BufferHolder held;
  held.reserve(2 * un);
  for (int i = 0; i < n; ++i) {
    objs[i] = get_item(components.ptr(), i);
    PyObject *c = objs[i].ptr();
    const Owner owner{i, c, -1, nullptr, false};
    const int type = to_int32(get_attr(c, N.type_number).ptr(), "_type_number");
    own_type[i] = type;
    circuit_type_number[i] = type;
    ops[i] = get_attr(c, N.operating_point);
    nb::object V_known = get_item(ops[i].ptr(), 0);
    const CurveData curve = held.curve(get_attr(c, N.IV_V).ptr(), get_attr(c, N.IV_I).ptr(), owner);
    if (!V_known.is_none()) {
      known_is_V[i] = 1;
      xs[i] = curve.V;
      ys[i] = curve.I;
      xqs_arr[i] = to_double(V_known.ptr());
    } else {
      known_is_V[i] = 0;
      circuit_type_number[i] = kTableLookup;  // the element laws give current from voltage only
      xs[i] = curve.I;
      ys[i] = curve.V;
      xqs_arr[i] = to_double(get_item(ops[i].ptr(), 1).ptr());
    }
    auto attr = [&](PyObject *name) { return to_double(get_attr(c, name).ptr()); };
    std::array<double, 8> &row = element_params[i];
    switch (circuit_type_number[i]) {
      case CURVECORE_FORWARD_DIODE:
      case CURVECORE_REVERSE_DIODE:
        row[0] = attr(N.I0);
        row[1] = attr(N.n);
        row[2] = attr(N.VT);
        row[3] = attr(N.V_shift);
        break;
      case CURVECORE_INTRINSIC_SI_DIODE: {
        nb::object base_type = get_attr(c, N.base_type);
        const int is_n = PyObject_RichCompareBool(base_type.ptr(), N.str_n, Py_EQ);
        if (is_n < 0) raise_current();
        row[0] = attr(N.base_doping);
        row[2] = attr(N.VT);
        row[3] = attr(N.base_thickness);
        row[5] = attr(N.ni);
        row[6] = is_n ? 1.0 : 0.0;
        break;
      }
      case CURVECORE_CELL_ELEMENT:
        // Read from its table: the law with R_s gives no current in closed form.
        circuit_type_number[i] = kTableLookup;
        break;
      default:
        break;
    }
    ns[i] = curve.length;
    yqs[i] = &yqs_arr[i];
  }

  {
    nb::gil_scoped_release release;
    interp_monotonic_inc_scalar(
        xs.data(), ys.data(), ns.data(), xqs_arr.data(), yqs.data(), n, parallel,
        reinterpret_cast<const double(*)[8]>(element_params.data()), circuit_type_number.data());
  }

  for (int i = 0; i < n; ++i) {
    PyObject *c = objs[i].ptr();
    PyObject *op = ops[i].ptr();
    PyObject *result = PyFloat_FromDouble(yqs_arr[i]);
    if (result == nullptr) raise_current();
    nb::object keep = nb::steal(result);
    if (PySequence_SetItem(op, known_is_V[i] ? 1 : 0, result) != 0) raise_current();

    const int type = own_type[i];
    if (type < CURVECORE_FIRST_GROUP_TYPE) continue;
    nb::object connection = get_attr(c, N.connection);
    const int series = PyObject_RichCompareBool(connection.ptr(), N.str_series, Py_EQ);
    if (series < 0) raise_current();
    nb::object current = get_item(op, 1);
    if (type == CURVECORE_CELL_GROUP) {
      // A cell without an area is combined with area 1.0, so it hands down its current as it is.
      nb::object area = get_attr(c, N.area);
      if (!area.is_none()) {
        PyObject *q = PyNumber_TrueDivide(current.ptr(), area.ptr());
        if (q == nullptr) raise_current();
        current = nb::steal(q);
      }
    }
    nb::object voltage = series ? nb::none() : get_item(op, 0);
    nb::object subgroups = get_attr(c, N.subgroups);
    if (series && hand_down_coupled_series(i, c, subgroups.ptr(), current.ptr())) continue;
    PyObject *it = PyObject_GetIter(subgroups.ptr());
    if (it == nullptr) raise_current();
    nb::object iter = nb::steal(it);
    while (PyObject *child_ptr = PyIter_Next(it)) {
      nb::object child = nb::steal(child_ptr);
      PyObject *handed = PyList_New(2);
      if (handed == nullptr) raise_current();
      nb::object handed_obj = nb::steal(handed);
      if (series) {
        PyList_SET_ITEM(handed, 0, Py_NewRef(Py_None));
        PyList_SET_ITEM(handed, 1, Py_NewRef(current.ptr()));
      } else {
        PyList_SET_ITEM(handed, 0, Py_NewRef(voltage.ptr()));
        PyList_SET_ITEM(handed, 1, Py_NewRef(Py_None));
      }
      if (PyObject_SetAttr(child_ptr, N.operating_point, handed) != 0) raise_current();
    }
    if (PyErr_Occurred()) raise_current();
  }
  return nb::none();
}

}  // namespace

void register_operating_points(nb::module_ &m) {
  nb::module_ np = nb::module_::import_("numpy");
  g_np_empty = nb::object(np.attr("empty")).release().ptr();
  g_np_float64 = nb::object(np.attr("float64")).release().ptr();
  m.def("run_multiple_operating_points", &run_multiple_operating_points, "components"_a.none(),
        "parallel"_a.none() = false,
        nb::sig("def run_multiple_operating_points(components: typing.Sequence[object], "
                "parallel: bool = False) -> numpy.ndarray | None"),
        "Complete the operating point of every listed component from its curve and hand\n"
        "it down to the children of every listed group: the current to the children of a\n"
        "series group, the voltage to those of any other. A component whose curve is empty\n"
        "or absent receives NaN. Returns None, or an empty float64 array for an empty batch.");
}

}  // namespace curvecore_wrapper
