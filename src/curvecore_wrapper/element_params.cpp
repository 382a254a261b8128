// Element parameters by type code (see element_params.h): one table of fields
// per element, in the order they are read, with each field's slot in the job
// row and in the view row.
#include "element_params.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace curvecore_wrapper {

namespace {

// Where a parameter's value comes from.
enum class Source : unsigned char {
  kAttribute,  // a real attribute of the element
  kIsNType,    // base_type == "n": 1.0, else 0.0 (p-type)
  kMaxI,       // the grid's reference current (builder only)
  kOne,        // 1.0, the ideality that the grid of an intrinsic diode is laid with (builder only)
};

struct Field {
  Source source;
  PyObject *Names::*name;  // kAttribute: the attribute
  int job_slot;            // slot in the job row
  int view_slot;           // slot in the view row; -1: not in it
};

constexpr Field kCurrentSource[] = {{Source::kAttribute, &Names::IL, 0, -1}};
constexpr Field kResistor[] = {{Source::kAttribute, &Names::cond, 0, -1}};
constexpr Field kDiode[] = {
    {Source::kAttribute, &Names::I0, 0, 0}, {Source::kAttribute, &Names::n, 1, 1},
    {Source::kAttribute, &Names::VT, 2, 2}, {Source::kAttribute, &Names::V_shift, 3, 3},
    {Source::kMaxI, nullptr, 4, -1},
};
constexpr Field kIntrinsicSiDiode[] = {
    {Source::kIsNType, &Names::base_type, 6, 4},
    {Source::kOne, nullptr, 1, -1},
    {Source::kAttribute, &Names::base_doping, 0, 0},
    {Source::kAttribute, &Names::VT, 2, 1},
    {Source::kAttribute, &Names::base_thickness, 3, 2},
    {Source::kMaxI, nullptr, 4, -1},
    {Source::kAttribute, &Names::ni, 5, 3},
};

// The fields of one element type, in reading order.
struct Fields {
  const Field *first = nullptr;
  const Field *last = nullptr;
  const Field *begin() const { return first; }
  const Field *end() const { return last; }
};

template <size_t N>
Fields fields(const Field (&table)[N]) {
  return Fields{table, table + N};
}

Fields fields_of(int type) {
  switch (type) {
    case CURVECORE_CURRENT_SOURCE:
      return fields(kCurrentSource);
    case CURVECORE_RESISTOR:
      return fields(kResistor);
    case CURVECORE_FORWARD_DIODE:
    case CURVECORE_REVERSE_DIODE:
      return fields(kDiode);
    case CURVECORE_INTRINSIC_SI_DIODE:
      return fields(kIntrinsicSiDiode);
    default:
      return Fields{};
  }
}

enum class Use { kBuilder, kLaw, kView };

// base_type == "n". For the builder an element without the attribute is p-type;
// the other uses require it.
double is_n_type(PyObject *element, bool optional) {
  const Names &N = names();
  if (!optional) return equals(get_attr(element, N.base_type), N.str_n) ? 1.0 : 0.0;
  PyObject *bt = PyObject_GetAttr(element, N.base_type);
  if (bt == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return 0.0;
  }
  nb::object base_type = nb::steal(bt);
  return equals(base_type, N.str_n) ? 1.0 : 0.0;
}

// Reads the fields of `type` for `use` into `out`; for the builder, false at the
// first value that is not finite.
bool read_fields(PyObject *element, int type, Use use, double max_I, double *out) {
  const Names &N = names();
  const bool builder = use == Use::kBuilder;
  for (const Field &f : fields_of(type)) {
    const int slot = use == Use::kView ? f.view_slot : f.job_slot;
    if (slot < 0) continue;
    double value = 0.0;
    switch (f.source) {
      case Source::kAttribute:
        value = to_double(get_attr(element, N.*f.name));
        break;
      case Source::kIsNType:
        value = is_n_type(element, builder);
        break;
      case Source::kMaxI:
        if (!builder) continue;
        value = max_I;
        break;
      case Source::kOne:
        if (!builder) continue;
        value = 1.0;
        break;
    }
    if (builder && !std::isfinite(value)) return false;
    out[slot] = value;
  }
  return true;
}

}  // namespace

double read_max_I(PyObject *element) {
  nb::object m = get_attr(element, names().max_I);
  return m.is_none() ? kReferenceMaxI : to_double(m);
}

bool read_builder_params(PyObject *element, int type, double max_I, double *row) {
  return read_fields(element, type, Use::kBuilder, max_I, row);
}

void read_law_params(PyObject *element, int type, double *row) {
  if (has_current_law(type)) read_fields(element, type, Use::kLaw, 0.0, row);
}

void read_view_params(PyObject *child, int type, double *view_row) {
  if (has_current_law(type)) read_fields(child, type, Use::kView, 0.0, view_row);
}

bool read_cell_block(PyObject *element, const Owner &owner, double *block) {
  nb::object b = get_attr(element, names().cell_block);
  constexpr Py_ssize_t kBytes = CURVECORE_CELL_PARAMS_LEN * static_cast<Py_ssize_t>(sizeof(double));
  if (!PyBytes_Check(b.ptr()) || PyBytes_GET_SIZE(b.ptr()) != kBytes) {
    const std::string who = owner.describe();
    raise(PyExc_TypeError, "%s: _cell_block must be bytes of %d float64 values", who.c_str(),
          CURVECORE_CELL_PARAMS_LEN);
  }
  std::memcpy(block, PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(kBytes));
  for (int k = 0; k < CURVECORE_CELL_PARAMS_LEN; ++k) {
    if (!std::isfinite(block[k])) return false;
  }
  return true;
}

namespace {

// The data of a C-contiguous float64 array of `count` values (any shape), or null. The export
// is released at once: `keep` holds the array, whose data NumPy neither moves nor frees while
// it is referenced.
const double *float64_data(nb::object &keep, Py_buffer &view) {
  PyObject *o = keep.ptr();
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  const bool ok = view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
                  view.format != nullptr && std::strcmp(view.format, "d") == 0;
  const double *data = ok ? static_cast<const double *>(view.buf) : nullptr;
  return data;
}

}  // namespace

const double *read_string_rows(PyObject *string, const Owner &owner, nb::object &rows, int *n) {
  rows = get_attr(string, names().cell_rows);
  Py_buffer view;
  const double *data = float64_data(rows, view);
  const bool shaped = data != nullptr && view.ndim == 2 && view.shape[0] >= 1 &&
                      view.shape[0] <= INT_MAX && view.shape[1] == CURVECORE_CELL_STRING_ROW_LEN;
  const Py_ssize_t count = shaped ? view.shape[0] : 0;
  if (data != nullptr) PyBuffer_Release(&view);
  if (!shaped) {
    const std::string who = owner.describe();
    raise(PyExc_TypeError,
          "%s: _cell_rows must be a C-contiguous float64 array of shape (cells, %d)", who.c_str(),
          CURVECORE_CELL_STRING_ROW_LEN);
  }
  *n = static_cast<int>(count);
  for (Py_ssize_t k = 0; k < count * CURVECORE_CELL_STRING_ROW_LEN; ++k) {
    if (!std::isfinite(data[k])) return nullptr;
  }
  return data;
}

const double *read_string_junctions(PyObject *string, PyObject *name, int n, nb::object &keep) {
  keep = get_attr(string, name);
  if (keep.is_none()) return nullptr;
  Py_buffer view;
  const double *data = float64_data(keep, view);
  if (data == nullptr) return nullptr;
  const bool fits =
      view.len == static_cast<Py_ssize_t>(n) * static_cast<Py_ssize_t>(sizeof(double));
  PyBuffer_Release(&view);
  return fits ? data : nullptr;
}

}  // namespace curvecore_wrapper
