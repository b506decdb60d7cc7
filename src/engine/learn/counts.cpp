// A node's counts: its rows per class and code, and per pair counted
// apart, shared out among the team and summed.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace learning {

// The tasks a step over `tot` rows is cut into: none below the grain's rows a
// task, at most the team's size; with `spread`, up to ROW_TASKS_SPREAD a
// thread of a team of several, which take them as they go: a thread the
// system holds up (on a busy machine) then leaves the rest of its share to
// the others instead of holding up the step.
int nos_row_tasks(const learner &L, long long tot, long long min_rows, bool spread) {
  long long t = tot / std::max((long long)team_grain(L.tm).rows, min_rows);
  const long long most = (long long)team_size(L.tm) * (spread && team_size(L.tm) > 1 ? ROW_TASKS_SPREAD : 1);
  return (int)std::max(1LL, std::min(most, t));
}

// Rows of the block for which the first column is below the second, and for
// which both are equal. The block is walked whole, a fixed number of steps,
// so that the compiler uses vector instructions.
static inline void compare_block(const int32_t *__restrict a, const int32_t *__restrict b, int *lt, int *eq) {
  int l = 0, e = 0;
  for (int i = 0; i < PAIR_BLOCK; i++) {
    l += a[i] < b[i];
    e += a[i] == b[i];
  }
  *lt = l;
  *eq = e;
}

// Counts the records at..at+n-1, all of class c, per pair: a block of rows is
// copied out of the columns (by the records' row numbers), and every pair is
// counted over it. Rows past the block's end hold 0 in every column: they are
// equal, never below, and taken off the equal count.
template <class Code>
static void count_pairs(const learner &L, const Code *rec, int c, size_t at, int nos, int *out) {
  const size_t n_col = L.pair_attr.size(), n_pair = L.pair_keys.size();
  const size_t rows = (size_t)L.nos_rows, n_cl = (size_t)L.n_cl;
  const size_t rw = (size_t)L.rec_w;
  std::vector<int32_t> blk(n_col * PAIR_BLOCK);
  int32_t row[PAIR_BLOCK];
  int *cts = out + L.pair_at;
  for (int k = 0; k < nos;) {
    size_t n = std::min((size_t)PAIR_BLOCK, (size_t)(nos - k));
    for (size_t i = 0; i < n; i++) row[i] = record_row(L, rec + (at + (size_t)k + i) * rw);
    for (size_t j = 0; j < n_col; j++) {
      const int32_t *src = L.pair_vals.data() + j * rows;
      int32_t *dst = blk.data() + j * PAIR_BLOCK;
      for (size_t i = 0; i < n; i++) dst[i] = src[row[i]];
      for (size_t i = n; i < PAIR_BLOCK; i++) dst[i] = 0;
    }
    const int pad = PAIR_BLOCK - (int)n;
    for (size_t p = 0; p < n_pair; p++) {
      int lt, eq;
      compare_block(blk.data() + (size_t)L.pair_a[p] * PAIR_BLOCK, blk.data() + (size_t)L.pair_b[p] * PAIR_BLOCK,
                    &lt, &eq);
      int *h = cts + (p * n_cl + (size_t)c) * 2;
      h[0] += lt;
      h[1] += eq - pad;
    }
    k += (int)n;
  }
}

// Counts the node's rows at positions lo .. hi-1 per class and code, and per
// pair and class when the pairs are counted apart, adding to `out`.
template <class Code>
void count_range(const learner &L, const Code *rec, const node_rows &nr, int lo, int hi, int *out) {
  const size_t w = (size_t)L.width, rw = (size_t)L.rec_w;
  std::vector<int *> base(w);
  int k = 0;
  for (int c = 0; c < L.n_cl; c++) {
    int end = k + nr.sizes[c];
    int from = std::max(k, lo), to = std::min(end, hi);
    if (from < to) {
      class_bases(L, out, c, base);
      int *const *b = base.data();
      const size_t at = (size_t)nr.first[c] + (size_t)(from - k);
      const Code *q = rec + at * rw;
      for (int i = from; i < to; i++, q += rw) count_codes(b, q, w);
      if (L.pairs_apart) count_pairs(L, rec, c, at, to - from, out);
    }
    k = end;
  }
}

// The tasks that count `tot` rows: a task's counting (a scattered add per row
// and code column) should outweigh clearing and summing its counts (a
// streamed pass each).
int nos_count_tasks(const learner &L, long long tot, bool spread) {
  return nos_row_tasks(L, tot, (long long)(L.nos_counts / (2 * (size_t)std::max(1, L.width))), spread);
}

// Counts into *out (when not null) for a step on up to `threads` threads
// (a step of no tasks, as of a process with no rows in a spread run, gives
// zero counts).
step_counts begin_counts(learner &L, node_counts *out, int threads) {
  if (!out) return step_counts{};
  threads = std::max(threads, 1);
  const size_t want = (size_t)(threads - 1) * L.nos_counts;
  if (L.count_parts.size() < want) L.count_parts.resize(want);
  return step_counts{out, L.n_cl, std::vector<char>((size_t)threads, 0),
                     std::vector<char>((size_t)threads * (size_t)L.n_cl, 0)};
}

// The counts thread `slot` of the step adds the node's rows at positions
// lo .. hi-1 to; null when it counts nothing.
int *slot_counts(learner &L, step_counts &sc, int slot, const node_rows &nr, int lo, int hi) {
  if (!sc.out) return nullptr;
  if (slot == 0) {  // `out` is touched by its thread alone until the step ends
    if (!sc.used[0]) sc.out->assign(L.nos_counts, 0);
    sc.used[0] = 1;
    return sc.out->data();
  }
  int *mine = L.count_parts.data() + (size_t)(slot - 1) * L.nos_counts;
  if (!sc.used[(size_t)slot]) {
    std::fill(mine + L.pair_at, mine + L.nos_counts, 0);
    sc.used[(size_t)slot] = 1;
  }
  char *cleared = sc.cleared.data() + (size_t)slot * (size_t)sc.n_cl;
  for (int c = 0, k = 0; c < L.n_cl; k += nr.sizes[c], c++) {
    if (cleared[c] || std::max(k, lo) >= std::min(k + nr.sizes[c], hi)) continue;
    for (const code_col &cc : L.cols) std::fill_n(mine + cc.at + (size_t)c * cc.nbins, cc.nbins, 0);
    cleared[c] = 1;
  }
  return mine;
}

// The parts of the threads that counted added to `out`, ranges of the
// counts side by side.
void sum_counts_of(learner &L, step_counts &sc) {
  if (!sc.out) return;
  if (!sc.used[0]) sc.out->assign(L.nos_counts, 0);
  const size_t n = L.nos_counts;
  const int nos_tasks = nos_row_tasks(L, (long long)n, 0);
  auto add = [](int *o, const int *p, size_t from, size_t to, size_t lo, size_t hi) {
    for (size_t i = std::max(from, lo), end = std::min(to, hi); i < end; i++) o[i] += p[i];
  };
  team_run(L.tm, nos_tasks, [&](int t) {
    size_t lo = (size_t)task_first((long long)n, nos_tasks, t), hi = (size_t)task_first((long long)n, nos_tasks, t + 1);
    int *o = sc.out->data();
    for (size_t k = 1; k < sc.used.size(); k++) {
      if (!sc.used[k]) continue;
      const int *p = L.count_parts.data() + (k - 1) * n;
      const char *cleared = sc.cleared.data() + k * (size_t)sc.n_cl;
      for (const code_col &cc : L.cols)
        for (int c = 0; c < L.n_cl; c++)
          if (cleared[c]) add(o, p, cc.at + (size_t)c * cc.nbins, cc.at + (size_t)(c + 1) * cc.nbins, lo, hi);
      add(o, p, L.pair_at, n, lo, hi);
    }
  });
}

// Counts the rows of one node: each task its range of rows, into the counts
// of its thread, the counts then summed (integers: exact, in any order).
template <class Code>
void count_rows(learner &L, const Code *rec, const node_rows &nr, node_counts &out) {
  int nos_tasks = nos_count_tasks(L, nr.tot, true);
  if (nos_tasks == 1) {
    out.assign(L.nos_counts, 0);
    count_range(L, rec, nr, 0, nr.tot, out.data());
    return;
  }
  step_counts sc = begin_counts(L, &out, std::min(nos_tasks, team_size(L.tm)));
  team_run_slots(L.tm, nos_tasks, [&](int t, int slot) {
    const int lo = task_first(nr.tot, nos_tasks, t), hi = task_first(nr.tot, nos_tasks, t + 1);
    count_range(L, rec, nr, lo, hi, slot_counts(L, sc, slot, nr, lo, hi));
  });
  sum_counts_of(L, sc);
}

// The counts of the larger child: its parent's less its sibling's, in the
// parent's place.
void subtract_counts(const learner &L, node_counts &parent, const node_counts &sibling) {
  const size_t n = parent.size();
  int nos_tasks = nos_row_tasks(L, (long long)n, 0);
  team_run(L.tm, nos_tasks, [&](int t) {
    size_t lo = (size_t)task_first((long long)n, nos_tasks, t), hi = (size_t)task_first((long long)n, nos_tasks, t + 1);
    int *p = parent.data();
    const int *s = sibling.data();
    for (size_t i = lo; i < hi; i++) p[i] -= s[i];
  });
}

// A spread run's counts of the nodes `sets` (all of one depth) over every
// process, in one sum.
void sum_counts(const learner &L, int depth, const std::vector<node_counts *> &sets) {
  if (!L.sum_counts || sets.empty()) return;
  if (sets.size() == 1) {
    L.sum_counts(depth, sets[0]->data(), sets[0]->size());
    return;
  }
  size_t n = 0;
  for (const node_counts *s : sets) n += s->size();
  std::vector<int> all(n);
  size_t at = 0;
  for (const node_counts *s : sets) {
    std::copy(s->begin(), s->end(), all.begin() + (ptrdiff_t)at);
    at += s->size();
  }
  L.sum_counts(depth, all.data(), n);
  at = 0;
  for (node_counts *s : sets) {
    std::copy(all.begin() + (ptrdiff_t)at, all.begin() + (ptrdiff_t)(at + s->size()), s->begin());
    at += s->size();
  }
}

template void count_range(const learner &, const uint16_t *, const node_rows &, int, int, int *);
template void count_range(const learner &, const uint32_t *, const node_rows &, int, int, int *);
template void count_rows(learner &, const uint16_t *, const node_rows &, node_counts &);
template void count_rows(learner &, const uint32_t *, const node_rows &, node_counts &);

}  // namespace learning
