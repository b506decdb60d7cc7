// Evaluation and cross-validation: the figures of hand-worked confusion
// matrices, the folds, `eval` against the classic `class` report on the same
// rows, and `cv` against folds learned one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "db.h"
#include "db_io.h"
#include "par_read.h"
#include "dl.h"
#include "dt.h"
#include "entry_run.h"
#include "evaluate.h"
#include "learn.h"

namespace {

using nlohmann::json;

// Inner lists run over predicted classes, and both loops are bounded by the number of rows. The
// literal must therefore be square: a shorter inner list would be read past its end.
confusion matrix_of(const std::vector<std::vector<long long>> &rows) {
  confusion cm;
  empty_confusion(&cm, (int)rows.size());
  for (size_t a = 0; a < rows.size(); a++)
    for (size_t p = 0; p < rows.size(); p++) confusion_cell(&cm, (int)a, (int)p) = rows[a][p];
  return cm;
}

// One expected result. The three per-class vectors need one entry per class, because the test
// takes its loop bound from precision and uses the same index for recall and f1.
struct figures_case {
  const char *what;
  std::vector<std::vector<long long>> matrix;  // actual x predicted
  double accuracy, kappa;
  std::vector<double> precision, recall, f1;
  // The divisor of the macro averages: classes that have rows or were predicted at least once.
  int macro_classes;
  double macro_f1, weighted_f1;
};

TEST(eval_figures, hand_worked_matrices) {
  const double two3 = 2.0 / 3;
  // The first case by hand: 7 rows, 3 on the diagonal. Actual counts are 3, 2, 2, 0, 0 and
  // predicted counts 3, 2, 0, 2, 0, so chance agreement is (9 + 4) / 49 = 13/49. Kappa is (21/49 -
  // 13/49) / (36/49) = 8/36. Weighted f1 is (3 * 2/3 + 2 * 1/2) / 7 = 3/7, while the macro average
  // divides by 4 since c and d count with an f1 of 0.
  const figures_case cases[] = {
      // c has rows but is never predicted, d is predicted without rows, e has
      // neither and stays out of the macro average.
      {"empty and never-predicted classes",
       {{2, 0, 0, 1, 0}, {1, 1, 0, 0, 0}, {0, 1, 0, 1, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
       3.0 / 7, 8.0 / 36, {two3, 0.5, 0, 0, 0}, {two3, 0.5, 0, 0, 0}, {two3, 0.5, 0, 0, 0},
       4, (two3 + 0.5) / 4, 3.0 / 7},
      {"chance agreement", {{1, 1}, {1, 1}}, 0.5, 0.0, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, 2,
       0.5, 0.5},
      {"all right", {{3, 0}, {0, 2}}, 1, 1, {1, 1}, {1, 1}, {1, 1}, 2, 1, 1},
      {"all wrong both ways", {{0, 1}, {1, 0}}, 0, -1, {0, 0}, {0, 0}, {0, 0}, 2, 0, 0},
      // Chance agreement 1: kappa is 0 / 0 and given as 0.
      {"one class everywhere", {{3, 0}, {0, 0}}, 1, 0, {1, 0}, {1, 0}, {1, 0}, 1, 1, 1},
      {"no rows", {{0, 0}, {0, 0}}, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, 0, 0},
      // precision 2/3 and 1, recall 1 and 1/2 for yes, no.
      {"uneven", {{2, 0}, {1, 1}}, 0.75, 0.5, {two3, 1}, {1, 0.5}, {0.8, two3}, 2,
       (0.8 + two3) / 2, (2 * 0.8 + 2 * two3) / 4},
  };
  for (const figures_case &c : cases) {
    SCOPED_TRACE(c.what);
    confusion cm = matrix_of(c.matrix);
    eval_figures ef;
    figures_of(&cm, &ef);
    // The tolerance absorbs rounding only. The expected fractions are computed in another order of
    // operations, so exact equality of doubles cannot be asked for.
    EXPECT_NEAR(ef.accuracy, c.accuracy, 1e-12);
    EXPECT_NEAR(ef.kappa, c.kappa, 1e-12);
    for (size_t k = 0; k < c.precision.size(); k++) {
      EXPECT_NEAR(ef.per_class[k].precision, c.precision[k], 1e-12) << "class " << k;
      EXPECT_NEAR(ef.per_class[k].recall, c.recall[k], 1e-12) << "class " << k;
      EXPECT_NEAR(ef.per_class[k].f1, c.f1[k], 1e-12) << "class " << k;
    }
    // A count, so compared exactly. It tells a class left out of the macro average from one that
    // entered with zeros.
    EXPECT_EQ(ef.macro_classes, c.macro_classes);
    EXPECT_NEAR(ef.macro_f1, c.macro_f1, 1e-12);
    EXPECT_NEAR(ef.weighted_f1, c.weighted_f1, 1e-12);
  }
}

// ---------------------------------------------------------------------------
// Folds.

TEST(cv_folds, stratified_even_and_deterministic) {
  // Rows per class. The sets cover uneven classes, a class of one row, an empty class, and totals
  // of 14 and 6 that equal one of the fold counts, where each fold gets a single row.
  const std::vector<std::vector<int>> sizes = {{9, 5}, {34, 33, 33}, {1, 0, 7}, {3, 3}};
  for (const std::vector<int> &n : sizes)
    for (int k : {2, 3, 5, 6, 14})
      for (uint64_t seed : {0ULL, 1ULL, 12345ULL}) {
        int total = 0;
        for (int x : n) total += x;
        // More folds than rows would leave some fold empty, which the last check of this loop
        // forbids.
        if (k > total) continue;
        SCOPED_TRACE("k " + std::to_string(k) + " seed " + std::to_string(seed) + " classes " +
                     std::to_string(n.size()));
        std::vector<std::vector<int>> fo, again;
        // Dealt twice from the same arguments, so state carried over from one call to the next
        // would show as a difference.
        assign_folds(n, k, seed, &fo);
        assign_folds(n, k, seed, &again);
        EXPECT_EQ(fo, again);
        std::vector<int> fold_size((size_t)k, 0);
        for (size_t c = 0; c < n.size(); c++) {
          // fo[c][r] is the fold of row r of class c, so an empty class must still have its own,
          // empty, list.
          ASSERT_EQ(fo[c].size(), (size_t)n[c]);
          std::vector<int> per((size_t)k, 0);
          for (int f : fo[c]) {
            // These two stop the test instead of just recording a failure, because f is the index
            // into the counters below.
            ASSERT_GE(f, 0);
            ASSERT_LT(f, k);
            per[(size_t)f]++;
            fold_size[(size_t)f]++;
          }
          // Each class spread over the folds as evenly as it can be.
          auto mm = std::minmax_element(per.begin(), per.end());
          EXPECT_LE(*mm.second - *mm.first, 1);
        }
        auto mm = std::minmax_element(fold_size.begin(), fold_size.end());
        // Even classes alone do not give even folds. Two classes of 3 rows in 2 folds split 2 and
        // 1 each; if both extra rows went to the same fold, the folds would hold 4 and 2. The
        // leftovers of one class have to be dealt with regard to those of the others.
        EXPECT_LE(*mm.second - *mm.first, 1);
        EXPECT_GE(*mm.first, 1);
      }
}

// Guards against a seed that is accepted but ignored, which the test above would not notice: its
// deals would still be even and repeatable.
TEST(cv_folds, seed_changes_the_deal) {
  std::vector<std::vector<int>> a, b;
  assign_folds({40, 40}, 4, 1, &a);
  assign_folds({40, 40}, 4, 2, &b);
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------
// Runs on the bundled data.

std::string src(const std::string &rel) { return std::string(SPRIG_SOURCE_DIR) + "/" + rel; }

// Returns what the command writes to standard output; its standard error goes wherever the test's
// own goes. The status is the exit code, or -1 if the command could not be started or did not exit
// normally.
std::string run_shell(const std::string &cmd, int *status) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) {
    *status = -1;
    return out;
  }
  // The pipe is drained to its end before pclose. Closing it earlier could cut off a child that is
  // still writing.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and returns a wait status, not an exit code. WEXITSTATUS has a
  // meaning only when WIFEXITED holds.
  int ws = pclose(p);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

// Line breaks are dropped. A final newline adds no empty line at the end, but empty lines in
// between are kept as empty strings.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// The class names of a class-schema file of plain words.
std::vector<std::string> class_names(const std::string &path) {
  std::string t = read_text_file(path);
  // Takes what lies between the first pair of braces, which the file must have. From "{ yes, no }"
  // this leaves " yes, no "; with the comma turned into a blank, reading words gives yes and no,
  // in the order that numbers the classes.
  std::string inside = t.substr(t.find('{') + 1, t.find('}') - t.find('{') - 1);
  for (char &ch : inside)
    if (ch == ',') ch = ' ';
  std::vector<std::string> names;
  std::istringstream in(inside);
  std::string w;
  while (in >> w) names.push_back(w);
  return names;
}

// The position of a table in tabs is its class number and must follow the order of the names in
// the classes file, since the test takes that position as the actual class of the rows.
struct labelled_set {
  std::string name;
  std::string schema, classes, tree;  // paths
  std::vector<std::string> tabs;      // one per class
};

// Writes the rows of `table_path` into one file per class in `dir`, by the
// class names of `labels_path` (one a line, in row order).
std::vector<std::string> split_by_labels(const std::string &table_path,
                                         const std::string &labels_path,
                                         const std::vector<std::string> &names,
                                         const std::string &dir) {
  std::vector<std::string> rows = lines_of(read_text_file(table_path));
  std::vector<std::string> labels = lines_of(read_text_file(labels_path));
  std::vector<std::string> text(names.size()), paths;
  // Row r belongs to label r. Pairing ends with the shorter file, and a row whose label equals
  // none of the names goes into no table.
  for (size_t r = 0; r < rows.size() && r < labels.size(); r++)
    for (size_t c = 0; c < names.size(); c++)
      if (labels[r] == names[c]) text[c] += rows[r] + "\n";
  // A class without rows still gets a file, an empty one, so that paths[c] stays the table of
  // names[c].
  for (size_t c = 0; c < names.size(); c++) {
    paths.push_back(dir + "/" + std::to_string(c) + ".tab");
    write_text_file(paths.back(), text[c]);
  }
  return paths;
}

// The figures worked out from (actual, predicted) pairs, the plain way.
struct plain_figures {
  // Indexed by actual class first, then predicted class, like the matrix in the JSON report.
  std::vector<std::vector<long long>> m;
  long long rows = 0, correct = 0;
  double accuracy = 0, kappa = 0;
  // Precision, recall and f1, one entry per class.
  std::vector<double> p, r, f;
  // The macro figures average over the classes that occur, each counting the same; the w_ figures
  // weight each class by its share of the actual rows.
  double macro_p = 0, macro_r = 0, macro_f = 0, w_p = 0, w_r = 0, w_f = 0;
};

// Works directly from the pairs and calls none of the evaluation code, so that a mistake there
// cannot hide in both sides of the comparison. Needs at least one pair, since the row count and
// the number of present classes are divisors, and class numbers from 0 to n - 1.
plain_figures work_out(const std::vector<std::pair<int, int>> &pairs, int n) {
  plain_figures pf;
  pf.m.assign((size_t)n, std::vector<long long>((size_t)n, 0));
  for (auto [a, p] : pairs) {
    pf.m[(size_t)a][(size_t)p]++;
    pf.rows++;
    if (a == p) pf.correct++;
  }
  double N = (double)pf.rows;
  pf.accuracy = (double)pf.correct / N;
  double pe = 0;
  int present = 0;
  for (int c = 0; c < n; c++) {
    double actual = 0, predicted = 0;
    for (int k = 0; k < n; k++) {
      actual += (double)pf.m[(size_t)c][(size_t)k];
      predicted += (double)pf.m[(size_t)k][(size_t)c];
    }
    // Sums to the agreement expected by chance. For the matrix {{2, 0}, {1, 1}} the terms are 2/4
    // * 3/4 and 2/4 * 1/4, together 0.5; with an accuracy of 0.75, kappa is 0.25 / 0.5 = 0.5.
    pe += (actual / N) * (predicted / N);
    double tp = (double)pf.m[(size_t)c][(size_t)c];
    // A class never predicted has no precision, and one without rows no recall. Both count as 0
    // here, which also keeps NaN out of the averages.
    double prec = predicted > 0 ? tp / predicted : 0;
    double rec = actual > 0 ? tp / actual : 0;
    double f1 = prec + rec > 0 ? 2 * prec * rec / (prec + rec) : 0;
    pf.p.push_back(prec);
    pf.r.push_back(rec);
    pf.f.push_back(f1);
    // A class that is neither present nor predicted would pull the macro average down with zeros.
    // One that is only predicted does count, as a class got wrong.
    if (actual > 0 || predicted > 0) {
      present++;
      pf.macro_p += prec;
      pf.macro_r += rec;
      pf.macro_f += f1;
    }
    // A class without actual rows has weight 0. The weighted recall comes out as the accuracy,
    // because rec * actual is the number of correct rows of the class.
    pf.w_p += prec * actual / N;
    pf.w_r += rec * actual / N;
    pf.w_f += f1 * actual / N;
  }
  pf.macro_p /= present;
  pf.macro_r /= present;
  pf.macro_f /= present;
  // Chance agreement reaches 1 when all rows are of one class and all are predicted as it. Kappa
  // would then be 0 / 0 and is set to 0.
  pf.kappa = pe < 1 ? (pf.accuracy - pe) / (1 - pe) : 0;
  return pf;
}

// The JSON is const, so operator[] cannot add a missing key: the keys used here have to be in the
// report. A failed ASSERT leaves this function only; the calling test goes on.
void expect_same(const plain_figures &pf, const json &j) {
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["rows"].get<long long>(), pf.rows);
  EXPECT_EQ(j["correct"].get<long long>(), pf.correct);
  EXPECT_NEAR(j["accuracy"].get<double>(), pf.accuracy, 1e-12);
  EXPECT_NEAR(j["kappa"].get<double>(), pf.kappa, 1e-12);
  // Checked before the loop, which indexes the JSON array by the class numbers of pf.
  ASSERT_EQ(j["classes"].size(), pf.p.size());
  for (size_t c = 0; c < pf.p.size(); c++) {
    const json &k = j["classes"][c];
    EXPECT_NEAR(k["precision"].get<double>(), pf.p[c], 1e-12) << "class " << c;
    EXPECT_NEAR(k["recall"].get<double>(), pf.r[c], 1e-12) << "class " << c;
    EXPECT_NEAR(k["f1"].get<double>(), pf.f[c], 1e-12) << "class " << c;
  }
  EXPECT_NEAR(j["macro_avg"]["precision"].get<double>(), pf.macro_p, 1e-12);
  EXPECT_NEAR(j["macro_avg"]["recall"].get<double>(), pf.macro_r, 1e-12);
  EXPECT_NEAR(j["macro_avg"]["f1"].get<double>(), pf.macro_f, 1e-12);
  EXPECT_NEAR(j["weighted_avg"]["precision"].get<double>(), pf.w_p, 1e-12);
  EXPECT_NEAR(j["weighted_avg"]["recall"].get<double>(), pf.w_r, 1e-12);
  EXPECT_NEAR(j["weighted_avg"]["f1"].get<double>(), pf.w_f, 1e-12);
  EXPECT_EQ(j["confusion"]["matrix"].get<std::vector<std::vector<long long>>>(), pf.m);
}

json parse_json(const std::string &text) {
  // With exceptions turned off, a text that does not parse gives a discarded value. The failure
  // then shows the text itself instead of ending the test with an exception.
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// eval's figures against the classic `class` report of the rows of every
// class table, concatenated in class order.
TEST(eval_command, agrees_with_the_class_report) {
  std::string dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  std::string main_exe = SPRIG_MAIN_EXE;
  int st = 0;

  std::vector<labelled_set> sets;
  sets.push_back({"bank", src("examples/bank/bank.schema"), src("examples/bank/bank.classes"),
                  src("examples/bank/bank.tree"),
                  {src("examples/bank/yes.tab"), src("examples/bank/no.tab")}});
  // iris: a tree learned from the training rows, judged on the test rows.
  std::string iris = src("examples/iris/");
  // The tables are given in the order of the classes file, as the learn command has no other sign
  // of which class a table holds.
  run_shell(main_exe + " learn 1 " + iris + "schema " + iris + "classes " + dir +
                "/iris.tree " + iris + "train/0-Iris_setosa.tab " + iris +
                "train/1-Iris_versicolor.tab " + iris + "train/2-Iris_virginica.tab",
            &st);
  ASSERT_EQ(st, 0);
  std::string iris_dir = dir + "/iris";
  // The directory must exist before split_by_labels, called among the arguments below, writes its
  // files into it.
  mkdir(iris_dir.c_str(), 0700);
  sets.push_back({"iris", iris + "schema", iris + "classes", dir + "/iris.tree",
                  split_by_labels(iris + "test.tab", iris + "test.labels",
                                  class_names(iris + "classes"), iris_dir)});
  // weather: a tree learned from three quarters of the days, judged on all.
  std::string w = src("examples/weather_numeric/");
  std::vector<std::string> wl = lines_of(read_text_file(w + "all/0-yes.tab"));
  std::vector<std::string> nl = lines_of(read_text_file(w + "all/1-no.tab"));
  std::string ytr, ntr;
  for (size_t i = 0; i < wl.size(); i++)
    if (i % 4) ytr += wl[i] + "\n";
  for (size_t i = 0; i < nl.size(); i++)
    if (i % 4) ntr += nl[i] + "\n";
  write_text_file(dir + "/wy.tab", ytr);
  write_text_file(dir + "/wn.tab", ntr);
  run_shell(main_exe + " learn 1 " + w + "schema " + w + "classes " + dir + "/weather.tree " +
                dir + "/wy.tab " + dir + "/wn.tab",
            &st);
  ASSERT_EQ(st, 0);
  sets.push_back({"weather", w + "schema", w + "classes", dir + "/weather.tree",
                  {w + "all/0-yes.tab", w + "all/1-no.tab"}});

  for (const labelled_set &s : sets) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> names = class_names(s.classes);
    ASSERT_EQ(names.size(), s.tabs.size());
    std::string all;
    std::vector<int> actual;
    for (size_t c = 0; c < s.tabs.size(); c++) {
      std::vector<std::string> rows = lines_of(read_text_file(s.tabs[c]));
      for (const std::string &r : rows) {
        // Blank lines hold no row. Counting them would shift the actual classes against the lines
        // of the report.
        if (r.find_first_not_of(" \t") == std::string::npos) continue;
        all += r + "\n";
        actual.push_back((int)c);
      }
    }
    write_text_file(dir + "/all.tab", all);
    std::string report = run_shell(
        main_exe + " class " + s.schema + " " + s.classes + " " + s.tree + " " + dir + "/all.tab",
        &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> lines = lines_of(report);
    // The report is two heading lines, then one line per row in input order. The exact count makes
    // sure that line r + 2 belongs to row r.
    ASSERT_EQ(lines.size(), actual.size() + 2);
    std::vector<std::pair<int, int>> pairs;
    for (size_t r = 0; r < actual.size(); r++) {
      std::istringstream in(lines[r + 2]);
      std::string word, last;
      while (in >> word) last = word;
      // The predicted class is the last word of the line. For a word that is no class name, find
      // gives names.size(), which the next check stops before work_out could use it as an index.
      int p = (int)(std::find(names.begin(), names.end(), last) - names.begin());
      ASSERT_LT(p, (int)names.size()) << lines[r + 2];
      pairs.push_back({actual[r], p});
    }
    plain_figures pf = work_out(pairs, (int)names.size());

    std::vector<std::string> args = {"eval", "--json", s.schema, s.classes, s.tree};
    for (const std::string &t : s.tabs) args.push_back(t);
    // The same tree and the same rows, but here as one table per class, so eval takes the actual
    // class from the position of the table.
    entry_result r = run_entry(cmd_eval, args);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same(pf, parse_json(r.out));
  }
  std::filesystem::remove_all(dir);
}

// A tree that does not read is reported once, after its file and line, as
// the front door reports its other inputs; also a table given where the tree
// belongs.
TEST(eval_command, broken_tree_gives_one_report_with_its_place) {
  std::string dir = scratch_dir();
  write_text_file(dir + "/bad.tree", "IF balance <= 500\n    CLASSIFIED yes\n");
  const std::string yes = src("examples/bank/yes.tab");
  struct {
    std::string tree, first_line;
  } cases[] = {
      {dir + "/bad.tree", dir + "/bad.tree:2: reading stopped here\n"},
      {yes, yes + ":1: reading stopped here\n"},
  };
  for (const auto &c : cases) {
    entry_result r = run_entry(cmd_eval, {"eval", src("examples/bank/bank.schema"),
                                          src("examples/bank/bank.classes"), c.tree, yes,
                                          src("examples/bank/no.tab")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared: the place must come first, ahead of the message looked for
    // below.
    EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line) << r.err;
    EXPECT_NE(r.err.find("error while reading tree: expecting IF or CLASSIFIED\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("reading decision tree"), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// cv against the folds learned one at a time, as the learn command learns.

struct class_tables {
  schema sch;
  class_sch *cl = nullptr;
  std::vector<table> tabs;
};

class_tables *read_set(const std::string &schema_path, const std::string &classes_path,
                       const std::vector<std::string> &tab_paths) {
  class_tables *ct = new class_tables;
  FILE *fp = fopen(schema_path.c_str(), "r");
  // The && keeps a file that did not open from reaching the reader and makes it a recorded failure
  // instead.
  EXPECT_TRUE(fp && read_schema(fp, &ct->sch));
  if (fp) fclose(fp);
  fp = fopen(classes_path.c_str(), "r");
  ct->cl = fp ? read_class_sch(fp) : nullptr;
  EXPECT_TRUE(ct->cl);
  if (fp) fclose(fp);
  // Sized once before the reading, so the tables do not move while they are filled through their
  // addresses.
  ct->tabs.resize(tab_paths.size());
  for (size_t c = 0; c < tab_paths.size(); c++) {
    fp = fopen(tab_paths[c].c_str(), "r");
    EXPECT_TRUE(fp && read_table(fp, &ct->tabs[c], &ct->sch));
    if (fp) fclose(fp);
  }
  return ct;
}

// The pooled confusion matrix of the folds `fold_of`, each learned from the
// other folds' rows with all_possible_decisions and learn_tree.
std::vector<std::vector<long long>> folds_by_hand(class_tables *ct,
                                                  const std::vector<std::vector<int>> &fold_of,
                                                  int k) {
  size_t n = ct->tabs.size();
  std::vector<std::vector<long long>> m(n, std::vector<long long>(n, 0));
  std::vector<attr_no> atts;
  for (int a = 0; a < ct->sch.size; a++) atts.push_back(a);
  for (int f = 0; f < k; f++) {
    std::vector<table> train(n);
    // Holds the training rows of all classes together. The candidate decisions are drawn from it,
    // so it must leave out the rows of fold f too; otherwise values of the judged rows could shape
    // the tree.
    table all;
    empty_table(&all, &ct->sch);
    for (size_t c = 0; c < n; c++) {
      empty_table(&train[c], &ct->sch);
      for (size_t r = 0; r < ct->tabs[c].tups.size(); r++)
        if (fold_of[c][r] != f) add_to_table(&train[c], ct->tabs[c].tups[r]);
      append_table(&all, &train[c]);
    }
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &all);
    decision_tree *dt = learn_tree(ct->cl, &ct->sch, train.data(), dl);
    // Judges just the rows held back from this tree. Each row has one fold, so over all k rounds
    // it is counted once and the matrix sums to the number of rows.
    for (size_t c = 0; c < n; c++)
      for (size_t r = 0; r < ct->tabs[c].tups.size(); r++)
        if (fold_of[c][r] == f) m[c][(size_t)classify_tuple(ct->tabs[c].tups[r], dt)]++;
  }
  return m;
}

TEST(cv_command, matches_folds_learned_one_by_one) {
  std::string w = src("examples/weather_numeric/");
  std::string iris = src("examples/iris/");
  struct cv_case {
    std::string schema, classes;
    std::vector<std::string> tabs;
    int k;
    uint64_t seed;
  };
  const cv_case cases[] = {
      {w + "schema", w + "classes", {w + "all/0-yes.tab", w + "all/1-no.tab"}, 14, 5},
      {w + "schema", w + "classes", {w + "all/0-yes.tab", w + "all/1-no.tab"}, 3, 7},
      {iris + "schema",
       iris + "classes",
       {iris + "train/0-Iris_setosa.tab", iris + "train/1-Iris_versicolor.tab",
        iris + "train/2-Iris_virginica.tab"},
       10,
       42},
      {iris + "schema",
       iris + "classes",
       {iris + "train/0-Iris_setosa.tab", iris + "train/1-Iris_versicolor.tab",
        iris + "train/2-Iris_virginica.tab"},
       100,
       1},
  };
  for (const cv_case &c : cases) {
    SCOPED_TRACE(c.schema + " k " + std::to_string(c.k));
    class_tables *ct = read_set(c.schema, c.classes, c.tabs);
    std::vector<int> sizes;
    for (const table &t : ct->tabs) sizes.push_back((int)t.tups.size());
    std::vector<std::vector<int>> fold_of;
    // The sizes go in the order of the tables on the command line, with the same k and seed. The
    // comparison rests on cv dealing its rows exactly as this call does.
    assign_folds(sizes, c.k, c.seed, &fold_of);
    std::vector<std::vector<long long>> want = folds_by_hand(ct, fold_of, c.k);

    std::vector<std::string> args = {"cv", "-k", std::to_string(c.k), "--seed",
                                     std::to_string(c.seed), "--json", c.schema, c.classes};
    for (const std::string &t : c.tabs) args.push_back(t);
    entry_result r = run_entry(cmd_cv, args);
    ASSERT_EQ(r.status, 0) << r.err;
    json j = parse_json(r.out);
    EXPECT_EQ(j["confusion"]["matrix"].get<std::vector<std::vector<long long>>>(), want);
    ASSERT_EQ(j["folds"].size(), (size_t)c.k);
    double mean = 0;
    long long rows = 0;
    for (const json &f : j["folds"]) {
      rows += f["rows"].get<long long>();
      // Each fold counts the same whatever its size, so this can differ from the pooled accuracy.
      // Fourteen rows in three folds fall 5, 5 and 4; with accuracies 1, 1 and 0 the mean is
      // 0.667, but the pooled figure is 10/14 = 0.714.
      mean += f["accuracy"].get<double>() / c.k;
    }
    EXPECT_EQ(rows, j["rows"].get<long long>());
    EXPECT_NEAR(j["fold_accuracy_mean"].get<double>(), mean, 1e-12);
    double ss = 0;
    for (const json &f : j["folds"]) ss += std::pow(f["accuracy"].get<double>() - mean, 2);
    // The sample standard deviation, with k - 1 as divisor, so k must be at least 2. For
    // accuracies 1, 0.5 and 0.75 the mean is 0.75, the squares sum to 0.125, and the result is
    // sqrt(0.0625) = 0.25.
    EXPECT_NEAR(j["fold_accuracy_sd"].get<double>(), std::sqrt(ss / (c.k - 1)), 1e-12);
  }
}

// With one row per fold the deal does not matter: every seed gives the same
// pooled figures.
TEST(cv_command, leave_one_out_does_not_depend_on_the_seed) {
  std::string w = src("examples/weather_numeric/");
  std::string first;
  for (const char *seed : {"1", "2", "977"}) {
    entry_result r = run_entry(cmd_cv, {"cv", "-k", "14", "--seed", seed, "--json",
                                        w + "schema", w + "classes", w + "all/0-yes.tab",
                                        w + "all/1-no.tab"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = parse_json(r.out);
    // Only the pooled matrix part is compared, as the list of folds may well come in another order
    // under another seed.
    std::string pooled = j["confusion"].dump();
    // The dumped text is never empty, so an empty string marks the first round, whose result the
    // later seeds must repeat.
    if (first.empty()) first = pooled;
    EXPECT_EQ(pooled, first) << "seed " << seed;
  }
}

}  // namespace
