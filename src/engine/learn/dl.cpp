// Candidate decisions that a table supports, and the decision-list operations.
//
// The order of the list decides the learner's ties, so it is fixed exactly:
// the pair groups in the reverse of the order they are made in, then the single
// groups, last attribute first. Within a threshold group the largest threshold
// comes first (OP_eq before OP_lt where a threshold has both); within an
// equality group the string met last for the first time comes first.
#include "dl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db.h"
#include "entries.h"
#include "learn.h"
#include "learn_rows.h"
#include "tasks.h"

// List nodes come from large blocks (a candidate list can hold hundreds of
// thousands); released nodes go to a free list and are taken again first.
// The first block is small; the later ones are large and mapped by
// themselves (entries_grow), so that their pages come a large page at a time.
namespace {
const size_t NODE_BLOCK = 4096, LARGE_NODE_BLOCK = 65536;
dl_node *node_block = nullptr;  // the block nodes are taken from
size_t node_block_size = 0, node_block_used = 0;
dl_node *free_nodes = nullptr;  // released nodes, linked through next
}  // namespace

static dl_node *take_node() {
  if (free_nodes) {
    dl_node *n = free_nodes;
    free_nodes = n->next;
    return n;
  }
  if (node_block_used == node_block_size) {
    if (!node_block) {
      node_block_size = NODE_BLOCK;
      node_block = static_cast<dl_node *>(::operator new(NODE_BLOCK * sizeof(dl_node)));
    } else {
      node_block_size = LARGE_NODE_BLOCK;
      node_block = static_cast<dl_node *>(entries_grow(nullptr, 0, LARGE_NODE_BLOCK * sizeof(dl_node)));
    }
    node_block_used = 0;
  }
  return &node_block[node_block_used++];
}

// `n` nodes one after another in memory, taken from the blocks (not from
// the free list), to be filled side by side (so a new block is asked for
// small pages when it spans few large pages, entries_small_pages, for the
// `threads` that fill it).
static dl_node *take_run(size_t n, int threads) {
  if (node_block_used + n > node_block_size) {
    node_block_size = std::max(n, LARGE_NODE_BLOCK);
    const size_t bytes = node_block_size * sizeof(dl_node);
    node_block = static_cast<dl_node *>(entries_grow(nullptr, 0, bytes));
    entries_small_pages(node_block, bytes, threads);
    node_block_used = 0;
  }
  dl_node *run = node_block + node_block_used;
  node_block_used += n;
  return run;
}

decision_list add_dec_list(decision_list dl, decision dec) {
  dl_node *n = take_node();
  n->next = dl;
  n->dec = dec;
  return n;
}

decision_list append_dec_list(decision_list front, decision_list back) {
  if (!front) return back;
  decision_list p = front;
  while (p->next) p = p->next;
  p->next = back;
  return front;
}

void free_dec_list(decision_list dl) {
  while (dl) {
    decision_list next = dl->next;
    dl->next = free_nodes;
    free_nodes = dl;
    dl = next;
  }
}

// A group under construction: candidates are put in front, and the first node
// made stays the tail, so that joining the group to a list takes no walk.
struct dec_group {
  decision_list head = nullptr;
  decision_list tail = nullptr;
};

static void group_add(dec_group *g, decision dec) {
  g->head = add_dec_list(g->head, dec);
  if (!g->tail) g->tail = g->head;
}

// Puts the whole group in front of `dl`.
static decision_list group_before(dec_group *g, decision_list dl) {
  if (!g->head) return dl;
  g->tail->next = dl;
  return g->head;
}

static const unsigned int POW10[10] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};

// x / 10^k, each k a division by a constant (a multiplication), for the
// threshold of every neighbouring pair of values is found this way.
static inline unsigned int div_pow10(unsigned int x, int k) {
  switch (k) {
    case 0: return x;
    case 1: return x / 10u;
    case 2: return x / 100u;
    case 3: return x / 1000u;
    case 4: return x / 10000u;
    case 5: return x / 100000u;
    case 6: return x / 1000000u;
    case 7: return x / 10000000u;
    case 8: return x / 100000000u;
    case 9: return x / 1000000000u;
    default: return 0;
  }
}

// The decimal digits of a non-negative int.
static int nos_digits(unsigned int n) {
  int d = 1;
  while (d < 10 && n >= POW10[d]) d++;
  return d;
}

// Keeps the leading digits hi shares with lo, simplifies the first digit in
// which hi differs (a digit where lo has none becomes 1; 5 when it moves from
// 0-4 to 5-9; else 2 when it moves from 0-1 to 2-9; else hi's own) and sets the
// later digits to zero. Called with lo < hi, both below 10^9.
static unsigned int nice_pos_number_inbetween(unsigned int lo, unsigned int hi) {
  if (lo == hi) return lo;
  int nd = nos_digits(hi);
  if (nos_digits(lo) < nd) return POW10[nd - 1];
  // The first digit from the left in which they differ: the highest k with
  // lo / 10^k != hi / 10^k.
  int k = nd - 1;
  while (k > 0 && div_pow10(lo, k) == div_pow10(hi, k)) k--;
  unsigned int prefix = k + 1 < 10 ? div_pow10(hi, k + 1) * POW10[k + 1] : 0;  // the shared digits
  unsigned int l = div_pow10(lo, k) % 10, h = div_pow10(hi, k) % 10;
  unsigned int d = h;
  if (l <= 4 && h >= 5)
    d = 5;
  else if (l <= 1 && h >= 2)
    d = 2;
  return prefix + d * POW10[k];
}

int nice_number_inbetween(int lo, int hi) {
  if (lo < 0 && hi > 0) return 0;
  if (lo < 0) return -(int)nice_pos_number_inbetween((unsigned)-hi, (unsigned)-lo);
  return (int)nice_pos_number_inbetween((unsigned)lo, (unsigned)hi);
}

enum { WIN_LO = THRESHOLD_WIN_LO, WIN_HI = THRESHOLD_WIN_HI, WIN_SIZE = THRESHOLD_WIN_SIZE };

// The text pointers already met, in front of the set of texts: equality is by
// text, through the set behind it.
inline unsigned ptr_slot(const char *p) { return text_ptr_slot(p, TEXT_PTR_CACHE_BITS); }

// What one pass over the rows learns about one attribute: for a number
// attribute the distinct values inside the window, for a string attribute its
// distinct texts in order of first appearance (each the text of the cell where
// it was first met).
struct attr_scan {
  attr_no attr;
  elem_type type;
  std::vector<uint64_t> seen;         // ET_num: one bit per window value
  int lo_bit = WIN_SIZE, hi_bit = -1; // ET_num: lowest and highest bit set
  std::vector<const char *> firsts;   // ET_str: distinct texts, first met first
  std::unordered_set<std::string_view> texts;
  std::vector<const char *> cache;
};

// The pass over the rows: number attributes mark their window values, string
// attributes note texts not met before; each kind in a loop of its own.
static void find_bit_range(std::vector<attr_scan> &scans);

static void scan_rows(std::vector<attr_scan> &scans, const table *tab) {
  std::vector<std::pair<attr_no, uint64_t *>> nums;
  std::vector<attr_scan *> strs;
  for (attr_scan &sc : scans) {
    if (sc.type == ET_num)
      nums.push_back({sc.attr, sc.seen.data()});
    else
      strs.push_back(&sc);
  }
  for (tuple t : tab->tups) {
    for (const auto &[attr, seen] : nums) {
      // One unsigned compare for the window (WIN_LO .. WIN_HI).
      uint32_t b = (uint32_t)t[attr].num - (uint32_t)WIN_LO;
      if (b <= (uint32_t)(WIN_HI - WIN_LO)) seen[b >> 6] |= (uint64_t)1 << (b & 63);
    }
    for (attr_scan *sc : strs) {
      const char *s = t[sc->attr].str;
      const char *&slot = sc->cache[ptr_slot(s)];
      if (slot == s) continue;
      slot = s;
      if (sc->texts.insert(std::string_view(s, strlen(s))).second) sc->firsts.push_back(s);
    }
  }
  find_bit_range(scans);
}

// The lowest and highest window value of every number scan.
static void find_bit_range(std::vector<attr_scan> &scans) {
  for (attr_scan &sc : scans) {
    if (sc.type != ET_num) continue;
    for (size_t w = 0; w < sc.seen.size(); w++)
      if (sc.seen[w]) {
        if (sc.lo_bit == WIN_SIZE) sc.lo_bit = (int)(w * 64) + __builtin_ctzll(sc.seen[w]);
        sc.hi_bit = (int)(w * 64) + 63 - __builtin_clzll(sc.seen[w]);
      }
  }
}

// A stretch of a number scan's window, words w0 .. w1-1 of its bits, whose
// candidates are made on a thread of their own: those of every value in it
// and the value before it.
struct num_piece {
  int scan;
  int w0, w1;
  std::vector<decision> ds;
  size_t at = 0;  // its first candidate among its scan's
};

// The value before bit word w0 of the scan, if any.
static bool value_before(const attr_scan &sc, int w0, int *v) {
  for (int w = w0 - 1; w >= (sc.lo_bit >> 6); w--)
    if (sc.seen[(size_t)w]) {
      *v = w * 64 + 63 - __builtin_clzll(sc.seen[(size_t)w]) + WIN_LO;
      return true;
    }
  return false;
}

// The piece's candidates, in the order of its values.
static void num_decisions(const attr_scan &sc, num_piece &pc) {
  int lo = 0;
  bool have_lo = value_before(sc, pc.w0, &lo);
  std::vector<decision> &ds = pc.ds;
  for (int w = pc.w0; w < pc.w1; w++) {
    uint64_t bits = sc.seen[(size_t)w];
    while (bits) {
      int hi = w * 64 + __builtin_ctzll(bits) + WIN_LO;
      bits &= bits - 1;
      if (have_lo) {
        int t = nice_number_inbetween(lo, hi);
        decision d{};
        d.class_ = N_const;
        d.attr = sc.attr;
        d.inf.n_c.val = t;
        if (t == hi) {
          d.op = OP_lt;
          ds.push_back(d);
          d.op = OP_eq;
          ds.push_back(d);
        } else {
          d.op = OP_le;
          ds.push_back(d);
        }
      }
      lo = hi;
      have_lo = true;
    }
  }
}

// The number candidates of every scan, smallest threshold first: for every
// neighbouring pair of its distinct values, the nice number between them as
// an at-most threshold, or, when that is the larger value itself, as a
// below and an equal threshold. Each scan's window is cut into pieces made
// side by side; `count` gets each scan's number of candidates.
// A scan's pieces are pieces[first[k]] .. pieces[first[k + 1] - 1].
static std::vector<num_piece> num_pieces(const std::vector<attr_scan> &scans, std::vector<size_t> &count,
                                         std::vector<size_t> &first, const task_team &tm) {
  enum { PIECE_WORDS = 32 };
  std::vector<num_piece> pieces;
  first.assign(scans.size() + 1, 0);
  for (size_t k = 0; k < scans.size(); k++) {
    const attr_scan &sc = scans[k];
    first[k] = pieces.size();
    if (sc.type != ET_num || sc.hi_bit < 0) continue;
    for (int w = sc.lo_bit >> 6; w <= (sc.hi_bit >> 6); w += PIECE_WORDS) {
      pieces.emplace_back();
      pieces.back().scan = (int)k;
      pieces.back().w0 = w;
      pieces.back().w1 = std::min(w + PIECE_WORDS, (sc.hi_bit >> 6) + 1);
    }
  }
  first[scans.size()] = pieces.size();
  team_run(tm, (int)pieces.size(), [&](int i) { num_decisions(scans[(size_t)pieces[(size_t)i].scan], pieces[(size_t)i]); });
  count.assign(scans.size(), 0);
  for (num_piece &pc : pieces) {
    pc.at = count[(size_t)pc.scan];
    count[(size_t)pc.scan] += pc.ds.size();
  }
  return pieces;
}

// The groups of the number candidates, one for every attribute of the list
// (`scan_of`) with a number scan, largest threshold first (as prepending
// each leaves them): runs of nodes, filled side by side, unless released
// nodes are there to be taken again (a list made after another was
// released, as for every fold of a cross-validation).
static std::vector<dec_group> num_groups(const std::vector<attr_scan> &scans, const std::vector<int> &scan_of,
                                         const task_team &tm) {
  std::vector<size_t> count, first;
  std::vector<num_piece> pieces = num_pieces(scans, count, first, tm);
  std::vector<dec_group> groups(scan_of.size());
  std::vector<size_t> base(scan_of.size(), 0);
  size_t total = 0;
  for (size_t i = 0; i < scan_of.size(); i++) {
    int k = scan_of[i];
    if (k < 0 || scans[(size_t)k].type != ET_num) continue;
    base[i] = total;
    total += count[(size_t)k];
  }
  if (total == 0) return groups;
  if (free_nodes) {
    for (size_t i = 0; i < scan_of.size(); i++) {
      const int k = scan_of[i];
      if (k < 0) continue;
      for (size_t p = first[(size_t)k]; p < first[(size_t)k + 1]; p++)
        for (const decision &d : pieces[p].ds) group_add(&groups[i], d);
    }
    return groups;
  }
  dl_node *run = take_run(total, team_size(tm));
  std::vector<std::pair<size_t, size_t>> fills;  // (list position, piece)
  for (size_t i = 0; i < scan_of.size(); i++) {
    int k = scan_of[i];
    if (k < 0 || scans[(size_t)k].type != ET_num || count[(size_t)k] == 0) continue;
    dl_node *g = run + base[i];
    const size_t n = count[(size_t)k];
    groups[i].head = g;
    groups[i].tail = g + (n - 1);
    for (size_t p = first[(size_t)k]; p < first[(size_t)k + 1]; p++) fills.push_back({i, p});
  }
  team_run(tm, (int)fills.size(), [&](int f) {
    const size_t i = fills[(size_t)f].first;
    const num_piece &pc = pieces[fills[(size_t)f].second];
    const size_t n = count[(size_t)pc.scan];
    dl_node *g = run + base[i];
    for (size_t j = 0; j < pc.ds.size(); j++) {
      const size_t at = n - 1 - (pc.at + j);  // the group's last candidate first
      g[at].dec = pc.ds[j];
      g[at].next = at + 1 < n ? &g[at + 1] : nullptr;
    }
  });
  return groups;
}

static dec_group single_str_decisions(const attr_scan &sc) {
  dec_group g;
  for (const char *s : sc.firsts) {
    decision d{};
    d.class_ = S_const;
    d.op = OP_eq;
    d.attr = sc.attr;
    d.inf.s_c.val = s;
    group_add(&g, d);
  }
  return g;
}

// Comparisons within one row; the rows are not looked at.
static dec_group pair_attr_decisions(attr_no attr, attr_no att2, const schema *sch) {
  dec_group g;
  decision d{};
  d.attr = attr;
  d.inf.pair.att2 = att2;
  if (is_attr_num(attr, sch) && is_attr_num(att2, sch)) {
    d.class_ = N_pair;
    d.op = OP_le;
    group_add(&g, d);
    d.op = OP_lt;
    group_add(&g, d);
    d.op = OP_eq;
    group_add(&g, d);
  } else if (is_attr_str(attr, sch) && is_attr_str(att2, sch)) {
    d.class_ = S_pair;
    d.op = OP_eq;
    group_add(&g, d);
  }
  return g;
}

// ------------------------------------------------------------- memory

bool candidates_fit(long long nos_candidates, double bytes, double memory, learn_refusal *why) {
  if (bytes <= memory) return true;
  if (why) {
    why->why = learn_refusal::CANDIDATES;
    why->count = nos_candidates;
  }
  return false;
}

// The pair candidates of the attribute list of the kinds asked for: three
// for every two positions holding number attributes, one for every two
// holding string attributes.
static long long count_pair_candidates(int nos_atts, const attr_no *atts, const schema *sch,
                                       unsigned kinds) {
  long long nn = 0, ns = 0;
  for (int i = 0; i < nos_atts; i++) {
    nn += is_attr_num(atts[i], sch);
    ns += is_attr_str(atts[i], sch);
  }
  return (kinds & LT_number_pair ? nn * (nn - 1) / 2 * 3 : 0) +
         (kinds & LT_string_pair ? ns * (ns - 1) / 2 : 0);
}

// The type of an attribute whose single candidates are asked for, else
// ET_none: no scan of its values is needed.
static elem_type scanned_type(attr_no a, const schema *sch, unsigned kinds) {
  if (is_attr_num(a, sch)) return kinds & (LT_threshold | LT_number_equal) ? ET_num : ET_none;
  if (is_attr_str(a, sch)) return kinds & LT_string_equal ? ET_str : ET_none;
  return ET_none;
}

// What a scan holds before the rows are read: a number attribute's bit per
// window value, a string attribute's cache of text pointers.
static double scan_bytes(elem_type type) {
  if (type == ET_num) return (double)(((WIN_SIZE + 63) / 64) * 8);
  if (type == ET_str) return (double)(((size_t)1 << TEXT_PTR_CACHE_BITS) * sizeof(char *));
  return 0;
}

bool pair_candidates_fit(int nos_atts, const attr_no *atts, const schema *sch, unsigned kinds, double memory,
                         learn_refusal *why) {
  long long pairs = count_pair_candidates(nos_atts, atts, sch, kinds);
  double bytes = (double)pairs * CANDIDATE_BYTES;
  for (int i = 0; i < nos_atts; i++) bytes += scan_bytes(scanned_type(atts[i], sch, kinds));
  return candidates_fit(pairs, bytes, memory, why);
}

// The single candidates of the kinds asked for of one scanned attribute;
// with `bound`, an upper bound (one per kind and neighbouring pair of
// values), found without the thresholds.
static long long count_single_candidates(const attr_scan &sc, bool bound, unsigned kinds) {
  if (sc.type != ET_num) return (long long)sc.firsts.size();
  const bool le = kinds & LT_threshold, eq = kinds & LT_number_equal;
  long long n = 0;
  if (bound) {
    for (uint64_t w : sc.seen) n += __builtin_popcountll(w);
    return n > 0 ? (le + eq) * (n - 1) : 0;
  }
  bool have_lo = false;
  int lo = 0;
  for (int w = sc.lo_bit >> 6; sc.hi_bit >= 0 && w <= (sc.hi_bit >> 6); w++) {
    uint64_t bits = sc.seen[(size_t)w];
    while (bits) {
      int hi = w * 64 + __builtin_ctzll(bits) + WIN_LO;
      bits &= bits - 1;
      if (have_lo) n += le + (eq && nice_number_inbetween(lo, hi) == hi);
      lo = hi;
      have_lo = true;
    }
  }
  return n;
}

// The scans of the attribute list, each attribute once, and for every
// position of the list its scan (or -1 for an attribute of neither type).
// The pairs are counted from the types alone, before the scans' own memory
// (per attribute) is taken. Only the attributes of single candidates of the
// kinds asked for are scanned. False when the pairs are refused.
static bool plan_scans(int nos_atts, const attr_no *atts, const schema *sch, unsigned kinds,
                       std::vector<attr_scan> &scans, std::vector<int> &scan_of, long long *nos_pairs,
                       double memory, learn_refusal *why) {
  if (!pair_candidates_fit(nos_atts, atts, sch, kinds, memory, why)) return false;
  *nos_pairs = count_pair_candidates(nos_atts, atts, sch, kinds);
  scan_of.assign((size_t)(nos_atts > 0 ? nos_atts : 0), -1);
  for (int i = 0; i < nos_atts; i++) {
    attr_no a = atts[i];
    elem_type type = scanned_type(a, sch, kinds);
    if (type == ET_none) continue;
    for (size_t k = 0; k < scans.size() && scan_of[(size_t)i] < 0; k++)
      if (scans[k].attr == a) scan_of[(size_t)i] = (int)k;
    if (scan_of[(size_t)i] >= 0) continue;
    scan_of[(size_t)i] = (int)scans.size();
    scans.emplace_back();
    attr_scan &sc = scans.back();
    sc.attr = a;
    sc.type = type;
    if (type == ET_num) sc.seen.assign((WIN_SIZE + 63) / 64, 0);
  }
  return true;
}

// The list from the scans: counted first (a bound, the exact count only when
// the bound is too many), then built. Of the kinds not asked for, no pair
// group and no group of an attribute not scanned is made; a number group is
// made whole when either of its kinds is asked for. Null when refused.
static decision_list decisions_of_scans(int nos_atts, const attr_no *atts, const schema *sch, unsigned kinds,
                                        const std::vector<attr_scan> &scans, const std::vector<int> &scan_of,
                                        long long nos_pairs, const task_team &tm, double memory,
                                        learn_refusal *why) {
  for (bool bound : {true, false}) {
    long long nos_cands = nos_pairs;
    for (int i = 0; i < nos_atts; i++)
      if (scan_of[(size_t)i] >= 0)
        nos_cands += count_single_candidates(scans[(size_t)scan_of[(size_t)i]], bound, kinds);
    double bytes = (double)nos_cands * CANDIDATE_BYTES;
    if (bound && bytes <= memory) break;
    if (!candidates_fit(nos_cands, bytes, memory, why)) return nullptr;
  }

  // The number candidates of every scan side by side, then linked in order.
  std::vector<dec_group> nums = num_groups(scans, scan_of, tm);
  decision_list dl = nullptr;
  for (int i = 0; i < nos_atts; i++) {
    int k = scan_of[(size_t)i];
    if (k < 0) continue;
    dec_group g = scans[(size_t)k].type == ET_num ? nums[(size_t)i] : single_str_decisions(scans[(size_t)k]);
    dl = group_before(&g, dl);
  }
  if (!(kinds & (LT_number_pair | LT_string_pair))) return dl;
  for (int i = 0; i < nos_atts - 1; i++)
    for (int j = i + 1; j < nos_atts; j++) {
      const bool nums = is_attr_num(atts[i], sch) && is_attr_num(atts[j], sch);
      if (!(kinds & (nums ? LT_number_pair : LT_string_pair))) continue;
      dec_group g = pair_attr_decisions(atts[i], atts[j], sch);
      dl = group_before(&g, dl);
    }
  return dl;
}

decision_list all_possible_decisions(int nos_atts, const attr_no *atts, table *tab, unsigned kinds,
                                     const task_team *team, learn_refusal *why, double memory) {
  std::vector<attr_scan> scans;
  std::vector<int> scan_of;
  long long nos_pairs;
  if (!plan_scans(nos_atts, atts, tab->sch, kinds, scans, scan_of, &nos_pairs, memory, why)) return nullptr;
  for (attr_scan &sc : scans)
    if (sc.type == ET_str) sc.cache.assign((size_t)1 << TEXT_PTR_CACHE_BITS, nullptr);
  // One pass over the rows for all attributes together: a row is one small
  // block of cells, read once rather than once per attribute.
  if (!scans.empty()) scan_rows(scans, tab);
  return decisions_of_scans(nos_atts, atts, tab->sch, kinds, scans, scan_of, nos_pairs, team_or_caller(team), memory,
                            why);
}

// The window values of the number columns, every row range of every column
// on a thread of its own, the ranges' bits joined in range order.
static void scan_num_columns(std::vector<attr_scan> &scans, const learn_rows *lr, const task_team &tm) {
  const size_t rows = (size_t)nos_learn_rows(lr);
  const size_t range = 16 * (size_t)team_grain(tm).rows;
  const size_t nos_ranges = std::max((size_t)1, (rows + range - 1) / range);
  struct task {
    attr_scan *sc;
    size_t lo, hi;
    std::vector<uint64_t> seen;  // the range's bits, but for a column's first range
  };
  std::vector<task> tasks;
  for (attr_scan &sc : scans)
    if (sc.type == ET_num)
      for (size_t r = 0; r < nos_ranges; r++) tasks.push_back(task{&sc, r * range, std::min(rows, (r + 1) * range), {}});
  team_run(tm, (int)tasks.size(), [&](int i) {
    task &t = tasks[(size_t)i];
    uint64_t *seen = t.sc->seen.data();
    if (t.lo > 0) {
      t.seen.assign(t.sc->seen.size(), 0);
      seen = t.seen.data();
    }
    const learn_column &c = lr->cols[(size_t)t.sc->attr];
    for (size_t k = t.lo; k < t.hi; k++) {
      uint32_t b = (uint32_t)learn_num(c, k) - (uint32_t)WIN_LO;
      if (b <= (uint32_t)(WIN_HI - WIN_LO)) seen[b >> 6] |= (uint64_t)1 << (b & 63);
    }
  });
  for (const task &t : tasks)
    for (size_t w = 0; w < t.seen.size(); w++) t.sc->seen[w] |= t.seen[w];
}

void window_values_of(const learn_rows *lr, int nos, const attr_no *atts, uint64_t *bits, const task_team *team) {
  std::vector<attr_scan> scans((size_t)nos);
  for (int k = 0; k < nos; k++) {
    scans[(size_t)k].attr = atts[k];
    scans[(size_t)k].type = ET_num;
    scans[(size_t)k].seen.assign(THRESHOLD_WIN_WORDS, 0);
  }
  scan_num_columns(scans, lr, team_or_caller(team));
  for (int k = 0; k < nos; k++)
    std::copy(scans[(size_t)k].seen.begin(), scans[(size_t)k].seen.end(), bits + (size_t)k * THRESHOLD_WIN_WORDS);
}

decision_list all_possible_decisions_of(int nos_atts, const attr_no *atts, const learn_rows *lr,
                                        const task_team *team, learn_refusal *why, double memory) {
  const task_team &tm = team_or_caller(team);
  std::vector<attr_scan> scans;
  std::vector<int> scan_of;
  long long nos_pairs;
  if (!plan_scans(nos_atts, atts, lr->sch, LT_all, scans, scan_of, &nos_pairs, memory, why)) return nullptr;
  scan_num_columns(scans, lr, tm);
  for (attr_scan &sc : scans)  // first met first, each the text of the cell where it was met
    if (sc.type == ET_str) sc.firsts = lr->cols[(size_t)sc.attr].texts;
  find_bit_range(scans);
  return decisions_of_scans(nos_atts, atts, lr->sch, LT_all, scans, scan_of, nos_pairs, tm, memory, why);
}

std::vector<attr_no> all_attributes(int nos_atts) {
  std::vector<attr_no> atts((size_t)(nos_atts > 0 ? nos_atts : 0));
  for (int i = 0; i < nos_atts; i++) atts[(size_t)i] = i;
  return atts;
}
