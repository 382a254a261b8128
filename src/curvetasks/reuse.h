// Reuse of identical jobs within one batch of an IV pass (reuse.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "pyutil.h"

namespace curvetasks {

struct ReusePlan {
  nb::object representatives;       // the list handed to the kernel
  std::vector<Py_ssize_t> rep_of;  // per batch entry: the batch index of its representative
};

// The module's REUSE_IDENTICAL setting, and the kernel call being the bindings' own.
bool reuse_enabled();

// Classes of identical jobs of `batch` (a list). False when no two jobs are alike (or a key
// could not be read): the batch then goes to the kernel as it is.
bool plan_reuse(nb::handle batch, ReusePlan &plan);

// After the kernel computed the representatives: every other member receives its class's
// curve arrays (the same objects) and copies of the metadata lists.
void share_results(nb::handle batch, const ReusePlan &plan);

}  // namespace curvetasks
