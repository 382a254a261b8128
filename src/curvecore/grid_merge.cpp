// k-way merge of the children's ascending sample arrays into one grid.
//
// A combined curve's grid starts as the union of its children's points: their
// currents for a series group, their voltages for a parallel group. Every
// child's array is already ascending, so a min-heap holding one cursor per
// child emits the union in O(N log k) without copying or sorting the inputs.
// Equal values are all kept, whichever child they come from; the callers
// remove duplicates afterwards. Only values are written, so the order in which
// the heap hands out equal values does not show in the output.
#include <queue>
#include <vector>

#include "curvecore.h"
#include "internal.h"

namespace {

// Cursor over one child's array; never stored exhausted (cur == end).
struct MergeNode {
  const double *cur;
  const double *end;
};

// Orders a after b when a's next value is greater, which makes the standard
// priority queue's top the node with the smallest next value.
struct MergeNodeCmp {
  bool operator()(const MergeNode &a, const MergeNode &b) const { return *a.cur > *b.cur; }
};

}  // namespace

extern "C" {

CURVECORE_API void merge_children_kway_ptr(const IVView *children_IVs, int sort_V_or_I,
                                           int n_children, double *out_Vs, int &out_len,
                                           int capacity) {
  out_len = 0;
  if (children_IVs == nullptr || out_Vs == nullptr || n_children <= 0 || capacity <= 0) return;

  // The queue's storage is a local vector: released on return and when a
  // failed allocation propagates out of a push.
  std::priority_queue<MergeNode, std::vector<MergeNode>, MergeNodeCmp> pq;
  for (int c = 0; c < n_children; ++c) {
    const IVView &child = children_IVs[c];
    const double *values = (sort_V_or_I != 0) ? child.I : child.V;
    // An empty child contributes nothing; a negative length or a missing
    // array is treated as empty rather than read.
    if (child.length <= 0 || values == nullptr) continue;
    pq.push(MergeNode{values, values + child.length});
  }

  int count = 0;
  while (!pq.empty() && count < capacity) {
    MergeNode node = pq.top();
    pq.pop();
    out_Vs[count++] = *node.cur;
    if (++node.cur != node.end) pq.push(node);
  }
  out_len = count;
}

}  // extern "C"
