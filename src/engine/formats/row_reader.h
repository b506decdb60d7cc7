// The one row reader of table files: the loop that turns values into rows
// and hands them to a sink, whatever the bytes come from (a stdio stream
// here, the chunks of a file read side by side in par_read).
#pragma once
#include <cstdio>
#include <utility>
#include <vector>

#include "db.h"
#include "gen_io.h"

// Reads rows from `src` into `sink`, each of n cells:
//   int src.plain(sink)        hands the rows in the plainest form from here
//                              on to the sink, as many as it reads straight
//                              from its bytes; gives the number of cells of
//                              the next row it read as well (they are in the
//                              room sink.row() gives)
//   bool src.at_end()          no row begins here
//   bool src.cell(a, e)        reads the next value as cell a, into e; false
//                              when it cannot (the source knows why)
//   tuple_elem *sink.row()     room for the cells of the next row
//   void sink.take(cells)      takes the row in that room
// 1 at the end; 0 when a cell could not be read, the row in progress not
// taken.
template <class Src, class Sink>
inline int read_rows_with(Src &src, Sink &sink, int n) {
  for (;;) {
    int a = src.plain(sink);
    if (a == 0 && src.at_end()) return 1;
    tuple_elem *row = sink.row();
    for (; a < n; a++)
      if (!src.cell(a, row[a])) return 0;
    sink.take(row);
  }
}

// The rows of a table stream as a source of read_rows_with, texts interned.
// Rows in the plainest form are taken straight from the stream's buffer;
// anything else (a comment, a quoted string, an error, the end of the
// buffered bytes or of the file) is read token by token. The token state is
// brought up to date from the last plain row only before a token is read,
// so that it is as if every row had been read token by token. A failed cell
// sets read_error.
struct stream_rows {
  FILE *fp;
  const attribute *elems;
  int n;
  // Two rows of fields: the last plain row, and the one being scanned (a
  // failed scan may overwrite what it was given).
  std::vector<plain_field> fields;
  plain_field *last, *next;
  bool pending = false;  // plain rows read since the token state was set
  bool have_num = false;
  int num = 0;  // the most recent number of those rows

  stream_rows(FILE *f, const schema *sch)
      : fp(f), elems(sch->elems), n(sch->size), fields(2 * (size_t)sch->size),
        last(fields.data()), next(fields.data() + sch->size) {}

  template <class Sink>
  int plain(Sink &sink) {
    while (scan_plain_row(fp, elems, n, next)) {
      tuple_elem *row = sink.row();
      for (int a = 0; a < n; a++) {
        const plain_field &f = next[a];
        if (f.kind == TOK_NUM) {
          row[a].num = num = f.num;
          have_num = true;
        } else if (f.kind == TOK_VAR) {
          row[a].str = f.key ? intern_text_key(f.text, (size_t)f.len, f.key)
                             : intern_text_n(f.text, (size_t)f.len);
        } else {
          row[a] = elems[a].type == ET_num ? tuple_elem{NULL_NUM} : tuple_elem{.str = null_str};
        }
      }
      sink.take(row);
      std::swap(last, next);
      pending = n > 1;  // a row of one value has set the token state itself
      if (n == 1) have_num = false;
    }
    return 0;
  }

  bool at_end() {
    if (pending) {
      set_plain_token_state(&last[n - 2], &last[n - 1], have_num ? &num : nullptr);
      pending = have_num = false;
    }
    return tok_at_eof(fp);
  }

  bool cell(int a, tuple_elem &e) {
    token t = read_token(fp);
    const bool missing = t == TOK_SYM && tok_val[0] == '?' && tok_val[1] == '\0';
    if (elems[a].type == ET_num) {
      if (t == TOK_NUM) {
        if (!tok_num_in_range()) return false;
        e.num = tok_num;
      } else if (missing) {
        e.num = NULL_NUM;
      } else {
        read_error = "expecting number";
        return false;
      }
    } else if (t == TOK_VAR || t == TOK_STR) {
      e.str = intern_text(tok_val);
    } else if (missing) {
      e.str = null_str;
    } else {
      read_error = "expecting string";
      return false;
    }
    return true;
  }
};

// Reads the rows of the table stream fp against `sch` to its end: for each
// row, sink.row() gives room for its cells (the schema's at least) and
// sink.take(cells) takes them, texts interned. 1 at the end of the stream;
// 0 with read_error set, the row in progress not taken.
template <class Sink>
int read_rows_into(FILE *fp, const schema *sch, Sink &sink) {
  if (sch->size <= 0) {
    // A row of no cells would consume nothing and never reach the end.
    if (tok_at_eof(fp)) return 1;
    read_error = "schema has no attributes";
    return 0;
  }
  stream_rows src(fp, sch);
  return read_rows_with(src, sink, sch->size);
}
