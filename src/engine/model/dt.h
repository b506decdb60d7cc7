// Decisions, trees, classification and reachability queries.
#pragma once
#include "db.h"

enum dec_class : int { C_leaf = 0, N_const = 1, S_const = 2, S_set = 3, N_pair = 4, S_pair = 5 };
enum dec_op : int { OP_none = 0, OP_le = 1, OP_lt = 2, OP_eq = 3, OP_in = 4 };

union dec_info {
  struct { class_no choice; int cf; } c_c;    // C_leaf: class, certainty in percent
  struct { int val; } n_c;                    // N_const: the constant
  struct { const char *val; } s_c;            // S_const: the constant, shared
  struct { int nos_elems; char **elems; } s_s;  // S_set: always empty
  struct { attr_no att2; } pair;              // N_pair, S_pair: second attribute
};

// A test or a leaf; a small value held by value in nodes. Outcome 0: the
// condition holds; outcome 1: it fails.
struct decision {
  dec_class class_;  // the kind
  dec_op op;         // the operator (OP_none in a leaf)
  attr_no attr;      // tested attribute; no meaning in a leaf
  dec_info inf;      // kind-dependent data
};

struct dl_node {
  dl_node *next;
  decision dec;
};
typedef dl_node *decision_list;

struct tree_node {
  decision dec;
  int nos_children;        // 0 for a leaf, 2 for a test
  tree_node **children;    // indexed by outcome; null for a leaf
};

struct decision_tree {
  schema *sch;       // schema whose attribute numbers the tests use
  class_sch *cl;     // class schema whose numbers the leaves use
  tree_node *tree;   // the root
};

int satisfies(decision dec, tuple tup, const schema *sch);
int satisfies_cur(decision dec, const currency *cr);

class_no classify_tuple(tuple tup, const decision_tree *dt);
int classify(table *tab, const decision_tree *dt, attr_no attr);
table *split_classify(table *tab, const decision_tree *dt);
int class_count(table *tab, const decision_tree *dt, int *counts);

int leaf_chooses(class_no cn, const tree_node *tn);
int may_choose(class_no cn, const tree_node *tn);
int child_for_class(class_no cn, const tree_node *tn);
int nos_branches_to_choose(class_no cn, const tree_node *tn);
int nos_leaves_to_choose(class_no cn, const tree_node *tn);
