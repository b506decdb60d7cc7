// Candidate decisions: members and order of the list, thresholds, and the
// fast generator against the step-by-step one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "db.h"
#include "dl.h"
#include "learn_rows.h"
#include "oracle/oracle.h"
#include "strcmpl.h"
#include "start.h"
#include "threads.h"

namespace {

// Checks which candidate decisions the generator makes for a table, in what order and with which
// thresholds. Fixed cases build a small schema and table, generate the list and compare its
// printed text, so members and order are tested together. Random cases walk two lists side by
// side: the table's list against a reference generator, and the list from compact learner rows
// against the table's. The closing cases pass a memory limit to the generator and the learner and
// examine the refusal returned with a null result.
typedef std::vector<std::pair<const char *, elem_type>> atts_t;
typedef std::vector<std::vector<const char *>> rows_t;

struct fixture {
  schema *sch;
  class_sch *cl;
  table tab;
};

// The table must be set up for the schema before rows go in. Empty rows are allowed and leave a
// table with attributes only, which still yields pair candidates.
fixture *make(const atts_t &atts, const rows_t &rows) {
  fixture *f = new fixture;
  f->sch = fixture_schema(atts);
  f->cl = fixture_classes(2);
  empty_table(&f->tab, f->sch);
  fixture_rows(&f->tab, rows);
  return f;
}

std::vector<attr_no> all_atts(const schema *sch) {
  std::vector<attr_no> v;
  for (int a = 0; a < sch->size; a++) v.push_back(a);
  return v;
}

// The order of atts matters as well as its members, since the groups of the list follow it. A list
// without candidates prints as the empty string.
std::string list_of(fixture *f, const std::vector<attr_no> &atts) {
  decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &f->tab);
  return dec_list_text(dl, f->sch, f->cl);
}

// class_ tells which member of inf holds the operand, so it is compared before inf is read. String
// constants are compared by pointer, which works only when both lists were made from the same
// cells. An unlisted class_ counts as different, so it fails a test instead of passing unnoticed.
bool same_decision(const decision &a, const decision &b) {
  if (a.class_ != b.class_ || a.op != b.op || a.attr != b.attr) return false;
  switch (a.class_) {
    case N_const: return a.inf.n_c.val == b.inf.n_c.val;
    case S_const: return a.inf.s_c.val == b.inf.s_c.val;  // the very cell text
    case N_pair:
    case S_pair: return a.inf.pair.att2 == b.inf.pair.att2;
    default: return false;
  }
}

}  // namespace

TEST(dl, list_operations) {
  decision d{};
  d.class_ = N_const;
  d.op = OP_le;
  decision_list a = nullptr, b = nullptr;
  for (int v : {1, 2}) {
    d.inf.n_c.val = v;
    a = add_dec_list(a, d);  // a: 2 1
  }
  for (int v : {3, 4}) {
    d.inf.n_c.val = v;
    b = add_dec_list(b, d);  // b: 4 3
  }
  // With one side empty the result is the other list itself, the same pointer.
  EXPECT_EQ(append_dec_list(nullptr, b), b);
  EXPECT_EQ(append_dec_list(b, nullptr), b);
  decision_list ab = append_dec_list(a, b);
  std::vector<int> got;
  for (decision_list p = ab; p; p = p->next) got.push_back(p->dec.inf.n_c.val);
  EXPECT_EQ(got, (std::vector<int>{2, 1, 4, 3}));
  // The joined list is freed once, with no separate free for a or b. Freeing a null list must be
  // harmless.
  free_dec_list(ab);
  free_dec_list(nullptr);
}

// Groups come out in reverse: the pair first, then weight, colour and height. Height holds 3, 7
// and 10: between 3 and 7 the threshold is 5, giving <= 5, while between 7 and 10 it is 10 itself,
// giving = 10 and < 10. The missing height adds no threshold, but a missing colour is a value of
// its own. The colours appear in reverse of the order in which they were first met.
TEST(dl, worked_example_of_fourteen) {
  fixture *f = make({{"height", ET_num}, {"colour", ET_str}, {"weight", ET_num}},
                    {{"3", "red", "0"}, {"7", "blue", "1"}, {"3", "red", "1"},
                     {"?", "green", "5"}, {"10", "?", "5"}});
  EXPECT_EQ(list_of(f, all_atts(f->sch)),
            "IF height = weight\n"
            "IF height < weight\n"
            "IF height <= weight\n"
            "IF weight = 5\n"
            "IF weight < 5\n"
            "IF weight = 1\n"
            "IF weight < 1\n"
            "IF colour = \"?\"\n"
            "IF colour = \"green\"\n"
            "IF colour = \"blue\"\n"
            "IF colour = \"red\"\n"
            "IF height = 10\n"
            "IF height < 10\n"
            "IF height <= 5\n");
}

// The threshold t may be either end of the range. When t equals hi, as 5 does for 0 and 5, the
// candidates are = t and < t, because <= t would hold for both values. Otherwise <= t separates
// them, even when t equals lo: for -10 and -5 it is -10, and n <= -10 holds for the lower value
// only.
TEST(dl, nice_number_table) {
  struct {
    int lo, hi, t;
    const char *cands;  // the threshold group for a column holding lo and hi
  } cases[] = {
      {3, 7, 5, "IF n <= 5\n"},           {1, 3, 2, "IF n <= 2\n"},
      {0, 3, 2, "IF n <= 2\n"},           {12, 35, 20, "IF n <= 20\n"},
      {3, 17, 10, "IF n <= 10\n"},        {19, 21, 20, "IF n <= 20\n"},
      {45, 60, 50, "IF n <= 50\n"},       {50, 99, 90, "IF n <= 90\n"},
      {123, 129, 125, "IF n <= 125\n"},   {100, 250, 200, "IF n <= 200\n"},
      {999, 1001, 1000, "IF n <= 1000\n"},
      {0, 1, 1, "IF n = 1\nIF n < 1\n"},  {0, 5, 5, "IF n = 5\nIF n < 5\n"},
      {2, 3, 3, "IF n = 3\nIF n < 3\n"},  {5, 9, 9, "IF n = 9\nIF n < 9\n"},
      {10, 20, 20, "IF n = 20\nIF n < 20\n"},
      {99, 100, 100, "IF n = 100\nIF n < 100\n"},
      {150, 160, 160, "IF n = 160\nIF n < 160\n"},
      {-7, -3, -5, "IF n <= -5\n"},       {-3, 0, -2, "IF n <= -2\n"},
      {-10, -5, -10, "IF n <= -10\n"},    {-1, 0, -1, "IF n <= -1\n"},
      {-5, 3, 0, "IF n <= 0\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ", " + std::to_string(c.hi));
    EXPECT_EQ(nice_number_inbetween(c.lo, c.hi), c.t);
    EXPECT_EQ(oracle_nice_number_inbetween(c.lo, c.hi), c.t);
    std::string lo = std::to_string(c.lo), hi = std::to_string(c.hi);
    // Row order does not matter; the larger value first here.
    fixture *f = make({{"n", ET_num}}, {{hi.c_str()}, {lo.c_str()}, {hi.c_str()}});
    EXPECT_EQ(list_of(f, {0}), c.cands);
  }
}

TEST(dl, nice_number_matches_text_walk) {
  // Every pair around zero and the small numbers, then a wide random sample of
  // the threshold window, with digit-count boundaries made likely.
  for (int lo = -300; lo <= 300; lo++)
    for (int hi = lo + 1; hi <= 300; hi++)
      ASSERT_EQ(nice_number_inbetween(lo, hi), oracle_nice_number_inbetween(lo, hi)) << lo << " " << hi;
  // The fixed seed makes a failing pair come back on the next run.
  std::mt19937 rng(7);
  static const int marks[] = {9, 10, 99, 100, 999, 1000, 9999, 10000, 19999, 20000, 32766};
  // About one value in four lies within 2 of a mark, with either sign, and the rest are spread
  // evenly over -32766 to 32766. The cap keeps marks inside that window: 32766 + 2 would be 32768
  // and becomes 32766.
  auto value = [&]() {
    if (rng() % 4 == 0) {
      int m = marks[rng() % (sizeof marks / sizeof *marks)] + (int)(rng() % 5) - 2;
      if (m > 32766) m = 32766;
      return rng() % 2 ? m : -m;
    }
    return (int)(rng() % 65533) - 32766;
  };
  for (int i = 0; i < 200000; i++) {
    int a = value(), b = value();
    if (a == b) continue;
    // Both functions are called with the smaller value first, and equal values are skipped because
    // nothing lies between them.
    int lo = a < b ? a : b, hi = a < b ? b : a;
    ASSERT_EQ(nice_number_inbetween(lo, hi), oracle_nice_number_inbetween(lo, hi)) << lo << " " << hi;
  }
}

// Numbers beyond -32766 and 32766 take no part in thresholds: 100 and 32767 leave one usable value
// and so no candidate, while -40000, -32766, 32766 and 40000 leave two, whose threshold is 0. Two
// string attributes pair with = only, two number attributes with =, < and <=.
TEST(dl, edge_cases) {
  struct {
    const char *what;
    atts_t atts;
    rows_t rows;
    std::vector<attr_no> use;  // empty: every attribute
    const char *want;
  } cases[] = {
      {"one attribute: no pairs", {{"n", ET_num}, {"m", ET_num}}, {{"1", "1"}, {"2", "5"}}, {1},
       "IF m = 5\nIF m < 5\n"},
      {"empty table: pair candidates only", {{"n", ET_num}, {"m", ET_num}, {"s", ET_str}, {"t", ET_str}},
       {}, {}, "IF s = t\nIF n = m\nIF n < m\nIF n <= m\n"},
      {"all missing", {{"n", ET_num}}, {{"?"}, {"?"}, {"?"}}, {}, ""},
      {"one distinct value", {{"n", ET_num}}, {{"4"}, {"4"}, {"4"}}, {}, ""},
      {"100 and 32767", {{"n", ET_num}}, {{"100"}, {"32767"}, {"100"}}, {}, ""},
      {"-32767 and 5", {{"n", ET_num}}, {{"-32767"}, {"5"}}, {}, ""},
      {"values outside the window are no neighbours", {{"n", ET_num}},
       {{"-40000"}, {"-32766"}, {"32766"}, {"40000"}, {"?"}}, {}, "IF n <= 0\n"},
      {"3 3 7 7", {{"n", ET_num}}, {{"3"}, {"3"}, {"7"}, {"7"}}, {}, "IF n <= 5\n"},
      {"red blue red ?", {{"s", ET_str}}, {{"red"}, {"blue"}, {"red"}, {"?"}}, {},
       "IF s = \"?\"\nIF s = \"blue\"\nIF s = \"red\"\n"},
      {"number and string never pair", {{"n", ET_num}, {"s", ET_str}}, {}, {}, ""},
      {"groups in reverse, pairs first", {{"a", ET_num}, {"b", ET_num}, {"c", ET_num}},
       {{"1", "10", "100"}, {"2", "20", "200"}}, {},
       "IF b = c\nIF b < c\nIF b <= c\n"
       "IF a = c\nIF a < c\nIF a <= c\n"
       "IF a = b\nIF a < b\nIF a <= b\n"
       "IF c = 200\nIF c < 200\nIF b = 20\nIF b < 20\nIF a = 2\nIF a < 2\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture *f = make(c.atts, c.rows);
    EXPECT_EQ(list_of(f, c.use.empty() ? all_atts(f->sch) : c.use), c.want);
  }
  // An empty use means every attribute in the cases above, so a call with no attributes needs its
  // own check.
  fixture *f = make({{"n", ET_num}}, {{"1"}, {"2"}});
  EXPECT_EQ(all_possible_decisions(0, nullptr, &f->tab), nullptr);
}

TEST(dl, string_candidate_shares_first_cell_text) {
  fixture *f = make({{"s", ET_str}}, {});
  // Equal texts in separate allocations are one value; the candidate points at
  // the cell where the value was first met.
  const char *texts[] = {xstrdup("x"), xstrdup("y"), xstrdup("x"), xstrdup("y")};
  for (const char *s : texts) {
    tuple t = mk_tuple(1);
    t[0].str = s;
    add_to_table(&f->tab, t);
  }
  attr_no a = 0;
  decision_list dl = all_possible_decisions(1, &a, &f->tab);
  ASSERT_TRUE(dl && dl->next && !dl->next->next);
  // These compare addresses, not characters. The value met last heads the list, so y comes before
  // x, each with the pointer of its first cell and not of the later duplicate.
  EXPECT_EQ(dl->dec.inf.s_c.val, texts[1]);
  EXPECT_EQ(dl->next->dec.inf.s_c.val, texts[0]);
}

// The reference generator gets the same attributes and the same table, so even the string pointers
// must agree. The attribute count drawn for every third seed can be 0, which covers the empty list
// too.
TEST(dl, fast_matches_oracle_on_random_tables) {
  std::mt19937 rng(11);
  for (unsigned seed = 1; seed <= 400; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed);
    std::vector<attr_no> atts = all_atts(rp->sch);
    if (seed % 3 == 0) {  // attribute lists in other orders, with repeats
      std::vector<attr_no> other;
      int n = (int)(rng() % 7);
      for (int i = 0; i < n; i++) other.push_back((attr_no)(rng() % (unsigned)rp->sch->size));
      atts = other;
    }
    decision_list fast = all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    decision_list slow = oracle_all_possible_decisions((int)atts.size(), atts.data(), &rp->all);
    decision_list p = fast, q = slow;
    int pos = 0;
    for (; p && q; p = p->next, q = q->next, pos++)
      ASSERT_TRUE(same_decision(p->dec, q->dec)) << "candidate " << pos;
    // The walk stops at the end of the shorter list, so both pointers must be null here or one
    // list has extra candidates.
    ASSERT_EQ(p, nullptr);
    ASSERT_EQ(q, nullptr);
  }
}

// The list from the compact rows of the class tables is the table's list,
// each text the very cell text, on 1, 2 and 7 threads (on more than one the
// columns are scanned in ranges of a few rows, their values joined).
class dl_threads : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(threads, dl_threads, testing::Values(1, 2, 7));

TEST_P(dl_threads, compact_rows_give_the_tables_list) {
  // The thread count is set before the team is fetched.
  set_nos_threads(GetParam());
  task_team team = learner_team();
  // The small grain splits even short tables into several ranges, so the joining of values found
  // by different threads is exercised.
  if (GetParam() > 1) team.grain = {3, 3};
  std::mt19937 rng(13);
  for (unsigned seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    random_problem *rp = make_random_problem(seed, seed % 50 == 0 ? 5000 : -1);
    std::vector<attr_no> atts = all_atts(rp->sch);
    if (seed % 3 == 0) {  // attribute lists in other orders, with repeats
      std::vector<attr_no> other;
      int n = (int)(rng() % 7);
      for (int i = 0; i < n; i++) other.push_back((attr_no)(rng() % (unsigned)rp->sch->size));
      atts = other;
    }
    // The compact rows come from the separate class tables, the other list from the table of all
    // rows. Equal lists therefore also show that the order in which values are first met survives
    // the split by class.
    learn_rows *lr = mk_learn_rows(rp->sch, rp->cl->nos_classes, rp->tabs.data(), &team);
    decision_list of_rows = all_possible_decisions_of((int)atts.size(), atts.data(), lr, &team);
    decision_list of_table = all_possible_decisions((int)atts.size(), atts.data(), &rp->all, ~0u, &team);
    decision_list p = of_rows, q = of_table;
    int pos = 0;
    for (; p && q; p = p->next, q = q->next, pos++)
      ASSERT_TRUE(same_decision(p->dec, q->dec)) << "candidate " << pos;
    ASSERT_EQ(p, nullptr);
    ASSERT_EQ(q, nullptr);
    free_learn_rows(lr);
  }
  // Replaces the count set for this parameter, so that later tests do not run with it.
  set_nos_threads(0);
}

// 100,000 number attributes make 3 x 4,999,950,000 pair candidates, more than
// any machine holds: the list is refused before anything is built for it.
TEST(dl, too_many_candidates_for_the_memory_are_refused) {
  enum { N = 100000 };
  static std::vector<std::string> names;
  atts_t atts;
  for (int a = 0; a < N; a++) names.push_back("n" + std::to_string(a));
  // The names are complete before any c_str is taken, because a growing vector moves its strings
  // and could leave earlier pointers dangling.
  for (int a = 0; a < N; a++) atts.push_back({names[(size_t)a].c_str(), ET_num});
  fixture *f = make(atts, {});
  std::vector<attr_no> all = all_atts(f->sch);
  learn_refusal why;
  EXPECT_EQ(all_possible_decisions(N, all.data(), &f->tab, ~0u, nullptr, &why, run_memory()), nullptr);
  EXPECT_EQ(why.why, learn_refusal::CANDIDATES);
  // end_refused ends the process, so it runs in a child whose exit code and error output are
  // checked. The pattern is a regular expression, hence the escaped brackets. The count, 3 x
  // 100000 x 99999 / 2, does not fit in 32 bits.
  EXPECT_EXIT(end_refused(why), testing::ExitedWithCode(1),
              "too many candidate tests \\(14999850000\\) for this machine's memory\n");
  // Two of them make their three pair candidates.
  decision_list dl = all_possible_decisions(2, all.data(), &f->tab);
  EXPECT_EQ(dec_list_text(dl, f->sch, f->cl), "IF n0 = n1\nIF n0 < n1\nIF n0 <= n1\n");
}

// The memory a run may have is the caller's: the candidate list and the
// learner's counts are refused against the value given, and nothing is
// refused for its memory when none is given.
TEST(dl, the_memory_given_bounds_the_candidates) {
  fixture *f = make({{"a", ET_num}, {"b", ET_num}, {"s", ET_str}},
                    {{"1", "4", "x"}, {"2", "3", "y"}, {"3", "2", "x"}, {"4", "1", "z"}});
  std::vector<attr_no> all = all_atts(f->sch);
  decision_list dl = all_possible_decisions(3, all.data(), &f->tab);
  // Counts the whole list, including threshold and string candidates, for comparison with the
  // learner's refusals below.
  long long nos = 0;
  for (decision_list d = dl; d; d = d->next) nos++;
  struct {
    double memory;
    bool refused;
    long long count;  // of the refusal
  } cases[] = {
      {0, true, 3},  // the number pair's three candidates, before the rows are read
      {run_memory(), false, 0},
      {MEMORY_UNLIMITED, false, 0},
  };
  for (const auto &c : cases) {
    // A fresh refusal for each case, so a successful call is seen to leave it at NONE with count
    // 0.
    learn_refusal why;
    decision_list got = all_possible_decisions(3, all.data(), &f->tab, ~0u, nullptr, &why, c.memory);
    EXPECT_EQ(got == nullptr, c.refused) << c.memory;
    EXPECT_EQ(why.why, c.refused ? learn_refusal::CANDIDATES : learn_refusal::NONE) << c.memory;
    EXPECT_EQ(why.count, c.count) << c.memory;
    if (got) {
      EXPECT_EQ(dec_list_text(got, f->sch, f->cl), dec_list_text(dl, f->sch, f->cl));
    }
  }
  // The learner's counts of those candidates, refused under no memory, made
  // under the machine's.
  table tabs[2];
  for (int c = 0; c < 2; c++) {
    empty_table(&tabs[c], f->sch);
    fixture_rows(&tabs[c], {{c ? "5" : "1", "4", "x"}, {c ? "6" : "2", "3", "y"}});
  }
  learn_refusal why;
  EXPECT_EQ(learn_tree(f->cl, f->sch, tabs, dl, nullptr, &why, 0), nullptr);
  EXPECT_EQ(why.why, learn_refusal::CANDIDATES);
  // The learner is handed a finished list and reports its full length, unlike the generator, which
  // stopped at the 3 pair candidates.
  EXPECT_EQ(why.count, nos);
  learn_options opt;
  opt.memory = 0;
  // Cleared so that the count checked next must come from learn_tree_with and not from the call
  // before it.
  why = learn_refusal();
  EXPECT_EQ(learn_tree_with(f->cl, f->sch, tabs, dl, &opt, &why), nullptr);
  EXPECT_EQ(why.count, nos);
  opt.memory = run_memory();
  EXPECT_NE(learn_tree_with(f->cl, f->sch, tabs, dl, &opt, &why), nullptr);
  EXPECT_NE(learn_tree(f->cl, f->sch, tabs, dl, nullptr, &why, run_memory()), nullptr);
}
