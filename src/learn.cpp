// The tree learner.
//
// Every candidate is read as a test on one "factor" of the row: the bin of a
// number attribute among its distinct values inside the threshold window (one
// bin below it, one above), the id of a string attribute's text (equal texts,
// equal ids), the order of two numbers of a row (less, equal, greater), the
// equality of two texts of a row, or, for any other candidate, its outcome
// evaluated with `satisfies`. The class tables are turned once into rows of
// small codes (rows numbered class after class, in table order): a factor with
// many states has a code of its own, factors with few states share one code as
// digits of a mixed-radix number. A node counts its rows per class and code,
// once per row and not once per candidate, takes each factor's histogram from
// those counts, and scores the candidates in list order from the same integer
// counts, with the same floating-point steps, as scoring each one with a pass
// per class table would.
#include "learn.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "dt.h"
#include "dt_util.h"
#include "info.h"

namespace {

// Threshold window: only values from WIN_LO to WIN_HI ever neighbour a
// threshold; every value below (the missing number among them) compares the
// same way against any threshold inside, and so does every value above.
enum { WIN_LO = -32766, WIN_HI = 32766, WIN_SIZE = WIN_HI - WIN_LO + 1 };

enum { MAX_CL = 10 };  // counting tables hold fewer than 10 classes

// Factors whose states multiply to at most this share one code.
enum { GROUP_CAP = 4096 };

// Rows are handled in blocks of this many when their codes are made.
enum { BLOCK = 2048 };

struct num_attr {
  attr_no attr;
  std::vector<uint16_t> below;    // per window value t: distinct values < t
  std::vector<uint64_t> present;  // per window value: met in the column
  int k = 0;                      // distinct values inside the window
};

struct str_attr {
  attr_no attr;
  std::unordered_map<std::string_view, int> ids;    // text -> id, in order met
  std::vector<int> gid;                             // id -> id shared by all attributes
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
  P_NPAIR,  // number pair; arg the operator
};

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
  double *f_memo = nullptr;         // ent_of_int(n) for n >= 2, 0 before it is needed
};

// Everything a node's counting gives, laid out by the `at` fields: per class,
// rows per code of every code column. Counts of a child are those of its
// parent less those of its sibling, so only one child of two is counted row by
// row.
typedef std::vector<int> node_counts;

inline tuple row_tuple(const learner &L, int c, int r) {
  return L.tab[c].tups[(size_t)(r - L.start[c])];
}

// ent_of_int, memoised: the same function, so the same values. f(0) = f(1) = 0
// and f(n) > 0 above, so 0 marks an entry not yet computed.
inline double f_of(const learner &L, int n) {
  if (n < 2) return ent_of_int(n);
  double v = L.f_memo[n];
  if (v == 0) v = L.f_memo[n] = ent_of_int(n);
  return v;
}

int num_slot(learner &L, attr_no attr) {
  for (size_t i = 0; i < L.nums.size(); i++)
    if (L.nums[i].attr == attr) return (int)i;
  L.nums.push_back(num_attr{});
  L.nums.back().attr = attr;
  return (int)L.nums.size() - 1;
}

int str_slot(learner &L, attr_no attr) {
  for (size_t i = 0; i < L.strs.size(); i++)
    if (L.strs[i].attr == attr) return (int)i;
  L.strs.push_back(str_attr{});
  L.strs.back().attr = attr;
  return (int)L.strs.size() - 1;
}

int factor_of(learner &L, factor_kind kind, int a, int b) {
  for (size_t i = 0; i < L.facs.size(); i++)
    if (L.facs[i].kind == kind && L.facs[i].a == a && L.facs[i].b == b) return (int)i;
  L.facs.push_back(factor{});
  L.facs.back().kind = kind;
  L.facs.back().a = a;
  L.facs.back().b = b;
  return (int)L.facs.size() - 1;
}

bool attr_ok(const learner &L, attr_no a) { return 0 <= a && a < L.sch->size; }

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
      int s = num_slot(L, d.attr);
      p.fac = factor_of(L, F_NUM, s, 0);
      p.kind = d.op == OP_eq ? P_STATE : P_CUM;
      if (p.kind == P_CUM) L.facs[(size_t)p.fac].wants_cum = true;
      p.arg = t;  // a window value; turned into a bin once the column is known
      return p;
    }
    case S_const:
      if (!is_attr_str(d.attr, L.sch) || !d.inf.s_c.val) break;
      p.fac = factor_of(L, F_STR, str_slot(L, d.attr), 0);
      return p;
    case N_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_num(d.attr, L.sch) || !is_attr_num(b, L.sch)) break;
      int sa = num_slot(L, d.attr), sb = num_slot(L, b);
      p.kind = P_NPAIR;
      p.arg = d.op;
      p.fac = factor_of(L, F_NPAIR, sa, sb);
      return p;
    }
    case S_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_str(d.attr, L.sch) || !is_attr_str(b, L.sch)) break;
      int sa = str_slot(L, d.attr), sb = str_slot(L, b);
      p.fac = factor_of(L, F_SPAIR, sa, sb);
      p.arg = 0;  // state 0: equal texts
      return p;
    }
    default:
      break;
  }
  // Anything else is evaluated row by row: state 0 is outcome 0.
  p.kind = P_STATE;
  p.arg = 0;
  p.fac = (int)L.facs.size();
  L.facs.push_back(factor{});
  L.facs.back().kind = F_GENERIC;
  L.facs.back().dec = d;
  return p;
}

// Once the attributes are read: thresholds become bins, texts become ids.
void settle_plan(learner &L, plan &p) {
  if (p.kind == P_ZERO || p.kind == P_NPAIR) return;
  const factor &f = L.facs[(size_t)p.fac];
  if (f.kind == F_NUM) {
    const num_attr &na = L.nums[(size_t)f.a];
    int b = p.arg - WIN_LO;
    int below = na.below[(size_t)b];
    bool present = na.present[(size_t)(b >> 6)] >> (b & 63) & 1;
    // Rows with v < t are the bins 0..below; with v <= t, one more bin when t
    // itself was met; with v == t, exactly that bin.
    if (p.kind == P_STATE) {
      if (present)
        p.arg = below + 1;
      else
        p.kind = P_ZERO;
    } else {
      p.arg = p.cand->dec.op == OP_le && present ? below + 1 : below;
    }
  } else if (f.kind == F_STR) {
    const str_attr &sa = L.strs[(size_t)f.a];
    const char *s = p.cand->dec.inf.s_c.val;
    auto it = sa.ids.find(std::string_view(s, strlen(s)));
    if (it == sa.ids.end())
      p.kind = P_ZERO;
    else
      p.arg = it->second;
  }
}

// ------------------------------------------------------------ the codes

enum { PTR_CACHE_BITS = 12 };

inline unsigned ptr_slot(const char *p) {
  uintptr_t x = (uintptr_t)p;
  x ^= x >> 17;
  x *= 0x9E3779B97F4A7C15ull;
  return (unsigned)(x >> (64 - PTR_CACHE_BITS));
}

// Per string attribute, a direct-mapped cache of text pointers in front of the
// ids by text: the texts are interned, so most rows need no hashing.
struct str_cache {
  std::vector<const char *> ptr;
  std::vector<int> id;
};

inline int text_id(str_attr &sa, str_cache &ch, const char *s) {
  unsigned slot = ptr_slot(s);
  if (ch.ptr[slot] == s) return ch.id[slot];
  int id = sa.ids.emplace(std::string_view(s, strlen(s)), (int)sa.ids.size()).first->second;
  ch.ptr[slot] = s;
  ch.id[slot] = id;
  return id;
}

// One pass over the rows finds the distinct values of every attribute a
// candidate uses (a row is read once, not once per attribute).
void read_attributes(learner &L, std::vector<str_cache> &caches) {
  size_t n_num = L.nums.size(), n_str = L.strs.size();
  std::vector<attr_no> num_at(n_num), str_at(n_str);
  std::vector<uint64_t *> present(n_num);
  caches.resize(n_str);
  for (size_t k = 0; k < n_num; k++) {
    num_attr &na = L.nums[k];
    na.present.assign((WIN_SIZE + 63) / 64, 0);
    num_at[k] = na.attr;
    present[k] = na.present.data();
  }
  for (size_t k = 0; k < n_str; k++) {
    str_at[k] = L.strs[k].attr;
    caches[k].ptr.assign((size_t)1 << PTR_CACHE_BITS, nullptr);
    caches[k].id.assign((size_t)1 << PTR_CACHE_BITS, 0);
  }
  for (int c = 0; c < L.n_cl; c++)
    for (tuple t : L.tab[c].tups) {
      for (size_t k = 0; k < n_num; k++) {
        unsigned b = (unsigned)t[num_at[k]].num - (unsigned)WIN_LO;
        if (b < (unsigned)WIN_SIZE) present[k][b >> 6] |= (uint64_t)1 << (b & 63);
      }
      for (size_t k = 0; k < n_str; k++) text_id(L.strs[k], caches[k], t[str_at[k]].str);
    }

  for (num_attr &na : L.nums) {
    na.below.resize(WIN_SIZE);
    int k = 0;
    for (int b = 0; b < WIN_SIZE; b++) {
      na.below[(size_t)b] = (uint16_t)k;
      if (na.present[(size_t)(b >> 6)] >> (b & 63) & 1) k++;
    }
    na.k = k;
  }
  // Texts compared across two attributes get ids shared by both.
  std::unordered_map<std::string_view, int> all;
  for (const factor &f : L.facs)
    if (f.kind == F_SPAIR)
      for (int s : {f.a, f.b}) {
        str_attr &sa = L.strs[(size_t)s];
        if (!sa.gid.empty() || sa.ids.empty()) continue;
        sa.gid.resize(sa.ids.size());
        for (auto &kv : sa.ids) sa.gid[(size_t)kv.second] = all.emplace(kv.first, (int)all.size()).first->second;
      }
}

// Groups the factors into codes: the factors of many states alone, the others
// packed smallest first while the product stays within GROUP_CAP.
void lay_out_codes(learner &L) {
  for (factor &f : L.facs) {
    switch (f.kind) {
      case F_NUM: f.nstates = L.nums[(size_t)f.a].k + 2; break;
      case F_STR: f.nstates = std::max(1, (int)L.strs[(size_t)f.a].ids.size()); break;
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
  L.nos_counts = at;
  L.marg.assign(marg, 0);
  size_t cum = 0;
  for (const factor &f : L.facs)
    if (f.wants_cum) cum += n_cl * (size_t)f.nstates;
  L.cum.assign(cum, 0);
  L.lasts.assign(L.facs.size() * (size_t)MAX_CL, 0);
}

// One block of rows while the codes are made: the rows and the text ids of
// every string attribute.
struct code_block {
  int n = 0;
  tuple tp[BLOCK];
  std::vector<std::vector<int>> sid;  // [string slot][row in block]
};

// The state of factor f for the block's rows, times its stride, added to `out`.
void add_states(const learner &L, const factor &f, const code_block &blk, uint32_t *out) {
  const uint32_t st = f.stride;
  const int n = blk.n;
  const tuple *tp = blk.tp;
  switch (f.kind) {
    case F_NUM: {
      const num_attr &na = L.nums[(size_t)f.a];
      const attr_no at = na.attr;
      const uint16_t *below = na.below.data();
      const uint32_t above = (uint32_t)na.k + 1;
      for (int i = 0; i < n; i++) {
        int v = tp[i][at].num;
        uint32_t s = v < WIN_LO ? 0 : v > WIN_HI ? above : (uint32_t)below[v - WIN_LO] + 1;
        out[i] += s * st;
      }
      break;
    }
    case F_STR: {
      const int *id = blk.sid[(size_t)f.a].data();
      for (int i = 0; i < n; i++) out[i] += (uint32_t)id[i] * st;
      break;
    }
    case F_NPAIR: {
      const attr_no xa = L.nums[(size_t)f.a].attr, ya = L.nums[(size_t)f.b].attr;
      for (int i = 0; i < n; i++) {
        int x = tp[i][xa].num, y = tp[i][ya].num;
        out[i] += ((uint32_t)(x >= y) + (uint32_t)(x > y)) * st;
      }
      break;
    }
    case F_SPAIR: {
      const int *ia = blk.sid[(size_t)f.a].data(), *ib = blk.sid[(size_t)f.b].data();
      const int *ga = L.strs[(size_t)f.a].gid.data(), *gb = L.strs[(size_t)f.b].gid.data();
      for (int i = 0; i < n; i++) out[i] += (uint32_t)(ga[ia[i]] != gb[ib[i]]) * st;
      break;
    }
    case F_GENERIC:
      for (int i = 0; i < n; i++) out[i] += (uint32_t)(satisfies(f.dec, tp[i], L.sch) != 0) * st;
      break;
  }
}

// A second pass over the rows, a block at a time, writes every row's codes.
template <class Code>
void make_codes(learner &L, std::vector<str_cache> &caches, Code *&rec) {
  const size_t w = (size_t)L.width;
  // Every entry is written below: no need to clear the memory first.
  rec = static_cast<Code *>(malloc(std::max((size_t)1, w * (size_t)L.nos_rows) * sizeof(Code)));
  assert(rec);
  std::vector<uint32_t> buf(BLOCK);
  code_block *blk = new code_block;
  blk->sid.assign(L.strs.size(), std::vector<int>(BLOCK));
  size_t r0 = 0;
  for (int c = 0; c < L.n_cl; c++) {
    const std::vector<tuple> &tups = L.tab[c].tups;
    for (size_t i0 = 0; i0 < tups.size(); i0 += BLOCK) {
      int n = (int)std::min((size_t)BLOCK, tups.size() - i0);
      blk->n = n;
      for (int i = 0; i < n; i++) blk->tp[i] = tups[i0 + (size_t)i];
      for (size_t k = 0; k < L.strs.size(); k++) {
        int *id = blk->sid[k].data();
        attr_no at = L.strs[k].attr;
        for (int i = 0; i < n; i++) id[i] = text_id(L.strs[k], caches[k], blk->tp[i][at].str);
      }
      Code *dst = rec + r0 * w;
      for (size_t j = 0; j < w; j++) {
        std::fill(buf.begin(), buf.begin() + n, 0u);
        for (int fi : L.cols[j].facs) add_states(L, L.facs[(size_t)fi], *blk, buf.data());
        for (int i = 0; i < n; i++) dst[(size_t)i * w + j] = (Code)buf[(size_t)i];
      }
      r0 += (size_t)n;
    }
  }
  delete blk;
}

void fill_codes(learner &L) {
  std::vector<str_cache> caches;
  read_attributes(L, caches);
  lay_out_codes(L);
  if (L.wide)
    make_codes(L, caches, L.rec32);
  else
    make_codes(L, caches, L.rec16);
}

// --------------------------------------------------------------- one node

struct node_rows {
  std::vector<int> rows;  // row numbers, class after class, ascending
  bool all = false;       // every row, 0 .. nos_rows-1, without the list
  int sizes[MAX_CL];      // rows per class
};

// Counts the rows of one node per class and code.
template <class Code>
void count_rows_as(const learner &L, const Code *rec, const node_rows &nr, node_counts &out) {
  out.assign(L.nos_counts, 0);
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
      const int *rows = nr.rows.data();
      for (; k < end; k++) {
        const Code *rw = rec + (size_t)rows[k] * w;
        for (size_t j = 0; j < w; j++) b[j][rw[j]]++;
      }
    }
  }
}

void count_rows(const learner &L, const node_rows &nr, node_counts &out) {
  if (L.wide)
    count_rows_as(L, L.rec32, nr, out);
  else
    count_rows_as(L, L.rec16, nr, out);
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
        factor &f = L.facs[(size_t)fi];
        int *m = L.marg.data() + f.marg_at + c * (size_t)f.nstates;
        uint32_t ns = (uint32_t)f.nstates, st = f.stride;
        for (uint32_t b = 0; b < cc.nbins; b++) m[(b / st) % ns] += h[b];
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
inline void plan_counts(const learner &L, const plan &p, int *c0) {
  const factor &f = L.facs[(size_t)p.fac];
  const size_t ns = (size_t)f.nstates;
  switch (p.kind) {
    case P_CUM:
      for (int c = 0; c < L.n_cl; c++) c0[c] = f.cum[(size_t)c * ns + (size_t)p.arg];
      break;
    case P_STATE:
      for (int c = 0; c < L.n_cl; c++) c0[c] = f.hist[(size_t)c * ns + (size_t)p.arg];
      break;
    case P_NPAIR:
      for (int c = 0; c < L.n_cl; c++) {
        int lt = f.hist[(size_t)c * 3], eq = f.hist[(size_t)c * 3 + 1];
        c0[c] = p.arg == OP_eq ? eq : p.arg == OP_le ? lt + eq : lt;
      }
      break;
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
  return depth > LEARN_MAX_DEPTH || classes_with_rows(L, sizes) < 2;
}

// Sends the node's rows to the two children by the outcome `out` gives each
// state of the code `col` (the state being the code's digit of place value
// `stride` and base `ns`); a child with a null list gets no rows written.
template <class Code>
void partition_as(const learner &L, const Code *rec, const node_rows &nr, int tot, int col,
                  uint32_t stride, uint32_t ns, const uint8_t *out, int *dst0, int *dst1) {
  const size_t w = (size_t)L.width;
  int dummy[2];
  int *d[2] = {dst0 ? dst0 : dummy, dst1 ? dst1 : dummy};
  size_t step[2] = {dst0 ? 1u : 0u, dst1 ? 1u : 0u};
  size_t fill[2] = {0, 0};
  const bool alone = stride == 1 && ns == (uint32_t)-1;
  for (int k = 0; k < tot; k++) {
    int r = nr.all ? k : nr.rows[(size_t)k];
    uint32_t code = rec[(size_t)r * w + (size_t)col];
    uint32_t s = alone ? code : (code / stride) % ns;
    int j = out[s];
    d[0][fill[0]] = r;
    d[1][fill[1]] = r;
    fill[0] += step[0] & (size_t)(j == 0 ? 1 : 0);
    fill[1] += step[1] & (size_t)(j == 1 ? 1 : 0);
  }
}

// Grows the node of rows `nr` whose counts are `cts` (filled when the node is
// not a leaf).
tree_node *grow_node(learner &L, node_rows &nr, node_counts &cts, int depth) {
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

  double best_ent = 0;
  const plan *best = nullptr;
  int best_c0[MAX_CL] = {};
  int c0[MAX_CL], c1[MAX_CL];
  for (const plan &p : L.plans) {
    if (p.kind == P_ZERO) continue;
    plan_counts(L, p, c0);
    // The same counts as the last candidate scored on this factor give the
    // same gain, which cannot beat the best: most thresholds below the root
    // fall between the node's values.
    int *last = L.lasts.data() + (size_t)p.fac * MAX_CL;
    if (memcmp(last, c0, sizeof(int) * (size_t)n_cl) == 0) continue;
    memcpy(last, c0, sizeof(int) * (size_t)n_cl);
    int tot0 = 0, tot1 = 0;
    for (int c = 0; c < n_cl; c++) {
      c1[c] = nr.sizes[c] - c0[c];
      tot0 += c0[c];
      tot1 += c1[c];
    }
    // All rows on one side: the gain is exactly 0 (both sides of the formula
    // add the same terms), and 0 never beats the best.
    if (tot0 == 0 || tot1 == 0) continue;
    double all_ent = 0;
    for (int c = 0; c < n_cl; c++) all_ent += (0.0 + f_of(L, c0[c])) + f_of(L, c1[c]);
    double ch_ent = (0.0 + f_of(L, tot0)) + f_of(L, tot1);
    double gain = (((all_ent - cl_ent) - ch_ent) + n_ent) / tot;
    // Strictly greater: of equal gains the candidate nearest the head wins.
    if (gain > best_ent) {
      best_ent = gain;
      best = &p;
      memcpy(best_c0, c0, sizeof c0);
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
    // The smaller child is counted row by row, the other (when it needs
    // counts) is the parent less it. A child needs its rows to be counted,
    // or to be split in turn, which the depth limit rules out one level up.
    int small = ksize[0] <= ksize[1] ? 0 : 1;
    bool needs_rows[2];
    for (int j = 0; j < 2; j++)
      needs_rows[j] = j == small || (needs_counts[j] && depth + 1 < LEARN_MAX_DEPTH);
    for (int j = 0; j < 2; j++)
      if (needs_rows[j]) kid[j].rows.resize((size_t)ksize[j] + 1);

    // The outcome of every state of the chosen factor.
    const factor &f = L.facs[(size_t)best->fac];
    std::vector<uint8_t> out((size_t)f.nstates);
    for (int s = 0; s < f.nstates; s++) {
      bool holds = false;
      switch (best->kind) {
        case P_CUM: holds = s <= best->arg; break;
        case P_STATE: holds = s == best->arg; break;
        case P_NPAIR:
          holds = best->arg == OP_eq ? s == 1 : best->arg == OP_le ? s <= 1 : s == 0;
          break;
        case P_ZERO: break;
      }
      out[(size_t)s] = holds ? 0 : 1;
    }
    uint32_t stride = f.stride, ns = f.alone ? (uint32_t)-1 : (uint32_t)f.nstates;
    int *d0 = needs_rows[0] ? kid[0].rows.data() : nullptr, *d1 = needs_rows[1] ? kid[1].rows.data() : nullptr;
    if (L.wide)
      partition_as(L, L.rec32, nr, tot, f.col, stride, ns, out.data(), d0, d1);
    else
      partition_as(L, L.rec16, nr, tot, f.col, stride, ns, out.data(), d0, d1);
    for (int j = 0; j < 2; j++)
      if (needs_rows[j]) kid[j].rows.resize((size_t)ksize[j]);
    // The parent's rows are no longer needed once the children have theirs.
    std::vector<int>().swap(nr.rows);

    count_rows(L, kid[small], kid_cts[small]);
    if (needs_counts[1 - small]) {
      node_counts &big = kid_cts[1 - small];
      big.swap(cts);  // the parent's counts become the larger child's
      const int *sm = kid_cts[small].data();
      for (size_t i = 0; i < big.size(); i++) big[i] -= sm[i];
    }
  }
  std::vector<int>().swap(nr.rows);
  node_counts().swap(cts);
  for (int j = 0; j < 2; j++) {
    tn->children[j] = grow_node(L, kid[j], kid_cts[j], depth + 1);
    std::vector<int>().swap(kid[j].rows);
    node_counts().swap(kid_cts[j]);
  }
  return tn;
}

}  // namespace

decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl) {
  assert(cl->nos_classes < 10);
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));

  learner L;
  L.cl = cl;
  L.sch = sch;
  L.tab = tab;
  L.n_cl = cl->nos_classes;
  long long n = 0;
  for (int c = 0; c < L.n_cl; c++) {
    L.start[c] = (int)n;
    n += (long long)tab[c].tups.size();
  }
  assert(n < 2147483647);
  L.nos_rows = (int)n;
  L.start[L.n_cl] = L.nos_rows;

  for (const dl_node *p = dl; p; p = p->next) L.plans.push_back(make_plan(L, p));
  fill_codes(L);
  for (plan &p : L.plans) settle_plan(L, p);
  // Zeroed pages: only the entries a node touches are ever mapped.
  L.f_memo = static_cast<double *>(calloc((size_t)L.nos_rows + 1, sizeof(double)));
  assert(L.f_memo);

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
