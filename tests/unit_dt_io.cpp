// Tree files: reader, printer, decision lists and and/or expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

#include "dt.h"
#include "dt_io.h"
#include "dt_util.h"
#include "gen_io.h"
#include "strcmpl.h"

#include "account_fixture.h"
#include "stream_text.h"
#include "failing_stream.h"

namespace {

// Indexes into the class list {"yes", "no"} that the fixture builds; changing the order there
// changes what these stand for.
enum { YES, NO };

// Puts the text into a temporary file and goes back to its start. The rewind is also what C
// requires between writing to and reading from the same stream.
FILE *stream_of(const std::string &text) {
  FILE *fp = tmpfile();
  fwrite(text.data(), 1, text.size(), fp);
  rewind(fp);
  return fp;
}


// The result of reading one tree text: status, the report on standard error,
// and the stream (positioned where the reader left it).
struct read_result {
  // 1 when a whole tree was read, 0 when the reader reported an error.
  int ok;
  std::string report;
  // Left open on purpose, so that a test can go on reading after the tree.
  FILE *fp;
};

read_result read_tree(const std::string &text, decision_tree *dt, schema *sch,
                      class_sch *cl) {
  FILE *fp = stream_of(text);
  // Capturing starts just before the read and ends right after it, so the report holds only what
  // the reader wrote. Leaving the capture open would swallow later messages.
  testing::internal::CaptureStderr();
  int ok = read_decision_tree(fp, dt, sch, cl);
  std::string report = testing::internal::GetCapturedStderr();
  return {ok, report, fp};
}

// Gives the text in the printer's own layout, which the tests compare letter by letter with the
// sample files.
std::string tree_text(const decision_tree *dt) {
  return output([&](FILE *out) { print_decision_tree(out, dt); });
}

std::string and_or(const decision_tree *dt, class_no cn) {
  return output([&](FILE *out) { print_decision_tree_as_and_or(out, cn, dt); });
}

// Holds one schema, one class list and one tree. Tests that compare two trees use two fixtures, so
// that the second read does not replace the first result.
struct fixture {
  schema *sch = account_schema();
  class_sch *cl = classes({"yes", "no"});
  decision_tree dt{};
  read_result read(const std::string &text) { return read_tree(text, &dt, sch, cl); }
};

// Structural equality of two trees, string constants by content.
void expect_same_tree(const tree_node *a, const tree_node *b) {
  // Uses a list of pairs still to be compared instead of recursion, so a deep tree does not use up
  // the call stack.
  std::vector<std::pair<const tree_node *, const tree_node *>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // A failed ASSERT returns from this function only and the calling test goes on. It also
    // requires the function to return void.
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // The kinds must agree before inf is looked at, since the kind decides which of its members is
    // meaningful.
    ASSERT_EQ(x->dec.class_, y->dec.class_);
    EXPECT_EQ(x->dec.op, y->dec.op);
    // Checked with ASSERT because the loop at the end uses the count of x to index the children of
    // y.
    ASSERT_EQ(x->nos_children, y->nos_children);
    switch (x->dec.class_) {
      case C_leaf:
        EXPECT_EQ(x->dec.inf.c_c.choice, y->dec.inf.c_c.choice);
        EXPECT_EQ(x->dec.inf.c_c.cf, y->dec.inf.c_c.cf);
        break;
      case N_const:
        EXPECT_EQ(x->dec.attr, y->dec.attr);
        EXPECT_EQ(x->dec.inf.n_c.val, y->dec.inf.n_c.val);
        break;
      case S_const:
        EXPECT_EQ(x->dec.attr, y->dec.attr);
        EXPECT_STREQ(x->dec.inf.s_c.val, y->dec.inf.s_c.val);
        break;
      // Only the attribute is compared: the reader drops the elements of a set, as the Sets test
      // shows.
      case S_set:
        EXPECT_EQ(x->dec.attr, y->dec.attr);
        break;
      case N_pair:
      case S_pair:
        EXPECT_EQ(x->dec.attr, y->dec.attr);
        EXPECT_EQ(x->dec.inf.pair.att2, y->dec.inf.pair.att2);
        break;
    }
    for (int i = 0; i < x->nos_children; i++) todo.push_back({x->children[i], y->children[i]});
  }
}

// This is exactly what the printer writes: four blanks per level, two blanks before "@", and no
// certainty factor when it is 100. Tests compare printed output with it, so a change of layout
// must be made here too.
const char example_file[] =
    "IF balance <= 500\n"
    "    IF contact = \"?\"\n"
    "        CLASSIFIED no\n"
    "        CLASSIFIED yes  @ 75%\n"
    "    IF limit < balance\n"
    "        CLASSIFIED yes\n"
    "        CLASSIFIED no  @ 60%\n";

// The same tree on one line, with "==" for "=" and no blank in "@75%". It shows that line breaks
// and indentation carry no meaning for the reader.
const char example_line[] =
    "IF balance <= 500 IF contact == \"?\" CLASSIFIED no CLASSIFIED yes @75% IF limit < "
    "balance CLASSIFIED yes CLASSIFIED no @ 60%";

const char second_file[] =
    "IF balance <= 500\n"
    "    IF contact = \"?\"\n"
    "        CLASSIFIED yes\n"
    "        IF limit < 100\n"
    "            CLASSIFIED yes\n"
    "            CLASSIFIED no\n"
    "    CLASSIFIED no\n";

}  // namespace

// ---------------------------------------------------------------------------
// The example tree

TEST(TreeFile, ExampleReadsAndPrintsBack) {
  fixture f;
  read_result r = f.read(example_file);
  ASSERT_EQ(r.ok, 1) << r.report;
  EXPECT_EQ(r.report, "");
  // The tree keeps the schema and the class list it was read with, not copies of them.
  EXPECT_EQ(f.dt.sch, f.sch);
  EXPECT_EQ(f.dt.cl, f.cl);

  const tree_node *root = f.dt.tree;
  ASSERT_EQ(root->nos_children, 2);
  EXPECT_EQ(root->dec.class_, N_const);
  EXPECT_EQ(root->dec.op, OP_le);
  EXPECT_EQ(root->dec.attr, A_balance);
  EXPECT_EQ(root->dec.inf.n_c.val, 500);
  const tree_node *c0 = root->children[0], *c1 = root->children[1];
  EXPECT_EQ(c0->dec.class_, S_const);
  EXPECT_EQ(c0->dec.op, OP_eq);
  EXPECT_EQ(c0->dec.attr, A_contact);
  EXPECT_STREQ(c0->dec.inf.s_c.val, "?");
  EXPECT_EQ(c1->dec.class_, N_pair);
  EXPECT_EQ(c1->dec.op, OP_lt);
  EXPECT_EQ(c1->dec.attr, A_limit);
  EXPECT_EQ(c1->dec.inf.pair.att2, A_balance);
  // Leaves from left to right. Those without an "@" in the file must come back with 100.
  struct {
    const tree_node *tn;
    class_no cn;
    int cf;
  } leaves[] = {{c0->children[0], NO, 100}, {c0->children[1], YES, 75},
                {c1->children[0], YES, 100}, {c1->children[1], NO, 60}};
  for (const auto &l : leaves) {
    EXPECT_EQ(l.tn->dec.class_, C_leaf);
    EXPECT_EQ(l.tn->dec.op, OP_none);
    EXPECT_EQ(l.tn->nos_children, 0);
    EXPECT_EQ(l.tn->children, nullptr);
    EXPECT_EQ(l.tn->dec.inf.c_c.choice, l.cn);
    EXPECT_EQ(l.tn->dec.inf.c_c.cf, l.cf);
  }

  EXPECT_EQ(tree_text(&f.dt), example_file);

  fixture g;
  read_result line = g.read(example_line);
  ASSERT_EQ(line.ok, 1) << line.report;
  // The trees are compared node by node first, so a difference is reported at its node; the text
  // comparison below then shows that both forms print alike.
  expect_same_tree(f.dt.tree, g.dt.tree);
  EXPECT_EQ(tree_text(&g.dt), example_file);
}

TEST(TreeFile, LeafOnlyAndTextAfterTheRoot) {
  fixture f;
  // One leaf is already a complete tree. The reader has to look past the class name for an "@",
  // and the word it finds there instead must not be lost to the next reader.
  read_result r = f.read("CLASSIFIED no\nCLASSIFIED yes\n");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(f.dt.tree->dec.class_, C_leaf);
  EXPECT_EQ(f.dt.tree->dec.inf.c_c.choice, NO);
  EXPECT_EQ(f.dt.tree->dec.inf.c_c.cf, 100);
  EXPECT_EQ(tree_text(&f.dt), "CLASSIFIED no\n");
  // The second tree is still in the stream.
  read_token(r.fp);
  EXPECT_TRUE(tok_is_var("CLASSIFIED"));
}

TEST(TreeFile, CertaintyFactors) {
  // Only the upper end is limited: 0 and negative factors are accepted. The "%" is optional on
  // input but is printed whenever the factor is shown, and a factor of 100 is not printed at all.
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  struct {
    const char *text;
    int cf;
    const char *printed;
  } cases[] = {
      {"CLASSIFIED yes", 100, "CLASSIFIED yes\n"},
      {"CLASSIFIED yes @75%", 75, "CLASSIFIED yes  @ 75%\n"},
      {"CLASSIFIED yes @ 60%", 60, "CLASSIFIED yes  @ 60%\n"},
      {"CLASSIFIED yes\n  @\n  50", 50, "CLASSIFIED yes  @ 50%\n"},
      {"CLASSIFIED yes @ 100", 100, "CLASSIFIED yes\n"},
      {"CLASSIFIED yes @ 100%", 100, "CLASSIFIED yes\n"},
      {"CLASSIFIED yes @ 0%", 0, "CLASSIFIED yes  @ 0%\n"},
      {"CLASSIFIED yes @ -5", -5, "CLASSIFIED yes  @ -5%\n"},
      {"CLASSIFIED yes @ -2147483648%", -2147483647 - 1, "CLASSIFIED yes  @ -2147483648%\n"},
      {"CLASSIFIED yes @ 5 %", 5, "CLASSIFIED yes  @ 5%\n"},  // the "%" is not read
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    fixture f;
    read_result r = f.read(c.text);
    ASSERT_EQ(r.ok, 1) << r.report;
    EXPECT_EQ(f.dt.tree->dec.inf.c_c.cf, c.cf);
    EXPECT_EQ(tree_text(&f.dt), c.printed);
  }
}

TEST(TreeFile, PercentSignBelongsToTheNumberOnly) {
  fixture f;
  // Directly after the number the "%" is consumed; the next node follows.
  EXPECT_EQ(f.read("IF balance < 1 CLASSIFIED yes @75% CLASSIFIED no").ok, 1);
  // After a blank it is the next node's first token.
  read_result r = f.read("IF balance < 1 CLASSIFIED yes @75 % CLASSIFIED no");
  // Here "%" stands where the second child should begin, so the read fails instead of skipping it.
  EXPECT_EQ(r.ok, 0);
  // Cuts out the first two lines of the report: the inner find gives the first line end, the outer
  // one the second, and the + 1 keeps that line end. The context lines that follow are not
  // compared.
  EXPECT_EQ(r.report.substr(0, r.report.find('\n', r.report.find('\n') + 1) + 1),
            "error while reading tree: expecting IF or CLASSIFIED\n"
            "    when reading %\n");
}

TEST(TreeFile, Sets) {
  // The elements may be words, strings, numbers or even keywords, as they are only skipped up to
  // the closing brace. Without a blank or line end between them the braces form the single token
  // "{}", which is not an opening brace.
  struct {
    const char *text;
    int ok;
  } cases[] = {
      {"IF contact in { } CLASSIFIED yes CLASSIFIED no", 1},
      {"IF contact in { a, \"b c\" 5 IF } CLASSIFIED yes CLASSIFIED no", 1},
      {"IF contact in {\n}\nCLASSIFIED yes CLASSIFIED no", 1},
      {"IF contact in {} CLASSIFIED yes CLASSIFIED no", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    fixture f;
    read_result r = f.read(c.text);
    ASSERT_EQ(r.ok, c.ok);
    if (!c.ok) {
      EXPECT_STREQ(read_error, "set must begin with }");
      // After a failed read there is no complete tree to look at.
      continue;
    }
    const decision &d = f.dt.tree->dec;
    EXPECT_EQ(d.class_, S_set);
    EXPECT_EQ(d.op, OP_in);
    EXPECT_EQ(d.attr, A_contact);
    // Nothing of the listed elements is kept, so a set with three elements and an empty one give
    // the same decision.
    EXPECT_EQ(d.inf.s_s.nos_elems, 0);
    EXPECT_EQ(d.inf.s_s.elems, nullptr);
    // Printed in the one form that does not read back.
    EXPECT_EQ(tree_text(&f.dt), "IF contact in {}\n    CLASSIFIED yes\n    CLASSIFIED no\n");
  }
}

TEST(TreeFile, PairsAndEqualityForms) {
  fixture f;
  // An attribute name on the right makes a pair and a number makes a constant, with the same
  // operator. Both "==" and "=" are read as equality, and the printer writes "=" for either.
  ASSERT_EQ(f.read("IF name == contact IF balance = limit CLASSIFIED yes CLASSIFIED no "
                   "IF balance = -7 CLASSIFIED no CLASSIFIED yes")
                .ok,
            1);
  EXPECT_EQ(f.dt.tree->dec.class_, S_pair);
  EXPECT_EQ(f.dt.tree->dec.inf.pair.att2, A_contact);
  EXPECT_EQ(tree_text(&f.dt),
            "IF name = contact\n"
            "    IF balance = limit\n"
            "        CLASSIFIED yes\n"
            "        CLASSIFIED no\n"
            "    IF balance = -7\n"
            "        CLASSIFIED no\n"
            "        CLASSIFIED yes\n");
}

// ---------------------------------------------------------------------------
// Read errors

TEST(TreeFile, ReadErrors) {
  // Each entry names the message and the token it is reported at. The token is empty at the end of
  // the input and stands without its quotes when it was a string. Keywords are matched with their
  // case, and a quoted "IF" is not a keyword. The range of a number is checked before the limit of
  // 100, so 2147483648 gives "number out of range". In "{ a,}" the brace touching the comma does
  // not close the set, so the reader runs on to the end.
  struct {
    const char *text, *message, *token;
  } cases[] = {
      {"", "expecting IF or CLASSIFIED", ""},
      {"# only a comment\n", "expecting IF or CLASSIFIED", ""},
      {"IF balance <= 500 CLASSIFIED no", "expecting IF or CLASSIFIED", ""},
      {"WHEN balance", "expecting IF or CLASSIFIED", "WHEN"},
      {"if balance <= 1", "expecting IF or CLASSIFIED", "if"},
      {"\"IF\" balance", "expecting IF or CLASSIFIED", "IF"},
      {"CLASSIFIED 3", "expecting class name", "3"},
      {"CLASSIFIED", "expecting class name", ""},
      {"CLASSIFIED maybe", "bad class name", "maybe"},
      {"CLASSIFIED Yes", "bad class name", "Yes"},
      {"CLASSIFIED \"maybe\"", "bad class name", "maybe"},
      {"CLASSIFIED yes @ high", "expecting certainty factor", "high"},
      {"CLASSIFIED yes @", "expecting certainty factor", ""},
      {"CLASSIFIED yes @ 101", "certainty factor > 100%", "101"},
      {"CLASSIFIED yes @ 101%", "certainty factor > 100%", "101"},
      {"CLASSIFIED yes @ 2147483648%", "number out of range", "2147483648"},
      {"CLASSIFIED yes @ 99999999999", "number out of range", "99999999999"},
      {"IF 5 <= 3", "expecting attribute name", "5"},
      {"IF \"balance\" <= 3", "expecting attribute name", "balance"},
      {"IF", "expecting attribute name", ""},
      {"IF height <= 3", "bad attribute name", "height"},
      {"IF Balance <= 3", "bad attribute name", "Balance"},
      {"IF balance 500", "expecting operator", "500"},
      {"IF balance > 500", "expecting operator", ">"},
      {"IF balance != 500", "expecting operator", "!="},
      {"IF balance \"<=\" 500", "expecting operator", "<="},
      {"IF balance IN 500", "expecting operator", "IN"},
      {"IF balance", "expecting operator", ""},
      {"IF balance in { }", "bad operator for number", "in"},
      {"IF balance <= \"x\"", "expecting number or attribute name", "x"},
      {"IF balance <= <", "expecting number or attribute name", "<"},
      {"IF balance <=", "expecting number or attribute name", ""},
      {"IF balance <= contact", "can't compare number with string", "contact"},
      {"IF balance <= height", "bad attribute name", "height"},
      {"IF balance = 2147483648", "number out of range", "2147483648"},
      {"IF balance = -2147483649", "number out of range", "-2147483649"},
      {"IF contact < \"a\"", "bad operator for string", "<"},
      {"IF contact <= \"a\"", "bad operator for string", "<="},
      {"IF contact = limit", "can't compare number with string", "limit"},
      {"IF contact = nobody", "bad attribute name", "nobody"},
      {"IF contact = 5", "expecting literal string or attribute name", "5"},
      {"IF contact = {", "expecting literal string or attribute name", "{"},
      {"IF contact in {}", "set must begin with }", "{}"},
      {"IF contact in x", "set must begin with }", "x"},
      {"IF contact in { a b", "set must end with }", ""},
      {"IF contact in { a,}", "set must end with }", ""},
      {"IF balance <= 5 CLASSIFIED yes @ 5 % CLASSIFIED no", "expecting IF or CLASSIFIED", "%"},
      {"IF balance <= 5 IF contact = \"x\" CLASSIFIED yes", "expecting IF or CLASSIFIED", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    fixture f;
    read_result r = f.read(c.text);
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(read_error, c.message);
    // Only the two leading lines are checked; the context that follows depends on the rest of each
    // text.
    std::string head = std::string("error while reading tree: ") + c.message +
                       "\n    when reading " + c.token + "\n";
    EXPECT_EQ(r.report.substr(0, head.size()), head);
  }
}

TEST(TreeFile, ReportShowsContext) {
  fixture f;
  // A string cannot be compared with "<", and that is noticed at the operator. The context
  // therefore begins with the text after it, the "?" constant, and ends before the last line of
  // the input.
  read_result r = f.read(
      "IF balance <= 500\n"
      "    IF contact < \"?\"\n"
      "        CLASSIFIED no\n"
      "        CLASSIFIED yes\n");
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.report,
            "error while reading tree: bad operator for string\n"
            "    when reading <\n"
            "    context is ....  \"?\"\n"
            "                CLASSIFIED no\n");
  // The nodes read before the failure hang in the tree.
  ASSERT_NE(f.dt.tree, nullptr);
  EXPECT_EQ(f.dt.tree->dec.class_, N_const);
}

// A read that fails ends the run with its own message: the tree reader
// writes no report, whatever it was reading.
TEST(TreeFileDeathTest, FailedReadStopsTheReader) {
  // The texts break off at different points, such as before the first token, inside a quoted
  // string or in a number. None of them may be taken for a normal end of input, which would give a
  // report like those above.
  const char *texts[] = {
      "",
      "IF balance <= 500\n    IF contact",
      "IF balance <= 500\n    IF contact = \"ab",
      "IF balance <= 500 CLASSIFIED yes @ 7",
      "IF balance <= 500 CLASSIFIED yes @",
      "IF name IN { a b",
      "IF balance <= 500 CLASSIFIED nope ",  // fails while its report takes context
  };
  for (const char *text : texts) {
    // The same message is expected for each chunk size, however the text is divided.
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096)}) {
      SCOPED_TRACE(std::string(text) + " / " + std::to_string(chunk));
      // The block runs in a child process, because the failed read ends the program. The pattern
      // is anchored at both ends, so any extra output, whether a report of the tree reader or "not
      // stopped", fails the test.
      EXPECT_EXIT(
          {
            fixture f;
            FILE *fp = failing_stream(text, chunk);
            name_stream(fp, "t.tree");
            read_decision_tree(fp, &f.dt, f.sch, f.cl);
            fputs("not stopped\n", stderr);
          },
          testing::ExitedWithCode(1), "^couldn't read t.tree: Input/output error\n$");
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips of texts

TEST(TreeFile, StringConstantsRoundTrip) {
  // Covers what could upset the quoting: quotes and backslashes, a tab, a line break, the empty
  // string, a "#" that must not start a comment inside a string, and bytes above 127.
  const char *texts[] = {"say \"hi\"", "back\\slash", "tab\there", "line\nbreak",
                         "\\\"", "", "it's # not a comment", "\xe9t\xe9"};
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    fixture f;
    // The tree is built by hand so that the constant reaches the printer without having passed
    // through the reader first.
    tree_node *yes = new tree_node{}, *no = new tree_node{};
    yes->dec.class_ = no->dec.class_ = C_leaf;
    yes->dec.inf.c_c = {YES, 100};
    no->dec.inf.c_c = {NO, 100};
    tree_node *root = new tree_node{};
    root->dec.class_ = S_const;
    root->dec.op = OP_eq;
    root->dec.attr = A_contact;
    root->dec.inf.s_c.val = text;
    root->nos_children = 2;
    root->children = new tree_node *[2]{yes, no};
    decision_tree dt{f.sch, f.cl, root};

    std::string file = tree_text(&dt);
    read_result r = f.read(file);
    ASSERT_EQ(r.ok, 1) << file << r.report;
    EXPECT_STREQ(f.dt.tree->dec.inf.s_c.val, text);
    EXPECT_NE(f.dt.tree->dec.inf.s_c.val, text);  // the reader's own copy
    // Printing the tree that was read back must give the same text again, so a second round trip
    // changes nothing.
    EXPECT_EQ(tree_text(&f.dt), file);
  }
  // Only the double quote and the backslash are escaped.
  fixture f;
  // With the C++ escapes removed, the file holds a\"b\\c, a real tab and d. The reader drops the
  // two escaping backslashes and leaves the tab as it is.
  ASSERT_EQ(f.read("IF contact = \"a\\\"b\\\\c\td\" CLASSIFIED yes CLASSIFIED no").ok, 1);
  EXPECT_STREQ(f.dt.tree->dec.inf.s_c.val, "a\"b\\c\td");
  EXPECT_EQ(tree_text(&f.dt),
            "IF contact = \"a\\\"b\\\\c\td\"\n    CLASSIFIED yes\n    CLASSIFIED no\n");
}

TEST(TreeFile, QuotedClassNamesRoundTrip) {
  schema *sch = account_schema();
  // Only the first and the last name can stand without quotes. A blank would split the name, "42"
  // would be read as a number, and the quotes inside the fourth name need escaping.
  class_sch *cl = classes({"yes", "not sure", "42", "say \"no\"", "_plain1"});
  for (class_no cn = 0; cn < cl->nos_classes; cn++) {
    SCOPED_TRACE(cl->names[cn]);
    tree_node *lf = new tree_node{};
    lf->dec.class_ = C_leaf;
    // A factor other than 100 forces the "@" part to be printed, so the text that follows a quoted
    // name is tested too.
    lf->dec.inf.c_c = {cn, 80};
    decision_tree dt{sch, cl, lf};
    std::string file = tree_text(&dt);
    bool plain = cn == 0 || cn == 4;
    // "CLASSIFIED " has 11 characters, so index 11 is the first character of the name: a quote
    // unless the name can be written plainly.
    EXPECT_EQ(file[11] == '"', !plain) << file;
    decision_tree back{};
    read_result r = read_tree(file, &back, sch, cl);
    ASSERT_EQ(r.ok, 1) << file << r.report;
    EXPECT_EQ(back.tree->dec.inf.c_c.choice, cn);
    EXPECT_EQ(back.tree->dec.inf.c_c.cf, 80);
    EXPECT_EQ(tree_text(&back), file);
  }
}

// ---------------------------------------------------------------------------
// Nesting depth

namespace {

// A chain of `levels` levels: each test has a "no" leaf as child 0; the
// deepest node is a "yes" leaf.
std::string chain(int levels) {
  // The count includes the leaf: chain(3) gives two tests and the "yes" leaf. Each line holds a
  // test with its first child, and the next line is the second child.
  std::string s;
  for (int i = 1; i < levels; i++) s += "IF balance < 1 CLASSIFIED no\n";
  return s + "CLASSIFIED yes\n";
}

}  // namespace

TEST(TreeFile, DepthLimit) {
  fixture f;
  // The deepest chain that is still accepted. One level more is refused at the end of this test,
  // which fixes the limit from both sides.
  read_result r = f.read(chain(TREE_MAX_DEPTH));
  ASSERT_EQ(r.ok, 1) << r.report;

  schema *sch = f.sch;
  tuple row = mk_tuple(4);
  row[A_name].str = row[A_contact].str = null_str;
  // 5 < 1 fails at each test, so the row has to pass through the whole chain to reach "yes".
  row[A_balance].num = 5;
  row[A_limit].num = 0;
  EXPECT_EQ(classify_tuple(row, &f.dt), YES);

  // The indentation grows with the level, so the size of the output grows with the square of the
  // depth. It is thrown away, since this step only shows that printing gets to the end.
  FILE *null_out = fopen("/dev/null", "w");
  ASSERT_NE(null_out, nullptr);
  print_decision_tree(null_out, &f.dt);
  fclose(null_out);

  std::string yes = and_or(&f.dt, YES);
  std::string step = "balance >= 1 AND ";
  // A chain of N levels has N - 1 tests, and the path to "yes" negates each of them. That makes N
  // - 2 conditions followed by " AND " and one without it: for 3 levels, 17 + 12 = 29 characters.
  ASSERT_EQ(yes.size(), (TREE_MAX_DEPTH - 2) * step.size() + std::strlen("balance >= 1"));
  EXPECT_EQ(yes.substr(0, 2 * step.size()), step + step);
  // Each test adds a "no" alternative, so the expression nests: balance < 1 OR ( balance >= 1 AND
  // ( balance < 1 OR ... ) ). The loop below follows the brackets instead of comparing the long
  // text.
  std::string no = and_or(&f.dt, NO);
  int depth = 0, max_depth = 0;
  for (size_t i = 0; i < no.size(); i++) {
    if (no[i] == '(') max_depth = std::max(max_depth, ++depth);
    if (no[i] == ')') {
      // A closing bracket without an open one would otherwise go unnoticed if the total came out
      // even.
      ASSERT_GT(depth, 0);
      depth--;
    }
  }
  EXPECT_EQ(depth, 0);
  // A further level of the chain adds two brackets, one for the AND group and one for the OR group
  // inside it, so the nesting goes deeper than the tree itself.
  EXPECT_GT(max_depth, TREE_MAX_DEPTH);

  decision_tree deeper{};
  read_result d = read_tree(chain(TREE_MAX_DEPTH + 1), &deeper, sch, f.cl);
  EXPECT_EQ(d.ok, 0);
  EXPECT_STREQ(read_error, "tree nested too deeply");
  // Compares the first line of the report only, without the token and the context.
  EXPECT_EQ(d.report.substr(0, d.report.find('\n') + 1),
            "error while reading tree: tree nested too deeply\n");
}

TEST(TreeFile, ModerateDepthRoundTrip) {
  fixture f;
  // Small enough to print and read again in full, unlike the chain at the limit, whose indentation
  // makes the text very large.
  ASSERT_EQ(f.read(chain(60)).ok, 1);
  std::string file = tree_text(&f.dt);
  // The 45 characters are 15 for the first line, 18 for the second and 12 of the third, which
  // shows both children of the root at the same indentation.
  EXPECT_EQ(file.substr(0, 45), "IF balance < 1\n    CLASSIFIED no\n    IF balan");
  fixture g;
  ASSERT_EQ(g.read(file).ok, 1);
  expect_same_tree(f.dt.tree, g.dt.tree);
}

// ---------------------------------------------------------------------------
// Decision lists

TEST(DecList, PrintsEachDecisionOnItsOwnLine) {
  fixture f;
  // The tree pointer is null: a list is printed from its own nodes, and dt serves to turn
  // attribute numbers into names.
  decision_tree dt{f.sch, f.cl, nullptr};
  EXPECT_EQ(output([&](FILE *out) { print_dec_list(out, nullptr, &dt); }), "");

  // The last node is declared first, so that each node can point to one that already exists. The
  // list starts at n1 and is printed in the order n1, n2, n3.
  dl_node n3{nullptr, {}}, n2{&n3, {}}, n1{&n2, {}};
  n1.dec.class_ = N_const;
  n1.dec.op = OP_lt;
  n1.dec.attr = A_limit;
  n1.dec.inf.n_c.val = 12;
  n2.dec.class_ = S_const;
  n2.dec.op = OP_eq;
  n2.dec.attr = A_name;
  // The quote inside the constant must come out escaped, as in a tree file.
  n2.dec.inf.s_c.val = "a\"b";
  n3.dec.class_ = S_pair;
  n3.dec.op = OP_eq;
  n3.dec.attr = A_contact;
  n3.dec.inf.pair.att2 = A_name;
  EXPECT_EQ(output([&](FILE *out) { print_dec_list(out, &n1, &dt); }),
            "IF limit < 12\nIF name = \"a\\\"b\"\nIF contact = name\n");
}

// ---------------------------------------------------------------------------
// And/or expressions

TEST(AndOr, WorkedExamples) {
  fixture f;
  ASSERT_EQ(f.read(example_file).ok, 1);
  // Each leaf of the class gives one alternative made of the conditions on its path, with the
  // operator negated where the path takes child 1. The certainty factors of the leaves play no
  // part.
  EXPECT_EQ(and_or(&f.dt, YES),
            "( balance <= 500 AND contact != \"?\" ) OR ( balance > 500 AND limit < balance )");
  EXPECT_EQ(and_or(&f.dt, NO),
            "( balance <= 500 AND contact = \"?\" ) OR ( balance > 500 AND limit >= balance )");

  fixture g;
  ASSERT_EQ(g.read(second_file).ok, 1);
  EXPECT_EQ(tree_text(&g.dt), second_file);
  // Only child 0 of the root leads to "yes", so its condition is written once in front and the two
  // alternatives below it are bracketed.
  EXPECT_EQ(and_or(&g.dt, YES),
            "balance <= 500 AND ( contact = \"?\" OR ( contact != \"?\" AND limit < 100 ) )");
  // Conditions joined by AND along one path share a single pair of brackets. The second
  // alternative is just one condition and gets none.
  EXPECT_EQ(and_or(&g.dt, NO),
            "( balance <= 500 AND contact != \"?\" AND limit >= 100 ) OR balance > 500");
}

TEST(AndOr, SmallTrees) {
  // A leaf gives TRUE or FALSE, and a tree without a leaf of the class gives FALSE. Nothing is
  // simplified: two "yes" leaves give "balance <= 500 OR balance > 500" and not TRUE. Constants
  // appear here without escapes, unlike in a tree file, and a set appears without its elements.
  struct {
    const char *tree;
    class_no cn;
    const char *want;
  } cases[] = {
      {"CLASSIFIED yes", YES, "TRUE"},
      {"CLASSIFIED yes @ 10", NO, "FALSE"},
      {"IF balance <= 500 CLASSIFIED yes CLASSIFIED yes", NO, "FALSE"},
      {"IF balance <= 500 CLASSIFIED yes CLASSIFIED yes", YES,
       "balance <= 500 OR balance > 500"},
      {"IF balance <= 500 CLASSIFIED yes CLASSIFIED no", YES, "balance <= 500"},
      {"IF balance <= 500 CLASSIFIED yes CLASSIFIED no", NO, "balance > 500"},
      {"IF limit = balance CLASSIFIED no CLASSIFIED yes", YES, "limit != balance"},
      {"IF contact in { a } CLASSIFIED yes CLASSIFIED no", YES, "contact in {}"},
      {"IF contact in { a } CLASSIFIED yes CLASSIFIED no", NO, "contact not in {}"},
      {"IF contact = \"a\\\"b\" CLASSIFIED yes CLASSIFIED no", YES, "contact = \"a\"b\""},
      {"IF name = contact CLASSIFIED yes CLASSIFIED no", NO, "name != contact"},
      {"IF balance < -3 CLASSIFIED no IF limit < 1 CLASSIFIED no CLASSIFIED yes", YES,
       "balance >= -3 AND limit >= 1"},
      {"IF balance < 1 IF limit < 1 CLASSIFIED no CLASSIFIED yes CLASSIFIED no", YES,
       "balance < 1 AND limit >= 1"},
      // An OR group as the operand of an AND, and alternatives of several
      // conditions, are bracketed.
      {"IF balance < 1 IF limit < 1 CLASSIFIED yes CLASSIFIED yes CLASSIFIED no", YES,
       "balance < 1 AND ( limit < 1 OR limit >= 1 )"},
      {"IF balance < 1 IF limit < 1 CLASSIFIED yes CLASSIFIED no "
       "IF limit < 2 CLASSIFIED no CLASSIFIED yes",
       YES, "( balance < 1 AND limit < 1 ) OR ( balance >= 1 AND limit >= 2 )"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tree);
    fixture f;
    // ASSERT is needed because and_or would otherwise work on a tree that was not completely read.
    ASSERT_EQ(f.read(c.tree).ok, 1);
    EXPECT_EQ(and_or(&f.dt, c.cn), c.want);
  }
}
