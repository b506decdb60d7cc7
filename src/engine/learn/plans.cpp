// The plans of the candidates: how each is read off a node's counts, and
// the bins of the number attributes they cut.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace learning {

int num_slot(learner &L, attr_no attr) {
  int &k = L.num_of[(size_t)attr];
  if (k < 0) {
    k = (int)L.nums.size();
    L.nums.push_back(num_attr{});
    L.nums.back().attr = attr;
  }
  return k;
}

int str_slot(learner &L, attr_no attr) {
  int &k = L.str_of[(size_t)attr];
  if (k < 0) {
    k = (int)L.strs.size();
    L.strs.push_back(str_attr{});
    L.strs.back().attr = attr;
  }
  return k;
}

int new_factor(learner &L, factor_kind kind, int a) {
  L.facs.push_back(factor{});
  L.facs.back().kind = kind;
  L.facs.back().a = a;
  return (int)L.facs.size() - 1;
}

static bool attr_ok(const learner &L, attr_no a) { return 0 <= a && a < L.sch->size; }

static uint64_t pair_key(attr_no a, attr_no b) { return (uint64_t)(uint32_t)a << 32 | (uint32_t)b; }

// Notes the pair of a candidate; the candidates of one pair come together.
static void note_pair(learner &L, attr_no a, attr_no b) {
  uint64_t key = pair_key(a, b);
  if (L.pair_keys.empty() || L.pair_keys.back() != key) L.pair_keys.push_back(key);
}

// ------------------------------------------------------------- the plans

// Whether candidate d is a threshold of a number attribute that the codes
// count: in the window, with one of the operators of the bins.
static bool counted_threshold(const learner &L, const decision &d) {
  if (d.class_ != N_const || !attr_ok(L, d.attr) || !is_attr_num(d.attr, L.sch)) return false;
  const int t = d.inf.n_c.val;
  return t >= WIN_LO && t <= WIN_HI && (d.op == OP_le || d.op == OP_lt || d.op == OP_eq);
}

// The plan of a candidate that is not a counted threshold.
static plan make_plan(learner &L, const dl_node *cand) {
  const decision &d = cand->dec;
  plan p{P_STATE, 0, 0, cand};
  int d_ch = nos_choices(d);
  assert(d_ch < 10);
  // A leaf, a set test and an unknown kind send every row to outcome 0.
  if (d.class_ != N_const && d.class_ != S_const && d.class_ != N_pair && d.class_ != S_pair) {
    p.kind = P_ZERO;
    return p;
  }
  assert(attr_ok(L, d.attr));
  switch (d.class_) {
    case N_const:
      assert(!counted_threshold(L, d));  // make_plans plans those
      break;
    case S_const: {
      const char *text = d.inf.s_c.val;
      if (!is_attr_str(d.attr, L.sch) || !text) break;
      str_attr &sa = L.strs[(size_t)str_slot(L, d.attr)];
      if (sa.fac < 0) sa.fac = new_factor(L, F_STR, str_slot(L, d.attr));
      p.fac = sa.fac;
      p.arg = sa.cand.emplace(std::string_view(text, strlen(text)), (int)sa.cand.size() + 1).first->second;
      return p;
    }
    case N_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_num(d.attr, L.sch) || !is_attr_num(b, L.sch)) break;
      p.kind = P_PAIR;
      p.arg = d.op == OP_eq ? PAIR_EQ : d.op == OP_le ? PAIR_LE : PAIR_LT;
      note_pair(L, d.attr, b);
      return p;
    }
    case S_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_str(d.attr, L.sch) || !is_attr_str(b, L.sch)) break;
      p.kind = P_PAIR;
      p.arg = PAIR_EQ;  // texts are compared for equality, whatever the operator
      note_pair(L, d.attr, b);
      return p;
    }
    default:
      break;
  }
  // Anything else is evaluated row by row: state 0 is outcome 0.
  p.kind = P_STATE;
  p.arg = 0;
  p.fac = new_factor(L, F_GENERIC, 0);
  L.facs[(size_t)p.fac].dec = d;
  L.generic = true;
  return p;
}

// Bins of the number attributes: a bin starts at every cut of the candidates,
// and the values below and above the window have a bin each. The bins of the
// offsets from the first cut to the last are kept in a table when it is small
// beside the rows and cuts (always for large tables), else found by a search.
void make_bins(learner &L) {
  team_run(L.tm, (int)L.nums.size(), [&](int a) {
    num_attr &na = L.nums[(size_t)a];
    if (na.fac < 0) return;
    std::vector<int> &cuts = na.cuts;
    // Cuts lie in 0 .. WIN_SIZE: sorted, each once, through a bit per offset.
    std::vector<uint64_t> bits((size_t)WIN_SIZE / 64 + 1, 0);
    for (const std::vector<int> &run : na.cut_runs)
      for (int c : run) {
        assert(0 <= c && c <= WIN_SIZE);
        bits[(size_t)c >> 6] |= 1ULL << (c & 63);
      }
    std::vector<std::vector<int>>().swap(na.cut_runs);
    // Cuts at the window's ends start no bin inside it.
    bits[0] &= ~1ULL;
    bits[(size_t)WIN_SIZE >> 6] &= ~(1ULL << (WIN_SIZE & 63));
    cuts.clear();
    for (size_t w = 0; w < bits.size(); w++)
      for (uint64_t b = bits[w]; b; b &= b - 1) cuts.push_back((int)(w * 64) + __builtin_ctzll(b));
    na.nstates = (int)cuts.size() + 3;
    if (cuts.empty()) return;
    size_t range = (size_t)(cuts.back() - cuts.front()) + 1;
    na.dense = range <= 4 * (cuts.size() + (size_t)L.nos_rows) + 64;
    if (!na.dense) return;
    na.lo = cuts.front();
    na.bin.resize(range);
    uint16_t k = 1;
    size_t next = 0;
    for (size_t i = 0; i < range; i++) {
      while (next < cuts.size() && cuts[next] <= na.lo + (int)i) k++, next++;
      na.bin[i] = k;
    }
  });
}

// The bin of window offset x (0 <= x < WIN_SIZE).
int bin_of(const num_attr &na, int x) {
  if (na.dense) {
    size_t y = (size_t)(unsigned)(x - na.lo);
    if (x >= na.lo && y < na.bin.size()) return na.bin[y];
    return x < na.lo ? 1 : na.nstates - 2;
  }
  return 1 + (int)(std::upper_bound(na.cuts.begin(), na.cuts.end(), x) - na.cuts.begin());
}

// Once the bins are known, thresholds become bins, and pairs their places.
static void settle_plan(learner &L, plan &p) {
  if (p.kind == P_PAIR) {
    const decision &d = p.cand->dec;
    uint64_t key = pair_key(d.attr, d.inf.pair.att2);
    p.fac = (int)(std::lower_bound(L.pair_keys.begin(), L.pair_keys.end(), key) - L.pair_keys.begin());
    if (L.pairs_apart) return;
    // A pair of the codes: number pairs by their three states, text pairs by
    // state 0, equal texts.
    p.fac = L.pair_fac[(size_t)p.fac];
    if (L.facs[(size_t)p.fac].kind == F_NPAIR) {
      p.kind = P_NPAIR;
    } else {
      p.kind = P_STATE;
      p.arg = 0;
    }
    return;
  }
  if (p.kind == P_ZERO || p.kind == P_NPAIR) return;
  const factor &f = L.facs[(size_t)p.fac];
  if (f.kind != F_NUM) return;
  int b = bin_of(L.nums[(size_t)f.a], p.arg);
  // v == t is the bin of t; v <= t the bins up to it; v < t those before it.
  if (p.kind == P_CUM && p.cand->dec.op == OP_lt) b--;
  p.arg = b;
}

// The tasks a step over `n` plans is cut into: none below the grain's plans
// a task, at most the team's size.
int nos_plan_tasks(const learner &L, size_t n) {
  return (int)std::max((size_t)1, std::min((size_t)team_size(L.tm), n / (size_t)team_grain(L.tm).plans));
}

// The plan of every candidate, n of them in list order, the first of
// every stretch of `per` of them in `firsts`. The thresholds of number
// attributes, the bulk of most lists, are planned side by side, a few
// stretches a task, without touching the learner; then, in list order, the
// other candidates and the first threshold of every run of one attribute's
// (which makes the slots and factors in the order the candidates name
// them); last the thresholds get their attributes' factors, and the
// attributes their cuts.
void make_plans(learner &L, const std::vector<const dl_node *> &firsts, size_t per, size_t n) {
  L.plans.resize(n);
  entries_small_pages(L.plans.data(), n * sizeof(plan), team_size(L.tm));  // the team writes them
  struct run {
    attr_no attr;
    size_t first;       // the position of its first threshold
    bool cum = false;   // a threshold of it reads the cumulative counts
    std::vector<int> cuts;
  };
  struct stretch {
    std::vector<std::pair<size_t, const dl_node *>> apart;  // the candidates planned one by one
    std::vector<run> runs;
  };
  const int nos_tasks = nos_plan_tasks(L, n);
  const long long nos_firsts = (long long)firsts.size();
  std::vector<stretch> st((size_t)nos_tasks);
  team_run(L.tm, nos_tasks, [&](int t) {
    const int f0 = task_first(nos_firsts, nos_tasks, t), f1 = task_first(nos_firsts, nos_tasks, t + 1);
    if (f0 == f1) return;
    stretch &s = st[(size_t)t];
    const size_t end = std::min(n, (size_t)f1 * per);
    const dl_node *c = firsts[(size_t)f0];
    for (size_t i = (size_t)f0 * per; i < end; i++, c = c->next) {
      const decision &d = c->dec;
      if (!counted_threshold(L, d)) {
        s.apart.push_back({i, c});
        continue;
      }
      if (s.runs.empty() || s.runs.back().attr != d.attr) s.runs.push_back(run{d.attr, i, false, {}});
      run &r = s.runs.back();
      plan &p = L.plans[i];
      p.cand = c;
      p.kind = d.op == OP_eq ? P_STATE : P_CUM;
      p.fac = -1;  // its attribute's, once made
      r.cum |= p.kind == P_CUM;
      p.arg = d.inf.n_c.val - WIN_LO;  // a window offset; turned into a bin once all bins are known
      // v < t needs a bin to start at t, v <= t one after t, v == t both.
      if (d.op != OP_le) r.cuts.push_back(p.arg);
      if (d.op != OP_lt) r.cuts.push_back(p.arg + 1);
    }
  });
  for (const stretch &s : st) {
    size_t a = 0, b = 0;
    while (a < s.apart.size() || b < s.runs.size()) {
      if (b == s.runs.size() || (a < s.apart.size() && s.apart[a].first < s.runs[b].first)) {
        L.plans[s.apart[a].first] = make_plan(L, s.apart[a].second);
        a++;
      } else {
        const int slot = num_slot(L, s.runs[b].attr);
        if (L.nums[(size_t)slot].fac < 0) L.nums[(size_t)slot].fac = new_factor(L, F_NUM, slot);
        b++;
      }
    }
  }
  for (stretch &s : st)
    for (run &r : s.runs) {
      num_attr &na = L.nums[(size_t)L.num_of[(size_t)r.attr]];
      if (r.cum) L.facs[(size_t)na.fac].wants_cum = true;
      na.cut_runs.push_back(std::move(r.cuts));
    }
  team_run(L.tm, nos_tasks, [&](int t) {
    for (size_t i = (size_t)task_first((long long)n, nos_tasks, t); i < (size_t)task_first((long long)n, nos_tasks, t + 1); i++) {
      plan &p = L.plans[i];
      if (p.fac < 0) p.fac = L.nums[(size_t)L.num_of[(size_t)p.cand->dec.attr]].fac;
    }
  });
}

// Every plan settled, stretches of the list side by side.
void settle_plans(learner &L) {
  const size_t n = L.plans.size();
  const int nos_tasks = nos_plan_tasks(L, n);
  team_run(L.tm, nos_tasks, [&](int t) {
    for (size_t i = (size_t)task_first((long long)n, nos_tasks, t); i < (size_t)task_first((long long)n, nos_tasks, t + 1); i++)
      settle_plan(L, L.plans[i]);
  });
}

}  // namespace learning
