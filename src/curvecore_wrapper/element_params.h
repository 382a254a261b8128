// Element parameters by type code: which attribute of an element the kernel
// reads, and where (curvecore.h). One table (element_params.cpp) serves the three
// places that read them:
//   builder  the job row of 8 that an element's curve builder reads (IV pass);
//   law      the same row for the diode laws of the operating-point lookup;
//   view     the view row of a diode child, whose current a group evaluates
//            exactly while combining.
// A cell element carries its whole law in one block instead (read_cell_block).
#ifndef ORRELUM_ELEMENT_PARAMS_H
#define ORRELUM_ELEMENT_PARAMS_H

#include "wrapper.h"

namespace curvecore_wrapper {

// Values in a job's parameter row (IVJobDesc::circuit_element_parameters).
constexpr int kParamsLen = 8;

// The type code that makes the operating-point lookup interpolate a curve's
// table instead of evaluating a law.
constexpr int kTableLookup = CURVECORE_HOST_COMPUTED;

// Diodes and intrinsic-silicon diodes: built on a voltage grid sized by max_I.
inline bool is_grid_element(int type) {
  return type == CURVECORE_FORWARD_DIODE || type == CURVECORE_REVERSE_DIODE ||
         type == CURVECORE_INTRINSIC_SI_DIODE;
}

// The elements whose current the kernel evaluates from their law at any voltage.
inline bool has_current_law(int type) {
  return is_grid_element(type);
}

// The builders' reference current (A) for a grid element that gives no max_I.
constexpr double kReferenceMaxI = 0.2;

// A grid element's max_I: kReferenceMaxI when it is None.
double read_max_I(PyObject *element);

// The builder's row of an element of type 0 to 4 (`max_I` from read_max_I for a
// grid element). Values are read in table order and stored only when finite:
// false at the first that is not, with the rest unread. An intrinsic-silicon
// diode without `base_type` is p-type.
bool read_builder_params(PyObject *element, int type, double max_I, double *row);

// The law's row of a diode (has_current_law), in the builder's layout without the
// grid's entries; `base_type` is required.
void read_law_params(PyObject *element, int type, double *row);

// The view row of a diode child (has_current_law); `base_type` is required.
void read_view_params(PyObject *child, int type, double *view_row);

// A cell element's parameter block, read from its `_cell_block`: CURVECORE_CELL_PARAMS_LEN
// native doubles in a bytes object (TypeError naming `owner` otherwise). False when a value
// is not finite.
bool read_cell_block(PyObject *element, const Owner &owner, double *block);

// A cell string's rows, its `_cell_rows`: a C-contiguous float64 array of n rows of
// CURVECORE_CELL_STRING_ROW_LEN (TypeError naming `owner` otherwise). Returns the data, which
// `rows` keeps alive, and the number of cells in *n; null when a value is not finite.
const double *read_string_rows(PyObject *string, const Owner &owner, nb::object &rows, int *n);

// A cell string's junction voltages at its operating point (`cell_junction_voltage`, n
// float64 values), kept alive by `keep`; null when the string has none of that length.
// `name`: `cell_junction_voltage` (a refinement) or `_refined_junctions` (the bounding passes).
const double *read_string_junctions(PyObject *string, PyObject *name, int n, nb::object &keep);

}  // namespace curvecore_wrapper

#endif  // ORRELUM_ELEMENT_PARAMS_H
