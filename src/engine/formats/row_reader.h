// The table reader's rows of a stream, handed to a sink one by one.
#pragma once
#include <cstdio>
#include <utility>
#include <vector>

#include "db.h"
#include "gen_io.h"

// Reads the rows of the table stream fp against `sch` to its end: for each
// row, sink.row() gives room for its cells (the schema's at least) and
// sink.take(cells) takes them, texts interned. 1 at the end of the stream;
// 0 with read_error set, the row in progress not taken.
//
// Rows in the plainest form are taken straight from the stream's buffer;
// anything else (a comment, a quoted string, an error, the end of the
// buffered bytes or of the file) is read token by token. The token state is
// brought up to date from the last plain row only before a token is read,
// so that it is as if every row had been read token by token.
template <class Sink>
int read_rows_into(FILE *fp, const schema *sch, Sink &sink) {
  const int n = sch->size;
  const attribute *elems = sch->elems;
  if (n <= 0) {
    // A row of no cells would consume nothing and never reach the end.
    if (tok_at_eof(fp)) return 1;
    read_error = "schema has no attributes";
    return 0;
  }
  // Two rows of fields: the last plain row, and the one being scanned (a
  // failed scan may overwrite what it was given).
  std::vector<plain_field> fields(2 * (size_t)n);
  plain_field *last = fields.data(), *next = last + n;
  bool pending = false;  // plain rows read since the token state was set
  bool have_num = false;
  int num = 0;  // the most recent number of those rows
  for (;;) {
    if (scan_plain_row(fp, elems, n, next)) {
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
      continue;
    }
    if (pending) {
      set_plain_token_state(&last[n - 2], &last[n - 1], have_num ? &num : nullptr);
      pending = have_num = false;
    }
    if (tok_at_eof(fp)) return 1;
    tuple_elem *row = sink.row();
    for (int a = 0; a < n; a++) {
      token t = read_token(fp);
      const bool missing = t == TOK_SYM && tok_val[0] == '?' && tok_val[1] == '\0';
      if (elems[a].type == ET_num) {
        if (t == TOK_NUM) {
          if (!tok_num_in_range()) return 0;
          row[a].num = tok_num;
        } else if (missing) {
          row[a].num = NULL_NUM;
        } else {
          read_error = "expecting number";
          return 0;
        }
      } else if (t == TOK_VAR || t == TOK_STR) {
        row[a].str = intern_text(tok_val);
      } else if (missing) {
        row[a].str = null_str;
      } else {
        read_error = "expecting string";
        return 0;
      }
    }
    sink.take(row);
  }
}
