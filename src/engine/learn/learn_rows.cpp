// Compact rows: one column per attribute, filled from tables column by column
// (groups of columns on the team's threads) or from rows as they are read.
#include "learn_rows.h"

#include <algorithm>
#include <cstring>


// Slots of a column's cache of short texts.
enum { WORD_CACHE_BITS = 10 };

// The column's entries moved to 32 bits (to_wide), else from 8 bits to 16.
static void widen_learn_column(learn_column &c, bool to_wide = true) {
  if (c.wide || (!to_wide && !c.narrow)) return;
  if (to_wide) {
    if (c.narrow) {
      c.v32.resize(c.v8.size());
      for (size_t r = 0; r < c.v8.size(); r++) c.v32[r] = c.v8[r];
    } else {
      c.v32.resize(c.v16.size());
      // Number columns keep their values: sign-extend what was stored as 16 bits.
      for (size_t r = 0; r < c.v16.size(); r++)
        c.v32[r] = c.type == ET_num ? (uint32_t)(int32_t)(int16_t)c.v16[r] : c.v16[r];
    }
    c.v16.release();
    c.wide = true;
  } else {
    c.v16.resize(c.v8.size());
    for (size_t r = 0; r < c.v8.size(); r++) c.v16[r] = c.v8[r];
  }
  c.v8.release();
  c.narrow = false;
}

// The column's entries made `n` long, the new ones unset.
static void resize_entries(learn_column &c, size_t n) {
  if (c.wide)
    c.v32.resize(n);
  else if (c.narrow)
    c.v8.resize(n);
  else
    c.v16.resize(n);
}

// The largest text number the column's entries hold as they are.
static uint32_t most_text_no(const learn_column &c) {
  return c.wide ? UINT32_MAX : c.narrow ? UINT8_MAX : UINT16_MAX;
}

// Text number `id` made room for in the column: wider entries when they
// do not hold it.
static inline void fit_text_no(learn_column &c, uint32_t id) {
  if (__builtin_expect(id > most_text_no(c), 0)) widen_learn_column(c, id > UINT16_MAX);
}

static inline void set_text_no(learn_column &c, size_t r, uint32_t id) {
  if (c.wide)
    c.v32[r] = id;
  else if (c.narrow)
    c.v8[r] = (uint8_t)id;
  else
    c.v16[r] = (uint16_t)id;
}

// The rare step of push_num: a column of 32-bit entries, or one that must
// become one.
static void push_wide(learn_column &c, uint32_t entry) {
  widen_learn_column(c);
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
  fit_text_no(c, id);
  if (c.wide)
    c.v32.push_back(id);
  else if (c.narrow)
    c.v8.push_back((uint8_t)id);
  else
    c.v16.push_back((uint16_t)id);
}

// The number of text `s` in column c, a new number when it is new: the text
// kept for it is `keep`, or an interned copy of `s` when keep is null.
static uint32_t learn_text_no_of(learn_column &c, std::string_view s, const char *keep) {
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
    resize_entries(*f.c, at + rows);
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
        f.no[slot] = learn_text_no_of(c, std::string_view(s, strlen(s)), s);
        if (f.no[slot] > most_text_no(c)) {
          resize_entries(c, r);
          fit_text_no(c, f.no[slot]);
          resize_entries(c, at + rows);
        }
      }
      set_text_no(c, r, f.no[slot]);
    }
    r++;
  }
  for (column_fill &f : fills) {
    if (f.c->type != ET_num || f.fits) continue;
    learn_column &c = *f.c;
    c.v16.resize(at);
    widen_learn_column(c);
    c.v32.resize(at + rows);
    size_t i = at;
    for (tuple t : tab->tups) c.v32[i++] = (uint32_t)(int32_t)t[f.a].num;
  }
}

void add_learn_table(learn_rows *lr, const table *tab, const task_team *team) {
  const task_team &tm = team_or_caller(team);
  const size_t n = tab->tups.size();
  std::vector<attr_no> filled;
  for (size_t a = 0; a < lr->cols.size(); a++)
    if (lr->cols[a].type != ET_none) filled.push_back((attr_no)a);
  int nos_groups = std::max(1, std::min((int)filled.size(), team_size(tm)));
  if ((long long)n < team_grain(tm).rows) nos_groups = 1;
  team_run(tm, nos_groups, [&](int g) {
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

learn_rows *mk_learn_rows(const schema *sch, int nos_classes, const table *tabs, const task_team *team) {
  learn_rows *lr = new learn_rows;
  begin_learn_rows(lr, sch, nos_classes);
  for (int k = 0; k < nos_classes; k++) {
    add_learn_table(lr, &tabs[k], team);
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
    lr->cols[(size_t)a].narrow = t == ET_str;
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
                                  : learn_text_no_of(c, s, lr->part ? lr->own_texts.emplace_back(s).c_str() : nullptr);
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
        if (c.narrow && most <= UINT8_MAX) {
          uint8_t *q = c.v8.append((size_t)k);
          for (int r = 0; r < k; r++) q[r] = (uint8_t)ids[r];
        } else if (!c.wide && !c.narrow && most <= UINT16_MAX) {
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
    c.narrow = c.type == ET_str;
    c.v8.clear();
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
  if (rows <= 0) return;
  rows += rows / 16 + 1024;
  // Under a limit on the address space, room that cannot be had is left to
  // the columns' growth, which the rows themselves might keep to: but room
  // made ahead is far less than columns that grow as they go leave unused.
  const bool limited = entries_limited();
  // While tables of later classes are still to come, a column is given room
  // enough to be mapped by itself, so that making more room for them moves
  // its pages instead of copying its rows (the untouched room costs no
  // memory), unless its rows are so few that copying them costs nothing:
  // a mapping's first touch takes a large page, and a schema of thousands
  // of attributes would take thousands of them (2,000 attributes of 10,000
  // rows: 4 GB for 40 MB of rows).
  const bool more = (int)lr->start.size() < lr->nos_classes;
  for (learn_column &c : lr->cols) {
    if (c.type == ET_none) continue;
    const size_t size = learn_entry_bytes(c);
    size_t want = (size_t)rows;
    if (more && !limited && want * size >= ENTRIES_MAPPED_BYTES / 8 && want * size < ENTRIES_MAPPED_BYTES)
      want = ENTRIES_MAPPED_BYTES / size;
    if (c.wide)
      c.v32.try_reserve(want);
    else if (c.narrow)
      c.v8.try_reserve(want);
    else
      c.v16.try_reserve(want);
  }
}

// A part's text numbers `p`, n rows of them, as the rows number them (`to`),
// into q.
template <class T>
static void renumber_texts(T *q, const learn_column &p, const uint32_t *to, size_t n) {
  if (p.wide)
    for (size_t r = 0; r < n; r++) q[r] = (T)to[p.v32[r]];
  else if (p.narrow)
    for (size_t r = 0; r < n; r++) q[r] = (T)to[p.v8[r]];
  else
    for (size_t r = 0; r < n; r++) q[r] = (T)to[p.v16[r]];
}

// Part's rows copied into their place (columns wide and long enough).
void copy_learn_part(learn_rows *lr, const learn_rows *part, const learn_place &pl) {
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
      if (c.wide)
        renumber_texts(c.v32.data() + at, p, to, n);
      else if (c.narrow)
        renumber_texts(c.v8.data() + at, p, to, n);
      else
        renumber_texts(c.v16.data() + at, p, to, n);
    }
  }
}

bool place_learn_part(learn_rows *lr, const learn_rows &part, learn_place *place,
                      const std::function<void()> &drain) {
  learn_place &pl = *place;
  const size_t n = (size_t)part.added;
  if (n == 0) return false;
  const size_t at = (size_t)lr->added;
  pl.at = at;
  pl.text_nos.resize(lr->cols.size());
  std::vector<char> wider(lr->cols.size(), 0);  // 1: to 16 bits, 2: to 32
  bool must_drain = false;
  for (size_t a = 0; a < lr->cols.size(); a++) {
    learn_column &c = lr->cols[a];
    const learn_column &p = part.cols[a];
    if (c.type == ET_none) continue;
    int widen_it = 0;
    if (c.type == ET_num) {
      widen_it = p.wide && !c.wide ? 2 : 0;
    } else {
      // A new text is kept as it is, or interned when the part's own copy.
      std::vector<uint32_t> &no = pl.text_nos[a];
      no.resize(p.texts.size());
      uint32_t most = 0;
      for (size_t i = 0; i < p.texts.size(); i++) {
        no[i] = learn_text_no_of(c, std::string_view(p.texts[i], strlen(p.texts[i])), part.part ? nullptr : p.texts[i]);
        most = std::max(most, no[i]);
      }
      widen_it = most <= most_text_no(c) ? 0 : most > UINT16_MAX ? 2 : 1;
    }
    wider[a] = (char)widen_it;
    if (widen_it || at + n > (c.wide ? c.v32.cap : c.narrow ? c.v8.cap : c.v16.cap)) must_drain = true;
  }
  if (must_drain) drain();
  for (size_t a = 0; a < lr->cols.size(); a++) {
    learn_column &c = lr->cols[a];
    if (c.type == ET_none) continue;
    if (wider[a]) widen_learn_column(c, wider[a] == 2);
    resize_entries(c, at + n);
  }
  lr->added += (long long)n;
  return true;
}

void append_learn_rows(learn_rows *lr, const learn_rows *part) {
  if (part->added == 0) return;
  learn_place pl;
  place_learn_part(lr, *part, &pl, [] {});  // no copy of another part under way
  copy_learn_part(lr, part, pl);
}
