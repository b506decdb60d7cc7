// Outputs written whole or not at all, and the openers every command uses.
#pragma once
#include <cstdio>

// The openers end the run with their message when the file cannot be
// opened. Input streams are named for the message of a read that fails.
FILE *my_fopen(const char *name, const char *mode);
FILE *read_open(const char *name);
// An output that is a regular file (through any symbolic links), or a name
// that does not exist yet, is written to a new temporary file in the same
// directory, which replaces the file (keeping its permission bits) only when
// the output is finished, or at exit after a successful run. A failed run, a
// failed write or a stopping signal removes the temporary file and leaves
// the old one. Other outputs (devices, FIFOs, /dev/stdout) are written
// directly.
FILE *write_open(const char *name);
// write_open without the message: null when the output cannot be opened.
FILE *open_output(const char *name);
// Ends the run with the message of write_open for `name`.
[[noreturn]] void cannot_write(const char *name);
// read_open without the message: the input stream with its large buffer and
// its name, or null when the file cannot be opened.
FILE *try_read_open(const char *name);
// Ends an output opened with write_open whose content is complete: flushed,
// closed and put in place. A write that failed is reported at exit.
void finish_output(FILE *fp);
// 1 when the output `name` is a file, existing or not (then write_open puts
// it in place of the old one), rather than a device, a FIFO or a directory.
int output_is_file(const char *name);
// Writes a learned tree and one newline to the file `name` (through
// write_open and finish_output), or to standard output when it is "-".
struct decision_tree;
void write_tree_file(const char *name, const decision_tree *dt);
// 1 when the names a and b are the same file: the same existing regular file
// (device and inode, through links), or the same place (real directory and
// last part) for names that do not exist yet. "-", devices, FIFOs and
// directories are never the same file.
int same_file(const char *a, const char *b);

// Standard output with its large buffer, and the check of every output at
// exit; start_run calls it.
void start_outputs();
