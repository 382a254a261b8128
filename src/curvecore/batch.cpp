// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API bool combine_curvetasks_batch(int, IVJobDesc *, int, int, int, int, double, double, int, int, int) { return false; }
}
