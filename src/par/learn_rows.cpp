// Compact rows: one column per attribute, filled from tables column by column
// (each column on a thread of its own) or from rows as they are read.
#include "learn_rows.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "db_io.h"
#include "par_read.h"
#include "threads.h"

static learn_grain grain = {16384, 4096};

// Entries of a megabyte or more are mapped by themselves.
static const size_t MAPPED_ENTRIES = size_t(1) << 20;

#if defined(__linux__)
// A mapping is a whole number of large pages (2 MB): the kernel then aligns
// it to them and may back all of it with large pages, each of which costs
// far less to fault in than its small pages would.
static size_t mapped_size(size_t bytes) {
  return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

// The in-use parts of large arrays freed, whole large pages each, the last
// freed last: a new array's mapping takes them over first (mremap moves the
// pages, already faulted in, without copying them), for on a virtual
// machine a fresh large page can cost milliseconds to touch while every
// thread writing into it waits.
struct spare_pages {
  char *p;
  size_t bytes;
};
static std::mutex spare_lock;
static std::vector<spare_pages> spare;

// Whether freed pages are kept: not under a limit on the address space,
// which the spare pages and a new mapping beside them might overrun where
// the freed mapping given back first would not.
static bool keeps_spare() {
  static const bool keeps = [] {
    struct rlimit as;
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur == RLIM_INFINITY;
  }();
  return keeps;
}

// Moves spare pages to the start of the fresh mapping q of `bytes`, as many
// as there are and it holds.
static void take_spare(char *q, size_t bytes) {
  std::lock_guard<std::mutex> hold(spare_lock);
  size_t at = 0;
  while (at < bytes && !spare.empty()) {
    spare_pages &s = spare.back();
    const size_t take = std::min(s.bytes, bytes - at);
    if (mremap(s.p, take, take, MREMAP_MAYMOVE | MREMAP_FIXED, q + at) == MAP_FAILED) return;  // the rest stays fresh
    s.p += take;
    s.bytes -= take;
    if (s.bytes == 0) spare.pop_back();
    at += take;
  }
}
#endif

void *entries_grow(void *p, size_t old_bytes, size_t new_bytes) {
#if defined(__linux__)
  if (new_bytes >= MAPPED_ENTRIES) {
    const size_t size = mapped_size(new_bytes);
    if (p && old_bytes >= MAPPED_ENTRIES) {
      void *q = mremap(p, mapped_size(old_bytes), size, MREMAP_MAYMOVE);
      if (q != MAP_FAILED) {
#if defined(MADV_HUGEPAGE)
        madvise(q, size, MADV_HUGEPAGE);  // only a hint
#endif
        return q;
      }
      // Room made of spare pages may be several mappings to the system,
      // which mremap does not move as one: it is copied instead.
    }
    void *q = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) out_of_memory();
#if defined(MADV_HUGEPAGE)
    madvise(q, size, MADV_HUGEPAGE);  // only a hint; before the spare pages join
#endif
    take_spare(static_cast<char *>(q), size);
    if (p) {
      memcpy(q, p, old_bytes);
      if (old_bytes >= MAPPED_ENTRIES)
        munmap(p, mapped_size(old_bytes));
      else
        free(p);
    }
    return q;
  }
#else
  (void)old_bytes;
#endif
  void *q = realloc(p, new_bytes);
  if (!q) out_of_memory();
  return q;
}

static std::atomic<bool> left_to_exit{false};

void entries_leave_to_exit() { left_to_exit.store(true, std::memory_order_relaxed); }

void entries_free(void *p, size_t bytes, size_t used_bytes) {
  if (!p) return;
#if defined(__linux__)
  if (bytes >= MAPPED_ENTRIES) {
    if (left_to_exit.load(std::memory_order_relaxed)) return;
    // The pages in use are kept; the rest of the mapping holds none.
    char *q = static_cast<char *>(p);
    const size_t all = mapped_size(bytes), keep = keeps_spare() ? std::min(all, mapped_size(used_bytes)) : 0;
    if (keep < all) munmap(q + keep, all - keep);
    if (keep > 0) {
      std::lock_guard<std::mutex> hold(spare_lock);
      spare.push_back(spare_pages{q, keep});
    }
    return;
  }
#else
  (void)bytes;
  (void)used_bytes;
#endif
  free(p);
}

void entries_small_pages(void *p, size_t bytes, int threads) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  if (p && bytes >= MAPPED_ENTRIES && threads >= 4 && bytes < (size_t)threads * HUGE_PAGE_BYTES)
    madvise(p, mapped_size(bytes), MADV_NOHUGEPAGE);  // only a hint
#else
  (void)p;
  (void)bytes;
  (void)threads;
#endif
}

void entries_drop_spare() {
#if defined(__linux__)
  std::lock_guard<std::mutex> hold(spare_lock);
  if (left_to_exit.load(std::memory_order_relaxed)) return;
  for (const spare_pages &s : spare) munmap(s.p, s.bytes);
  std::vector<spare_pages>().swap(spare);
#endif
}

// Slots of a column's cache of short texts.
enum { WORD_CACHE_BITS = 10 };

learn_grain get_learn_grain() { return grain; }

void set_learn_grain(const learn_grain &g) {
  grain.rows = g.rows > 0 ? g.rows : 1;
  grain.plans = g.plans > 0 ? g.plans : 1;
}

static void widen(learn_column &c) {
  if (c.wide) return;
  c.v32.resize(c.v16.size());
  // Number columns keep their values: sign-extend what was stored as 16 bits.
  for (size_t r = 0; r < c.v16.size(); r++)
    c.v32[r] = c.type == ET_num ? (uint32_t)(int32_t)(int16_t)c.v16[r] : c.v16[r];
  c.v16.release();
  c.wide = true;
}

// The rare step of push_num and push_text_no: a column of 32-bit entries,
// or one that must become one.
static void push_wide(learn_column &c, uint32_t entry) {
  widen(c);
  c.v32.push_back(entry);
}

static inline void push_num(learn_column &c, int v) {
  if (__builtin_expect(c.wide || v < INT16_MIN || v > INT16_MAX, 0)) {
    push_wide(c, (uint32_t)(int32_t)v);
    return;
  }
  c.v16.push_back((uint16_t)(int16_t)v);
}

static inline void push_text_no(learn_column &c, uint32_t id) {
  if (__builtin_expect(c.wide || id > UINT16_MAX, 0)) {
    push_wide(c, id);
    return;
  }
  c.v16.push_back((uint16_t)id);
}

// The number of text `s` in column c, a new number when it is new: the text
// kept for it is `keep`, or an interned copy of `s` when keep is null.
static uint32_t text_no(learn_column &c, std::string_view s, const char *keep) {
  auto it = c.ids.find(s);
  if (it != c.ids.end()) return it->second;
  if (!keep) keep = intern_text_n(s.data(), s.size());
  uint32_t id = (uint32_t)c.texts.size();
  c.texts.push_back(keep);
  c.ids.emplace(std::string_view(keep, s.size()), id);  // views the kept text
  return id;
}

// A column being filled from tables: its entries written in place.
struct column_fill {
  attr_no a;
  learn_column *c;
  bool fits = true;                 // ET_num: every value so far fits 16 bits
  std::vector<const char *> ptr;    // ET_str: the texts met, by pointer slot
  std::vector<uint32_t> no;         // ET_str: their numbers
};

// Appends to the columns `fills`, which hold `at` rows, the rows of `tab`, a
// row at a time: each row is read once for all of them. A 16-bit number
// column whose new values do not all fit 16 bits is widened and its new rows
// filled again.
static void fill_columns(std::vector<column_fill> &fills, const table *tab, size_t at) {
  const size_t rows = tab->tups.size();
  const unsigned slots = 1u << TEXT_PTR_CACHE_BITS;
  for (column_fill &f : fills) {
    if (f.c->wide)
      f.c->v32.resize(at + rows);
    else
      f.c->v16.resize(at + rows);
    if (f.c->type == ET_str) {
      f.ptr.assign(slots, nullptr);
      f.no.assign(slots, 0);
    }
  }
  size_t r = at;
  for (tuple t : tab->tups) {
    for (column_fill &f : fills) {
      learn_column &c = *f.c;
      if (c.type == ET_num) {
        int v = t[f.a].num;
        if (c.wide) {
          c.v32[r] = (uint32_t)(int32_t)v;
        } else {
          f.fits &= v == (int16_t)v;
          c.v16[r] = (uint16_t)(int16_t)v;
        }
        continue;
      }
      const char *s = t[f.a].str;
      unsigned slot = text_ptr_slot(s, TEXT_PTR_CACHE_BITS);
      if (f.ptr[slot] != s) {
        f.ptr[slot] = s;
        f.no[slot] = text_no(c, std::string_view(s, strlen(s)), s);
        if (f.no[slot] > UINT16_MAX && !c.wide) {
          c.v16.resize(r);
          widen(c);
          c.v32.resize(at + rows);
        }
      }
      if (c.wide)
        c.v32[r] = f.no[slot];
      else
        c.v16[r] = (uint16_t)f.no[slot];
    }
    r++;
  }
  for (column_fill &f : fills) {
    if (f.c->type != ET_num || f.fits) continue;
    learn_column &c = *f.c;
    c.v16.resize(at);
    widen(c);
    c.v32.resize(at + rows);
    size_t i = at;
    for (tuple t : tab->tups) c.v32[i++] = (uint32_t)(int32_t)t[f.a].num;
  }
}

// Appends the rows of `tab` to the columns, the columns in as many groups as
// there are threads, each group filled on a thread of its own. The texts
// kept are the cells' own.
static void append_table(learn_rows *lr, const table *tab) {
  const size_t n = tab->tups.size();
  std::vector<attr_no> filled;
  for (size_t a = 0; a < lr->cols.size(); a++)
    if (lr->cols[a].type != ET_none) filled.push_back((attr_no)a);
  int nos_groups = std::max(1, std::min((int)filled.size(), nos_threads()));
  if ((long long)n < get_learn_grain().rows) nos_groups = 1;
  run_tasks(nos_groups, [&](int g) {
    std::vector<column_fill> fills;
    for (size_t i = (size_t)g; i < filled.size(); i += (size_t)nos_groups) {
      fills.emplace_back();
      fills.back().a = filled[i];
      fills.back().c = &lr->cols[(size_t)filled[i]];
    }
    fill_columns(fills, tab, (size_t)lr->added);
  });
  lr->added += (long long)n;
}

learn_rows *mk_learn_rows(const schema *sch, int nos_classes, const table *tabs) {
  learn_rows *lr = new learn_rows;
  begin_learn_rows(lr, sch, nos_classes);
  for (int k = 0; k < nos_classes; k++) {
    append_table(lr, &tabs[k]);
    end_learn_class(lr);
  }
  return lr;
}

void free_learn_rows(learn_rows *lr) { delete lr; }

void begin_learn_rows(learn_rows *lr, const schema *sch, int nos_classes) {
  lr->sch = sch;
  lr->nos_classes = nos_classes;
  lr->start.assign(1, 0);
  lr->added = 0;
  lr->part = false;
  lr->own_texts.clear();
  lr->cols.assign((size_t)sch->size, learn_column{});
  for (int a = 0; a < sch->size; a++) {
    elem_type t = sch->elems[a].type;
    lr->cols[(size_t)a].type = t == ET_num || t == ET_str ? t : ET_none;
  }
}

void begin_learn_part(learn_rows *part, const schema *sch) {
  begin_learn_rows(part, sch, 1);
  part->part = true;
}

// The number of a row's text in column c: `key` its word (0 when it has
// none), looked up in the column's cache first.
static inline uint32_t row_text_no(learn_rows *lr, learn_column &c, const char *text, size_t len, uint64_t key) {
  size_t slot = 0;
  if (key) {
    slot = (size_t)((key * 0x9E3779B97F4A7C15ULL) >> (64 - WORD_CACHE_BITS));
    if (c.word_key[slot] == key) return c.word_no[slot];
  }
  std::string_view s(text, len);
  auto it = c.ids.find(s);
  // A new text is interned, or, in a part, copied.
  uint32_t id = it != c.ids.end() ? it->second
                                  : text_no(c, s, lr->part ? lr->own_texts.emplace_back(s).c_str() : nullptr);
  if (key) {
    c.word_key[slot] = key;
    c.word_no[slot] = id;
  }
  return id;
}

void add_learn_row(learn_rows *lr, const tuple_elem *cells, const int *lens, const uint64_t *words) {
  add_learn_rows(lr, 1, cells, lens, words);
}

// Rows are added a column at a time, a stretch of rows at once: the
// common case, a 16-bit column whose new entries all fit, is one pass
// that checks them and one that stores them.
void add_learn_rows(learn_rows *lr, int nos, const tuple_elem *cells, const int *lens, const uint64_t *words) {
  const size_t w = lr->cols.size();
  lr->added += nos;
  for (size_t a = 0; a < w; a++) {
    learn_column &c = lr->cols[a];
    const tuple_elem *cell = cells + a;
    if (c.type == ET_num) {
      if (!c.wide) {
        bool fits = true;
        for (int r = 0; r < nos; r++) {
          const int v = cell[(size_t)r * w].num;
          fits &= v >= INT16_MIN && v <= INT16_MAX;
        }
        if (fits) {
          uint16_t *q = c.v16.append((size_t)nos);
          for (int r = 0; r < nos; r++) q[r] = (uint16_t)(int16_t)cell[(size_t)r * w].num;
          continue;
        }
      }
      for (int r = 0; r < nos; r++) push_num(c, cell[(size_t)r * w].num);
    } else if (c.type == ET_str) {
      if (c.word_key.empty()) {
        c.word_key.assign((size_t)1 << WORD_CACHE_BITS, 0);
        c.word_no.assign((size_t)1 << WORD_CACHE_BITS, 0);
      }
      for (int r0 = 0; r0 < nos; r0 += 64) {
        const int k = std::min(64, nos - r0);
        uint32_t ids[64], most = 0;
        for (int r = r0; r < r0 + k; r++) {
          const size_t at = (size_t)r * w + a;
          const char *text = cells[at].str;
          const size_t len = lens ? (size_t)lens[at] : strlen(text);
          const uint32_t id = row_text_no(lr, c, text, len, words ? words[at] : text_word(text, len));
          ids[r - r0] = id;
          most = std::max(most, id);
        }
        if (!c.wide && most <= UINT16_MAX) {
          uint16_t *q = c.v16.append((size_t)k);
          for (int r = 0; r < k; r++) q[r] = (uint16_t)ids[r];
        } else {
          for (int r = 0; r < k; r++) push_text_no(c, ids[r]);
        }
      }
    }
  }
}

void end_learn_class(learn_rows *lr) {
  lr->start.push_back(lr->added);
  for (learn_column &c : lr->cols)
    if (c.type == ET_str) c.class_texts.push_back((uint32_t)c.texts.size());
}

void empty_learn_part(learn_rows *part) {
  for (learn_column &c : part->cols) {
    c.wide = false;
    c.v16.clear();
    c.v32.clear();
    c.texts.clear();
    c.ids.clear();
    std::fill(c.word_key.begin(), c.word_key.end(), 0);
  }
  part->own_texts.clear();
  part->added = 0;
}

void reserve_learn_rows(learn_rows *lr, long long rows) {
  // Room asked for ahead counts against a limit on the address space,
  // which the rows themselves might keep to.
  struct rlimit as;
  if (rows <= 0 || getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != RLIM_INFINITY) return;
  rows += rows / 16 + 1024;
  // While tables of later classes are still to come, a column is given room
  // enough to be mapped by itself, so that making more room for them moves
  // its pages instead of copying its rows (the untouched room costs no
  // memory).
  const bool more = (int)lr->start.size() < lr->nos_classes;
  for (learn_column &c : lr->cols) {
    if (c.type == ET_none) continue;
    const size_t size = c.wide ? sizeof(uint32_t) : sizeof(uint16_t);
    size_t want = (size_t)rows;
    if (more && want * size < MAPPED_ENTRIES) want = MAPPED_ENTRIES / size;
    c.wide ? c.v32.reserve(want) : c.v16.reserve(want);
  }
}

// ---------------------------------------------------------------------------
// A table file read side by side. Its chunks' rows go into parts, one per
// slot of the tasks in progress; as each part is done, in file order, its
// rows are given their place among the rows (the next rows, their texts
// numbered as the rows number them, the columns long and wide enough), and
// the copy into that place is left to whichever thread next takes the slot:
// the next task to fill the part, the stitching, or the end of the table.
// So the copies of many parts go side by side instead of one after another
// on the thread that stitches.

namespace {
enum { PLACE_NONE, PLACE_WAITING, PLACE_COPYING };
// Rows left waiting at the end of a table that are copied side by side
// rather than by the thread that stitched: starting threads costs about as
// much as copying this many.
enum { SIDE_BY_SIDE_ROWS = 1 << 17 };
struct placement {
  std::atomic<int> state{PLACE_NONE};
  size_t at = 0;  // the part's first row among the rows
  std::vector<std::vector<uint32_t>> text_nos;  // per string column: part's text number -> the rows'
};
}  // namespace

// Part's rows copied into their place (columns wide and long enough).
static void copy_part(learn_rows *lr, const learn_rows *part, const placement &pl) {
  const size_t n = (size_t)part->added, at = pl.at;
  for (size_t a = 0; a < lr->cols.size(); a++) {
    learn_column &c = lr->cols[a];
    const learn_column &p = part->cols[a];
    if (c.type == ET_num) {
      if (!c.wide)
        memcpy(c.v16.data() + at, p.v16.data(), n * sizeof(uint16_t));
      else if (p.wide)
        memcpy(c.v32.data() + at, p.v32.data(), n * sizeof(uint32_t));
      else  // sign-extended for a 32-bit column
        for (size_t r = 0; r < n; r++) c.v32[at + r] = (uint32_t)(int32_t)(int16_t)p.v16[r];
    } else if (c.type == ET_str) {
      const uint32_t *to = pl.text_nos[a].data();
      if (c.wide) {
        uint32_t *q = c.v32.data() + at;
        if (p.wide)
          for (size_t r = 0; r < n; r++) q[r] = to[p.v32[r]];
        else
          for (size_t r = 0; r < n; r++) q[r] = to[p.v16[r]];
      } else {
        uint16_t *q = c.v16.data() + at;
        if (p.wide)
          for (size_t r = 0; r < n; r++) q[r] = (uint16_t)to[p.v32[r]];
        else
          for (size_t r = 0; r < n; r++) q[r] = (uint16_t)to[p.v16[r]];
      }
    }
  }
}

// Settles a slot: its waiting copy made by this thread and the part emptied
// for its next rows, or a copy another thread makes waited for.
static void settle(learn_rows *lr, learn_rows &part, placement &pl) {
  int w = PLACE_WAITING;
  if (pl.state.compare_exchange_strong(w, PLACE_COPYING, std::memory_order_acquire)) {
    copy_part(lr, &part, pl);
    empty_learn_part(&part);
    pl.state.store(PLACE_NONE, std::memory_order_release);
    pl.state.notify_all();
    return;
  }
  while ((w = pl.state.load(std::memory_order_acquire)) == PLACE_COPYING) pl.state.wait(w, std::memory_order_acquire);
}

// Gives a part that is done its place among the rows (on the stitching
// thread, in file order). Widening a column or moving it to more room waits
// until no copy is under way (`drain` settles every slot).
template <class Drain>
static void place_part(learn_rows *lr, const learn_rows &part, placement &pl, Drain drain) {
  const size_t n = (size_t)part.added;
  if (n == 0) return;
  const size_t at = (size_t)lr->added;
  pl.at = at;
  pl.text_nos.resize(lr->cols.size());
  std::vector<char> wider(lr->cols.size(), 0);
  bool must_drain = false;
  for (size_t a = 0; a < lr->cols.size(); a++) {
    learn_column &c = lr->cols[a];
    const learn_column &p = part.cols[a];
    if (c.type == ET_none) continue;
    bool widen_it = false;
    if (c.type == ET_num) {
      widen_it = p.wide && !c.wide;
    } else {
      // A new text is kept as it is, or interned when the part's own copy.
      std::vector<uint32_t> &no = pl.text_nos[a];
      no.resize(p.texts.size());
      uint32_t most = 0;
      for (size_t i = 0; i < p.texts.size(); i++) {
        no[i] = text_no(c, std::string_view(p.texts[i], strlen(p.texts[i])), part.part ? nullptr : p.texts[i]);
        most = std::max(most, no[i]);
      }
      widen_it = most > UINT16_MAX && !c.wide;
    }
    wider[a] = widen_it;
    if (widen_it || at + n > (c.wide ? c.v32.cap : c.v16.cap)) must_drain = true;
  }
  if (must_drain) drain();
  for (size_t a = 0; a < lr->cols.size(); a++) {
    learn_column &c = lr->cols[a];
    if (c.type == ET_none) continue;
    if (wider[a]) widen(c);
    if (c.wide)
      c.v32.resize(at + n);
    else
      c.v16.resize(at + n);
  }
  lr->added += (long long)n;
  pl.state.store(PLACE_WAITING, std::memory_order_release);
}

void append_learn_rows(learn_rows *lr, const learn_rows *part) {
  if (part->added == 0) return;
  placement pl;
  place_part(lr, *part, pl, [] {});  // no copy of another part under way
  copy_part(lr, part, pl);
}

// The rows `stream` reads (par_stream_rows, par_stream_range or
// par_stream_files, given the steps) added to the current class of `lr`,
// each file's end ending a class (then `after_end`, when given, is told);
// room made for `likely` more rows; *count (when given) the rows added.
template <class Stream>
static int add_stream(learn_rows *lr, long long likely, Stream stream, long long *count,
                      const std::function<void(int file)> *after_end = nullptr) {
  reserve_learn_rows(lr, lr->added + likely);
  const long long before = lr->added;
  const int slots = par_stream_slots();
  // The parts' memory, freed at the end into the reading threads' heaps,
  // is left there: the learner's steps on the same threads take it again,
  // already faulted in (giving it back cost 1 ms at 1M rows on 15 threads,
  // and as much again in fresh pages after; it is 17 MB at 16M rows).
  std::vector<learn_rows> parts((size_t)slots);
  for (learn_rows &part : parts) begin_learn_part(&part, lr->sch);
  std::vector<placement> places((size_t)slots);
  auto settle_slot = [&](int slot) { settle(lr, parts[(size_t)slot], places[(size_t)slot]); };
  auto drain = [&]() {
    for (int k = 0; k < slots; k++) settle_slot(k);
  };
  int result = stream(
      [&](int slot, const par_row &row) {
        if (__builtin_expect(places[(size_t)slot].state.load(std::memory_order_acquire) != PLACE_NONE, 0))
          settle_slot(slot);
        add_learn_rows(&parts[(size_t)slot], row.nos, row.cells, row.lens, row.words);
      },
      [&](int slot) {
        // A task without rows leaves the slot's last part waiting.
        settle_slot(slot);
        place_part(lr, parts[(size_t)slot], places[(size_t)slot], drain);
      },
      [&](int slot) {
        settle_slot(slot);
        empty_learn_part(&parts[(size_t)slot]);
      },
      [&](int f) {
        end_learn_class(lr);
        if (after_end) (*after_end)(f);
      });
  // The parts still waiting, side by side when they are worth starting
  // threads for. On a read error the rows placed before it stay: the run
  // ends there.
  long long waiting = 0;
  for (int k = 0; k < slots; k++)
    if (places[(size_t)k].state.load() != PLACE_NONE) waiting += parts[(size_t)k].added;
  if (waiting >= SIDE_BY_SIDE_ROWS)
    run_tasks(slots, settle_slot);
  else
    drain();
  if (count) *count = lr->added - before;
  return result;
}

typedef std::function<void(int slot, const par_row &)> row_step;
typedef std::function<void(int slot)> slot_step;
typedef std::function<void(int file)> file_step;

int add_table_file(FILE *fp, learn_rows *lr) {
  schema *sch = const_cast<schema *>(lr->sch);
  if (sch->size == 0 || !par_chunkable(fp)) {
    table tab;
    if (!read_table(fp, &tab, sch)) return 0;
    append_table(lr, &tab);
    return 1;
  }
  return add_stream(
      lr, par_likely_rows(fp, sch->size),
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &) {
        return par_stream_rows(fp, sch, row, done, drop);
      },
      nullptr);
}

int add_table_range(FILE *fp, int fd, long long end, learn_rows *lr, long long *count) {
  schema *sch = const_cast<schema *>(lr->sch);
  return add_stream(
      lr, par_likely_rows_in(fd, (long long)ftello(fp), end, sch->size),
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &) {
        return par_stream_range(fp, fd, end, sch, row, done, drop);
      },
      count);
}

int add_table_files(int nos, FILE *const *fps, learn_rows *lr) {
  schema *sch = const_cast<schema *>(lr->sch);
  long long likely = 0;
  for (int f = 0; f < nos; f++) likely += std::max(0LL, par_likely_rows(fps[f], sch->size));
  return add_stream(
      lr, likely,
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &ended) {
        return par_stream_files(nos, fps, nullptr, nullptr, sch, row, done, drop, ended);
      },
      nullptr);
}

int add_table_ranges(int nos, FILE *const *fps, const int *fds, const long long *ends, learn_rows *lr,
                     const std::function<void(int file)> &ended) {
  schema *sch = const_cast<schema *>(lr->sch);
  long long likely = 0;
  for (int f = 0; f < nos; f++)
    likely += std::max(0LL, par_likely_rows_in(fds[f], (long long)ftello(fps[f]), ends[f], sch->size));
  return add_stream(
      lr, likely,
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &end) {
        return par_stream_files(nos, fps, fds, ends, sch, row, done, drop, end);
      },
      nullptr, &ended);
}
