// k-way merge of the children's ascending sample arrays into one grid.
//
// A combined curve's grid starts as the union of its children's points: their
// currents for a series group, their voltages for a parallel group. Every
// child's array is already ascending, so a min-heap holding one cursor per
// child emits the union in O(N log k) without copying or sorting the inputs.
// Equal values are all kept, whichever child they come from; the callers
// remove duplicates afterwards. Only values are written, so the order in which
// the heap hands out equal values does not show in the output.
#include <cstddef>
#include <vector>

#include "curvecore.h"
#include "internal.h"

namespace {

// Cursor over one child's array; never stored exhausted (cur == end).
struct MergeNode {
  const double *cur;
  const double *end;
};

// Orders a after b when a's next value is greater (strictly); as the ordering
// of a max-heap, as in std::priority_queue, it puts the smallest value on top.
struct MergeNodeCmp {
  bool operator()(const MergeNode &a, const MergeNode &b) const { return *a.cur > *b.cur; }
};

// Binary heap of cursors in a growable array, with std::priority_queue's
// invariant under MergeNodeCmp (no parent is ordered after its children), so
// nodes_[0] holds the smallest next value. Unlike std::priority_queue it can
// replace the top in one pass, which is what every step of the merge does.
class MergeHeap {
 public:
  bool empty() const { return nodes_.empty(); }
  const MergeNode &top() const { return nodes_.front(); }

  void push(const MergeNode &node) {
    nodes_.push_back(node);
    sift_up(nodes_.size() - 1, node);
  }

  // Replaces the top by `node` (the same cursor advanced, or the last node
  // when the top is exhausted): one walk down instead of a pop and a push.
  void replace_top(const MergeNode &node) {
    const std::size_t n = nodes_.size();
    std::size_t hole = 0;
    // Move the hole down along the smaller children to a leaf, then let the
    // node rise from there: an advanced cursor usually belongs near the
    // bottom, so this costs about one comparison per level.
    for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
      if (child + 1 < n && cmp_(nodes_[child], nodes_[child + 1])) ++child;
      nodes_[hole] = nodes_[child];
      hole = child;
    }
    sift_up(hole, node);
  }

  void pop() {
    const MergeNode last = nodes_.back();
    nodes_.pop_back();
    if (!nodes_.empty()) replace_top(last);
  }

 private:
  void sift_up(std::size_t hole, const MergeNode &node) {
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!cmp_(nodes_[parent], node)) break;
      nodes_[hole] = nodes_[parent];
      hole = parent;
    }
    nodes_[hole] = node;
  }

  std::vector<MergeNode> nodes_;  // released on every exit path
  MergeNodeCmp cmp_;
};

}  // namespace

extern "C" {

CURVECORE_API void merge_children_kway_ptr(const IVView *children_IVs, int sort_V_or_I,
                                           int n_children, double *out_Vs, int &out_len,
                                           int capacity) {
  out_len = 0;
  if (children_IVs == nullptr || out_Vs == nullptr || n_children <= 0 || capacity <= 0) return;

  // The heap's storage is a local vector: released on return and when a
  // failed allocation propagates out of a push.
  MergeHeap pq;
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
    out_Vs[count++] = *node.cur;
    if (++node.cur != node.end) {
      pq.replace_top(node);
    } else {
      pq.pop();
    }
  }
  out_len = count;
}

}  // extern "C"
