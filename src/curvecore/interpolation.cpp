// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void interp_monotonic_inc(const double *, const double *, int, const double *, int, double *, bool, int, double, double) {}
}
