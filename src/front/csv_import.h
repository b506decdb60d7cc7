// `sprig import`: a CSV file made into a ready project directory.
#pragma once
#include <functional>
#include <string>
#include <utility>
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

// The directory an import of `data` writes when no --out is given.
std::string import_default_dir(const char *data);
// A path as a word for the shell, quoted when it needs to be.
std::string import_shell_word(const std::string &s);
// Puts the files `files` (each a name inside the directory and its text)
// into the directory `out` as the import puts its own: written beside it
// and renamed into place at the end, an existing `out` refused unless
// `force` and it is an import's directory that holds neither `data` nor
// anything its import.json does not list. False after a message.
bool place_import_files(const char *data, const std::string &out, bool force,
                        const std::vector<std::pair<std::string, std::string>> &files);
// Runs `print`, which writes the summary of the import into `dir` on
// standard output: the directory is what the import makes, so a summary
// that cannot be written (standard output closed, full, or a pipe no one
// reads) is a warning.
void show_import_summary(const std::string &dir, const std::function<void()> &print);
