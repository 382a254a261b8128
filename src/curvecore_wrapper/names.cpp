// The names this module looks up, interned once.
#include "wrapper.h"

namespace curvecore_wrapper {

namespace {

using pyshared::intern;

// Fills a Names with interned strings, first the component names shared through pyshared and then
// this module's own attribute and setting names.
Names make_names() {
  Names n;
  pyshared::intern_component_names(n);
  n.max_I = intern("max_I");
  n.IL = intern("IL");
  n.cond = intern("cond");
  n.I0 = intern("I0");
  n.n = intern("n");
  n.VT = intern("VT");
  n.V_shift = intern("V_shift");
  n.base_doping = intern("base_doping");
  n.base_thickness = intern("base_thickness");
  n.ni = intern("ni");
  n.base_type = intern("base_type");
  n.cell_block = intern("_cell_block");
  n.cell_rows = intern("_cell_rows");
  n.cell_junction_voltage = intern("cell_junction_voltage");
  n.cell_V = intern("cell_V");
  // `_refined_junctions` holds the junction voltages a refinement resampled a cell string around,
  // or None, for the bounding passes to read again.
  n.refined_junctions = intern("_refined_junctions");
  n.num_circuit_elements = intern("num_circuit_elements");
  n.photon_coupling_diodes = intern("photon_coupling_diodes");
  n.extrapolation_allowed = intern("extrapolation_allowed");
  n.extrapolation_dI_dV = intern("extrapolation_dI_dV");
  n.has_I_domain_limit = intern("has_I_domain_limit");
  n.normalized_operating_point = intern("normalized_operating_point");
  n.REFINE_V_HALF_WIDTH = intern("REFINE_V_HALF_WIDTH");
  n.MAX_TOLERABLE_RADIANS_CHANGE = intern("MAX_TOLERABLE_RADIANS_CHANGE");
  n.REFINEMENT_POINTS_DENSITY = intern("REFINEMENT_POINTS_DENSITY");
  // A group's `connection` is compared with this value, and any other value makes a series job.
  n.str_parallel = intern("parallel");
  n.str_n = intern("n");
  return n;
}

}  // namespace

const Names &names() {
  // A function-local static is built on the first call only; later calls return the same Names.
  static const Names n = make_names();
  return n;
}

}  // namespace curvecore_wrapper
