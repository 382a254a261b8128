// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void build_current_source_iv(const double *, double *, double *, int *out_len) { *out_len = 0; }
CURVECORE_API void build_resistor_iv(const double *, double *, double *, int *out_len) { *out_len = 0; }
CURVECORE_API void build_diode_iv(const double *, int, double *, double *, int *out_len, bool) { *out_len = 0; }
CURVECORE_API int get_V_range(const double *, int, bool, bool, double *, double *, double *, double *) { return 0; }
}
