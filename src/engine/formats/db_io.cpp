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
#include "row_reader.h"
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

namespace {
// Rows into a table, each with `spare` cells more than the schema has, left
// unset.
struct table_sink {
  table *tab;
  int size;  // cells a row
  tuple_elem *row() { return mk_tuple(size); }
  void take(tuple_elem *row) { add_to_table(tab, row); }
};
}  // namespace

static int read_rows(FILE *fp, table *tab, int spare) {
  table_sink sink{tab, tab->sch->size + spare};
  return read_rows_into(fp, tab->sch, sink);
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
