// Orrelum.curvetasks: the job scheduler.
#include <nanobind/nanobind.h>

NB_MODULE(curvetasks, m) { m.doc() = "Orrelum's job scheduler (IV_Job_Heap)."; }
