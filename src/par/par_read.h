// The parallel table reader. A table file that is a regular file is cut into
// chunks that threads tokenise side by side; the chunks are stitched in file
// order. Whatever the chunks cannot settle on their own (a quoted string or a
// comment running over a cut is re-read from where it really ends; a token
// the fast reader leaves alone, a value of the wrong type, a failed read, an
// incomplete last row) is left to the one-thread reader, which takes over at
// the start of the row concerned with the token state it would have had
// there. So the rows, the texts (interned: equal texts, one pointer), the
// read errors with their reports, the token state and the stream position
// afterwards are those of read_table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "db.h"
#include "strcmpl.h"

// How files are cut. chunk_bytes 0 chooses by file size; min_file_bytes is
// the least a file must hold to be read in parallel; snap_to_lines moves
// every cut to just after a line break when one is near. Tests make chunks
// of a few bytes cut anywhere.
struct par_config {
  long long chunk_bytes;
  long long min_file_bytes;
  int snap_to_lines;
};
// The reader's own: chunks by file size, files of a megabyte or more.
inline constexpr par_config PAR_DEFAULT_CONFIG = {0, 1 << 20, 1};
par_config par_get_config();
void par_set_config(const par_config &cfg);

// 1 when `fp` is read in parallel: more than one thread, and a regular file
// with at least min_file_bytes from its current position to its end.
int par_readable(FILE *fp);
// Reads a table file against `sch` into `tab`, as read_table_one_thread
// does: a large regular file on several threads, with the same result.
int read_table(FILE *fp, table *tab, schema *sch);
// read_table, with every row holding `spare` more cells (left unset) after
// the schema's, so that the table can be widened in place (widen_table).
int read_table_spare(FILE *fp, table *tab, schema *sch, int spare);

// 1 when `fp` can be read in chunks (par_stream_rows), whatever the thread
// count: a regular file with at least min_file_bytes from its current
// position to its end. With one thread the chunks are read one after another
// on the calling thread.
int par_chunkable(FILE *fp);
// The same for the file named, from its start, before it is opened: 0 when
// it cannot be looked at.
int par_chunkable_file(const char *name);

// read_table_spare, in parallel when par_readable (else it is the one-thread
// reader): the same result, rows, texts, read_error, token state and
// stream position.
int par_read_table(FILE *fp, table *tab, schema *sch, int spare);
// 1 when par_read_table is worth it for `fp`: it reads every chunk twice (a
// check, then the cells), so below PAR_TABLE_THREADS threads the one-thread
// reader is faster.
enum { PAR_TABLE_THREADS = 4 };
int par_reads_faster(FILE *fp);
// The rows the table file `fp` likely holds from its position on, as many
// as the length of its first lines makes likely (at most a row for every
// two bytes a value); -1 when that cannot be told.
long long par_likely_rows(FILE *fp, int nos_attributes);
// The same for bytes [from, end) of the file `fd`.
long long par_likely_rows_in(int fd, long long from, long long end, int nos_attributes);

// A stretch of the file whose rows are settled.
struct par_chunk {
  long long start;        // file offset where its tokens begin to be read
  long long first_value;  // index in the file of its first value
  long long nos_values;   // values that begin in it
};

// A table file checked in place, its rows not stored: the chunks cover the
// first nos_rows rows; the rows after them, read by the one-thread reader,
// are in `tail` (usually none).
struct par_table {
  int fd;                         // the file, read with pread
  long long file_end;             // its size when the reading began
  const schema *sch;
  std::vector<par_chunk> chunks;  // in file order
  long long nos_rows;             // rows beginning in the chunks
  table tail;                     // the rows after them
};

// Reads the table file `fp` against `sch` as read_table does, keeping only
// what par_visit_rows needs: 1 on success; 0 with read_error set and the
// stream where read_table would leave it, ready for print_read_error.
// Only for a stream where par_readable gives 1.
int par_check_table(FILE *fp, schema *sch, par_table *pt);

// One row handed to a visitor: its number in the file, its cells as
// read_table would hold them except that every text is the visitor's own
// copy (NUL-terminated, valid during the call; the missing string is
// null_str), and the length of every text cell; `words`, when not null,
// holds every text cell of 1 to 8 bytes as text_word gives it (0 for other
// lengths). The streams below hand over `nos` rows at once, one after
// another: row i's cells (lens, words) are the n from i * n on, n being
// the schema's size, and its number is row_no + i. A visitor is given one.
struct par_row {
  long long row_no;
  const tuple_elem *cells;
  const int *lens;
  const uint64_t *words;
  int nos = 1;
};

// The rows of a checked table come in tasks: one per chunk, in file order,
// then one for the tail. Tasks may be visited at the same time on several
// threads; each visits its rows in order on the calling thread.
int par_nos_tasks(const par_table *pt);
void par_visit_rows(const par_table *pt, int task, const std::function<void(const par_row &)> &fn);

// Reads the table file `fp` against `sch` as read_table does, handing its
// rows over as they are read instead of keeping them. Each chunk's check
// reads its rows too, so where every chunk begins a row (a table of a row a
// line) each byte is tokenised once; from the first chunk that does not, or
// that cannot be settled, the rest is read as par_check_table and
// par_visit_rows read it. The rows come in tasks, in file order. A task's
// rows go to row_fn in order on one thread, several tasks at once on several
// threads, each task with a slot (0 .. par_stream_slots()-1) that no other
// task in progress has; one at a time, in file order, the slot of each task
// that gave rows is given to done (its rows are the table's next ones) or
// to drop (they are to be forgotten: they come again in later tasks), on
// whichever thread of the run gets to it (the calling thread or a helper:
// the steps must not care which). A few tasks per thread are in progress at once. The rows are as
// par_visit_rows gives them, but several at a time (par_row), and row_no
// counts the rows of their task.
// 1 on success; 0 with read_error set and the stream where read_table would
// leave it, ready for print_read_error: the rows given to done before are
// then to be dropped too. Only for a stream where par_chunkable gives 1.
int par_stream_slots();
int par_stream_rows(FILE *fp, schema *sch, const std::function<void(int slot, const par_row &)> &row_fn,
                    const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop);
// par_stream_rows over a stretch of a file read as a table file of its own:
// `fp` reads bytes [from, end) of the file `fd` and is at `from`, its
// positions (ftello, fseeko) being offsets in the file. The chunks are read
// from fd with pread; what they leave, fp reads. Also on one thread, where
// it is slower than the one-thread reader.
int par_stream_range(FILE *fp, int fd, long long end, schema *sch,
                     const std::function<void(int slot, const par_row &)> &row_fn,
                     const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop);
// par_stream_rows over the table files fps[0 .. nos-1] read one after
// another, as read_table would read them in turn, the chunks of all of them
// side by side: ended(f) is called, as done is, once every row of file f
// was given to done, before any row of the next. fds and ends, when
// given, are as for par_stream_range (else each file's own, to its end).
// -1 on success, else the file whose read failed, as par_stream_rows fails
// (no file after it is read). Only for streams where par_chunkable gives 1.
int par_stream_files(int nos, FILE *const *fps, const int *fds, const long long *ends, schema *sch,
                     const std::function<void(int slot, const par_row &)> &row_fn,
                     const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop,
                     const std::function<void(int file)> &ended);

// A watcher of the bytes that the reader reads in chunks (par_stream_files,
// par_check_table and the readers on them): when set, each chunk's bytes
// [start, stop) of the file `fd` are shown to it once they are read, on the
// thread that reads them (several at once), before its rows are handed
// over. A chunk checked again is shown again; a chunk whose read fails is
// not shown, nor are the bytes the one-thread reader reads. Null: none (the
// default). `values` is the count of values the reader found beginning in
// the chunk, as the tokenizer splits them, or -1 when it stopped at one it
// leaves to the one-thread reader.
typedef void (*par_chunk_watch)(int fd, long long start, long long stop, const unsigned char *bytes,
                                long long values);
void par_set_chunk_watch(par_chunk_watch fn);
