// The tree learner.
//
// The class tables are turned once into columns indexed by row number (rows
// numbered class after class, in table order): a number attribute becomes the
// bin of each value among the attribute's distinct values inside the
// threshold window (one bin below it, one above), a string attribute the id of
// each text (equal texts, equal ids). Each candidate gets a plan saying where
// its counts come from: per-class cumulative histograms for thresholds, per-
// class histograms for string equalities, one pass per attribute pair for the
// comparisons within a row, and evaluating `satisfies` row by row for anything
// else. A node then fills its histograms in one pass per attribute and scores
// the candidates in list order from the same integer counts, with the same
// floating-point steps, as scoring each one with a pass per class table would.
#include "learn.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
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

struct num_column {
  attr_no attr;
  std::vector<int> raw;           // the value per row, kept for pair comparisons
  std::vector<uint16_t> bin;      // per row: 0 below the window, 1..K inside, K+1 above
  std::vector<uint16_t> below;    // per window value t: distinct values < t
  std::vector<uint64_t> present;  // per window value: met in the column
  int nos_bins = 0;               // K + 2
  bool for_pairs = false;         // raw values needed
  size_t at = 0;                  // where its histogram sits in a node's counts
  std::vector<int> cum;           // per node: [class][bin] rows with a bin <= this one
};

struct str_column {
  attr_no attr;
  std::vector<int> id;                              // the text's id per row
  std::unordered_map<std::string_view, int> ids;    // text -> id, in order met
  std::vector<int> gid;                             // id -> id shared by all columns
  size_t at = 0;                                    // node counts: [class][id] rows
};

struct num_pair {
  int a, b;              // num_column slots
  size_t at;             // node counts: per class rows with a < b, then rows with a == b
};

struct str_pair {
  int a, b;              // str_column slots
  size_t at;             // node counts: per class rows with equal texts
};

struct generic_test {
  decision dec;
  size_t at;             // node counts: per class rows with outcome 0
};

enum plan_kind {
  P_ZERO,     // sends every row to outcome 0, or to no row: scores exactly 0
  P_CUM,      // threshold <= or <: cum[slot][class][arg]
  P_BIN,      // threshold =: the rows in bin arg
  P_STR,      // string =: hist[slot][class][arg]
  P_NPAIR,    // number pair, arg the operator
  P_SPAIR,    // string pair
  P_GENERIC,  // satisfies per row
};

struct plan {
  plan_kind kind;
  int slot;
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
  std::vector<num_column> nums;
  std::vector<str_column> strs;
  std::vector<num_pair> npairs;
  std::vector<str_pair> spairs;
  std::vector<generic_test> generics;
  std::vector<plan> plans;          // one per candidate, in list order
  std::vector<double> f_memo;       // ent_of_int(n), or -1 before it is needed
  size_t nos_counts = 0;            // size of one node's counts (see node_counts)
};

// Everything a node's scoring needs, in one array laid out by the `at` fields:
// per-class histograms of every column and per-class counts of every pair and
// generic test. Counts of a child are those of its parent less those of its
// sibling, so only one child of two is counted row by row.
typedef std::vector<int> node_counts;

inline tuple row_tuple(const learner &L, int c, int r) {
  return L.tab[c].tups[(size_t)(r - L.start[c])];
}

// ent_of_int, memoised: the same function, so the same values.
inline double f_of(learner &L, int n) {
  double v = L.f_memo[(size_t)n];
  if (v < 0) v = L.f_memo[(size_t)n] = ent_of_int(n);
  return v;
}

int num_slot(learner &L, attr_no attr) {
  for (size_t i = 0; i < L.nums.size(); i++)
    if (L.nums[i].attr == attr) return (int)i;
  L.nums.push_back(num_column{});
  L.nums.back().attr = attr;
  return (int)L.nums.size() - 1;
}

int str_slot(learner &L, attr_no attr) {
  for (size_t i = 0; i < L.strs.size(); i++)
    if (L.strs[i].attr == attr) return (int)i;
  L.strs.push_back(str_column{});
  L.strs.back().attr = attr;
  return (int)L.strs.size() - 1;
}

bool attr_ok(const learner &L, attr_no a) { return 0 <= a && a < L.sch->size; }

// ------------------------------------------------------------ the columns

enum { PTR_CACHE_BITS = 12 };

inline unsigned ptr_slot(const char *p) {
  uintptr_t x = (uintptr_t)p;
  x ^= x >> 17;
  x *= 0x9E3779B97F4A7C15ull;
  return (unsigned)(x >> (64 - PTR_CACHE_BITS));
}

// Per string column, a direct-mapped cache of text pointers in front of the
// ids by text: the texts are interned, so most rows need no hashing.
struct str_cache {
  std::vector<const char *> ptr;
  std::vector<int> id;
};

// One pass over the rows fills every column (a row is read once, not once per
// attribute); then each number column turns its values into bins.
void fill_columns(learner &L) {
  for (num_column &nc : L.nums) {
    nc.raw.resize((size_t)L.nos_rows);
    nc.present.assign((WIN_SIZE + 63) / 64, 0);
  }
  std::vector<str_cache> caches(L.strs.size());
  for (size_t k = 0; k < L.strs.size(); k++) {
    L.strs[k].id.resize((size_t)L.nos_rows);
    caches[k].ptr.assign((size_t)1 << PTR_CACHE_BITS, nullptr);
    caches[k].id.assign((size_t)1 << PTR_CACHE_BITS, 0);
  }
  // Plain pointers for the row loop: stores into the columns cannot then
  // make the compiler reload the column records.
  size_t n_num = L.nums.size(), n_str = L.strs.size();
  std::vector<attr_no> num_attr(n_num), str_attr(n_str);
  std::vector<int *> raw(n_num), ids(n_str);
  std::vector<uint64_t *> present(n_num);
  for (size_t k = 0; k < n_num; k++) {
    num_attr[k] = L.nums[k].attr;
    raw[k] = L.nums[k].raw.data();
    present[k] = L.nums[k].present.data();
  }
  for (size_t k = 0; k < n_str; k++) {
    str_attr[k] = L.strs[k].attr;
    ids[k] = L.strs[k].id.data();
  }
  size_t r = 0;
  for (int c = 0; c < L.n_cl; c++)
    for (tuple t : L.tab[c].tups) {
      for (size_t k = 0; k < n_num; k++) {
        int v = t[num_attr[k]].num;
        raw[k][r] = v;
        if (v >= WIN_LO && v <= WIN_HI) {
          int b = v - WIN_LO;
          present[k][b >> 6] |= (uint64_t)1 << (b & 63);
        }
      }
      for (size_t k = 0; k < n_str; k++) {
        const char *s = t[str_attr[k]].str;
        str_cache &ch = caches[k];
        unsigned slot = ptr_slot(s);
        int id;
        if (ch.ptr[slot] == s) {
          id = ch.id[slot];
        } else {
          str_column &sc = L.strs[k];
          id = sc.ids.emplace(std::string_view(s, strlen(s)), (int)sc.ids.size()).first->second;
          ch.ptr[slot] = s;
          ch.id[slot] = id;
        }
        ids[k][r] = id;
      }
      r++;
    }

  for (num_column &nc : L.nums) {
    nc.below.resize(WIN_SIZE);
    int k = 0;
    for (int b = 0; b < WIN_SIZE; b++) {
      nc.below[(size_t)b] = (uint16_t)k;
      if (nc.present[(size_t)(b >> 6)] >> (b & 63) & 1) k++;
    }
    nc.nos_bins = k + 2;
    nc.bin.resize((size_t)L.nos_rows);
    const uint16_t *below = nc.below.data();
    for (size_t i = 0; i < nc.raw.size(); i++) {
      int v = nc.raw[i];
      nc.bin[i] = v < WIN_LO ? 0 : v > WIN_HI ? (uint16_t)(k + 1) : (uint16_t)(below[v - WIN_LO] + 1);
    }
    if (!nc.for_pairs) std::vector<int>().swap(nc.raw);
  }
}

// ------------------------------------------------------------- the plans

plan make_plan(learner &L, const dl_node *cand) {
  const decision &d = cand->dec;
  plan p{P_GENERIC, 0, 0, cand};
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
      p.slot = num_slot(L, d.attr);
      p.kind = d.op == OP_eq ? P_BIN : P_CUM;
      p.arg = t;  // a window value; turned into a bin once the column is known
      return p;
    }
    case S_const:
      if (!is_attr_str(d.attr, L.sch) || !d.inf.s_c.val) break;
      p.kind = P_STR;
      p.slot = str_slot(L, d.attr);
      return p;
    case N_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_num(d.attr, L.sch) || !is_attr_num(b, L.sch)) break;
      int sa = num_slot(L, d.attr), sb = num_slot(L, b);
      L.nums[(size_t)sa].for_pairs = L.nums[(size_t)sb].for_pairs = true;
      p.kind = P_NPAIR;
      p.arg = d.op;
      p.slot = -1;
      for (size_t i = 0; i < L.npairs.size(); i++)
        if (L.npairs[i].a == sa && L.npairs[i].b == sb) p.slot = (int)i;
      if (p.slot < 0) {
        L.npairs.push_back(num_pair{sa, sb, 0});
        p.slot = (int)L.npairs.size() - 1;
      }
      return p;
    }
    case S_pair: {
      attr_no b = d.inf.pair.att2;
      assert(attr_ok(L, b));
      if (!is_attr_str(d.attr, L.sch) || !is_attr_str(b, L.sch)) break;
      int sa = str_slot(L, d.attr), sb = str_slot(L, b);
      p.kind = P_SPAIR;
      p.slot = -1;
      for (size_t i = 0; i < L.spairs.size(); i++)
        if (L.spairs[i].a == sa && L.spairs[i].b == sb) p.slot = (int)i;
      if (p.slot < 0) {
        L.spairs.push_back(str_pair{sa, sb, 0});
        p.slot = (int)L.spairs.size() - 1;
      }
      return p;
    }
    default:
      break;
  }
  p.kind = P_GENERIC;
  p.slot = (int)L.generics.size();
  L.generics.push_back(generic_test{d, 0});
  return p;
}

// Once the columns exist: thresholds become bins, texts become ids.
void settle_plan(learner &L, plan &p) {
  if (p.kind == P_CUM || p.kind == P_BIN) {
    const num_column &nc = L.nums[(size_t)p.slot];
    int b = p.arg - WIN_LO;
    int below = nc.below[(size_t)b];
    bool present = nc.present[(size_t)(b >> 6)] >> (b & 63) & 1;
    // Rows with v < t are the bins 0..below; with v <= t, one more bin when t
    // itself was met; with v == t, exactly that bin.
    if (p.kind == P_BIN) {
      if (present)
        p.arg = below + 1;
      else
        p.kind = P_ZERO;
    } else {
      p.arg = p.cand->dec.op == OP_le && present ? below + 1 : below;
    }
  } else if (p.kind == P_STR) {
    const str_column &sc = L.strs[(size_t)p.slot];
    const char *s = p.cand->dec.inf.s_c.val;
    auto it = sc.ids.find(std::string_view(s, strlen(s)));
    if (it == sc.ids.end())
      p.kind = P_ZERO;
    else
      p.arg = it->second;
  }
}

void share_str_ids(learner &L) {
  std::unordered_map<std::string_view, int> all;
  for (str_pair &sp : L.spairs)
    for (int s : {sp.a, sp.b}) {
      str_column &sc = L.strs[(size_t)s];
      if (!sc.gid.empty() || sc.ids.empty()) continue;
      sc.gid.resize(sc.ids.size());
      for (auto &kv : sc.ids) sc.gid[(size_t)kv.second] = all.emplace(kv.first, (int)all.size()).first->second;
    }
}

// --------------------------------------------------------------- one node

struct node_rows {
  std::vector<int> rows;  // row numbers, class after class, ascending
  int sizes[MAX_CL];      // rows per class
};

void lay_out_counts(learner &L) {
  size_t at = 0, n_cl = (size_t)L.n_cl;
  for (num_column &nc : L.nums) nc.at = at, at += n_cl * (size_t)nc.nos_bins;
  for (str_column &sc : L.strs) sc.at = at, at += n_cl * sc.ids.size();
  for (num_pair &np : L.npairs) np.at = at, at += 2 * n_cl;
  for (str_pair &sp : L.spairs) sp.at = at, at += n_cl;
  for (generic_test &g : L.generics) g.at = at, at += n_cl;
  L.nos_counts = at;
}

// Counts the rows of one node, one pass per column, pair and generic test.
void count_rows(const learner &L, const int *rows, const int *sizes, node_counts &out) {
  out.assign(L.nos_counts, 0);
  int off[MAX_CL + 1];
  off[0] = 0;
  for (int c = 0; c < L.n_cl; c++) off[c + 1] = off[c] + sizes[c];
  int *cts = out.data();

  for (const num_column &nc : L.nums) {
    const uint16_t *bin = nc.bin.data();
    for (int c = 0; c < L.n_cl; c++) {
      int *h = cts + nc.at + (size_t)nc.nos_bins * (size_t)c;
      for (int k = off[c]; k < off[c + 1]; k++) h[bin[rows[k]]]++;
    }
  }
  for (const str_column &sc : L.strs) {
    const int *id = sc.id.data();
    for (int c = 0; c < L.n_cl; c++) {
      int *h = cts + sc.at + sc.ids.size() * (size_t)c;
      for (int k = off[c]; k < off[c + 1]; k++) h[id[rows[k]]]++;
    }
  }
  for (const num_pair &np : L.npairs) {
    const int *va = L.nums[(size_t)np.a].raw.data(), *vb = L.nums[(size_t)np.b].raw.data();
    for (int c = 0; c < L.n_cl; c++) {
      int lt = 0, eq = 0;
      for (int k = off[c]; k < off[c + 1]; k++) {
        int x = va[rows[k]], y = vb[rows[k]];
        lt += x < y;
        eq += x == y;
      }
      cts[np.at + (size_t)c] = lt;
      cts[np.at + (size_t)(L.n_cl + c)] = eq;
    }
  }
  for (const str_pair &sp : L.spairs) {
    const str_column &sa = L.strs[(size_t)sp.a], &sb = L.strs[(size_t)sp.b];
    const int *ia = sa.id.data(), *ib = sb.id.data();
    const int *ga = sa.gid.data(), *gb = sb.gid.data();
    for (int c = 0; c < L.n_cl; c++) {
      int eq = 0;
      for (int k = off[c]; k < off[c + 1]; k++) eq += ga[ia[rows[k]]] == gb[ib[rows[k]]];
      cts[sp.at + (size_t)c] = eq;
    }
  }
  for (const generic_test &g : L.generics) {
    for (int c = 0; c < L.n_cl; c++) {
      int holds = 0;
      for (int k = off[c]; k < off[c + 1]; k++)
        holds += satisfies(g.dec, row_tuple(L, c, rows[k]), L.tab[c].sch) == 0;
      cts[g.at + (size_t)c] = holds;
    }
  }
}

// The cumulative histograms the threshold plans read.
void accumulate(learner &L, const node_counts &cts) {
  for (num_column &nc : L.nums) {
    size_t w = (size_t)nc.nos_bins;
    nc.cum.assign(cts.begin() + (std::ptrdiff_t)nc.at, cts.begin() + (std::ptrdiff_t)(nc.at + w * (size_t)L.n_cl));
    for (int c = 0; c < L.n_cl; c++) {
      int *h = nc.cum.data() + w * (size_t)c;
      for (size_t b = 1; b < w; b++) h[b] += h[b - 1];
    }
  }
}

// Rows of each class for which the planned candidate holds (outcome 0).
void plan_counts(const learner &L, const node_counts &cts, const plan &p, int *c0) {
  switch (p.kind) {
    case P_CUM: {
      const num_column &nc = L.nums[(size_t)p.slot];
      for (int c = 0; c < L.n_cl; c++) c0[c] = nc.cum[(size_t)c * (size_t)nc.nos_bins + (size_t)p.arg];
      break;
    }
    case P_BIN: {
      const num_column &nc = L.nums[(size_t)p.slot];
      for (int c = 0; c < L.n_cl; c++) {
        const int *h = nc.cum.data() + (size_t)c * (size_t)nc.nos_bins;
        c0[c] = h[p.arg] - h[p.arg - 1];
      }
      break;
    }
    case P_STR: {
      const str_column &sc = L.strs[(size_t)p.slot];
      for (int c = 0; c < L.n_cl; c++) c0[c] = cts[sc.at + (size_t)c * sc.ids.size() + (size_t)p.arg];
      break;
    }
    case P_NPAIR: {
      const num_pair &np = L.npairs[(size_t)p.slot];
      for (int c = 0; c < L.n_cl; c++) {
        int lt = cts[np.at + (size_t)c], eq = cts[np.at + (size_t)(L.n_cl + c)];
        c0[c] = p.arg == OP_eq ? eq : p.arg == OP_le ? lt + eq : lt;
      }
      break;
    }
    case P_SPAIR:
      for (int c = 0; c < L.n_cl; c++) c0[c] = cts[L.spairs[(size_t)p.slot].at + (size_t)c];
      break;
    case P_GENERIC:
      for (int c = 0; c < L.n_cl; c++) c0[c] = cts[L.generics[(size_t)p.slot].at + (size_t)c];
      break;
    case P_ZERO:
      for (int c = 0; c < L.n_cl; c++) c0[c] = 0;
      break;
  }
}

// Outcome of the planned candidate for row r of class c.
inline int plan_outcome(const learner &L, const plan &p, int c, int r) {
  switch (p.kind) {
    case P_CUM:
      return L.nums[(size_t)p.slot].bin[(size_t)r] <= p.arg ? 0 : 1;
    case P_BIN:
      return L.nums[(size_t)p.slot].bin[(size_t)r] == p.arg ? 0 : 1;
    case P_STR:
      return L.strs[(size_t)p.slot].id[(size_t)r] == p.arg ? 0 : 1;
    case P_NPAIR: {
      const num_pair &np = L.npairs[(size_t)p.slot];
      int x = L.nums[(size_t)np.a].raw[(size_t)r], y = L.nums[(size_t)np.b].raw[(size_t)r];
      bool holds = p.arg == OP_eq ? x == y : p.arg == OP_le ? x <= y : x < y;
      return holds ? 0 : 1;
    }
    case P_SPAIR: {
      const str_pair &sp = L.spairs[(size_t)p.slot];
      const str_column &sa = L.strs[(size_t)sp.a], &sb = L.strs[(size_t)sp.b];
      return sa.gid[(size_t)sa.id[(size_t)r]] == sb.gid[(size_t)sb.id[(size_t)r]] ? 0 : 1;
    }
    case P_GENERIC:
      return satisfies(p.cand->dec, row_tuple(L, c, r), L.tab[c].sch);
    case P_ZERO:
      break;
  }
  return 0;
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

// Grows the node of rows `nr` whose counts are `cts` (filled when the node is
// not a leaf).
tree_node *grow_node(learner &L, node_rows &nr, node_counts &cts, int depth) {
  if (node_is_leaf(L, nr.sizes, depth)) return leaf_node(L, nr.sizes);
  accumulate(L, cts);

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
    plan_counts(L, cts, p, c0);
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
  bool needs_rows[2];
  for (int c = 0; c < n_cl; c++) {
    kid[0].sizes[c] = best_c0[c];
    kid[1].sizes[c] = nr.sizes[c] - best_c0[c];
  }
  for (int j = 0; j < 2; j++) needs_rows[j] = !node_is_leaf(L, kid[j].sizes, depth + 1);
  if (needs_rows[0] || needs_rows[1]) {
    int tot0 = 0;
    for (int c = 0; c < n_cl; c++) tot0 += best_c0[c];
    if (needs_rows[0]) kid[0].rows.resize((size_t)tot0);
    if (needs_rows[1]) kid[1].rows.resize((size_t)(tot - tot0));
    size_t fill[2] = {0, 0};
    size_t k = 0;
    for (int c = 0; c < n_cl; c++)
      for (int i = 0; i < nr.sizes[c]; i++, k++) {
        int r = nr.rows[k];
        int j = plan_outcome(L, *best, c, r);
        if (needs_rows[j]) kid[j].rows[fill[j]] = r;
        fill[j]++;
      }
    assert(fill[0] == (size_t)tot0 && fill[1] == (size_t)(tot - tot0));
  }
  // The parent's rows are no longer needed once the children have theirs.
  std::vector<int>().swap(nr.rows);
  node_counts kid_cts[2];
  if (needs_rows[0] && needs_rows[1]) {
    int small = kid[0].rows.size() <= kid[1].rows.size() ? 0 : 1;
    count_rows(L, kid[small].rows.data(), kid[small].sizes, kid_cts[small]);
    node_counts &big = kid_cts[1 - small];
    big.swap(cts);  // the parent's counts become the larger child's
    const int *sm = kid_cts[small].data();
    for (size_t i = 0; i < big.size(); i++) big[i] -= sm[i];
  } else {
    for (int j = 0; j < 2; j++)
      if (needs_rows[j]) count_rows(L, kid[j].rows.data(), kid[j].sizes, kid_cts[j]);
    node_counts().swap(cts);
  }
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
  fill_columns(L);
  share_str_ids(L);
  for (plan &p : L.plans) settle_plan(L, p);
  lay_out_counts(L);
  L.f_memo.assign((size_t)L.nos_rows + 1, -1.0);

  node_rows root;
  root.rows.resize((size_t)L.nos_rows);
  for (int r = 0; r < L.nos_rows; r++) root.rows[(size_t)r] = r;
  for (int c = 0; c < L.n_cl; c++) root.sizes[c] = (int)tab[c].tups.size();

  decision_tree *dt = new decision_tree;
  dt->sch = L.n_cl > 0 ? tab[0].sch : sch;
  dt->cl = cl;
  node_counts cts;
  if (!node_is_leaf(L, root.sizes, 1)) count_rows(L, root.rows.data(), root.sizes, cts);
  dt->tree = grow_node(L, root, cts, 1);
  return dt;
}
