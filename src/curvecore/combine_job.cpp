// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void combine_iv_job(int, int, int, const IVView *, const IVView *, const IVView *, int, int, double, int, const double *, double *, double *, int *out_len, bool *, double *, bool *, int, int, double, double, double, int, int, int, double, double *, double *, double *, double *, double *, double *, double *, double *) { *out_len = 0; }
}
