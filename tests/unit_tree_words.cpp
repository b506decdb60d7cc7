// A tree in the CSV's words: where each test says missing values go, and
// the attributes' shares of the information gained, checked against a
// count made here row by row with the tests written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db.h"
#include "dt_io.h"
#include "oracle/oracle.h"
#include "tree_words.h"

namespace {

struct fixture {
  schema *sch = fixture_schema({{"x", ET_num}, {"s", ET_str}, {"y", ET_num}});
  class_sch *cl = fixture_classes(3);
  decision_tree dt{};
  display_names dn;

  explicit fixture(const std::string &tree) {
    FILE *fp = fmemopen(const_cast<char *>(tree.data()), tree.size(), "r");
    EXPECT_TRUE(fp && read_decision_tree_quietly(fp, &dt, sch, cl)) << tree;
    if (fp) fclose(fp);
    plain_display_names(&dn, sch, cl);
  }
};

TEST(tree_words, missing_values_said_where_they_go) {
  struct wording_case {
    const char *test;        // the tree file's test
    const char *yes, *no;    // shown_condition of child 0 and 1
    const char *once;        // shown_test
  };
  const wording_case cases[] = {
      {"x <= 5", "x <= 5 or missing", "x > 5", "x <= 5"},
      {"x < 5", "x < 5 or missing", "x >= 5", "x < 5"},
      {"x < -32768", "x < -32768", "x >= -32768 or missing", "x < -32768"},
      {"x <= -32768", "x <= -32768 or missing", "x > -32768", "x <= -32768"},
      {"x = 5", "x = 5", "x != 5", "x = 5"},
      {"x = -32768", "x is missing", "x is not missing", "x is missing"},
      {"s = \"?\"", "s is missing", "s is not missing", "s is missing"},
      {"s = \"red\"", "s = \"red\"", "s != \"red\"", "s = \"red\""},
      {"x < y", "x < y", "x >= y", "x < y"},
  };
  for (const wording_case &c : cases) {
    fixture f(std::string("IF ") + c.test + "\n    CLASSIFIED c0\n    CLASSIFIED c1\n");
    const decision &dec = f.dt.tree->dec;
    EXPECT_EQ(shown_condition(&f.dn, dec, 0), c.yes) << c.test;
    EXPECT_EQ(shown_condition(&f.dn, dec, 1), c.no) << c.test;
    EXPECT_EQ(shown_test(&f.dn, dec), c.once) << c.test;
    // The branch said to take missing values is the one a missing value takes.
    std::vector<tuple_elem> row(3);
    row[0].num = NULL_NUM;
    row[1].str = null_str;
    row[2].num = 7;
    int m = missing_child(dec);
    if (m >= 0) {
      EXPECT_EQ(satisfies(dec, row.data(), f.sch), m) << c.test;
    }
  }
}

double bits(const std::vector<long long> &counts) {
  long long n = 0;
  for (long long v : counts) n += v;
  double h = 0;
  for (long long v : counts)
    if (v > 0) h -= (double)v / (double)n * std::log2((double)v / (double)n);
  return (double)n * h;
}

TEST(tree_words, importance_against_a_count_by_hand) {
  fixture f(
      "IF x <= 5\n"
      "    IF s = \"?\"\n"
      "        CLASSIFIED c0\n"
      "        CLASSIFIED c1\n"
      "    IF x < y\n"
      "        CLASSIFIED c2\n"
      "        CLASSIFIED c0\n");
  // Rows of three classes; x and s sometimes missing.
  std::vector<table> tabs(3);
  const char *strs[] = {"?", "red", "blue"};
  for (int c = 0; c < 3; c++) {
    empty_table(&tabs[(size_t)c], f.sch);
    std::vector<std::vector<std::string>> texts;
    for (int r = 0; r < 9 + 4 * c; r++) {
      int k = r * 7 + c * 5;
      texts.push_back({k % 6 == 0 ? "?" : std::to_string(k % 11), strs[(k + c) % 3],
                       std::to_string(k % 13)});
    }
    std::vector<std::vector<const char *>> rows;
    for (const auto &t : texts) rows.push_back({t[0].c_str(), t[1].c_str(), t[2].c_str()});
    fixture_rows(&tabs[(size_t)c], rows);
  }
  // Each test's rows, written out: a missing x is below every value.
  auto x = [](tuple t) { return t[0].num; };
  std::function<bool(tuple)> at_root = [](tuple) { return true; };
  std::function<bool(tuple)> at_s = [&](tuple t) { return x(t) <= 5; };
  std::function<bool(tuple)> at_pair = [&](tuple t) { return !(x(t) <= 5); };
  struct node_by_hand {
    std::function<bool(tuple)> reach, yes;
    std::vector<int> attrs;  // the attributes the test names
  };
  const node_by_hand nodes[] = {
      {at_root, [&](tuple t) { return x(t) <= 5; }, {0}},
      {at_s, [](tuple t) { return std::string(t[1].str) == "?"; }, {1}},
      {at_pair, [&](tuple t) { return x(t) < t[2].num; }, {0, 2}},
  };
  std::map<int, double> gain;
  double total = 0;
  for (const node_by_hand &n : nodes) {
    std::vector<long long> all(3, 0), yes(3, 0), no(3, 0);
    for (int c = 0; c < 3; c++)
      for (tuple t : tabs[(size_t)c].tups) {
        if (!n.reach(t)) continue;
        all[(size_t)c]++;
        (n.yes(t) ? yes : no)[(size_t)c]++;
      }
    double g = bits(all) - bits(yes) - bits(no);
    for (int a : n.attrs) gain[a] += g / (double)n.attrs.size();
    total += g;
  }
  node_class_rows rows;
  count_node_rows(&f.dt, tabs.data(), &rows);
  EXPECT_EQ(rows.at(f.dt.tree), (std::vector<long long>{9, 13, 17}));
  std::vector<attr_share> shares = attribute_importance(&f.dt, rows);
  ASSERT_EQ(shares.size(), 3u);
  double sum = 0;
  for (size_t i = 0; i < shares.size(); i++) {
    SCOPED_TRACE(shares[i].attr);
    // The entropy here and the learner's differ in the last digits of ln 2.
    EXPECT_NEAR(shares[i].share, gain[shares[i].attr] / total, 1e-7);
    EXPECT_GT(shares[i].share, 0.01);
    if (i > 0) {
      EXPECT_GE(shares[i - 1].share, shares[i].share);
    }
    sum += shares[i].share;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);

  // A single leaf, or rows of one class, gain nothing.
  fixture leaf("CLASSIFIED c1\n");
  count_node_rows(&leaf.dt, tabs.data(), &rows);
  EXPECT_TRUE(attribute_importance(&leaf.dt, rows).empty());
}

}  // namespace
