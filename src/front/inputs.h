// The front door's inputs. Every input is looked at before anything is
// read, so that a file that cannot be read is named with the reason; only
// regular files are read by the checks, anything else is left to the
// classic reader. The schema, class schema and tree of a regular file are
// read completely, with nothing left over; a read that fails ends the run
// with the place where reading stopped before the readers' report
// (reads.h).
#pragma once
#include <cstdio>

struct schema;
struct class_sch;
struct decision_tree;

struct input {
  const char *name;
  bool regular;    // a regular file, which the checks read
  long long size;  // its size in bytes
};

// Looks at the input `name`: one that cannot be opened for reading ends the
// run, naming it with the reason.
input open_input(const char *name);
[[noreturn]] void open_failure(const char *name, int err);
// The input opened again to be read, named for a read that fails; closed
// again with close_input.
FILE *reopen_input(const input &in);
void close_input(FILE *fp);
// A read of the input `name` that failed with `err`: reported as the
// readers report it, and the run ends.
[[noreturn]] void input_read_failure(const char *name, int err);

// The class names of `cl`, separated by commas.
void print_class_names(FILE *to, const class_sch *cl);

// The schema and the class schema of a regular file.
void read_checked_schema(const input &in, schema *sch);
class_sch *read_checked_classes(const input &in);
// The tree of a regular file against `sch` and `cl`, read from the files
// schema_name and classes (null: the demonstration run's built-in classes
// yes and no). A tree the file does not hold ends the run with the place
// and what is wrong there, the tree reader's report and the classic
// commands' second one.
void read_checked_tree(const input &in, decision_tree *dt, schema *sch, class_sch *cl,
                       const char *schema_name, const char *classes);
// Reads the tree that `fp`, opened on the file `name`, holds against `sch`
// and `cl`, as read_checked_tree does but without the classic commands'
// second report: the front door's commands that take a tree and no classic
// command's reports.
void front_read_tree_file(const char *name, FILE *fp, decision_tree *dt, schema *sch,
                          class_sch *cl, const char *schema_name, const char *classes);
