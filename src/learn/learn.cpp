// The tree learner.
//
// Every test on one attribute is read as a test on one "factor" of the row:
// the bin of a number attribute (the candidates' thresholds inside the window
// cut its values into bins, with one bin below the window and one above),
// which of the candidate texts of a string attribute the row holds (or none of
// them), or, for any other candidate, its outcome evaluated with `satisfies`.
// Every such candidate's rows are then a union of its factor's states, so the
// bins come from the candidate list alone and the rows are read once. The
// class tables are turned once into rows of small codes (rows numbered class
// after class, in table order): a factor with many states has a code of its
// own, factors with few states share one code as digits of a mixed-radix
// number. A node counts its rows per class and code, once per row and not once
// per candidate, and takes each factor's histogram from those counts.
//
// Tests between two attributes of a row are factors too (the order of two
// numbers: less, equal, greater; the equality of two texts) while they are
// few. Many of them are counted apart: each pair of attributes compared has
// its rows per class with the first value below the second and equal to it
// (texts by an id per distinct text), counted from column copies of the
// compared attributes a block of rows at a time, one step per pair and row,
// whatever the width of the schema.
//
// The candidates are scored in list order from those integer counts, with the
// same floating-point steps, as scoring each one with a pass per class table
// would. Cheap bounds on those terms first rule out most candidates that cannot
// beat the best one so far; only the others are scored exactly.
//
// The rows come as compact columns (learn_rows.h), not as cells. Every step
// over many rows or candidates is shared out among a team of threads, in
// consecutive ranges: the codes a block of rows at a time; a node's counts,
// each range into counts of its own, summed afterwards (integers, so exactly
// the one-thread counts); the rows sent to the children, each range first
// counting and then writing its rows in their place; the scoring, each
// stretch of the list finding its first best, the stretches' bests then taken
// in list order. The tree is the same for any number of threads.
#include "learn.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "dt_util.h"
#include "info.h"
#include "learn_rows.h"
#include "start.h"
#include "strcmpl.h"
#include "team.h"
#include "threads.h"

void (*learn_sum_counts)(int depth, int *counts, size_t n) = nullptr;

namespace {

// The threshold window (dl.h): a number's bin inside it, or below or above.
enum { WIN_LO = THRESHOLD_WIN_LO, WIN_HI = THRESHOLD_WIN_HI, WIN_SIZE = THRESHOLD_WIN_SIZE };

// The most classes any learner here counts.
enum { MAX_CL = LEARN_WIDE_MAX_CLASSES };
static_assert(LEARN_MAX_CLASSES < 10, "the classic learner's classes are asserted below 10");
static_assert((int)LEARN_MAX_CLASSES <= (int)LEARN_WIDE_MAX_CLASSES, "the wide learner takes the classic classes");

// Factors whose states multiply to at most this share one code.
enum { GROUP_CAP = 4096 };

// Rows are handled in blocks of this many when their codes are made.
enum { BLOCK = 2048 };

// Pairs of attributes up to this many are factors of the codes; more are
// counted apart.
enum { PAIRS_IN_CODES = 32 };

// Rows per block when the pairs are counted apart: the compared columns of one
// block stay in cache while every pair is counted over it.
enum { PAIR_BLOCK = 128 };

// Counts below this have their entropy terms kept once computed.
enum { MEMO_N = 1 << 16 };

// Bounds on the entropy terms: exact below BOUND_EXACT, above it read off a
// grid of the terms every GRID rows apart.
enum { BOUND_EXACT = 1024, GRID_BITS = 6, GRID = 1 << GRID_BITS };

// The first of the n items that task t of `tasks` takes; task t takes the
// items up to the first of task t + 1.
inline int task_first(long long n, int tasks, int t) { return (int)(n * t / tasks); }

struct num_attr {
  attr_no attr;
  int fac = -1;               // its factor, once a threshold names it
  std::vector<std::vector<int>> cut_runs;  // window offsets at which a bin starts, as the plans found them
  std::vector<int> cuts;      // the same, sorted, each once (make_bins)
  int lo = WIN_SIZE;          // the window offset that bin[0] is for
  std::vector<uint16_t> bin;  // bins of offsets lo .. lo + bin.size() - 1, from 1
  bool dense = true;          // bins read from `bin`; else searched in `cuts`
  int nstates = 0;            // bins inside the window, and one on each side
};

struct str_attr {
  attr_no attr;
  int fac = -1;
  std::unordered_map<std::string_view, int> cand;  // candidate text -> state, from 1
  bool shared = false;  // compared with another attribute in the codes: its rows need text ids
  std::vector<uint32_t> state_of;  // per text number of the column: its state
};

enum factor_kind { F_NUM, F_STR, F_NPAIR, F_SPAIR, F_GENERIC };

struct factor {
  factor_kind kind;
  int a = 0, b = 0;         // F_NUM, F_STR: the attribute slot (a); pairs: both slots
  decision dec{};           // F_GENERIC: the candidate
  int nstates = 0;          // its states are 0 .. nstates-1
  int col = -1;             // the code that holds it
  uint32_t stride = 1;      // its place value in that code
  bool alone = false;       // the code holds nothing else: the state is the code
  bool wants_cum = false;   // threshold candidates read its cumulative counts
  size_t marg_at = 0;       // !alone: its histogram in the node's marginals
  const int *hist = nullptr;  // per node: [class][state] rows
  const int *cum = nullptr;   // per node, when wants_cum: [class][state] rows <= state
};

struct code_col {
  std::vector<int> facs;  // factor numbers, lowest digit first
  uint32_t nbins = 1;     // product of their states
  size_t at = 0;          // node counts: [class][code] rows
};

enum plan_kind {
  P_ZERO,   // sends every row to outcome 0, or to no row: scores exactly 0
  P_CUM,    // holds for states <= arg
  P_STATE,  // holds for state arg
  P_NPAIR,  // a number pair of the codes; arg how it holds
  P_PAIR,   // a pair counted apart; fac the pair, arg how it holds
};

// How a pair test holds: the first value below, up to or equal to the second.
enum { PAIR_LT, PAIR_LE, PAIR_EQ };

// The order of two values of a row, as the state of a number pair.
enum { ORD_LT, ORD_EQ, ORD_GT };
inline int order_state(int32_t x, int32_t y) { return x < y ? ORD_LT : x == y ? ORD_EQ : ORD_GT; }

// Whether a pair test of kind `how` holds for the order state `s`.
inline bool pair_holds(int how, int s) {
  return how == PAIR_EQ ? s == ORD_EQ : how == PAIR_LE ? s <= ORD_EQ : s == ORD_LT;
}
// The rows for which a pair test holds, of `lt` rows below and `eq` equal.
inline int pair_count(int how, int lt, int eq) { return how == PAIR_EQ ? eq : how == PAIR_LE ? lt + eq : lt; }

struct plan {
  plan_kind kind;
  int fac;
  int arg;
  const dl_node *cand;
};

struct learner {
  const schema *sch;
  const learn_rows *lr;             // the rows, class after class
  learn_rows *spent = nullptr;      // lr, when its columns go once the codes are made
  bool then_exit = false;           // the process ends after the run
  team *tm;                         // the threads the steps are shared out among
  int n_cl;
  int nos_rows;
  int all_rows = 0;                 // over every process of a spread run (learn_sum_counts)
  int max_depth = LEARN_MAX_DEPTH;
  int min_leaf = 0;
  std::vector<num_attr> nums;
  std::vector<str_attr> strs;
  std::vector<factor> facs;
  bool generic = false;             // a factor is F_GENERIC: the code blocks rebuild the rows
  std::vector<code_col> cols;
  entries<plan> plans;              // one per candidate, in list order
  int width = 0;                    // codes per row
  bool wide = false;                // codes need 32 bits
  size_t nos_counts = 0;            // size of one node's counts
  std::vector<int> marg;            // per node: histograms of the shared factors
  std::vector<int> cum;             // per node: cumulative histograms
  std::vector<int> num_of, str_of;  // per attribute: its slot, or -1
  // Per attribute compared in a text pair: the id of each of its texts (by
  // text number), equal texts with equal ids whatever the attribute.
  std::vector<std::vector<uint32_t>> text_id_of;
  // The pairs: (attr, att2) of each, sorted; their factors when they are in
  // the codes; else the columns they compare, each attribute once (numbers as
  // they are, texts as ids), and where their counts start in a node's counts:
  // [pair][class][below, equal].
  std::vector<uint64_t> pair_keys;
  bool pairs_apart = false;
  std::vector<int> pair_fac;
  std::vector<attr_no> pair_attr;   // per column: its attribute
  std::vector<int32_t> pair_vals;   // [column * nos_rows + row]
  std::vector<uint32_t> pair_a, pair_b;  // per pair: its two columns
  size_t pair_at = 0;
  // Two row lists, for the nodes of even and of odd depth: the children of a
  // node take its place (its first row's position on) in the other list, so
  // that a node's rows stay in place until its own children are written.
  entries<int> lists[2];
  // The counting's scratch: counts of the tasks but the first, one after
  // another in one mapping, kept from node to node so that their memory is
  // not taken afresh for each.
  entries<int> count_parts;
  std::vector<double> f_exact;      // ent_of_int(n) for n < BOUND_EXACT
  std::vector<double> f_grid;       // ent_of_int(k * GRID) for k = 0 .. nos_rows / GRID + 1
  int memo_n = 0;                   // f_memo holds n < memo_n
  std::vector<double> f_memo;       // ent_of_int(n) for n < memo_n
};

// Everything a node's counting gives, laid out by the `at` fields: per class,
// rows per code of every code column, then the pairs' counts. Counts of a
// child are those of its parent less those of its sibling, so only one child
// of two is counted row by row.
typedef std::vector<int> node_counts;

// ent_of_int, kept for small counts: the same function, so the same values.
// Large counts rarely repeat and a table of them would not stay in cache:
// they are computed each time.
inline double f_of(const learner &L, int n) {
  if (n < L.memo_n) return L.f_memo[(size_t)n];
  return ent_of_int(n);
}

// Bounds lo <= f(n) <= hi on the term f(n) = n log2 n (as ent_of_int has it)
// for 0 <= n <= nos_rows + GRID. f is convex: between two grid points it
// stays below their chord and above the line through the two grid points
// before.
inline void f_bounds(const learner &L, int n, double *lo, double *hi) {
  if (n < BOUND_EXACT) {
    *lo = *hi = L.f_exact[(size_t)n];
    return;
  }
  const double *g = L.f_grid.data() + ((unsigned)n >> GRID_BITS);
  double d = (double)((unsigned)n & (GRID - 1)) * (1.0 / (double)GRID);
  *hi = g[0] + (g[1] - g[0]) * d;
  *lo = g[0] + (g[0] - g[-1]) * d;
}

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

bool attr_ok(const learner &L, attr_no a) { return 0 <= a && a < L.sch->size; }

uint64_t pair_key(attr_no a, attr_no b) { return (uint64_t)(uint32_t)a << 32 | (uint32_t)b; }

// Notes the pair of a candidate; the candidates of one pair come together.
void note_pair(learner &L, attr_no a, attr_no b) {
  uint64_t key = pair_key(a, b);
  if (L.pair_keys.empty() || L.pair_keys.back() != key) L.pair_keys.push_back(key);
}

// ------------------------------------------------------------- the plans

// Whether candidate d is a threshold of a number attribute that the codes
// count: in the window, with one of the operators of the bins.
bool counted_threshold(const learner &L, const decision &d) {
  if (d.class_ != N_const || !attr_ok(L, d.attr) || !is_attr_num(d.attr, L.sch)) return false;
  const int t = d.inf.n_c.val;
  return t >= WIN_LO && t <= WIN_HI && (d.op == OP_le || d.op == OP_lt || d.op == OP_eq);
}

// The plan of a candidate that is not a counted threshold.
plan make_plan(learner &L, const dl_node *cand) {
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
void settle_plan(learner &L, plan &p) {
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
  return (int)std::max((size_t)1, std::min((size_t)team_size(L.tm), n / (size_t)get_learn_grain().plans));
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

// ------------------------------------------------------------ the codes

// What the codes read of a string column: per text number, the attribute's
// state of the text, and its text id when the attribute is compared with
// another one (equal texts, equal ids, whatever the attribute).
void settle_texts(learner &L) {
  for (str_attr &sa : L.strs) {
    const learn_column &c = L.lr->cols[(size_t)sa.attr];
    sa.state_of.resize(c.texts.size());
    for (size_t i = 0; i < c.texts.size(); i++) {
      auto it = sa.cand.find(std::string_view(c.texts[i], strlen(c.texts[i])));
      sa.state_of[i] = it == sa.cand.end() ? 0 : (uint32_t)it->second;
    }
  }
  // Ids for every attribute that a pair compares, in the codes or apart.
  std::vector<attr_no> compared;
  for (uint64_t key : L.pair_keys) {
    compared.push_back((attr_no)(key >> 32));
    compared.push_back((attr_no)(uint32_t)key);
  }
  std::unordered_map<std::string_view, uint32_t> ids;
  for (attr_no a : compared) {
    const learn_column &c = L.lr->cols[(size_t)a];
    std::vector<uint32_t> &gid = L.text_id_of[(size_t)a];
    if (c.type != ET_str || !gid.empty()) continue;
    gid.resize(c.texts.size());
    for (size_t i = 0; i < c.texts.size(); i++)
      gid[i] = ids.emplace(std::string_view(c.texts[i], strlen(c.texts[i])), (uint32_t)ids.size()).first->second;
  }
}

// Groups the factors into codes: the factors of many states alone, the others
// packed smallest first while the product stays within GROUP_CAP. The pairs'
// counts follow the codes' in a node's counts. The codes take 32 bits a row
// when one of them has more than 2^16 values, else 16.
void lay_out_codes(learner &L) {
  for (factor &f : L.facs) {
    switch (f.kind) {
      case F_NUM: f.nstates = L.nums[(size_t)f.a].nstates; break;
      case F_STR: f.nstates = (int)L.strs[(size_t)f.a].cand.size() + 1; break;
      case F_NPAIR: f.nstates = 3; break;
      case F_SPAIR:
      case F_GENERIC: f.nstates = 2; break;
    }
  }
  std::vector<int> order((size_t)L.facs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (int)i;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return L.facs[(size_t)x].nstates < L.facs[(size_t)y].nstates; });
  for (int fi : order) {
    factor &f = L.facs[(size_t)fi];
    uint64_t ns = (uint64_t)f.nstates;
    if (L.cols.empty() || (uint64_t)L.cols.back().nbins * ns > GROUP_CAP) L.cols.push_back(code_col{});
    code_col &cc = L.cols.back();
    f.col = (int)L.cols.size() - 1;
    f.stride = cc.nbins;
    cc.nbins = (uint32_t)((uint64_t)cc.nbins * ns);
    cc.facs.push_back(fi);
  }
  L.width = (int)L.cols.size();
  size_t at = 0, n_cl = (size_t)L.n_cl, marg = 0;
  for (code_col &cc : L.cols) {
    cc.at = at;
    at += n_cl * cc.nbins;
    if (cc.nbins > 65536) L.wide = true;
    for (int fi : cc.facs) {
      factor &f = L.facs[(size_t)fi];
      f.alone = cc.facs.size() == 1;
      if (!f.alone) f.marg_at = marg, marg += n_cl * (size_t)f.nstates;
    }
  }
  L.pair_at = at;
  L.nos_counts = at + (L.pairs_apart ? L.pair_keys.size() * n_cl * 2 : 0);
  L.marg.assign(marg, 0);
  size_t cum = 0;
  for (const factor &f : L.facs)
    if (f.wants_cum) cum += n_cl * (size_t)f.nstates;
  L.cum.assign(cum, 0);
}

// One block of rows while the codes are made: the values the factors read,
// one dense array per attribute, and for the candidates evaluated row by row
// the rows themselves, rebuilt from the columns.
struct code_block {
  int n = 0;
  std::vector<std::vector<int>> num;       // [number slot][row in block]: the value
  std::vector<std::vector<uint32_t>> sid;  // [string slot][row in block]: the state
  std::vector<std::vector<uint32_t>> gid;  // [string slot][row in block]: the text id
  std::vector<tuple_elem> cells;           // [row in block][attribute], when a factor is F_GENERIC
};

// The block of rows r0 .. r0 + n - 1.
void fill_block(const learner &L, size_t r0, int n, code_block &blk) {
  blk.n = n;
  for (size_t k = 0; k < L.nums.size(); k++) {
    const learn_column &c = L.lr->cols[(size_t)L.nums[k].attr];
    int *v = blk.num[k].data();
    if (c.wide)
      for (int i = 0; i < n; i++) v[i] = (int32_t)c.v32[r0 + (size_t)i];
    else
      for (int i = 0; i < n; i++) v[i] = (int16_t)c.v16[r0 + (size_t)i];
  }
  for (size_t k = 0; k < L.strs.size(); k++) {
    const str_attr &sa = L.strs[k];
    const learn_column &c = L.lr->cols[(size_t)sa.attr];
    const uint32_t *state = sa.state_of.data();
    const uint32_t *id = L.text_id_of[(size_t)sa.attr].data();
    uint32_t *sid = blk.sid[k].data(), *gid = blk.gid[k].data();
    for (int i = 0; i < n; i++) {
      uint32_t t = learn_text_no(c, r0 + (size_t)i);
      sid[i] = state[t];
      gid[i] = sa.shared ? id[t] : 0;
    }
  }
  if (!L.generic) return;
  const size_t w = (size_t)L.sch->size;
  for (size_t a = 0; a < w; a++) {
    const learn_column &c = L.lr->cols[a];
    for (int i = 0; i < n; i++) {
      tuple_elem &e = blk.cells[(size_t)i * w + a];
      if (c.type == ET_num)
        e.num = learn_num(c, r0 + (size_t)i);
      else if (c.type == ET_str)
        e.str = c.texts[learn_text_no(c, r0 + (size_t)i)];
      else
        e.num = 0;
    }
  }
}

// The state of factor f for the block's rows, times its stride, added to `out`.
// The dense arrays are walked whole, a fixed number of steps, which lets the
// compiler use vector instructions; entries past the block's rows are never
// read back.
void add_states(const learner &L, const factor &f, code_block &blk, uint32_t *__restrict out) {
  const uint32_t st = f.stride;
  const int n = blk.n;
  switch (f.kind) {
    case F_NUM: {
      const int *__restrict v = blk.num[(size_t)f.a].data();
      const num_attr &na = L.nums[(size_t)f.a];
      const uint32_t above = (uint32_t)f.nstates - 1;
      if (na.dense) {
        const uint16_t *bin = na.bin.data();
        const uint32_t size = (uint32_t)na.bin.size();
        const int lo_v = WIN_LO + na.lo;  // the value of bin[0]
        for (int i = 0; i < BLOCK; i++) {
          int x = v[i];
          uint32_t y = (uint32_t)x - (uint32_t)lo_v;
          uint32_t s = y < size ? bin[y] : x < lo_v ? (x < WIN_LO ? 0 : 1) : (x > WIN_HI ? above : above - 1);
          out[i] += s * st;
        }
      } else {
        for (int i = 0; i < n; i++) {
          int x = v[i];
          uint32_t s = x < WIN_LO ? 0 : x > WIN_HI ? above : (uint32_t)bin_of(na, x - WIN_LO);
          out[i] += s * st;
        }
      }
      break;
    }
    case F_STR: {
      const uint32_t *__restrict id = blk.sid[(size_t)f.a].data();
      for (int i = 0; i < BLOCK; i++) out[i] += id[i] * st;
      break;
    }
    case F_NPAIR: {
      const int *__restrict x = blk.num[(size_t)f.a].data();
      const int *__restrict y = blk.num[(size_t)f.b].data();
      for (int i = 0; i < BLOCK; i++) out[i] += (uint32_t)order_state(x[i], y[i]) * st;
      break;
    }
    case F_SPAIR: {
      const uint32_t *__restrict ga = blk.gid[(size_t)f.a].data();
      const uint32_t *__restrict gb = blk.gid[(size_t)f.b].data();
      for (int i = 0; i < BLOCK; i++) out[i] += ga[i] == gb[i] ? 0 : st;
      break;
    }
    case F_GENERIC: {
      const size_t w = (size_t)L.sch->size;
      for (int i = 0; i < n; i++) out[i] += (uint32_t)(satisfies(f.dec, blk.cells.data() + (size_t)i * w, L.sch) != 0) * st;
      break;
    }
  }
}

// The columns the pairs compare, each attribute once, over all rows: numbers
// as they are, texts as ids (equal texts, equal ids, whatever the attribute).
void make_pair_columns(learner &L) {
  std::vector<int> col_of((size_t)L.sch->size, -1);
  auto column = [&](attr_no a) {
    int &k = col_of[(size_t)a];
    if (k < 0) {
      k = (int)L.pair_attr.size();
      L.pair_attr.push_back(a);
    }
    return (uint32_t)k;
  };
  L.pair_a.resize(L.pair_keys.size());
  L.pair_b.resize(L.pair_keys.size());
  for (size_t p = 0; p < L.pair_keys.size(); p++) {
    L.pair_a[p] = column((attr_no)(L.pair_keys[p] >> 32));
    L.pair_b[p] = column((attr_no)(uint32_t)L.pair_keys[p]);
  }
  const size_t rows = (size_t)L.nos_rows, n_col = L.pair_attr.size();
  L.pair_vals.resize(n_col * rows);
  team_run(L.tm, (int)n_col, [&](int k) {
    const learn_column &c = L.lr->cols[(size_t)L.pair_attr[(size_t)k]];
    int32_t *out = L.pair_vals.data() + (size_t)k * rows;
    if (c.type == ET_num) {
      for (size_t r = 0; r < rows; r++) out[r] = learn_num(c, r);
    } else {
      const uint32_t *id = L.text_id_of[(size_t)L.pair_attr[(size_t)k]].data();
      for (size_t r = 0; r < rows; r++) out[r] = (int32_t)id[learn_text_no(c, r)];
    }
  });
}

// The pairs of the candidates, each once: factors of the codes when they are
// few, else counted apart.
void settle_pairs(learner &L) {
  std::sort(L.pair_keys.begin(), L.pair_keys.end());
  L.pair_keys.erase(std::unique(L.pair_keys.begin(), L.pair_keys.end()), L.pair_keys.end());
  L.pair_keys.shrink_to_fit();
  L.pairs_apart = L.pair_keys.size() > PAIRS_IN_CODES;
  if (L.pairs_apart) return;
  for (uint64_t key : L.pair_keys) {
    attr_no a = (attr_no)(key >> 32), b = (attr_no)(uint32_t)key;
    int f;
    if (is_attr_num(a, L.sch)) {
      f = new_factor(L, F_NPAIR, num_slot(L, a));
      L.facs[(size_t)f].b = num_slot(L, b);
    } else {
      int sa = str_slot(L, a), sb = str_slot(L, b);
      L.strs[(size_t)sa].shared = L.strs[(size_t)sb].shared = true;
      f = new_factor(L, F_SPAIR, sa);
      L.facs[(size_t)f].b = sb;
    }
    L.pair_fac.push_back(f);
  }
}

// Everything the codes need, from the plans: the bins, the pairs, the texts'
// states and the layout of the codes.
void plan_codes(learner &L) {
  make_bins(L);
  settle_pairs(L);
  settle_texts(L);
  if (L.pairs_apart) make_pair_columns(L);
  lay_out_codes(L);
}

// --------------------------------------------------------------- one node

struct node_rows {
  const int *rows = nullptr;  // row numbers, class after class, ascending
  bool all = false;           // every row, 0 .. nos_rows-1, without the list
  int base = 0;               // where the rows start in their list
  int depth = 1;              // the root is at depth 1
  int tot = 0;                // rows in all
  int sizes[MAX_CL];          // rows per class
  // The same over every process of a spread run (learn_sum_counts), where
  // tot and sizes count this process's rows; else equal to them. These
  // choose the node's test and its leaf.
  int all_tot = 0;
  int all_sizes[MAX_CL];
};

// The row at position k of the node.
inline int row_at(const node_rows &nr, int k) { return nr.all ? k : nr.rows[k]; }

// The tasks a step over `tot` rows is cut into: none below PAR_ROWS rows a
// task, at most the team's size.
int nos_row_tasks(const learner &L, long long tot, long long min_rows) {
  long long t = tot / std::max((long long)get_learn_grain().rows, min_rows);
  return (int)std::max(1LL, std::min((long long)team_size(L.tm), t));
}

// Rows of the block for which the first column is below the second, and for
// which both are equal. The block is walked whole, a fixed number of steps,
// so that the compiler uses vector instructions.
inline void compare_block(const int32_t *__restrict a, const int32_t *__restrict b, int *lt, int *eq) {
  int l = 0, e = 0;
  for (int i = 0; i < PAIR_BLOCK; i++) {
    l += a[i] < b[i];
    e += a[i] == b[i];
  }
  *lt = l;
  *eq = e;
}

// Counts the node's rows at positions from .. to-1, all of class c, per pair:
// a block of rows is copied out of the columns, and every pair is counted over
// it. Rows past the block's end hold 0 in every column: they are equal, never
// below, and taken off the equal count.
void count_pairs(const learner &L, const node_rows &nr, int c, int from, int to, int *out) {
  const size_t n_col = L.pair_attr.size(), n_pair = L.pair_keys.size();
  const size_t rows = (size_t)L.nos_rows, n_cl = (size_t)L.n_cl;
  std::vector<int32_t> blk(n_col * PAIR_BLOCK);
  int *cts = out + L.pair_at;
  for (int k = from; k < to;) {
    size_t n = std::min((size_t)PAIR_BLOCK, (size_t)(to - k));
    for (size_t j = 0; j < n_col; j++) {
      const int32_t *src = L.pair_vals.data() + j * rows;
      int32_t *dst = blk.data() + j * PAIR_BLOCK;
      if (nr.all)
        memcpy(dst, src + k, n * sizeof(int32_t));
      else
        for (size_t i = 0; i < n; i++) dst[i] = src[nr.rows[(size_t)k + i]];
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

// Where the counts of class c begin in counts `out`, for every code column.
void class_bases(const learner &L, int *out, int c, std::vector<int *> &base) {
  for (size_t j = 0; j < base.size(); j++) base[j] = out + L.cols[j].at + (size_t)c * L.cols[j].nbins;
}

// One row's codes `rw` counted, into the counts of its class `b`.
template <class Code>
inline void count_codes(int *const *b, const Code *rw, size_t w) {
  for (size_t j = 0; j < w; j++) b[j][rw[j]]++;
}

// Counts the node's rows at positions lo .. hi-1 per class and code, and per
// pair and class when the pairs are counted apart, adding to `out`.
template <class Code>
void count_range(const learner &L, const Code *rec, const node_rows &nr, int lo, int hi, int *out) {
  const size_t w = (size_t)L.width;
  std::vector<int *> base(w);
  int k = 0;
  for (int c = 0; c < L.n_cl; c++) {
    int end = k + nr.sizes[c];
    int from = std::max(k, lo), to = std::min(end, hi);
    if (from < to) {
      class_bases(L, out, c, base);
      int *const *b = base.data();
      if (nr.all) {
        for (int i = from; i < to; i++) count_codes(b, rec + (size_t)i * w, w);
      } else {
        for (int i = from; i < to; i++) count_codes(b, rec + (size_t)nr.rows[i] * w, w);
      }
      if (L.pairs_apart) count_pairs(L, nr, c, from, to, out);
    }
    k = end;
  }
}

// The tasks that count `tot` rows: a task's counting (a scattered add per row
// and code column) should outweigh clearing and summing its counts (a
// streamed pass each).
int nos_count_tasks(const learner &L, long long tot) {
  return nos_row_tasks(L, tot, (long long)(L.nos_counts / (2 * (size_t)std::max(1, L.width))));
}

// The counts of a step whose tasks count rows, added up per thread of the
// step (team_run_slots): the first thread's go straight into the step's
// counts `out`, each other's into its part of L.count_parts. A part is
// cleared and summed a class at a time, only for the classes of the rows
// its thread took (a node's rows come class after class, so a task's rows
// are mostly of one class), and the pairs' counts whole. Integer counts:
// the sum is exact whichever thread counted what.
struct step_counts {
  node_counts *out = nullptr;  // null: the step counts nothing
  int n_cl = 0;
  std::vector<char> used;      // per thread: it took a task
  std::vector<char> cleared;   // per thread and class: its counts of the class are cleared
};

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
  int nos_tasks = nos_count_tasks(L, nr.tot);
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

// Writes every row's codes, the blocks of rows shared out among the team.
// With `root` (every row), its counts may go to *out as count_rows would
// count them, each block counted as soon as its codes are written, while
// they are in cache: when counting the rows would keep the whole team busy.
// Returns whether they did.
template <class Code>
bool make_codes(learner &L, Code *rec, const node_rows *root, node_counts *out) {
  const size_t w = (size_t)L.width, rows = (size_t)L.nos_rows;
  const int nos_blocks = (int)((rows + BLOCK - 1) / BLOCK);
  const int nos_tasks = std::min(nos_blocks, 4 * team_size(L.tm));
  const bool counting = root && nos_count_tasks(L, root->tot) >= std::min(team_size(L.tm), nos_blocks);
  step_counts sc = begin_counts(L, counting ? out : nullptr, std::min(nos_tasks, team_size(L.tm)));
  // Each thread's scratch, made when it takes its first task.
  std::vector<code_block> blks((size_t)team_size(L.tm));
  std::vector<std::vector<uint32_t>> bufs((size_t)team_size(L.tm));
  team_run_slots(L.tm, nos_tasks, [&](int task, int slot) {
    const int b0 = task_first(nos_blocks, nos_tasks, task), b1 = task_first(nos_blocks, nos_tasks, task + 1);
    int *counts = root ? slot_counts(L, sc, slot, *root, (int)std::min(rows, (size_t)b0 * BLOCK),
                                     (int)std::min(rows, (size_t)b1 * BLOCK))
                       : nullptr;
    std::vector<uint32_t> &buf = bufs[(size_t)slot];
    code_block &blk = blks[(size_t)slot];
    if (buf.empty()) {
      buf.resize(BLOCK);
      blk.num.assign(L.nums.size(), std::vector<int>(BLOCK));
      blk.sid.assign(L.strs.size(), std::vector<uint32_t>(BLOCK));
      blk.gid.assign(L.strs.size(), std::vector<uint32_t>(BLOCK));
      if (L.generic) blk.cells.resize((size_t)BLOCK * (size_t)L.sch->size);
    }
    for (int b = b0; b < b1; b++) {
      size_t r0 = (size_t)b * BLOCK;
      int n = (int)std::min((size_t)BLOCK, rows - r0);
      fill_block(L, r0, n, blk);
      Code *dst = rec + r0 * w;
      for (size_t j = 0; j < w; j++) {
        std::fill(buf.begin(), buf.end(), 0u);
        for (int fi : L.cols[j].facs) add_states(L, L.facs[(size_t)fi], blk, buf.data());
        for (int i = 0; i < n; i++) dst[(size_t)i * w + j] = (Code)buf[(size_t)i];
      }
      if (counts) count_range(L, rec, *root, (int)r0, (int)r0 + n, counts);
    }
  });
  sum_counts_of(L, sc);
  return counting;
}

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
inline void plan_counts(const learner &L, const node_counts &cts, const plan &p, int *c0) {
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

tree_node *leaf_node(const learner &L, const int *sizes) {
  tree_node *tn = new tree_node{};
  tn->dec.class_ = C_leaf;
  tn->dec.op = OP_none;
  tn->dec.inf.c_c.choice = 0;
  tn->dec.inf.c_c.cf = 0;
  tn->nos_children = 0;
  tn->children = nullptr;
  if (L.n_cl >= 1) {
    // Ties go to the lowest class number.
    int best = 0, best_ct = sizes[0], total = sizes[0];
    for (int i = 1; i < L.n_cl; i++) {
      total += sizes[i];
      if (sizes[i] > best_ct) {
        best_ct = sizes[i];
        best = i;
      }
    }
    if (total > 0) {
      tn->dec.inf.c_c.choice = best;
      tn->dec.inf.c_c.cf = (int)(((long long)best_ct * 100) / total);
    }
  }
  return tn;
}

int classes_with_rows(const learner &L, const int *sizes) {
  int ct = 0;
  for (int c = 0; c < L.n_cl; c++) ct += sizes[c] > 0;
  return ct;
}

bool node_is_leaf(const learner &L, const int *sizes, int depth) {
  return depth > L.max_depth || classes_with_rows(L, sizes) < 2;
}

// The best candidate of a node: its plan (null when none gains anything),
// its gain and its rows per class for which it holds.
struct best_test {
  const plan *p = nullptr;
  double gain = 0;
  int c0[MAX_CL];
};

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
best_test best_in_plans(const learner &L, const node_counts &cts, const node_rows &nr, const node_terms &nt,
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

// The outcome (0 holds, 1 fails) of the chosen candidate for every value of
// its factor's code.
std::vector<uint8_t> outcome_of_codes(const learner &L, const plan &best) {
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
void scatter_range(const learner &L, const Code *rec, const row_outcome<Code> &ro, const node_rows &nr, int lo,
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
                   int counted = -1, node_counts *out = nullptr) {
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
void sum_counts(int depth, const std::vector<node_counts *> &sets) {
  if (!learn_sum_counts || sets.empty()) return;
  if (sets.size() == 1) {
    learn_sum_counts(depth, sets[0]->data(), sets[0]->size());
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
  learn_sum_counts(depth, all.data(), n);
  at = 0;
  for (node_counts *s : sets) {
    std::copy(all.begin() + (ptrdiff_t)at, all.begin() + (ptrdiff_t)(at + s->size()), s->begin());
    at += s->size();
  }
}

// The rows per class of a node from its list of rows (class after class).
void class_sizes_of(const learner &L, node_rows &nr) {
  const int *end = nr.rows + nr.tot;
  for (int c = 0; c < L.n_cl; c++) {
    const int *lo = std::lower_bound(nr.rows, end, (int)L.lr->start[(size_t)c]);
    const int *hi = std::lower_bound(lo, end, (int)L.lr->start[(size_t)c + 1]);
    nr.sizes[c] = (int)(hi - lo);
  }
}

// A node waiting for its test: where its tree node goes, its rows and, when
// it may be split, its counts.
struct pending_node {
  tree_node **at;
  node_rows nr;
  node_counts cts;
};

// How many nodes' counts a learning run holds at once: what counts_bytes
// reckons with.
int counts_held(const learner &L) { return L.max_depth + 3; }

// Decides the test of node p and puts its tree node in place. Split, its
// rows go to the children (child 0's first, in its place in the list of
// the children's depth); children that may be split again join `kids`, and
// when one of them may, the smaller child's counts are counted here (into
// `smalls`, a pointer to them) and the larger one is given its parent's
// counts, from which the smaller's are taken once they are summed over
// every process (`larges`, the larger's counts beside the smaller's, null
// when it is not kept).
template <class Code>
void split_node(learner &L, const Code *rec, pending_node &p, std::vector<pending_node> &kids,
                std::vector<node_counts *> &smalls, std::vector<node_counts *> &larges,
                std::vector<std::unique_ptr<node_counts>> &spare) {
  const node_rows &nr = p.nr;
  if (node_is_leaf(L, nr.all_sizes, nr.depth)) {
    *p.at = leaf_node(L, nr.all_sizes);
    return;
  }
  node_histograms(L, p.cts);
  best_test best = find_best_test(L, p.cts, nr);
  if (!(best.gain > 0.00001)) {
    *p.at = leaf_node(L, nr.all_sizes);
    node_counts().swap(p.cts);
    return;
  }

  tree_node *tn = new tree_node{};
  tn->dec = best.p->cand->dec;
  tn->nos_children = 2;
  tn->children = new tree_node *[2];
  *p.at = tn;

  node_rows kid[2];
  for (int j = 0; j < 2; j++) {
    kid[j].depth = nr.depth + 1;
    kid[j].all_tot = 0;
  }
  for (int c = 0; c < L.n_cl; c++) {
    kid[0].all_sizes[c] = best.c0[c];
    kid[1].all_sizes[c] = nr.all_sizes[c] - best.c0[c];
    kid[0].all_tot += kid[0].all_sizes[c];
    kid[1].all_tot += kid[1].all_sizes[c];
  }
  for (int j = 0; j < 2; j++) {
    kid[j].tot = kid[j].all_tot;
    memcpy(kid[j].sizes, kid[j].all_sizes, sizeof(int) * (size_t)L.n_cl);
  }
  bool needs_counts[2];
  for (int j = 0; j < 2; j++) needs_counts[j] = !node_is_leaf(L, kid[j].all_sizes, kid[j].depth);
  for (int j = 0; j < 2; j++)
    if (!needs_counts[j]) tn->children[j] = leaf_node(L, kid[j].all_sizes);
  if (!needs_counts[0] && !needs_counts[1]) {
    node_counts().swap(p.cts);
    return;
  }

  entries<int> &lp = L.lists[nr.depth & 1];
  if (lp.empty()) lp.resize((size_t)std::max(1, L.nos_rows));
  int *list = lp.data();
  const int small = kid[0].all_tot <= kid[1].all_tot ? 0 : 1, large = 1 - small;
  const bool counted = partition_counts(L, nr);
  node_counts small_cts;
  // A spread run learns this process's part of the children's rows as it
  // partitions them.
  kid[0].tot = partition_rows(L, rec, nr, *best.p, learn_sum_counts ? -1 : kid[0].tot, list,
                              counted ? small : -1, counted ? &small_cts : nullptr);
  kid[1].tot = nr.tot - kid[0].tot;
  kid[0].base = nr.base;
  kid[1].base = nr.base + kid[0].tot;
  for (int j = 0; j < 2; j++) kid[j].rows = list + kid[j].base;
  if (learn_sum_counts)
    for (int j = 0; j < 2; j++) class_sizes_of(L, kid[j]);

  node_counts *kid_cts[2] = {nullptr, nullptr};
  for (int j = 0; j < 2; j++) {
    if (!needs_counts[j]) continue;
    kids.push_back(pending_node{&tn->children[j], kid[j], {}});
    kid_cts[j] = &kids.back().cts;
  }
  // The smaller child's counts are needed for the larger's even when it is
  // a leaf itself.
  if (!kid_cts[small]) {
    spare.push_back(std::make_unique<node_counts>());
    kid_cts[small] = spare.back().get();
  }
  if (counted)
    kid_cts[small]->swap(small_cts);
  else
    count_rows(L, rec, kid[small], *kid_cts[small]);
  if (kid_cts[large]) kid_cts[large]->swap(p.cts);  // the parent's counts, less the smaller's later
  node_counts().swap(p.cts);
  smalls.push_back(kid_cts[small]);
  larges.push_back(kid_cts[large]);
}

// Grows the nodes of `front`, all of one depth, a level at a time: every
// node of a group is split, the smaller children's counts of the whole
// group summed over every process at once, and the group's children grown
// (the same way) before the next group. A group is as large as the counts
// held allow (counts_held: `held` by the levels above, the front's nodes
// still waiting, the smaller children's counted so far), so that a tree of
// the classic depth sums one level's counts at a time. The nodes' kids
// vector is reserved ahead: the pointers into it stay valid.
template <class Code>
void grow_front(learner &L, const Code *rec, std::vector<pending_node> &front, int held) {
  for (size_t i = 0; i < front.size();) {
    const int waiting = (int)(front.size() - i);
    // The children of the deepest tests are leaves: nothing is counted.
    size_t group = front[i].nr.depth >= L.max_depth ? (size_t)waiting
                                                     : (size_t)std::max(1, counts_held(L) - held - waiting);
    size_t end = std::min(front.size(), i + group);
    std::vector<pending_node> kids;
    kids.reserve(2 * (end - i));
    std::vector<node_counts *> smalls, larges;
    std::vector<std::unique_ptr<node_counts>> spare;
    for (size_t k = i; k < end; k++) split_node(L, rec, front[k], kids, smalls, larges, spare);
    sum_counts(front[i].nr.depth + 1, smalls);
    for (size_t k = 0; k < smalls.size(); k++)
      if (larges[k]) subtract_counts(L, *larges[k], *smalls[k]);
    spare.clear();
    i = end;
    grow_front(L, rec, kids, held + (int)(front.size() - i));
  }
  std::vector<pending_node>().swap(front);
}

// What the candidates still cost a learning run once their plans are made: a
// node's counts (their states, or their pairs, times the classes) for every
// depth that may be waiting while a sibling's subtree grows, with the
// parent's, both children's and the counting's scratch. What the rows cost
// (their codes and row lists) is not the candidates' doing: when it cannot be
// had, the run ends with "out of memory".
double counts_bytes(const learner &L) {
  return (double)L.nos_counts * (double)sizeof(int) * (double)(L.max_depth + 3);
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

// The rows' columns, once the codes hold all the learner reads of them.
void release_columns(learn_rows *lr) {
  for (learn_column &c : lr->cols) {
    c.v16.release();
    c.v32.release();
    std::unordered_map<std::string_view, uint32_t>().swap(c.ids);
  }
}

// The codes of every row, made once in the width the layout chose, and the
// tree grown from them.
template <class Code>
tree_node *grow_tree(learner &L, const int *root_sizes, const int *all_sizes) {
  // Every entry is written: no need to clear the memory first.
  entries<Code> codes;
  codes.resize(std::max((size_t)1, (size_t)L.width * (size_t)L.nos_rows));
  entries_small_pages(codes.data(), codes.size() * sizeof(Code), team_size(L.tm));  // the team writes them
  Code *rec = codes.data();
  node_rows root;
  root.all = true;
  root.tot = L.nos_rows;
  memcpy(root.sizes, root_sizes, sizeof(int) * (size_t)L.n_cl);
  root.all_tot = L.all_rows;
  memcpy(root.all_sizes, all_sizes, sizeof(int) * (size_t)L.n_cl);
  tree_node *tree = nullptr;
  std::vector<pending_node> front{pending_node{&tree, root, {}}};
  // The root's rows are counted as their codes are made, when the counting
  // tasks keep the team busy; else apart.
  const bool counted = !node_is_leaf(L, root.all_sizes, 1);
  const bool with_codes = make_codes(L, rec, counted ? &root : nullptr, &front[0].cts);
  if (L.spent) release_columns(L.spent);
  if (counted) {
    if (!with_codes) count_rows(L, rec, root, front[0].cts);
    sum_counts(1, {&front[0].cts});
  }
  grow_front(L, rec, front, 0);
  if (L.then_exit) entries_leave_to_exit();
  return tree;
}

// Grows the tree of every candidate of `dl` to `max_depth` levels of tests.
decision_tree *learn(class_sch *cl, schema *sch, const learn_rows *lr, learn_rows *spent, decision_list dl,
                     int max_depth, int min_leaf, bool then_exit) {
  learner L;
  L.sch = sch;
  L.lr = lr;
  L.spent = spent;
  L.then_exit = then_exit;
  L.n_cl = cl->nos_classes;
  L.max_depth = max_depth;
  L.min_leaf = min_leaf;
  assert(nos_learn_rows(lr) < 2147483647 - 2 * GRID);  // the grid of bounds reaches past the last row
  L.nos_rows = (int)nos_learn_rows(lr);
  int sizes[MAX_CL];
  for (int c = 0; c < L.n_cl; c++) sizes[c] = (int)(lr->start[(size_t)c + 1] - lr->start[(size_t)c]);
  int all_sizes[MAX_CL];
  memcpy(all_sizes, sizes, sizeof(int) * (size_t)L.n_cl);
  if (learn_sum_counts) learn_sum_counts(0, all_sizes, (size_t)L.n_cl);
  L.all_rows = 0;
  for (int c = 0; c < L.n_cl; c++) L.all_rows += all_sizes[c];
  // The candidates counted, the first of every stretch of the grain's
  // plans kept for make_plans.
  const long long per = get_learn_grain().plans;
  long long cands = 0;
  std::vector<const dl_node *> firsts;
  for (const dl_node *p = dl; p; p = p->next)
    if (cands++ % per == 0) firsts.push_back(p);
  // No more threads than the rows or the candidates give work to.
  long long work = std::max((long long)L.nos_rows / get_learn_grain().rows, cands / get_learn_grain().plans);
  L.tm = mk_team((int)std::max(1LL, std::min((long long)nos_threads(), work)));

  L.num_of.assign((size_t)std::max(0, sch->size), -1);
  L.str_of.assign((size_t)std::max(0, sch->size), -1);
  L.text_id_of.assign((size_t)std::max(0, sch->size), {});
  long long nos_cands = cands;
  make_plans(L, firsts, (size_t)per, (size_t)nos_cands);
  plan_codes(L);
  settle_plans(L);
  check_candidate_memory(nos_cands, counts_bytes(L));
  fill_terms(L);

  decision_tree *dt = new decision_tree;
  dt->sch = sch;
  dt->cl = cl;
  dt->tree = L.wide ? grow_tree<uint32_t>(L, sizes, all_sizes) : grow_tree<uint16_t>(L, sizes, all_sizes);
  free_team(L.tm);
  L.plans.release();
  for (entries<int> &l : L.lists) l.release();
  L.count_parts.release();
  entries_drop_spare();  // nothing after the learning takes the pages over
  return dt;
}

// The kind of a candidate, as the learner options name them; 0 for a
// decision no candidate list holds.
unsigned kind_of(const decision &d) {
  switch (d.class_) {
    case N_const: return d.op == OP_eq ? LT_number_equal : LT_threshold;
    case S_const: return LT_string_equal;
    case N_pair: return LT_number_pair;
    case S_pair: return LT_string_pair;
    default: return 0;
  }
}

// A whole number from 0 to `max`, written in decimal digits alone.
bool parse_whole(const char *s, long long max, long long *out) {
  if (!*s) return false;
  long long v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

struct kind_name {
  const char *name;
  unsigned bit;
};
const kind_name kind_names[] = {{"threshold", LT_threshold},
                                {"number-equal", LT_number_equal},
                                {"string-equal", LT_string_equal},
                                {"number-pair", LT_number_pair},
                                {"string-pair", LT_string_pair}};

// The LT_ bits of a comma list of kind names, or 0 when a name is unknown or
// the list has an empty entry.
unsigned parse_kinds(const char *s) {
  unsigned bits = 0;
  std::string_view rest(s);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    unsigned bit = 0;
    for (const kind_name &k : kind_names)
      if (word == k.name) bit = k.bit;
    if (!bit) return 0;
    bits |= bit;
    if (comma == std::string_view::npos) return bits;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

// The options' candidate list: the kinds asked for, in the list's order;
// decisions of no kind stay. Null when every kind is asked for.
static decision_list kept_kinds(decision_list dl, const learn_options *opt) {
  if ((opt->tests & LT_all) == LT_all) return nullptr;
  decision_list kept = nullptr;
  dl_node **tail = &kept;
  for (const dl_node *p = dl; p; p = p->next) {
    unsigned kind = kind_of(p->dec);
    if (kind && !(kind & opt->tests)) continue;
    *tail = add_dec_list(nullptr, p->dec);
    tail = &(*tail)->next;
  }
  return kept;
}

// The tree of the compact rows of the class tables, under `opt`.
static decision_tree *learn_rows_with(class_sch *cl, schema *sch, const learn_rows *lr, learn_rows *spent,
                                      decision_list dl, const learn_options *opt) {
  bool filter = (opt->tests & LT_all) != LT_all;
  decision_list kept = kept_kinds(dl, opt);
  decision_tree *dt = learn(cl, sch, lr, spent, filter ? kept : dl, opt->max_depth, opt->min_leaf, opt->then_exit);
  free_dec_list(kept);
  return dt;
}

static void check_options(const class_sch *cl, const learn_options *opt) {
  assert(1 <= opt->max_depth && opt->max_depth <= LEARN_DEPTH_LIMIT);
  assert(opt->min_leaf >= 0);
  if (cl->nos_classes > LEARN_WIDE_MAX_CLASSES) {
    fprintf(stderr, "%s: too many classes (%d), at most %d\n", progname, cl->nos_classes,
            (int)LEARN_WIDE_MAX_CLASSES);
    exit(1);
  }
}

// learn_rows_with on the compact rows of the tables; the tree's schema is
// the first table's.
static decision_tree *learn_tables_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                                        const learn_options *opt) {
  learn_rows *lr = mk_learn_rows(sch, cl->nos_classes, tab);
  decision_tree *dt = learn_rows_with(cl, sch, lr, lr, dl, opt);
  free_learn_rows(lr);
  if (cl->nos_classes > 0) dt->sch = tab[0].sch;
  return dt;
}

decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl) {
  assert(cl->nos_classes < 10);
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  static const learn_options classic;
  return learn_tables_with(cl, sch, tab, dl, &classic);
}

decision_tree *learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                               const learn_options *opt) {
  static const learn_options defaults;
  if (!opt) opt = &defaults;
  check_options(cl, opt);
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  return learn_tables_with(cl, sch, tab, dl, opt);
}

decision_tree *learn_tree_of(class_sch *cl, schema *sch, const learn_rows *lr, decision_list dl,
                             const learn_options *opt) {
  static const learn_options defaults;
  if (!opt) opt = &defaults;
  check_options(cl, opt);
  assert(lr->nos_classes == cl->nos_classes);
  return learn_rows_with(cl, sch, lr, nullptr, dl, opt);
}

decision_tree *learn_tree_spending(class_sch *cl, schema *sch, learn_rows *lr, decision_list dl,
                                   const learn_options *opt) {
  static const learn_options defaults;
  if (!opt) opt = &defaults;
  check_options(cl, opt);
  assert(lr->nos_classes == cl->nos_classes);
  return learn_rows_with(cl, sch, lr, lr, dl, opt);
}

int take_learn_option(int argc, char **argv, int *i, learn_options *opt) {
  const char *name = argv[*i];
  bool depth = strcmp(name, "--depth") == 0, min_leaf = strcmp(name, "--min-leaf") == 0,
       tests = strcmp(name, "--tests") == 0;
  if (!depth && !min_leaf && !tests) return 0;
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: %s needs a value\n", progname, name);
    exit(1);
  }
  const char *value = argv[*i + 1];
  long long v = 0;
  if (depth) {
    if (!parse_whole(value, LEARN_DEPTH_LIMIT, &v) || v < 1) {
      fprintf(stderr, "%s: --depth takes a number of levels from 1 to %d, not %s\n", progname,
              (int)LEARN_DEPTH_LIMIT, value);
      exit(1);
    }
    opt->max_depth = (int)v;
  } else if (min_leaf) {
    if (!parse_whole(value, INT_MAX, &v)) {
      fprintf(stderr, "%s: --min-leaf takes a number of rows from 0 to %d, not %s\n", progname,
              INT_MAX, value);
      exit(1);
    }
    opt->min_leaf = (int)v;
  } else {
    unsigned bits = parse_kinds(value);
    if (!bits) {
      fprintf(stderr,
              "%s: --tests takes a comma list of threshold, number-equal, string-equal, "
              "number-pair and string-pair, not %s\n",
              progname, value);
      exit(1);
    }
    opt->tests = bits;
  }
  *i += 2;
  return 1;
}
