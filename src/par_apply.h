// class and split over a table checked in place (par_check_table): rows are
// classified and formatted by several threads, each range into a buffer of
// its own, and the buffers are written in file order. The bytes written are
// those of print_db and print_table over the classified table; the rows are
// read again from the file instead of being held.
#pragma once
#include <cstdio>

#include "db.h"
#include "dt.h"
#include "par_read.h"

// 1 when the tree classifies every row of the table (a tree read from a
// tree file always does); 0 when some row cannot be classified.
int par_classifies_all(const par_table *pt, const decision_tree *dt);

// What print_db writes for the table widened by the class attribute `det`
// (whose column classify has filled with each row's class name).
void par_print_classified(FILE *out, const par_table *pt, const decision_tree *dt, attribute det);

// What print_table writes for the table of class `cn` that split_classify
// makes: the rows the tree assigns to that class, in table order.
void par_print_class_rows(FILE *out, const par_table *pt, const decision_tree *dt, class_no cn);
