// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void interp_monotonic_inc_scalar(const double **, const double **, const int *, const double *, double **, int, int, const double (*)[8], const int *) {}
}
