// The scoring of a node's candidates: the factors' histograms, the
// entropy terms and the first candidate of greatest gain.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace learning {

// Each factor's histogram at the node, and the cumulative ones the
// threshold plans read: the marginals of the factors that share a code, one
// task per factor, then the cumulative counts, one task per factor and
// class (each task writes only its own counts).
void node_histograms(learner &L, const node_counts &cts) {
  const size_t n_cl = (size_t)L.n_cl;
  std::vector<std::pair<const code_col *, int>> margs;  // (code, factor) of the shared codes
  for (const code_col &cc : L.cols) {
    if (cc.facs.size() == 1) {
      L.facs[(size_t)cc.facs[0]].hist = cts.data() + cc.at;
      continue;
    }
    for (int fi : cc.facs) {
      L.facs[(size_t)fi].hist = L.marg.data() + L.facs[(size_t)fi].marg_at;
      margs.push_back({&cc, fi});
    }
  }
  team_run(L.tm, (int)margs.size(), [&](int t) {
    const code_col &cc = *margs[(size_t)t].first;
    const factor &f = L.facs[(size_t)margs[(size_t)t].second];
    const uint32_t ns = (uint32_t)f.nstates, st = f.stride, highs = cc.nbins / (ns * st);
    for (size_t c = 0; c < n_cl; c++) {
      // The code is (high * ns + state) * stride + low.
      const int *hb = cts.data() + cc.at + c * cc.nbins;
      int *m = L.marg.data() + f.marg_at + c * (size_t)ns;
      std::fill(m, m + ns, 0);
      for (uint32_t hi = 0; hi < highs; hi++)
        for (uint32_t s = 0; s < ns; s++) {
          int sum = 0;
          for (uint32_t lo = 0; lo < st; lo++) sum += *hb++;
          m[s] += sum;
        }
    }
  });
  struct cum_task {
    const int *h;  // a factor's histogram of one class
    int *out;      // its cumulative counts
    size_t ns;
  };
  std::vector<cum_task> cums;
  size_t at = 0;
  for (factor &f : L.facs) {
    if (!f.wants_cum) continue;
    const size_t ns = (size_t)f.nstates;
    int *cum = L.cum.data() + at;
    f.cum = cum;
    at += n_cl * ns;
    for (size_t c = 0; c < n_cl; c++) cums.push_back({f.hist + c * ns, cum + c * ns, ns});
  }
  team_run(L.tm, (int)cums.size(), [&](int t) {
    const cum_task &k = cums[(size_t)t];
    int sum = 0;
    for (size_t b = 0; b < k.ns; b++) k.out[b] = sum += k.h[b];
  });
}

// Rows of each class for which the planned candidate holds (outcome 0).
static inline void plan_counts(const learner &L, const node_counts &cts, const plan &p, int *c0) {
  switch (p.kind) {
    case P_CUM: {
      const factor &f = L.facs[(size_t)p.fac];
      const size_t ns = (size_t)f.nstates;
      for (int c = 0; c < L.n_cl; c++) c0[c] = f.cum[(size_t)c * ns + (size_t)p.arg];
      break;
    }
    case P_STATE: {
      const factor &f = L.facs[(size_t)p.fac];
      const size_t ns = (size_t)f.nstates;
      for (int c = 0; c < L.n_cl; c++) c0[c] = f.hist[(size_t)c * ns + (size_t)p.arg];
      break;
    }
    case P_NPAIR: {
      const factor &f = L.facs[(size_t)p.fac];
      for (int c = 0; c < L.n_cl; c++)
        c0[c] = pair_count(p.arg, f.hist[(size_t)c * 3 + ORD_LT], f.hist[(size_t)c * 3 + ORD_EQ]);
      break;
    }
    case P_PAIR: {
      const int *h = cts.data() + L.pair_at + (size_t)p.fac * (size_t)L.n_cl * 2;
      for (int c = 0; c < L.n_cl; c++) c0[c] = pair_count(p.arg, h[2 * c], h[2 * c + 1]);
      break;
    }
    case P_ZERO:
      for (int c = 0; c < L.n_cl; c++) c0[c] = 0;
      break;
  }
}

// The parts of the gain that do not depend on the candidate, formed as the
// scoring of every single candidate forms them.
struct node_terms {
  double n_ent;   // f(rows)
  double cl_ent;  // the sum of f(rows of class c)
  double slack;   // what the bounds leave for rounding
};

// The first candidate of greatest gain among the plans first .. last-1, from
// the node's histograms. A candidate is scored only when the bounds on its
// terms leave it a chance to beat the best so far. The slack dwarfs every
// rounding in the scoring and in the bounds (each term is at most n_ent, and
// each is formed in a few steps, so that those errors stay below 1e-14 *
// n_ent each). `lasts` is scratch of one entry per class and factor.
static best_test best_in_plans(const learner &L, const node_counts &cts, const node_rows &nr, const node_terms &nt,
                        size_t first, size_t last, int *lasts) {
  const int n_cl = L.n_cl, tot = nr.all_tot;
  // A test must leave min_leaf rows on each side; every test leaves at least
  // one, or it gains nothing.
  const int min_side = std::max(1, L.min_leaf);
  best_test best;
  double beat = -nt.slack;  // a numerator below this cannot beat best.gain
  int c0[MAX_CL], c1[MAX_CL];
  for (size_t i = first; i < last; i++) {
    const plan &p = L.plans[i];
    if (p.kind == P_ZERO) continue;
    plan_counts(L, cts, p, c0);
    if (p.kind != P_PAIR) {
      // The same counts as the last candidate scored on this factor give the
      // same gain, which cannot beat the best: most thresholds below the root
      // fall between the node's values.
      int *lc = lasts + (size_t)p.fac * (size_t)n_cl;
      bool same = true;
      for (int c = 0; c < n_cl; c++) same &= lc[c] == c0[c];
      if (same) continue;
      memcpy(lc, c0, sizeof(int) * (size_t)n_cl);
    }
    int tot0 = 0, tot1 = 0;
    for (int c = 0; c < n_cl; c++) {
      c1[c] = nr.all_sizes[c] - c0[c];
      tot0 += c0[c];
      tot1 += c1[c];
    }
    // All rows on one side: the gain is exactly 0 (both sides of the formula
    // add the same terms), and 0 never beats the best.
    if (tot0 < min_side || tot1 < min_side) continue;
    double hi_all = 0, lo, hi, lo_ch = 0;
    for (int c = 0; c < n_cl; c++) {
      f_bounds(L, c0[c], &lo, &hi);
      hi_all += hi;
      f_bounds(L, c1[c], &lo, &hi);
      hi_all += hi;
    }
    f_bounds(L, tot0, &lo, &hi);
    lo_ch += lo;
    f_bounds(L, tot1, &lo, &hi);
    lo_ch += lo;
    if (((hi_all - nt.cl_ent) - lo_ch) + nt.n_ent < beat) continue;
    double all_ent = 0;
    for (int c = 0; c < n_cl; c++) all_ent += (0.0 + f_of(L, c0[c])) + f_of(L, c1[c]);
    double ch_ent = (0.0 + f_of(L, tot0)) + f_of(L, tot1);
    double gain = (((all_ent - nt.cl_ent) - ch_ent) + nt.n_ent) / tot;
    // Strictly greater: of equal gains the candidate nearest the head wins.
    if (gain > best.gain) {
      best.gain = gain;
      beat = gain * tot - nt.slack;
      best.p = &p;
      memcpy(best.c0, c0, sizeof(int) * (size_t)n_cl);
    }
  }
  return best;
}

// The node's best test: the plans cut into consecutive stretches, each
// stretch's first best found on a thread of its own, and the stretches'
// bests taken in list order, a later one only when strictly better. That is
// the first candidate of greatest gain in the whole list, as one walk finds.
best_test find_best_test(const learner &L, const node_counts &cts, const node_rows &nr) {
  node_terms nt;
  nt.n_ent = f_of(L, nr.all_tot);
  nt.cl_ent = 0.0;
  for (int c = 0; c < L.n_cl; c++) nt.cl_ent += f_of(L, nr.all_sizes[c]);
  nt.slack = 1e-9 * nt.n_ent + 1e-6;
  const size_t n = L.plans.size(), lasts_size = L.facs.size() * (size_t)L.n_cl;
  int nos_tasks = nos_plan_tasks(L, n);
  std::vector<best_test> bests((size_t)nos_tasks);
  team_run(L.tm, nos_tasks, [&](int t) {
    std::vector<int> lasts(lasts_size, -1);
    bests[(size_t)t] = best_in_plans(L, cts, nr, nt, (size_t)task_first((long long)n, nos_tasks, t),
                                     (size_t)task_first((long long)n, nos_tasks, t + 1), lasts.data());
  });
  best_test best;
  for (const best_test &b : bests)
    if (b.gain > best.gain) best = b;
  return best;
}

// The tables of entropy terms the scoring reads, filled by the team.
void fill_terms(learner &L) {
  L.f_exact.resize(BOUND_EXACT);
  L.f_grid.resize((size_t)(L.all_rows >> GRID_BITS) + 2);
  L.memo_n = std::min(L.all_rows + 1, (int)MEMO_N);
  L.f_memo.resize((size_t)std::max(L.memo_n, 1));
  const size_t sizes[3] = {L.f_exact.size(), L.f_grid.size(), L.f_memo.size()};
  enum { PIECE = 1 << 14 };
  std::vector<std::pair<int, size_t>> pieces;  // (table, first entry)
  for (int k = 0; k < 3; k++)
    for (size_t i = 0; i < sizes[k]; i += PIECE) pieces.push_back({k, i});
  team_run(L.tm, (int)pieces.size(), [&](int t) {
    auto [k, lo] = pieces[(size_t)t];
    size_t hi = std::min(sizes[k], lo + PIECE);
    for (size_t i = lo; i < hi; i++) {
      if (k == 0) L.f_exact[i] = ent_of_int((int)i);
      if (k == 1) L.f_grid[i] = ent_of_int((int)(i << GRID_BITS));
      if (k == 2) L.f_memo[i] = ent_of_int((int)i);
    }
  });
}

}  // namespace learning
