// The commands' inputs read, or the run ended: the one step that every
// command of both executables takes to read a schema, a class schema, a
// table or a tree, and to end the run with the readers' report when the
// read fails.
#pragma once
#include <cstdio>

struct schema;
struct class_sch;
struct table;
struct decision_tree;

// Ends the run with status 1 after a reader failed on `fp`: the reader's
// report with the activity `what` ("reading schema" and the like). With
// `name`, the file fp reads, the place where reading stopped comes first
// ("name:line: reading stopped here").
[[noreturn]] void read_failure(FILE *fp, const char *what, const char *name = nullptr);

// The readers, each ending the run through read_failure when it fails.
void read_schema_or_exit(FILE *fp, schema *sch, const char *name = nullptr);
class_sch *read_class_sch_or_exit(FILE *fp, const char *name = nullptr);
// `spare` cells more per row leave room to widen the table in place.
void read_table_or_exit(FILE *fp, table *tab, schema *sch, int spare = 0,
                        const char *name = nullptr);
// The tree reader writes its own report; "reading decision tree" follows.
void read_tree_or_exit(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl);

// The line where reading `fp` (opened on the file `name`) stands, from 1; 0
// when unknown. The end of a file that ends with a newline counts as its
// last line.
long long stream_line(const char *name, FILE *fp);
// "name:line: ", or "name: " when the line is 0, on standard error.
void print_place(const char *name, long long line);
