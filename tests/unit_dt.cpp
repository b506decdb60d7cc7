// Decisions, their evaluation, classification, splitting and the
// reachability queries on trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dt.h"
#include "dt_util.h"
#include "strcmpl.h"

#include "account_fixture.h"

namespace {

// Each cell is set through the member that fits its column, .str for name and contact and .num for
// balance and limit. The tests read the text pointers later, so pass literals or null_str, which
// outlive the row.
tuple account(const char *name, int balance, const char *contact, int limit) {
  tuple t = mk_tuple(4);
  t[A_name].str = name;
  t[A_balance].num = balance;
  t[A_contact].str = contact;
  t[A_limit].num = limit;
  return t;
}

// The value-initialised decision starts with zeroed fields. The kind and the member of inf that is
// filled must agree: N_const goes with n_c, S_const with s_c.
decision num_test(attr_no attr, dec_op op, int val) {
  decision d{};
  d.class_ = N_const;
  d.op = op;
  d.attr = attr;
  d.inf.n_c.val = val;
  return d;
}

// Takes an operator other than OP_eq as well; the Satisfies cases use that to show that strings
// are compared for equality whatever the operator says.
decision str_test(attr_no attr, dec_op op, const char *val) {
  decision d{};
  d.class_ = S_const;
  d.op = op;
  d.attr = attr;
  d.inf.s_c.val = val;
  return d;
}

// The order of the attributes matters: pair_test(N_pair, A_limit, OP_lt, A_balance) means limit <
// balance. The kind is not checked against the attributes, so the caller has to pick N_pair or
// S_pair to suit the columns.
decision pair_test(dec_class kind, attr_no attr, dec_op op, attr_no att2) {
  decision d{};
  d.class_ = kind;
  d.op = op;
  d.attr = attr;
  d.inf.pair.att2 = att2;
  return d;
}

decision set_test(attr_no attr) {
  decision d{};
  d.class_ = S_set;
  d.op = OP_in;
  d.attr = attr;
  return d;
}

// The default of 100 is also what the tree reader gives a leaf without an "@" part. The node is
// value-initialised, so it has no children and a null child array.
tree_node *leaf(class_no cn, int cf = 100) {
  tree_node *tn = new tree_node{};
  tn->dec.class_ = C_leaf;
  tn->dec.op = OP_none;
  tn->dec.inf.c_c.choice = cn;
  tn->dec.inf.c_c.cf = cf;
  return tn;
}

// The order of the children is fixed by satisfies: outcome 0 means the test holds and selects yes,
// outcome 1 selects no.
tree_node *test(decision dec, tree_node *yes, tree_node *no) {
  tree_node *tn = new tree_node{};
  tn->dec = dec;
  tn->nos_children = 2;
  tn->children = new tree_node *[2]{yes, no};
  return tn;
}

// These numbers are indexes into the class list, so they hold only while "yes" comes before "no"
// in the call of classes().
enum { YES, NO };

// IF balance <= 500
//     IF contact = "?"     -> no | yes @ 75%
//     IF limit < balance   -> yes | no @ 60%
tree_node *example_tree() {
  return test(num_test(A_balance, OP_le, 500),
              test(str_test(A_contact, OP_eq, "?"), leaf(NO), leaf(YES, 75)),
              test(pair_test(N_pair, A_limit, OP_lt, A_balance), leaf(YES), leaf(NO, 60)));
}

// IF balance <= 500
//     IF contact = "?"     -> yes | IF limit < 100 -> yes | no
//     CLASSIFIED no
tree_node *second_tree() {
  // Here "yes" can be reached only through child 0, by two leaves, while "no" can be reached
  // through both children. That makes the branch count and the leaf count differ in the query
  // tests.
  return test(num_test(A_balance, OP_le, 500),
              test(str_test(A_contact, OP_eq, "?"), leaf(YES),
                   test(num_test(A_limit, OP_lt, 100), leaf(YES), leaf(NO))),
              leaf(NO));
}

// Members are initialised in the order they are declared, so sch and cl must stay above dt, which
// takes both pointers.
struct fixture {
  schema *sch = account_schema();
  class_sch *cl = classes({"yes", "no"});
  decision_tree dt{sch, cl, example_tree()};
};

}  // namespace

// ---------------------------------------------------------------------------
// Single decisions

TEST(Decision, OperatorNames) {
  // The last two entries are numbers with no named operator; both functions must answer them with
  // the error text. OP_none has a text of its own, the same in both directions.
  struct {
    dec_op op;
    const char *name, *not_name;
  } cases[] = {
      {OP_none, "** none **", "** none **"}, {OP_le, "<=", ">"},   {OP_lt, "<", ">="},
      {OP_eq, "=", "!="},                    {OP_in, "in", "not in"},
      {dec_op(5), "** ERROR **", "** ERROR **"}, {dec_op(7), "** ERROR **", "** ERROR **"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(name_of_dec_op(c.op), c.name);
    EXPECT_STREQ(name_of_not_dec_op(c.op), c.not_name);
  }
}

TEST(Decision, LookupOperator) {
  // The lookup matches the whole text, case included: "<==" and "in " are refused although they
  // begin with an operator. The forms that name_of_not_dec_op prints, such as ">" and "not in",
  // are not accepted as input either.
  struct {
    const char *text;
    dec_op op;
  } cases[] = {
      {"==", OP_eq}, {"=", OP_eq},   {"<=", OP_le},     {"<", OP_lt},    {"in", OP_in},
      {"", OP_none}, {">", OP_none}, {">=", OP_none},   {"!=", OP_none}, {"not in", OP_none},
      {"IN", OP_none}, {"=<", OP_none}, {"<==", OP_none}, {"in ", OP_none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(lookup_dec_op(c.text), c.op);
  }
  // An equality written "==" is named back as "=".
  EXPECT_STREQ(name_of_dec_op(lookup_dec_op("==")), "=");
}

TEST(Decision, KindTests) {
  decision lf = leaf(YES)->dec;
  EXPECT_TRUE(is_leaf(lf));
  // A leaf has one choice, its class. The other kinds have two, one for each outcome of the test.
  EXPECT_EQ(nos_choices(lf), 1);
  for (decision d : {num_test(A_balance, OP_le, 1), str_test(A_contact, OP_eq, "x"),
                     set_test(A_contact), pair_test(N_pair, A_limit, OP_lt, A_balance),
                     pair_test(S_pair, A_name, OP_eq, A_contact)}) {
    SCOPED_TRACE(d.class_);
    EXPECT_FALSE(is_leaf(d));
    EXPECT_EQ(nos_choices(d), 2);
  }
}

TEST(Decision, CopyByKind) {
  const char *text = "red";
  // One decision of each kind that copy_decision accepts. A set is left out because copying one
  // ends in an assertion, which the death test below expects.
  decision from[] = {leaf(NO, 42)->dec, num_test(A_balance, OP_lt, -7),
                     str_test(A_contact, OP_eq, text),
                     pair_test(N_pair, A_limit, OP_le, A_balance),
                     pair_test(S_pair, A_name, OP_eq, A_contact)};
  for (const decision &f : from) {
    SCOPED_TRACE(f.class_);
    decision to;
    // Filling the target with a byte pattern first makes a field that copy_decision forgets to
    // write show up as a wrong value instead of a lucky zero.
    std::memset(&to, 0xa5, sizeof to);
    copy_decision(&to, &f);
    EXPECT_EQ(to.class_, f.class_);
    EXPECT_EQ(to.op, f.op);
    switch (f.class_) {
      // A leaf tests no attribute, so attr is not compared for it.
      case C_leaf:
        EXPECT_EQ(to.inf.c_c.choice, NO);
        EXPECT_EQ(to.inf.c_c.cf, 42);
        break;
      case N_const:
        EXPECT_EQ(to.attr, f.attr);
        EXPECT_EQ(to.inf.n_c.val, -7);
        break;
      case S_const:
        EXPECT_EQ(to.attr, f.attr);
        EXPECT_EQ(to.inf.s_c.val, text);  // shared, not duplicated
        break;
      // Both pair kinds end here, since they use the same member of inf.
      default:
        EXPECT_EQ(to.attr, f.attr);
        EXPECT_EQ(to.inf.pair.att2, f.inf.pair.att2);
    }
  }
}

TEST(DecisionDeathTest, CopyOfSetAsserts) {
  decision from = set_test(A_contact), to;
  // The pattern is the wording glibc gives a failed assert(0). The test needs assertions compiled
  // in; with NDEBUG the call would not abort and the test would fail.
  EXPECT_DEATH(copy_decision(&to, &from), "Assertion `0' failed");
}

// The wanted value is a child index, not a truth value: 0 when the test holds and 1 when it does
// not.
TEST(Decision, Satisfies) {
  schema *sch = account_schema();
  tuple row = account("ab", 5, "abc", 5);
  // Missing values are compared like ordinary ones. The missing balance is the number -32768, so
  // "missing <= 5" holds and "missing = 5" does not; the missing contact equals "?".
  tuple missing = account("?", NULL_NUM, null_str, 5);
  decision odd = num_test(A_balance, OP_eq, 0);
  // Turns a valid number test into one of an unknown kind. It must give outcome 0, as leaves and
  // sets do.
  odd.class_ = dec_class(6);
  // For numbers, operators other than = and <= test "less": with OP_in, 5 < 5 fails and gives 1.
  // For strings each operator tests equality: "ab" <= "zz" gives 1 although "ab" sorts first.
  struct {
    const char *what;
    decision dec;
    tuple tup;
    int want;
  } cases[] = {
      {"5 = 5", num_test(A_balance, OP_eq, 5), row, 0},
      {"5 <= 5", num_test(A_balance, OP_le, 5), row, 0},
      {"5 < 5", num_test(A_balance, OP_lt, 5), row, 1},
      {"5 < 6", num_test(A_balance, OP_lt, 6), row, 0},
      {"5 = 4", num_test(A_balance, OP_eq, 4), row, 1},
      {"5 <= 4", num_test(A_balance, OP_le, 4), row, 1},
      {"5 <= -5", num_test(A_balance, OP_le, -5), row, 1},
      {"op none tests less", num_test(A_balance, OP_none, 6), row, 0},
      {"op in tests less", num_test(A_balance, OP_in, 5), row, 1},
      {"missing <= 5", num_test(A_balance, OP_le, 5), missing, 0},
      {"missing = 5", num_test(A_balance, OP_eq, 5), missing, 1},
      {"missing = -32768", num_test(A_balance, OP_eq, NULL_NUM), missing, 0},
      {"balance = limit", pair_test(N_pair, A_balance, OP_eq, A_limit), row, 0},
      {"balance < limit", pair_test(N_pair, A_balance, OP_lt, A_limit), row, 1},
      {"missing <= limit", pair_test(N_pair, A_balance, OP_le, A_limit), missing, 0},
      {"ab = ab", str_test(A_name, OP_eq, "ab"), row, 0},
      {"ab = abc", str_test(A_name, OP_eq, "abc"), row, 1},
      {"abc = ab", str_test(A_contact, OP_eq, "ab"), row, 1},
      {"ab = AB", str_test(A_name, OP_eq, "AB"), row, 1},
      {"ab = empty", str_test(A_name, OP_eq, ""), row, 1},
      {"string < still equality", str_test(A_name, OP_lt, "ab"), row, 0},
      {"string <= still equality", str_test(A_name, OP_le, "zz"), row, 1},
      {"missing string = ?", str_test(A_contact, OP_eq, "?"), missing, 0},
      {"name = contact", pair_test(S_pair, A_name, OP_eq, A_contact), row, 1},
      {"name = contact, both ?", pair_test(S_pair, A_name, OP_eq, A_contact), missing, 0},
      {"set", set_test(A_contact), row, 0},
      {"leaf", leaf(NO)->dec, row, 0},
      {"unknown kind", odd, row, 0},
  };
  table tab;
  empty_table(&tab, sch);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(satisfies(c.dec, c.tup, sch), c.want);
    // The cursor form gives the same outcome for the row under the cursor.
    empty_table(&tab, sch);
    // This row only occupies the first place, so that the cursor has to move. If satisfies_cur
    // looked at the first row, "5 = 5" would compare 0 with 5 and give 1 instead of 0.
    add_to_table(&tab, account("x", 0, "x", 0));
    add_to_table(&tab, c.tup);
    currency cr;
    first_currency(&cr, &tab);
    // Steps from the filler row to the row under test.
    next_currency(&cr);
    EXPECT_EQ(satisfies_cur(c.dec, &cr), c.want);
  }
}

// ---------------------------------------------------------------------------
// Classification

TEST(Classify, ExampleTreeRows) {
  fixture f;
  // Two boundaries are covered. Balance 500 still takes child 0 because the root tests <=, and
  // limit 900 against balance 900 fails the strict < and ends in "no". The missing balance is
  // -32768, so it takes the low side, where its missing contact equals "?".
  struct {
    const char *what;
    tuple tup;
    class_no want;
  } cases[] = {
      {"low balance, no contact", account("a", 300, "?", 0), NO},
      {"low balance, contact", account("b", 300, "bob", 0), YES},
      {"balance 500 is low", account("c", 500, "bob", 0), YES},
      {"high balance, limit above", account("d", 900, "?", 1000), NO},
      {"high balance, limit below", account("e", 900, "?", 100), YES},
      {"high balance, limit equal", account("f", 900, "?", 900), NO},
      {"missing balance is low", account("g", NULL_NUM, null_str, 0), NO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_tuple(c.tup, &f.dt), c.want);
  }
}

TEST(Classify, LeafReadsNoCell) {
  fixture f;
  f.dt.tree = leaf(NO, 10);
  // A null row is enough here: with a leaf as root there is no test to evaluate, so no cell may be
  // touched.
  EXPECT_EQ(classify_tuple(nullptr, &f.dt), NO);
}

TEST(Classify, MissingChildGivesMinusOne) {
  fixture f;
  tree_node *root = test(num_test(A_balance, OP_le, 500), leaf(YES), leaf(NO));
  // The child array still holds two nodes and only the count is lowered, so classify_tuple has to
  // go by the count. Balance 900 gives outcome 1, which is not below 1, and the result is -1.
  root->nos_children = 1;  // malformed: no child for outcome 1
  f.dt.tree = root;
  EXPECT_EQ(classify_tuple(account("a", 100, "?", 0), &f.dt), YES);
  EXPECT_EQ(classify_tuple(account("a", 900, "?", 0), &f.dt), -1);
}

// A table over the schema followed by the class column, as the class
// command builds it.
struct class_table {
  schema *sch;
  table tab;
  // Works on a copy, so the base schema keeps its four columns. The added column comes last, at
  // index 4, the column number the tests hand to classify.
  class_table(const schema *base, attribute extra) {
    sch = copy_schema(base);
    add_attribute_to_schema(sch, extra);
    empty_table(&tab, sch);
  }
  // The row has five cells to match the widened schema. The class cell is passed as a whole
  // tuple_elem, so the caller decides whether it holds a string or a number.
  tuple add(const char *name, int balance, const char *contact, int limit, tuple_elem cls) {
    tuple t = mk_tuple(5);
    t[A_name].str = name;
    t[A_balance].num = balance;
    t[A_contact].str = contact;
    t[A_limit].num = limit;
    t[4] = cls;
    add_to_table(&tab, t);
    return t;
  }
};

// Successful classification returns 1 and writes the class name into column 4 of each row.
TEST(Classify, StoresSharedClassNames) {
  fixture f;
  class_table ct(f.sch, f.cl->det);
  tuple_elem unset;
  unset.str = null_str;
  ct.add("a", 300, "?", 0, unset);
  ct.add("b", 300, "bob", 0, unset);
  ct.add("d", 900, "?", 1000, unset);
  ASSERT_EQ(classify(&ct.tab, &f.dt, 4), 1);
  class_no want[] = {NO, YES, NO};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Comparing the pointers with EXPECT_EQ checks identity. A copy with equal text would fail.
    EXPECT_EQ(ct.tab.tups[i][4].str, f.cl->names[want[i]]);  // the class schema's own text
  }
}

TEST(Classify, EmptyTableAndNumberColumn) {
  fixture f;
  class_table empty(f.sch, f.cl->det);
  EXPECT_EQ(classify(&empty.tab, &f.dt, 4), 1);

  // With a number as the class column, classify still reports success but writes no class name, so
  // the sevens must survive.
  class_table nums(f.sch, attribute{"class", ET_num, 5});
  tuple_elem seven;
  seven.num = 7;
  nums.add("a", 300, "?", 0, seven);
  nums.add("b", 900, "?", 0, seven);
  EXPECT_EQ(classify(&nums.tab, &f.dt, 4), 1);
  for (tuple t : nums.tab.tups) EXPECT_EQ(t[4].num, 7);
}

TEST(Classify, StopsAtFirstFailure) {
  fixture f;
  tree_node *root = test(num_test(A_balance, OP_le, 500), leaf(YES), leaf(NO));
  // Same malformed tree as above: a balance above 500 leads to a child that the count does not
  // cover.
  root->nos_children = 1;
  f.dt.tree = root;
  class_table ct(f.sch, f.cl->det);
  tuple_elem unset;
  unset.str = null_str;
  ct.add("a", 100, "?", 0, unset);
  ct.add("b", 900, "?", 0, unset);  // no child for this row
  ct.add("c", 100, "?", 0, unset);
  // Rows are handled in order and earlier results are not undone: the first keeps "yes", the
  // second stops the run, and the third stays unset although its balance of 100 would have given
  // "yes".
  EXPECT_EQ(classify(&ct.tab, &f.dt, 4), 0);
  EXPECT_STREQ(ct.tab.tups[0][4].str, "yes");
  EXPECT_EQ(ct.tab.tups[1][4].str, null_str);
  EXPECT_EQ(ct.tab.tups[2][4].str, null_str);

  // Starting from -1 shows that class_count clears the counters itself. It also stops at the
  // second row, so the third, another "yes", is not counted.
  int counts[2] = {-1, -1};
  EXPECT_EQ(class_count(&ct.tab, &f.dt, counts), 0);
  EXPECT_EQ(counts[YES], 1);
  EXPECT_EQ(counts[NO], 0);
  // split_classify asserts that the tree and the table have equal schemas, so this tree is built
  // over the widened schema. The null result then comes from the row without a child, not from the
  // schema check.
  decision_tree wide{ct.sch, f.cl, root};
  EXPECT_EQ(split_classify(&ct.tab, &wide), nullptr);
}

// ---------------------------------------------------------------------------
// Splitting and counting

TEST(Split, KeepsOrderAndSharesRows) {
  fixture f;
  f.cl = classes({"yes", "no", "maybe"});  // "maybe" gets no rows
  // The tree holds its own pointer to the class schema, so replacing f.cl alone would leave it
  // working with two classes.
  f.dt.cl = f.cl;
  table tab;
  empty_table(&tab, f.sch);
  // By the example tree, b and f have a contact and d has limit 100 < 900, so these three are
  // "yes". Rows a and e have no contact and c has limit 1000, so they are "no".
  tuple rows[] = {account("a", 300, "?", 0),   account("b", 300, "bob", 0),
                  account("c", 900, "?", 1000), account("d", 900, "?", 100),
                  account("e", 200, "?", 0),   account("f", 100, "x", 0)};
  for (tuple t : rows) add_to_table(&tab, t);

  table *parts = split_classify(&tab, &f.dt);
  ASSERT_NE(parts, nullptr);
  std::vector<tuple> want[3] = {{rows[1], rows[3], rows[5]}, {rows[0], rows[2], rows[4]}, {}};
  for (int c = 0; c < 3; c++) {
    SCOPED_TRACE(c);
    // Tuples are pointers, so equal vectors mean the very same rows and not merely equal contents.
    EXPECT_EQ(parts[c].tups, want[c]);  // the same rows, in input order
    EXPECT_EQ(parts[c].size, int(want[c].size()));
    EXPECT_NE(parts[c].sch, tab.sch);  // each its own schema copy
    EXPECT_TRUE(equal_schema(parts[c].sch, tab.sch));
  }
  EXPECT_NE(parts[0].sch, parts[1].sch);
  // A row changed through a result table is changed in the input table.
  parts[0].tups[0][A_balance].num = 12345;
  EXPECT_EQ(tab.tups[1][A_balance].num, 12345);

  int counts[3] = {-1, -1, -1};
  // Row b now has balance 12345 and takes the other side of the root, but its limit 0 is below
  // that balance, so it is still "yes" and the counts stay at three each.
  EXPECT_EQ(class_count(&tab, &f.dt, counts), 1);
  EXPECT_EQ(counts[0], 3);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(counts[2], 0);
}

TEST(Split, EmptyTable) {
  fixture f;
  table tab;
  empty_table(&tab, f.sch);
  // An empty input still gives one table per class, each with its own copy of the schema; a null
  // result is kept for failure.
  table *parts = split_classify(&tab, &f.dt);
  ASSERT_NE(parts, nullptr);
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(parts[c].size, 0);
    EXPECT_TRUE(parts[c].tups.empty());
    EXPECT_NE(parts[c].sch, f.sch);
    EXPECT_TRUE(equal_schema(parts[c].sch, f.sch));
  }
  int counts[2] = {-1, -1};
  EXPECT_EQ(class_count(&tab, &f.dt, counts), 1);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
}

TEST(SplitDeathTest, SchemaMismatchAsserts) {
  fixture f;
  schema *other = copy_schema(f.sch);
  add_attribute_to_schema(other, attribute{"extra", ET_num, 3});
  table tab;
  empty_table(&tab, other);
  // The pattern quotes the asserted expression as it is spelled in the code, with no blank after
  // the comma. Reformatting that assertion breaks this test. The brackets are escaped because the
  // pattern is a regular expression.
  EXPECT_DEATH(split_classify(&tab, &f.dt), "equal_schema\\(sch,dt->sch\\)");
}

// ---------------------------------------------------------------------------
// Reachability queries

TEST(Queries, ExampleTrees) {
  tree_node *ex = example_tree(), *sec = second_tree();
  // Both leaves are "no", so a "yes" query has to search the whole tree and find nothing.
  tree_node *same = test(num_test(A_balance, OP_le, 1), leaf(NO), leaf(NO));
  struct {
    const char *what;
    const tree_node *tn;
    class_no cn;
    // Expected results in the order they are checked below: whether the node itself is a leaf of
    // the class, whether the class can be reached, the first child leading to it or -1, how many
    // children lead to it, and how many leaves choose it. For "second, yes" that is 0, 1, 0, 1, 2,
    // as both leaves lie under child 0. A matching leaf counts as one branch and one leaf but has
    // no child.
    int leaf_ch, may, child, branches, leaves;
  } cases[] = {
      {"example, yes", ex, YES, 0, 1, 0, 2, 2},
      {"example, no", ex, NO, 0, 1, 0, 2, 2},
      {"example child 0, yes", ex->children[0], YES, 0, 1, 1, 1, 1},
      {"example child 0, no", ex->children[0], NO, 0, 1, 0, 1, 1},
      {"second, yes", sec, YES, 0, 1, 0, 1, 2},
      {"second, no", sec, NO, 0, 1, 0, 2, 2},
      {"second child 0, no", sec->children[0], NO, 0, 1, 1, 1, 1},
      {"same leaves, yes", same, YES, 0, 0, -1, 0, 0},
      {"same leaves, no", same, NO, 0, 1, 0, 2, 2},
      {"leaf of its class", leaf(YES), YES, 1, 1, -1, 1, 1},
      {"leaf of another class", leaf(YES), NO, 0, 0, -1, 0, 0},
      {"class outside the schema", ex, 7, 0, 0, -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(leaf_chooses(c.cn, c.tn), c.leaf_ch);
    EXPECT_EQ(may_choose(c.cn, c.tn), c.may);
    EXPECT_EQ(child_for_class(c.cn, c.tn), c.child);
    EXPECT_EQ(nos_branches_to_choose(c.cn, c.tn), c.branches);
    EXPECT_EQ(nos_leaves_to_choose(c.cn, c.tn), c.leaves);
  }
}

TEST(Queries, DeepChainUsesNoCallStack) {
  // 200000 tests, each with a "no" leaf first; the only "yes" leaf is at the
  // bottom.
  const int depth = 200000;
  tree_node *root = leaf(YES);
  // Builds from the bottom up: the tree so far becomes child 1 of each new test, so the "yes" leaf
  // ends up below 200000 tests. A walk with one call per level would risk running out of stack.
  for (int i = 0; i < depth; i++) root = test(num_test(A_balance, OP_le, 1), leaf(NO), root);
  EXPECT_EQ(may_choose(YES, root), 1);
  // No leaf has class 2, so the search cannot stop early and visits the full depth.
  EXPECT_EQ(may_choose(2, root), 0);
  EXPECT_EQ(child_for_class(YES, root), 1);
  EXPECT_EQ(nos_leaves_to_choose(NO, root), depth);

  schema *sch = account_schema();
  decision_tree dt{sch, classes({"yes", "no"}), root};
  // 5 <= 1 fails at each level, so this row goes all the way to the bottom; balance 1 in the next
  // check leaves at the first test.
  EXPECT_EQ(classify_tuple(account("a", 5, "?", 0), &dt), YES);
  EXPECT_EQ(classify_tuple(account("a", 1, "?", 0), &dt), NO);
}
