// Thinning of a combined curve to its point budget.
//
// Combining children takes the union of their grids, so a group's curve would
// grow at every level of the hierarchy. remesh_IV keeps a subset of the
// existing points, spread evenly along the curve's accumulated change of
// direction: a straight stretch needs only its ends, a bend (the knee near the
// maximum power point, a breakdown corner) keeps many points. Directions are
// measured on axes normalised by the last voltage and by the smaller end
// current, so that the voltage and current scales weigh alike.
//
// Points are only dropped, never moved or made, so the curve stays monotone
// and its end-point metadata (extrapolation slopes, domain limits) stays valid:
// the first and last points always survive. The points nearest to short
// circuit and to 5 % of each end voltage are kept too, since the operating
// point search and the fill factor are read there. In refine mode 1 a second
// accumulation that only counts turns inside a window around the operating
// point adds about refinement_points more points there.
#include <cmath>
#include <limits>

#include "curvecore.h"
#include "internal.h"

namespace {

// A direction that has not been seen yet; any real unit vector has |x| <= 1.
constexpr double kNoDirection = 2.0;
// Segments shorter than this (in normalised units) have no usable direction,
// e.g. the repeated voltage of a diode grid.
constexpr double kMinSegmentLength = 1e-8;
// Starting distance of the nearest-point searches.
constexpr double kFarAway = 1e6;

inline bool is_finite_component(double x) {
  return std::fabs(x) <= std::numeric_limits<double>::max();
}

}  // namespace

extern "C" {

CURVECORE_API void remesh_IV(double op_pt_V, double bottom_up_op_pt_V, double normalized_op_pt_V,
                             int refine_mode, int max_num_points, int refinement_points,
                             double *out_V, double *out_I, int *out_len, double refine_V_half_width,
                             double max_tolerable_radians_change, double *accum_abs_dir_change,
                             double *accum_abs_dir_change_near_mpp, int *idx) {
  if (out_V == nullptr || out_I == nullptr || out_len == nullptr) return;
  if (*out_len <= max_num_points) return;
  // Two points are both end points: nothing can go. A single point would make
  // the total turn below read before the scratch array.
  if (*out_len < 3) return;
  if (accum_abs_dir_change == nullptr || idx == nullptr) return;
  const bool window = (refine_mode == 1);
  if (window && accum_abs_dir_change_near_mpp == nullptr) return;
  // Other non-zero modes keep the near-window accumulation flat; it is never read.
  double *near_mpp = (refine_mode != 0) ? accum_abs_dir_change_near_mpp : nullptr;

  double op_left_V = 0.0, op_right_V = 0.0;
  if (window) {
    const double w = normalized_op_pt_V * refine_V_half_width;
    op_left_V = std::fmin(op_pt_V, bottom_up_op_pt_V) - w;
    op_right_V = std::fmax(op_pt_V, bottom_up_op_pt_V) + w;
  }

  const double *V = out_V;
  const double *I = out_I;
  const int n = *out_len - 1;
  // The last voltage itself, not the span: curves reach from reverse bias to
  // beyond open circuit and the right end sets the scale of interest.
  const double V_range = V[n];
  const double left_V = 0.05 * V[0];
  const double right_V = 0.05 * V[n];
  const double I_range = std::fmin(std::fabs(I[0]), std::fabs(I[n]));

  accum_abs_dir_change[0] = 0.0;
  if (near_mpp != nullptr) near_mpp[0] = 0.0;

  int idx_V_closest_to_SC = 0, idx_V_closest_to_SC_left = 0, idx_V_closest_to_SC_right = 0;
  double best_SC = kFarAway, best_SC_left = kFarAway, best_SC_right = kFarAway;
  double last_x = kNoDirection, last_y = kNoDirection;

  for (int i = 0; i < n; ++i) {
    const double Vi = V[i];
    const double d_SC = std::fabs(Vi);
    if (d_SC < best_SC) {
      best_SC = d_SC;
      idx_V_closest_to_SC = i;
    }
    const double d_left = std::fabs(Vi - left_V);
    if (d_left < best_SC_left) {
      best_SC_left = d_left;
      idx_V_closest_to_SC_left = i;
    }
    const double d_right = std::fabs(Vi - right_V);
    if (d_right < best_SC_right) {
      best_SC_right = d_right;
      idx_V_closest_to_SC_right = i;
    }

    const double a = (V[i + 1] - Vi) / V_range;
    const double b = (I[i + 1] - I[i]) / I_range;
    const double mag = std::sqrt(a * a + b * b);
    const double unit_vector_x = a / mag;
    const double unit_vector_y = b / mag;
    const bool bad_point = !is_finite_component(unit_vector_x) ||
                           !is_finite_component(unit_vector_y) || mag < kMinSegmentLength;
    if (bad_point) {
      // No direction: the turn is measured later against the last good one.
      if (i > 0) {
        accum_abs_dir_change[i] = accum_abs_dir_change[i - 1];
        if (near_mpp != nullptr) near_mpp[i] = near_mpp[i - 1];
      }
      continue;
    }
    if (i > 0) {
      double change = 0.0;
      if (std::fabs(last_x) <= 1.0) {
        const double dx = unit_vector_x - last_x;
        const double dy = unit_vector_y - last_y;
        change = std::sqrt(dx * dx + dy * dy);  // 2 sin(theta/2), ~ theta for small turns
      }
      accum_abs_dir_change[i] = accum_abs_dir_change[i - 1] + change;
      if (near_mpp != nullptr) {
        const bool inside = window && op_left_V <= Vi && Vi <= op_right_V;
        near_mpp[i] = near_mpp[i - 1] + (inside ? change : 0.0);
      }
    }
    last_x = unit_vector_x;
    last_y = unit_vector_y;
  }

  // Budget: spread the total turn evenly over the points between the ends.
  const double total_change = accum_abs_dir_change[n - 1];
  if (max_tolerable_radians_change > 0.0) {
    const double at_least_max_num_points = total_change / max_tolerable_radians_change + 2.0;
    if (at_least_max_num_points >= *out_len) return;  // every point is needed
    if (at_least_max_num_points > max_num_points) {
      max_num_points = static_cast<int>(at_least_max_num_points);
    }
  }
  const double variation_segment = total_change / (static_cast<double>(max_num_points) - 2.0);
  if (!std::isfinite(variation_segment) || !(variation_segment > 0.0)) return;
  double variation_segment_mpp = 0.0;
  if (window) {
    variation_segment_mpp = near_mpp[n - 1] / refinement_points;
    if (!std::isfinite(variation_segment_mpp) || !(variation_segment_mpp > 0.0)) return;
  }

  // Selection; retained indices are strictly ascending, so idx never holds
  // more than *out_len entries and compaction can run in place.
  int num_kept = 0;
  idx[num_kept++] = 0;
  long count = 1, countmpp = 1;
  for (int i = 1; i < n; ++i) {
    const double accum = accum_abs_dir_change[i];
    if (accum >= count * variation_segment) {
      const int specials[3] = {idx_V_closest_to_SC_left, idx_V_closest_to_SC,
                               idx_V_closest_to_SC_right};
      for (int s : specials) {
        if (s < i && s > idx[num_kept - 1]) idx[num_kept++] = s;
      }
      idx[num_kept++] = i;
      while (count * variation_segment <= accum) ++count;
    } else if (window && variation_segment_mpp > 0.0 &&
               near_mpp[i] >= countmpp * variation_segment_mpp) {
      idx[num_kept++] = i;
      while (countmpp * variation_segment_mpp <= near_mpp[i]) ++countmpp;
    }
  }
  idx[num_kept++] = n;

  for (int k = 0; k < num_kept; ++k) {
    out_V[k] = out_V[idx[k]];
    out_I[k] = out_I[idx[k]];
  }
  *out_len = num_kept;
}

}  // extern "C"
