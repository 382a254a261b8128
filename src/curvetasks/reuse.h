// Reuse of identical jobs within one IV pass (reuse.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support.h"

namespace curvetasks {

// The curves a pass computed: first array -> the second array and the component type.
struct ProducedCurve {
  PyObject *I;
  int64_t type;
};
using ProducedCurves = std::unordered_map<PyObject *, ProducedCurve>;

// The module's REUSE_IDENTICAL setting, and the kernel call being the bindings' own.
bool reuse_enabled();

// The classes of identical jobs met during one pass. Jobs alike to one computed in an earlier
// batch of the pass take its results; of the others, one per class goes to the kernel.
class PassReuse {
 public:
  // `refine`: the pass is a refinement (the operating points enter the keys).
  explicit PassReuse(bool refine) : refine_(refine) {}
  // The list to hand to the kernel for `batch` (the batch itself when every job is its own
  // class, or when a key could not be read: the bindings then report the fault).
  nb::object plan(nb::handle batch);
  // After the kernel computed the planned list: the other members receive their class's curve
  // arrays (the same objects) and copies of its metadata lists.
  void share(nb::handle batch);

 private:
  std::unordered_map<std::string, nb::object> done_;  // key -> component computed this pass
  std::vector<nb::object> keep_;  // arrays named by identity in keys, held for the pass
  ProducedCurves produced_;       // the representatives' curves of this pass
  bool refine_;
  bool planned_ = false;
  std::vector<Py_ssize_t> rep_of_;   // per batch entry: its representative's index, -1 earlier
  std::vector<nb::object> earlier_;  // per batch entry: the representative of an earlier batch
  std::vector<std::string> keys_;    // per representative of this batch: its key
  std::vector<int64_t> types_;       // per representative of this batch: its type
};

}  // namespace curvetasks
