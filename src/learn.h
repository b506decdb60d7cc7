// The tree learner.
#pragma once
#include "dt.h"

enum { LEARN_MAX_CLASSES = 9, LEARN_MAX_DEPTH = 3 };
// Classes learn_tree_with takes (the front door's learner).
enum { LEARN_WIDE_MAX_CLASSES = 9 };

// Grows a tree from one table per class (tab[0 .. cl->nos_classes-1]), which
// must all have a schema equal to `sch`, scoring the candidates of `dl`.
decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl);

// What the front door's learner options may change; the defaults are the
// classic learner exactly.
enum {
  LT_threshold = 1,     // number attribute <= or < a constant
  LT_number_equal = 2,  // number attribute = a constant
  LT_string_equal = 4,  // string attribute = a constant
  LT_number_pair = 8,   // two number attributes compared
  LT_string_pair = 16,  // two string attributes compared
  LT_all = 31
};
struct learn_options {
  int max_depth = LEARN_MAX_DEPTH;  // levels of tests, 1 to 8
  int min_leaf = 0;                 // rows a test must leave on each side
  unsigned tests = LT_all;          // kinds of candidate kept (LT_ bits)
};
// learn_tree under `opt`: the candidates of kinds not in opt->tests are
// dropped (order kept) and the tree grows to opt->max_depth levels.
decision_tree *learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                               const learn_options *opt);

// Takes one learner option of the front door at argv[*i] ("--depth D",
// "--min-leaf N", "--tests KINDS"), advancing *i past it: 1 when taken, 0
// when argv[*i] is no learner option. A bad value ends the run with a message.
int take_learn_option(int argc, char **argv, int *i, learn_options *opt);
