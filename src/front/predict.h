// New data encoded as an existing import encoded its CSV: `sprig predict`
// (a tree applied to a CSV, predictions written as CSV) and `sprig import
// --like` (a project directory in the old import's encoding).
#pragma once
#include <string>

#include "csv_import.h"

// sprig predict DIR TREE NEW.csv [-o OUT.csv] [--skip-bad] [--eval] [--sep C]
// argv[0] is the command word. Gives the exit status.
int cmd_predict(int argc, char **argv);

// sprig import --like DIR NEW.csv [--out NEWDIR] [--sep C] [--force]
// argv[0] is the command word. Gives the exit status.
int cmd_import_like(int argc, char **argv);

// What `sprig import --like` makes of the CSV text `csv`, in memory (for
// tests and fuzzing), with the import `like` (its schema, classes and
// import.json) and the options of argv[1..argc) (the command line's words,
// DIR only naming the import): 1 with the files' contents in *out (the
// tables per class in train, or every row in test_all when the CSV has no
// class column), 0 after a message on standard error.
int import_like_in_memory(const std::string &csv, const import_tables &like, int argc,
                          char **argv, import_tables *out);

// The usage lines (without "usage: ").
extern const char *const predict_usage;
extern const char *const import_like_usage;
