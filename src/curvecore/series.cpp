// Series combination: the children carry one current and their voltages add.
//
// The group's curve lives on a common current grid (out_I): the union of the
// children's current samples, clipped to the range every child can carry.
// Each child's curve, read as V(I), is interpolated at every grid current and
// the voltages are summed into out_V.
//
// Photon coupling: light emitted by child i+1 adds a current in child i that
// depends on child i+1's voltage. Walking the children from last to first,
// child i is evaluated at the grid current shifted by the coupled current of
// child i+1 at its own voltage. The shifted currents land between grid points,
// so a second pass reruns the combination on the grid enlarged by the grid
// currents shifted the other way. The enlarged grid holds the first-pass grid
// plus one shifted copy per coupled child; the caller's capacity covers that
// (one grid's worth per photon-coupled child), and the copies are cut short
// should a caller's capacity fall below it.
//
// Where the coupled current changes fast with the group's current (a strongly
// emitting top junction driving a shunt-limited bottom one, whose voltage then
// swings by volts for a small change of current), the shifted evaluation bends
// the group's curve between grid currents, and a straight line between them
// misses the curve. Such stretches are halved, each new point evaluated like
// the grid's, until every midpoint lies within kBendTolerance of the line (or
// the room the shifted copies left in the capacity, or the rounds, run out).
// A curve that the line already follows, every uncoupled one and the weakly
// coupled ones, keeps its grid bit for bit.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "combine_internal.h"
#include "curvecore.h"
#include "internal.h"

namespace curvecore {

namespace {

// Conductances in series: 1/g = 1/g_a + 1/g_b. The first child sets the
// slope; after that a zero conductance anywhere in the chain keeps the chain's
// extension flat (1/0 is infinite, so the fold gives exactly 0): a reverse-biased
// diode in series with a resistor carries no current, however small the resistor.
void fold_series_slope(double &group_slope, double child_slope, bool first) {
  if (first) {
    group_slope = child_slope;
  } else {
    group_slope = 1.0 / (1.0 / group_slope + 1.0 / child_slope);
  }
}

// Limits and metadata from the children. Returns false when no current range
// is common to all children.
bool child_limits(const GroupJob &job, double first_grid, double last_grid, bool fold_slopes,
                  CurveMeta &meta, double &left_limit, double &right_limit) {
  left_limit = first_grid - 1.0;
  right_limit = last_grid + 1.0;
  bool first_slope = true;
  for (int c = 0; c < job.n_children; ++c) {
    const IVView &child = job.children[c];
    const int n = view_points(child);
    if (n == 0) continue;  // contributes nothing, like in the voltage sum
    const double first = child.I[0];
    const double last = child.I[n - 1];
    if (!child.right_extrapolation_allowed) {
      right_limit = std::min(right_limit, last);
      meta.extrapolation_allowed[1] = false;
    }
    if (fold_slopes) {
      fold_series_slope(meta.extrapolation_dI_dV[1], child.extrapolation_dI_dV[1], first_slope);
    }
    if (!child.left_extrapolation_allowed) {
      left_limit = std::max(left_limit, first);
      meta.extrapolation_allowed[0] = false;
    }
    if (fold_slopes) {
      fold_series_slope(meta.extrapolation_dI_dV[0], child.extrapolation_dI_dV[0], first_slope);
    }
    first_slope = false;
    if (child.has_upper_I_domain_limit) {
      right_limit = std::min(right_limit, last);
      meta.has_I_domain_limit[1] = true;
    }
    if (child.has_lower_I_domain_limit) {
      left_limit = std::max(left_limit, first);
      meta.has_I_domain_limit[0] = true;
    }
  }
  return left_limit < right_limit;
}

// Limits and metadata from the children, then clipping and removal of
// repeated currents. Returns the new grid length, or kEndedEarly when no
// current range is common to all children.
int clip_to_children(const GroupJob &job, int vs_len, bool fold_slopes, CurveMeta &meta) {
  double *grid = job.out_I;
  double left_limit = 0.0, right_limit = 0.0;
  if (!child_limits(job, grid[0], grid[vs_len - 1], fold_slopes, meta, left_limit, right_limit)) {
    return kEndedEarly;
  }
  vs_len = clip_grid(grid, vs_len, left_limit, right_limit);
  return static_cast<int>(std::unique(grid, grid + vs_len) - grid);
}

// Many children on straight lines: the pairwise sum (pairwise_sum.cpp) into
// out_I/out_V, clipped like the child-by-child sum. Returns the grid length,
// kEndedEarly when the children share no current range, or kNotPairwise when
// the children do not qualify (nothing written then, metadata untouched).

int pairwise_series(const GroupJob &job, CurveMeta &meta) {
  std::vector<Pwl> level;
  long long total = 0;
  if (!children_as_pwl(job, true, level, total)) return kNotPairwise;
  PairwiseScratch scratch(total);
  const Pwl sum = pairwise_sum(level, scratch);
  double left_limit = 0.0, right_limit = 0.0;
  if (!child_limits(job, sum.x[0], sum.x[sum.n - 1], true, meta, left_limit, right_limit)) {
    return kEndedEarly;
  }
  int vs_len = 0;
  for (int k = 0; k < sum.n; ++k) {
    if (sum.x[k] >= left_limit && sum.x[k] <= right_limit) {
      job.out_I[vs_len] = sum.x[k];
      job.out_V[vs_len] = sum.y[k];
      ++vs_len;
    }
  }
  return vs_len;
}

// Child's voltage V(I) at the currents xq.
void child_voltage(const GroupJob &job, const IVView &child, const double *xq, int m, double *V,
                   bool additive) {
  interp_monotonic_inc(child.I, child.V, child.length, xq, m, V, additive, job.interp_method,
                       inverse_slope(child.extrapolation_dI_dV[0]),
                       inverse_slope(child.extrapolation_dI_dV[1]));
}

// Largest distance (V) of a coupled group's curve from the straight line between
// two grid points that the bend-following pass leaves, and its rounds of halving.
constexpr double kBendTolerance = 1e-4;
constexpr int kMaxBendRounds = 16;

// Sums the children's voltages at the vs_len currents `grid` into out_V. With
// photon coupling and `collect`, appends the oppositely shifted grid currents
// to extra_Is as long as extra_len stays within extra_room.
void sum_voltages_at(const GroupJob &job, const double *grid, double *out_V, int vs_len,
                     bool collect, int extra_room, int &extra_len) {
  std::fill(out_V, out_V + vs_len, 0.0);
  if (vs_len == 0) return;

  if (!job.has_photon_coupling) {
    for (int c = 0; c < job.n_children; ++c) {
      const IVView &child = job.children[c];
      if (view_points(child) == 0) continue;
      child_voltage(job, child, grid, vs_len, out_V, true);
    }
    return;
  }

  // this_V carries child i+1's voltage at each grid point down to child i.
  double *this_V = job.this_V;
  double *added_I = job.added_I;
  double *xq = job.xq;
  for (int c = job.n_children - 1; c >= 0; --c) {
    const IVView &child = job.children[c];
    if (view_points(child) == 0) continue;
    const IVView *emitter = nullptr;
    if (c < job.n_children - 1 && job.children_pc != nullptr &&
        view_points(job.children_pc[c + 1]) > 0 && view_points(job.children[c + 1]) > 0) {
      emitter = &job.children_pc[c + 1];
    }
    if (emitter != nullptr) {
      // Coupled current at child i+1's voltage, straight-line beyond the table.
      interp_monotonic_inc(emitter->V, emitter->I, emitter->length, this_V, vs_len, added_I, false,
                           CURVECORE_INTERP_LINEAR, -1.0, -1.0);
      const double scale = emitter->scale;
      for (int j = 0; j < vs_len; ++j) {
        added_I[j] *= -scale;
        xq[j] = grid[j] - added_I[j];
      }
      child_voltage(job, child, xq, vs_len, this_V, false);
      if (collect) {
        const int take = std::max(0, std::min(vs_len, extra_room - extra_len));
        double *dst = job.extra_Is + extra_len;
        for (int j = 0; j < take; ++j) dst[j] = grid[j] + added_I[j];
        extra_len += take;
      }
    } else {
      child_voltage(job, child, grid, vs_len, this_V, false);
    }
    for (int j = 0; j < vs_len; ++j) out_V[j] += this_V[j];
  }
}

// The children's voltages summed on the group's own grid (out_I into out_V).
void sum_voltages(const GroupJob &job, int vs_len, bool collect, int extra_room, int &extra_len) {
  sum_voltages_at(job, job.out_I, job.out_V, vs_len, collect, extra_room, extra_len);
}

// The intervals of the grid that hold a midpoint strictly inside, in order.
template <typename Visit>
void for_each_midpoint(const double *I, int vs_len, Visit visit) {
  for (int k = 0; k + 1 < vs_len; ++k) {
    const double mid = 0.5 * (I[k] + I[k + 1]);
    if (mid > I[k] && mid < I[k + 1]) visit(k, mid);
  }
}

// Halves the stretches of a coupled group's curve that bend away from the
// straight line between grid points (see the top of the file). Works in
// new_points (midpoint currents) and extra_Is (their voltages), and writes
// nothing where the curve is straight. Returns the new grid length.
int follow_coupled_bends(const GroupJob &job, int vs_len, int capacity) {
  double *I = job.out_I;
  double *V = job.out_V;
  double *mid_I = job.new_points;
  double *mid_V = job.extra_Is;
  if (mid_I == nullptr) return vs_len;  // a caller without the scratch keeps the second pass
  int unused = 0;
  for (int round = 0; round < kMaxBendRounds && vs_len < capacity; ++round) {
    int m = 0;
    for_each_midpoint(I, vs_len, [&](int, double mid) { mid_I[m++] = mid; });
    if (m == 0) break;
    sum_voltages_at(job, mid_I, mid_V, m, false, 0, unused);
    // Keep, in order and at the front, the midpoints off the line.
    const int room = capacity - vs_len;
    int f = 0, j = 0;
    for_each_midpoint(I, vs_len, [&](int k, double) {
      const double off = mid_V[j] - 0.5 * (V[k] + V[k + 1]);
      if (std::fabs(off) > kBendTolerance && f < room) {
        mid_I[f] = mid_I[j];
        mid_V[f] = mid_V[j];
        ++f;
      }
      ++j;
    });
    if (f == 0) break;
    // Merge from the back: the midpoints lie strictly between grid points.
    int a = vs_len - 1, b = f - 1, w = vs_len + f - 1;
    while (b >= 0) {
      if (a >= 0 && I[a] > mid_I[b]) {
        I[w] = I[a];
        V[w] = V[a];
        --a;
      } else {
        I[w] = mid_I[b];
        V[w] = mid_V[b];
        --b;
      }
      --w;
    }
    vs_len += f;
  }
  return vs_len;
}

}  // namespace

int combine_series(const GroupJob &job, CurveMeta &meta) {
  double *grid = job.out_I;
  const int capacity = std::max(job.capacity, 0);
  const bool existing_grid = job.use_existing_grid == 1;
  const bool coupled = job.has_photon_coupling != 0;
  if (coupled && (job.this_V == nullptr || job.added_I == nullptr || job.xq == nullptr ||
                  (!existing_grid && job.extra_Is == nullptr))) {
    return kEndedEarly;  // the coupled evaluation has nowhere to work
  }

  if (!existing_grid && !coupled && job.interp_method == CURVECORE_INTERP_LINEAR &&
      job.n_children >= kPairwiseMinChildren) {
    const int len = pairwise_series(job, meta);
    if (len != kNotPairwise) return len;
  }

  int vs_len = 0;
  if (existing_grid) {
    // The stored curve carries the group's area; the sum below is per unit area.
    const IVView *own = job.this_IV;
    if (own != nullptr && own->I != nullptr && own->length > 0) {
      vs_len = std::min(own->length, capacity);
      std::memcpy(grid, own->I, sizeof(double) * vs_len);
      if (job.area != 1.0) {
        for (int j = 0; j < vs_len; ++j) grid[j] /= job.area;
      }
    }
  } else {
    if (grid_prefers_merge(job.n_children, job.children_Vs_size) ||
        job.children_Vs_size > capacity) {
      vs_len = merge_children(job.children, job.n_children, true, capacity, grid);
    } else {
      vs_len = concatenate_children(job.children, job.n_children, true, grid);
      sort_grid(grid, vs_len);
    }
    if (vs_len == 0) return 0;
    vs_len = clip_to_children(job, vs_len, true, meta);
    if (vs_len == kEndedEarly) return kEndedEarly;
  }

  int extra_len = 0;
  sum_voltages(job, vs_len, coupled && !existing_grid, capacity - vs_len, extra_len);
  if (!coupled || existing_grid || extra_len == 0) return vs_len;

  // Second pass on the first-pass grid joined by the collected currents.
  std::memcpy(grid + vs_len, job.extra_Is, sizeof(double) * extra_len);
  vs_len += extra_len;
  sort_grid(grid, vs_len);
  vs_len = clip_to_children(job, vs_len, false, meta);
  if (vs_len == kEndedEarly) return kEndedEarly;
  sum_voltages(job, vs_len, false, 0, extra_len);
  return follow_coupled_bends(job, vs_len, capacity);
}

}  // namespace curvecore
