// The growing of the tree, a level of nodes at a time, and the learner's
// interface.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

namespace learning {

static tree_node *leaf_node(learner &L, const int *sizes) {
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
  if (L.prune) L.leaf_rows[tn].assign(sizes, sizes + L.n_cl);
  return tn;
}

// Sibling leaves that name the same class become one leaf of the rows of
// both, from the deepest tests up, so that a merged leaf may merge again
// with its sibling. The merged leaf names the class the two named: it has
// the most rows in each, so in their sum, and a tie in the sum is one in
// each. The depth is at most LEARN_DEPTH_LIMIT.
static void prune_tree(learner &L, tree_node **at) {
  tree_node *tn = *at;
  if (!tn || tn->dec.class_ == C_leaf) return;
  for (int i = 0; i < tn->nos_children; i++) prune_tree(L, &tn->children[i]);
  if (tn->nos_children != 2) return;
  tree_node *a = tn->children[0], *b = tn->children[1];
  if (!a || !b || a->dec.class_ != C_leaf || b->dec.class_ != C_leaf ||
      a->dec.inf.c_c.choice != b->dec.inf.c_c.choice)
    return;
  std::vector<int> sizes = L.leaf_rows[a];
  const std::vector<int> &more = L.leaf_rows[b];
  for (size_t c = 0; c < sizes.size() && c < more.size(); c++) sizes[c] += more[c];
  L.leaf_rows.erase(a);
  L.leaf_rows.erase(b);
  delete a;
  delete b;
  delete[] tn->children;
  delete tn;
  *at = leaf_node(L, sizes.data());
}

static int classes_with_rows(const learner &L, const int *sizes) {
  int ct = 0;
  for (int c = 0; c < L.n_cl; c++) ct += sizes[c] > 0;
  return ct;
}

static bool node_is_leaf(const learner &L, const int *sizes, int depth) {
  return depth > L.max_depth || classes_with_rows(L, sizes) < 2;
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
static int counts_held(const learner &L) { return L.max_depth + 3; }

// Decides the test of node p and puts its tree node in place. Split, its
// rows go to the children (child 0's first, in its place in the list of
// the children's depth); children that may be split again join `kids`, and
// when one of them may, the smaller child's counts are counted here (into
// `smalls`, a pointer to them) and the larger one is given its parent's
// counts, from which the smaller's are taken once they are summed over
// every process (`larges`, the larger's counts beside the smaller's, null
// when it is not kept).
template <class Code>
static void split_node(learner &L, Code *rec, pending_node &p, std::vector<pending_node> &kids,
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

  const int small = kid[0].all_tot <= kid[1].all_tot ? 0 : 1, large = 1 - small;
  const bool counted = partition_counts(L, nr);
  node_counts small_cts;
  // A spread run learns this process's part of the children's rows as it
  // partitions them.
  int holds[MAX_CL];
  partition_rows(L, rec, nr, *best.p, holds, counted ? small : -1, counted ? &small_cts : nullptr);
  kid[0].tot = kid[1].tot = 0;
  for (int c = 0; c < L.n_cl; c++) {
    assert(L.sum_counts || holds[c] == kid[0].sizes[c]);
    kid[0].first[c] = nr.first[c];
    kid[1].first[c] = nr.first[c] + holds[c];
    kid[0].sizes[c] = holds[c];
    kid[1].sizes[c] = nr.sizes[c] - holds[c];
    kid[0].tot += kid[0].sizes[c];
    kid[1].tot += kid[1].sizes[c];
  }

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
static void grow_front(learner &L, Code *rec, std::vector<pending_node> &front, int held) {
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
    sum_counts(L, front[i].nr.depth + 1, smalls);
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
// (their codes) is not the candidates' doing: when it cannot be
// had, the run ends with "out of memory".
static double counts_bytes(const learner &L) {
  return (double)L.nos_counts * (double)sizeof(int) * (double)(L.max_depth + 3);
}

// The rows' columns, once the codes hold all the learner reads of them.
// Their pages are kept for the learner's next large arrays unless they were
// given back as the codes were made: unmapping them while the team runs
// stops every thread of it (1M rows on 15 threads: 0.2 ms).
static void release_columns(learn_rows *lr, bool dropped) {
  for (learn_column &c : lr->cols) {
    release_learn_entries(c, dropped);
    std::unordered_map<std::string_view, uint32_t>().swap(c.ids);
  }
}

// The codes of every row, made once in the width the layout chose, and the
// tree grown from them.
template <class Code>
static tree_node *grow_tree(learner &L, const int *root_sizes, const int *all_sizes) {
  // Every entry is written: no need to clear the memory first.
  L.rec_w = L.width + (L.pairs_apart ? (int)(sizeof(int32_t) / sizeof(Code)) : 0);
  entries<Code> codes;
  node_rows root;
  for (int c = 0; c < L.n_cl; c++) root.first[c] = (int)L.lr->start[(size_t)c];
  root.tot = L.nos_rows;
  memcpy(root.sizes, root_sizes, sizeof(int) * (size_t)L.n_cl);
  root.all_tot = L.all_rows;
  memcpy(root.all_sizes, all_sizes, sizeof(int) * (size_t)L.n_cl);
  tree_node *tree = nullptr;
  std::vector<pending_node> front{pending_node{&tree, root, {}}};
  // The root's rows are counted as their codes are made, when the counting
  // tasks keep the team busy; else apart.
  const bool counted = !node_is_leaf(L, root.all_sizes, 1);
  const bool with_codes = make_codes(L, codes, counted ? &root : nullptr, &front[0].cts);
  Code *rec = codes.data();
  if (L.spent) release_columns(L.spent, drops_spent_rows(L));
  if (counted) {
    if (!with_codes) count_rows(L, rec, root, front[0].cts);
    sum_counts(L, 1, {&front[0].cts});
  }
  grow_front(L, rec, front, 0);
  if (L.prune) prune_tree(L, &tree);
  if (L.then_exit) codes.leave();
  return tree;
}

// The learner's large arrays given back, and the spare pages with them:
// nothing after the learning takes them over. After a learning that the
// process ends with (`grown`, learn_options::then_exit) they are left to
// the process's end instead, the spare pages too.
static void release_arrays(learner &L, bool grown) {
  if (grown && L.then_exit) {
    L.plans.leave();
    L.count_parts.leave();
    return;
  }
  L.plans.release();
  L.count_parts.release();
  entries_drop_spare();
}

// Grows the tree of every candidate of `dl` to opt.max_depth levels of
// tests, on opt.team. Null when the candidates' counts are refused.
static decision_tree *learn(class_sch *cl, schema *sch, const learn_rows *lr, learn_rows *spent, decision_list dl,
                            const learn_options &opt, learn_refusal *why) {
  learner L;
  L.sch = sch;
  L.lr = lr;
  L.spent = spent;
  L.then_exit = opt.then_exit;
  L.sum_counts = opt.sum_counts;
  L.n_cl = cl->nos_classes;
  L.max_depth = opt.max_depth;
  L.min_leaf = opt.min_leaf;
  L.prune = opt.prune;
  const learn_grain grain = team_grain(opt.team);
  assert(nos_learn_rows(lr) < 2147483647 - 2 * GRID);  // the grid of bounds reaches past the last row
  L.nos_rows = (int)nos_learn_rows(lr);
  int sizes[MAX_CL];
  for (int c = 0; c < L.n_cl; c++) sizes[c] = (int)(lr->start[(size_t)c + 1] - lr->start[(size_t)c]);
  int all_sizes[MAX_CL];
  memcpy(all_sizes, sizes, sizeof(int) * (size_t)L.n_cl);
  if (L.sum_counts) L.sum_counts(0, all_sizes, (size_t)L.n_cl);
  L.all_rows = 0;
  for (int c = 0; c < L.n_cl; c++) L.all_rows += all_sizes[c];
  // The candidates counted, the first of every stretch of the grain's
  // plans kept for make_plans.
  const long long per = grain.plans;
  long long cands = 0;
  std::vector<const dl_node *> firsts;
  for (const dl_node *p = dl; p; p = p->next)
    if (cands++ % per == 0) firsts.push_back(p);
  // No more threads than the rows or the candidates give work to.
  long long work = std::max((long long)L.nos_rows / grain.rows, cands / grain.plans);
  L.tm = team_of_at_most(opt.team, work);

  L.num_of.assign((size_t)std::max(0, sch->size), -1);
  L.str_of.assign((size_t)std::max(0, sch->size), -1);
  L.text_id_of.assign((size_t)std::max(0, sch->size), {});
  long long nos_cands = cands;
  make_plans(L, firsts, (size_t)per, (size_t)nos_cands);
  plan_codes(L);
  settle_plans(L);
  if (!candidates_fit(nos_cands, counts_bytes(L), opt.memory, why)) {
    release_arrays(L, false);
    return nullptr;
  }
  fill_terms(L);

  decision_tree *dt = new decision_tree;
  dt->sch = sch;
  dt->cl = cl;
  dt->tree = L.wide ? grow_tree<uint32_t>(L, sizes, all_sizes) : grow_tree<uint16_t>(L, sizes, all_sizes);
  release_arrays(L, true);
  return dt;
}

// The kind of a candidate, as the learner options name them; 0 for a
// decision no candidate list holds.
static unsigned kind_of(const decision &d) {
  switch (d.class_) {
    case N_const: return d.op == OP_eq ? LT_number_equal : LT_threshold;
    case S_const: return LT_string_equal;
    case N_pair: return LT_number_pair;
    case S_pair: return LT_string_pair;
    default: return 0;
  }
}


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
                                      decision_list dl, const learn_options *opt, learn_refusal *why) {
  bool filter = (opt->tests & LT_all) != LT_all;
  decision_list kept = kept_kinds(dl, opt);
  decision_tree *dt = learn(cl, sch, lr, spent, filter ? kept : dl, *opt, why);
  free_dec_list(kept);
  return dt;
}

// Whether the options' learner takes the classes of `cl`; else the refusal.
static bool classes_fit(const class_sch *cl, const learn_options *opt, learn_refusal *why) {
  assert(1 <= opt->max_depth && opt->max_depth <= LEARN_DEPTH_LIMIT);
  assert(opt->min_leaf >= 0);
  if (cl->nos_classes <= LEARN_WIDE_MAX_CLASSES) return true;
  if (why) {
    why->why = learn_refusal::CLASSES;
    why->count = cl->nos_classes;
  }
  return false;
}

// learn_rows_with on the compact rows of the tables; the tree's schema is
// the first table's.
static decision_tree *learn_tables_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                                        const learn_options *opt, learn_refusal *why) {
  learn_rows *lr = mk_learn_rows(sch, cl->nos_classes, tab, &opt->team);
  decision_tree *dt = learn_rows_with(cl, sch, lr, lr, dl, opt, why);
  free_learn_rows(lr);
  if (dt && cl->nos_classes > 0) dt->sch = tab[0].sch;
  return dt;
}

static const learn_options *or_defaults(const learn_options *opt) {
  static const learn_options defaults;
  return opt ? opt : &defaults;
}

}  // namespace learning

using namespace learning;

void print_too_many_classes(FILE *fp, const char *who, int n, int most) {
  fprintf(fp, "%s: too many classes (%d), at most %d\n", who, n, most);
}

void print_refusal(FILE *fp, const char *who, const learn_refusal &r) {
  if (r.why == learn_refusal::CLASSES)
    print_too_many_classes(fp, who, (int)r.count, (int)LEARN_WIDE_MAX_CLASSES);
  else if (r.why == learn_refusal::CANDIDATES)
    fprintf(fp, "%s: too many candidate tests (%lld) for this machine's memory\n", who, r.count);
}

decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl, const task_team *team,
                          learn_refusal *why, double memory) {
  assert(cl->nos_classes < 10);
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  learn_options classic;
  classic.team = team_or_caller(team);
  classic.memory = memory;
  return learn_tables_with(cl, sch, tab, dl, &classic, why);
}

decision_tree *learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                               const learn_options *opt, learn_refusal *why) {
  opt = or_defaults(opt);
  if (!classes_fit(cl, opt, why)) return nullptr;
  for (int i = 0; i < cl->nos_classes; i++) assert(equal_schema(tab[i].sch,sch));
  return learn_tables_with(cl, sch, tab, dl, opt, why);
}

decision_tree *learn_tree_of(class_sch *cl, schema *sch, const learn_rows *lr, decision_list dl,
                             const learn_options *opt, learn_refusal *why) {
  opt = or_defaults(opt);
  if (!classes_fit(cl, opt, why)) return nullptr;
  assert(lr->nos_classes == cl->nos_classes);
  return learn_rows_with(cl, sch, lr, nullptr, dl, opt, why);
}

decision_tree *learn_tree_spending(class_sch *cl, schema *sch, learn_rows *lr, decision_list dl,
                                   const learn_options *opt, learn_refusal *why) {
  opt = or_defaults(opt);
  if (!classes_fit(cl, opt, why)) return nullptr;
  assert(lr->nos_classes == cl->nos_classes);
  return learn_rows_with(cl, sch, lr, lr, dl, opt, why);
}
