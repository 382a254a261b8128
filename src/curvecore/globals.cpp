// The kernel's only process-wide state: the elementary charge and the
// bandgap-narrowing table, both inputs of the intrinsic-silicon law. Written by
// the bindings at import, read by every job afterwards.
#include <unistd.h>

#include <atomic>
#include <vector>

#include "curvecore.h"
#include "internal.h"

namespace {
// The process that started the kernel's thread team. A child forked after
// that inherits an OpenMP runtime whose threads did not come along (GNU's
// then waits for them for ever at its first team), so the child's batches run
// on its calling thread. A process that never started a team passes none on.
std::atomic<long> g_team_process{0};

double g_q = 0.0;             // 0 until set: every intrinsic-silicon current is then 0
std::vector<double> g_bgn_x;  // excess carrier density, cm^-3, ascending
std::vector<double> g_bgn_y;  // bandgap narrowing, V
}  // namespace

namespace curvecore {
double global_q() {
  return g_q;
}
const std::vector<double> &bandgap_table_x() {
  return g_bgn_x;
}
const std::vector<double> &bandgap_table_y() {
  return g_bgn_y;
}
bool thread_team_available() {
  if (!has_thread_team) return false;
  const long me = static_cast<long>(getpid());
  long owner = g_team_process.load(std::memory_order_relaxed);
  if (owner == 0 && g_team_process.compare_exchange_strong(owner, me)) return true;
  return owner == me;  // the failed exchange left the owner in `owner`
}
}  // namespace curvecore

extern "C" {

CURVECORE_API void curvecore_set_q(double q_value) {
  g_q = q_value;
}

CURVECORE_API void curvecore_set_bandgap_table(const double *x, const double *y, int n) {
  if (x == nullptr || y == nullptr || n <= 0) return;
  // Copy into fresh vectors first so a failed allocation leaves the old table intact.
  std::vector<double> new_x(x, x + n);
  std::vector<double> new_y(y, y + n);
  g_bgn_x.swap(new_x);
  g_bgn_y.swap(new_y);
}

CURVECORE_API int curvecore_has_openmp(void) {
  return curvecore::has_thread_team ? 1 : 0;
}

}  // extern "C"
