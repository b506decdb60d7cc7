// The learner: the worked examples, its stop rules and leaves, the fast
// learner against the step-by-step one on many random problems, the learner
// options against the step-by-step learner that applies them, and memory
// that cannot be had.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "learn.h"
#include "learn_rows.h"
#include "learner_options.h"
#include "main.h"
#include "start.h"
#include "oracle/oracle.h"
#include "par_read.h"
#include "strcmpl.h"
#include "threads.h"

namespace {

// The team the learners and the candidate lists run on: the run's threads,
// their number and the grain set by the thread-count tests (on_threads);
// the same team in learner options.
task_team test_team = learner_team();
learn_options team_options = [] {
  learn_options o;
  o.team = test_team;
  return o;
}();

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
  return all_possible_decisions((int)atts.size(), atts.data(), all, ~0u, &test_team);
}

// Learns with both learners from the full candidate list; they must agree.
std::string learned(problem *p, decision_list dl) {
  std::string fast = tree_text(learn_tree(p->cl, p->sch, p->tabs.data(), dl, &test_team));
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
  decision_tree *dt = learn_tree(p->cl, p->sch, p->tabs.data(), dl, &test_team);
  EXPECT_EQ(tree_text(dt), tree_text(oracle_learn_tree(p->cl, p->sch, p->tabs.data(), dl)));
  EXPECT_EQ(depth_of(dt->tree), 3);
  EXPECT_GT(mixed_leaves_at(dt->tree, 0, 3), 0) << tree_text(dt);
  EXPECT_EQ(dt->sch, p->tabs[0].sch);
  EXPECT_EQ(dt->cl, p->cl);
}

TEST(learn, refuses_ten_classes) {
  std::vector<rows_t> rows(10, rows_t{{"1"}});
  problem *p = make({{"n", ET_num}}, rows);
  EXPECT_DEATH(learn_tree(p->cl, p->sch, p->tabs.data(), nullptr, &test_team), "nos_classes < 10");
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

// The differential tests run on 1, 2 and 7 threads whatever the machine; on
// more than one with tasks of a few rows and candidates, so that the rows
// and the candidate lists of even small problems are shared out.
class on_threads : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    set_nos_threads(GetParam());
    test_team = learner_team();
    if (GetParam() > 1) test_team.grain = {5, 3};
    team_options.team = test_team;
  }
  void TearDown() override {
    set_nos_threads(0);
    test_team = learner_team();
    team_options.team = test_team;
  }
};

class learn_threads : public on_threads {};
class learn_options_threads : public on_threads {};
INSTANTIATE_TEST_SUITE_P(threads, learn_threads, testing::Values(1, 2, 7));
INSTANTIATE_TEST_SUITE_P(threads, learn_options_threads, testing::Values(1, 2, 7));

}  // namespace

TEST_P(learn_threads, fast_matches_oracle_on_random_problems) {
  std::mt19937 rng(5);
  int decisions = 0;
  for (unsigned seed = 1; seed <= 600; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed);
    std::vector<attr_no> atts;
    for (int a = 0; a < rp->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all, ~0u, &test_team);
    decision_list odl = oracle_all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    ASSERT_EQ(dec_list_text(dl, rp->sch, rp->cl), dec_list_text(odl, rp->sch, rp->cl));
    if (seed % 4 == 0) dl = add_odd_candidates(dl, rp->sch, rng);

    decision_tree *fast = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl, &test_team);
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
TEST_P(learn_threads, fast_matches_oracle_on_large_problems) {
  std::mt19937 rng(7);
  for (unsigned seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, 2100 + (int)(rng() % 1000));
    std::vector<attr_no> atts;
    for (int a = 0; a < rp->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all, ~0u, &test_team);
    if (seed % 3 == 0) dl = add_odd_candidates(dl, rp->sch, rng);
    decision_tree *fast = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl, &test_team);
    decision_tree *slow = oracle_learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    ASSERT_EQ(tree_text(fast), tree_text(slow));
    expect_same_tree(fast->tree, slow->tree);
  }
}

TEST_P(learn_threads, string_attribute_of_more_texts_than_short_codes_hold) {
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
  decision_tree *dt = learn_tree(p->cl, p->sch, p->tabs.data(), candidates(p->sch, &p->all), &test_team);
  EXPECT_EQ(tree_text(dt), "IF s = small\n    CLASSIFIED c1\n    CLASSIFIED c0\n");
  // Without the pair test the text itself is chosen.
  decision_list singles = nullptr;
  for (decision_list d = candidates(p->sch, &p->all); d; d = d->next)
    if (d->dec.class_ != S_pair) singles = add_dec_list(singles, d->dec);
  dt = learn_tree(p->cl, p->sch, p->tabs.data(), singles, &test_team);
  EXPECT_EQ(tree_text(dt), "IF s = \"t5\"\n    CLASSIFIED c1\n    CLASSIFIED c0\n");
}

// Schemas of many attributes compare more pairs than the codes hold: those
// are counted apart, column by column, and must give the same trees.
TEST_P(learn_threads, fast_matches_oracle_with_many_pairs) {
  int apart = 0;
  for (unsigned seed = 1; seed <= 120; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, seed % 5 == 0 ? 300 + (int)seed : -1, 9, 20);
    int nn = 0, ns = 0;
    for (int a = 0; a < rp->sch->size; a++) (is_attr_num(a, rp->sch) ? nn : ns)++;
    apart += nn * (nn - 1) / 2 + ns * (ns - 1) / 2 > 32;
    decision_list dl = candidates(rp->sch, &rp->all);
    decision_tree *fast = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl, &test_team);
    decision_tree *slow = oracle_learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl);
    ASSERT_EQ(tree_text(fast), tree_text(slow));
    expect_same_tree(fast->tree, slow->tree);
  }
  EXPECT_GT(apart, 40);
}

// Rows handed over one at a time, their texts in buffers that are gone after
// the call, give the same rows and the same tree as the tables, the texts of
// string tests included (the table's texts are interned, and so are the
// kept ones).
TEST_P(learn_threads, rows_added_as_read_give_the_tables_tree) {
  for (unsigned seed = 1; seed <= 120; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, seed % 10 == 0 ? 3000 : -1, 9, 8);
    for (table &tab : rp->tabs)  // as a table file's texts are
      for (tuple t : tab.tups)
        for (int a = 0; a < rp->sch->size; a++)
          if (is_attr_str(a, rp->sch)) t[a].str = intern_text(t[a].str);
    learn_rows lr;
    begin_learn_rows(&lr, rp->sch, rp->cl->nos_classes);
    std::vector<tuple_elem> cells((size_t)rp->sch->size);
    std::vector<std::string> copies((size_t)rp->sch->size);
    for (int c = 0; c < rp->cl->nos_classes; c++) {
      for (tuple t : rp->tabs[(size_t)c].tups) {
        for (int a = 0; a < rp->sch->size; a++) {
          cells[(size_t)a] = t[a];
          if (is_attr_str(a, rp->sch)) {
            copies[(size_t)a] = t[a].str;
            cells[(size_t)a].str = copies[(size_t)a].c_str();
          }
        }
        add_learn_row(&lr, cells.data());
        for (std::string &s : copies) s.assign(s.size(), '#');  // gone
      }
      end_learn_class(&lr);
    }
    std::vector<attr_no> atts;
    for (int a = 0; a < rp->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all, ~0u, &test_team);
    decision_list dl_of = all_possible_decisions_of((int)atts.size(), atts.data(), &lr, &test_team);
    ASSERT_EQ(dec_list_text(dl_of, rp->sch, rp->cl), dec_list_text(dl, rp->sch, rp->cl));
    for (decision_list p = dl, q = dl_of; p && q; p = p->next, q = q->next) {
      if (p->dec.class_ == S_const) {
        ASSERT_EQ(p->dec.inf.s_c.val, q->dec.inf.s_c.val);
      }
    }
    decision_tree *from_tables = learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl, &test_team);
    decision_tree *from_rows = learn_tree_of(rp->cl, rp->sch, &lr, dl_of, &team_options);
    ASSERT_EQ(tree_text(from_rows), tree_text(from_tables));
    expect_same_tree(from_rows->tree, from_tables->tree);
  }
}

// Many rows and deep trees: every node's rows are shared out, and the tree
// on 2 and 7 threads is the one-thread tree. The classes follow a rule of
// several tests with some noise, so that deep nodes still split.
TEST_P(learn_threads, deep_trees_on_many_rows_are_the_one_thread_trees) {
  static std::vector<std::string> nums, texts;
  for (int v = 0; v < 1000; v++) nums.push_back(std::to_string(v - 300));
  for (int v = 0; v < 20; v++) texts.push_back("t" + std::to_string(v));
  for (unsigned seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<rows_t> rows(5);
    for (int r = 0; r < 6000; r++) {
      int x = (int)(rng() % 1000), y = (int)(rng() % 1000), t = (int)(rng() % 20);
      int c = (x < 400) + (y > 600 + x / 10) + (t % 3 == 0) + (x > 700 && t < 5);
      if (rng() % 10 == 0) c = (int)(rng() % 5);
      rows[(size_t)c].push_back({nums[(size_t)x].c_str(), nums[(size_t)y].c_str(), texts[(size_t)t].c_str(),
                                 texts[(size_t)(x % 20)].c_str()});
    }
    problem *p = make({{"x", ET_num}, {"y", ET_num}, {"s", ET_str}, {"u", ET_str}}, rows);
    decision_list dl = candidates(p->sch, &p->all);
    learn_options opt;
    opt.team = test_team;
    opt.max_depth = 8;
    std::string here = tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &opt));
    learn_options alone = opt;
    alone.team = task_team();  // the calling thread, the grain of a run
    std::string one = tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &alone));
    ASSERT_EQ(here, one);
    EXPECT_GT(std::count(one.begin(), one.end(), '\n'), 60);  // a deep tree
  }
}

namespace {

// A team that runs every task on the calling thread, last first, each told
// a slot that changes from task to task: the learner's steps must not
// depend on the order their tasks run in, nor on which slot took which.
bool scrambled_ran = false;
void run_scrambled(int threads, int nos_tasks, const std::function<void(int task, int slot)> &work) {
  scrambled_ran = true;
  for (int i = nos_tasks - 1; i >= 0; i--) work(i, (i * 7 + 3) % threads);
}

}  // namespace

// The candidates, the compact rows and the tree made on such a team of 5,
// its tasks of a few rows, are those made on the calling thread alone.
TEST(learn_team, tasks_in_any_order_and_slot_give_the_same_tree) {
  task_team scrambled;
  scrambled.size = 5;
  scrambled.run = run_scrambled;
  scrambled.grain = {5, 3};
  learn_options on_team;
  on_team.team = scrambled;
  on_team.max_depth = 5;
  learn_options alone;
  alone.max_depth = 5;
  for (unsigned seed = 1; seed <= 80; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, seed % 8 == 0 ? 2000 : -1, 12, seed % 2 ? 6 : 12);
    std::vector<attr_no> atts = all_attributes(rp->sch->size);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    ASSERT_EQ(dec_list_text(all_possible_decisions((int)atts.size(), atts.data(), &rp->all, ~0u, &scrambled),
                            rp->sch, rp->cl),
              dec_list_text(dl, rp->sch, rp->cl));
    learn_rows *lr = mk_learn_rows(rp->sch, rp->cl->nos_classes, rp->tabs.data(), &scrambled);
    ASSERT_EQ(dec_list_text(all_possible_decisions_of((int)atts.size(), atts.data(), lr, &scrambled), rp->sch,
                            rp->cl),
              dec_list_text(dl, rp->sch, rp->cl));
    const std::string one = tree_text(learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, &alone));
    ASSERT_EQ(tree_text(learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, &on_team)), one);
    ASSERT_EQ(tree_text(learn_tree_of(rp->cl, rp->sch, lr, dl, &on_team)), one);
    free_learn_rows(lr);
  }
  EXPECT_TRUE(scrambled_ran);
}

// ------------------------------------------------------------ learner options

TEST(learn_options, defaults_give_the_classic_tree) {
  std::mt19937 rng(3);
  for (unsigned seed = 1; seed <= 150; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, -1, 9, seed % 2 ? 6 : 12);
    decision_list dl = candidates(rp->sch, &rp->all);
    if (seed % 4 == 0) dl = add_odd_candidates(dl, rp->sch, rng);
    learn_options opt;
    opt.team = test_team;
    std::string classic = tree_text(learn_tree(rp->cl, rp->sch, rp->tabs.data(), dl, &test_team));
    ASSERT_EQ(tree_text(learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, &opt)), classic);
    ASSERT_EQ(tree_text(learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, nullptr)), classic);
  }
}

// Every option against the literal learner that applies it, on problems of
// up to 30 classes, deep trees and filtered lists.
TEST_P(learn_options_threads, match_the_oracle) {
  std::mt19937 rng(17);
  int deep = 0, held_back = 0, wide = 0;
  for (unsigned seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, seed % 6 == 0 ? 400 : -1, 30, seed % 3 ? 6 : 12);
    decision_list dl = candidates(rp->sch, &rp->all);
    if (seed % 5 == 0) dl = add_odd_candidates(dl, rp->sch, rng);
    learn_options opt;
    opt.team = test_team;
    opt.max_depth = 1 + (int)(rng() % LEARN_DEPTH_LIMIT);
    opt.min_leaf = rng() % 3 ? 0 : (int)(rng() % 12);
    opt.tests = rng() % 3 ? (unsigned)LT_all : 1 + rng() % LT_all;
    oracle_options oo;
    oo.max_depth = opt.max_depth;
    oo.min_leaf = opt.min_leaf;
    oo.tests = opt.tests;
    decision_tree *fast = learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, &opt);
    decision_tree *slow = oracle_learn_tree_with(rp->cl, rp->sch, rp->tabs.data(), dl, oo);
    ASSERT_EQ(tree_text(fast), tree_text(slow)) << "depth " << opt.max_depth << " min-leaf " << opt.min_leaf
                                                << " tests " << opt.tests;
    expect_same_tree(fast->tree, slow->tree);
    deep += depth_of(fast->tree) > LEARN_MAX_DEPTH;
    held_back += opt.min_leaf > 1 && fast->tree->nos_children > 0;
    wide += rp->cl->nos_classes > LEARN_MAX_CLASSES && fast->tree->nos_children > 0;
  }
  EXPECT_GT(deep, 10);
  EXPECT_GT(held_back, 10);
  EXPECT_GT(wide, 30);
}

TEST(learn_options, min_leaf_and_filter_by_hand) {
  // x = 9 alone separates the classes but leaves one row; x <= 5 leaves two
  // on each side.
  problem *p = make({{"x", ET_num}, {"s", ET_str}},
                    {{{"1", "a"}, {"2", "a"}, {"9", "b"}}, {{"6", "a"}, {"7", "b"}}});
  decision_list dl = candidates(p->sch, &p->all);
  learn_options opt;
  opt.team = test_team;
  EXPECT_EQ(tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &opt)).substr(0, 10), "IF x <= 5\n");
  opt.min_leaf = 2;
  std::string two = tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &opt));
  EXPECT_EQ(two.substr(0, 10), "IF x <= 5\n") << two;
  // Three rows a side: no test qualifies, the root is a leaf.
  opt.min_leaf = 3;
  EXPECT_EQ(tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &opt)), "CLASSIFIED c0  @ 60%\n");
  // Only string tests: s = "b" is the best of them.
  opt.min_leaf = 0;
  opt.tests = LT_string_equal;
  EXPECT_EQ(tree_text(learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &opt)).substr(0, 12), "IF s = \"b\"\n ");
}

TEST(learn_options, more_classes_than_the_classic_learner) {
  // Twelve classes, one value each: a tree of depth 4 separates them all.
  std::vector<rows_t> rows;
  static const char *v[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  for (const char *x : v) rows.push_back(times(2, {x}));
  problem *p = make({{"x", ET_num}}, rows);
  learn_options opt;
  opt.team = test_team;
  opt.max_depth = 4;
  decision_tree *dt = learn_tree_with(p->cl, p->sch, p->tabs.data(), candidates(p->sch, &p->all), &opt);
  for (int c = 0; c < 12; c++)
    for (tuple t : p->tabs[(size_t)c].tups) EXPECT_EQ(classify_tuple(t, dt), c);
  std::vector<rows_t> too_many((size_t)LEARN_WIDE_MAX_CLASSES + 1);
  problem *q = make({{"x", ET_num}}, too_many);
  learn_refusal why;
  EXPECT_EQ(learn_tree_with(q->cl, q->sch, q->tabs.data(), nullptr, &opt, &why), nullptr);
  EXPECT_EQ(why.why, learn_refusal::CLASSES);
  EXPECT_EXIT(end_refused(why), testing::ExitedWithCode(1), "too many classes \\(256\\), at most 255");
}

namespace {

// take_learn_option over a whole argument list: the options taken, the
// arguments left.
std::vector<std::string> take_all(std::vector<const char *> args, learn_options *opt) {
  std::vector<char *> argv;
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  std::vector<std::string> left;
  for (int i = 0; i < (int)argv.size();)
    if (!take_learn_option((int)argv.size(), argv.data(), &i, opt)) left.push_back(argv[(size_t)i++]);
  return left;
}

}  // namespace

TEST(learn_options, parsing) {
  learn_options opt;
  std::vector<std::string> left =
      take_all({"s", "--depth", "8", "c", "--min-leaf", "0", "--tests", "number-pair,threshold", "t"}, &opt);
  EXPECT_EQ(left, (std::vector<std::string>{"s", "c", "t"}));
  EXPECT_EQ(opt.max_depth, 8);
  EXPECT_EQ(opt.min_leaf, 0);
  EXPECT_EQ(opt.tests, (unsigned)(LT_number_pair | LT_threshold));
  take_all({"--tests", "threshold,number-equal,string-equal,number-pair,string-pair", "--depth", "1",
            "--min-leaf", "2147483647"},
           &opt);
  EXPECT_EQ(opt.tests, (unsigned)LT_all);
  EXPECT_EQ(opt.max_depth, 1);
  EXPECT_EQ(opt.min_leaf, 2147483647);
  EXPECT_EQ(take_all({"--depthx", "-", "--", "depth"}, &opt).size(), 4u);

  struct {
    std::vector<const char *> args;
    const char *message;
  } bad[] = {
      {{"--depth", "0"}, "--depth takes a number of levels from 1 to 8, not 0\n"},
      {{"--depth", "9"}, "--depth takes a number of levels from 1 to 8, not 9\n"},
      {{"--depth", "+3"}, "--depth takes a number of levels from 1 to 8, not \\+3\n"},
      {{"--depth", ""}, "--depth takes a number of levels from 1 to 8, not \n"},
      {{"--depth"}, "--depth needs a value\n"},
      {{"--min-leaf", "-1"}, "--min-leaf takes a number of rows from 0 to 2147483647, not -1\n"},
      {{"--min-leaf", "2147483648"}, "--min-leaf takes a number of rows from 0 to 2147483647, not 2147483648\n"},
      {{"--min-leaf"}, "--min-leaf needs a value\n"},
      {{"--tests", "threshold,"}, "--tests takes a comma list of threshold, number-equal, string-equal, "
                                  "number-pair and string-pair, not threshold,\n"},
      {{"--tests", "Threshold"}, "not Threshold\n"},
      {{"--tests", ""}, "string-pair, not \n"},
      {{"--tests", "pair"}, "not pair\n"},
  };
  for (auto &b : bad) {
    SCOPED_TRACE(b.message);
    EXPECT_EXIT(take_all(b.args, &opt), testing::ExitedWithCode(1), b.message);
  }
}

// ------------------------------------------------------------ memory

TEST(learn_memory, address_space_limit_ends_with_out_of_memory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  // Codes of 50 attributes for 40,000 rows, 4 MB in one block, more than
  // any block freed before; under a limit that leaves no more address space
  // than the process holds, the block cannot be had. The death test starts
  // the test binary afresh: a forked copy of this process would inherit the
  // allocation arenas that the learner's threads reserved in earlier tests,
  // whose unused room the limit does not take away.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum { ATTS = 50, ROWS = 40000 };
  static std::vector<std::string> texts;
  for (int v = 0; v < 100; v++) texts.push_back(std::to_string(v));
  atts_t atts;
  static std::vector<std::string> names;
  for (int a = 0; a < ATTS; a++) names.push_back("n" + std::to_string(a));
  for (int a = 0; a < ATTS; a++) atts.push_back({names[(size_t)a].c_str(), ET_num});
  std::vector<rows_t> rows(2);
  for (int r = 0; r < ROWS; r++) {
    std::vector<const char *> row;
    for (int a = 0; a < ATTS; a++) row.push_back(texts[(size_t)((r * 7 + a * 13 + r / 100) % 100)].c_str());
    rows[(size_t)(r % 3 == 0)].push_back(row);
  }
  problem *p = make(atts, rows);
  decision_list dl = nullptr;  // the single tests, in list order
  for (decision_list d = candidates(p->sch, &p->all); d; d = d->next)
    if (d->dec.class_ == N_const) dl = append_dec_list(dl, add_dec_list(nullptr, d->dec));
  EXPECT_EXIT(
      {
        std::set_new_handler([] { out_of_memory(); });
        long page = sysconf(_SC_PAGESIZE);
        unsigned long long pages = 0;
        FILE *fp = fopen("/proc/self/statm", "r");
        if (!fp || fscanf(fp, "%llu", &pages) != 1) exit(3);
        fclose(fp);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = pages * (unsigned long long)page;
        if (setrlimit(RLIMIT_AS, &lim) != 0) exit(3);
        learn_tree(p->cl, p->sch, p->tabs.data(), dl, &test_team);
        exit(0);
      },
      testing::ExitedWithCode(1), "^out of memory\n$");
#endif
}

// Under a limit on the address space, which a machine's cores' worth of
// thread heaps (64 MB of address space each) would overrun while a run holds
// a few megabytes, the threads of a learn share one heap, and the tree is
// that of an unlimited run.
TEST(learn_memory, many_threads_learn_under_an_address_space_limit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death tests run this test afresh up to each of them, in the same
  // working directory: the files go where every run finds them.
  const std::string dir = "learn_limit.d";
  mkdir(dir.c_str(), 0777);
  auto put = [&](const std::string &name, const std::string &text) {
    FILE *fp = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
  };
  put("s", "3\na number 6\nb number 6\nc string 4\n");
  put("c", "kind string 4 { x, y }\n");
  std::string t[2];
  for (int r = 0; r < 40000; r++)
    t[r % 2] += std::to_string(r * 7 % 1000) + " " + std::to_string(r % 333 - 100) + " w" +
                std::to_string((r / 2) % 17) + "\n";
  put("t0", t[0]);
  put("t1", t[1]);
  auto learn_to = [&](const std::string &tree) {
    std::vector<std::string> args = {"learn", "1", dir + "/s", dir + "/c", dir + "/" + tree, dir + "/t0", dir + "/t1"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return cmd_learn((int)args.size(), argv.data());
  };
  EXPECT_EXIT(
      {
        start_run();
        set_nos_threads(16);
        par_set_config(par_config{4096, 0, 0});
        exit(learn_to("free.tree"));
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)512 << 20;
        if (setrlimit(RLIMIT_AS, &lim) != 0) exit(3);
        start_run();
        set_nos_threads(16);
        par_set_config(par_config{4096, 0, 0});
        int status = learn_to("limited.tree");
        // The heaps the C library made, as it lists them.
        char *info = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&info, &len);
        if (!mem || malloc_info(0, mem) != 0) exit(3);
        fclose(mem);
        int heaps = 0;
        for (const char *q = info; (q = strstr(q, "<heap nr=")); q++) heaps++;
        exit(heaps == 1 ? status : 4);
      },
      testing::ExitedWithCode(0), "");
  auto slurp = [&](const std::string &name) {
    std::string out;
    FILE *fp = fopen((dir + "/" + name).c_str(), "r");
    if (!fp) return std::string("<missing>");
    for (int c; (c = fgetc(fp)) != EOF;) out += (char)c;
    fclose(fp);
    return out;
  };
  EXPECT_NE(slurp("free.tree"), "<missing>");
  EXPECT_EQ(slurp("limited.tree"), slurp("free.tree"));
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
#endif
}
