// Compact rows for learning: what the candidate generator and the learner
// read of a table, without its cells. Every attribute is one column over the
// rows of all classes, class after class: a number column holds the values, a
// string column the number of each row's text among the column's distinct
// texts, which are kept once each, first met first. Either takes 16 bits a
// row while its values (or text numbers) fit, else 32.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"

// The direct-mapped cache of text pointers in front of every lookup of a
// table's text by its bytes holds 2^TEXT_PTR_CACHE_BITS pointers: table texts
// are interned, so a pointer met before settles most rows without hashing.
enum { TEXT_PTR_CACHE_BITS = 12 };

struct learn_column {
  elem_type type = ET_none;         // the attribute's type; ET_none: no cells kept
  bool wide = false;                // entries in v32, else in v16
  std::vector<uint16_t> v16;        // per row: the value (as int16_t bits) or text number
  std::vector<uint32_t> v32;        // per row: the value (as int32_t bits) or text number
  std::vector<const char *> texts;  // ET_str: the distinct texts, first met first
  // ET_str, while rows are added: text -> its number, and in front of it
  // for texts of 1 to 8 bytes a direct-mapped cache by the text's bytes,
  // zero-filled (texts hold no NUL, so the word tells the length too).
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint64_t> word_key;   // a free slot holds 0, which no text of 1 to 8 bytes makes
  std::vector<uint32_t> word_no;
};

struct learn_rows {
  const schema *sch = nullptr;      // schema of every row; borrowed
  int nos_classes = 0;
  std::vector<long long> start;     // first row of each class, and the row count last
  std::vector<learn_column> cols;   // one per attribute of the schema
  long long added = 0;              // rows so far
  // A part (begin_learn_part): its new texts are copies of its own, kept
  // here, rather than interned.
  bool part = false;
  std::deque<std::string> own_texts;
};

// The compact rows of the tables tab[0 .. nos_classes-1], whose schemas all
// equal `sch`. The texts kept are the cells' own (the first cell met of each).
learn_rows *mk_learn_rows(const schema *sch, int nos_classes, const table *tabs);
void free_learn_rows(learn_rows *lr);

// Rows added one at a time, as they are read: begin, then for every class in
// order its rows (add_learn_row), each class closed by end_learn_class. The
// texts of the cells need not outlive the call: a new one is interned.
void begin_learn_rows(learn_rows *lr, const schema *sch, int nos_classes);
void add_learn_row(learn_rows *lr, const tuple_elem *cells);
void end_learn_class(learn_rows *lr);

// The learner and the candidate generator share their steps over these rows
// out among nos_threads() threads (threads.h); what they give never depends
// on the number. A task takes at least `rows` rows (or, scoring, `plans`
// candidates), and no more threads are started than that leaves work for.
// Tests set a small grain so that a few rows are shared out too.
struct learn_grain {
  int rows;   // rows a task takes at least
  int plans;  // candidates a scoring task takes at least
};
learn_grain get_learn_grain();
void set_learn_grain(const learn_grain &g);

// Rows read side by side: each stretch of rows goes into a part of its own
// (rows added with add_learn_row, no end_learn_class needed), and the parts
// are appended in file order to the current class of `lr`. The texts keep
// their first-met order over the parts joined. Parts touch nothing shared:
// several threads may fill parts at once, while one thread appends them.
void begin_learn_part(learn_rows *part, const schema *sch);
void append_learn_rows(learn_rows *lr, const learn_rows *part);

// The rows of a table file read against lr->sch, added to the current class
// of `lr`: several threads read it side by side when the reader can
// (par_read.h), and only the compact rows are kept. 1 on success; 0 with
// read_error set and the stream ready for print_read_error, and then `lr`
// may already hold rows read before the error: drop it.
int add_table_file(FILE *fp, learn_rows *lr);

inline long long nos_learn_rows(const learn_rows *lr) { return lr->start.back(); }

// The number in `row` of a number column.
inline int learn_num(const learn_column &c, size_t row) {
  return c.wide ? (int)(int32_t)c.v32[row] : (int)(int16_t)c.v16[row];
}
// The text number in `row` of a string column.
inline uint32_t learn_text_no(const learn_column &c, size_t row) {
  return c.wide ? c.v32[row] : c.v16[row];
}
