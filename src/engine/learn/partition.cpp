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

// The outcome of a record under the chosen test.
template <class Code>
struct row_outcome {
  const learner &L;
  const plan &best;
  std::vector<uint8_t> out;  // codes: per code value
  int col = 0;               // codes: the chosen factor's code in a record
  const int32_t *a = nullptr, *b = nullptr;  // a pair counted apart: its columns

  row_outcome(const learner &L_, const plan &best_) : L(L_), best(best_) {
    if (best.kind == P_PAIR) {
      const size_t rows = (size_t)L.nos_rows;
      a = L.pair_vals.data() + (size_t)L.pair_a[(size_t)best.fac] * rows;
      b = L.pair_vals.data() + (size_t)L.pair_b[(size_t)best.fac] * rows;
    } else {
      out = outcome_of_codes(L, best);
      col = L.facs[(size_t)best.fac].col;
    }
  }
  int of(const Code *record) const {
    if (a) {
      const int32_t r = record_row(L, record);
      return pair_holds(best.arg, order_state(a[r], b[r])) ? 0 : 1;
    }
    return out[record[col]];
  }
};

// Partitions the records at..at+n-1, all of one class, in place: those of
// child 0 first. With counts `b` (the class's bases), the records of child
// `counted` are counted into them as count_range counts a node's rows, in the
// same pass. Returns child 0's records.
template <class Code>
static int partition_piece(const learner &L, Code *rec, const row_outcome<Code> &ro, size_t at, size_t n, int counted,
                           int *const *b) {
  const size_t rw = (size_t)L.rec_w, w = (size_t)L.width;
  if (counted < 0) b = nullptr;
  Code *i = rec + at * rw, *j = rec + (at + n) * rw;  // [i, j) not yet settled
  Code *const from = i;
  for (;;) {
    while (i < j && ro.of(i) == 0) {
      if (b && counted == 0) count_codes(b, i, w);
      i += rw;
    }
    while (i < j && ro.of(j - rw) == 1) {
      j -= rw;
      if (b && counted == 1) count_codes(b, j, w);
    }
    if (i == j) break;
    // i goes to child 1, j - rw to child 0: they change places.
    j -= rw;
    if (b) count_codes(b, counted == 1 ? i : j, w);
    std::swap_ranges(i, i + rw, j);
    i += rw;
  }
  return (int)((size_t)(i - from) / rw);
}

namespace {
// Records of one class in a stretch of positions: where they start, how many,
// and how many of them go to child 0 (first, once partitioned).
struct piece {
  int c;
  size_t at, n;
  int holds;
};
// A run of records to exchange.
struct run {
  size_t at, n;
};
}  // namespace

// The records of the pieces of each class brought together, those of child 0
// first: a record of child 1 before the class's split point changes places
// with one of child 0 after it, the k-th of the ones with the k-th of the
// others, shared out among the team. `pieces` are in position order.
template <class Code>
static void gather_pieces(learner &L, Code *rec, const node_rows &nr, const std::vector<piece> &pieces,
                          const int *holds) {
  std::vector<run> ones, others;  // before the split points, after them
  for (const piece &p : pieces) {
    const size_t split = (size_t)nr.first[p.c] + (size_t)holds[p.c];
    const size_t h0 = p.at, h1 = p.at + (size_t)p.holds, f1 = p.at + p.n;
    if (h1 < split && f1 > h1) ones.push_back(run{h1, std::min(f1, split) - h1});  // child 1's before the split
    if (h1 > split && h1 > h0) others.push_back(run{std::max(h0, split), h1 - std::max(h0, split)});
  }
  // Classes come one after another in both lists, with as many records of
  // each: the k-th of one list belongs to the class of the k-th of the other.
  std::vector<size_t> ones_at(ones.size() + 1, 0), others_at(others.size() + 1, 0);
  for (size_t k = 0; k < ones.size(); k++) ones_at[k + 1] = ones_at[k] + ones[k].n;
  for (size_t k = 0; k < others.size(); k++) others_at[k + 1] = others_at[k] + others[k].n;
  const size_t total = ones_at.back();
  assert(total == others_at.back());
  if (total == 0) return;
  const size_t rw = (size_t)L.rec_w;
  const int nos_tasks = nos_row_tasks(L, (long long)total, 0, true);
  team_run(L.tm, nos_tasks, [&](int t) {
    size_t m = (size_t)task_first((long long)total, nos_tasks, t);
    const size_t end = (size_t)task_first((long long)total, nos_tasks, t + 1);
    size_t x = (size_t)(std::upper_bound(ones_at.begin(), ones_at.end(), m) - ones_at.begin()) - 1;
    size_t y = (size_t)(std::upper_bound(others_at.begin(), others_at.end(), m) - others_at.begin()) - 1;
    while (m < end) {
      const size_t dx = m - ones_at[x], dy = m - others_at[y];
      const size_t k = std::min({ones[x].n - dx, others[y].n - dy, end - m});
      Code *p = rec + (ones[x].at + dx) * rw, *q = rec + (others[y].at + dy) * rw;
      std::swap_ranges(p, p + k * rw, q);
      m += k;
      if (m == ones_at[x + 1]) x++;
      if (m == others_at[y + 1]) y++;
    }
  });
}

// Partitions the node's rows between its two children in the node's place,
// class by class (node_rows): holds[c] the node's records of class c that go
// to child 0, first among the class's. The rows are cut into ranges of
// positions, each partitioned in place by a task, and the ranges' records of
// each class are then brought together. With `out`, the rows of child
// `counted` are counted into it as they are partitioned (as count_rows would
// count them), per thread of the partition (partition_counts says when that
// pays).
template <class Code>
void partition_rows(learner &L, Code *rec, const node_rows &nr, const plan &best, int *holds, int counted,
                    node_counts *out) {
  row_outcome<Code> ro(L, best);
  const int nos_tasks = nos_row_tasks(L, nr.tot, 0, true);
  step_counts sc = begin_counts(L, out, std::min(nos_tasks, team_size(L.tm)));
  std::vector<std::vector<piece>> parts((size_t)nos_tasks);
  team_run_slots(L.tm, nos_tasks, [&](int t, int slot) {
    const int lo = task_first(nr.tot, nos_tasks, t), hi = task_first(nr.tot, nos_tasks, t + 1);
    int *o = slot_counts(L, sc, slot, nr, lo, hi);
    std::vector<int *> base(o ? (size_t)L.width : 0);
    for (int c = 0, k = 0; c < L.n_cl; k += nr.sizes[c], c++) {
      const int from = std::max(k, lo), to = std::min(k + nr.sizes[c], hi);
      if (from >= to) continue;
      if (o) class_bases(L, o, c, base);
      const size_t at = (size_t)nr.first[c] + (size_t)(from - k);
      const int h = partition_piece(L, rec, ro, at, (size_t)(to - from), counted, o ? base.data() : nullptr);
      parts[(size_t)t].push_back(piece{c, at, (size_t)(to - from), h});
    }
  });
  sum_counts_of(L, sc);
  std::fill(holds, holds + L.n_cl, 0);
  std::vector<piece> pieces;
  for (const std::vector<piece> &ps : parts)
    for (const piece &p : ps) {
      holds[p.c] += p.holds;
      pieces.push_back(p);
    }
  gather_pieces(L, rec, nr, pieces, holds);
}

// Whether partition_rows counts a child as it partitions the node: when the
// pairs are counted in the codes, and clearing and summing the counts of
// all the partition's tasks costs little beside its pass over the rows.
bool partition_counts(const learner &L, const node_rows &nr) {
  const double clear = (double)nos_row_tasks(L, nr.tot, 0) * (double)L.nos_counts;
  return !L.pairs_apart && clear <= 4.0 * (double)nr.tot * (double)L.width;
}

template void partition_rows(learner &, uint16_t *, const node_rows &, const plan &, int *, int, node_counts *);
template void partition_rows(learner &, uint32_t *, const node_rows &, const plan &, int *, int, node_counts *);

}  // namespace learning
