// Outputs written whole or not at all, and the openers every command uses.
#pragma once
#include <cstddef>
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
// Ends the run with the message of write_open for `name`, whose opening
// failed with the error `err`.
[[noreturn]] void cannot_write(const char *name, int err);
// read_open without the message: the input stream with its large buffer and
// its name, or null when the file cannot be opened.
FILE *try_read_open(const char *name);
// Registers the temporary directory that a stopping signal removes: `paths`
// are its files, then the directories inside it, then the directory itself,
// each removed as a file or else as an empty directory (names not made yet
// are passed over). The caller keeps the paths alive until it registers
// another list or none (null). Installs the cleanup handlers.
void set_pending_dir(const char *const *paths, size_t n);
// Set by the front door: an output that cannot be opened is named with the
// reason ("couldn't open F for writing: REASON"); the classic commands give
// the name alone.
extern bool write_open_reasons;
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

// Ends the run at once with status 1 after writing `message` (whole lines)
// to standard error; for a failure on any thread, while others still work.
// The progress meter is erased and the temporary files of unfinished outputs
// are removed, as a stopping signal does, and nothing else runs: no handler
// at exit, no destructor, no flush of a stream.
[[noreturn]] void end_run_at_once(const char *message);
