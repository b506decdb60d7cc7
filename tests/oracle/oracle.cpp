// The literal candidate generator and learner (see oracle.h).
#include "oracle/oracle.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "dt_util.h"
#include "info.h"

// ---------------------------------------------------------------- candidates

static int find_next_smallest(attr_no attr, int lo, table *tab) {
  // 32767 doubles as the "none left" answer, so a value of 32767 or more is passed over. With the
  // -32767 that single_num_decisions starts from, only values from -32766 to 32766 can be found.
  int best = 32767;
  currency cr;
  for (first_currency(&cr, tab); !is_last_currency(&cr); next_currency(&cr)) {
    int v = get_num_in_currency(&cr, attr);
    if (lo < v && v < 32767 && v < best) best = v;
  }
  return best;
}

// Needs lo <= hi, both non-negative as int. For lo < hi the result lies above lo and at most at
// hi, because the first differing digit ends up above lo's digit and no higher than hi's.
static unsigned int nice_pos_number_inbetween(unsigned int lo, unsigned int hi) {
  char lo_txt[21], hi_txt[21];
  // Right-aligning both numbers to 20 characters lines up their digits by place value, so a
  // shorter number shows a space where the longer one has its leading digit.
  snprintf(lo_txt, sizeof lo_txt, "%20d", (int)lo);
  snprintf(hi_txt, sizeof hi_txt, "%20d", (int)hi);
  int p = 0;
  while (lo_txt[p] != 0 && lo_txt[p] == hi_txt[p]) p++;
  // The scan also stops at the terminating zero, and there both texts are equal, which means lo
  // equals hi.
  if (lo_txt[p] == hi_txt[p]) return lo;
  char l = lo_txt[p], h = hi_txt[p];
  // Only the first differing digit is rounded. From 7 and 123 a space meets '1' and gives 100; 12
  // and 17 give 15; 11 and 13 give 12. When no case fits, hi's own digit stays: 12 and 14 give 14,
  // and 120 and 145 give 140.
  if (l == ' ')
    hi_txt[p] = '1';
  else if (l <= '4' && h >= '5')
    hi_txt[p] = '5';
  else if (l <= '1' && h >= '2')
    hi_txt[p] = '2';
  for (int i = p + 1; hi_txt[i] != 0; i++) hi_txt[i] = '0';
  return (unsigned int)atoi(hi_txt);
}

int oracle_nice_number_inbetween(int lo, int hi) {
  if (lo < 0 && hi > 0) return 0;
  // Negative ranges are mirrored, so the bounds swap places and the result falls in lo up to but
  // not including hi. From -17 and -12 comes -15, and from -14 and -12 comes -14, which is lo
  // itself.
  if (lo < 0) return -(int)nice_pos_number_inbetween((unsigned)-hi, (unsigned)-lo);
  return (int)nice_pos_number_inbetween((unsigned)lo, (unsigned)hi);
}

// Walks the distinct values in rising order and makes candidates for each neighbouring pair. A
// column with fewer than two usable values leaves hi at 32767 at once and yields an empty list.
static decision_list single_num_decisions(attr_no attr, table *tab) {
  decision_list dl = nullptr;
  int lo = find_next_smallest(attr, -32767, tab);
  int hi = find_next_smallest(attr, lo, tab);
  while (hi < 32767) {
    int t = oracle_nice_number_inbetween(lo, hi);
    decision d{};
    d.class_ = N_const;
    d.attr = attr;
    d.inf.n_c.val = t;
    // When the rounded number is hi itself, "<=" would put hi on the same side as lo, so "<" is
    // used, together with an equality test on hi. Values 12 and 14 give "< 14" and "= 14", while
    // 12 and 17 give only "<= 15".
    if (t == hi) {
      d.op = OP_lt;
      dl = add_dec_list(dl, d);
      d.op = OP_eq;
      dl = add_dec_list(dl, d);
    } else {
      d.op = OP_le;
      dl = add_dec_list(dl, d);
    }
    lo = hi;
    hi = find_next_smallest(attr, lo, tab);
  }
  return dl;
}

// One equality candidate per distinct text. Duplicates are found by comparing texts, not pointers,
// since equal strings may be stored at different addresses.
static decision_list single_str_decisions(attr_no attr, table *tab) {
  decision_list dl = nullptr;
  currency cr;
  for (first_currency(&cr, tab); !is_last_currency(&cr); next_currency(&cr)) {
    const char *s = get_str_in_currency(&cr, attr);
    decision_list p = dl;
    while (p && strcmp(p->dec.inf.s_c.val, s) != 0) p = p->next;
    if (!p) {
      decision d{};
      d.class_ = S_const;
      d.op = OP_eq;
      d.attr = attr;
      // The candidate keeps the row's own pointer, so the strings of the table must outlive the
      // list and any tree built from it.
      d.inf.s_c.val = s;
      dl = add_dec_list(dl, d);
    }
  }
  return dl;
}

// An attribute that is neither a number nor a string gets no candidates.
static decision_list single_attr_decisions(attr_no attr, table *tab) {
  if (is_attr_num(attr, tab->sch)) return single_num_decisions(attr, tab);
  if (is_attr_str(attr, tab->sch)) return single_str_decisions(attr, tab);
  return nullptr;
}

// Two attributes of different types give an empty list. The caller passes each pair in one order
// only, with attr as the one listed earlier in atts.
static decision_list pair_attr_decisions(attr_no attr, attr_no att2, table *tab) {
  decision_list dl = nullptr;
  decision d{};
  d.attr = attr;
  d.inf.pair.att2 = att2;
  if (is_attr_num(attr, tab->sch) && is_attr_num(att2, tab->sch)) {
    d.class_ = N_pair;
    d.op = OP_le;
    dl = add_dec_list(dl, d);
    d.op = OP_lt;
    dl = add_dec_list(dl, d);
    d.op = OP_eq;
    dl = add_dec_list(dl, d);
  } else if (is_attr_str(attr, tab->sch) && is_attr_str(att2, tab->sch)) {
    d.class_ = S_pair;
    d.op = OP_eq;
    dl = add_dec_list(dl, d);
  }
  return dl;
}

// The order of the list matters as well as its content: the learners keep the earliest of equally
// good candidates, so reordering these loops or the arguments of append_dec_list can change the
// learned tree.
decision_list oracle_all_possible_decisions(int nos_atts, const attr_no *atts, table *tab) {
  decision_list dl = nullptr;
  for (int i = 0; i < nos_atts; i++)
    dl = append_dec_list(single_attr_decisions(atts[i], tab), dl);
  for (int i = 0; i < nos_atts - 1; i++)
    for (int j = i + 1; j < nos_atts; j++)
      dl = append_dec_list(pair_attr_decisions(atts[i], atts[j], tab), dl);
  return dl;
}

// ------------------------------------------------------------------ learning

static int counts[10][10];
// These arrays are scratch space that each dec_entropy call overwrites. The recursion can share
// them because a node finishes scoring before it descends, and only the returned gain is kept.
static int cl_cts[10];
static int tot_cts[10];

// cts needs room for nos_choices(dec) counters. The outcome given by satisfies_cur is used
// directly as an index, so it must lie below that number.
static void split_count(decision dec, table *tab, int *cts) {
  int d_ch = nos_choices(dec);
  for (int j = 0; j < d_ch; j++) cts[j] = 0;
  currency cr;
  for (first_currency(&cr, tab); !is_last_currency(&cr); next_currency(&cr))
    cts[satisfies_cur(dec, &cr)]++;
}

// split must point to nos_choices(dec) tables. Each one is set up here with its own copy_schema
// result before any row is added, and rows keep their order from tab.
static void split_table(decision dec, table *tab, table *split) {
  int d_ch = nos_choices(dec);
  for (int j = 0; j < d_ch; j++) empty_table(&split[j], copy_schema(tab->sch));
  currency cr;
  for (first_currency(&cr, tab); !is_last_currency(&cr); next_currency(&cr))
    add_cur_to_table(&split[satisfies_cur(dec, &cr)], &cr);
}

// Counts the classes that still have rows. A result below 2 means that the node is empty or pure,
// so no test could improve it.
static int class_ct(int size, table *tabs) {
  int ct = 0;
  for (int i = 0; i < size; i++)
    if (tabs[i].size > 0) ct++;
  return ct;
}

// Needs at least one row in total, since the sum is divided by tot; learn_tree_node ensures this
// by scoring only when two classes have rows.
static double dec_entropy(decision dec, int n_cl, table *tab) {
  int d_ch = nos_choices(dec);
  // The static count arrays have ten slots each, so both the outcomes and the classes must stay
  // below ten. dec_entropy_any has no such limit.
  assert(d_ch < 10);
  assert(n_cl < 10);
  for (int j = 0; j < d_ch; j++) tot_cts[j] = 0;
  int tot = 0;
  double all_ent = 0;
  for (int i = 0; i < n_cl; i++) {
    tot += tab[i].size;
    cl_cts[i] = tab[i].size;
    split_count(dec, &tab[i], counts[i]);
    for (int j = 0; j < d_ch; j++) tot_cts[j] += counts[i][j];
    all_ent += ent_of_ints(d_ch, counts[i]);
  }
  double n_ent = ent_of_int(tot);
  double cl_ent = ent_of_ints(n_cl, cl_cts);
  double ch_ent = ent_of_ints(d_ch, tot_cts);
  // Combines the class-by-outcome cells, class totals, outcome totals and grand total. If
  // ent_of_int were n log2 n, two classes of 4 rows split perfectly would give (16 - 16 - 16 + 24)
  // / 8 = 1. The bracketing matches dec_entropy_any, so both round alike.
  return (((all_ent - cl_ent) - ch_ent) + n_ent) / tot;
}

// Picks the class with the most rows; the strict comparison gives a tie to the lower class number.
// With no classes or no rows, the choice and cf both stay 0.
static tree_node *do_leaf_tree_node(class_sch *cl, table *tab) {
  tree_node *tn = new tree_node{};
  tn->dec.class_ = C_leaf;
  tn->dec.op = OP_none;
  tn->dec.inf.c_c.choice = 0;
  tn->dec.inf.c_c.cf = 0;
  tn->nos_children = 0;
  tn->children = nullptr;
  if (cl->nos_classes >= 1) {
    int best = 0, best_ct = tab[0].size, total = tab[0].size;
    for (int i = 1; i < cl->nos_classes; i++) {
      total += tab[i].size;
      if (tab[i].size > best_ct) {
        best_ct = tab[i].size;
        best = i;
      }
    }
    if (total > 0) {
      tn->dec.inf.c_c.choice = best;
      // Integer division cuts the percentage down: sizes 3, 5 and 5 choose class 1 with 500 / 13 =
      // 38.
      tn->dec.inf.c_c.cf = (best_ct * 100) / total;
    }
  }
  return tn;
}

static tree_node *learn_tree_node(class_sch *cl, table *tab, decision_list dl, int depth);

// The depth passed in is already that of the children, because learn_tree_node adds one before
// calling.
static tree_node *do_dec_tree_node(decision dec, class_sch *cl, table *tab, decision_list dl,
                                   int depth) {
  int d_ch = nos_choices(dec);
  int n_cl = cl->nos_classes;
  tree_node *tn = new tree_node{};
  tn->dec = dec;
  tn->nos_children = d_ch;
  tn->children = new tree_node *[d_ch];
  table **tabs = new table *[n_cl];
  for (int i = 0; i < n_cl; i++) {
    tabs[i] = new table[d_ch];
    split_table(dec, &tab[i], tabs[i]);
  }
  // Splitting each class gives tables indexed by class and then outcome, but a child needs one
  // table per class for its single outcome, so the two indexes are swapped.
  table **tabs_trans = new table *[d_ch];
  for (int j = 0; j < d_ch; j++) {
    tabs_trans[j] = new table[n_cl];
    for (int i = 0; i < n_cl; i++) tabs_trans[j][i] = tabs[i][j];
  }
  // Every child gets the full candidate list again, and the split tables must stay alive until all
  // children are learned.
  for (int j = 0; j < d_ch; j++) tn->children[j] = learn_tree_node(cl, tabs_trans[j], dl, depth);
  for (int i = 0; i < n_cl; i++) delete[] tabs[i];
  delete[] tabs;
  for (int j = 0; j < d_ch; j++) delete[] tabs_trans[j];
  delete[] tabs_trans;
  return tn;
}

// The root has depth 1 and depth 4 is forced to be a leaf, so a path holds at most three
// decisions.
static tree_node *learn_tree_node(class_sch *cl, table *tab, decision_list dl, int depth) {
  int n_cl = cl->nos_classes;
  int ct = class_ct(n_cl, tab);
  if (depth > 3 || ct < 2) return do_leaf_tree_node(cl, tab);
  double best_ent = 0;
  decision best{};
  for (decision_list p = dl; p; p = p->next) {
    double gain = dec_entropy(p->dec, n_cl, tab);
    // The strict comparison keeps the first of several candidates with the same gain.
    if (gain > best_ent) {
      best_ent = gain;
      best = p->dec;
    }
  }
  // A gain this close to zero counts as none, so rounding noise cannot cause a split.
  if (best_ent > 0.00001) return do_dec_tree_node(best, cl, tab, dl, depth + 1);
  return do_leaf_tree_node(cl, tab);
}

// The tables must be in class order, one per class. The returned tree refers to cl and to the
// first table's schema without copying them, so both must outlive it.
decision_tree *oracle_learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl) {
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch, sch));
  tree_node *root = learn_tree_node(cl, tab, dl, 1);
  decision_tree *dt = new decision_tree;
  dt->sch = cl->nos_classes > 0 ? tab[0].sch : sch;
  dt->cl = cl;
  dt->tree = root;
  return dt;
}

// ------------------------------------------------- learning under options

// The kind bit of a candidate; decisions of no kind are always scored.
static unsigned kind_bit(decision dec) {
  // The equality case has to come before the general N_const case, which would otherwise report it
  // as a threshold.
  if (dec.class_ == N_const && dec.op == OP_eq) return 2;
  if (dec.class_ == N_const) return 1;
  if (dec.class_ == S_const) return 4;
  if (dec.class_ == N_pair) return 8;
  if (dec.class_ == S_pair) return 16;
  return 0;
}

// The gain of `dec` as dec_entropy forms it, for any number of classes, and
// whether each of its outcomes holds at least `min_leaf` rows.
static double dec_entropy_any(decision dec, int n_cl, table *tab, int min_leaf, bool *allowed) {
  // The counters are sized per call, so neither classes nor outcomes are capped at ten.
  int d_ch = nos_choices(dec);
  std::vector<int> tot(d_ch, 0), cls(n_cl), cts(d_ch);
  int n = 0;
  double all_ent = 0;
  for (int i = 0; i < n_cl; i++) {
    n += tab[i].size;
    cls[i] = tab[i].size;
    split_count(dec, &tab[i], cts.data());
    for (int j = 0; j < d_ch; j++) tot[j] += cts[j];
    all_ent += ent_of_ints(d_ch, cts.data());
  }
  *allowed = true;
  // The minimum applies to an outcome's rows over all classes together. With min_leaf 5, outcomes
  // of 12 and 3 rows rule the candidate out; with 0 nothing is ruled out.
  for (int j = 0; j < d_ch; j++)
    if (tot[j] < min_leaf) *allowed = false;
  double n_ent = ent_of_int(n);
  double cl_ent = ent_of_ints(n_cl, cls.data());
  double ch_ent = ent_of_ints(d_ch, tot.data());
  return (((all_ent - cl_ent) - ch_ent) + n_ent) / n;
}

// Follows learn_tree_node and do_dec_tree_node in one function. The default options (depth 3, no
// minimum, all kinds) apply the same limits as the fixed procedure. A max_depth of 0 makes the
// root a leaf.
static tree_node *learn_node_with(class_sch *cl, table *tab, decision_list dl, int depth,
                                  const oracle_options &opt) {
  int n_cl = cl->nos_classes;
  if (depth > opt.max_depth || class_ct(n_cl, tab) < 2) return do_leaf_tree_node(cl, tab);
  double best_ent = 0;
  decision best{};
  for (decision_list p = dl; p; p = p->next) {
    unsigned kind = kind_bit(p->dec);
    // A tests value of 5 keeps thresholds (1) and string equalities (4) and skips the other kinds.
    if (kind && !(kind & opt.tests)) continue;
    bool allowed;
    double gain = dec_entropy_any(p->dec, n_cl, tab, opt.min_leaf, &allowed);
    if (allowed && gain > best_ent) {
      best_ent = gain;
      best = p->dec;
    }
  }
  if (!(best_ent > 0.00001)) return do_leaf_tree_node(cl, tab);
  int d_ch = nos_choices(best);
  tree_node *tn = new tree_node{};
  tn->dec = best;
  tn->nos_children = d_ch;
  tn->children = new tree_node *[d_ch];
  // Indexed by outcome and then class, so that each inner vector is the contiguous array of class
  // tables that the recursive call expects.
  std::vector<std::vector<table>> by_outcome(d_ch, std::vector<table>(n_cl));
  for (int i = 0; i < n_cl; i++) {
    std::vector<table> split(d_ch);
    split_table(best, &tab[i], split.data());
    for (int j = 0; j < d_ch; j++) by_outcome[j][i] = split[j];
  }
  for (int j = 0; j < d_ch; j++)
    tn->children[j] = learn_node_with(cl, by_outcome[j].data(), dl, depth + 1, opt);
  return tn;
}

decision_tree *oracle_learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                                      const oracle_options &opt) {
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch, sch));
  decision_tree *dt = new decision_tree;
  dt->sch = cl->nos_classes > 0 ? tab[0].sch : sch;
  dt->cl = cl;
  dt->tree = learn_node_with(cl, tab, dl, 1, opt);
  return dt;
}

// ------------------------------------------------------------ test fixtures

#include <random>

#include "dt_io.h"
#include "strcmpl.h"

schema *fixture_schema(const std::vector<std::pair<const char *, elem_type>> &atts) {
  schema *sch = mk_new_schema((int)atts.size());
  for (size_t i = 0; i < atts.size(); i++)
    set_attribute_in_schema(sch, (attr_no)i, atts[i].first, atts[i].second, 6);
  return sch;
}

class_sch *fixture_classes(int n) {
  class_sch *cl = new class_sch;
  cl->det = attribute{"class", ET_str, 5};
  cl->nos_classes = n;
  cl->names = new char *[n > 0 ? n : 1];
  for (int i = 0; i < n; i++) cl->names[i] = xstrdup(("c" + std::to_string(i)).c_str());
  return cl;
}

// Each row needs at least as many texts as the schema has attributes; further texts are ignored.
// Number texts go through atoi, so one that does not start with a number becomes 0.
void fixture_rows(table *tab, const std::vector<std::vector<const char *>> &rows) {
  for (const auto &r : rows) {
    tuple t = mk_tuple(tab->sch->size);
    for (int a = 0; a < tab->sch->size; a++) {
      const char *s = r[(size_t)a];
      bool missing = strcmp(s, "?") == 0;
      if (is_attr_num(a, tab->sch))
        t[a].num = missing ? NULL_NUM : atoi(s);
      else
        t[a].str = missing ? null_str : intern_text(s);
    }
    add_to_table(tab, t);
  }
}

namespace {

// How one column of a random table is made.
enum col_kind {
  K_FEW,       // numbers from a handful of values
  K_WIDE,      // numbers from thousands of values, some negative
  K_EDGE,      // numbers at and beyond the threshold window
  K_COPY,      // the same values as an earlier column of the same type
  K_SHIFT,     // an earlier number column plus 0 or 1
  K_NEAR,      // often the value of an earlier column, else a value of its own
  K_STR_FEW,   // strings from a few texts
  K_STR_MANY,  // strings from many texts
};

// K_NEAR reads src too. It always names a column further left, so its cell is already filled when
// a row is built from left to right. The three kinds that use src, and K_EDGE, do not read range.
struct col_plan {
  col_kind kind;
  int src;  // K_COPY, K_SHIFT: the earlier column
  int range;
  double missing;
};

}  // namespace

// The same seed and arguments repeat the same problem. Every random draw advances one shared
// generator, so adding, removing or reordering a draw changes the problems that existing seeds
// give. max_classes and max_atts must be at least 1.
random_problem *make_random_problem(unsigned seed, int nos_rows, int max_classes, int max_atts) {
  std::mt19937 rng(seed);
  // Gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  // The names persist across calls and are never freed, so pointers handed to earlier schemas stay
  // valid while the vector grows.
  static std::vector<const char *> names;
  while ((int)names.size() < max_atts) names.push_back(xstrdup(("a" + std::to_string(names.size())).c_str()));
  int n_att = 1 + pick(max_atts);
  std::vector<std::pair<const char *, elem_type>> atts;
  std::vector<col_plan> cols;
  for (int a = 0; a < n_att; a++) {
    col_plan cp{};
    cp.missing = chance(0.4) ? 0.15 : 0.0;
    // The last three kinds need an earlier column, so the first column chooses only among the
    // first five. This relies on the order of kinds below, which differs from that of the enum.
    int k = pick(a > 0 ? 8 : 5);
    static const col_kind kinds[] = {K_FEW, K_WIDE, K_EDGE, K_STR_FEW, K_STR_MANY, K_COPY, K_SHIFT, K_NEAR};
    cp.kind = kinds[k];
    if (cp.kind == K_COPY || cp.kind == K_SHIFT || cp.kind == K_NEAR) {
      cp.src = pick(a);
      bool src_num = atts[(size_t)cp.src].second == ET_num;
      // Adding 0 or 1 makes no sense for strings, so a shift of a string column becomes a plain
      // copy.
      if (cp.kind == K_SHIFT && !src_num) cp.kind = K_COPY;
      atts.push_back({names[(size_t)a], atts[(size_t)cp.src].second});
    } else {
      bool num = cp.kind == K_FEW || cp.kind == K_WIDE || cp.kind == K_EDGE;
      atts.push_back({names[(size_t)a], num ? ET_num : ET_str});
    }
    cp.range = cp.kind == K_FEW ? 2 + pick(5) : cp.kind == K_WIDE ? 50 + pick(5000)
             : cp.kind == K_STR_FEW ? 2 + pick(4) : 20 + pick(200);
    cols.push_back(cp);
  }

  random_problem *rp = new random_problem;
  rp->sch = fixture_schema(atts);
  int n_cl = 1 + pick(max_classes);
  rp->cl = fixture_classes(n_cl);
  rp->tabs.resize((size_t)n_cl);
  for (int c = 0; c < n_cl; c++) empty_table(&rp->tabs[(size_t)c], rp->sch);
  empty_table(&rp->all, rp->sch);

  // The edge values straddle the limits of the threshold search: -32766 and 32766 are the
  // outermost it accepts, while -32767, 32767 and everything beyond are passed over. The smallest
  // int is written as a subtraction because its positive literal does not fit in an int.
  static const int edge[] = {-2147483647 - 1, -40000, -32768, -32767, -32766, -32765, -7, -1, 0,
                             1, 5, 99, 100, 32765, 32766, 32767, 40000, 2147483647};
  // About a quarter of the tables get 0 to 5 rows, so empty and tiny problems come up regularly.
  int n_rows = pick(4) == 0 ? pick(6) : pick(150);
  // The random count is drawn even when it is replaced, so a seed keeps its columns and hidden
  // rule for every nos_rows, and a smaller count generates the first rows of a larger one.
  if (nos_rows >= 0) n_rows = nos_rows;
  // A hidden rule on one column, with noise, so that trees grow deep.
  int rule_att = pick(n_att);
  int rule_cut = pick(3);
  // Or a rule on whether two columns of one type agree.
  int rule_other = -1;
  // The other column must have the same type, because the rule compares the two cells as numbers
  // or as strings. If several pass the coin toss, the last one is used.
  for (int a = 0; a < n_att; a++)
    if (a != rule_att && atts[(size_t)a].second == atts[(size_t)rule_att].second && chance(0.5)) rule_other = a;
  std::vector<tuple> rows;
  std::vector<int> row_class;
  for (int r = 0; r < n_rows; r++) {
    tuple t = mk_tuple(n_att);
    for (int a = 0; a < n_att; a++) {
      const col_plan &cp = cols[(size_t)a];
      bool num = atts[(size_t)a].second == ET_num;
      if (chance(cp.missing)) {
        if (num)
          t[a].num = NULL_NUM;
        else
          t[a].str = chance(0.5) ? null_str : xstrdup("?");  // also "?" held apart
        // A missing cell skips the column's own kind, so even a copied column can differ from its
        // source here. It can also inherit a missing value through the copy.
        continue;
      }
      switch (cp.kind) {
        case K_FEW: t[a].num = pick(cp.range); break;
        case K_WIDE: t[a].num = pick(cp.range) - cp.range / 3; break;
        case K_EDGE: t[a].num = chance(0.5) ? edge[pick((int)(sizeof edge / sizeof *edge))] : pick(200) - 100; break;
        case K_COPY: t[a] = t[cp.src]; break;
        // The largest int is left as it is, since adding 1 would overflow.
        case K_SHIFT: t[a].num = t[cp.src].num == 2147483647 ? t[cp.src].num : t[cp.src].num + pick(2); break;
        case K_NEAR:
          if (chance(0.6))
            t[a] = t[cp.src];
          else if (num)
            t[a].num = pick(8);
          else
            t[a].str = intern_text(("s" + std::to_string(pick(4))).c_str());
          break;
        case K_STR_FEW:
        case K_STR_MANY: {
          std::string s = "s" + std::to_string(pick(cp.range));
          // Equal texts are usually shared, but not always.
          t[a].str = chance(0.8) ? intern_text(s.c_str()) : xstrdup(s.c_str());
          break;
        }
      }
    }
    int c;
    // About 15 percent of the rows get a random class, which keeps the hidden rule from separating
    // the classes perfectly.
    if (chance(0.15)) {
      c = pick(n_cl);
    } else if (rule_other >= 0) {
      // For numbers "agree" means less than or equal; for strings it means the same text. Agreeing
      // rows go to class 0 and the others to the last class.
      bool same = atts[(size_t)rule_att].second == ET_num ? t[rule_att].num <= t[rule_other].num
                                                        : strcmp(t[rule_att].str, t[rule_other].str) == 0;
      c = same ? 0 : n_cl - 1;
    } else {
      // Generated strings are "s" and a number, so character 1 is the first digit. The unsigned
      // key keeps negative numbers from giving a negative class. Number 13 with a cut of 1 and 4
      // classes gives 6 % 4 = 2.
      unsigned key = atts[(size_t)rule_att].second == ET_num ? (unsigned)t[rule_att].num : (unsigned)(unsigned char)t[rule_att].str[1];
      c = (int)((key >> rule_cut) % (unsigned)n_cl);
    }
    rows.push_back(t);
    row_class.push_back(c);
  }
  // The class tables must be filled first, because the combined table is built from them. Its rows
  // are therefore grouped by class and not in the order they were made.
  for (size_t r = 0; r < rows.size(); r++) add_to_table(&rp->tabs[(size_t)row_class[r]], rows[r]);
  for (int c = 0; c < n_cl; c++) append_table(&rp->all, &rp->tabs[(size_t)c]);
  return rp;
}

// The writer is a plain function pointer, so a lambda passed here cannot capture and gets its data
// through arg. The buffer and length are only dependable after fclose, which is why the string is
// built after it; the buffer is then the caller's to free.
static std::string stream_text(void (*write)(FILE *, const void *), const void *arg) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  write(fp, arg);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::string tree_text(const decision_tree *dt) {
  return stream_text([](FILE *fp, const void *p) { print_decision_tree(fp, (const decision_tree *)p); }, dt);
}

// print_dec_list takes a tree for its context, so one with no root is made here just to carry the
// schema and classes. It is bundled with the list to pass through the single arg pointer.
std::string dec_list_text(decision_list dl, schema *sch, class_sch *cl) {
  struct args {
    decision_list dl;
    decision_tree dt;
  } a{dl, decision_tree{sch, cl, nullptr}};
  return stream_text([](FILE *fp, const void *p) {
    const args *a = (const args *)p;
    print_dec_list(fp, a->dl, &a->dt);
  }, &a);
}
