#include "dt.h"

#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "dt_util.h"
#include "strcmpl.h"

// ---------------------------------------------------------------------------
// Evaluation

// The outcome of `dec` for the row: 0 when the condition holds, 1 otherwise.
// Only the cells the test names are read; string tests always compare for
// equality, whatever the operator.
static inline int outcome(const decision &dec, tuple tup) {
  switch (dec.class_) {
    case N_const:
    case N_pair: {
      int left = tup[dec.attr].num;
      int right = dec.class_ == N_const ? dec.inf.n_c.val : tup[dec.inf.pair.att2].num;
      if (dec.op == OP_eq) return left == right ? 0 : 1;
      if (dec.op == OP_le) return left <= right ? 0 : 1;
      return left < right ? 0 : 1;
    }
    case S_const:
    case S_pair: {
      const char *left = tup[dec.attr].str;
      const char *right = dec.class_ == S_const ? dec.inf.s_c.val : tup[dec.inf.pair.att2].str;
      if (left == right) return 0;
      return std::strcmp(left, right) == 0 ? 0 : 1;
    }
    case C_leaf:
    case S_set:
      return 0;
  }
  return 0;
}

int satisfies(decision dec, tuple tup, const schema *sch) {
  (void)sch;  // the decision's attribute numbers address the row directly
  return outcome(dec, tup);
}

// The row under the cursor, read straight from the cursor: this is the
// learner's inner loop.
int satisfies_cur(decision dec, const currency *cr) { return outcome(dec, cr->tup); }

// ---------------------------------------------------------------------------
// Classification

static inline class_no walk(tuple tup, const tree_node *tn) {
  while (tn->dec.class_ != C_leaf) {
    int i = outcome(tn->dec, tup);
    if (i < 0 || i >= tn->nos_children) return -1;
    tn = tn->children[i];
    if (!tn) return -1;
  }
  return tn->dec.inf.c_c.choice;
}

class_no classify_tuple(tuple tup, const decision_tree *dt) { return walk(tup, dt->tree); }

int classify(table *tab, const decision_tree *dt, attr_no attr) {
  const class_sch *cl = dt->cl;
  if (tab->tups.empty()) return 1;
  const schema *sch = tab->sch;
  assert(0<=attr && attr < sch->size);
  const bool store = sch->elems[attr].type == ET_str;  // other cells are left alone
  const tree_node *root = dt->tree;
  for (tuple tup : tab->tups) {
    class_no cn = walk(tup, root);
    if (cn < 0) return 0;
    const char *name = name_of_class(cn, cl);
    if (store) tup[attr].str = name;
  }
  return 1;
}

table *split_classify(table *tab, const decision_tree *dt) {
  const int n = dt->cl->nos_classes;
  schema *sch = tab->sch;
  assert(equal_schema(sch,dt->sch));
  table *tabs = new (std::nothrow) table[n > 0 ? n : 1];
  if (!tabs) out_of_memory();
  for (int i = 0; i < n; i++) empty_table(&tabs[i], copy_schema(sch));
  const tree_node *root = dt->tree;
  for (tuple tup : tab->tups) {
    class_no cn = walk(tup, root);
    if (cn < 0 || cn >= n) return nullptr;  // abandoned, like the tables built so far
    add_to_table(&tabs[cn], tup);
  }
  return tabs;
}

int class_count(table *tab, const decision_tree *dt, int *counts) {
  const int n = dt->cl->nos_classes;
  for (int i = 0; i < n; i++) counts[i] = 0;
  const tree_node *root = dt->tree;
  for (tuple tup : tab->tups) {
    class_no cn = walk(tup, root);
    if (cn < 0 || cn >= n) return 0;
    counts[cn]++;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Reachability queries. The walks keep their own stack, so a deep tree costs
// heap, not call stack.

int leaf_chooses(class_no cn, const tree_node *tn) {
  return tn->dec.class_ == C_leaf && tn->dec.inf.c_c.choice == cn;
}

int may_choose(class_no cn, const tree_node *tn) {
  if (tn->dec.class_ == C_leaf) return tn->dec.inf.c_c.choice == cn;
  std::vector<const tree_node *> todo{tn};
  while (!todo.empty()) {
    const tree_node *n = todo.back();
    todo.pop_back();
    if (n->dec.class_ == C_leaf) {
      if (n->dec.inf.c_c.choice == cn) return 1;
      continue;
    }
    // Children pushed last-first so the search goes in index order.
    for (int i = n->nos_children - 1; i >= 0; i--)
      if (n->children[i]) todo.push_back(n->children[i]);
  }
  return 0;
}

int child_for_class(class_no cn, const tree_node *tn) {
  for (int i = 0; i < tn->nos_children; i++)
    if (tn->children[i] && may_choose(cn, tn->children[i])) return i;
  return -1;
}

int nos_branches_to_choose(class_no cn, const tree_node *tn) {
  if (tn->dec.class_ == C_leaf) return leaf_chooses(cn, tn);
  int w = 0;
  for (int i = 0; i < tn->nos_children; i++)
    if (tn->children[i] && may_choose(cn, tn->children[i])) w++;
  return w;
}

int nos_leaves_to_choose(class_no cn, const tree_node *tn) {
  int count = 0;
  std::vector<const tree_node *> todo{tn};
  while (!todo.empty()) {
    const tree_node *n = todo.back();
    todo.pop_back();
    if (n->dec.class_ == C_leaf) {
      count += n->dec.inf.c_c.choice == cn;
      continue;
    }
    for (int i = 0; i < n->nos_children; i++)
      if (n->children[i]) todo.push_back(n->children[i]);
  }
  return count;
}
