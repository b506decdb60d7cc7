// The tree learner. It starts no thread (its steps run on the team it is
// given, tasks.h), keeps no state between runs and never ends the run: what
// it refuses to learn it says in a learn_refusal, for the caller to report.
#pragma once
#include <cstddef>
#include <cstdio>
#include <limits>

#include "dt.h"
#include "tasks.h"

// The classic learner's limits: classes (its counting tables hold 9) and
// levels of tests.
enum { LEARN_MAX_CLASSES = 9, LEARN_MAX_DEPTH = 3 };
// Classes learn_tree_with takes (the front door's learner): a node's counts
// hold every class for every state of every factor, so they grow with the
// classes; 255 keeps them within a few hundred megabytes at the widest.
enum { LEARN_WIDE_MAX_CLASSES = 255 };
// The deepest tree learn_tree_with grows, in levels of tests.
enum { LEARN_DEPTH_LIMIT = 8 };

// Why a learning step made nothing: more classes than the learner counts,
// or more candidate tests than the machine's memory holds (`count` of them).
struct learn_refusal {
  enum { NONE, CLASSES, CANDIDATES } why = NONE;
  long long count = 0;
};
// The most memory a run may have, in bytes, as its caller gives it (the run
// reads the machine's once as it starts): candidates whose cost is more are
// refused. The engine reads no limit of its own; without one given, no
// candidates are refused for their memory.
constexpr double MEMORY_UNLIMITED = std::numeric_limits<double>::infinity();
// The message of a refusal, after "WHO: ", as one line on `fp`:
// "too many classes (N), at most 255" or "too many candidate tests (N) for
// this machine's memory".
void print_refusal(FILE *fp, const char *who, const learn_refusal &r);
// "WHO: too many classes (N), at most MOST" as one line on `fp`: the refusal
// of a command that takes at most MOST classes.
void print_too_many_classes(FILE *fp, const char *who, int n, int most);

// Grows a tree from one table per class (tab[0 .. cl->nos_classes-1]), which
// must all have a schema equal to `sch`, scoring the candidates of `dl`, its
// steps on `team` (null: on the calling thread), its candidates' counts held
// within `memory` (see MEMORY_UNLIMITED). Null when refused, with the reason
// in *why (when given).
decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl,
                          const task_team *team = nullptr, learn_refusal *why = nullptr,
                          double memory = MEMORY_UNLIMITED);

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
// A run spread over several processes (cluster.h) gives each process some of
// the rows. This sums counts of the learner over every process in place (n
// ints): the rows per class of the root (depth 0), the root's counts (depth
// 1), and then the counts of a level's nodes at once (their depth; a level
// of more nodes than the learner holds counts for, a group of them at a
// time), so that every process grows the same tree.
typedef void (*learn_counts_summer)(int depth, int *counts, size_t n);

struct learn_options {
  int max_depth = LEARN_MAX_DEPTH;  // levels of tests, 1 to LEARN_DEPTH_LIMIT
  int min_leaf = 0;                 // rows a test must leave on each side (0 and 1: any)
  unsigned tests = LT_all;          // kinds of candidate kept (LT_ bits)
  bool prune = false;               // sibling leaves of one class become one leaf
  bool then_exit = false;           // the process ends after the run: the learner's
                                    // large arrays are left to it (entries_leave)
  task_team team;                   // the threads the steps run on; by default the caller
  double memory = MEMORY_UNLIMITED; // the most memory the run may have (bytes): more
                                    // candidates' counts than it holds are refused
  learn_counts_summer sum_counts = nullptr;  // a spread run's sum over its processes
};
// learn_tree under `opt`: the candidates of kinds not in opt->tests are
// dropped (order kept), a candidate that leaves fewer than opt->min_leaf rows
// on a side is never chosen (a node where none qualifies is a leaf), and the
// tree grows to opt->max_depth levels. With opt->prune, a test whose two
// children are leaves of the same class becomes one leaf of their rows,
// from the deepest tests up (its class and certainty factor made from those
// rows as for any leaf). Up to LEARN_WIDE_MAX_CLASSES classes
// (more are refused). With the default options the tree is learn_tree's.
// Null options are the defaults.
decision_tree *learn_tree_with(class_sch *cl, schema *sch, table *tab, decision_list dl,
                               const learn_options *opt, learn_refusal *why = nullptr);

struct learn_rows;
// learn_tree_with on the compact rows of the class tables (learn_rows.h, as
// many classes as cl names): the same tree.
decision_tree *learn_tree_of(class_sch *cl, schema *sch, const learn_rows *lr, decision_list dl,
                             const learn_options *opt, learn_refusal *why = nullptr);
// The same, and the columns of `lr` are released as soon as the learner has
// what it reads of them: a run that learns once holds its rows only once.
// (The texts of the tree's tests are interned, not the columns'.)
decision_tree *learn_tree_spending(class_sch *cl, schema *sch, learn_rows *lr, decision_list dl,
                                   const learn_options *opt, learn_refusal *why = nullptr);
