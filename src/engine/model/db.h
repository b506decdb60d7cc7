// Schemas, class schemas, tuples, tables and cursors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The large pages (2 MB) the system may back big blocks of memory with: a
// block aligned to them and a whole number of them long costs a page fault
// a large page instead of one every 4 KB.
constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;

enum elem_type : int { ET_str = 0, ET_num = 1, ET_none = 2 };

struct attribute {
  const char *name;  // referenced, not owned
  elem_type type;    // type of the attribute's values
  int size;          // print width in columns
};
typedef attribute schema_elem;

struct schema {
  int size;            // number of attributes
  attribute *elems;    // `size` attributes in column order; owned
};

struct class_sch {
  attribute det;       // the class attribute
  int nos_classes;     // number of classes
  char **names;        // class names in file order
};

typedef int attr_no;
typedef int class_no;
typedef int tuple_no;

// One cell; the attribute's type says which member holds.
union tuple_elem {
  int num;
  const char *str;
};
typedef tuple_elem *tuple;  // a row: one cell per attribute

// A table lists its rows in order; rows are shared between tables and never
// copied by the copy, join and split operations.
struct table {
  schema *sch;               // schema of every row; borrowed
  int size;                  // number of rows
  std::vector<tuple> tups;   // the rows, in table order
};

// A cursor over one table.
struct currency {
  table *tb;   // the table walked
  int pos;     // position of the current row, from 0
  tuple tup;   // the current row, or null past the end
};

const int NULL_NUM = -32768;     // missing number
extern const char *null_str;     // missing string: the shared text "?"

// Shared copy of a text: equal texts give the same pointer. The texts live
// for the whole run.
const char *intern_text(const char *s);
// The same for the `len` bytes at `s` (not terminated, holding no NUL).
const char *intern_text_n(const char *s, size_t len);
// The same for a text of 1 to 8 bytes whose bytes, zero-filled, form `key`.
// Such texts, the usual values of a string column, are first looked up by
// that word in a small direct-mapped cache; texts hold no NUL, so the word
// also tells the length, and a free slot (key 0) never matches.
struct short_text_slot {
  unsigned long long key;  // the text's bytes, zero-filled
  const char *text;        // the interned copy
};
enum { SHORT_TEXT_SLOTS = 4096 };
extern short_text_slot short_text_cache[SHORT_TEXT_SLOTS];
const char *intern_text_key_missed(const char *s, size_t len, unsigned long long key);
inline size_t short_text_slot_of(unsigned long long key) {
  return (size_t)((key * 0x9E3779B97F4A7C15ULL) >> 52);
}
// A slot of 2^bits for a text pointer, for direct-mapped caches in front of
// lookups by text: interned texts make a pointer met before the usual case.
inline unsigned text_ptr_slot(const char *p, unsigned bits) {
  unsigned long long x = (unsigned long long)(uintptr_t)p;
  x ^= x >> 17;
  x *= 0x9E3779B97F4A7C15ULL;
  return (unsigned)(x >> (64 - bits));
}

inline const char *intern_text_key(const char *s, size_t len, unsigned long long key) {
  const short_text_slot &sl = short_text_cache[short_text_slot_of(key)];
  if (sl.key == key) return sl.text;
  return intern_text_key_missed(s, len, key);
}

// Schemas.
void new_schema(schema *sch, int size);
schema *mk_new_schema(int size);
schema *copy_schema(const schema *old_sch);
int equal_schema(const schema *s1, const schema *s2);
void add_attribute_to_schema(schema *sch, attribute attrib);
void add_schema_to_schema(schema *sch, const schema *more);
void set_attribute_in_schema(schema *sch, attr_no attr, const char *name,
                             elem_type type, int size);
int is_attr_num(attr_no attr, const schema *sch);
int is_attr_str(attr_no attr, const schema *sch);
attr_no get_attr_no(const char *name, const schema *sch);
const char *name_of_attrib(attr_no attr, const schema *sch);

// Class schemas.
class_no get_class_no(const char *name, const class_sch *cl);
const char *name_of_class(class_no cn, const class_sch *cl);

// Rows and tables.
tuple mk_tuple(int size);
void empty_table(table *tb, schema *sch);
table *mk_empty_table(schema *sch);
void add_to_table(table *tb, tuple tup);
void add_cur_to_table(table *tb, const currency *cur);
void add_to_front_table(table *tb, tuple tup);
void add_cur_to_front_table(table *tb, const currency *cur);
table *copy_table(const table *tb);
void append_table(table *front, const table *back);
void prepend_table(const table *front, table *back);
table *concat_table(const table *front, const table *back);
table *add_attrib_to_table(const table *tb, attribute attrib, tuple_elem init);
// add_attrib_to_table for a table whose rows have room for one more cell
// (read with read_table_spare): the new table holds the same rows, whose
// cell after the schema's is set to `init`, instead of new rows.
table *widen_table(table *tb, attribute attrib, tuple_elem init);
table *add_schema_to_table(const table *tb, const schema *more, const tuple_elem *init);
void free_table(table *tb);
void free_tuples_and_table(table *tb);

// Cursors.
int first_currency(currency *cr, table *tb);
int is_last_currency(const currency *cr);
int next_currency(currency *cr);
tuple tuple_at_currency(const currency *cr);
int set_num_in_currency(currency *cr, attr_no attr, int num);
int set_str_in_currency(currency *cr, attr_no attr, const char *str);
int get_num_in_currency(const currency *cr, attr_no attr);
const char *get_str_in_currency(const currency *cr, attr_no attr);
