// `sprig import`: a CSV file made into a ready project directory.
#pragma once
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
