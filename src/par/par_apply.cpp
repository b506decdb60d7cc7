// class and split over a table read side by side: compact rows, or a table
// checked in place whose rows are read again.
#include "par_apply.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_io.h"
#include "gen_io.h"
#include "strcmpl.h"
#include "threads.h"

// The most bytes of compact rows kept from APPLY_CHECK_THREADS threads on.
static long long compact_limit = APPLY_COMPACT_BYTES;

void set_apply_compact_limit(long long bytes) { compact_limit = bytes; }

int par_apply_compact(FILE *fp, const schema *sch, long long *rows) {
  *rows = -1;
  if (sch->size == 0) return 0;
  for (int a = 0; a < sch->size; a++)
    if (sch->elems[a].type != ET_num && sch->elems[a].type != ET_str) return 0;
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return 0;
  *rows = par_likely_rows(fp, sch->size);
  // 16 bits a cell, as most take.
  const long long bytes = *rows * (long long)sch->size * 2;
  if (*rows < 0 || bytes > (long long)st.st_size / 4) return 0;
  return nos_threads() < APPLY_CHECK_THREADS || bytes <= compact_limit;
}

// Every test has its two children and every leaf names a class: then no row
// can fail to be classified, whatever its cells.
static int tree_is_total(const tree_node *tn, int nos_classes) {
  if (!tn) return 0;
  if (tn->dec.class_ == C_leaf) {
    class_no cn = tn->dec.inf.c_c.choice;
    return cn >= 0 && cn < nos_classes;
  }
  if (tn->nos_children != 2 || !tn->children) return 0;
  return tree_is_total(tn->children[0], nos_classes) && tree_is_total(tn->children[1], nos_classes);
}

int par_tree_is_total(const decision_tree *dt) { return tree_is_total(dt->tree, dt->cl->nos_classes); }

// The rows are taken in ranges, a task each, several tasks at a time.
static long long rows_per_task(long long rows) {
  long long per = rows / ((long long)nos_threads() * 8);
  if (per < 4096) per = 4096;
  if (per > 16384) per = 16384;
  return per;
}

static int nos_tasks(const apply_rows &rows) {
  if (!rows.lr) return par_nos_tasks(rows.pt);
  long long n = nos_learn_rows(rows.lr), per = rows_per_task(n);
  return (int)((n + per - 1) / per);
}

// The cells of a row of the compact rows as the table holds them (every
// text the interned one), for classifying it: one set per thread.
static tuple_elem *cells_of(const learn_rows *lr, size_t r) {
  thread_local std::vector<tuple_elem> cells;
  cells.resize(lr->cols.size());
  for (size_t a = 0; a < lr->cols.size(); a++) {
    const learn_column &c = lr->cols[a];
    if (c.type == ET_num)
      cells[a].num = learn_num(c, r);
    else
      cells[a].str = c.texts[learn_text_no(c, r)];
  }
  return cells.data();
}

static class_no class_of(const learn_rows *lr, size_t r, const decision_tree *dt) {
  return classify_tuple(cells_of(lr, r), dt);
}

// The rows of task `task`: [*from, *to).
static void task_rows(const learn_rows *lr, int task, long long *from, long long *to) {
  long long rows = nos_learn_rows(lr), per = rows_per_task(rows);
  *from = (long long)task * per;
  *to = *from + per < rows ? *from + per : rows;
}

int par_classifies_all(const apply_rows &rows, const decision_tree *dt) {
  int n = dt->cl->nos_classes;
  if (tree_is_total(dt->tree, n)) return 1;
  std::atomic<int> failed{0};
  auto check = [&](class_no cn) {
    if (cn < 0 || cn >= n) failed.store(1, std::memory_order_relaxed);
  };
  run_tasks(nos_tasks(rows), [&](int task) {
    if (failed.load(std::memory_order_relaxed)) return;
    if (!rows.lr) {
      par_visit_rows(rows.pt, task,
                     [&](const par_row &row) { check(classify_tuple(const_cast<tuple>(row.cells), dt)); });
      return;
    }
    long long from, to;
    task_rows(rows.lr, task, &from, &to);
    for (long long r = from; r < to && !failed.load(std::memory_order_relaxed); r++)
      check(class_of(rows.lr, (size_t)r, dt));
  });
  return !failed.load();
}

// Short stretches are copied in whole blocks, reading and writing up to
// COPY_SLACK bytes past their end: the buffers have that much room more.
enum { COPY_SLACK = 32 };

static inline void copy_short(char *q, const char *from, size_t len) {
  if (len <= COPY_SLACK) {
    memcpy(q, from, 16);
    memcpy(q + 16, from + 16, 16);
  } else {
    memcpy(q, from, len);
  }
}

// `n` blanks at q, in whole words (up to 7 bytes more).
static inline void store_blanks(char *q, size_t n) {
  const uint64_t b = 0x2020202020202020ULL;
  for (size_t i = 0; i < n; i += 8) memcpy(q + i, &b, 8);
}

// The bytes of one field each, kept for the run: field i is
// bytes[at[i] .. at[i + 1]).
namespace {
struct field_list {
  std::string bytes;
  std::vector<size_t> at{0};
};
}  // namespace

// The fields that `put` writes for i = 0 .. n-1, each with the two blanks
// that end it.
template <class F>
static field_list formatted_fields(size_t n, F put) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  if (!fp) out_of_memory();
  field_list f;
  f.at.reserve(n + 1);
  for (size_t i = 0; i < n; i++) {
    put(fp, i);
    putc_unlocked(' ', fp);
    putc_unlocked(' ', fp);
    f.at.push_back((size_t)ftello(fp));
  }
  if (fclose(fp) != 0) out_of_memory();
  f.bytes.assign(buf, len);
  f.bytes.append(COPY_SLACK, ' ');  // copies of short fields may read on
  free(buf);
  return f;
}

// How the rows are formatted: every text of every string column and every
// class name are formatted once, as print_db (report) or print_table (table
// file) writes them; numbers are formatted as print_num_field does.
namespace {
struct column_format {
  elem_type type;
  const uint8_t *v8;     // the column's entries, when 8 bits
  const uint16_t *v16;   // when 16 bits
  const uint32_t *v32;   // else these
  int size;              // the field size
  field_list texts;      // ET_str: the field of each text, by text number
  // ET_num of 16 bits, where it pays: the field of every value from
  // `lowest` on, each of `step` bytes (at most 8) with its two blanks.
  std::vector<uint64_t> nums;
  int lowest = 0, step = 0;
  // ET_str whose fields all take `step` bytes, at most 16: field i at
  // fixed[16 * i].
  std::string fixed;
};
struct row_format {
  std::vector<column_format> cols;
  size_t room;  // what a row's fields take at most, with COPY_SLACK bytes
};
}  // namespace

static inline char *put_num(char *q, int size, int num);

// The fields of the values of a 16-bit number column, when they are no
// more than the column's rows and each takes the same bytes, at most 8:
// nums[0] the missing value's, nums[1 + x - lowest] that of x.
static void number_fields(column_format &f, size_t rows) {
  if (!f.v16 || rows == 0 || f.size <= 0 || f.size > 6) return;
  const int16_t *v = reinterpret_cast<const int16_t *>(f.v16);
  // The missing value is the least of all: the highest needs no test.
  int16_t least = INT16_MAX, most = INT16_MIN;
  size_t r = 0;
#if defined(__SSE2__)
  __m128i lo8 = _mm_set1_epi16(INT16_MAX), hi8 = _mm_set1_epi16(INT16_MIN);
  const __m128i missing = _mm_set1_epi16((short)NULL_NUM), top = _mm_set1_epi16(INT16_MAX);
  for (; r + 8 <= rows; r += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + r));
    const __m128i gone = _mm_cmpeq_epi16(x, missing);
    lo8 = _mm_min_epi16(lo8, _mm_or_si128(_mm_andnot_si128(gone, x), _mm_and_si128(gone, top)));
    hi8 = _mm_max_epi16(hi8, x);
  }
  int16_t los[8], his[8];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(los), lo8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(his), hi8);
  for (int i = 0; i < 8; i++) {
    least = std::min(least, los[i]);
    most = std::max(most, his[i]);
  }
#endif
  for (; r < rows; r++) {
    if (v[r] != (int16_t)NULL_NUM) least = std::min(least, v[r]);
    most = std::max(most, v[r]);
  }
  int lo = least, hi = most;
  if (hi < lo) lo = hi = 0;  // every value missing
  if ((size_t)(hi - lo) >= rows) return;
  std::vector<uint64_t> nums((size_t)(hi - lo + 2));
  const int step = f.size + 2;
  for (int x = lo - 1; x <= hi; x++) {
    char buf[16 + 16 + 2 + COPY_SLACK];
    if (put_num(buf, f.size, x < lo ? NULL_NUM : x) - buf != step) return;
    memcpy(&nums[(size_t)(x - lo + 1)], buf, 8);
  }
  f.nums = std::move(nums);
  f.lowest = lo;
  f.step = step;
}

static row_format mk_row_format(const learn_rows *lr, bool as_table_file) {
  row_format rf;
  const schema *sch = lr->sch;
  rf.cols.resize((size_t)sch->size);
  rf.room = COPY_SLACK;
  for (int a = 0; a < sch->size; a++) {
    const learn_column &c = lr->cols[(size_t)a];
    column_format &f = rf.cols[(size_t)a];
    f.type = c.type;
    f.v8 = c.narrow ? c.v8.data() : nullptr;
    f.v16 = c.wide || c.narrow ? nullptr : c.v16.data();
    f.v32 = c.wide ? c.v32.data() : nullptr;
    f.size = sch->elems[a].size;
    long long w = f.size < 0 ? -(long long)f.size : (long long)f.size;
    if (c.type == ET_num) {
      rf.room += (size_t)w + 16 + 2;  // sign and digits, two blanks
      number_fields(f, (size_t)nos_learn_rows(lr));
      continue;
    }
    f.texts = formatted_fields(c.texts.size(), [&](FILE *fp, size_t i) {
      const char *t = c.texts[i];
      if (as_table_file && !is_var_name(t))
        write_str_field(fp, f.size, t);
      else
        print_text_field(fp, f.size, t, strlen(t));
    });
    size_t most = 0, least = SIZE_MAX;
    for (size_t i = 0; i + 1 < f.texts.at.size(); i++) {
      most = std::max(most, f.texts.at[i + 1] - f.texts.at[i]);
      least = std::min(least, f.texts.at[i + 1] - f.texts.at[i]);
    }
    rf.room += most;
    if (least == most && most <= 16) {
      const size_t nos = f.texts.at.size() - 1;
      f.fixed.assign(16 * nos, ' ');
      for (size_t i = 0; i < nos; i++) memcpy(&f.fixed[16 * i], f.texts.bytes.data() + f.texts.at[i], most);
      f.step = (int)most;
    }
  }
  return rf;
}

// A growing buffer of formatted rows whose bytes are written before they
// are read: unlike a vector it never fills what it adds.
namespace {
struct alignas(64) out_buf {  // one a cache line: each is written by its own thread
  char *p = nullptr;
  size_t len = 0, cap = 0;
};
}  // namespace

static char *buf_room(out_buf &b, size_t n) {
  if (b.cap - b.len < n) {
    size_t cap = b.cap + b.cap / 2;
    if (cap < b.len + n) cap = b.len + n + (64 << 10);
    char *q = static_cast<char *>(realloc(b.p, cap));
    if (!q) out_of_memory();
    b.p = q;
    b.cap = cap;
  }
  return b.p + b.len;
}

// `len` bytes of text in a field of `size` as put_field lays them out:
// right-aligned in `size` columns, left-aligned in -size when size is
// negative, never cut. Room for |size| + len + COPY_SLACK bytes at q, and
// COPY_SLACK bytes readable past the text.
// With `exact`, only the text's own bytes are read.
template <bool exact = false>
static inline char *put_text(char *q, int size, const char *text, size_t len) {
  long long width = size < 0 ? -(long long)size : (long long)size;
  size_t pad = width > (long long)len ? (size_t)(width - (long long)len) : 0;
  // The blanks go first when they are first: a block copy of the text may
  // write on past it, and so may the blanks.
  if (size >= 0) store_blanks(q, pad);
  char *at = size >= 0 ? q + pad : q;
  if (exact)
    memcpy(at, text, len);
  else
    copy_short(at, text, len);
  if (size < 0) store_blanks(q + len, pad);
  return q + pad + len;
}

// The decimal digits of `num` (a '-' first when negative) written back from
// `end`: their first byte.
static inline char *digits_back(char *end, int num) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char *d = end;
  unsigned int u = num < 0 ? 0u - (unsigned int)num : (unsigned int)num;
  while (u >= 100) {
    d -= 2;
    memcpy(d, pairs + (u % 100) * 2, 2);
    u /= 100;
  }
  if (u >= 10) {
    d -= 2;
    memcpy(d, pairs + u * 2, 2);
  } else {
    *--d = (char)('0' + u);
  }
  if (num < 0) *--d = '-';
  return d;
}

// A number field as print_num_field writes it, and its two blanks.
static inline char *put_num(char *q, int size, int num) {
  const unsigned int u0 = num < 0 ? 0u - (unsigned int)num : (unsigned int)num;
  // Most fields: a number of up to five digits within a width of up to 14,
  // written into 16 blanks from its end back.
  if (num != NULL_NUM && size > 0 && size <= 14 && u0 < 100000) {
    const int len = (num < 0) + 1 + (u0 >= 10) + (u0 >= 100) + (u0 >= 1000) + (u0 >= 10000);
    if (len <= size) {
      store_blanks(q, 16);
      digits_back(q + size, num);
      return q + size + 2;
    }
  }
  if (num == NULL_NUM) {
    static const char missing[COPY_SLACK + 1] = "?";
    q = put_text(q, size, missing, 1);
  } else {
    // The digits end at buf + 16; a block copy reads on to buf + 48.
    char buf[16 + COPY_SLACK];
    char *end = buf + 16, *d = digits_back(end, num);
    q = put_text(q, size, d, (size_t)(end - d));
  }
  q[0] = ' ';
  q[1] = ' ';
  return q + 2;
}

// Row r's fields appended to b, and then `tail` (its class field, say) and
// a line break.
static void put_row(out_buf &b, const row_format &rf, size_t r, const char *tail, size_t tail_len) {
  char *q = buf_room(b, rf.room + tail_len + 1);
  for (const column_format &f : rf.cols) {
    uint32_t v = f.v16 ? f.v16[r] : f.v8 ? f.v8[r] : f.v32[r];
    if (f.type == ET_num) {
      if (f.step) {
        const int x = (int16_t)v;
        memcpy(q, &f.nums[x == NULL_NUM ? 0 : (size_t)(x - f.lowest + 1)], 8);
        q += f.step;
      } else {
        q = put_num(q, f.size, f.v16 ? (int)(int16_t)v : (int)(int32_t)v);
      }
    } else if (f.step) {
      memcpy(q, f.fixed.data() + 16 * (size_t)v, 16);
      q += f.step;
    } else {
      size_t from = f.texts.at[v], len = f.texts.at[v + 1] - from;
      copy_short(q, f.texts.bytes.data() + from, len);
      q += len;
    }
  }
  memcpy(q, tail, tail_len);
  q[tail_len] = '\n';
  b.len = (size_t)(q + tail_len + 1 - b.p);
}

// A row read from the table file, appended to b as put_row does. A text
// that print_table quotes is rare: it is formatted by write_str_field.
static void put_cells(out_buf &b, const schema *sch, const par_row &row, bool as_table_file, const char *tail,
                      size_t tail_len) {
  size_t room = tail_len + 1 + COPY_SLACK;
  for (int a = 0; a < sch->size; a++) {
    long long w = sch->elems[a].size;
    room += (size_t)(w < 0 ? -w : w) + 16 + 2;
    if (sch->elems[a].type != ET_num) room += (size_t)row.lens[a];
  }
  char *q = buf_room(b, room);
  for (int a = 0; a < sch->size; a++) {
    const int size = sch->elems[a].size;
    if (sch->elems[a].type == ET_num) {
      q = put_num(q, size, row.cells[a].num);
      continue;
    }
    const char *s = row.cells[a].str;
    if (as_table_file && !is_var_name(s)) {
      b.len = (size_t)(q - b.p);
      field_list f = formatted_fields(1, [&](FILE *fp, size_t) { write_str_field(fp, size, s); });
      size_t len = f.at[1];
      q = buf_room(b, len + room);
      memcpy(q, f.bytes.data(), len);
      q += len;
      continue;
    }
    q = put_text<true>(q, size, s, (size_t)row.lens[a]);
    q[0] = ' ';
    q[1] = ' ';
    q += 2;
  }
  memcpy(q, tail, tail_len);
  q[tail_len] = '\n';
  b.len = (size_t)(q + tail_len + 1 - b.p);
}

// The tree laid out for the compact rows: each test reads the entries of
// its columns, a test of a text against a constant its answer for every
// text number of the column, worked out once. Trees with other tests (of
// two texts, of a cell the rows hold otherwise) are walked on the cells.
namespace {
struct flat_node {
  dec_class kind = C_leaf;
  dec_op op = OP_none;
  const learn_column *col = nullptr, *col2 = nullptr;
  int val = 0;
  std::vector<uint8_t> holds;  // S_const: 1 for the texts equal to the constant
  int child[2] = {0, 0};
  class_no leaf = -1;
};
struct flat_tree {
  std::vector<flat_node> nodes;
  bool ok = true;
  int depth = 0;  // tests on the longest path
};
}  // namespace

static int flatten(flat_tree &ft, const tree_node *tn, const learn_rows *lr, int depth = 0) {
  const int me = (int)ft.nodes.size();
  ft.nodes.emplace_back();
  if (!tn) {
    ft.ok = false;
    return me;
  }
  const decision &d = tn->dec;
  flat_node f;
  f.kind = d.class_;
  f.op = d.op;
  const int n = (int)lr->cols.size();
  auto column = [&](int a, elem_type type) -> const learn_column * {
    if (a < 0 || a >= n || lr->cols[(size_t)a].type != type) {
      ft.ok = false;
      return nullptr;
    }
    return &lr->cols[(size_t)a];
  };
  switch (d.class_) {
    case C_leaf:
      f.leaf = d.inf.c_c.choice;
      f.child[0] = f.child[1] = me;  // a walk of fixed length stays at its leaf
      ft.nodes[(size_t)me] = std::move(f);
      ft.depth = std::max(ft.depth, depth);
      return me;
    case N_const:
      f.col = column(d.attr, ET_num);
      f.val = d.inf.n_c.val;
      break;
    case N_pair:
      f.col = column(d.attr, ET_num);
      f.col2 = column(d.inf.pair.att2, ET_num);
      break;
    case S_const:
      if ((f.col = column(d.attr, ET_str))) {
        const char *val = d.inf.s_c.val;
        f.holds.resize(f.col->texts.size());
        for (size_t i = 0; i < f.col->texts.size(); i++) {
          const char *t = f.col->texts[i];
          f.holds[i] = t == val || strcmp(t, val) == 0;
        }
      }
      break;
    case S_set:
      break;
    default:
      ft.ok = false;
      break;
  }
  if (tn->nos_children != 2 || !tn->children) {
    ft.ok = false;
    return me;
  }
  f.child[0] = flatten(ft, tn->children[0], lr, depth + 1);
  f.child[1] = flatten(ft, tn->children[1], lr, depth + 1);
  ft.nodes[(size_t)me] = std::move(f);
  return me;
}

static flat_tree flat_tree_of(const learn_rows *lr, const decision_tree *dt) {
  flat_tree ft;
  if (lr) flatten(ft, dt->tree, lr);
  return ft;
}

// The class of row r of the compact rows, as classify_tuple gives it.
static class_no flat_class(const flat_tree &ft, size_t r) {
  const flat_node *nd = &ft.nodes[0];
  for (;;) {
    int i = 0;
    switch (nd->kind) {
      case C_leaf:
        return nd->leaf;
      case N_const:
      case N_pair: {
        const int left = learn_num(*nd->col, r);
        const int right = nd->kind == N_const ? nd->val : learn_num(*nd->col2, r);
        const bool holds = nd->op == OP_eq ? left == right : nd->op == OP_le ? left <= right : left < right;
        i = holds ? 0 : 1;
        break;
      }
      case S_const:
        i = nd->holds[learn_text_no(*nd->col, r)] ? 0 : 1;
        break;
      default:
        break;
    }
    nd = &ft.nodes[(size_t)nd->child[i]];
  }
}

// The answers of test node `nd` for rows [r0, r0 + k): 0 where it holds
// (the first child), 1 where not.
static void node_answers(const flat_node &nd, size_t r0, int k, uint8_t *go) {
  if (nd.kind == S_const) {
    const learn_column &c = *nd.col;
    const uint8_t *holds = nd.holds.data();
    if (c.narrow)
      for (int i = 0; i < k; i++) go[i] = holds[c.v8[r0 + (size_t)i]] ^ 1;
    else
      for (int i = 0; i < k; i++) go[i] = holds[learn_text_no(c, r0 + (size_t)i)] ^ 1;
    return;
  }
  const learn_column &c = *nd.col;
  auto answer = [&](auto left, auto right) {
    switch (nd.op) {
      case OP_eq:
        for (int i = 0; i < k; i++) go[i] = left(i) != right(i);
        break;
      case OP_le:
        for (int i = 0; i < k; i++) go[i] = left(i) > right(i);
        break;
      default:
        for (int i = 0; i < k; i++) go[i] = left(i) >= right(i);
        break;
    }
  };
  const int16_t *l16 = c.wide ? nullptr : reinterpret_cast<const int16_t *>(c.v16.data()) + r0;
  if (nd.kind == N_const) {
    const int val = nd.val;
    if (l16)
      answer([&](int i) { return (int)l16[i]; }, [&](int) { return val; });
    else
      answer([&](int i) { return learn_num(c, r0 + (size_t)i); }, [&](int) { return val; });
  } else {
    answer([&](int i) { return learn_num(c, r0 + (size_t)i); },
           [&](int i) { return learn_num(*nd.col2, r0 + (size_t)i); });
  }
}

// The classes of rows [from, to) of the compact rows into out, as
// flat_class gives them. A small tree answers each of its tests for a
// block of rows at once, and each row then walks it with no test of its
// own: as many steps as the tree is deep, a leaf leading to itself.
static void flat_classes(const flat_tree &ft, size_t from, size_t to, class_no *out) {
  enum { BLOCK = 256, MOST_NODES = 63, MOST_DEPTH = 12 };
  if (ft.nodes.size() > MOST_NODES || ft.depth > MOST_DEPTH) {
    for (size_t r = from; r < to; r++) out[r - from] = flat_class(ft, r);
    return;
  }
  thread_local std::vector<uint8_t> go;
  go.assign(ft.nodes.size() * BLOCK, 0);
  for (size_t r0 = from; r0 < to; r0 += BLOCK) {
    const int k = (int)std::min((size_t)BLOCK, to - r0);
    // A leaf's answers, and those of a test flat_class takes as holding,
    // stay 0.
    for (size_t j = 0; j < ft.nodes.size(); j++) {
      const dec_class kind = ft.nodes[j].kind;
      if (kind == N_const || kind == N_pair || kind == S_const)
        node_answers(ft.nodes[j], r0, k, go.data() + j * BLOCK);
    }
    for (int i = 0; i < k; i++) {
      int x = 0;
      for (int d = 0; d < ft.depth; d++) x = ft.nodes[(size_t)x].child[go[(size_t)x * BLOCK + (size_t)i]];
      out[r0 + (size_t)i - from] = ft.nodes[(size_t)x].leaf;
    }
  }
}

// The buffers of the tasks in progress, `nos` outputs to a slot, and where
// their bytes go. A task's bytes for an output follow those of the tasks
// before it. An output that is a regular file may be written at its places:
// as each task is handed over, in row order, its bytes are given their
// places (the next ones of each output), and they are written there
// (pwrite) by whichever thread next takes the slot, before it fills the
// buffers again, or at the end. So the writes go side by side, to several
// files at once, instead of one after another on the thread that hands the
// tasks over, which held split up. Any other output (a device, a FIFO, a
// file open to append, a stream in memory) is written through its stream as
// each task is handed over.
namespace {
enum { SLOT_FREE, SLOT_PLACED, SLOT_WRITING };
struct alignas(64) slot_state {
  std::atomic<int> state{SLOT_FREE};
};
struct placed_outputs {
  FILE *const *outs = nullptr;
  int nos = 0;
  std::vector<int> fd;                  // an output written at its places: its descriptor, else -1
  std::vector<long long> end;           // ... and where its bytes handed over end
  std::vector<out_buf> bufs;            // `nos` for each slot
  std::vector<long long> at;            // `nos` for each slot: where its bytes go
  std::vector<slot_state> slots;
  std::vector<std::mutex> stream_lock;  // for each output: its stream, where a place fails
};
}  // namespace

// Buffers for `nos_slots` slots of the outputs outs[0 .. nos-1]; with
// `at_places`, each regular file among them is written at its places, from
// two threads on: one thread writes as fast through the streams, whose
// larger writes cost the system less.
static void open_outputs(placed_outputs &po, FILE *const *outs, int nos, int nos_slots, bool at_places) {
  if (nos_threads() < 2) at_places = false;
  po.outs = outs;
  po.nos = nos;
  po.fd.assign((size_t)nos, -1);
  po.end.assign((size_t)nos, 0);
  po.bufs = std::vector<out_buf>((size_t)nos_slots * (size_t)nos);
  po.at.assign((size_t)nos_slots * (size_t)nos, 0);
  po.slots = std::vector<slot_state>((size_t)nos_slots);
  po.stream_lock = std::vector<std::mutex>((size_t)nos);
  for (int o = 0; o < nos && at_places; o++) {
    FILE *fp = outs[o];
    const int fd = fileno(fp);
    struct stat st;
    if (fd < 0 || fflush(fp) != 0 || ferror(fp) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int flags = fcntl(fd, F_GETFL);
    const off_t pos = ftello(fp);
    if (flags < 0 || (flags & O_APPEND) || pos < 0) continue;
    po.fd[(size_t)o] = fd;
    po.end[(size_t)o] = (long long)pos;
  }
}

// `len` bytes at offset `at` of output o. What a place does not take is
// written through the output's stream at the same offset, whose error, when
// that fails too, is reported as the output ends.
static void write_at(placed_outputs &po, int o, const char *p, size_t len, long long at) {
  while (len > 0) {
    const ssize_t w = pwrite(po.fd[(size_t)o], p, len, (off_t)at);
    if (w > 0) {
      p += w;
      len -= (size_t)w;
      at += w;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      FILE *fp = po.outs[o];
      std::lock_guard<std::mutex> lock(po.stream_lock[(size_t)o]);
      if (fseeko(fp, (off_t)at, SEEK_SET) == 0) fwrite(p, 1, len, fp);
      fflush(fp);
      return;
    }
  }
}

// The placed bytes of a slot written, by this thread or by another that
// took them first (then waited for).
static void write_slot(placed_outputs &po, int slot) {
  std::atomic<int> &state = po.slots[(size_t)slot].state;
  int s = SLOT_PLACED;
  if (state.compare_exchange_strong(s, SLOT_WRITING, std::memory_order_acquire)) {
    out_buf *b = po.bufs.data() + (size_t)slot * (size_t)po.nos;
    const long long *at = po.at.data() + (size_t)slot * (size_t)po.nos;
    for (int o = 0; o < po.nos; o++) {
      if (b[o].len > 0) write_at(po, o, b[o].p, b[o].len, at[o]);
      b[o].len = 0;
    }
    state.store(SLOT_FREE, std::memory_order_release);
    state.notify_all();
    return;
  }
  while ((s = state.load(std::memory_order_acquire)) == SLOT_WRITING) state.wait(s, std::memory_order_acquire);
}

// The empty buffers of a slot, to be filled with a task's rows.
static out_buf *slot_bufs(placed_outputs &po, int slot) {
  if (po.slots[(size_t)slot].state.load(std::memory_order_acquire) != SLOT_FREE) write_slot(po, slot);
  return po.bufs.data() + (size_t)slot * (size_t)po.nos;
}

// A slot's bytes handed over, the outputs' next in row order: written
// through the streams that take no places, given their places in the
// others.
static void place_slot(placed_outputs &po, int slot) {
  out_buf *b = slot_bufs(po, slot);
  long long *at = po.at.data() + (size_t)slot * (size_t)po.nos;
  bool placed = false;
  for (int o = 0; o < po.nos; o++) {
    if (po.fd[(size_t)o] < 0) {
      fwrite_unlocked(b[o].p, 1, b[o].len, po.outs[o]);
      b[o].len = 0;
    } else {
      at[o] = po.end[(size_t)o];
      po.end[(size_t)o] += (long long)b[o].len;
      placed = placed || b[o].len > 0;
    }
  }
  if (placed) po.slots[(size_t)slot].state.store(SLOT_PLACED, std::memory_order_release);
}

// A slot's rows forgotten: the bytes placed before them are written.
static void drop_slot(placed_outputs &po, int slot) {
  out_buf *b = slot_bufs(po, slot);
  for (int o = 0; o < po.nos; o++) b[o].len = 0;
}

// Every placed byte written, several slots at once where they are many, and
// each stream moved to the end of its output's bytes; the buffers freed.
static void close_outputs(placed_outputs &po) {
  const int nos_slots = (int)po.slots.size();
  size_t placed = 0;
  for (int k = 0; k < nos_slots; k++)
    if (po.slots[(size_t)k].state.load(std::memory_order_acquire) != SLOT_FREE)
      for (int o = 0; o < po.nos; o++) placed += po.bufs[(size_t)k * (size_t)po.nos + (size_t)o].len;
  // Starting the helpers costs about as much as writing this much.
  enum { SIDE_BY_SIDE_BYTES = 1 << 20 };
  if (placed >= SIDE_BY_SIDE_BYTES)
    run_tasks(nos_slots, [&](int k) { write_slot(po, k); });
  else
    for (int k = 0; k < nos_slots; k++) write_slot(po, k);
  for (int o = 0; o < po.nos; o++)
    if (po.fd[(size_t)o] >= 0) fseeko(po.outs[o], (off_t)po.end[(size_t)o], SEEK_SET);
  for (out_buf &b : po.bufs) free(b.p);
  po.bufs.clear();
}

// Rows are formatted into buffers, `per_task` of them per task, and then
// written to `outs` (outs[i] gets the task's buffer i), task after task in
// row order: with `at_places`, at their places where an output takes them
// (open_outputs). The buffers are kept for the run, one set per slot of the
// tasks in progress: they grow to what a task writes and are then reused.
// What `format` writes for each row of the rows, its buffers and its class
// (by `dt`, laid out as `ft` for compact rows) given: with compact rows
// format(bufs, r, nullptr, cn) for row number r, else format(bufs, 0, &row,
// cn) for each row read from the file.
template <class F>
static void print_in_order(FILE *const *outs, int per_task, bool at_places, const apply_rows &rows,
                           const decision_tree *dt, const flat_tree &ft, F format) {
  const int nos = nos_tasks(rows);
  if (nos == 0) return;
  const int window = nos_threads() + 2;
  // Tasks in progress or waiting for their turn are fewer than `window`
  // and consecutive, so task % window tells their slots apart.
  const int slots = window < nos ? window : nos;
  placed_outputs po;
  open_outputs(po, outs, per_task, slots, at_places);
  const bool placing = std::find_if(po.fd.begin(), po.fd.end(), [](int fd) { return fd >= 0; }) != po.fd.end();
  auto work = [&](int task) {
    out_buf *mine = slot_bufs(po, task % slots);
    if (!rows.lr) {
      par_visit_rows(rows.pt, task, [&](const par_row &row) {
        format(mine, 0, &row, classify_tuple(const_cast<tuple>(row.cells), dt));
      });
      return;
    }
    long long from, to;
    task_rows(rows.lr, task, &from, &to);
    // The classes of the task's rows first, then their fields.
    thread_local std::vector<class_no> classes;
    classes.resize((size_t)(to - from));
    if (ft.ok)
      flat_classes(ft, (size_t)from, (size_t)to, classes.data());
    else
      for (long long r = from; r < to; r++) classes[(size_t)(r - from)] = class_of(rows.lr, (size_t)r, dt);
    for (long long r = from; r < to; r++) format(mine, (size_t)r, nullptr, classes[(size_t)(r - from)]);
  };
  auto done = [&](int task) { place_slot(po, task % slots); };
  // Bytes that only take their places are handed over by whichever thread
  // finishes the next task; the writes through streams are left to the
  // calling thread, beside the workers.
  if (placing)
    run_tasks_handed_on(nos, window, work, done);
  else
    run_tasks_in_order(nos, window, work, done);
  close_outputs(po);
}

void par_print_classified(FILE *out, const apply_rows &rows, const decision_tree *dt, attribute det) {
  const schema *sch = rows.lr ? rows.lr->sch : rows.pt->sch;
  // The heading lines, as print_db writes them for the widened schema.
  schema *wide = copy_schema(sch);
  add_attribute_to_schema(wide, det);
  table heading;
  empty_table(&heading, wide);
  print_db(out, &heading);

  const class_sch *cl = dt->cl;
  row_format rf;
  if (rows.lr) rf = mk_row_format(rows.lr, false);
  const flat_tree ft = flat_tree_of(rows.lr, dt);
  // The class column: classify stores names into a string column only; a
  // number column keeps the cell's first value, 0.
  const field_list names = formatted_fields((size_t)cl->nos_classes, [&](FILE *fp, size_t cn) {
    if (det.type == ET_num)
      print_num_field(fp, det.size, 0);
    else
      print_str_field(fp, det.size, det.type == ET_str ? name_of_class((class_no)cn, cl) : "");
  });
  print_in_order(&out, 1, false, rows, dt, ft, [&](out_buf *bufs, size_t r, const par_row *row, class_no c) {
    const size_t cn = (size_t)c;
    const char *name = names.bytes.data() + names.at[cn];
    size_t len = names.at[cn + 1] - names.at[cn];
    if (row)
      put_cells(bufs[0], sch, *row, false, name, len);
    else
      put_row(bufs[0], rf, r, name, len);
  });
}

void par_print_class_rows(FILE *const *outs, class_no first, int nos_outs, const apply_rows &rows,
                          const decision_tree *dt) {
  if (nos_outs <= 0) return;
  const schema *sch = rows.lr ? rows.lr->sch : rows.pt->sch;
  row_format rf;
  if (rows.lr) rf = mk_row_format(rows.lr, true);
  const flat_tree ft = flat_tree_of(rows.lr, dt);
  print_in_order(outs, nos_outs, true, rows, dt, ft, [&](out_buf *bufs, size_t r, const par_row *row, class_no c) {
    const class_no cn = c - first;
    if (cn < 0 || cn >= nos_outs) return;
    if (row)
      put_cells(bufs[cn], sch, *row, true, "", 0);
    else
      put_row(bufs[cn], rf, r, "", 0);
  });
}

int par_split_stream(FILE *fp, schema *sch, FILE *const *outs, class_no first, int nos_outs,
                     const decision_tree *dt) {
  const int n = sch->size;
  placed_outputs po;
  open_outputs(po, outs, nos_outs, par_stream_slots(), true);
  int ok = par_stream_rows(
      fp, sch,
      [&](int slot, const par_row &rows) {
        out_buf *b = slot_bufs(po, slot);
        par_row row = rows;
        row.nos = 1;
        for (int i = 0; i < rows.nos; i++) {
          row.cells = rows.cells + (size_t)i * (size_t)n;
          row.lens = rows.lens + (size_t)i * (size_t)n;
          const class_no cn = classify_tuple(const_cast<tuple>(row.cells), dt) - first;
          if (cn >= 0 && cn < nos_outs) put_cells(b[cn], sch, row, true, "", 0);
        }
      },
      [&](int slot) { place_slot(po, slot); }, [&](int slot) { drop_slot(po, slot); });
  close_outputs(po);
  return ok;
}
