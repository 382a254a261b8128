// STUB: to be implemented.
#include "curvecore.h"
#include "internal.h"

extern "C" {
CURVECORE_API void merge_children_kway_ptr(const IVView *, int, int, double *, int &out_len, int) { out_len = 0; }
}
