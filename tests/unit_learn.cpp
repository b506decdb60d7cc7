// The learner: the worked examples, its stop rules and leaves, and the fast
// learner against the step-by-step one on many random problems.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "learn.h"
#include "oracle/oracle.h"
#include "strcmpl.h"

namespace {

typedef std::vector<std::pair<const char *, elem_type>> atts_t;
typedef std::vector<std::vector<const char *>> rows_t;

struct problem {
  schema *sch;
  class_sch *cl;
  std::vector<table> tabs;
  table all;
};

problem *make(const atts_t &atts, const std::vector<rows_t> &per_class) {
  problem *p = new problem;
  p->sch = fixture_schema(atts);
  p->cl = fixture_classes((int)per_class.size());
  p->tabs.resize(per_class.size());
  empty_table(&p->all, p->sch);
  for (size_t c = 0; c < per_class.size(); c++) {
    empty_table(&p->tabs[c], p->sch);
    fixture_rows(&p->tabs[c], per_class[c]);
    append_table(&p->all, &p->tabs[c]);
  }
  return p;
}

decision_list candidates(schema *sch, table *all) {
  std::vector<attr_no> atts;
  for (int a = 0; a < sch->size; a++) atts.push_back(a);
  return all_possible_decisions((int)atts.size(), atts.data(), all);
}

// Learns with both learners from the full candidate list; they must agree.
std::string learned(problem *p, decision_list dl) {
  std::string fast = tree_text(learn_tree(p->cl, p->sch, p->tabs.data(), dl));
  std::string slow = tree_text(oracle_learn_tree(p->cl, p->sch, p->tabs.data(), dl));
  EXPECT_EQ(fast, slow);
  return fast;
}

std::string learned(problem *p) { return learned(p, candidates(p->sch, &p->all)); }

// `n` copies of one row.
rows_t times(int n, std::vector<const char *> row) { return rows_t((size_t)n, row); }

rows_t operator+(rows_t a, const rows_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int depth_of(const tree_node *tn) {
  if (tn->nos_children == 0) return 0;
  return 1 + std::max(depth_of(tn->children[0]), depth_of(tn->children[1]));
}

}  // namespace

TEST(learn, worked_examples) {
  struct {
    const char *what;
    atts_t atts;
    std::vector<rows_t> rows;
    const char *want;
  } cases[] = {
      // colour = red and height < 10 both separate the classes; colour comes
      // first in the list and wins the tie.
      {"height and colour", {{"height", ET_num}, {"colour", ET_str}},
       {{{"3", "red"}, {"3", "red"}, {"7", "red"}}, {{"10", "blue"}, {"12", "green"}}},
       "IF colour = \"red\"\n    CLASSIFIED c0\n    CLASSIFIED c1\n"},
      {"nothing to split on", {{"height", ET_num}, {"colour", ET_str}},
       {{{"1", "red"}, {"1", "red"}}, {{"1", "red"}}},
       "CLASSIFIED c0  @ 66%\n"},
      {"2, 3 and 3 rows", {{"n", ET_num}},
       {times(2, {"1"}), times(3, {"1"}), times(3, {"1"})},
       "CLASSIFIED c1  @ 37%\n"},
      {"all tables empty", {{"n", ET_num}}, {{}, {}, {}}, "CLASSIFIED c0  @ 0%\n"},
      {"one class only", {{"n", ET_num}}, {{}, {{"1"}, {"2"}}, {}}, "CLASSIFIED c1\n"},
      {"equal classes, one value", {{"n", ET_num}}, {times(2, {"4"}), times(2, {"4"})},
       "CLASSIFIED c0  @ 50%\n"},
      // Gains 0.1887 (n <= 2) and 0.3113 (n < 3 keeps class 0 pure): the
      // larger wins although it comes later in the list.
      {"larger gain wins", {{"n", ET_num}, {"m", ET_num}},
       {times(4, {"1", "5"}), times(3, {"3", "9"}) + times(1, {"1", "5"})},
       nullptr},
      // Gain 1.0119e-05 splits; 9.969e-06 does not.
      {"gain just above 0.00001", {{"x", ET_num}},
       {times(133, {"0"}) + times(134, {"1"}), times(134, {"0"}) + times(133, {"1"})},
       "IF x = 1\n    CLASSIFIED c0  @ 50%\n    CLASSIFIED c1  @ 50%\n"},
      {"gain just below 0.00001", {{"x", ET_num}},
       {times(134, {"0"}) + times(135, {"1"}), times(135, {"0"}) + times(134, {"1"})},
       "CLASSIFIED c0  @ 50%\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    problem *p = make(c.atts, c.rows);
    std::string got = learned(p);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(learn, gains_pick_the_expected_split) {
  // Class 0: four rows; class 1: four rows. Candidate a separates 3:1 / 1:3
  // (0.1887 bits), candidate b separates 4:0 / 2:2 (0.3113 bits). Both are
  // single thresholds on their own attribute; b is listed first (later
  // attribute) in one problem, last in the other, and wins both times.
  for (bool b_first : {true, false}) {
    SCOPED_TRACE(b_first);
    atts_t atts = b_first ? atts_t{{"a", ET_num}, {"b", ET_num}} : atts_t{{"b", ET_num}, {"a", ET_num}};
    rows_t c0 = {{"1", "1"}, {"1", "1"}, {"1", "1"}, {"2", "1"}};
    rows_t c1 = {{"1", "2"}, {"2", "2"}, {"2", "1"}, {"2", "1"}};
    if (!b_first)
      for (rows_t *rs : {&c0, &c1})
        for (auto &r : *rs) std::swap(r[0], r[1]);
    problem *p = make(atts, {c0, c1});
    std::string got = learned(p);
    EXPECT_EQ(got.substr(0, 12), "IF b = 2\n   ") << got;
  }
}

TEST(learn, empty_candidate_list_gives_majority_leaf) {
  problem *p = make({{"n", ET_num}}, {{{"1"}}, {{"2"}, {"3"}}});
  EXPECT_EQ(learned(p, nullptr), "CLASSIFIED c1  @ 66%\n");
}

// Leaves three tests down that still hold several classes.
static int mixed_leaves_at(const tree_node *tn, int depth, int want_depth) {
  if (tn->nos_children == 0) return depth == want_depth && tn->dec.inf.c_c.cf < 100;
  return mixed_leaves_at(tn->children[0], depth + 1, want_depth) +
         mixed_leaves_at(tn->children[1], depth + 1, want_depth);
}

TEST(learn, depth_limit_makes_mixed_leaves) {
  // Classes alternate along x, so every split leaves both classes on each side.
  rows_t c0, c1;
  static const char *v[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
  for (int x = 0; x < 16; x++) (x % 3 == 0 ? c0 : c1).push_back({v[x]});
  problem *p = make({{"x", ET_num}}, {c0, c1});
  decision_list dl = candidates(p->sch, &p->all);
  decision_tree *dt = learn_tree(p->cl, p->sch, p->tabs.data(), dl);
  EXPECT_EQ(tree_text(dt), tree_text(oracle_learn_tree(p->cl, p->sch, p->tabs.data(), dl)));
  EXPECT_EQ(depth_of(dt->tree), 3);
  EXPECT_GT(mixed_leaves_at(dt->tree, 0, 3), 0) << tree_text(dt);
  EXPECT_EQ(dt->sch, p->tabs[0].sch);
  EXPECT_EQ(dt->cl, p->cl);
}

TEST(learn, refuses_ten_classes) {
  std::vector<rows_t> rows(10, rows_t{{"1"}});
  problem *p = make({{"n", ET_num}}, rows);
  EXPECT_DEATH(learn_tree(p->cl, p->sch, p->tabs.data(), nullptr), "nos_classes < 10");
}

namespace {

// Odd candidates no generator makes: thresholds outside the window, texts
// absent from the table, operators the kinds do not use, leaves and sets.
decision_list add_odd_candidates(decision_list dl, const schema *sch, std::mt19937 &rng) {
  int n = (int)(rng() % 6);
  static const int vals[] = {-2147483647 - 1, -40000, -32768, -32767, -32766, 0, 3, 32766, 32767, 40000};
  for (int i = 0; i < n; i++) {
    decision d{};
    d.attr = (attr_no)(rng() % (unsigned)sch->size);
    bool num = is_attr_num(d.attr, sch);
    switch (rng() % 5) {
      case 0:
        if (!num) continue;
        d.class_ = N_const;
        d.op = (dec_op)(rng() % 5);
        d.inf.n_c.val = vals[rng() % (sizeof vals / sizeof *vals)];
        break;
      case 1:
        if (num) continue;
        d.class_ = S_const;
        d.op = (dec_op)(rng() % 5);
        d.inf.s_c.val = rng() % 2 ? "absent" : "s1";
        break;
      case 2: {
        attr_no b = (attr_no)(rng() % (unsigned)sch->size);
        if (is_attr_num(b, sch) != num) continue;
        d.class_ = num ? N_pair : S_pair;
        d.op = (dec_op)(rng() % 5);
        d.inf.pair.att2 = b;  // possibly the same attribute
        break;
      }
      case 3:
        d.class_ = C_leaf;
        break;
      default:
        d.class_ = S_set;
        d.op = OP_in;
        break;
    }
    // Somewhere in the list, not only at its head.
    decision_list *at = &dl;
    for (unsigned k = rng() % 8; k && *at; k--) at = &(*at)->next;
    *at = add_dec_list(*at, d);
  }
  return dl;
}

void expect_same_tree(const tree_node *a, const tree_node *b) {
  ASSERT_EQ(a->nos_children, b->nos_children);
  ASSERT_EQ(a->dec.class_, b->dec.class_);
  ASSERT_EQ(a->dec.op, b->dec.op);
  if (a->dec.class_ == C_leaf) {
    ASSERT_EQ(a->dec.inf.c_c.choice, b->dec.inf.c_c.choice);
    ASSERT_EQ(a->dec.inf.c_c.cf, b->dec.inf.c_c.cf);
    ASSERT_EQ(a->children, nullptr);
    return;
  }
  ASSERT_EQ(a->dec.attr, b->dec.attr);
  if (a->dec.class_ == S_const) {
    ASSERT_EQ(a->dec.inf.s_c.val, b->dec.inf.s_c.val);  // shared text
  }
  for (int j = 0; j < a->nos_children; j++) expect_same_tree(a->children[j], b->children[j]);
}

}  // namespace

TEST(learn, fast_matches_oracle_on_random_problems) {
  std::mt19937 rng(5);
  int decisions = 0;
  for (unsigned seed = 1; seed <= 600; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed);
    std::vector<attr_no> atts;
    for (int a = 0; a < rp->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    decision_list odl = oracle_all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    ASSERT_EQ(dec_list_text(dl, rp->sch, rp->cl), dec_list_text(odl, rp->sch, rp->cl));
    if (seed % 4 == 0) dl = add_odd_candidates(dl, rp->sch, rng);

    decision_tree *fast = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    decision_tree *slow = oracle_learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    ASSERT_EQ(tree_text(fast), tree_text(slow));
    expect_same_tree(fast->tree, slow->tree);
    decisions += fast->tree->nos_children > 0;

    // Both trees send every row to the same class.
    for (tuple t : rp->all.tups) ASSERT_EQ(classify_tuple(t, fast), classify_tuple(t, slow));
  }
  EXPECT_GT(decisions, 100);  // the problems are not all trivial
}

// Classes of thousands of rows: the scoring then bounds the larger counts'
// terms from a coarse grid before it scores a candidate exactly, and the
// copied and shifted columns make ties and near ties.
TEST(learn, fast_matches_oracle_on_large_problems) {
  std::mt19937 rng(7);
  for (unsigned seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, 2100 + (int)(rng() % 1000));
    std::vector<attr_no> atts;
    for (int a = 0; a < rp->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    if (seed % 3 == 0) dl = add_odd_candidates(dl, rp->sch, rng);
    decision_tree *fast = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    decision_tree *slow = oracle_learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    ASSERT_EQ(tree_text(fast), tree_text(slow));
    expect_same_tree(fast->tree, slow->tree);
  }
}

TEST(learn, string_attribute_of_more_texts_than_short_codes_hold) {
  // 70,000 distinct texts need codes wider than 16 bits; one text marks the
  // only row of class 1. That row is also the only one whose two texts are
  // equal, and the pair test, listed before the single ones, wins the tie.
  enum { N = 70000 };
  std::vector<std::string> texts;
  texts.reserve(N);
  for (int i = 0; i < N; i++) texts.push_back("t" + std::to_string(i));
  static const char *small[] = {"a", "b", "t5"};
  rows_t c0, c1;
  for (int i = 0; i < N; i++)
    (i == 5 ? c1 : c0).push_back({texts[(size_t)i].c_str(), small[i % 3], i % 2 ? "1" : "2"});
  problem *p = make({{"s", ET_str}, {"small", ET_str}, {"n", ET_num}}, {c0, c1});
  decision_tree *dt = learn_tree(p->cl, p->sch, p->tabs.data(), candidates(p->sch, &p->all));
  EXPECT_EQ(tree_text(dt), "IF s = small\n    CLASSIFIED c1\n    CLASSIFIED c0\n");
  // Without the pair test the text itself is chosen.
  decision_list singles = nullptr;
  for (decision_list d = candidates(p->sch, &p->all); d; d = d->next)
    if (d->dec.class_ != S_pair) singles = add_dec_list(singles, d->dec);
  dt = learn_tree(p->cl, p->sch, p->tabs.data(), singles);
  EXPECT_EQ(tree_text(dt), "IF s = \"t5\"\n    CLASSIFIED c1\n    CLASSIFIED c0\n");
}
