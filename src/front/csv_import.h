// `sprig import`: a CSV file made into a ready project directory.
#pragma once
#include <string>
#include <vector>

// sprig import DATA [--class COLUMN] [--out DIR] [--test FRACTION [--seed N]]
//                   [--sep SEP] [--force]
//
// Reads DATA (CSV with a header line; comma, tab or ';' found from the
// header, or named with --sep) and writes the directory DIR (default: DATA's
// name without its extension, in the current directory) holding `schema`,
// `classes`, `import.json` and one table file `N-CLASS.tab` per class; with
// --test, a stratified hold-out instead: `train/N-CLASS.tab`,
// `test/N-CLASS.tab`, and all test rows in file order in `test.tab` with
// their classes in `test.labels`. Everything is written into a temporary
// directory beside DIR and renamed at the end. Prints a summary and the
// commands to run next on standard output.
// argv[0] is the command word. Gives the exit status.
int cmd_import(int argc, char **argv);

// What an import makes of a CSV text, in memory (for tests and fuzzing).
struct import_tables {
  std::string schema, classes, json;
  std::vector<std::string> train, test;  // per class; test empty without --test
  std::string test_all, test_labels;
  long rows = 0, skipped = 0;
};
// Imports the CSV text `csv` as `sprig import` imports a file, with the
// options of argv[1..argc) (the first of them the name the messages give
// the text), writing nothing: 1 with the files' contents in *out, 0 after a
// message on standard error.
int import_in_memory(const std::string &csv, int argc, char **argv, import_tables *out);

// The usage line of the command (without "usage: ").
extern const char *const import_usage;
