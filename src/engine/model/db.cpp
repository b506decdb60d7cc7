// Schemas, class schemas, rows, tables and cursors.
//
// Rows are arrays of cells taken in bulk from an arena that lives for the
// whole run; a table lists its rows in a vector of row pointers, so copying,
// joining and splitting tables copies pointers and never cells. String values
// are interned: equal texts share one arena copy.
#include "db.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "entries.h"
#include "gen_io.h"
#include "hash.h"
#include "strcmpl.h"

// The missing string. Constant-initialised so that it is valid before any
// dynamic initialisation; the intern table is seeded with this very pointer,
// so an interned "?" is the same reference.
const char *null_str = "?";

// ---------------------------------------------------------------------------
// Arena: large chunks, never released. A request bigger than a quarter of a
// chunk gets its own block, so a chunk never wastes much at its end.

namespace {

const size_t ARENA_CHUNK = size_t(1) << 20;  // 1 MiB
// After the first few chunks an arena grows in chunks of this size, aligned
// so that the system can back them with huge pages: tables of millions of
// rows then cost a few hundred page faults instead of a hundred thousand.
const size_t ARENA_BIG_CHUNK = size_t(32) << 20;  // 32 MiB

struct arena {
  char *cur = nullptr;
  char *end = nullptr;
  size_t chunks = 0;  // chunks taken so far
};

arena cell_arena;  // rows: whole numbers of cells
arena text_arena;  // interned texts: packed bytes

void *raw_alloc(size_t bytes) {
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) out_of_memory();
  return p;
}

char *big_alloc(size_t bytes) {
  void *p = std::aligned_alloc(HUGE_PAGE_BYTES, bytes);
  if (!p) out_of_memory();
#if defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);  // only a hint; failure changes nothing
#endif
  return static_cast<char *>(p);
}

// `bytes` from arena `a`; a request over a quarter of a chunk gets its own
// block, so a chunk never wastes much at its end. Callers keep sizes in
// multiples of the alignment they need.
char *arena_take(arena &a, size_t bytes) {
  if (bytes > ARENA_CHUNK / 4) return static_cast<char *>(raw_alloc(bytes));
  if (size_t(a.end - a.cur) < bytes) {
    size_t chunk = a.chunks < 8 ? ARENA_CHUNK : ARENA_BIG_CHUNK;
    a.cur = chunk == ARENA_CHUNK ? static_cast<char *>(raw_alloc(chunk)) : big_alloc(chunk);
    a.end = a.cur + chunk;
    a.chunks++;
  }
  char *p = a.cur;
  a.cur += bytes;
  return p;
}

char *arena_text(const char *s, size_t len) {
  char *p = arena_take(text_arena, len + 1);
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

// ---------------------------------------------------------------------------
// Intern table: open addressing, linear probing, power-of-two capacity.

struct intern_slot {
  const char *text;  // null when free
  uint32_t len;
  uint32_t hash;
};

intern_slot *intern_slots = nullptr;
size_t intern_cap = 0;   // number of slots
size_t intern_used = 0;  // occupied slots

void intern_place(const char *text, uint32_t len, uint32_t hash) {
  size_t mask = intern_cap - 1;
  size_t i = hash & mask;
  while (intern_slots[i].text) i = (i + 1) & mask;
  intern_slots[i] = intern_slot{text, len, hash};
  intern_used++;
}

void intern_grow() {
  intern_slot *old = intern_slots;
  size_t old_cap = intern_cap;
  intern_cap = old_cap ? old_cap * 2 : 1024;
  intern_slots = static_cast<intern_slot *>(std::calloc(intern_cap, sizeof(intern_slot)));
  if (!intern_slots) out_of_memory();
  intern_used = 0;
  if (old) {
    for (size_t i = 0; i < old_cap; i++)
      if (old[i].text) intern_place(old[i].text, old[i].len, old[i].hash);
    std::free(old);
  } else {
    intern_place(null_str, 1, text_hash(null_str, 1));
  }
}

}  // namespace

const char *intern_text(const char *s) {
  if (!s) return nullptr;
  return intern_text_n(s, std::strlen(s));
}

short_text_slot short_text_cache[SHORT_TEXT_SLOTS];

static const char *intern_long(const char *s, size_t len);

const char *intern_text_n(const char *s, size_t len) {
  if (len == 0 || len > 8) return intern_long(s, len);
  uint64_t key = 0;
  for (size_t i = 0; i < len; i++) key |= uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
  return intern_text_key(s, len, key);
}

const char *intern_text_key_missed(const char *s, size_t len, unsigned long long key) {
  const char *text = intern_long(s, len);
  short_text_cache[short_text_slot_of(key)] = short_text_slot{key, text};
  return text;
}

static const char *intern_long(const char *s, size_t len) {
  if (intern_used * 2 >= intern_cap) intern_grow();
  uint32_t h = text_hash(s, len);
  size_t mask = intern_cap - 1;
  size_t i = h & mask;
  while (intern_slots[i].text) {
    const intern_slot &sl = intern_slots[i];
    if (sl.hash == h && sl.len == len && std::memcmp(sl.text, s, len) == 0) return sl.text;
    i = (i + 1) & mask;
  }
  const char *copy = arena_text(s, len);
  intern_slots[i] = intern_slot{copy, uint32_t(len), h};
  intern_used++;
  return copy;
}

// ---------------------------------------------------------------------------
// Schemas.

static attribute *new_attributes(int size) {
  attribute *a = new (std::nothrow) attribute[size > 0 ? size : 0];
  if (!a) out_of_memory();
  return a;
}

void new_schema(schema *sch, int size) {
  if (size < 0) size = 0;
  sch->size = size;
  sch->elems = new_attributes(size);
  for (int i = 0; i < size; i++) sch->elems[i] = attribute{nullptr, ET_none, 0};
}

schema *mk_new_schema(int size) {
  schema *sch = new (std::nothrow) schema;
  if (!sch) out_of_memory();
  new_schema(sch, size);
  return sch;
}

schema *copy_schema(const schema *old_sch) {
  schema *sch = new (std::nothrow) schema;
  if (!sch) out_of_memory();
  sch->size = old_sch->size;
  sch->elems = new_attributes(old_sch->size);
  for (int i = 0; i < old_sch->size; i++) sch->elems[i] = old_sch->elems[i];
  return sch;
}

static int equal_names(const char *a, const char *b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  return std::strcmp(a, b) == 0;
}

int equal_schema(const schema *s1, const schema *s2) {
  if (s1->size != s2->size) return 0;
  for (int i = 0; i < s1->size; i++) {
    const attribute &a = s1->elems[i], &b = s2->elems[i];
    if (a.type != b.type || a.size != b.size || !equal_names(a.name, b.name)) return 0;
  }
  return 1;
}

void add_attribute_to_schema(schema *sch, attribute attrib) {
  attribute *elems = new_attributes(sch->size + 1);
  for (int i = 0; i < sch->size; i++) elems[i] = sch->elems[i];
  elems[sch->size] = attrib;
  delete[] sch->elems;
  sch->elems = elems;
  sch->size++;
}

void add_schema_to_schema(schema *sch, const schema *more) {
  // `more` may be `sch` itself: read its size and elements before replacing.
  int n = sch->size, m = more->size;
  attribute *elems = new_attributes(n + m);
  for (int i = 0; i < n; i++) elems[i] = sch->elems[i];
  for (int i = 0; i < m; i++) elems[n + i] = more->elems[i];
  delete[] sch->elems;
  sch->elems = elems;
  sch->size = n + m;
}

void set_attribute_in_schema(schema *sch, attr_no attr, const char *name,
                             elem_type type, int size) {
  assert(0 <= attr && attr < sch->size);
  sch->elems[attr].name = name;
  sch->elems[attr].type = type;
  sch->elems[attr].size = size;
}

int is_attr_num(attr_no attr, const schema *sch) {
  assert(0 <= attr && attr < sch->size);
  return sch->elems[attr].type == ET_num;
}

int is_attr_str(attr_no attr, const schema *sch) {
  assert(0 <= attr && attr < sch->size);
  return sch->elems[attr].type == ET_str;
}

attr_no get_attr_no(const char *name, const schema *sch) {
  for (int i = 0; i < sch->size; i++)
    if (sch->elems[i].name && std::strcmp(sch->elems[i].name, name) == 0) return i;
  return -1;
}

const char *name_of_attrib(attr_no attr, const schema *sch) {
  assert(0 <= attr && attr < sch->size);
  return sch->elems[attr].name;
}

// ---------------------------------------------------------------------------
// Class schemas.

class_no get_class_no(const char *name, const class_sch *cl) {
  return lookup(name, cl->nos_classes, cl->names);
}

const char *name_of_class(class_no cn, const class_sch *cl) {
  assert(0 <= cn && cn < cl->nos_classes);
  return cl->names[cn];
}

// ---------------------------------------------------------------------------
// Rows and tables.

tuple mk_tuple(int size) {
  size_t n = size > 0 ? size_t(size) : 1;  // never null, even for no cells
  // Every block of the cell arena is a whole number of cells, so cells stay aligned.
  return reinterpret_cast<tuple>(arena_take(cell_arena, n * sizeof(tuple_elem)));
}

void empty_table(table *tb, schema *sch) {
  tb->sch = sch;
  tb->size = 0;
  tb->tups.clear();
}

table *mk_empty_table(schema *sch) {
  table *tb = new (std::nothrow) table;
  if (!tb) out_of_memory();
  empty_table(tb, sch);
  return tb;
}

void add_to_table(table *tb, tuple tup) {
  tb->tups.push_back(tup);
  tb->size++;
}

void add_cur_to_table(table *tb, const currency *cur) { add_to_table(tb, cur->tup); }

void add_to_front_table(table *tb, tuple tup) {
  tb->tups.insert(tb->tups.begin(), tup);
  tb->size++;
}

void add_cur_to_front_table(table *tb, const currency *cur) {
  add_to_front_table(tb, cur->tup);
}

table *copy_table(const table *tb) {
  table *t = mk_empty_table(tb->sch);
  t->tups = tb->tups;
  t->size = tb->size;
  return t;
}

void append_table(table *front, const table *back) {
  size_t n = back->tups.size();
  if (front == back) {
    // Appending a table to itself doubles it; index so growth is safe.
    front->tups.reserve(2 * n);
    for (size_t i = 0; i < n; i++) front->tups.push_back(front->tups[i]);
  } else {
    front->tups.insert(front->tups.end(), back->tups.begin(), back->tups.end());
  }
  front->size += int(n);
}

void prepend_table(const table *front, table *back) {
  size_t n = front->tups.size();
  if (front == back) {
    std::vector<tuple> tmp(front->tups);
    back->tups.insert(back->tups.begin(), tmp.begin(), tmp.end());
  } else {
    back->tups.insert(back->tups.begin(), front->tups.begin(), front->tups.end());
  }
  back->size += int(n);
}

table *concat_table(const table *front, const table *back) {
  table *t = copy_table(front);
  append_table(t, back);
  return t;
}

table *add_attrib_to_table(const table *tb, attribute attrib, tuple_elem init) {
  schema *sch = copy_schema(tb->sch);
  add_attribute_to_schema(sch, attrib);
  table *t = mk_empty_table(sch);
  int n = tb->sch->size;
  t->tups.reserve(tb->tups.size());
  for (tuple old : tb->tups) {
    tuple nt = mk_tuple(n + 1);
    if (n > 0) std::memcpy(nt, old, size_t(n) * sizeof(tuple_elem));
    nt[n] = init;
    add_to_table(t, nt);
  }
  return t;
}

table *widen_table(table *tb, attribute attrib, tuple_elem init) {
  schema *sch = copy_schema(tb->sch);
  add_attribute_to_schema(sch, attrib);
  table *t = copy_table(tb);
  t->sch = sch;
  int n = tb->sch->size;
  for (tuple row : t->tups) row[n] = init;
  return t;
}

table *add_schema_to_table(const table *tb, const schema *more, const tuple_elem *init) {
  schema *sch = copy_schema(tb->sch);
  add_schema_to_schema(sch, more);
  table *t = mk_empty_table(sch);
  int n = tb->sch->size, m = more->size;
  t->tups.reserve(tb->tups.size());
  for (tuple old : tb->tups) {
    tuple nt = mk_tuple(n + m);
    if (n > 0) std::memcpy(nt, old, size_t(n) * sizeof(tuple_elem));
    if (m > 0) std::memcpy(nt + n, init, size_t(m) * sizeof(tuple_elem));
    add_to_table(t, nt);
  }
  return t;
}

void free_table(table *tb) { delete tb; }

// Cells live in the run-long arena and cannot be given back one row at a
// time, so this releases the table record (and its row list) only.
void free_tuples_and_table(table *tb) { delete tb; }

// ---------------------------------------------------------------------------
// Cursors.

int first_currency(currency *cr, table *tb) {
  cr->tb = tb;
  cr->pos = 0;
  cr->tup = tb->tups.empty() ? nullptr : tb->tups[0];
  return cr->tup != nullptr;
}

int is_last_currency(const currency *cr) { return cr->tup == nullptr; }

int next_currency(currency *cr) {
  if (cr->tup == nullptr) return 0;
  cr->pos++;
  const std::vector<tuple> &rows = cr->tb->tups;
  cr->tup = size_t(cr->pos) < rows.size() ? rows[cr->pos] : nullptr;
  return cr->tup != nullptr;
}

tuple tuple_at_currency(const currency *cr) { return cr->tup; }

int set_num_in_currency(currency *cr, attr_no attr, int num) {
  assert(cr->tup != 0);
  const schema *sch = cr->tb->sch;
  assert(0<=attr && attr < sch->size);
  if (sch->elems[attr].type != ET_num) return 0;
  cr->tup[attr].num = num;
  return 1;
}

int set_str_in_currency(currency *cr, attr_no attr, const char *str) {
  assert(cr->tup != 0);
  const schema *sch = cr->tb->sch;
  assert(0<=attr && attr < sch->size);
  if (sch->elems[attr].type != ET_str) return 0;
  cr->tup[attr].str = str;
  return 1;
}

int get_num_in_currency(const currency *cr, attr_no attr) {
  assert(cr->tup != 0);
  const schema *sch = cr->tb->sch;
  assert(0<=attr && attr < sch->size);
  assert(sch->elems[attr].type == ET_num);
  return cr->tup[attr].num;
}

const char *get_str_in_currency(const currency *cr, attr_no attr) {
  assert(cr->tup != 0);
  const schema *sch = cr->tb->sch;
  assert(0<=attr && attr < sch->size);
  assert(sch->elems[attr].type == ET_str);
  return cr->tup[attr].str;
}
