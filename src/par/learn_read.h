// Table files read into compact rows (learn_rows.h) by the parallel reader.
#pragma once
#include <cstdio>
#include <functional>

#include "learn_rows.h"

// The rows of a table file read against lr->sch, added to the current class
// of `lr`: several threads read it side by side when the reader can
// (par_read.h), and only the compact rows are kept. 1 on success; 0 with
// read_error set and the stream ready for print_read_error, and then `lr`
// may already hold rows read before the error: drop it.
int add_table_file(FILE *fp, learn_rows *lr);

// The same for the bytes of a table file that `fp` reads up to offset `end`
// of the file `fd` (a stream over a range of it, positioned at the range's
// start), whatever the thread count: *count the rows added.
int add_table_range(FILE *fp, int fd, long long end, learn_rows *lr, long long *count);

// The table files fps[0 .. nos-1] (each one that par_chunkable takes), read
// as add_table_file reads them, one after another, each ending a class of
// `lr` (end_learn_class), their chunks read side by side. -1 on success,
// else the file whose read failed, as add_table_file fails.
int add_table_files(int nos, FILE *const *fps, learn_rows *lr);
// The same over stretches of table files, each as add_table_range takes
// one: fps[f] reads file fds[f] up to offset ends[f]. ended(f) is called as
// file f's class is ended, the reader's token state then that at its end.
int add_table_ranges(int nos, FILE *const *fps, const int *fds, const long long *ends, learn_rows *lr,
                     const std::function<void(int file)> &ended);
