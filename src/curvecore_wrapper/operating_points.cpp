// run_multiple_operating_points: one top-down step of the operating-point pass.
// Each listed component knows one coordinate of its operating point; the other
// is read off its curve (diodes at a known voltage use their own law) in one
// kernel call, and every group then hands its current (series) or voltage
// (otherwise) down to its children.
#include <algorithm>
#include <array>
#include <limits>

#include "element_params.h"

namespace curvecore_wrapper {

namespace {

using namespace nb::literals;

// The native arrays of one call. A result the kernel does not write (no table)
// stays NaN rather than whatever the memory held.
struct LookupBatch {
  explicit LookupBatch(size_t n)
      : xqs(zeroed_array<double>(n, "the operating-point queries")),
        yqs(zeroed_array<double>(n, "the operating-point results")),
        xs(zeroed_array<const double *>(n, "the table abscissae")),
        ys(zeroed_array<const double *>(n, "the table ordinates")),
        ns(zeroed_array<int>(n, "the table lengths")),
        yq_slots(zeroed_array<double *>(n, "the result slots")),
        element_params(
            zeroed_array<std::array<double, kParamsLen>>(n, "the element parameter rows")),
        circuit_type_number(zeroed_array<int>(n, "the type codes")),
        known_is_V(zeroed_array<int>(n, "the known coordinates")),
        own_type(zeroed_array<int>(n, "the component types")),
        objs(zeroed_array<nb::object>(n, "the components")),
        ops(zeroed_array<nb::object>(n, "the operating points")) {
    std::fill(yqs.begin(), yqs.end(), std::numeric_limits<double>::quiet_NaN());
  }
  std::vector<double> xqs, yqs;
  std::vector<const double *> xs, ys;
  std::vector<int> ns;
  std::vector<double *> yq_slots;
  std::vector<std::array<double, kParamsLen>> element_params;
  std::vector<int> circuit_type_number;  // what the kernel evaluates: a law or the table
  std::vector<int> known_is_V;
  std::vector<int> own_type;
  std::vector<nb::object> objs, ops;
};

// Component i's known coordinate, its curve as the table to look it up in, and
// a diode's law where the voltage is known.
void read_lookup(int i, nb::handle components, LookupBatch &b, BufferHolder &held) {
  const Names &N = names();
  b.objs[i] = sequence_item(components, i);
  PyObject *c = b.objs[i].ptr();
  const Owner owner{i, c, -1, nullptr, false};
  const int type = to_int32(get_attr(c, N.type_number), "_type_number");
  b.own_type[i] = type;
  b.circuit_type_number[i] = type;
  b.ops[i] = get_attr(c, N.operating_point);
  nb::object V_known = sequence_item(b.ops[i], 0);
  const CurveData curve = held.curve(get_attr(c, N.IV_V).ptr(), get_attr(c, N.IV_I).ptr(), owner);
  if (!V_known.is_none()) {
    b.known_is_V[i] = 1;
    b.xs[i] = curve.V;
    b.ys[i] = curve.I;
    b.xqs[i] = to_double(V_known);
  } else {
    b.known_is_V[i] = 0;
    b.circuit_type_number[i] = kTableLookup;  // the element laws give current from voltage only
    b.xs[i] = curve.I;
    b.ys[i] = curve.V;
    b.xqs[i] = to_double(sequence_item(b.ops[i], 1));
  }
  // A cell element is read from its table: the law with R_s gives no current in closed form.
  if (b.circuit_type_number[i] == CURVECORE_CELL_ELEMENT ||
      b.circuit_type_number[i] == CURVECORE_CELL_STRING)
    b.circuit_type_number[i] = kTableLookup;
  read_law_params(c, b.circuit_type_number[i], b.element_params[i].data());
  b.ns[i] = curve.length;
  b.yq_slots[i] = &b.yqs[i];
}

// Group i hands its current (series) or voltage (otherwise) down to its children.
void hand_down(int i, const LookupBatch &b) {
  const Names &N = names();
  PyObject *c = b.objs[i].ptr();
  PyObject *op = b.ops[i].ptr();
  nb::object connection = get_attr(c, N.connection);
  const bool series = equals(connection, N.series);
  nb::object current = sequence_item(op, 1);
  if (b.own_type[i] == CURVECORE_CELL_GROUP) {
    // A cell without an area is combined with area 1.0, so it hands down its current as it is.
    nb::object area = get_attr(c, N.area);
    if (!area.is_none()) {
      current = owned(PyNumber_TrueDivide(current.ptr(), area.ptr()));
    }
  }
  nb::object voltage = series ? nb::none() : sequence_item(op, 0);
  nb::object subgroups = get_attr(c, N.subgroups);
  if (series && hand_down_coupled_series(i, c, subgroups.ptr(), current.ptr())) return;
  nb::object iter = owned(PyObject_GetIter(subgroups.ptr()));
  while (PyObject *child_ptr = PyIter_Next(iter.ptr())) {
    nb::object child = nb::steal(child_ptr);
    nb::object handed_obj = owned(PyList_New(2));
    PyObject *handed = handed_obj.ptr();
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

// A cell string's cells at its current: every cell's junction and terminal voltage, solved on
// its law, as arrays on the string (`cell_junction_voltage`, `cell_V`).
void cells_of_string(int i, const LookupBatch &b) {
  const Names &N = names();
  PyObject *c = b.objs[i].ptr();
  const double I = to_double(sequence_item(b.ops[i], 1));
  nb::object rows;
  int n = 0;
  const double *data = read_string_rows(c, Owner{i, c, -1, nullptr, false}, rows, &n);
  nb::object count = owned(PyLong_FromLong(n));
  nb::object Vj =
      owned(PyObject_CallFunctionObjArgs(numpy_empty(), count.ptr(), numpy_float64(), nullptr));
  nb::object V =
      owned(PyObject_CallFunctionObjArgs(numpy_empty(), count.ptr(), numpy_float64(), nullptr));
  Py_buffer a, v;
  if (PyObject_GetBuffer(Vj.ptr(), &a, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) raise_current();
  if (PyObject_GetBuffer(V.ptr(), &v, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    PyBuffer_Release(&a);
    raise_current();
  }
  double *out_Vj = static_cast<double *>(a.buf);
  double *out_V = static_cast<double *>(v.buf);
  if (data == nullptr) {
    std::fill(out_Vj, out_Vj + n, std::numeric_limits<double>::quiet_NaN());
    std::fill(out_V, out_V + n, std::numeric_limits<double>::quiet_NaN());
  } else {
    nb::gil_scoped_release release;
    cell_string_operating_point(data, n, I, out_Vj, out_V);
  }
  PyBuffer_Release(&a);
  PyBuffer_Release(&v);
  set_attr(c, N.cell_junction_voltage, Vj);
  set_attr(c, N.cell_V, V);
}

nb::object run_multiple_operating_points(nb::handle components, nb::handle parallel_obj) {
  const int parallel = truth(parallel_obj) ? 1 : 0;
  const Py_ssize_t n_py = length_of(components);
  if (n_py == 0) {
    return owned(PyObject_CallFunction(numpy_empty(), "iO", 0, numpy_float64()));
  }
  const int n = checked_int32(n_py, "the number of components of a batch");
  LookupBatch b(static_cast<size_t>(n));
  BufferHolder held;
  held.reserve(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) read_lookup(i, components, b, held);

  {
    nb::gil_scoped_release release;
    interp_monotonic_inc_scalar(
        b.xs.data(), b.ys.data(), b.ns.data(), b.xqs.data(), b.yq_slots.data(), n, parallel,
        reinterpret_cast<const double (*)[kParamsLen]>(b.element_params.data()),
        b.circuit_type_number.data());
  }

  for (int i = 0; i < n; ++i) {
    nb::object result = owned(PyFloat_FromDouble(b.yqs[i]));
    if (PySequence_SetItem(b.ops[i].ptr(), b.known_is_V[i] ? 1 : 0, result.ptr()) != 0)
      raise_current();
    if (b.own_type[i] >= CURVECORE_FIRST_GROUP_TYPE) hand_down(i, b);
    if (b.own_type[i] == CURVECORE_CELL_STRING) cells_of_string(i, b);
  }
  return nb::none();
}

}  // namespace

void register_operating_points(nb::module_ &m) {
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
