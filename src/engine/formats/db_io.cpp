// Schema, class-schema and table files, and the printed table report.
#include "db_io.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "db.h"
#include "gen_io.h"
#include "strcmpl.h"

// Reads one attribute entry (name word, type word, width number) into `atd`.
static int read_attribute_details(FILE *fp, attribute *atd) {
  if (read_token(fp) != TOK_VAR) {
    read_error = "expecting attribute name";
    return 0;
  }
  const char *name = xstrdup(tok_val);
  if (read_token(fp) != TOK_VAR) {
    read_error = "expecting attribute type";
    return 0;
  }
  elem_type type;
  if (tok_is_var("number")) {
    type = ET_num;
  } else if (tok_is_var("string")) {
    type = ET_str;
  } else {
    read_error = "expecting attribute type";
    return 0;
  }
  if (read_token(fp) != TOK_NUM) {
    read_error = "expecting attribute size";
    return 0;
  }
  if (!tok_num_in_range()) return 0;
  atd->name = name;
  atd->type = type;
  atd->size = tok_num;
  return 1;
}

// Gives `sch` exactly the attributes in `entries`.
static void install_schema(schema *sch, const std::vector<attribute> &entries) {
  new_schema(sch, int(entries.size()));
  for (int i = 0; i < sch->size; i++)
    set_attribute_in_schema(sch, i, entries[i].name, entries[i].type, entries[i].size);
}

int read_schema(FILE *fp, schema *sch, int *announced) {
  if (announced) *announced = -1;
  if (read_token(fp) != TOK_NUM) {
    read_error = "expecting number of attributes";
    return 0;
  }
  if (!tok_num_in_range()) return 0;
  int n = tok_num;
  if (n < 0) {
    read_error = "expecting number of attributes";
    return 0;
  }
  if (announced) *announced = n;
  // The count is only a promise: collect the entries actually present, so a
  // huge count in a short file costs nothing.
  std::vector<attribute> entries;
  for (int i = 0; i < n; i++) {
    attribute a;
    if (!read_attribute_details(fp, &a)) {
      install_schema(sch, entries);
      return 0;
    }
    entries.push_back(a);
  }
  install_schema(sch, entries);
  return 1;
}

class_sch *read_class_sch(FILE *fp) {
  attribute det;
  if (!read_attribute_details(fp, &det)) return nullptr;
  int len = 0;
  char **names = read_string_list(fp, "{", "}", " ,", &len);
  if (len < 0) return nullptr;
  class_sch *cl = new (std::nothrow) class_sch;
  if (!cl) out_of_memory();
  cl->det = det;
  cl->nos_classes = len;
  cl->names = names;
  return cl;
}

static inline bool tok_is_missing() {
  return my_tok == TOK_SYM && tok_val[0] == '?' && tok_val[1] == '\0';
}

// Reads one row against `sch`: 1 with the row in *tup, -1 at the end of the
// file, 0 with read_error set.
static int read_tuple(FILE *fp, tuple *tup, const schema *sch, int spare) {
  if (tok_at_eof(fp)) return -1;
  int n = sch->size;
  if (n == 0) {
    // A row of no cells would consume nothing and never reach the end.
    read_error = "schema has no attributes";
    return 0;
  }
  tuple row = mk_tuple(n + spare);
  const attribute *elems = sch->elems;
  for (int a = 0; a < n; a++) {
    token t = read_token(fp);
    if (elems[a].type == ET_num) {
      if (t == TOK_NUM) {
        if (!tok_num_in_range()) return 0;
        row[a].num = tok_num;
      } else if (tok_is_missing()) {
        row[a].num = NULL_NUM;
      } else {
        read_error = "expecting number";
        return 0;
      }
    } else {
      if (t == TOK_VAR || t == TOK_STR) {
        row[a].str = intern_text(tok_val);
      } else if (tok_is_missing()) {
        row[a].str = null_str;
      } else {
        read_error = "expecting string";
        return 0;
      }
    }
  }
  *tup = row;
  return 1;
}

// Rows in the plainest form are taken straight from the stream's buffer;
// anything else (a comment, a quoted string, an error, the end of the
// buffered bytes or of the file) goes through read_tuple. The token state
// is brought up to date from the last plain row only before read_tuple runs,
// so that it is as if every row had been read token by token.
// Rows get `spare` cells more than the schema has, left unset.
static int read_rows(FILE *fp, table *tab, int spare) {
  const schema *sch = tab->sch;
  const attribute *elems = sch->elems;
  int n = sch->size;
  // Two rows of fields: the last plain row, and the one being scanned (a
  // failed scan may overwrite what it was given).
  std::vector<plain_field> fields(2 * (size_t)(n > 0 ? n : 1));
  plain_field *last = fields.data(), *next = last + (n > 0 ? n : 1);
  bool pending = false;  // plain rows read since the token state was set
  bool have_num = false;
  int num = 0;           // the most recent number of those rows
  for (;;) {
    tuple row;
    if (scan_plain_row(fp, elems, n, next)) {
      row = mk_tuple(n + spare);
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
      add_to_table(tab, row);
      std::swap(last, next);
      pending = n > 1;  // a row of one value has set the token state itself
      if (n == 1) have_num = false;
      continue;
    }
    if (pending) {
      set_plain_token_state(&last[n - 2], &last[n - 1], have_num ? &num : nullptr);
      pending = have_num = false;
    }
    int r = read_tuple(fp, &row, sch, spare);
    if (r < 0) return 1;
    if (r == 0) return 0;
    add_to_table(tab, row);
  }
}

int read_into_table(FILE *fp, table *tab) { return read_rows(fp, tab, 0); }

int read_table_one_thread(FILE *fp, table *tab, schema *sch, int spare) {
  empty_table(tab, sch);
  return read_rows(fp, tab, spare > 0 ? spare : 0);
}

static inline void end_field(FILE *fp) {
  putc_unlocked(' ', fp);
  putc_unlocked(' ', fp);
}

// A cell that was never given a text (a fresh widened column) prints empty.
static inline const char *cell_text(const char *s) { return s ? s : ""; }

// What the printers need to know of a text, remembered per column for the
// last few texts met: a column holds few distinct texts, shared by its rows.
namespace {
struct text_facts {
  const char *text;  // the cell's text pointer (null: slot free)
  size_t len;        // its length
  int plain;         // is_var_name of it
};
const size_t FACT_SLOTS = 64;
struct column_facts {
  text_facts slot[FACT_SLOTS] = {};
  const text_facts &of(const char *s) {
    text_facts &f = slot[(reinterpret_cast<uintptr_t>(s) >> 3) % FACT_SLOTS];
    if (f.text != s) f = text_facts{s, strlen(s), is_var_name(s)};
    return f;
  }
};
}  // namespace

static void print_rows(FILE *fp, const table *tab, bool as_table_file) {
  const schema *sch = tab->sch;
  const attribute *elems = sch->elems;
  int n = sch->size;
  std::vector<column_facts> facts((size_t)n);
  const std::vector<tuple> &rows = tab->tups;
  for (size_t r = 0; r < rows.size(); r++) {
    // Rows of a split table lie scattered in memory: ask for them early.
    if (r + 8 < rows.size()) __builtin_prefetch(rows[r + 8]);
    tuple row = rows[r];
    for (int a = 0; a < n; a++) {
      if (elems[a].type == ET_num) {
        print_num_field(fp, elems[a].size, row[a].num);
      } else {
        const text_facts &f = facts[(size_t)a].of(cell_text(row[a].str));
        if (as_table_file && !f.plain)
          write_str_field(fp, elems[a].size, f.text);
        else
          print_text_field(fp, elems[a].size, f.text, f.len);
      }
      end_field(fp);
    }
    putc_unlocked('\n', fp);
  }
}

void print_db(FILE *fp, const table *tab) {
  const schema *sch = tab->sch;
  const attribute *elems = sch->elems;
  int n = sch->size;
  for (int a = 0; a < n; a++) {
    print_str_field(fp, elems[a].size, cell_text(elems[a].name));
    end_field(fp);
  }
  putc_unlocked('\n', fp);
  for (int a = 0; a < n; a++) {
    print_ch_field(fp, elems[a].size, '=');
    end_field(fp);
  }
  putc_unlocked('\n', fp);
  print_rows(fp, tab, false);
}

void print_table(FILE *fp, const table *tab) { print_rows(fp, tab, true); }
