// class and split over a table that several threads read side by side:
// rows are classified and formatted by several threads, each range of rows
// into a buffer of its own, and the buffers are written in row order. The
// bytes written are those of print_db and print_table over the classified
// table. The rows are held as compact rows (learn_rows.h) on a few threads
// where those are small beside the file; else the table file is checked in
// place (par_check_table) and its rows are read again as they are
// formatted.
#pragma once
#include <cstdio>

#include "db.h"
#include "dt.h"
#include "learn_rows.h"
#include "par_read.h"

// Compact rows are read in one pass and formatted without a second reading,
// but they are held: from this many threads on, where checking the file and
// reading it again costs little, they are kept only while they are small,
// up to APPLY_COMPACT_BYTES, so that a large table is never held.
enum { APPLY_CHECK_THREADS = 4 };
enum : long long { APPLY_COMPACT_BYTES = 64LL << 20 };
// 1 when class and split keep the rows of the table file `fp` (which
// par_chunkable reads in chunks) as compact rows: every attribute a
// number or a string, and the rows (*rows, as many as the length of its
// first lines makes likely) small beside the file, a quarter of its bytes
// at most, and from APPLY_CHECK_THREADS threads on APPLY_COMPACT_BYTES.
int par_apply_compact(FILE *fp, const schema *sch, long long *rows);
// Sets the bytes compact rows may take from APPLY_CHECK_THREADS threads on
// (LLONG_MAX: no limit but the file's quarter); APPLY_COMPACT_BYTES unless
// a test sets it (SPRIG_APPLY_COMPACT_BYTES, read by the run's set-up).
void set_apply_compact_limit(long long bytes);

// The rows to go over: the compact rows `lr`, or when it is null the table
// checked in place `pt`.
struct apply_rows {
  const learn_rows *lr;
  const par_table *pt;
};

// 1 when the tree classifies every row, whatever its cells: every test
// has its two children and every leaf names a class (a tree read from a
// tree file always does).
int par_tree_is_total(const decision_tree *dt);
// 1 when the tree classifies every row (a tree read from a tree file always
// does); 0 when some row cannot be classified.
int par_classifies_all(const apply_rows &rows, const decision_tree *dt);

// What print_db writes for the table widened by the class attribute `det`
// (whose column classify has filled with each row's class name).
void par_print_classified(FILE *out, const apply_rows &rows, const decision_tree *dt, attribute det);

// What print_table writes for each table that split_classify makes (the
// rows the tree assigns to a class, in table order): the table of class
// first + i to outs[i], for i from 0 to nos_outs - 1, in one pass over the
// rows. An output that is a regular file (not open to append) is written
// at its offsets, several parts at once, after what its stream held; the
// stream is then at the end of it. A write that fails is left in the
// stream's error, as for a write through the stream.
void par_print_class_rows(FILE *const *outs, class_no first, int nos_outs, const apply_rows &rows,
                          const decision_tree *dt);

// split in one pass over the table file `fp` (which par_chunkable reads in
// chunks), against `sch`: each row, as it is read, goes to the output of its
// class (class first + i to outs[i], for i from 0 to nos_outs - 1) as
// print_table writes it, through buffers of the rows in progress that are
// written in row order (at their offsets, as par_print_class_rows writes
// them). The tree must classify every row. 1 on success; 0 on
// a read failure, as par_stream_rows fails (the outputs then hold some rows:
// they are not to be kept).
int par_split_stream(FILE *fp, schema *sch, FILE *const *outs, class_no first, int nos_outs,
                     const decision_tree *dt);
