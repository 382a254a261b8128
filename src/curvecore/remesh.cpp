// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void remesh_IV(double, double, double, int, int, int, double *, double *, int *, double, double, double *, double *, int *) {}
}
