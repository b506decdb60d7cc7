/*
 * Tells a leaf from a test, turns operators into text and back, and copies a decision by the union
 * member its kind selects.
 */
#include "dt_util.h"

#include <cassert>
#include <cstring>

int is_leaf(decision dec) { return dec.class_ == C_leaf; }

// A leaf counts as 1 here, although its tree_node has 0 children.
int nos_choices(decision dec) { return dec.class_ == C_leaf ? 1 : 2; }

const char *name_of_dec_op(dec_op op) {
  switch (op) {
    case OP_none: return "** none **";
    case OP_le: return "<=";
    case OP_lt: return "<";
    case OP_eq: return "=";
    case OP_in: return "in";
  }
  return "** ERROR **";
}

// Text for outcome 1, where the test fails: OP_le, a "<=" test, gives ">".
const char *name_of_not_dec_op(dec_op op) {
  switch (op) {
    case OP_none: return "** none **";
    case OP_le: return ">";
    case OP_lt: return ">=";
    case OP_eq: return "!=";
    case OP_in: return "not in";
  }
  return "** ERROR **";
}

// Written operator names, tried in this order; the negated forms are not
// accepted as input.
static const struct {
  const char *text;
  dec_op op;
} op_names[] = {{"==", OP_eq}, {"=", OP_eq}, {"<=", OP_le}, {"<", OP_lt}, {"in", OP_in}};

// The whole text must match; null or unknown text gives OP_none. Both "==" and "=" give OP_eq,
// which name_of_dec_op writes as "=".
dec_op lookup_dec_op(const char *text) {
  if (!text) return OP_none;
  for (const auto &n : op_names)
    if (std::strcmp(text, n.text) == 0) return n.op;
  return OP_none;
}

void copy_decision(decision *to, const decision *from) {
  to->class_ = from->class_;
  to->op = from->op;
  to->attr = from->attr;
  // The kind says which union member is valid, so only that one is read.
  switch (to->class_) {
    case C_leaf:
      to->inf.c_c.choice = from->inf.c_c.choice;
      to->inf.c_c.cf = from->inf.c_c.cf;
      break;
    case N_const:
      to->inf.n_c.val = from->inf.n_c.val;
      break;
    case S_const:
      to->inf.s_c.val = from->inf.s_c.val;  // shared, not duplicated
      break;
    case N_pair:
    case S_pair:
      to->inf.pair.att2 = from->inf.pair.att2;
      break;
    case S_set:
      assert(0);
      break;
  }
}
