// Compact rows for learning: what the candidate generator and the learner
// read of a table, without its cells. Every attribute is one column over the
// rows of all classes, class after class: a number column holds the values, a
// string column the number of each row's text among the column's distinct
// texts, which are kept once each, first met first. Either takes 16 bits a
// row while its values (or text numbers) fit, else 32.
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
#include "strcmpl.h"

// The direct-mapped cache of text pointers in front of every lookup of a
// table's text by its bytes holds 2^TEXT_PTR_CACHE_BITS pointers: table texts
// are interned, so a pointer met before settles most rows without hashing.
enum { TEXT_PTR_CACHE_BITS = 12 };

// A column's entries: a plain growable array. Sizing it leaves the new
// entries unset, for they are written once each after the column is sized
// (by the threads that fill it, which are then the first to touch its
// pages); appending one at a time is the usual amortised doubling. Large
// arrays are mapped on their own, so that growing one moves its pages
// rather than copying them (entries_grow). The pages of a large array freed
// (entries_free, told how many of its bytes were in use) are kept for the
// next large arrays made, which take them over instead of fresh memory,
// whose first touch is costly, until entries_drop_spare gives back what is
// left.
void *entries_grow(void *p, size_t old_bytes, size_t new_bytes);
void entries_free(void *p, size_t bytes, size_t used_bytes);
void entries_drop_spare();
// The process ends once the run is over: from now on large arrays freed are
// left as they are, for the system to take back with the rest of the
// process. Unmapping them piece by piece while the threads run costs more
// (1M rows learnt on 15 threads: 2.5 ms of 45).
void entries_leave_to_exit();
// For a new large array of `bytes` at p that `threads` threads write side by
// side: when it spans fewer large pages than there are threads (and they
// are 4 or more), asks for small pages where it is still untouched. A large
// page, touched first, holds up every thread writing into it while it is
// faulted in, and on a virtual machine one the host took back takes
// milliseconds (1M rows on 15 threads: the learner's codes and plans took
// 4 ms less). Beyond, large pages cost less.
void entries_small_pages(void *p, size_t bytes, int threads);

template <class T>
struct entries {
  T *p = nullptr;
  size_t n = 0, cap = 0;

  entries() = default;
  entries(const entries &o) { *this = o; }
  entries(entries &&o) noexcept : p(o.p), n(o.n), cap(o.cap) { o.p = nullptr, o.n = o.cap = 0; }
  entries &operator=(const entries &o) {
    if (this != &o) {
      resize(o.n);
      if (o.n) memcpy(p, o.p, o.n * sizeof(T));
    }
    return *this;
  }
  entries &operator=(entries &&o) noexcept {
    std::swap(p, o.p);
    std::swap(n, o.n);
    std::swap(cap, o.cap);
    return *this;
  }
  ~entries() { entries_free(p, cap * sizeof(T), n * sizeof(T)); }

  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T *data() { return p; }
  const T *data() const { return p; }
  T *begin() { return p; }
  T *end() { return p + n; }
  const T *begin() const { return p; }
  const T *end() const { return p + n; }
  T &operator[](size_t i) { return p[i]; }
  const T &operator[](size_t i) const { return p[i]; }

  void reserve(size_t want) {
    if (want <= cap) return;
    p = static_cast<T *>(entries_grow(p, cap * sizeof(T), want * sizeof(T)));
    cap = want;
  }
  void resize(size_t want) {  // new entries unset; room grows by half at least
    if (want > cap) reserve(want > cap + cap / 2 ? want : cap + cap / 2);
    n = want;
  }
  void clear() { n = 0; }  // the room is kept
  void push_back(T v) {
    if (__builtin_expect(n == cap, 0)) reserve(cap < 1024 ? 1024 : cap * 2);
    p[n++] = v;
  }
  T *append(size_t k) {  // k new entries at the end, unset; room grows as push_back's
    if (__builtin_expect(n + k > cap, 0)) reserve(std::max(n + k, cap < 1024 ? (size_t)1024 : cap * 2));
    T *q = p + n;
    n += k;
    return q;
  }
  void release() {
    entries_free(p, cap * sizeof(T), n * sizeof(T));
    p = nullptr;
    n = cap = 0;
  }
};
using entries16 = entries<uint16_t>;
using entries32 = entries<uint32_t>;

struct learn_column {
  elem_type type = ET_none;         // the attribute's type; ET_none: no cells kept
  bool wide = false;                // entries in v32, else in v16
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
learn_rows *mk_learn_rows(const schema *sch, int nos_classes, const table *tabs);
void free_learn_rows(learn_rows *lr);

// Rows added one at a time, as they are read: begin, then for every class in
// order its rows (add_learn_row), each class closed by end_learn_class. The
// texts of the cells need not outlive the call: a new one is interned.
void begin_learn_rows(learn_rows *lr, const schema *sch, int nos_classes);
// `lens`, when given, holds the length of every text cell, and `words`,
// when given, every text cell as text_word (par_read.h) gives it.
void add_learn_row(learn_rows *lr, const tuple_elem *cells, const int *lens = nullptr,
                   const uint64_t *words = nullptr);
// The same for `nos` rows one after another, a row's cells (lens, words)
// the schema's size apart.
void add_learn_rows(learn_rows *lr, int nos, const tuple_elem *cells, const int *lens, const uint64_t *words);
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
// several threads may fill parts at once, while one thread appends them. A
// part appended may be emptied for the next stretch, keeping its room.
void begin_learn_part(learn_rows *part, const schema *sch);
void append_learn_rows(learn_rows *lr, const learn_rows *part);
void empty_learn_part(learn_rows *part);

// Makes room in the compact rows `lr` for `rows` rows in all and a few more,
// so that its columns need not grow as the rows come: a column that grows
// leaves the copies it outgrew in the heap, or waits for the rows being
// placed. Nothing under a limit on the address space, which the rows
// themselves might keep to.
void reserve_learn_rows(learn_rows *lr, long long rows);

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

inline long long nos_learn_rows(const learn_rows *lr) { return lr->start.back(); }

// The number in `row` of a number column.
inline int learn_num(const learn_column &c, size_t row) {
  return c.wide ? (int)(int32_t)c.v32[row] : (int)(int16_t)c.v16[row];
}
// The text number in `row` of a string column.
inline uint32_t learn_text_no(const learn_column &c, size_t row) {
  return c.wide ? c.v32[row] : c.v16[row];
}
