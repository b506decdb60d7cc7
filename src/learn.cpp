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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "dt_util.h"
#include "info.h"
#include "main.h"
#include "strcmpl.h"

namespace {

// Threshold window: only values from WIN_LO to WIN_HI ever neighbour a
// threshold; every value below (the missing number among them) compares the
// same way against any threshold inside, and so does every value above.
enum { WIN_LO = -32766, WIN_HI = 32766, WIN_SIZE = WIN_HI - WIN_LO + 1 };

// The most classes any learner here counts.
enum { MAX_CL = LEARN_WIDE_MAX_CLASSES };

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

struct num_attr {
  attr_no attr;
  int fac = -1;               // its factor, once a threshold names it
  std::vector<int> cuts;      // window offsets at which a bin starts (sorted once all are known)
  int lo = WIN_SIZE;          // the window offset that bin[0] is for
  std::vector<uint16_t> bin;  // bins of offsets lo .. lo + bin.size() - 1, from 1
  bool dense = true;          // bins read from `bin`; else searched in `cuts`
  int nstates = 0;            // bins inside the window, and one on each side
};

struct str_attr {
  attr_no attr;
  int fac = -1;
  std::unordered_map<std::string_view, int> cand;  // candidate text -> state, from 1
  bool shared = false;  // compared with another attribute: its rows need text ids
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

struct plan {
  plan_kind kind;
  int fac;
  int arg;
  const dl_node *cand;
};

struct learner {
  class_sch *cl;
  schema *sch;
  table *tab;
  int n_cl;
  int nos_rows;
  int max_depth = LEARN_MAX_DEPTH;
  int min_leaf = 0;
  int start[MAX_CL + 1];            // first row number of each class
  std::vector<num_attr> nums;
  std::vector<str_attr> strs;
  std::vector<factor> facs;
  std::vector<code_col> cols;
  std::vector<plan> plans;          // one per candidate, in list order
  int width = 0;                    // codes per row
  bool wide = false;                // codes need 32 bits
  uint16_t *rec16 = nullptr;        // row-major codes, when !wide (malloc)
  uint32_t *rec32 = nullptr;        // row-major codes, when wide (malloc)
  size_t nos_counts = 0;            // size of one node's counts
  std::vector<int> marg;            // per node: histograms of the shared factors
  std::vector<int> cum;             // per node: cumulative histograms
  std::vector<int> lasts;           // per node: counts of the last candidate scored per factor
  std::vector<int> num_of, str_of;  // per attribute: its slot, or -1
  std::unordered_map<std::string_view, int> texts;  // text -> id, for the text pairs of the codes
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
  // Row lists of the nodes of each depth below the root: the nodes of one
  // depth share a list, each holding the part its parent held in the list above.
  std::unique_ptr<int[]> level_rows[LEARN_DEPTH_LIMIT + 1];
  std::vector<double> f_exact;      // ent_of_int(n) for n < BOUND_EXACT
  std::vector<double> f_grid;       // ent_of_int(k * GRID) for k = 0 .. nos_rows / GRID + 1
  int memo_n = 0;                   // f_memo holds n < memo_n
  double *f_memo = nullptr;         // ent_of_int(n) for 2 <= n < memo_n, 0 before it is needed
};

// Everything a node's counting gives, laid out by the `at` fields: per class,
// rows per code of every code column, then the pairs' counts. Counts of a
// child are those of its parent less those of its sibling, so only one child
// of two is counted row by row.
typedef std::vector<int> node_counts;

// ent_of_int, memoised for small counts: the same function, so the same
// values. f(0) = f(1) = 0 and f(n) > 0 above, so 0 marks an entry not yet
// computed. Large counts rarely repeat and a table of them would not stay in
// cache: they are computed each time.
inline double f_of(const learner &L, int n) {
  if (n < 2) return ent_of_int(n);
  if (n >= L.memo_n) return ent_of_int(n);
  double v = L.f_memo[n];
  if (v == 0) v = L.f_memo[n] = ent_of_int(n);
  return v;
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
    case N_const: {
      int t = d.inf.n_c.val;
      if (!is_attr_num(d.attr, L.sch) || t < WIN_LO || t > WIN_HI) break;
      if (d.op != OP_le && d.op != OP_lt && d.op != OP_eq) break;
      num_attr &na = L.nums[(size_t)num_slot(L, d.attr)];
      if (na.fac < 0) na.fac = new_factor(L, F_NUM, num_slot(L, d.attr));
      p.fac = na.fac;
      p.kind = d.op == OP_eq ? P_STATE : P_CUM;
      if (p.kind == P_CUM) L.facs[(size_t)p.fac].wants_cum = true;
      // v < t needs a bin to start at t, v <= t one after t, v == t both.
      int x = t - WIN_LO;
      if (d.op != OP_le) na.cuts.push_back(x);
      if (d.op != OP_lt) na.cuts.push_back(x + 1);
      p.arg = x;  // a window offset; turned into a bin once all bins are known
      return p;
    }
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
  return p;
}

// Bins of the number attributes: a bin starts at every cut of the candidates,
// and the values below and above the window have a bin each. The bins of the
// offsets from the first cut to the last are kept in a table when it is small
// beside the rows and cuts (always for large tables), else found by a search.
void make_bins(learner &L) {
  for (num_attr &na : L.nums) {
    if (na.fac < 0) continue;
    std::vector<int> &cuts = na.cuts;
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Cuts at the window's ends start no bin inside it.
    while (!cuts.empty() && cuts.back() >= WIN_SIZE) cuts.pop_back();
    if (!cuts.empty() && cuts.front() <= 0) cuts.erase(cuts.begin());
    na.nstates = (int)cuts.size() + 3;
    if (cuts.empty()) continue;
    size_t range = (size_t)(cuts.back() - cuts.front()) + 1;
    na.dense = range <= 4 * (cuts.size() + (size_t)L.nos_rows) + 64;
    if (!na.dense) continue;
    na.lo = cuts.front();
    na.bin.resize(range);
    uint16_t k = 1;
    size_t next = 0;
    for (size_t i = 0; i < range; i++) {
      while (next < cuts.size() && cuts[next] <= na.lo + (int)i) k++, next++;
      na.bin[i] = k;
    }
  }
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

// ------------------------------------------------------------ the codes

enum { PTR_CACHE_BITS = 12 };

inline unsigned ptr_slot(const char *p) { return text_ptr_slot(p, PTR_CACHE_BITS); }

// Per string attribute, a direct-mapped cache of text pointers in front of the
// lookups by text: the texts are interned, so most rows need no hashing.
struct str_cache {
  std::vector<const char *> ptr;
  std::vector<uint32_t> sid;  // the attribute's state of the text
  std::vector<uint32_t> gid;  // the text's id, when the attribute is shared
};

void empty_cache(str_cache &ch) {
  ch.ptr.assign((size_t)1 << PTR_CACHE_BITS, nullptr);
  ch.sid.assign((size_t)1 << PTR_CACHE_BITS, 0);
  ch.gid.assign((size_t)1 << PTR_CACHE_BITS, 0);
}

// The state of a string cell and, for a shared attribute, its text id (equal
// texts, equal ids, whatever the attribute).
inline void text_state(learner &L, const str_attr &sa, str_cache &ch, const char *s, uint32_t *sid,
                       uint32_t *gid) {
  unsigned slot = ptr_slot(s);
  if (ch.ptr[slot] != s) {
    std::string_view v(s, strlen(s));
    auto it = sa.cand.find(v);
    ch.sid[slot] = it == sa.cand.end() ? 0 : (uint32_t)it->second;
    ch.gid[slot] = sa.shared ? (uint32_t)L.texts.emplace(v, (int)L.texts.size()).first->second : 0;
    ch.ptr[slot] = s;
  }
  *sid = ch.sid[slot];
  *gid = ch.gid[slot];
}

// Groups the factors into codes: the factors of many states alone, the others
// packed smallest first while the product stays within GROUP_CAP. The pairs'
// counts follow the codes' in a node's counts.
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
  L.lasts.assign(L.facs.size() * n_cl, 0);
}

// One block of rows while the codes are made: the rows, and the cells the
// factors read, one dense array per attribute.
struct code_block {
  int n = 0;
  tuple tp[BLOCK];
  std::vector<std::vector<int>> num;       // [number slot][row in block]: the value
  std::vector<std::vector<uint32_t>> sid;  // [string slot][row in block]: the state
  std::vector<std::vector<uint32_t>> gid;  // [string slot][row in block]: the text id
};

// The state of factor f for the block's rows, times its stride, added to `out`.
// The dense arrays are walked whole, a fixed number of steps, which lets the
// compiler use vector instructions; entries past the block's rows are never
// read back.
void add_states(const learner &L, const factor &f, const code_block &blk, uint32_t *__restrict out) {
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
      for (int i = 0; i < BLOCK; i++) out[i] += (x[i] < y[i] ? 0 : x[i] == y[i] ? st : 2 * st);
      break;
    }
    case F_SPAIR: {
      const uint32_t *__restrict ga = blk.gid[(size_t)f.a].data();
      const uint32_t *__restrict gb = blk.gid[(size_t)f.b].data();
      for (int i = 0; i < BLOCK; i++) out[i] += ga[i] == gb[i] ? 0 : st;
      break;
    }
    case F_GENERIC:
      for (int i = 0; i < n; i++) out[i] += (uint32_t)(satisfies(f.dec, blk.tp[i], L.sch) != 0) * st;
      break;
  }
}

// One pass over the rows, a block at a time, writes every row's codes.
template <class Code>
void make_codes(learner &L, Code *&rec) {
  const size_t w = (size_t)L.width;
  const size_t n_num = L.nums.size(), n_str = L.strs.size();
  std::vector<str_cache> caches(n_str);
  for (str_cache &ch : caches) empty_cache(ch);
  std::vector<attr_no> num_at(n_num), str_at(n_str);
  for (size_t k = 0; k < n_num; k++) num_at[k] = L.nums[k].attr;
  for (size_t k = 0; k < n_str; k++) str_at[k] = L.strs[k].attr;
  // Every entry is written below: no need to clear the memory first.
  rec = static_cast<Code *>(malloc(std::max((size_t)1, w * (size_t)L.nos_rows) * sizeof(Code)));
  if (!rec) out_of_memory();
  std::vector<uint32_t> buf(BLOCK);
  std::unique_ptr<code_block> blk(new code_block);
  blk->num.assign(n_num, std::vector<int>(BLOCK));
  blk->sid.assign(n_str, std::vector<uint32_t>(BLOCK));
  blk->gid.assign(n_str, std::vector<uint32_t>(BLOCK));
  std::vector<int *> num(n_num);
  std::vector<uint32_t *> sid(n_str), gid(n_str);
  for (size_t k = 0; k < n_num; k++) num[k] = blk->num[k].data();
  for (size_t k = 0; k < n_str; k++) sid[k] = blk->sid[k].data(), gid[k] = blk->gid[k].data();
  size_t r0 = 0;
  for (int c = 0; c < L.n_cl; c++) {
    const std::vector<tuple> &tups = L.tab[c].tups;
    for (size_t i0 = 0; i0 < tups.size(); i0 += BLOCK) {
      int n = (int)std::min((size_t)BLOCK, tups.size() - i0);
      blk->n = n;
      const tuple *tp = tups.data() + i0;
      for (int i = 0; i < n; i++) {
        tuple t = tp[i];
        blk->tp[i] = t;
        for (size_t k = 0; k < n_num; k++) num[k][i] = t[num_at[k]].num;
        for (size_t k = 0; k < n_str; k++)
          text_state(L, L.strs[k], caches[k], t[str_at[k]].str, sid[k] + i, gid[k] + i);
      }
      Code *dst = rec + r0 * w;
      for (size_t j = 0; j < w; j++) {
        std::fill(buf.begin(), buf.end(), 0u);
        for (int fi : L.cols[j].facs) add_states(L, L.facs[(size_t)fi], *blk, buf.data());
        for (int i = 0; i < n; i++) dst[(size_t)i * w + j] = (Code)buf[(size_t)i];
      }
      r0 += (size_t)n;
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
  // Row by row, each row read once: one column per compared attribute.
  const size_t rows = (size_t)L.nos_rows, n_col = L.pair_attr.size();
  L.pair_vals.resize(n_col * rows);
  std::vector<bool> num(n_col);
  std::vector<str_cache> caches(n_col);
  for (size_t k = 0; k < n_col; k++) {
    num[k] = is_attr_num(L.pair_attr[k], L.sch);
    if (!num[k]) empty_cache(caches[k]);
  }
  std::unordered_map<std::string_view, int32_t> ids;
  int32_t *out = L.pair_vals.data();
  for (int c = 0; c < L.n_cl; c++)
    for (tuple t : L.tab[c].tups) {
      for (size_t k = 0; k < n_col; k++) {
        const tuple_elem &e = t[L.pair_attr[k]];
        if (num[k]) {
          out[k * rows] = e.num;
          continue;
        }
        str_cache &ch = caches[k];
        unsigned slot = ptr_slot(e.str);
        if (ch.ptr[slot] != e.str) {
          std::string_view v(e.str, strlen(e.str));
          ch.sid[slot] = (uint32_t)ids.emplace(v, (int32_t)ids.size()).first->second;
          ch.ptr[slot] = e.str;
        }
        out[k * rows] = (int32_t)ch.sid[slot];
      }
      out++;
    }
}

// The pairs of the candidates, each once: factors of the codes when they are
// few, else counted apart.
void settle_pairs(learner &L) {
  std::sort(L.pair_keys.begin(), L.pair_keys.end());
  L.pair_keys.erase(std::unique(L.pair_keys.begin(), L.pair_keys.end()), L.pair_keys.end());
  L.pair_keys.shrink_to_fit();
  L.pairs_apart = L.pair_keys.size() > PAIRS_IN_CODES;
  if (L.pairs_apart) {
    make_pair_columns(L);
    return;
  }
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

void fill_codes(learner &L) {
  make_bins(L);
  settle_pairs(L);
  lay_out_codes(L);
  if (L.wide)
    make_codes(L, L.rec32);
  else
    make_codes(L, L.rec16);
}

// --------------------------------------------------------------- one node

struct node_rows {
  const int *rows = nullptr;  // row numbers, class after class, ascending
  bool all = false;           // every row, 0 .. nos_rows-1, without the list
  int base = 0;               // where the rows start in the list of the node's depth
  int sizes[MAX_CL];          // rows per class
};

// Counts the rows of one node per class and code.
template <class Code>
void count_rows_as(const learner &L, const Code *rec, const node_rows &nr, node_counts &out) {
  const size_t w = (size_t)L.width;
  std::vector<int *> base(w);
  size_t k = 0;
  for (int c = 0; c < L.n_cl; c++) {
    for (size_t j = 0; j < w; j++) base[j] = out.data() + L.cols[j].at + (size_t)c * L.cols[j].nbins;
    int *const *b = base.data();
    size_t end = k + (size_t)nr.sizes[c];
    if (nr.all) {
      for (; k < end; k++) {
        const Code *rw = rec + k * w;
        for (size_t j = 0; j < w; j++) b[j][rw[j]]++;
      }
    } else {
      const int *rows = nr.rows;
      for (; k < end; k++) {
        const Code *rw = rec + (size_t)rows[k] * w;
        for (size_t j = 0; j < w; j++) b[j][rw[j]]++;
      }
    }
  }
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

// Counts the rows of one node per pair and class: a block of rows of one
// class is copied out of the columns, and every pair is counted over it.
// Rows past the block's end hold 0 in every column: they are equal, never
// below, and taken off the equal count.
void count_pairs(const learner &L, const node_rows &nr, node_counts &out) {
  if (!L.pairs_apart) return;
  const size_t n_col = L.pair_attr.size(), n_pair = L.pair_keys.size();
  const size_t rows = (size_t)L.nos_rows, n_cl = (size_t)L.n_cl;
  std::vector<int32_t> blk(n_col * PAIR_BLOCK);
  int *cts = out.data() + L.pair_at;
  size_t k = 0;
  for (size_t c = 0; c < n_cl; c++) {
    size_t end = k + (size_t)nr.sizes[c];
    while (k < end) {
      size_t n = std::min((size_t)PAIR_BLOCK, end - k);
      for (size_t j = 0; j < n_col; j++) {
        const int32_t *src = L.pair_vals.data() + j * rows;
        int32_t *dst = blk.data() + j * PAIR_BLOCK;
        if (nr.all)
          memcpy(dst, src + k, n * sizeof(int32_t));
        else
          for (size_t i = 0; i < n; i++) dst[i] = src[nr.rows[k + i]];
        for (size_t i = n; i < PAIR_BLOCK; i++) dst[i] = 0;
      }
      const int pad = PAIR_BLOCK - (int)n;
      for (size_t p = 0; p < n_pair; p++) {
        int lt, eq;
        compare_block(blk.data() + (size_t)L.pair_a[p] * PAIR_BLOCK, blk.data() + (size_t)L.pair_b[p] * PAIR_BLOCK,
                      &lt, &eq);
        int *h = cts + (p * n_cl + c) * 2;
        h[0] += lt;
        h[1] += eq - pad;
      }
      k += n;
    }
  }
}

void count_rows(const learner &L, const node_rows &nr, node_counts &out) {
  out.assign(L.nos_counts, 0);
  if (L.wide)
    count_rows_as(L, L.rec32, nr, out);
  else
    count_rows_as(L, L.rec16, nr, out);
  count_pairs(L, nr, out);
}

// Each factor's histogram at the node, and the cumulative ones the
// threshold plans read.
void node_histograms(learner &L, const node_counts &cts) {
  const size_t n_cl = (size_t)L.n_cl;
  std::fill(L.marg.begin(), L.marg.end(), 0);
  for (const code_col &cc : L.cols) {
    if (cc.facs.size() == 1) {
      L.facs[(size_t)cc.facs[0]].hist = cts.data() + cc.at;
      continue;
    }
    for (int fi : cc.facs) L.facs[(size_t)fi].hist = L.marg.data() + L.facs[(size_t)fi].marg_at;
    for (size_t c = 0; c < n_cl; c++) {
      const int *h = cts.data() + cc.at + c * cc.nbins;
      for (int fi : cc.facs) {
        // The code is (high * ns + state) * stride + low.
        factor &f = L.facs[(size_t)fi];
        int *m = L.marg.data() + f.marg_at + c * (size_t)f.nstates;
        const uint32_t ns = (uint32_t)f.nstates, st = f.stride, highs = cc.nbins / (ns * st);
        const int *hb = h;
        for (uint32_t hi = 0; hi < highs; hi++)
          for (uint32_t s = 0; s < ns; s++) {
            int sum = 0;
            for (uint32_t lo = 0; lo < st; lo++) sum += *hb++;
            m[s] += sum;
          }
      }
    }
  }
  std::fill(L.lasts.begin(), L.lasts.end(), -1);
  size_t at = 0;
  for (factor &f : L.facs) {
    if (!f.wants_cum) continue;
    size_t ns = (size_t)f.nstates;
    int *cum = L.cum.data() + at;
    for (size_t c = 0; c < n_cl; c++) {
      const int *h = f.hist + c * ns;
      int *o = cum + c * ns;
      int s = 0;
      for (size_t b = 0; b < ns; b++) o[b] = s += h[b];
    }
    f.cum = cum;
    at += n_cl * ns;
  }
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
      for (int c = 0; c < L.n_cl; c++) {
        int lt = f.hist[(size_t)c * 3], eq = f.hist[(size_t)c * 3 + 1];
        c0[c] = p.arg == PAIR_EQ ? eq : p.arg == PAIR_LE ? lt + eq : lt;
      }
      break;
    }
    case P_PAIR: {
      const int *h = cts.data() + L.pair_at + (size_t)p.fac * (size_t)L.n_cl * 2;
      for (int c = 0; c < L.n_cl; c++) {
        int lt = h[2 * c], eq = h[2 * c + 1];
        c0[c] = p.arg == PAIR_EQ ? eq : p.arg == PAIR_LE ? lt + eq : lt;
      }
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

// Sends the node's rows to the two children by the outcome `out` gives each
// value of the code `col`: the rows of child 0 go to dst[0 .. k0-1], those of
// child 1 after them, each in the node's order.
template <class Code, bool all>
void partition_as(const learner &L, const Code *rec, const int *rows, int tot, int col,
                  const uint8_t *out, int k0, int *__restrict dst) {
  const size_t w = (size_t)L.width;
  const Code *cp = rec + col;
  int f0 = 0, f1 = k0;
  for (int k = 0; k < tot; k++) {
    int r = all ? k : rows[k];
    int j = out[cp[(size_t)r * w]];
    dst[j ? f1 : f0] = r;
    f0 += 1 - j;
    f1 += j;
  }
}

// The same for a pair test, read from the pair's two columns.
void partition_pair(const learner &L, const node_rows &nr, int tot, const plan &p, int k0, int *__restrict dst) {
  const size_t rows = (size_t)L.nos_rows;
  const int32_t *a = L.pair_vals.data() + (size_t)L.pair_a[(size_t)p.fac] * rows;
  const int32_t *b = L.pair_vals.data() + (size_t)L.pair_b[(size_t)p.fac] * rows;
  int f0 = 0, f1 = k0;
  for (int k = 0; k < tot; k++) {
    int r = nr.all ? k : nr.rows[k];
    int32_t x = a[r], y = b[r];
    bool holds = p.arg == PAIR_EQ ? x == y : p.arg == PAIR_LE ? x <= y : x < y;
    int j = holds ? 0 : 1;
    dst[j ? f1 : f0] = r;
    f0 += 1 - j;
    f1 += j;
  }
}

// Sends the node's rows to the two children by the chosen candidate.
void partition(const learner &L, const node_rows &nr, int tot, const plan &best, int k0, int *dst) {
  if (best.kind == P_PAIR) {
    partition_pair(L, nr, tot, best, k0, dst);
    return;
  }
  // The outcome of every value of the chosen factor's code.
  const factor &f = L.facs[(size_t)best.fac];
  const code_col &cc = L.cols[(size_t)f.col];
  std::vector<uint8_t> out(cc.nbins);
  for (uint32_t code = 0; code < cc.nbins; code++) {
    int s = (int)(code / f.stride % (uint32_t)f.nstates);
    bool holds = false;
    switch (best.kind) {
      case P_CUM: holds = s <= best.arg; break;
      case P_STATE: holds = s == best.arg; break;
      case P_NPAIR: holds = best.arg == PAIR_EQ ? s == 1 : best.arg == PAIR_LE ? s <= 1 : s == 0; break;
      case P_PAIR:
      case P_ZERO: break;
    }
    out[code] = holds ? 0 : 1;
  }
  if (L.wide) {
    if (nr.all)
      partition_as<uint32_t, true>(L, L.rec32, nr.rows, tot, f.col, out.data(), k0, dst);
    else
      partition_as<uint32_t, false>(L, L.rec32, nr.rows, tot, f.col, out.data(), k0, dst);
  } else {
    if (nr.all)
      partition_as<uint16_t, true>(L, L.rec16, nr.rows, tot, f.col, out.data(), k0, dst);
    else
      partition_as<uint16_t, false>(L, L.rec16, nr.rows, tot, f.col, out.data(), k0, dst);
  }
}

// Grows the node of rows `nr` whose counts are `cts` (filled when the node is
// not a leaf).
tree_node *grow_node(learner &L, const node_rows &nr, node_counts &cts, int depth) {
  if (node_is_leaf(L, nr.sizes, depth)) return leaf_node(L, nr.sizes);
  node_histograms(L, cts);

  const int n_cl = L.n_cl;
  int tot = 0;
  for (int c = 0; c < n_cl; c++) tot += nr.sizes[c];
  // The parts of the gain that do not depend on the candidate, formed as the
  // scoring of every single candidate forms them.
  double n_ent = f_of(L, tot);
  double cl_ent = 0.0;
  for (int c = 0; c < n_cl; c++) cl_ent += f_of(L, nr.sizes[c]);

  // A candidate is scored only when the bounds on its terms leave it a chance
  // to beat the best so far. The slack dwarfs every rounding in the scoring
  // and in the bounds (each term is at most n_ent, and each is formed in a
  // few steps, so that those errors stay below 1e-14 * n_ent each).
  const double slack = 1e-9 * n_ent + 1e-6;
  // A test must leave min_leaf rows on each side; every test leaves at least
  // one, or it gains nothing.
  const int min_side = std::max(1, L.min_leaf);
  double best_ent = 0;
  double beat = -slack;  // a numerator below this cannot beat best_ent
  const plan *best = nullptr;
  int best_c0[MAX_CL] = {};
  int c0[MAX_CL], c1[MAX_CL];
  for (const plan &p : L.plans) {
    if (p.kind == P_ZERO) continue;
    plan_counts(L, cts, p, c0);
    if (p.kind != P_PAIR) {
      // The same counts as the last candidate scored on this factor give the
      // same gain, which cannot beat the best: most thresholds below the root
      // fall between the node's values.
      int *last = L.lasts.data() + (size_t)p.fac * (size_t)n_cl;
      bool same = true;
      for (int c = 0; c < n_cl; c++) same &= last[c] == c0[c];
      if (same) continue;
      memcpy(last, c0, sizeof(int) * (size_t)n_cl);
    }
    int tot0 = 0, tot1 = 0;
    for (int c = 0; c < n_cl; c++) {
      c1[c] = nr.sizes[c] - c0[c];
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
    if (((hi_all - cl_ent) - lo_ch) + n_ent < beat) continue;
    double all_ent = 0;
    for (int c = 0; c < n_cl; c++) all_ent += (0.0 + f_of(L, c0[c])) + f_of(L, c1[c]);
    double ch_ent = (0.0 + f_of(L, tot0)) + f_of(L, tot1);
    double gain = (((all_ent - cl_ent) - ch_ent) + n_ent) / tot;
    // Strictly greater: of equal gains the candidate nearest the head wins.
    if (gain > best_ent) {
      best_ent = gain;
      beat = gain * tot - slack;
      best = &p;
      memcpy(best_c0, c0, sizeof(int) * (size_t)n_cl);
    }
  }
  if (!(best_ent > 0.00001)) return leaf_node(L, nr.sizes);

  tree_node *tn = new tree_node{};
  tn->dec = best->cand->dec;
  tn->nos_children = 2;
  tn->children = new tree_node *[2];

  node_rows kid[2];
  int ksize[2] = {0, 0};
  bool needs_counts[2];
  for (int c = 0; c < n_cl; c++) {
    kid[0].sizes[c] = best_c0[c];
    kid[1].sizes[c] = nr.sizes[c] - best_c0[c];
    ksize[0] += kid[0].sizes[c];
    ksize[1] += kid[1].sizes[c];
  }
  for (int j = 0; j < 2; j++) needs_counts[j] = !node_is_leaf(L, kid[j].sizes, depth + 1);
  node_counts kid_cts[2];
  if (needs_counts[0] || needs_counts[1]) {
    // The children's rows take the node's place in the list of their depth.
    // The smaller child is counted row by row, the other (when it needs
    // counts) is the parent less it.
    int *list = L.level_rows[depth].get();
    if (!list) {
      L.level_rows[depth].reset(new int[(size_t)std::max(1, L.nos_rows)]);
      list = L.level_rows[depth].get();
    }
    kid[0].base = nr.base;
    kid[1].base = nr.base + ksize[0];
    for (int j = 0; j < 2; j++) kid[j].rows = list + kid[j].base;
    partition(L, nr, tot, *best, ksize[0], list + nr.base);

    int small = ksize[0] <= ksize[1] ? 0 : 1;
    count_rows(L, kid[small], kid_cts[small]);
    if (needs_counts[1 - small]) {
      node_counts &big = kid_cts[1 - small];
      big.swap(cts);  // the parent's counts become the larger child's
      const int *sm = kid_cts[small].data();
      for (size_t i = 0; i < big.size(); i++) big[i] -= sm[i];
    }
  }
  node_counts().swap(cts);
  for (int j = 0; j < 2; j++) {
    tn->children[j] = grow_node(L, kid[j], kid_cts[j], depth + 1);
    node_counts().swap(kid_cts[j]);
  }
  return tn;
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

// Grows the tree of every candidate of `dl` to `max_depth` levels of tests.
decision_tree *learn(class_sch *cl, schema *sch, table *tab, decision_list dl, int max_depth,
                     int min_leaf) {
  learner L;
  L.cl = cl;
  L.sch = sch;
  L.tab = tab;
  L.n_cl = cl->nos_classes;
  L.max_depth = max_depth;
  L.min_leaf = min_leaf;
  long long n = 0;
  for (int c = 0; c < L.n_cl; c++) {
    L.start[c] = (int)n;
    n += (long long)tab[c].tups.size();
  }
  assert(n < 2147483647 - 2 * GRID);  // the grid of bounds reaches past the last row
  L.nos_rows = (int)n;
  L.start[L.n_cl] = L.nos_rows;

  L.num_of.assign((size_t)std::max(0, sch->size), -1);
  L.str_of.assign((size_t)std::max(0, sch->size), -1);
  long long nos_cands = 0;
  for (const dl_node *p = dl; p; p = p->next) nos_cands++;
  L.plans.reserve((size_t)nos_cands);
  for (const dl_node *p = dl; p; p = p->next) L.plans.push_back(make_plan(L, p));
  fill_codes(L);
  for (plan &p : L.plans) settle_plan(L, p);
  check_candidate_memory(nos_cands, counts_bytes(L));
  L.f_exact.resize(BOUND_EXACT);
  for (int n = 0; n < BOUND_EXACT; n++) L.f_exact[(size_t)n] = ent_of_int(n);
  L.f_grid.resize((size_t)(L.nos_rows >> GRID_BITS) + 2);
  for (size_t k = 0; k < L.f_grid.size(); k++) L.f_grid[k] = ent_of_int((int)(k << GRID_BITS));
  L.memo_n = std::min(L.nos_rows + 1, (int)MEMO_N);
  L.f_memo = static_cast<double *>(calloc((size_t)L.memo_n, sizeof(double)));
  if (!L.f_memo) out_of_memory();

  node_rows root;
  root.all = true;
  for (int c = 0; c < L.n_cl; c++) root.sizes[c] = (int)tab[c].tups.size();

  decision_tree *dt = new decision_tree;
  dt->sch = L.n_cl > 0 ? tab[0].sch : sch;
  dt->cl = cl;
  node_counts cts;
  if (!node_is_leaf(L, root.sizes, 1)) count_rows(L, root, cts);
  dt->tree = grow_node(L, root, cts, 1);
  free(L.f_memo);
  free(L.rec16);
  free(L.rec32);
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

decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl) {
  assert(cl->nos_classes < 10);
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  return learn(cl, sch, tab, dl, LEARN_MAX_DEPTH, 0);
}

decision_tree *learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                               const learn_options *opt) {
  static const learn_options defaults;
  if (!opt) opt = &defaults;
  assert(1 <= opt->max_depth && opt->max_depth <= LEARN_DEPTH_LIMIT);
  assert(opt->min_leaf >= 0);
  if (cl->nos_classes > LEARN_WIDE_MAX_CLASSES) {
    fprintf(stderr, "%s: too many classes (%d), at most %d\n", progname, cl->nos_classes,
            (int)LEARN_WIDE_MAX_CLASSES);
    exit(1);
  }
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  // The kinds asked for, in the list's order; decisions of no kind stay.
  decision_list kept = nullptr;
  bool filter = (opt->tests & LT_all) != LT_all;
  if (filter) {
    dl_node **tail = &kept;
    for (const dl_node *p = dl; p; p = p->next) {
      unsigned kind = kind_of(p->dec);
      if (kind && !(kind & opt->tests)) continue;
      *tail = add_dec_list(nullptr, p->dec);
      tail = &(*tail)->next;
    }
  }
  decision_tree *dt = learn(cl, sch, tab, filter ? kept : dl, opt->max_depth, opt->min_leaf);
  free_dec_list(kept);
  return dt;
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
