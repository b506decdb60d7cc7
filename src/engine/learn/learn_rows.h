// Compact rows for learning: what the candidate generator and the learner
// read of a table, without its cells. Every attribute is one column over the
// rows of all classes, class after class: a number column holds the values, a
// string column the number of each row's text among the column's distinct
// texts, which are kept once each, first met first. A number column takes 16
// bits a row while its values fit, else 32; a string column 8 bits while its
// text numbers fit, else 16, else 32.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"
#include "entries.h"
#include "strcmpl.h"
#include "tasks.h"

// The direct-mapped cache of text pointers in front of every lookup of a
// table's text by its bytes holds 2^TEXT_PTR_CACHE_BITS pointers: table texts
// are interned, so a pointer met before settles most rows without hashing.
enum { TEXT_PTR_CACHE_BITS = 12 };

struct learn_column {
  elem_type type = ET_none;         // the attribute's type; ET_none: no cells kept
  bool wide = false;                // entries in v32, else in v16 or v8
  bool narrow = false;              // ET_str, not wide: entries in v8, else in v16
  entries8 v8;                      // per row: the text number
  entries16 v16;                    // per row: the value (as int16_t bits) or text number
  entries32 v32;                    // per row: the value (as int32_t bits) or text number
  std::vector<const char *> texts;  // ET_str: the distinct texts, first met first
  std::vector<uint32_t> class_texts;  // ET_str: how many were met by the end of each class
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
// The columns are filled in groups on the team's threads.
learn_rows *mk_learn_rows(const schema *sch, int nos_classes, const table *tabs,
                          const task_team *team = nullptr);
// The rows of `tab` (of schema lr->sch) added to the current class of `lr`,
// as mk_learn_rows adds each table.
void add_learn_table(learn_rows *lr, const table *tab, const task_team *team);
void free_learn_rows(learn_rows *lr);

// Rows added one at a time, as they are read: begin, then for every class in
// order its rows (add_learn_row), each class closed by end_learn_class. The
// texts of the cells need not outlive the call: a new one is interned.
void begin_learn_rows(learn_rows *lr, const schema *sch, int nos_classes);
// `lens`, when given, holds the length of every text cell, and `words`,
// when given, every text cell as text_word (strcmpl.h) gives it.
void add_learn_row(learn_rows *lr, const tuple_elem *cells, const int *lens = nullptr,
                   const uint64_t *words = nullptr);
// The same for `nos` rows one after another, a row's cells (lens, words)
// the schema's size apart.
void add_learn_rows(learn_rows *lr, int nos, const tuple_elem *cells, const int *lens, const uint64_t *words);
void end_learn_class(learn_rows *lr);

// Rows read side by side: each stretch of rows goes into a part of its own
// (rows added with add_learn_row, no end_learn_class needed), and the parts
// are appended in file order to the current class of `lr`. The texts keep
// their first-met order over the parts joined. Parts touch nothing shared:
// several threads may fill parts at once, while one thread appends them. A
// part appended may be emptied for the next stretch, keeping its room.
void begin_learn_part(learn_rows *part, const schema *sch);
void append_learn_rows(learn_rows *lr, const learn_rows *part);
void empty_learn_part(learn_rows *part);

// append_learn_rows in two steps, for parts copied side by side: placing a
// part (in file order, one at a time) gives it the next rows of `lr`, its
// texts their numbers among the rows' and the columns the length and width
// it needs; copying it (on any thread, beside the copies of other parts
// placed) writes its rows there. Placing waits for the copies under way,
// through `drain`, before it moves or widens a column. 0 for a part of no
// rows, which has nothing to copy.
struct learn_place {
  size_t at = 0;  // the part's first row among the rows
  std::vector<std::vector<uint32_t>> text_nos;  // per string column: part's text number -> the rows'
};
bool place_learn_part(learn_rows *lr, const learn_rows &part, learn_place *pl,
                      const std::function<void()> &drain);
void copy_learn_part(learn_rows *lr, const learn_rows *part, const learn_place &pl);

// Makes room in the compact rows `lr` for `rows` rows in all and a few more,
// so that its columns need not grow as the rows come: a column that grows
// leaves the copies it outgrew in the heap, or waits for the rows being
// placed. Under a limit on the address space, a column whose room cannot
// be had is left to grow as it goes.
void reserve_learn_rows(learn_rows *lr, long long rows);

inline long long nos_learn_rows(const learn_rows *lr) { return lr->start.back(); }

// The number in `row` of a number column.
inline int learn_num(const learn_column &c, size_t row) {
  return c.wide ? (int)(int32_t)c.v32[row] : (int)(int16_t)c.v16[row];
}
// The text number in `row` of a string column.
inline uint32_t learn_text_no(const learn_column &c, size_t row) {
  return c.wide ? c.v32[row] : c.narrow ? c.v8[row] : c.v16[row];
}
// Bytes of one entry of a column.
inline size_t learn_entry_bytes(const learn_column &c) { return c.wide ? 4 : c.narrow ? 1 : 2; }
// The pages of the column's rows r0 .. r1-1 given back, never to be read
// again (entries_drop): the rest of the column stays.
inline void drop_learn_rows(learn_column &c, size_t r0, size_t r1) {
  const size_t e = learn_entry_bytes(c);
  if (c.wide)
    entries_drop(c.v32.data(), c.v32.cap * e, r0 * e, r1 * e);
  else if (c.narrow)
    entries_drop(c.v8.data(), c.v8.cap * e, r0 * e, r1 * e);
  else
    entries_drop(c.v16.data(), c.v16.cap * e, r0 * e, r1 * e);
}
// The column's entries freed (its texts stay). With `dropped` (some of
// their pages may have been given back already, drop_learn_rows) none of
// their pages is kept for other arrays; else the pages in use are, as
// entries_free keeps them.
inline void release_learn_entries(learn_column &c, bool dropped) {
  if (dropped) {
    c.v8.clear();
    c.v16.clear();
    c.v32.clear();
  }
  c.v8.release();
  c.v16.release();
  c.v32.release();
}
