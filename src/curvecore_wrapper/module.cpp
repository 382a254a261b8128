// Orrelum.curvecore: registers the Python-facing layer of the kernel. The order
// is the import sequence: settings and kernel globals first, then the batch
// functions; any failure fails the import.
#include "wrapper.h"

NB_MODULE(curvecore, m) {
  m.doc() = "Orrelum's curve kernel and its Python-facing layer.";
  curvecore_wrapper::init_settings(m);
  curvecore_wrapper::register_run_jobs(m);
  curvecore_wrapper::register_operating_points(m);
}
