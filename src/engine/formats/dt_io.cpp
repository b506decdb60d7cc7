#include "dt_io.h"

#include <cassert>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "dt_util.h"
#include "gen_io.h"
#include "strcmpl.h"

// ---------------------------------------------------------------------------
// Reading decisions

static int fail(const char *msg) {
  read_error = msg;
  return 0;
}

// What follows "CLASSIFIED": a class name and an optional "@ cf" with an
// optional "%" written directly after the number.
static int read_class_decision(FILE *fp, decision *dec, const decision_tree *dt) {
  read_token(fp);
  if (my_tok != TOK_VAR && my_tok != TOK_STR) return fail("expecting class name");
  class_no cn = get_class_no(tok_val, dt->cl);
  if (cn < 0) return fail("bad class name");
  int cf = 100;
  if (ignore_spaces(fp) == '@') {
    read_ch(fp);
    read_token(fp);
    if (!tok_is_num()) return fail("expecting certainty factor");
    if (!tok_num_in_range()) return 0;
    cf = tok_num;
    int c = read_ch(fp);
    if (c != '%' && c != EOF) ungetc(c, fp);
    if (cf > 100) return fail("certainty factor > 100%");
  }
  dec->class_ = C_leaf;
  dec->op = OP_none;
  dec->inf.c_c.choice = cn;
  dec->inf.c_c.cf = cf;
  return 1;
}

static int read_operator(FILE *fp, decision *dec) {
  read_token(fp);
  dec_op op = OP_none;
  if (my_tok == TOK_SYM || my_tok == TOK_VAR) op = lookup_dec_op(tok_val);
  if (op == OP_none) return fail("expecting operator");
  dec->op = op;
  return 1;
}

static int read_if_num(FILE *fp, decision *dec, const decision_tree *dt) {
  if (dec->op != OP_eq && dec->op != OP_le && dec->op != OP_lt)
    return fail("bad operator for number");
  read_token(fp);
  if (tok_is_num()) {
    if (!tok_num_in_range()) return 0;
    dec->class_ = N_const;
    dec->inf.n_c.val = tok_num;
    return 1;
  }
  if (my_tok == TOK_VAR) {
    attr_no att2 = get_attr_no(tok_val, dt->sch);
    if (att2 < 0) return fail("bad attribute name");
    if (!is_attr_num(att2, dt->sch)) return fail("can't compare number with string");
    dec->class_ = N_pair;
    dec->inf.pair.att2 = att2;
    return 1;
  }
  return fail("expecting number or attribute name");
}

static int read_if_str(FILE *fp, decision *dec, const decision_tree *dt) {
  if (dec->op != OP_eq) return fail("bad operator for string");
  read_token(fp);
  if (tok_is_str()) {
    dec->class_ = S_const;
    dec->inf.s_c.val = xstrdup(tok_val);  // owned by the decision from now on
    return 1;
  }
  if (my_tok == TOK_VAR) {
    attr_no att2 = get_attr_no(tok_val, dt->sch);
    if (att2 < 0) return fail("bad attribute name");
    if (!is_attr_str(att2, dt->sch)) return fail("can't compare number with string");
    dec->class_ = S_pair;
    dec->inf.pair.att2 = att2;
    return 1;
  }
  return fail("expecting literal string or attribute name");
}

// A set is read and dropped: the decision never carries its elements.
static int read_if_str_in_set(FILE *fp, decision *dec) {
  dec->class_ = S_set;
  dec->inf.s_s.nos_elems = 0;
  dec->inf.s_s.elems = nullptr;
  read_token(fp);
  if (!tok_is_sym("{")) return fail("set must begin with }");
  do read_token(fp);
  while (!tok_is_sym("}") && !tok_is_eof());
  if (tok_is_eof()) return fail("set must end with }");
  return 1;
}

// What follows "IF": attribute, operator and value.
static int read_if_decision(FILE *fp, decision *dec, const decision_tree *dt) {
  read_token(fp);
  if (my_tok != TOK_VAR) return fail("expecting attribute name");
  attr_no attr = get_attr_no(tok_val, dt->sch);
  if (attr < 0) return fail("bad attribute name");
  dec->attr = attr;
  if (!read_operator(fp, dec)) return 0;
  elem_type type = dt->sch->elems[attr].type;
  if (type == ET_num) return read_if_num(fp, dec, dt);
  if (type == ET_str)
    return dec->op == OP_in ? read_if_str_in_set(fp, dec) : read_if_str(fp, dec, dt);
  assert(0);
  return 0;
}

static int read_decision(FILE *fp, decision *dec, const decision_tree *dt) {
  read_token(fp);
  if (tok_is_var("IF")) return read_if_decision(fp, dec, dt);
  if (tok_is_var("CLASSIFIED")) return read_class_decision(fp, dec, dt);
  return fail("expecting IF or CLASSIFIED");
}

// ---------------------------------------------------------------------------
// Reading trees

static tree_node *mk_tree_node(const decision &dec) {
  tree_node *tn = new (std::nothrow) tree_node;
  if (!tn) out_of_memory();
  tn->dec = dec;
  tn->nos_children = 0;
  tn->children = nullptr;
  return tn;
}

// Reads one node with its whole subtree into *place, in pre-order. Every node
// hangs in its parent before its children are read, so a failure leaves the
// nodes read so far in the tree. The walk keeps its own stack of the slots
// still to fill, so nesting costs heap rather than call stack.
static int read_tn(FILE *fp, tree_node **place, const decision_tree *dt) {
  struct slot {
    tree_node **place;
    int depth;
  };
  std::vector<slot> todo{{place, 1}};
  while (!todo.empty()) {
    slot s = todo.back();
    todo.pop_back();
    if (s.depth > TREE_MAX_DEPTH) return fail("tree nested too deeply");
    decision dec;
    std::memset(&dec, 0, sizeof dec);
    if (!read_decision(fp, &dec, dt)) return 0;
    tree_node *tn = mk_tree_node(dec);
    *s.place = tn;
    if (is_leaf(dec)) continue;
    int n = nos_choices(dec);
    tn->children = new (std::nothrow) tree_node *[n];
    if (!tn->children) out_of_memory();
    tn->nos_children = n;
    for (int i = 0; i < n; i++) tn->children[i] = nullptr;
    // Last child pushed first: child 0 and its subtree are read first.
    for (int i = n - 1; i >= 0; i--) todo.push_back({&tn->children[i], s.depth + 1});
  }
  return 1;
}

int read_decision_tree_quietly(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl) {
  dt->sch = sch;
  dt->cl = cl;
  dt->tree = nullptr;
  return read_tn(fp, &dt->tree, dt);
}

int read_decision_tree(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl) {
  if (!read_decision_tree_quietly(fp, dt, sch, cl)) {
    print_read_error(stderr, fp, "reading tree");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Printing trees

std::string quoted_constant(const char *s) {
  std::string q = "\"";
  for (const char *p = s; *p; p++) {
    if (*p == '"' || *p == '\\') q += '\\';
    q += *p;
  }
  return q + "\"";
}

static void print_quoted(FILE *fp, const char *str) { fputs(quoted_constant(str).c_str(), fp); }

// The value of a test as the tree file writes it; `escape` selects the
// round-trip form of string constants.
static void print_test_value(FILE *fp, const decision &dec, const decision_tree *dt,
                             bool escape) {
  switch (dec.class_) {
    case N_const:
      fprintf(fp, "%d", dec.inf.n_c.val);
      break;
    case S_const:
      if (escape)
        print_quoted(fp, dec.inf.s_c.val);
      else
        fprintf(fp, "\"%s\"", dec.inf.s_c.val);
      break;
    case S_set:
      fputs("{}", fp);
      break;
    case N_pair:
    case S_pair:
      fputs(name_of_attrib(dec.inf.pair.att2, dt->sch), fp);
      break;
    case C_leaf:
      break;
  }
}

// One decision in its line form, without the line feed.
static void print_decision(FILE *fp, const decision &dec, const decision_tree *dt) {
  if (is_leaf(dec)) {
    const char *name = name_of_class(dec.inf.c_c.choice, dt->cl);
    fputs("CLASSIFIED ", fp);
    if (is_var_name(name))
      fputs(name, fp);
    else
      print_quoted(fp, name);
    if (dec.inf.c_c.cf < 100) fprintf(fp, "  @ %d%%", dec.inf.c_c.cf);
    return;
  }
  fprintf(fp, "IF %s %s ", name_of_attrib(dec.attr, dt->sch), name_of_dec_op(dec.op));
  print_test_value(fp, dec, dt, true);
}

// A node and its subtree in pre-order, each line indented by 4 blanks per level.
static void print_tn(FILE *fp, const tree_node *root, const decision_tree *dt, int indent) {
  struct item {
    const tree_node *tn;
    int indent;
  };
  std::vector<item> todo{{root, indent}};
  while (!todo.empty()) {
    item it = todo.back();
    todo.pop_back();
    print_indent(fp, it.indent);
    print_decision(fp, it.tn->dec, dt);
    putc('\n', fp);
    for (int i = it.tn->nos_children - 1; i >= 0; i--)
      if (it.tn->children[i]) todo.push_back({it.tn->children[i], it.indent + 4});
  }
}

void print_decision_tree(FILE *fp, const decision_tree *dt) {
  if (dt->tree) print_tn(fp, dt->tree, dt, 0);
}

void print_dec_list(FILE *fp, decision_list dl, const decision_tree *dt) {
  for (; dl; dl = dl->next) {
    print_decision(fp, dl->dec, dt);
    putc('\n', fp);
  }
}

// ---------------------------------------------------------------------------
// And/or expressions

enum and_or_state { aos_top = 0, aos_and = 1, aos_or = 2 };

// Whether each node's subtree may choose the class, computed for the whole
// tree in one pass so that printing stays linear in the tree's size.
typedef std::unordered_map<const tree_node *, bool> choose_memo;

static void fill_choose_memo(choose_memo &memo, class_no cn, const tree_node *root) {
  std::vector<const tree_node *> order, todo{root};
  while (!todo.empty()) {
    const tree_node *tn = todo.back();
    todo.pop_back();
    order.push_back(tn);
    for (int i = 0; i < tn->nos_children; i++)
      if (tn->children[i]) todo.push_back(tn->children[i]);
  }
  memo.reserve(order.size());
  // Every node comes before its children in `order`: walking it backwards
  // finishes the children first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const tree_node *tn = *it;
    bool may = false;
    if (is_leaf(tn->dec)) {
      may = tn->dec.inf.c_c.choice == cn;
    } else {
      for (int i = 0; i < tn->nos_children && !may; i++)
        may = tn->children[i] && memo[tn->children[i]];
    }
    memo[tn] = may;
  }
}

static bool child_may_choose(const choose_memo &memo, const tree_node *tn, int i) {
  const tree_node *child = tn->children[i];
  if (!child) return false;
  auto it = memo.find(child);
  return it != memo.end() && it->second;
}

// The condition under which the test sends a row to child `i`.
static void print_decision_as_boolean(FILE *fp, const decision &dec, const decision_tree *dt,
                                      int i) {
  if (is_leaf(dec)) {
    fputs("ERROR formating classification as decision", fp);
    return;
  }
  fprintf(fp, "%s %s ", name_of_attrib(dec.attr, dt->sch),
          i == 0 ? name_of_dec_op(dec.op) : name_of_not_dec_op(dec.op));
  print_test_value(fp, dec, dt, false);
}

// The printer's steps, kept on an explicit stack in place of recursion: a
// fixed text, the expression of a node, the expression of one branch of a
// node, or a branch's condition.
enum aos_step_kind { AS_text, AS_node, AS_branch, AS_cond };

struct aos_step {
  aos_step_kind kind;
  const tree_node *tn;
  int child;
  and_or_state state;
  const char *text;
};

typedef std::vector<aos_step> aos_stack;

// Steps are pushed in reverse of the order in which they write.
static void push_text(aos_stack &todo, const char *text) {
  todo.push_back({AS_text, nullptr, 0, aos_top, text});
}

static void push_branch(aos_stack &todo, const tree_node *tn, int i, and_or_state s) {
  todo.push_back({AS_branch, tn, i, s, nullptr});
}

// The expression for node `tn` in state `s`.
static void print_tn_as_and_or(FILE *fp, aos_stack &todo, const choose_memo &memo,
                               class_no cn, const tree_node *tn, and_or_state s) {
  if (is_leaf(tn->dec)) {
    if (s == aos_top) fputs(leaf_chooses(cn, tn) ? "TRUE" : "FALSE", fp);
    return;
  }
  int w = 0, first = -1;
  for (int i = 0; i < tn->nos_children; i++)
    if (child_may_choose(memo, tn, i)) {
      if (first < 0) first = i;
      w++;
    }
  if (w == 0) {
    if (s == aos_top) fputs("FALSE", fp);
    return;
  }
  if (w == 1) {
    push_branch(todo, tn, first, s);
    return;
  }
  // An OR group; bracketed when it is the operand of an AND.
  int last = tn->nos_children < 2 ? tn->nos_children : 2;
  if (s == aos_and) {
    fputs("( ", fp);
    push_text(todo, " )");
  }
  int alts[2], nalts = 0;
  for (int i = 0; i < last; i++)
    if (child_may_choose(memo, tn, i)) alts[nalts++] = i;
  for (int k = nalts; k-- > 0;) {
    push_branch(todo, tn, alts[k], aos_or);
    if (k > 0) push_text(todo, " OR ");
  }
}

// The expression for child `i` of `tn`: the condition for that child, joined
// by AND with the child's own expression.
static void print_branch_as_and_or(FILE *fp, aos_stack &todo, int i, class_no cn,
                                   const tree_node *tn, and_or_state s) {
  const tree_node *child = tn->children[i];
  bool only_choice = leaf_chooses(cn, child);
  bool brackets = s == aos_or && !only_choice;
  if (brackets) {
    fputs("( ", fp);
    push_text(todo, " )");
  }
  if (!only_choice) {
    todo.push_back({AS_node, child, 0, aos_and, nullptr});
    push_text(todo, " AND ");
  }
  todo.push_back({AS_cond, tn, i, s, nullptr});
}

void print_decision_tree_as_and_or(FILE *fp, class_no cn, const decision_tree *dt) {
  if (!dt->tree) return;
  choose_memo memo;
  fill_choose_memo(memo, cn, dt->tree);
  aos_stack todo;
  todo.push_back({AS_node, dt->tree, 0, aos_top, nullptr});
  while (!todo.empty()) {
    aos_step st = todo.back();
    todo.pop_back();
    switch (st.kind) {
      case AS_text:
        fputs(st.text, fp);
        break;
      case AS_node:
        print_tn_as_and_or(fp, todo, memo, cn, st.tn, st.state);
        break;
      case AS_branch:
        print_branch_as_and_or(fp, todo, st.child, cn, st.tn, st.state);
        break;
      case AS_cond:
        print_decision_as_boolean(fp, st.tn->dec, dt, st.child);
        break;
    }
  }
}
