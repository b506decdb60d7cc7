// Tree reader, tree printer and and/or printer. The first input byte chooses
// one of a few class schemas (plain names, names that need quoting, repeated
// names, no names at all) over a fixed schema; the rest is the tree file.
// A tree that reads must be well formed, must print, and what it prints must
// read back to a tree that prints the same bytes (except trees holding a set
// test, whose "{}" does not read back). For every class, the and/or
// expression must hold exactly for the rows the tree gives that class.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"
#include "dt.h"
#include "dt_io.h"
#include "fuzz_common.h"
#include "gen_io.h"

namespace {

// The order matters: check_and_or fills its rows by position, with texts at 0 and 2 and numbers at
// 1 and 3. Changing an attribute here means changing those assignments too.
attribute bank_atts[] = {
    {"name", ET_str, 8}, {"balance", ET_num, 7}, {"contact", ET_str, 7}, {"limit", ET_num, 5}};
schema bank = {4, bank_atts};

// Arrays and not literals, because the name lists hold pointers to non-const char.
char n_yes[] = "yes", n_no[] = "no", n_ab[] = "a b", n_q[] = "q\"b\\", n_x[] = "x",
     n_nl[] = "line\nbreak";
char *names0[] = {n_yes, n_no};
char *names1[] = {n_yes, n_no, n_ab, n_q, n_nl};
char *names3[] = {n_x, n_x, n_no};
// The third entry has no classes, so no leaf can pass the class check in check_nodes and every
// read with it has to fail. In the fourth, classes 0 and 1 share a name and differ only by number.
class_sch classes[] = {
    {{"class", ET_str, 5}, 2, names0},
    {{"class", ET_str, 5}, 5, names1},
    {{"class", ET_str, 5}, 0, nullptr},
    {{"class", ET_num, 5}, 3, names3},
};
const int nos_class_schemas = sizeof classes / sizeof classes[0];

const char *const tree_messages[] = {"expecting IF or CLASSIFIED",
                                     "expecting class name",
                                     "bad class name",
                                     "expecting certainty factor",
                                     "certainty factor > 100%",
                                     "expecting attribute name",
                                     "bad attribute name",
                                     "expecting operator",
                                     "bad operator for number",
                                     "expecting number or attribute name",
                                     "can't compare number with string",
                                     "bad operator for string",
                                     "set must begin with }",
                                     "set must end with }",
                                     "expecting literal string or attribute name",
                                     "number out of range",
                                     "tree nested too deeply",
                                     nullptr};

bool known_message(const char *msg) {
  if (!msg) return false;
  for (const char *const *m = tree_messages; *m; m++)
    if (strcmp(*m, msg) == 0) return true;
  return false;
}

// Filled by check_nodes and used to decide which later checks apply and which constants the test
// rows are built from. The pointers in strs belong to the tree, so the tree must outlive this
// record.
struct tree_facts {
  bool has_set = false;
  bool odd_text = false;  // a string constant holding a quote or a bracket
  int depth = 0;          // tests on the longest path
  std::vector<int> nums;
  std::vector<const char *> strs;
};

// Checks every node and gathers what the later checks need.
void check_nodes(const tree_node *root, const class_sch *cl, tree_facts &f) {
  struct item {
    const tree_node *tn;
    int depth;
  };
  // An explicit stack instead of recursion, so a deeply nested tree does not use up the call
  // stack. The second child is pushed last and so visited first, which decides which constants are
  // gathered before the limits are reached.
  std::vector<item> todo{{root, 0}};
  while (!todo.empty()) {
    item it = todo.back();
    todo.pop_back();
    const tree_node *tn = it.tn;
    FUZZ_CHECK(tn != nullptr, "node present");
    const decision &d = tn->dec;
    if (d.class_ == C_leaf) {
      FUZZ_CHECK(tn->nos_children == 0 && tn->children == nullptr, "leaf has no children");
      FUZZ_CHECK(d.op == OP_none, "leaf operator");
      FUZZ_CHECK(0 <= d.inf.c_c.choice && d.inf.c_c.choice < cl->nos_classes, "leaf class");
      FUZZ_CHECK(d.inf.c_c.cf <= 100, "certainty factor at most 100");
      continue;
    }
    // The root has depth 0, so a single test gives 1 and a tree that is only a leaf leaves 0.
    f.depth = std::max(f.depth, it.depth + 1);
    FUZZ_CHECK(tn->nos_children == 2 && tn->children, "test has two children");
    FUZZ_CHECK(0 <= d.attr && d.attr < bank.size, "tested attribute");
    elem_type t = bank.elems[d.attr].type;
    switch (d.class_) {
      case N_const:
      case N_pair:
        FUZZ_CHECK(t == ET_num, "number test on a number attribute");
        FUZZ_CHECK(d.op == OP_eq || d.op == OP_le || d.op == OP_lt, "number operator");
        if (d.class_ == N_pair)
          FUZZ_CHECK(bank.elems[d.inf.pair.att2].type == ET_num, "number pair");
        else if (f.nums.size() < 3)
          f.nums.push_back(d.inf.n_c.val);
        break;
      case S_const:
      case S_pair:
        FUZZ_CHECK(t == ET_str, "string test on a string attribute");
        FUZZ_CHECK(d.op == OP_eq, "string operator");
        if (d.class_ == S_pair) {
          FUZZ_CHECK(bank.elems[d.inf.pair.att2].type == ET_str, "string pair");
        } else {
          FUZZ_CHECK(d.inf.s_c.val && strlen(d.inf.s_c.val) <= TOK_MAX, "string constant");
          if (strpbrk(d.inf.s_c.val, "\"()")) f.odd_text = true;
          if (f.strs.size() < 2) f.strs.push_back(d.inf.s_c.val);
        }
        break;
      case S_set:
        FUZZ_CHECK(t == ET_str && d.op == OP_in, "set test");
        FUZZ_CHECK(d.inf.s_s.nos_elems == 0 && d.inf.s_s.elems == nullptr, "set is empty");
        f.has_set = true;
        break;
      // Leaves have already been handled above; the case is here only to name every class in the
      // switch.
      case C_leaf:
        break;
    }
    for (int i = 0; i < 2; i++) todo.push_back({tn->children[i], it.depth + 1});
  }
}

// ------------------------------------------------ evaluating an and/or text
// Grammar of the printer's output: expr = term {" OR " term}; term = factor
// {" AND " factor}; factor = "( " expr " )" | condition | TRUE | FALSE.
struct expr_eval {
  // Only a reference, so the string must stay alive while the evaluator is used. The position p
  // moves just past text that was matched, so it never exceeds s.size(), beyond which compare
  // would throw.
  const std::string &s;
  size_t p = 0;
  tuple row;
  // Once set it is never cleared. The value returned then means nothing, so callers must look at
  // bad before using it.
  bool bad = false;

  bool eat(const char *lit) {
    size_t n = strlen(lit);
    if (s.compare(p, n, lit) == 0) {
      p += n;
      return true;
    }
    return false;
  }
  std::string word() {
    size_t q = p;
    while (q < s.size() && s[q] != ' ') q++;
    std::string w = s.substr(p, q - p);
    p = q;
    return w;
  }
  bool expr() {
    // The loop calls term() before looking at v. Written as v || term(), a true left side would
    // skip the call and leave the right side's text unread, and parsing would go wrong from there.
    bool v = term();
    while (!bad && eat(" OR ")) v = term() || v;
    return v;
  }
  bool term() {
    // As in expr, factor() comes first so that its text is consumed even when v is already false.
    bool v = factor();
    while (!bad && eat(" AND ")) v = factor() && v;
    return v;
  }
  bool factor() {
    if (eat("( ")) {
      bool v = expr();
      if (!eat(" )")) bad = true;
      return v;
    }
    // Tried before an attribute name is read; this works because no name in the bank schema begins
    // with TRUE or FALSE.
    if (eat("TRUE")) return true;
    if (eat("FALSE")) return false;
    std::string attr = word();
    int a = get_attr_no(attr.c_str(), &bank);
    if (a < 0 || !eat(" ")) {
      bad = true;
      return false;
    }
    std::string op = word();
    // Joins the two words into one operator, "not in", so the test below can compare it whole.
    if (op == "not") op += " " + (eat(" ") ? word() : std::string());
    if (!eat(" ")) {
      bad = true;
      return false;
    }
    if (op == "in" || op == "not in") {
      if (!eat("{}")) bad = true;
      return op == "in";
    }
    if (bank.elems[a].type == ET_num) {
      long long l = row[a].num, r;
      // A digit or a minus sign means a constant; anything else is taken as the name of a second
      // attribute, since names cannot start with either.
      if (p < s.size() && (s[p] == '-' || (s[p] >= '0' && s[p] <= '9'))) {
        r = std::stoll(word());
      } else {
        int b = get_attr_no(word().c_str(), &bank);
        if (b < 0) {
          bad = true;
          return false;
        }
        r = row[b].num;
      }
      // check_nodes allows only =, <= and < in the tree. The other three are their opposites,
      // which describe the rows that fail a test: for "balance <= 5" those with balance > 5.
      if (op == "<=") return l <= r;
      if (op == "<") return l < r;
      if (op == "=") return l == r;
      if (op == ">") return l > r;
      if (op == ">=") return l >= r;
      if (op == "!=") return l != r;
      bad = true;
      return false;
    }
    std::string l = row[a].str, r;
    if (eat("\"")) {
      // The constant ends at the next quote, with no escapes undone. A quote inside a constant
      // would cut it short, which is why trees with odd_text do not get this far.
      size_t q = s.find('"', p);
      if (q == std::string::npos) {
        bad = true;
        return false;
      }
      r = s.substr(p, q - p);
      p = q + 1;
    } else {
      int b = get_attr_no(word().c_str(), &bank);
      if (b < 0) {
        bad = true;
        return false;
      }
      r = row[b].str;
    }
    if (op == "=") return l == r;
    if (op == "!=") return l != r;
    bad = true;
    return false;
  }
};

// Checks each class's expression first by its form and then by its value, comparing it with what
// classify_tuple says for a set of rows. The nodes must have passed check_nodes before.
void check_and_or(const decision_tree &dt, const tree_facts &f) {
  const class_sch *cl = dt.cl;
  std::vector<std::string> exprs;
  for (int cn = 0; cn < cl->nos_classes; cn++) {
    mem_out out;
    print_decision_tree_as_and_or(out.fp, cn, &dt);
    std::string e = out.take();
    bool may = may_choose(cn, dt.tree);
    FUZZ_CHECK((e == "FALSE") == !may, "FALSE exactly when no leaf chooses the class");
    FUZZ_CHECK((nos_leaves_to_choose(cn, dt.tree) > 0) == may, "leaf count agrees");
    if (dt.tree->dec.class_ == C_leaf) FUZZ_CHECK(e == (may ? "TRUE" : "FALSE"), "leaf root");
    exprs.push_back(e);
  }
  // These trees get only the checks above, without evaluation on rows.
  if (f.odd_text || f.depth > 40) return;

  // Rows built from the tree's own constants and their neighbours.
  std::vector<int> nums = {NULL_NUM, 0};
  // A constant 5 gives 4, 5 and 6, so each of =, <= and < is tried on both sides of its limit. At
  // most three number and two text constants are gathered, giving up to 11 numbers and 3 texts, or
  // 3 * 11 * 3 * 11 = 1089 rows.
  for (int v : f.nums)
    for (long long d = -1; d <= 1; d++) {
      // Computed in long long because INT_MAX + 1 would overflow an int; values outside the int
      // range are then dropped.
      long long x = (long long)v + d;
      if (x >= INT_MIN && x <= INT_MAX) nums.push_back(int(x));
    }
  std::vector<const char *> strs = {null_str};
  for (const char *s : f.strs) strs.push_back(s);
  tuple_elem row[4];
  for (const char *name : strs)
    for (int bal : nums)
      for (const char *contact : strs)
        for (int lim : nums) {
          row[0].str = name;
          row[1].num = bal;
          row[2].str = contact;
          row[3].num = lim;
          class_no got = classify_tuple(row, &dt);
          FUZZ_CHECK(0 <= got && got < cl->nos_classes, "classified into a class");
          // Classes are compared by number, so two with the same name still count as different,
          // and exactly one expression may hold for each row.
          for (int cn = 0; cn < cl->nos_classes; cn++) {
            expr_eval ev{exprs[cn], 0, row};
            bool holds = ev.expr();
            // The position must have reached the end, or text left over after a valid beginning
            // would go unnoticed.
            FUZZ_CHECK(!ev.bad && ev.p == exprs[cn].size(), "and/or expression parses");
            FUZZ_CHECK(holds == (got == cn), "and/or expression holds for its class only");
          }
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte is read below, so there must be one. An input of one byte is an empty tree
  // file.
  if (size == 0) return 0;
  class_sch *cl = &classes[data[0] % nos_class_schemas];
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

  mem_in in(text);
  decision_tree dt;
  read_error = nullptr;
  // Must start before the read, because read_decision_tree writes its error report to stderr
  // itself instead of leaving that to the caller.
  stderr_capture cap;
  int ok = read_decision_tree(in.fp, &dt, &bank, cl);
  std::string err = cap.text();
  FUZZ_CHECK(dt.sch == &bank && dt.cl == cl, "tree keeps its schemas");
  if (!ok) {
    FUZZ_CHECK(known_message(read_error), "tree failure message");
    FUZZ_CHECK(is_report(err, "reading tree"), "tree read-error report");
    return 0;
  }
  FUZZ_CHECK(err.empty(), "no message after a good read");
  tree_facts f;
  // Has to come before printing and evaluating, which rely on the children, attributes and classes
  // checked here.
  check_nodes(dt.tree, cl, f);

  mem_out out;
  print_decision_tree(out.fp, &dt);
  std::string printed = out.take();
  // The test for empty comes first because back() on an empty string is undefined.
  FUZZ_CHECK(!printed.empty() && printed.back() == '\n', "printed tree ends its line");
  if (!f.has_set) {
    mem_in back(printed);
    decision_tree dt2;
    stderr_capture cap2;
    int ok2 = read_decision_tree(back.fp, &dt2, &bank, cl);
    cap2.end();
    FUZZ_CHECK(ok2, "printed tree reads back");
    mem_out out2;
    print_decision_tree(out2.fp, &dt2);
    // Comparing the printed bytes covers the whole tree without a second walk over the nodes.
    FUZZ_CHECK(out2.take() == printed, "printed tree reads back to the same bytes");
  }
  check_and_or(dt, f);
  return 0;
}
