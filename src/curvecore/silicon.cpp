// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void calc_intrinsic_Si_I(const double *, int, double, double, double, int, double, double, double *, bool, double *, double *, double *) {}
CURVECORE_API void build_Si_intrinsic_diode_iv(const double *, int, double *, double *, int *out_len, double *, double *, double *) { *out_len = 0; }
}
