// `sprig eval` and `sprig cv`.
#include "evaluate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "db.h"
#include "dl.h"
#include "front.h"
#include "guards.h"
#include "inputs.h"
#include "hash.h"
#include "learn.h"
#include "learner_options.h"
#include "outputs.h"
#include "config.h"
#include "start.h"
#include "progress.h"
#include "reads.h"
#include "threads.h"
#include "tree_draw.h"

// ---------------------------------------------------------------------------
// Counting and figures.

void empty_confusion(confusion *cm, int nos_classes) {
  // Sets the size as well as the zeros, so a matrix used before can be emptied for another number
  // of classes. It has to run before `count_confusion` or `confusion_cell`, which take the row
  // length from `nos_classes`.
  cm->nos_classes = nos_classes;
  cm->cells.assign((size_t)nos_classes * (size_t)nos_classes, 0);
}

// Adds to what `cm` already holds, so the caller empties it first. On 0 the rows counted before
// the failing one stay in the matrix, which then covers only part of the tables.
int count_confusion(confusion *cm, const decision_tree *dt, const table *tabs) {
  for (int c = 0; c < cm->nos_classes; c++)
    for (tuple tup : tabs[c].tups) {
      class_no p = classify_tuple(tup, dt);
      // `confusion_cell` computes a flat index without a range check. With 3 classes, actual 0 and
      // predicted 3 would give cell 3, which is actual 1, predicted 0.
      if (p < 0 || p >= cm->nos_classes) return 0;
      confusion_cell(cm, c, p)++;
    }
  return 1;
}

// a / b, or 0 when b is 0.
static double ratio(double a, double b) { return b == 0 ? 0.0 : a / b; }

// One pass over the matrix fills the totals, and everything else is derived from them. The macro
// and weighted fields serve first as running sums and become means only in the last six lines.
void figures_of(const confusion *cm, eval_figures *ef) {
  int n = cm->nos_classes;
  *ef = eval_figures();
  // `class_figures` has no initialisers of its own. The parentheses zero its fields, which the
  // sums below rely on.
  ef->per_class.assign((size_t)n, class_figures());
  for (int a = 0; a < n; a++)
    for (int p = 0; p < n; p++) {
      long long v = confusion_at(cm, a, p);
      ef->rows += v;
      // Each cell counts once for its row's class and once for its column's class, so the supports
      // and the predictions both add up to `rows`.
      ef->per_class[(size_t)a].support += v;
      ef->per_class[(size_t)p].predicted += v;
      if (a == p) ef->correct += v;
    }
  double rows = (double)ef->rows;
  ef->accuracy = ratio((double)ef->correct, rows);
  // Chance agreement in whole numbers first: it is 1 exactly when one class
  // holds every row and every prediction.
  long long chance_rows = 0;  // sum of support x predicted, at most rows^2
  for (const class_figures &f : ef->per_class) chance_rows += f.support * f.predicted;
  // The comparison stays in integers because 1 - chance is the divisor below, and a rounded value
  // could miss the case where it is zero. In that case kappa keeps its initial 0.
  if (ef->rows > 0 && chance_rows != ef->rows * ef->rows) {
    // For cells 40, 10 / 20, 30 the supports are 50 and 50 and the predictions 60 and 40. That
    // gives chance_rows 3000 + 2000 = 5000, chance 0.5, accuracy 0.7 and kappa 0.2 / 0.5 = 0.4.
    double chance = (double)chance_rows / (rows * rows);
    ef->kappa = (ef->accuracy - chance) / (1.0 - chance);
  }
  for (int c = 0; c < n; c++) {
    class_figures &f = ef->per_class[(size_t)c];
    double right = (double)confusion_at(cm, c, c);
    f.precision = ratio(right, (double)f.predicted);
    f.recall = ratio(right, (double)f.support);
    f.f1 = ratio(2 * f.precision * f.recall, f.precision + f.recall);
    // A class that has rows but was never predicted still counts here, with zeros, and lowers the
    // macro means. Only a class with neither is left out of the divisor.
    if (f.support > 0 || f.predicted > 0) {
      ef->macro_classes++;
      ef->macro_precision += f.precision;
      ef->macro_recall += f.recall;
      ef->macro_f1 += f.f1;
    }
    ef->weighted_precision += f.precision * (double)f.support;
    // Recall times support is the number of rows classified right, so the weighted recall comes
    // out equal to the accuracy, apart from rounding.
    ef->weighted_recall += f.recall * (double)f.support;
    ef->weighted_f1 += f.f1 * (double)f.support;
  }
  // Sums become means here. `macro_classes` is 0 when the tables have no rows, and `ratio` then
  // gives 0.
  ef->macro_precision = ratio(ef->macro_precision, ef->macro_classes);
  ef->macro_recall = ratio(ef->macro_recall, ef->macro_classes);
  ef->macro_f1 = ratio(ef->macro_f1, ef->macro_classes);
  ef->weighted_precision = ratio(ef->weighted_precision, rows);
  ef->weighted_recall = ratio(ef->weighted_recall, rows);
  ef->weighted_f1 = ratio(ef->weighted_f1, rows);
}

// ---------------------------------------------------------------------------
// Printing.

// Columns a text takes on a terminal: its UTF-8 characters.
static int text_columns(const std::string &s) {
  int n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: a two-byte letter
  // such as "é" takes one column.
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) n++;
  return n;
}

// `s` left-aligned in `width` columns.
static void put_left(FILE *fp, const std::string &s, int width) {
  fputs(s.c_str(), fp);
  // Padded by hand because a printf width counts bytes, which would misalign names with multi-byte
  // characters. A text wider than `width` is printed whole, without padding.
  for (int i = text_columns(s); i < width; i++) putc(' ', fp);
}

// `s` right-aligned in `width` columns, by the same count of characters as `put_left`.
static void put_right(FILE *fp, const std::string &s, int width) {
  for (int i = text_columns(s); i < width; i++) putc(' ', fp);
  fputs(s.c_str(), fp);
}

// `names` is indexed by class number, so it needs an entry for each class of `cm`, in class order.
void print_eval_text(FILE *fp, const confusion *cm, const eval_figures *ef,
                     const std::vector<std::string> &names) {
  int n = cm->nos_classes;
  fprintf(fp, "rows      %lld\n", ef->rows);
  fprintf(fp, "correct   %lld\n", ef->correct);
  fprintf(fp, "accuracy  %.4f\n", ef->accuracy);
  fprintf(fp, "kappa     %.4f\n", ef->kappa);
  putc('\n', fp);

  // Starts from the longer of the two average labels, so those lines stay aligned with the class
  // lines even when all class names are short.
  int w = text_columns("weighted avg");
  for (const std::string &s : names) w = std::max(w, text_columns(s));
  put_left(fp, "class", w);
  fputs("  precision  recall      f1  support\n", fp);
  auto line = [&](const std::string &label, double p, double r, double f, long long s) {
    put_left(fp, label, w);
    // The widths 9, 6, 6 and 7 are those of the header's columns; changing one means changing the
    // header text above too.
    fprintf(fp, "  %9.4f  %6.4f  %6.4f  %7lld\n", p, r, f, s);
  };
  for (int c = 0; c < n; c++) {
    const class_figures &f = ef->per_class[(size_t)c];
    line(names[(size_t)c], f.precision, f.recall, f.f1, f.support);
  }
  putc('\n', fp);
  // Both averages show the total number of rows as their support.
  line("macro avg", ef->macro_precision, ef->macro_recall, ef->macro_f1, ef->rows);
  line("weighted avg", ef->weighted_precision, ef->weighted_recall, ef->weighted_f1, ef->rows);
  putc('\n', fp);

  fputs("confusion matrix (rows: actual class, columns: predicted class)\n", fp);
  // Measured apart from `w`, since the matrix has no average lines and can do with a narrower
  // label column.
  int lw = 0;
  for (const std::string &s : names) lw = std::max(lw, text_columns(s));
  std::vector<int> cw((size_t)n);
  for (int p = 0; p < n; p++) {
    cw[(size_t)p] = text_columns(names[(size_t)p]);
    // A column must hold its heading and its longest count: the name "no" over a count of 1250
    // needs 4 columns, not 2.
    for (int a = 0; a < n; a++)
      cw[(size_t)p] =
          std::max(cw[(size_t)p], (int)std::to_string(confusion_at(cm, a, p)).size());
  }
  // The blank corner above the row labels, so that the headings start where the counts do.
  put_left(fp, "", lw);
  for (int p = 0; p < n; p++) {
    fputs("  ", fp);
    put_right(fp, names[(size_t)p], cw[(size_t)p]);
  }
  putc('\n', fp);
  for (int a = 0; a < n; a++) {
    put_left(fp, names[(size_t)a], lw);
    for (int p = 0; p < n; p++) {
      fputs("  ", fp);
      put_right(fp, std::to_string(confusion_at(cm, a, p)), cw[(size_t)p]);
    }
    putc('\n', fp);
  }
}

// Sets keys in the object it is given and leaves the others alone, so callers can add their own
// before or after, as `cv_report` and `cmd_eval` do. The names are indexed by class number, as in
// the text form.
void eval_to_json(nlohmann::json *j, const confusion *cm, const eval_figures *ef,
                  const std::vector<std::string> &names) {
  nlohmann::json &o = *j;
  int n = cm->nos_classes;
  o["rows"] = ef->rows;
  o["correct"] = ef->correct;
  o["accuracy"] = ef->accuracy;
  o["kappa"] = ef->kappa;
  nlohmann::json classes = nlohmann::json::array();
  for (int c = 0; c < n; c++) {
    const class_figures &f = ef->per_class[(size_t)c];
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, so every entry here must keep that shape.
    classes.push_back({{"class", names[(size_t)c]},
                       {"precision", f.precision},
                       {"recall", f.recall},
                       {"f1", f.f1},
                       {"support", f.support},
                       {"predicted", f.predicted}});
  }
  o["classes"] = classes;
  o["macro_avg"] = {{"precision", ef->macro_precision},
                    {"recall", ef->macro_recall},
                    {"f1", ef->macro_f1},
                    {"classes", ef->macro_classes}};
  o["weighted_avg"] = {{"precision", ef->weighted_precision},
                       {"recall", ef->weighted_recall},
                       {"f1", ef->weighted_f1}};
  nlohmann::json matrix = nlohmann::json::array();
  for (int a = 0; a < n; a++) {
    nlohmann::json row = nlohmann::json::array();
    for (int p = 0; p < n; p++) row.push_back(confusion_at(cm, a, p));
    matrix.push_back(row);
  }
  // `labels` names both axes: `matrix[a][p]` counts the rows of class `labels[a]` predicted as
  // `labels[p]`.
  o["confusion"] = {{"labels", names}, {"matrix", matrix}};
}

// Writes the value compactly, on one line with a newline after it.
static void print_json(FILE *fp, const nlohmann::json &j) {
  // Names from files need not be UTF-8: such bytes are replaced, not refused.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fputs(text.c_str(), fp);
  putc('\n', fp);
}

// ---------------------------------------------------------------------------
// Folds.

void assign_folds(const std::vector<int> &nos_rows, int k, uint64_t seed,
                  std::vector<std::vector<int>> *fold_of) {
  // The generator's state runs on from class to class, so the shuffle of one class depends on the
  // sizes of those before it. The same sizes, `k` and seed give the same folds again.
  uint64_t state = seed;
  // Not reset between classes. With k = 3 and classes of 4 and 5 rows, the first gets folds 0, 1,
  // 2, 0 and the second goes on with 1, 2, 0, 1, 2: three rows in each fold. Starting again at 0
  // would give folds of 4, 3 and 2.
  long long dealt = 0;
  fold_of->assign(nos_rows.size(), std::vector<int>());
  for (size_t c = 0; c < nos_rows.size(); c++) {
    int n = nos_rows[c];
    std::vector<int> order((size_t)n);
    for (int r = 0; r < n; r++) order[(size_t)r] = r;
    // A Fisher-Yates shuffle from the end. The bound is r + 1 so that a row may also stay where it
    // is; classes of 0 or 1 rows draw no number.
    for (int r = n - 1; r > 0; r--) std::swap(order[(size_t)r], order[splitmix64_below(&state, (uint64_t)r + 1)]);
    std::vector<int> &fo = (*fold_of)[c];
    fo.assign((size_t)n, 0);
    // The place in the shuffled order decides the fold, but it is stored under the row's own
    // number, so the tables themselves need not be reordered.
    for (int r : order) fo[(size_t)r] = (int)(dealt++ % k);
  }
}

// ---------------------------------------------------------------------------
// The commands.

[[noreturn]] static void eval_usage() {
  fputs("usage: sprig eval [--json] schema classes tree tab1 ...\n", stderr);
  exit(1);
}

[[noreturn]] static void cv_usage() {
  fputs("usage: sprig cv [-k K] [--seed N] [--json] [learner options] schema classes tab1 ...\n",
        stderr);
  exit(1);
}

int cmd_eval(int argc, char **argv) {
  int json = 0;
  std::vector<char *> pos;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      json = 1;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // A lone "-" is not taken as an option; it goes with the file names.
      fprintf(stderr, "sprig eval: unknown option %s\n", argv[i]);
      eval_usage();
    } else {
      pos.push_back(argv[i]);
    }
  }
  // The least is a schema, a class schema, a tree and one table.
  if (pos.size() < 4) eval_usage();
  FILE *schema_fp = read_open(pos[0]);
  FILE *class_fp = read_open(pos[1]);
  FILE *tree_fp = read_open(pos[2]);
  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  int nos_tabs = (int)pos.size() - 3;
  // Tables are matched to classes by position alone: the rows of the c-th table count as class c.
  // The counting loop reads one table for every class, so the numbers must agree.
  if (nos_tabs != cl->nos_classes) {
    say_wrong_nos_tables("sprig eval", cl->nos_classes);
    eval_usage();
  }
  guard_class_tables("sprig eval", pos[0], cl, pos.data() + 3, nos_tabs);
  guard_tree_schema("sprig eval", pos[2], pos[0]);
  static decision_tree dt;
  front_read_tree_file(pos[2], tree_fp, &dt, &sch, cl, pos[0], pos[1]);
  display_names dn;
  load_display_names(&dn, pos[0], &sch, cl, "eval");
  table *tabs = read_class_tables(pos.data() + 3, nos_tabs, &sch);

  confusion cm;
  empty_confusion(&cm, cl->nos_classes);
  // Checked before any figure is printed, so a failure leaves no partial result on standard
  // output.
  if (!count_confusion(&cm, &dt, tabs)) {
    fputs("sprig eval: the tree cannot classify a row\n", stderr);
    return 1;
  }
  eval_figures ef;
  figures_of(&cm, &ef);
  // The classes that have rows but were predicted for none, and of them
  // those no leaf names.
  std::vector<std::string> never, no_leaf;
  for (int c = 0; c < cl->nos_classes; c++) {
    // Skips classes that were predicted at least once, and classes without rows, for which no
    // prediction is nothing to report.
    if (ef.per_class[(size_t)c].predicted > 0 || ef.per_class[(size_t)c].support == 0) continue;
    never.push_back(dn.cls[(size_t)c]);
    // A tree without a root names no class, and testing that first keeps the null pointer from
    // `may_choose`.
    if (!dt.tree || !may_choose(c, dt.tree)) no_leaf.push_back(dn.cls[(size_t)c]);
  }
  if (json) {
    nlohmann::json j = nlohmann::json::object();
    eval_to_json(&j, &cm, &ef, dn.cls);
    // Both lists are written even when empty, whereas the text form leaves an empty one out.
    j["never_predicted"] = never;
    j["without_leaf"] = no_leaf;
    node_class_rows rows;
    // The importance rests on how the rows of the tables given here pass through the tree. Only
    // the JSON form reports it.
    count_node_rows(&dt, tabs, &rows);
    nlohmann::json imp = nlohmann::json::array();
    for (const attr_share &a : attribute_importance(&dt, rows))
      imp.push_back({{"attribute", attr_shown(&dn, a.attr)}, {"share", a.share}});
    j["importance"] = imp;
    print_json(stdout, j);
    return 0;
  }
  print_eval_text(stdout, &cm, &ef, dn.cls);
  auto list = [](const char *what, const std::vector<std::string> &names) {
    if (names.empty()) return;
    fputs(what, stdout);
    for (size_t i = 0; i < names.size(); i++) printf("%s%s", i ? ", " : " ", names[i].c_str());
    putchar('\n');
  };
  // `no_leaf` is a subset of `never`, so this one test decides the blank line for both lists.
  if (!never.empty()) putchar('\n');
  list("never predicted:", never);
  list("no leaf of the tree names:", no_leaf);
  return 0;
}

int run_folds(schema *sch, const table *tabs, const long long *first, int nos_classes, int k,
              const std::vector<std::vector<int>> &fold_of,
              const std::function<decision_tree *(table *train)> &learn,
              const std::function<bool(bool)> &all_ok, bool say, cv_result *out) {
  const int n_cl = nos_classes;
  empty_confusion(&out->pooled, n_cl);
  out->fold_rows.assign((size_t)k, 0);
  out->fold_right.assign((size_t)k, 0);
  // The fold of row r of tabs[c].
  auto fold = [&](int c, size_t r) {
    // `fold_of` is numbered by the rows of the whole class. With first[c] = 100, row 5 of
    // `tabs[c]` looks up the fold of row 105.
    return fold_of[(size_t)c][(size_t)(first ? first[c] : 0) + r];
  };
  std::vector<table> train((size_t)n_cl);
  for (int f = 0; f < k; f++) {
    // The fold's training rows per class; the rows themselves are shared.
    for (int c = 0; c < n_cl; c++) {
      // The tables in `train` are reused from fold to fold, so each must be emptied first, or rows
      // held out in this fold would remain from the last one.
      empty_table(&train[(size_t)c], sch);
      const table &t = tabs[c];
      for (size_t r = 0; r < t.tups.size(); r++)
        if (fold(c, r) != f) add_to_table(&train[(size_t)c], t.tups[r]);
    }
    // `learn` gets one table per class, in class order. They are refilled for the next fold, so it
    // must be done with them when it returns.
    decision_tree *tree = learn(train.data());
    bool ok = true;
    // The `break` below leaves only the loop over rows; the test of `ok` here ends the loop over
    // classes.
    for (int c = 0; c < n_cl && ok; c++) {
      const table &t = tabs[c];
      for (size_t r = 0; r < t.tups.size(); r++) {
        // Only the rows held out of training are classified. Each row is in one fold, so after all
        // folds it has been counted exactly once in the pooled matrix.
        if (fold(c, r) != f) continue;
        class_no p = classify_tuple(t.tups[r], tree);
        if (p < 0 || p >= n_cl) {
          ok = false;
          break;
        }
        confusion_cell(&out->pooled, c, p)++;
        out->fold_rows[(size_t)f]++;
        if (p == c) out->fold_right[(size_t)f]++;
      }
    }
    // Asked in every fold, before acting on this process's own `ok`, so that processes sharing a
    // run all stop at the same fold.
    if (!all_ok(ok)) {
      if (say) fputs("sprig cv: a learned tree cannot classify a row\n", stderr);
      return 1;
    }
  }
  return 0;
}

int cv_in_memory(cv_run *run, cv_result *out) {
  const cv_job &job = run->job;
  schema *sch = run->sch;
  class_sch *cl = run->cl;
  table *tabs = read_class_tables(job.tables, job.nos_tables, sch);
  const int n_cl = cl->nos_classes;
  const long long k = job.k;
  std::vector<int> nos_rows((size_t)n_cl);
  long long total = 0;
  for (int c = 0; c < n_cl; c++) {
    nos_rows[(size_t)c] = tabs[c].size;
    total += tabs[c].size;
  }
  // Rows are dealt to the folds in turn, so with at least k rows no fold is left empty.
  if (k > total) {
    fprintf(stderr, "sprig cv: %lld folds need at least %lld rows, the tables hold %lld\n", k, k,
            total);
    exit(1);
  }
  std::vector<std::vector<int>> fold_of;
  // The cast keeps the value, since `cv_begin` bounds -k by 1000000000.
  assign_folds(nos_rows, (int)k, job.seed, &fold_of);

  std::vector<attr_no> atts = all_attributes(sch->size);
  // The training rows all together in class order, as the learn command
  // has them, for the candidates.
  auto learn = [&](table *train) {
    table all_train;
    empty_table(&all_train, sch);
    for (int c = 0; c < n_cl; c++) append_table(&all_train, &train[c]);
    // A copy for each fold: the team and the memory are set on it, and the options in `job` stay
    // as the command line gave them.
    learn_options opt = job.opt;
    opt.team = learner_team();
    opt.memory = run_memory();
    learn_refusal why;
    // The candidate tests come from this fold's training rows alone. Making them once from all
    // rows would let the held-out rows influence the tree that is then measured on them.
    decision_list dl =
        all_possible_decisions(sch->size, atts.data(), &all_train, job.opt.tests, &opt.team, &why, opt.memory);
    if (why.why != learn_refusal::NONE) end_refused(why);
    decision_tree *tree = job.wide ? learn_tree_with(cl, sch, train, dl, &opt, &why)
                                   : learn_tree(cl, sch, train, dl, &opt.team, &why, opt.memory);
    if (!tree) end_refused(why);
    // The list serves this fold only and is freed once the tree is grown; the next fold makes its
    // own from other rows.
    free_dec_list(dl);
    return tree;
  };
  progress_phase("cross-validating", -1, 0);
  // The tables hold whole classes, so there are no row offsets, and with a single process its own
  // verdict is the verdict of all.
  if (run_folds(sch, tabs, nullptr, n_cl, (int)k, fold_of, learn, [](bool ok) { return ok; }, true,
                out))
    return 1;
  progress_end();
  return 0;
}

void cv_begin(int argc, char **argv, cv_run *run) {
  long long k = CV_DEFAULT_FOLDS;
  uint64_t seed = CV_DEFAULT_SEED;
  int json = 0, options_given = 0;
  learn_options opt;
  std::vector<char *> &pos = run->pos;
  // No step in the loop header, because options take different numbers of words: each branch moves
  // `i` on itself, and `take_learn_option` does so through the pointer.
  for (int i = 1; i < argc;) {
    const char *a = argv[i];
    unsigned long long v;
    if (strcmp(a, "-k") == 0) {
      if (i + 1 >= argc) cv_usage();
      // One fold would leave no rows to train on, and the standard deviation in `cv_report`
      // divides by k - 1.
      if (!parse_whole(argv[i + 1], 1000000000ULL, &v) || v < 2) {
        fprintf(stderr, "sprig cv: -k needs a whole number of folds from 2 up, not %s\n",
                argv[i + 1]);
        exit(1);
      }
      k = (long long)v;
      i += 2;
    } else if (strcmp(a, "--seed") == 0) {
      if (i + 1 >= argc) cv_usage();
      if (!parse_whole(argv[i + 1], ~0ULL, &v)) {
        fprintf(stderr, "sprig cv: --seed needs a whole number from 0 to %llu, not %s\n", ~0ULL,
                argv[i + 1]);
        exit(1);
      }
      seed = v;
      i += 2;
    } else if (strcmp(a, "--json") == 0) {
      json = 1;
      i++;
    } else if (take_learn_option(argc, argv, &i, &opt)) {
      // Giving any learner option selects the options' learner below, whatever the number of
      // classes.
      options_given = 1;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "sprig cv: unknown option %s\n", a);
      cv_usage();
    } else {
      pos.push_back(argv[i]);
      i++;
    }
  }
  // The least is a schema, a class schema and one table.
  if (pos.size() < 3) cv_usage();
  FILE *schema_fp = read_open(pos[0]);
  FILE *class_fp = read_open(pos[1]);
  // Static because `run->sch` points to it after this function has returned.
  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  int nos_tabs = (int)pos.size() - 2;
  if (nos_tabs != cl->nos_classes) {
    say_wrong_nos_tables("sprig cv", cl->nos_classes);
    cv_usage();
  }
  guard_class_tables("sprig cv", pos[0], cl, pos.data() + 2, nos_tabs);
  // The classic learner counts in tables of nine classes; the options'
  // learner takes more.
  int wide = options_given || cl->nos_classes > LEARN_MAX_CLASSES;
  // More classes than the classic limit already make `wide` true, so the check below can only fail
  // against the wide limit.
  int max_classes = wide ? (int)LEARN_WIDE_MAX_CLASSES : (int)LEARN_MAX_CLASSES;
  if (cl->nos_classes > max_classes) {
    print_too_many_classes(stderr, "sprig cv", cl->nos_classes, max_classes);
    exit(1);
  }
  warn_unreachable_classes("sprig cv", cl->nos_classes, &opt);
  load_display_names(&run->dn, pos[0], &sch, cl, "cv");
  run->sch = &sch;
  run->cl = cl;
  run->json = json != 0;
  // The table names point into `run->pos`. Adding words to that vector later, or using a copy of
  // the job after `run` is gone, would leave the pointer dangling.
  run->job = cv_job{pos[0], pos[1], pos.data() + 2, nos_tabs, k, seed, wide != 0, opt};
}

int cv_report(const cv_run *run, const cv_result *res) {
  const long long k = run->job.k;
  const uint64_t seed = run->job.seed;
  const display_names &dn = run->dn;
  const std::vector<long long> &fold_rows = res->fold_rows, &fold_right = res->fold_right;
  const confusion &pooled = res->pooled;

  std::vector<double> acc((size_t)k);
  double mean = 0;
  for (int f = 0; f < (int)k; f++) {
    acc[(size_t)f] = ratio((double)fold_right[(size_t)f], (double)fold_rows[(size_t)f]);
    mean += acc[(size_t)f];
  }
  // Each fold weighs the same whatever its size, so this can differ from the pooled accuracy.
  // Folds of 3 and 2 rows with 3 and 1 right give (1 + 0.5) / 2 = 0.75, while pooled it is 4 / 5 =
  // 0.8.
  mean /= (double)k;
  double ss = 0;
  for (double a : acc) ss += (a - mean) * (a - mean);
  // For accuracies 1 and 0.5, `ss` is 0.0625 + 0.0625 = 0.125 and the result sqrt(0.125 / 1),
  // about 0.3536. The divisor is at least 1 because `cv_begin` refuses k below 2.
  double sd = std::sqrt(ss / (double)(k - 1));  // the sample standard deviation

  eval_figures ef;
  figures_of(&pooled, &ef);
  if (run->json) {
    nlohmann::json j = nlohmann::json::object();
    j["k"] = k;
    j["seed"] = seed;
    nlohmann::json folds = nlohmann::json::array();
    // Folds are numbered from 0 inside and from 1 in both forms of the output.
    for (int f = 0; f < (int)k; f++)
      folds.push_back({{"fold", f + 1},
                       {"rows", fold_rows[(size_t)f]},
                       {"correct", fold_right[(size_t)f]},
                       {"accuracy", acc[(size_t)f]}});
    j["folds"] = folds;
    j["fold_accuracy_mean"] = mean;
    j["fold_accuracy_sd"] = sd;
    j["fold_accuracy_sd_kind"] = "sample";
    // Adds the pooled figures beside the fold keys in the same object, under the names `sprig
    // eval` uses.
    eval_to_json(&j, &pooled, &ef, dn.cls);
    print_json(stdout, j);
    return 0;
  }
  fprintf(stdout, "stratified %lld-fold cross-validation, seed %llu\n", k,
          (unsigned long long)seed);
  fputs("fold  rows  correct  accuracy\n", stdout);
  for (int f = 0; f < (int)k; f++)
    fprintf(stdout, "%4d  %4lld  %7lld  %8.4f\n", f + 1, fold_rows[(size_t)f],
            fold_right[(size_t)f], acc[(size_t)f]);
  fprintf(stdout, "fold accuracy: mean %.4f, standard deviation %.4f (sample, n - 1)\n", mean, sd);
  fputs("\npooled over the folds:\n", stdout);
  print_eval_text(stdout, &pooled, &ef, dn.cls);
  return 0;
}

int cmd_cv(int argc, char **argv) {
  cv_run run;
  // Must come first: it fills the job, the schemas and the names that the folds and the report
  // read. `run` stays in this frame throughout, as the job points into it.
  cv_begin(argc, argv, &run);
  cv_result res;
  int status = cv_in_memory(&run, &res);
  // A failed run prints no report, since its counts cover only some of the folds.
  if (status != 0) return status;
  return cv_report(&run, &res);
}
