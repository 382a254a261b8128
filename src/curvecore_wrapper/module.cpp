// Orrelum.curvecore: registers the Python-facing layer of the kernel.
#include <nanobind/nanobind.h>

NB_MODULE(curvecore, m) { m.doc() = "Orrelum's curve kernel and its Python-facing layer."; }
