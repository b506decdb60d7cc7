// `sprig eval` and `sprig cv`: how well a tree classifies labelled tables.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dt.h"
#include "learn.h"

// argv[0] is the command word. Each gives the exit status.
int cmd_eval(int argc, char **argv);
int cmd_cv(int argc, char **argv);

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
// In a run spread over several processes (cluster.h), this takes over cv's
// folds once the schema, the class schema and import.json have been read:
// 0 with *out filled; 1 when the run is to end with status 1 (it has said
// why); -1 to leave the whole of it to this process. Null otherwise.
extern int (*cv_takeover)(const cv_job *job, cv_result *out);
