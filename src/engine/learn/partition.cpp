// The partition of a node's rows between its two children.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace learning {

// The outcome (0 holds, 1 fails) of the chosen candidate for every value of
// its factor's code.
static std::vector<uint8_t> outcome_of_codes(const learner &L, const plan &best) {
  const factor &f = L.facs[(size_t)best.fac];
  const code_col &cc = L.cols[(size_t)f.col];
  std::vector<uint8_t> out(cc.nbins);
  for (uint32_t code = 0; code < cc.nbins; code++) {
    int s = (int)(code / f.stride % (uint32_t)f.nstates);
    bool holds = false;
    switch (best.kind) {
      case P_CUM: holds = s <= best.arg; break;
      case P_STATE: holds = s == best.arg; break;
      case P_NPAIR: holds = pair_holds(best.arg, s); break;
      case P_PAIR:
      case P_ZERO: break;
    }
    out[code] = holds ? 0 : 1;
  }
  return out;
}

// The outcome of the row at position k of the node under the chosen test.
template <class Code>
struct row_outcome {
  const learner &L;
  const Code *rec;
  const plan &best;
  std::vector<uint8_t> out;  // codes: per code value
  const Code *col = nullptr;  // codes: the chosen factor's code of row 0
  const int32_t *a = nullptr, *b = nullptr;  // a pair counted apart: its columns

  row_outcome(const learner &L_, const Code *rec_, const plan &best_) : L(L_), rec(rec_), best(best_) {
    if (best.kind == P_PAIR) {
      const size_t rows = (size_t)L.nos_rows;
      a = L.pair_vals.data() + (size_t)L.pair_a[(size_t)best.fac] * rows;
      b = L.pair_vals.data() + (size_t)L.pair_b[(size_t)best.fac] * rows;
    } else {
      out = outcome_of_codes(L, best);
      col = rec + L.facs[(size_t)best.fac].col;
    }
  }
  int of(int r) const {
    if (a) return pair_holds(best.arg, order_state(a[r], b[r])) ? 0 : 1;
    return out[col[(size_t)r * (size_t)L.width]];
  }
};

// Sends the node's rows at positions lo .. hi-1 to the two children, in the
// node's order: those of child 0 to dst0 on, those of child 1 to dst1 on.
// With counts `o`, the rows of child `counted` are counted into them per
// class and code as count_range counts a node's rows, in the same pass: the
// row's codes are at hand. With `back`, the rows are taken last first and
// dst0 and dst1 are where the children's rows of the range end, so that a
// range that ends the node needs no count of the rows before it.
template <class Code, bool back = false>
static void scatter_range(const learner &L, const Code *rec, const row_outcome<Code> &ro, const node_rows &nr, int lo,
                   int hi, int *__restrict dst0, int *__restrict dst1, int counted = -1, int *o = nullptr) {
  const size_t w = (size_t)L.width;
  std::vector<int *> base(o ? w : 0);
  int f0 = 0, f1 = 0, k = back ? nr.tot : 0;
  for (int cc = 0; cc < L.n_cl; cc++) {
    const int c = back ? L.n_cl - 1 - cc : cc;
    const int first = back ? k - nr.sizes[c] : k, end = first + nr.sizes[c];
    const int from = std::max(first, lo), to = std::min(end, hi);
    k = back ? first : end;
    if (from >= to) continue;
    if (o) class_bases(L, o, c, base);
    int *const *b = base.data();
    for (int n = 0; n < to - from; n++) {
      const int i = back ? to - 1 - n : from + n;
      const int r = row_at(nr, i), j = ro.of(r);
      if (back) {
        f0 -= 1 - j;
        f1 -= j;
      }
      (j ? dst1 : dst0)[j ? f1 : f0] = r;
      if (!back) {
        f0 += 1 - j;
        f1 += j;
      }
      if (j == counted) count_codes(b, rec + (size_t)r * w, w);
    }
  }
}

// Writes the rows of the node's two children into `list`, the list of the
// children's depth, in the node's place: child 0's rows from nr.base on,
// child 1's after them, each in the node's order. The rows are cut into
// ranges: each range counts its rows of child 0, and then, knowing where its
// rows go, writes them; when child 0's size is known, the last range is
// written from the node's end and the one before it from the counts of
// those before, so neither is counted first (of two ranges, none is). With
// `out`, the rows of child `counted` are counted into it as they are
// written (as count_rows would count them), per thread of the partition
// (partition_counts says when that pays). `k0` is the
// number of the node's rows child 0 gets, or -1 when not known (a spread
// run knows only the sizes over every process); returned.
template <class Code>
int partition_rows(learner &L, const Code *rec, const node_rows &nr, const plan &best, int k0, int *list,
                   int counted, node_counts *out) {
  row_outcome<Code> ro(L, rec, best);
  int *dst = list + nr.base;
  int nos_tasks = nos_row_tasks(L, nr.tot, 0);
  if (nos_tasks == 1) {
    if (k0 < 0) {
      k0 = 0;
      for (int k = 0; k < nr.tot; k++) k0 += ro.of(row_at(nr, k)) == 0;
    }
    if (out) out->assign(L.nos_counts, 0);
    scatter_range(L, rec, ro, nr, 0, nr.tot, dst, dst + k0, counted, out ? out->data() : nullptr);
    return k0;
  }
  step_counts sc = begin_counts(L, out, nos_tasks);
  const bool from_end = k0 >= 0;
  const int first_counted = from_end ? nos_tasks - 2 : nos_tasks;  // the ranges counted first
  std::vector<int> zeros((size_t)nos_tasks);
  if (first_counted > 0)
    team_run(L.tm, first_counted, [&](int t) {
      int n0 = 0;
      for (int k = task_first(nr.tot, nos_tasks, t); k < task_first(nr.tot, nos_tasks, t + 1); k++)
        n0 += ro.of(row_at(nr, k)) == 0;
      zeros[(size_t)t] = n0;
    });
  if (!from_end) {
    k0 = 0;
    for (int n0 : zeros) k0 += n0;
  }
  team_run_slots(L.tm, nos_tasks, [&](int t, int slot) {
    int lo = task_first(nr.tot, nos_tasks, t), hi = task_first(nr.tot, nos_tasks, t + 1), at0 = 0;
    if (from_end && t == nos_tasks - 1) {
      scatter_range<Code, true>(L, rec, ro, nr, lo, hi, dst + k0, dst + nr.tot, counted,
                                slot_counts(L, sc, slot, nr, lo, hi));
      return;
    }
    for (int u = 0; u < t; u++) at0 += zeros[(size_t)u];
    scatter_range(L, rec, ro, nr, lo, hi, dst + at0, dst + k0 + (lo - at0), counted, slot_counts(L, sc, slot, nr, lo, hi));
  });
  sum_counts_of(L, sc);
  return k0;
}

// Whether partition_rows counts a child as it partitions the node: when the
// pairs are counted in the codes, and clearing and summing the counts of
// all the partition's tasks costs little beside its pass over the rows.
bool partition_counts(const learner &L, const node_rows &nr) {
  const double clear = (double)nos_row_tasks(L, nr.tot, 0) * (double)L.nos_counts;
  return !L.pairs_apart && clear <= 4.0 * (double)nr.tot * (double)L.width;
}

template int partition_rows(learner &, const uint16_t *, const node_rows &, const plan &, int, int *, int,
                            node_counts *);
template int partition_rows(learner &, const uint32_t *, const node_rows &, const plan &, int, int *, int,
                            node_counts *);

}  // namespace learning
