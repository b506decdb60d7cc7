// Tree files, decision-list printing and and/or expressions.
#pragma once
#include <cstdio>
#include <string>

#include "dt.h"

enum { TREE_MAX_DEPTH = 10000 };  // deepest nesting a tree file may have

// Reads a tree file; on failure writes the read-error report ("reading
// tree") and gives 0.
int read_decision_tree(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl);
// The same without the report: on failure read_error is set and the stream
// stands where reading stopped.
int read_decision_tree_quietly(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl);
void print_decision_tree(FILE *fp, const decision_tree *dt);
void print_dec_list(FILE *fp, decision_list dl, const decision_tree *dt);
void print_decision_tree_as_and_or(FILE *fp, class_no cn, const decision_tree *dt);
// A text between double quotes, with a backslash before every double quote
// and every backslash: a string constant as the tree file writes it, which
// reads back as the same text.
std::string quoted_constant(const char *s);
