// The learning procedure written out step by step, without any shortcut: the
// candidate generator rescans the table once per distinct value, and every node
// scores every candidate with one cursor pass per class table. Slow, but plainly
// right; the tests hold the production learner to it.
#pragma once
#include "dt.h"

decision_list oracle_all_possible_decisions(int nos_atts, const attr_no *atts, table *tab);
decision_tree *oracle_learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl);

// The learner's options written out the same way: only the candidates of the
// kinds in `tests` are scored (bits as in learn.h: 1 threshold, 2 number
// equal, 4 string equal, 8 number pair, 16 string pair), a candidate is
// scored only when every outcome holds at least min_leaf rows, nodes deeper
// than max_depth are leaves, and any number of classes is counted.
struct oracle_options {
  int max_depth = 3;
  int min_leaf = 0;
  unsigned tests = 31;
};
decision_tree *oracle_learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                                      const oracle_options &opt);

// The threshold between two numbers, formed through the "%20d" text of both.
int oracle_nice_number_inbetween(int lo, int hi);

// ------------------------------------------------------------ test fixtures
#include <string>
#include <utility>
#include <vector>

// A schema of the given attributes, each of print width 6.
schema *fixture_schema(const std::vector<std::pair<const char *, elem_type>> &atts);
// A class schema of `n` classes named c0, c1, ...
class_sch *fixture_classes(int n);
// Appends rows written as texts to `tab`: "?" is the missing value, a number
// attribute takes the text's int value, a string attribute the interned text.
void fixture_rows(table *tab, const std::vector<std::vector<const char *>> &rows);

// A random learning problem: one table per class and all rows in one table.
struct random_problem {
  schema *sch;
  class_sch *cl;
  std::vector<table> tabs;  // one per class
  table all;                // the rows of every class, class after class
};
// `nos_rows` rows when it is not negative, else a small random number; 1 to
// `max_classes` classes and 1 to `max_atts` attributes.
random_problem *make_random_problem(unsigned seed, int nos_rows = -1, int max_classes = 9,
                                    int max_atts = 6);

// The printed forms, for comparing two results.
std::string tree_text(const decision_tree *dt);
std::string dec_list_text(decision_list dl, schema *sch, class_sch *cl);
