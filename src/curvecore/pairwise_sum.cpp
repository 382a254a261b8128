// Pairwise sums of piecewise-linear children on the union of their nodes
// (see combine_internal.h); used by the series and parallel combinations of
// groups with many children.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "combine_internal.h"

namespace curvecore {

namespace {

// f at x, where idx is the first node of f at or above x (0 .. n).
inline double pwl_value(const Pwl &f, int idx, double x) {
  if (idx < f.n && f.x[idx] == x) return f.y[idx];
  if (idx == 0) return f.y[0] + f.sL * (x - f.x[0]);
  if (idx == f.n) return f.y[f.n - 1] + f.sR * (x - f.x[f.n - 1]);
  const int i = idx - 1;
  const double s = (f.y[i + 1] - f.y[i]) / (f.x[i + 1] - f.x[i]);
  return f.y[i] + s * (x - f.x[i]);
}

// a + b on the union of their nodes (equal abscissae once); returns its length.
int add_pwl(const Pwl &a, const Pwl &b, double *cx, double *cy) {
  int i = 0, j = 0, k = 0;
  while (i < a.n || j < b.n) {
    const double x = (j == b.n || (i < a.n && a.x[i] <= b.x[j])) ? a.x[i] : b.x[j];
    cy[k] = pwl_value(a, i, x) + pwl_value(b, j, x);
    cx[k++] = x;
    if (i < a.n && a.x[i] == x) ++i;
    if (j < b.n && b.x[j] == x) ++j;
  }
  return k;
}

}  // namespace

bool pwl_from_table(const double *x, const double *y, int n, double left_slope, double right_slope,
                    Pwl &out) {
  if (x == nullptr || y == nullptr || n <= 0) return false;
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(x[k]) || !std::isfinite(y[k])) return false;
  }
  for (int k = 1; k < n; ++k) {
    if (!(x[k] > x[k - 1]) || !std::isfinite((y[k] - y[k - 1]) / (x[k] - x[k - 1]))) return false;
  }
  out = Pwl{x, y, n, 0.0, 0.0};
  if (n == 1) return true;  // a constant
  if (n == 2) {             // one line through both points and beyond
    out.sL = out.sR = (y[1] - y[0]) / (x[1] - x[0]);
    return true;
  }
  double sL = left_slope;
  double sR = right_slope;
  if (sL < 0.0) sL = (y[1] - y[0]) / (x[1] - x[0]);
  if (sR < 0.0) sR = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
  out.sL = std::isfinite(sL) ? sL : 0.0;
  out.sR = std::isfinite(sR) ? sR : 0.0;
  return true;
}

PairwiseScratch::PairwiseScratch(long long total) {
  const std::size_t room = total > 0 ? static_cast<std::size_t>(total) : 0;
  for (int g = 0; g < 2; ++g) {
    xs[g].resize(room);
    ys[g].resize(room);
  }
}

Pwl pairwise_sum(std::vector<Pwl> &level, PairwiseScratch &scratch) {
  std::vector<Pwl> next;
  next.reserve(level.size() / 2 + 1);
  int gen = 0;
  while (level.size() > 1) {
    double *dx = scratch.xs[gen].data();
    double *dy = scratch.ys[gen].data();
    int used = 0;
    next.clear();
    std::size_t p = 0;
    for (; p + 1 < level.size(); p += 2) {
      const Pwl &a = level[p];
      const Pwl &b = level[p + 1];
      const int m = add_pwl(a, b, dx + used, dy + used);
      next.push_back(Pwl{dx + used, dy + used, m, a.sL + b.sL, a.sR + b.sR});
      used += m;
    }
    if (p < level.size()) {
      // The odd one moves into this generation: the one it lives in is
      // overwritten by the next.
      const Pwl &odd = level[p];
      std::memcpy(dx + used, odd.x, sizeof(double) * odd.n);
      std::memcpy(dy + used, odd.y, sizeof(double) * odd.n);
      next.push_back(Pwl{dx + used, dy + used, odd.n, odd.sL, odd.sR});
      used += odd.n;
    }
    level.swap(next);
    gen ^= 1;
  }
  return level.front();
}

bool children_as_pwl(const GroupJob &job, bool series, std::vector<Pwl> &level, long long &total) {
  if (job.n_children < kPairwiseMinChildren) return false;
  level.clear();
  level.reserve(static_cast<std::size_t>(job.n_children));
  total = 0;
  for (int c = 0; c < job.n_children; ++c) {
    const IVView &child = job.children[c];
    if (view_points(child) == 0) continue;
    Pwl f;
    bool ok;
    if (series) {
      ok = pwl_from_table(child.I, child.V, child.length,
                          inverse_slope(child.extrapolation_dI_dV[0]),
                          inverse_slope(child.extrapolation_dI_dV[1]), f);
    } else {
      const bool from_law = child.type_number == CURVECORE_FORWARD_DIODE ||
                            child.type_number == CURVECORE_REVERSE_DIODE ||
                            child.type_number == CURVECORE_INTRINSIC_SI_DIODE;
      ok = !from_law && pwl_from_table(child.V, child.I, child.length, child.extrapolation_dI_dV[0],
                                       child.extrapolation_dI_dV[1], f);
    }
    if (!ok) return false;
    level.push_back(f);
    total += f.n;
  }
  return static_cast<int>(level.size()) >= kPairwiseMinChildren && total <= job.capacity;
}

}  // namespace curvecore
