// `sprig eval` and `sprig cv`: how well a tree classifies labelled tables.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dt.h"
#include "learn.h"
#include "tree_draw.h"

// argv[0] is the command word. Each gives the exit status.
int cmd_eval(int argc, char **argv);
int cmd_cv(int argc, char **argv);

// The folds and the seed of `sprig cv` when none are given.
enum { CV_DEFAULT_FOLDS = 10, CV_DEFAULT_SEED = 1 };

// Rows counted by actual class (row index) and predicted class (column).
struct confusion {
  int nos_classes = 0;
  std::vector<long long> cells;  // nos_classes x nos_classes, actual-major
};
void empty_confusion(confusion *cm, int nos_classes);
inline long long &confusion_cell(confusion *cm, class_no actual, class_no predicted) {
  return cm->cells[(size_t)actual * (size_t)cm->nos_classes + (size_t)predicted];
}
inline long long confusion_at(const confusion *cm, class_no actual, class_no predicted) {
  return cm->cells[(size_t)actual * (size_t)cm->nos_classes + (size_t)predicted];
}
// Adds every row of tabs[c] (the rows of class c) as classified by `dt`:
// 1, or 0 when the tree cannot classify some row.
int count_confusion(confusion *cm, const decision_tree *dt, const table *tabs);

// The figures of one class. A ratio whose divisor is 0 (precision of a class
// never predicted, recall of a class without rows, F1 when both are 0) is 0.
struct class_figures {
  long long support;    // rows of the class
  long long predicted;  // rows the tree gave the class
  double precision, recall, f1;
};
struct eval_figures {
  long long rows, correct;
  double accuracy;  // correct / rows; 0 without rows
  // Cohen's kappa: (po - pe) / (1 - pe) with po the accuracy and pe the
  // agreement of chance, sum over classes of support x predicted / rows^2;
  // 0 when pe is 1 (every row of one class, all predicted as it) or without rows.
  double kappa;
  std::vector<class_figures> per_class;
  // Macro: the mean over the classes that have rows or were predicted (a
  // class with neither has no figures); weighted: by support over all rows.
  int macro_classes;
  double macro_precision, macro_recall, macro_f1;
  double weighted_precision, weighted_recall, weighted_f1;
};
void figures_of(const confusion *cm, eval_figures *ef);

// The summary for a terminal: rows, accuracy, kappa, the per-class table with
// the averages, and the confusion matrix with `names` on both axes.
void print_eval_text(FILE *fp, const confusion *cm, const eval_figures *ef,
                     const std::vector<std::string> &names);
// The same figures as one JSON object.
void eval_to_json(nlohmann::json *j, const confusion *cm, const eval_figures *ef,
                  const std::vector<std::string> &names);

// Cross-validation folds. A small seeded generator (splitmix64) shuffles the
// row numbers of each class, class by class in class order; the shuffled rows
// are then dealt to folds 0, 1, ..., k-1, 0, ... in one run across all
// classes, so that every class is spread evenly and fold sizes differ by at
// most one. fold_of[c][r] is the fold of row r of class c.
void assign_folds(const std::vector<int> &nos_rows, int k, uint64_t seed,
                  std::vector<std::vector<int>> *fold_of);

// What cross-validation finds: the confusion pooled over the folds, and the
// rows of each fold with those classified right.
struct cv_result {
  confusion pooled;
  std::vector<long long> fold_rows, fold_right;
};
// A cross-validation to run: the class tables' names (one per class), the
// schema and class schema read from the files given, the folds, and the
// learner (its options when `wide`, else the classic learner).
struct cv_job {
  const char *schema_name, *class_name;
  char **tables;
  int nos_tables;
  long long k;
  uint64_t seed;
  bool wide;
  learn_options opt;
};

// The folds' loop, whichever way the rows are held: tabs[c] holds the rows
// of class c from its row first[c] on (first null: from row 0), a whole
// class in one process or a stretch of it in a run spread over several.
// For each fold, the training rows of each class (those of the other folds,
// in order) go to `learn`, and the fold's rows of tabs are classified by the
// tree it grows and counted into *out (emptied first). After each fold,
// `all_ok` is told whether this process classified every row and says
// whether every process did. 0, or 1 when a tree cannot classify a row,
// said on standard error when `say`.
int run_folds(schema *sch, const table *tabs, const long long *first, int nos_classes, int k,
              const std::vector<std::vector<int>> &fold_of,
              const std::function<decision_tree *(table *train)> &learn,
              const std::function<bool(bool)> &all_ok, bool say, cv_result *out);

// `sprig cv` in steps, so that a spread run (cluster.h) can take the folds.
struct cv_run {
  schema *sch = nullptr;
  class_sch *cl = nullptr;
  display_names dn;
  cv_job job{};
  bool json = false;
  std::vector<char *> pos;  // the words that are no options
};
// Reads the command line, the schema, the class schema and import.json
// into *run: any fault ends the run with its message.
void cv_begin(int argc, char **argv, cv_run *run);
// The folds of run->job over the class tables read into this process: 0
// with *out filled, 1 after the message.
int cv_in_memory(cv_run *run, cv_result *out);
// Prints what the folds found: the exit status.
int cv_report(const cv_run *run, const cv_result *res);
