// Small operations on single decisions.
#pragma once
#include "dt.h"

// Decisions are passed by value, except in copy_decision, whose copy shares a string constant's
// text.
int is_leaf(decision dec);
int nos_choices(decision dec);
const char *name_of_dec_op(dec_op op);
const char *name_of_not_dec_op(dec_op op);
dec_op lookup_dec_op(const char *text);
void copy_decision(decision *to, const decision *from);
