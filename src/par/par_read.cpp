// The parallel table reader.
//
// A chunk is checked (check_chunk): tokenised from a position where a token
// may begin, its values counted and their types tested for an assumed column
// of its first value. Stitching goes through the chunks in file order: a
// chunk whose start lay inside the previous chunk's last token or comment is
// read again from where that ended; the values before it give its true
// first column.
//
// par_stream_rows reads each chunk once: its check also reads its rows on
// the guess that the chunk begins a row, and stitching, done as the chunks
// finish, hands them over where the guess held. par_check_table checks
// every chunk first (a chunk whose assumed column was wrong is checked again
// with the true one) and par_visit_rows reads the rows of the settled chunks
// again (visit_chunk), for users who must know the whole table is sound
// before they use a row.
#include "par_read.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "chunks.h"
#include "db_io.h"
#include "gen_io.h"
#include "lexer.h"
#include "row_reader.h"
#include "hash.h"
#include "strcmpl.h"
#include "threads.h"

// ---------------------------------------------------------------------------
// Configuration

// The run's set-up gives the chunk size a test sets (SPRIG_CHUNK_BYTES).
static par_config config = PAR_DEFAULT_CONFIG;

par_config par_get_config() { return config; }
void par_set_config(const par_config &cfg) { config = cfg; }

// A few chunks per thread balance the work; chunks of about 1 MB keep each
// thread's buffer in its cache.
static long long chunk_bytes_for(long long bytes) {
  return chunk_bytes(bytes, 64 << 10, 1 << 20, config.chunk_bytes);
}

int par_readable(FILE *fp) { return nos_threads() >= 2 && par_chunkable(fp); }

// A regular file with at least min_file_bytes from `at` to its end.
static int chunkable_from(const struct stat &st, off_t at) {
  return S_ISREG(st.st_mode) && at >= 0 && (long long)st.st_size - (long long)at >= config.min_file_bytes;
}

int par_chunkable(FILE *fp) {
  int fd = fileno(fp);
  if (fd < 0) return 0;
  struct stat st;
  return fstat(fd, &st) == 0 && chunkable_from(st, ftello(fp));
}

int par_chunkable_file(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && chunkable_from(st, 0);
}

long long par_likely_rows_in(int fd, long long from, long long end, int nos_attributes) {
  // The rows of a table file are about as long as those at its start.
  enum { SAMPLE = 64 << 10 };
  if (fd < 0 || from < 0 || end <= from) return -1;
  std::vector<char> head((size_t)std::min((long long)SAMPLE, end - from));
  ssize_t got = read_some_at(fd, head.data(), head.size(), from);
  if (got <= 0) return -1;
  long long lines = std::count(head.begin(), head.begin() + got, '\n');
  if (lines == 0) return -1;
  long long bytes = end - from;
  long long rows = bytes / ((long long)got / lines);
  // A row takes at least a byte and a blank a value.
  long long most = bytes / (2 * (long long)(nos_attributes > 0 ? nos_attributes : 1)) + 1;
  return rows < most ? rows : most;
}

long long par_likely_rows(FILE *fp, int nos_attributes) {
  int fd = fileno(fp);
  struct stat st;
  off_t at = ftello(fp);
  if (fd < 0 || at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return par_likely_rows_in(fd, (long long)at, (long long)st.st_size, nos_attributes);
}

int read_table(FILE *fp, table *tab, schema *sch) { return read_table_spare(fp, tab, sch, 0); }

int read_table_spare(FILE *fp, table *tab, schema *sch, int spare) {
  if (sch->size > 0 && par_reads_faster(fp)) return par_read_table(fp, tab, sch, spare);
  return read_table_one_thread(fp, tab, sch, spare);
}

int par_reads_faster(FILE *fp) { return nos_threads() >= PAR_TABLE_THREADS && par_readable(fp); }

// ---------------------------------------------------------------------------
// Bytes of the file, read with pread into a buffer of the thread's own that
// grows as tokens run on past what it holds.

namespace {

// A buffer whose bytes are always read into before they are used: growing
// it keeps what it holds but, unlike a vector, never fills the rest first.
struct byte_buf {
  unsigned char *p = nullptr;
  size_t cap = 0;
  ~byte_buf() { free(p); }
};

struct source {
  int fd;
  long long file_end;          // the end of the input
  byte_buf *buf;               // bytes [base, lim) of the file
  const unsigned char *data;   // buf's bytes
  long long base = 0, lim = 0;
  bool failed = false;  // a read failed or came short: the bytes are not the file's
};

thread_local byte_buf thread_buf;

// Room for `size` bytes in b, the first `keep` of them kept.
unsigned char *room(byte_buf &b, size_t size, size_t keep) {
  if (size > b.cap) {
    size_t cap = std::max(size, b.cap + b.cap / 2);
    unsigned char *q = static_cast<unsigned char *>(malloc(cap));
    if (!q) out_of_memory();
    if (keep) memcpy(q, b.p, keep);
    free(b.p);
    b.p = q;
    b.cap = cap;
  }
  return b.p;
}

void source_open(source &s, int fd, long long file_end, long long from, long long want) {
  s.fd = fd;
  s.file_end = file_end;
  s.buf = &thread_buf;
  s.data = s.buf->p;
  s.base = s.lim = from;
  s.failed = false;
  long long to = want < file_end ? want : file_end;
  if (to <= from) return;
  s.data = room(*s.buf, (size_t)(to - from), 0);
  if (read_at(fd, s.buf->p, to - from, from) != 0) {
    s.failed = true;
    s.file_end = from;
    return;
  }
  s.lim = to;
}

// The byte at `off` once it lies past the buffer: -1 at the end.
int byte_slow(source &s, long long off) {
  if (off >= s.file_end || off < s.base) return -1;
  long long grow = s.lim - s.base;
  if (grow < (64 << 10)) grow = 64 << 10;
  long long to = off + 1 > s.lim + grow ? off + 1 : s.lim + grow;
  if (to > s.file_end) to = s.file_end;
  s.data = room(*s.buf, (size_t)(to - s.base), (size_t)(s.lim - s.base));
  if (read_at(s.fd, s.buf->p + (s.lim - s.base), to - s.lim, s.lim) != 0) {
    s.failed = true;
    s.file_end = s.lim;
    return -1;
  }
  s.lim = to;
  return s.data[off - s.base];
}

inline int byte_at(source &s, long long off) {
  if ((unsigned long long)(off - s.base) < (unsigned long long)(s.lim - s.base))
    return s.data[off - s.base];
  return byte_slow(s, off);
}

// ---------------------------------------------------------------------------
// Tokens, as read_token reads them, for the forms a table holds: numbers,
// words, quoted strings and the missing mark. Anything else, and any token
// at the length limit, is odd: the one-thread reader decides about it.

enum value_kind { V_NUM, V_WORD, V_STR, V_MISS, V_ODD };

struct value {
  value_kind kind;
  long long start, end;  // the token's bytes
  int num;               // V_NUM: its value
  int len;               // characters stored, as tok_len
  char str[TOK_MAX + 1]; // the characters stored
};

// The chunk's bytes from `q` on as a byte source of the lexer. Comments are
// read only when they begin before `stop`; *consumed moves past each one.
struct chunk_src {
  source &s;
  long long q;
  long long stop = LLONG_MAX;
  long long *consumed = nullptr;
  int get() {
    int c = byte_at(s, q);
    q += c >= 0;
    return c;
  }
  void unget(int c) { q -= c >= 0; }
  // Blanks and line breaks, the usual padding of a table, eight at a time.
  void skip_blanks() {
    long long i = q - s.base;
    if (i < 0 || i >= s.lim - s.base) return;
    q = s.base + (lex::skip_blank_words(s.data + i, s.data + (s.lim - s.base)) - s.data);
  }
  bool comment_ok() { return q - 1 < stop; }
  void comment_done() {
    if (consumed) *consumed = q;
  }
};

// The bytes from p on, for a token known to lie in the buffer.
struct raw_src {
  const unsigned char *p;
  int get() { return *p++; }
  void unget(int) { p--; }
  void skip_blanks() {}
  bool comment_ok() { return true; }
  void comment_done() {}
};

// Skips white space and the comments that begin before `stop`; gives the
// next byte (-1 at the end) with pos on it. *consumed moves past each
// comment skipped.
int skip_to_token(source &s, long long &pos, long long stop, long long *consumed) {
  chunk_src src{s, pos, stop, consumed};
  int c = lex::skip(src);
  pos = src.q - (c >= 0);
  return c;
}

// Reads the token whose first byte c is at pos; pos moves past it. A token
// that leaves the buffer less than TOK_MAX + 2 bytes on is read byte by
// byte, a quoted string too; the others straight from the buffer.
void lex_token(source &s, long long &pos, int c, value &v) {
  v.start = pos;
  lex::tok t;
  token kind;
  long long end;
  if (c != '"' && s.lim - pos >= TOK_MAX + 2 && pos >= s.base) {
    const unsigned char *at = s.data + (pos - s.base);
    raw_src src{at + 1};
    kind = lex::read_rest<lex::STOP_AT_LIMIT>(src, c, v.str, t);
    end = pos + (src.p - at);
  } else {
    chunk_src src{s, pos + 1};
    kind = lex::read_rest<lex::STOP_AT_LIMIT>(src, c, v.str, t);
    end = src.q;
  }
  if (t.len == TOK_MAX) {
    v.kind = V_ODD;
    return;
  }
  switch (kind) {
    case TOK_NUM:
      if (t.big) {
        v.kind = V_ODD;
        return;
      }
      v.kind = V_NUM;
      v.num = t.num;
      break;
    case TOK_VAR: v.kind = V_WORD; break;
    case TOK_STR: v.kind = V_STR; break;
    default:
      if (c != '?' || t.len != 1) {
        v.kind = V_ODD;
        return;
      }
      v.kind = V_MISS;
      break;
  }
  v.len = t.len;
  pos = v.end = end;
}

inline bool fits_column(value_kind k, elem_type t) {
  if (k == V_MISS) return true;
  return t == ET_num ? k == V_NUM : k != V_NUM;
}

// A value kept for the token state: its kind and text.
struct kept_token {
  token kind;
  int len;
  char text[TOK_MAX + 1];
};

void keep_token(const value &v, kept_token &t) {
  switch (v.kind) {
    case V_NUM: t.kind = TOK_NUM; break;
    case V_WORD: t.kind = TOK_VAR; break;
    case V_STR: t.kind = TOK_STR; break;
    default: t.kind = TOK_SYM; break;
  }
  t.len = v.len;
  memcpy(t.text, v.str, (size_t)v.len + 1);
}

// ---------------------------------------------------------------------------
// Checking a chunk

par_chunk_watch chunk_watch = nullptr;

struct chunk_check {
  long long start;       // where its reading begins: a token may begin there
  long long stop;        // its tokens begin before this offset
  int phase;             // the column assumed for its first value
  long long consumed;    // end of its last token or comment (start when none)
  long long nos_values;  // values read
  long long mismatch;    // index of its first value of the wrong type, or -1
  bool odd;              // reading stopped at an odd token or a failed read
  long long last_end;    // end of its last value
  int has_num;           // a number was among its values
  int last_num;          // the last of them
  int nos_kept;          // its last values kept (0 to 2), the last one last
  kept_token kept[2];
  long long first_value; // index in the file of its first value (stitching)
};

struct scan_ctx {
  int fd;
  long long file_end;
  const attribute *elems;
  int n;
};

// The offset of a cut near b: just after a line break when one comes soon,
// else b itself.
long long cut_near(const scan_ctx &x, long long b) {
  if (!config.snap_to_lines || b >= x.file_end) return b < x.file_end ? b : x.file_end;
  int err = 0;
  const long long cut = after_line_break(x.fd, b, b + 4096, x.file_end, &err);
  return cut >= 0 ? cut : b;
}

// A row being read is in the first n cells (lens, words) and its texts in
// `texts`, a slot of TOK_MAX + 1 bytes per attribute. plain_rows reads up to
// `batch` whole rows before it hands them over, one after another from the
// first cells on, their texts one after another in `batch_texts`.
struct row_scratch {
  std::vector<tuple_elem> cells;
  std::vector<int> lens;
  std::vector<uint64_t> words;
  std::vector<char> texts;
  std::vector<char> batch_texts;
  std::vector<unsigned char> num_col;  // 1 for a number attribute
  int batch = 1;
};
thread_local row_scratch scratch;

// The rows of a chunk read by its check on the guess that its first value
// begins a row (as in a table of a row a line cut after line breaks): they
// are handed over as they are read, the last one read on past the chunk's
// end. Stitching tells whether the guess held.
struct chunk_rows {
  const std::function<void(int slot, const par_row &)> *fn;  // takes the rows, in slot `slot`
  int slot;
  bool ok;               // every row that begins in the chunk was read and handed over
  long long nos_rows;    // rows handed over
  long long end;         // the end of their last value
  int has_num, last_num; // the last number among their values
  int nos_kept;          // their last values kept (0 to 2), the last one last
  kept_token kept[2];
};

// Puts value v into cell `a` of the row being read (its text's word is
// left to take_cell_and_word).
void take_cell(const source &s, const value &v, const attribute *elems, int a) {
  row_scratch &rs = scratch;
  tuple_elem &e = rs.cells[(size_t)a];
  char *slot = rs.texts.data() + (size_t)a * (TOK_MAX + 1);
  switch (v.kind) {
    case V_NUM:
      e.num = v.num;
      break;
    case V_MISS:
      if (elems[a].type == ET_num) {
        e.num = NULL_NUM;
      } else {
        e.str = null_str;
        rs.lens[(size_t)a] = 1;
      }
      break;
    case V_WORD:
      memcpy(slot, s.data + (v.start - s.base), (size_t)v.len);  // the word is in the buffer
      slot[v.len] = 0;
      e.str = slot;
      rs.lens[(size_t)a] = v.len;
      break;
    default: {
      // A text ends at its first NUL, as the tables see it.
      size_t len = strnlen(v.str, (size_t)v.len);
      memcpy(slot, v.str, len);
      slot[len] = 0;
      e.str = slot;
      rs.lens[(size_t)a] = (int)len;
      break;
    }
  }
}

// take_cell, and the text's word too, for rows handed over with words.
void take_cell_and_word(const source &s, const value &v, const attribute *elems, int a) {
  take_cell(s, v, elems, a);
  row_scratch &rs = scratch;
  if (elems[a].type != ET_num)
    rs.words[(size_t)a] = text_word(rs.cells[(size_t)a].str, (size_t)rs.lens[(size_t)a]);
}

// Rows plain_rows hands over at once: about 2,000 cells, at most 64 rows.
int batch_rows(int n) { return std::max(1, std::min(64, 2048 / std::max(n, 1))); }

void prepare_scratch(const attribute *elems, int n) {
  row_scratch &rs = scratch;
  rs.batch = batch_rows(n);
  rs.num_col.resize((size_t)n);
  for (int a = 0; a < n; a++) rs.num_col[(size_t)a] = elems[a].type == ET_num;
  const size_t cells = (size_t)rs.batch * (size_t)n;
  rs.cells.resize(cells);
  rs.lens.resize(cells);
  rs.words.resize(cells);
  rs.texts.resize((size_t)n * (TOK_MAX + 1));
  // A plain text has fewer than 64 bytes; 16 are copied at a time.
  rs.batch_texts.resize(cells * 64 + 16);
}

// Bytes a token may begin before the end of the buffer in plain_rows: the
// masks of 128 bytes from the block of its first byte.
enum { PLAIN_MARGIN = 192 };
static_assert(TOK_MAX + 2 <= PLAIN_MARGIN && TOK_MAX >= 64, "plain tokens lie in the masks");

// The start of the run of bytes other than white space that ends at e, not
// before lo; of the run of white space, with blanks_start.
const unsigned char *run_start(const unsigned char *lo, const unsigned char *e) {
  while (e > lo && !is_space_ch(e[-1])) e--;
  return e;
}
const unsigned char *blanks_start(const unsigned char *lo, const unsigned char *e) {
  while (e > lo && is_space_ch(e[-1])) e--;
  return e;
}

// The rows of plain values (numbers, words and the missing mark, each
// between white space) that lie well inside the buffer, read straight from
// it, as the token loop of check_chunk would read them, from value `col` of
// a row on: stops before anything else (a comment, a quoted string, a value
// of the wrong type, a token that runs into another, a long one, the
// chunk's end) and leaves it to that loop, pos and the counts where the
// loop needs them. The bytes are classed 64 at a time, so a token's start
// and end are found without a test per byte. Whole rows are handed over a
// batch at a time; the row it stops in is left in the first cells, its
// texts in their slots.
void plain_rows(const source &s, const scan_ctx &x, chunk_check &r, chunk_rows &cr, const par_row &row,
                long long &pos, int &col, long long last_at[2]) {
  const long long stop = std::min(r.stop, s.lim - PLAIN_MARGIN);
  if (pos >= stop) return;
  const long long from = pos;
  const unsigned char *const d = s.data + (from - s.base), *p = d;
  const unsigned char *const end = s.data + (stop - s.base);
  row_scratch &rs = scratch;
  const attribute *const elems = x.elems;
  const int n = x.n, batch = rs.batch;
  const unsigned char *const num_col = rs.num_col.data();
  // The batch's cells, lens and words; cell k = b * n + a is column a of
  // its row b.
  tuple_elem *const cells = rs.cells.data();
  int *const lens = rs.lens.data();
  uint64_t *const words = rs.words.data();
  const int batch_cells = batch * n;
  char *const texts0 = rs.batch_texts.data();
  char *texts = texts0;  // where the next text goes
  auto hand_over = [&](int rows) {
    par_row full = row;
    full.row_no = cr.nos_rows;
    full.nos = rows;
    cr.nos_rows += rows;
    (*cr.fn)(cr.slot, full);
  };
  int a = col, k = col;
  long long rows_read = 0;  // rows ended; the values read follow from them and a
  const unsigned char *last_end = p;  // the end of the last value read
  int has_num = 0, last_num = 0;
  // The bytes are classed 64 at a time: m0 the block from blk, m1 the next.
  // The values that begin in a block and where they end are bits of two
  // masks, taken one after another, so that finding a value does not wait
  // on the one before it.
  const unsigned char *blk = p;
  lex::masks m0 = lex::masks_of(blk), m1 = lex::masks_of(blk + 64);
  uint64_t carry = 0;  // 1 when the byte before blk ends a value taken
  for (;;) {
    const uint64_t ns = ~m0.space;
    const uint64_t prev = (ns << 1) | carry;  // the byte before is not white space
    uint64_t starts = ns & ~prev, ends = ~ns & prev;
    if (carry) ends &= ends - 1;  // the end of the value taken from the block before
    carry = ns >> 63;
    // Values that begin at `end` or after are left to the token loop.
    const bool last_block = end - blk <= 64;
    if (last_block) starts &= ~(~0ULL << (end - blk - 1) << 1);
    while (starts) {
      const unsigned at = (unsigned)__builtin_ctzll(starts);
      const unsigned char *const t = blk + at;
      p = t;
      const bool num = num_col[a];
      int len;
      uint64_t cls;  // from t: the digits for a number column, else the word bytes
      if (__builtin_expect(ends != 0, 1)) {
        len = __builtin_ctzll(ends) - (int)at;
        ends &= ends - 1;
        cls = (num ? m0.digit : m0.word) >> at;
      } else {
        // It runs on into the next block.
        if (!m1.space) goto done;
        len = 64 + __builtin_ctzll(m1.space) - (int)at;
        if (len >= 64) goto done;
        cls = num ? lex::bits_from(m0.digit, m1.digit, at) : lex::bits_from(m0.word, m1.word, at);
      }
      starts &= starts - 1;
      const uint64_t all = (1ULL << len) - 1;
      const int c = *t;
      if (num) {
        const int neg = c == '-';
        // A '-' or a digit, then digits: every byte's bit set once the
        // first one's is set for a '-'.
        if (len > neg && ((cls | (uint64_t)neg) & all) == all) {
          const int nd = len - neg;
          int v;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
          if (__builtin_expect(nd <= 8, 1)) {
            v = (int)lex::digits_value(lex::load8(t + neg), nd);
            v = neg ? -v : v;
          } else
#endif
          {
            unsigned long long u = 0;
            for (const unsigned char *q = t + neg; q < t + len; q++) u = lex::num_push(u, (unsigned)(*q - '0'));
            if (lex::num_big(u, neg)) goto done;
            v = lex::num_int(u, neg);
          }
          cells[k].num = last_num = v;
          has_num = 1;
        } else if (c == '?' && len == 1) {
          cells[k].num = NULL_NUM;
        } else {
          goto done;
        }
      } else {
        // A word begins with a letter or '_': a byte of a word, no digit.
        if (((cls & all) == all) & !((m0.digit >> at) & 1)) {
          char *slot = texts;
          texts += len + 1;
          // The buffer holds TOK_MAX + 2 bytes from t on, the texts 16 past
          // the last one's room.
          if (__builtin_expect(len < 16, 1)) {
            uint64_t w[2];
            memcpy(w, t, 16);
            memcpy(slot, w, 16);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // The bytes of a word of up to 8 kept, none of a longer one.
            static constexpr uint64_t keep[16] = {0,
                                                  0xFFULL,
                                                  0xFFFFULL,
                                                  0xFFFFFFULL,
                                                  0xFFFFFFFFULL,
                                                  0xFFFFFFFFFFULL,
                                                  0xFFFFFFFFFFFFULL,
                                                  0xFFFFFFFFFFFFFFULL,
                                                  ~0ULL};
            words[k] = w[0] & keep[len];
#else
            words[k] = text_word(slot, (size_t)len);
#endif
          } else {
            memcpy(slot, t, (size_t)len);
            words[k] = 0;
          }
          slot[len] = 0;
          cells[k].str = slot;
        } else if (c == '?' && len == 1) {
          cells[k].str = null_str;
          words[k] = text_word(null_str, 1);
        } else {
          goto done;
        }
        lens[k] = len;
      }
      last_end = t + len;
      k++;
      if (++a == n) {
        a = 0;
        rows_read++;
        if (k == batch_cells) {
          hand_over(batch);
          k = 0;
          texts = texts0;
        }
      }
    }
    if (last_block) {
      // A value at `end` or after, or else white space up to there, but
      // for the end of the last value taken.
      const uint64_t rest = ns & ~prev & (~0ULL << (end - blk - 1) << 1);
      p = rest ? blk + __builtin_ctzll(rest) : end > last_end ? end : last_end;
      break;
    }
    blk += 64;
    m0 = m1;
    m1 = lex::masks_of(blk + 64);
  }
done:
  const int b = (k - a) / n;  // whole rows not yet handed over
  if (b > 0) hand_over(b);
  // The row stopped in: to the first cells, its texts to their slots (the
  // cells before `col` are there already when it began before this call).
  const int base = k - a;
  for (int j = b > 0 ? 0 : col; j < a; j++) {
    if (b > 0) {
      rs.cells[(size_t)j] = cells[base + j];
      rs.lens[(size_t)j] = lens[base + j];
      rs.words[(size_t)j] = words[base + j];
    }
    char *slot = rs.texts.data() + (size_t)j * (TOK_MAX + 1);
    const char *t = rs.cells[(size_t)j].str;
    if (elems[j].type != ET_num && t != null_str && t != slot) {
      memcpy(slot, t, (size_t)rs.lens[(size_t)j] + 1);
      rs.cells[(size_t)j].str = slot;
    }
  }
  // Back to offsets in the file: d is at `from`.
  const long long nos = rows_read * n + a - col;  // values read
  pos = from + (p - d);
  col = a;
  if (nos == 0) return;
  r.nos_values += nos;
  r.consumed = r.last_end = from + (last_end - d);
  if (has_num) {
    r.has_num = 1;
    r.last_num = last_num;
  }
  // The starts of the last two values, found back from the end of the last:
  // the values read here lie between white space, with nothing else
  // between them.
  const unsigned char *last = run_start(d, last_end);
  last_at[0] = nos >= 2 ? from + (run_start(d, blanks_start(d, last)) - d) : last_at[1];
  last_at[1] = from + (last - d);
}

// The values that begin at last_at (-1: none) kept, after the nos_kept
// already in `kept`.
void keep_last(source &s, const long long last_at[2], kept_token *kept, int &nos_kept) {
  value v;
  for (int i = 0; i < 2; i++) {
    if (last_at[i] < 0) continue;
    long long p = last_at[i];
    lex_token(s, p, byte_at(s, p), v);
    keep_token(v, kept[nos_kept++]);
  }
}

// The last values of a chunk's check kept for the token state, once its
// values are counted; false (the chunk odd, its counts dropped) when a read
// failed.
bool settle_check(int fd, source &s, chunk_check &r, const long long last_at[2]) {
  if (s.failed) {
    // What was read may not be the file: the one-thread reader reads it
    // again from before this chunk, and meets the failure itself.
    r.odd = true;
    r.nos_values = 0;
    r.mismatch = -1;
    return false;
  }
  if (chunk_watch) chunk_watch(fd, r.start, r.stop, s.data, r.odd ? -1 : r.nos_values);
  keep_last(s, last_at, r.kept, r.nos_kept);
  return true;
}

// The rows of a chunk's check handed one by one to its taker, from the
// first cells of the thread's scratch (plain_rows hands its own a batch at a
// time).
struct check_sink {
  chunk_rows &cr;
  par_row &one;
  tuple_elem *row() { return scratch.cells.data(); }
  void take(tuple_elem *) {
    one.row_no = cr.nos_rows++;
    (*cr.fn)(cr.slot, one);
  }
};

// The rows of a chunk as its check reads them, on the guess that the chunk
// begins a row: the row reader's source. Its values are counted as the
// check counts them; the row the chunk's stop falls in is read on to its
// end (`past`), with the token state there kept in cr. A cell fails at an
// odd value, one of the wrong type (`mismatch`: the check counts the rest
// without rows) and, past the stop, at a row that does not end.
struct check_rows {
  const scan_ctx &x;
  source &s;
  chunk_check &r;
  chunk_rows &cr;
  par_row &one;
  long long &pos;
  long long *last_at;
  bool past = false;      // the stop lay inside a row, read on past it
  bool mismatch = false;  // a value of the wrong type stopped the rows, in column `col`
  int col = 0;
  int peeked = -2;        // the first byte of the next value, found by at_end
  value v{};

  template <class Sink>
  int plain(Sink &) {
    if (past) return 0;
    int a = 0;
    plain_rows(s, x, r, cr, one, pos, a, last_at);
    return a;
  }

  bool at_end() {
    if (past) return true;  // the row the stop fell in is done
    const int c = skip_to_token(s, pos, r.stop, &r.consumed);
    if (c < 0 || pos >= r.stop) return true;
    peeked = c;
    return false;
  }

  // The chunk's values end inside a row: they are settled, and the row is
  // read on from here.
  bool read_on() {
    if (!settle_check(x.fd, s, r, last_at)) return false;
    cr.has_num = r.has_num;
    cr.last_num = r.last_num;
    cr.end = r.last_end;
    past = true;
    return true;
  }

  bool cell(int a, tuple_elem &) {
    int c = peeked;
    peeked = -2;
    if (c == -2 && !past) {
      c = skip_to_token(s, pos, r.stop, &r.consumed);
      if ((c < 0 || pos >= r.stop) && !read_on()) return false;
    }
    if (past) {
      long long ignored;
      c = skip_to_token(s, pos, LLONG_MAX, &ignored);
      if (c < 0) return false;  // an incomplete last row
      lex_token(s, pos, c, v);
      if (v.kind == V_ODD || !fits_column(v.kind, x.elems[a].type)) return false;
      if (v.kind == V_NUM) {
        cr.has_num = 1;
        cr.last_num = v.num;
      }
      cr.end = pos;
    } else {
      lex_token(s, pos, c, v);
      if (v.kind == V_ODD) {
        r.odd = true;
        return false;
      }
      r.consumed = r.last_end = pos;
      if (!fits_column(v.kind, x.elems[a].type)) {
        r.mismatch = r.nos_values;
        mismatch = true;
        col = a;
      }
      if (v.kind == V_NUM) {
        r.has_num = 1;
        r.last_num = v.num;
      }
      r.nos_values++;
    }
    last_at[0] = last_at[1];
    last_at[1] = v.start;
    if (mismatch) return false;
    take_cell_and_word(s, v, x.elems, a);
    return true;
  }
};

// Tokenises the chunk once: counts its values and tests their types for the
// assumed column of its first; with `cr` (and phase 0), reads its rows too.
void check_chunk(const scan_ctx &x, chunk_check &r, chunk_rows *cr = nullptr) {
  r.consumed = r.last_end = r.start;
  r.nos_values = 0;
  r.mismatch = -1;
  r.odd = false;
  r.has_num = 0;
  r.nos_kept = 0;
  source s;
  source_open(s, x.fd, x.file_end, r.start, r.stop + 256);
  long long pos = r.start;
  int col = r.phase;
  long long last_at[2] = {-1, -1};  // starts of the last two values
  if (cr) {
    cr->ok = false;
    cr->nos_rows = 0;
    cr->has_num = 0;
    cr->nos_kept = 0;
  }
  prepare_scratch(x.elems, x.n);
  par_row row;
  row.cells = scratch.cells.data();
  row.lens = scratch.lens.data();
  row.words = scratch.words.data();
  // Plain values are read straight from the buffer until one of the wrong
  // type; when no rows are read, into cells no one takes.
  bool fast = true;
  if (cr && r.phase == 0) {
    check_rows src{x, s, r, *cr, row, pos, last_at};
    check_sink sink{*cr, row};
    const int whole = read_rows_with(src, sink, x.n);
    if (src.past) {
      // The chunk's values were settled where its stop was passed.
      if (!whole || s.failed) return;
    } else if (!src.mismatch) {
      if (!settle_check(x.fd, s, r, last_at) || r.odd) return;
      cr->has_num = r.has_num;
      cr->last_num = r.last_num;
      cr->end = r.last_end;
    }
    if (!src.mismatch) {
      keep_last(s, last_at, cr->kept, cr->nos_kept);
      cr->ok = true;
      return;
    }
    // The rest is only counted.
    col = src.col + 1 == x.n ? 0 : src.col + 1;
    fast = false;
  }
  static const std::function<void(int, const par_row &)> no_rows = [](int, const par_row &) {};
  chunk_rows untaken{};
  untaken.fn = &no_rows;
  value v;
  for (;;) {
    if (fast) plain_rows(s, x, r, untaken, row, pos, col, last_at);
    int c = skip_to_token(s, pos, r.stop, &r.consumed);
    if (c < 0 || pos >= r.stop) break;
    lex_token(s, pos, c, v);
    if (v.kind == V_ODD) {
      r.odd = true;
      break;
    }
    r.consumed = r.last_end = pos;
    if (r.mismatch < 0 && !fits_column(v.kind, x.elems[col].type)) {
      r.mismatch = r.nos_values;
      fast = false;
    }
    if (v.kind == V_NUM) {
      r.has_num = 1;
      r.last_num = v.num;
    }
    last_at[0] = last_at[1];
    last_at[1] = v.start;
    r.nos_values++;
    if (++col == x.n) col = 0;
  }
  settle_check(x.fd, s, r, last_at);
}

// ---------------------------------------------------------------------------
// Reading rows from a settled chunk


// Found by any thread that reads rows: the run ends at once from there.
[[noreturn]] void table_changed() {
  end_run_with("couldn't read the table file: it changed while it was being read\n");
}

// Reads the next value, known to be there; the file must still be as it was.
void next_value(source &s, long long &pos, value &v) {
  long long ignored;
  int c = skip_to_token(s, pos, LLONG_MAX, &ignored);
  if (c < 0) table_changed();
  lex_token(s, pos, c, v);
  if (v.kind == V_ODD || s.failed) table_changed();
}

// The rows of a settled chunk, whose values are known to be there: the row
// reader's source. Plain rows come straight from the buffer, as the chunk's
// check read them; the rest of a row they stop in value by value. A value
// that is not there as the check found it ends the run.
struct settled_rows {
  const scan_ctx &x;
  source &s;
  chunk_check &check;  // the chunk's stop; the counts plain_rows keeps are not used
  chunk_rows &cr;
  par_row &one;
  long long &pos;
  long long *last_at;
  long long next_row, last_row;  // the next row, and the end of the chunk's rows
  value v{};

  template <class Sink>
  int plain(Sink &) {
    if (next_row >= last_row) return 0;
    int a = 0;
    cr.nos_rows = next_row;
    plain_rows(s, x, check, cr, one, pos, a, last_at);
    next_row = cr.nos_rows;
    return next_row >= last_row ? 0 : a;
  }
  bool at_end() const { return next_row >= last_row; }
  bool cell(int a, tuple_elem &) {
    next_value(s, pos, v);
    if (!fits_column(v.kind, x.elems[a].type)) table_changed();
    take_cell(s, v, x.elems, a);
    return true;
  }
};

// Rows handed one by one to fn, from the first cells of the thread's
// scratch.
struct visit_sink {
  par_row &one;
  const std::function<void(const par_row &)> &fn;
  long long &next_row;
  tuple_elem *row() { return scratch.cells.data(); }
  void take(tuple_elem *) {
    one.row_no = next_row++;
    fn(one);
  }
};

}  // namespace

// The rows that begin in chunk k and before row `nos_rows`.
static void visit_chunk(const par_table *pt, size_t k, const std::function<void(const par_row &)> &fn) {
  const par_chunk &ch = pt->chunks[k];
  const int n = pt->sch->size;
  const attribute *elems = pt->sch->elems;
  long long first_row = (ch.first_value + n - 1) / n;
  long long end_value = ch.first_value + ch.nos_values;
  long long last_row = (end_value + n - 1) / n;  // rows beginning before end_value
  if (last_row > pt->nos_rows) last_row = pt->nos_rows;
  if (first_row >= last_row) return;

  // Its values begin before the next chunk's start.
  const long long stop = k + 1 < pt->chunks.size() ? pt->chunks[k + 1].start : pt->file_end;
  row_scratch &rs = scratch;
  prepare_scratch(elems, n);
  source s;
  source_open(s, pt->fd, pt->file_end, ch.start, stop + 256);
  long long pos = ch.start;
  value v;
  for (long long skip = first_row * n - ch.first_value; skip > 0; skip--) next_value(s, pos, v);
  par_row row;
  row.cells = rs.cells.data();
  row.lens = rs.lens.data();
  row.words = nullptr;
  // Plain rows straight from the buffer, as the chunk's check read them;
  // the rest of a row they stop in value by value.
  const scan_ctx x{pt->fd, pt->file_end, elems, n};
  chunk_check plain{};
  plain.stop = stop;
  const std::function<void(int, const par_row &)> take = [&](int, const par_row &rows) {
    par_row one = rows;
    one.nos = 1;
    for (int i = 0; i < rows.nos && rows.row_no + i < last_row; i++) {
      one.row_no = rows.row_no + i;
      one.cells = rows.cells + (size_t)i * n;
      one.lens = rows.lens + (size_t)i * n;
      one.words = rows.words ? rows.words + (size_t)i * n : nullptr;
      fn(one);
    }
  };
  chunk_rows cr{};
  cr.fn = &take;
  long long last_at[2] = {-1, -1};
  settled_rows src{x, s, plain, cr, row, pos, last_at, first_row, last_row};
  visit_sink sink{row, fn, src.next_row};
  read_rows_with(src, sink, n);
}

int par_nos_tasks(const par_table *pt) { return (int)pt->chunks.size() + 1; }

void par_visit_rows(const par_table *pt, int task, const std::function<void(const par_row &)> &fn) {
  if ((size_t)task < pt->chunks.size()) {
    visit_chunk(pt, (size_t)task, fn);
    return;
  }
  const int n = pt->sch->size;
  const attribute *elems = pt->sch->elems;
  std::vector<int> lens((size_t)n, 0);
  par_row row;
  row.lens = lens.data();
  row.words = nullptr;
  long long r = pt->nos_rows;
  for (tuple t : pt->tail.tups) {
    for (int a = 0; a < n; a++)
      if (elems[a].type != ET_num) lens[(size_t)a] = (int)strlen(t[a].str);
    row.row_no = r++;
    row.cells = t;
    fn(row);
  }
}

// ---------------------------------------------------------------------------
// Stitching

namespace {

// The last value before value `at` (at > 0), and the one before it, with
// the last number before it; from the chunks' check results, reading the
// chunk holding value at-1 again when it does not end there.
struct state_at {
  long long end;  // offset just past value at-1
  const kept_token *prev, *cur;
  int has_num, num;
  kept_token own[2];
};

void find_state(const scan_ctx &x, const std::vector<chunk_check> &cc, size_t nos_chunks,
                long long at, state_at &st) {
  size_t j = nos_chunks;
  while (j > 0 && !(cc[j - 1].nos_values > 0 && cc[j - 1].first_value <= at - 1)) j--;
  const chunk_check &r = cc[j - 1];
  long long want = at - r.first_value;  // values of chunk j-1 to take
  st.prev = st.cur = nullptr;
  st.has_num = 0;
  int kept = 0;
  if (want == r.nos_values) {
    st.end = r.last_end;
    kept = r.nos_kept;
    if (kept == 2) st.prev = &r.kept[0];
    st.cur = &r.kept[kept - 1];
    st.has_num = r.has_num;
    st.num = r.last_num;
  } else {
    source s;
    source_open(s, x.fd, x.file_end, r.start, r.stop + 256);
    long long pos = r.start, ignored;
    long long last_at[2] = {-1, -1};
    value v;
    for (long long i = 0; i < want; i++) {
      int c = skip_to_token(s, pos, LLONG_MAX, &ignored);
      lex_token(s, pos, c, v);
      if (v.kind == V_NUM) {
        st.has_num = 1;
        st.num = v.num;
      }
      last_at[0] = last_at[1];
      last_at[1] = v.start;
    }
    st.end = pos;
    keep_last(s, last_at, st.own, kept);
    if (kept == 2) st.prev = &st.own[0];
    st.cur = &st.own[kept - 1];
  }
  // The value before, and the last number, may lie in earlier chunks.
  for (size_t i = j - 1; i > 0 && (!st.prev || !st.has_num); i--) {
    const chunk_check &e = cc[i - 1];
    if (!st.prev && e.nos_values > 0) st.prev = &e.kept[e.nos_kept - 1];
    if (!st.has_num && e.has_num) {
      st.has_num = 1;
      st.num = e.last_num;
    }
  }
}

plain_field as_field(const kept_token &t) {
  plain_field f;
  f.text = t.text;
  f.len = t.len;
  f.num = 0;
  f.kind = t.kind;
  f.key = 0;
  return f;
}

}  // namespace

// The chunks of the file from `start` on, none checked yet.
static void cut_chunks(const scan_ctx &x, long long start, std::vector<chunk_check> &cc) {
  long long bytes = x.file_end - start;
  long long cb = chunk_bytes_for(bytes);
  long long nos = bytes / cb + (bytes % cb != 0);
  if (nos < 1) nos = 1;
  cc.assign((size_t)nos, chunk_check());
  std::vector<long long> cuts((size_t)nos + 1);
  cuts[0] = start;
  cuts[(size_t)nos] = x.file_end;
  run_tasks((int)nos - 1, [&](int i) { cuts[(size_t)i + 1] = cut_near(x, start + (long long)(i + 1) * cb); });
  for (size_t k = 0; k < cc.size(); k++) {
    cc[k].start = cuts[k];
    cc[k].stop = cuts[k + 1];
    cc[k].phase = 0;  // tables are mostly one row a line, cut after line breaks
  }
}

// Moves the stream to just past value `at` - 1 (the end of the rows the
// chunks settle) with the token state read_table would have there.
static void resume_after(FILE *fp, const scan_ctx &x, const std::vector<chunk_check> &cc, size_t used,
                         long long start, long long at) {
  long long resume = start;
  if (at > 0) {
    state_at sa;
    find_state(x, cc, used, at, sa);
    resume = sa.end;
    plain_field cur = as_field(*sa.cur), prev;
    if (sa.prev) prev = as_field(*sa.prev);
    set_plain_token_state(sa.prev ? &prev : nullptr, &cur, sa.has_num ? &sa.num : nullptr);
  }
  fseeko(fp, (off_t)resume, SEEK_SET);
}

// Checks the table from the stream's position on: fills pt's chunks and
// nos_rows, moves the stream to the end of the last row they hold and gives
// the token state read_table would have there. The one-thread reader then
// reads the rest.
static void scan_table(FILE *fp, int fd, long long end, schema *sch, par_table *pt) {
  scan_ctx x;
  x.fd = fd;
  x.file_end = end;
  x.elems = sch->elems;
  x.n = sch->size;
  long long start = (long long)ftello(fp);
  pt->fd = x.fd;
  pt->file_end = x.file_end;
  pt->sch = sch;
  pt->chunks.clear();
  pt->nos_rows = 0;

  std::vector<chunk_check> cc;
  cut_chunks(x, start, cc);
  chunk_mark_begin(fd, start);
  run_tasks((int)cc.size(), [&](int k) {
    check_chunk(x, cc[(size_t)k]);
    chunk_mark_add(fd, cc[(size_t)k].stop - cc[(size_t)k].start);
  });

  // In file order: true starts, first values and columns.
  long long clean = start, nos_values = 0, trouble = -1;
  size_t used = cc.size();
  std::vector<int> again;
  for (size_t k = 0; k < cc.size(); k++) {
    chunk_check &r = cc[k];
    if (clean > r.start) {
      // The chunk began inside a token or comment of the chunk before.
      r.start = clean;
      if (r.stop < r.start) r.stop = r.start;
      r.phase = (int)(nos_values % x.n);
      check_chunk(x, r);
    }
    r.first_value = nos_values;
    if (r.phase != (int)(nos_values % x.n)) again.push_back((int)k);
    nos_values += r.nos_values;
    clean = r.consumed;
    if (r.odd) {
      trouble = nos_values;
      used = k + 1;
      break;
    }
  }
  for (size_t i = 0; i < again.size(); i++)
    if ((size_t)again[i] >= used) again.resize(i);
  run_tasks((int)again.size(), [&](int i) {
    chunk_check &r = cc[(size_t)again[(size_t)i]];
    r.phase = (int)(r.first_value % x.n);
    long long before = r.nos_values;
    check_chunk(x, r);
    if (r.nos_values != before) r.odd = true;  // the file changed: leave it to the one-thread reader
  });
  for (size_t k = 0; k < used; k++) {
    const chunk_check &r = cc[k];
    long long t = r.mismatch >= 0 ? r.first_value + r.mismatch : r.odd ? r.first_value + r.nos_values : -1;
    if (t >= 0 && (trouble < 0 || t < trouble)) trouble = t;
  }
  long long settled = trouble >= 0 ? trouble : nos_values;
  long long rows = settled / x.n;
  long long at = rows * x.n;  // values the chunks settle

  pt->nos_rows = rows;
  for (size_t k = 0; k < used && cc[k].first_value < at; k++)
    pt->chunks.push_back(par_chunk{cc[k].start, cc[k].first_value, cc[k].nos_values});

  resume_after(fp, x, cc, used, start, at);
  chunk_mark_end(fd);
}

// The end of the file of `fp`: where its table ends.
static long long file_end_of(FILE *fp) {
  struct stat st;
  fstat(fileno(fp), &st);
  return (long long)st.st_size;
}

static int check_table_to(FILE *fp, int fd, long long end, schema *sch, par_table *pt) {
  empty_table(&pt->tail, sch);
  scan_table(fp, fd, end, sch, pt);
  return read_into_table(fp, &pt->tail);
}

int par_check_table(FILE *fp, schema *sch, par_table *pt) {
  return check_table_to(fp, fileno(fp), file_end_of(fp), sch, pt);
}

// ---------------------------------------------------------------------------
// Reading rows as they are read. Every chunk's check reads its rows too, on
// the guess that it begins a row; stitching, in file order as the chunks are
// done, hands each chunk's rows over when the guess held. From the first
// chunk where it did not (or where a chunk cannot be settled) on, the rest
// of the table is read by par_check_table and par_visit_rows.

namespace {

// The tasks in progress at once.
int stream_window() { return 2 * nos_threads() + 2; }

}  // namespace

int par_stream_slots() { return stream_window() + 2; }

void par_set_chunk_watch(par_chunk_watch fn) { chunk_watch = fn; }

// The rest of the table read by the one-thread reader, its rows handed over
// as one task, in the slot that no chunk takes.
static int read_rest(FILE *fp, schema *sch, const std::function<void(int slot, const par_row &)> &row_fn,
                     const std::function<void(int slot)> &done) {
  par_table pt;
  pt.sch = sch;
  pt.nos_rows = 0;
  empty_table(&pt.tail, sch);
  if (!read_into_table(fp, &pt.tail)) return 0;
  if (pt.tail.tups.empty()) return 1;
  const int slot = par_stream_slots() - 1;
  par_visit_rows(&pt, 0, [&](const par_row &row) { row_fn(slot, row); });
  done(slot);
  return 1;
}

namespace {

// One table file of a stream, and the stitching of its chunks.
struct stream_file {
  FILE *fp;
  int fd;
  long long end;
  scan_ctx x;
  long long start = 0;
  std::vector<chunk_check> cc;
  std::vector<chunk_rows> cr;
  long long clean = 0, nos_values = 0;  // where the stitched chunks end; their values
  int last_good = -1;                   // the last chunk whose rows were handed over
};

struct stream_steps {
  schema *sch;
  const std::function<void(int slot, const par_row &)> &row_fn;
  const std::function<void(int slot)> &done, &drop;
  const std::function<void(int file)> &ended;
};

// Moves the file's stream to the end of the rows handed over, with the token
// state read_table would have there.
void resume_file(const stream_file &sf) {
  long long resume = sf.start;
  if (sf.last_good >= 0) {
    const chunk_rows &g = sf.cr[(size_t)sf.last_good];
    resume = g.end;
    const kept_token *cur = &g.kept[g.nos_kept - 1], *prev = g.nos_kept == 2 ? &g.kept[0] : nullptr;
    int has_num = g.has_num, num = g.last_num;
    for (int k = sf.last_good - 1; k >= 0 && (!prev || !has_num); k--) {
      const chunk_rows &e = sf.cr[(size_t)k];
      if (e.nos_rows == 0) continue;
      if (!prev) prev = &e.kept[e.nos_kept - 1];
      if (!has_num && e.has_num) {
        has_num = 1;
        num = e.last_num;
      }
    }
    plain_field f_cur = as_field(*cur), f_prev;
    if (prev) f_prev = as_field(*prev);
    set_plain_token_state(prev ? &f_prev : nullptr, &f_cur, has_num ? &num : nullptr);
  }
  fseeko(sf.fp, (off_t)resume, SEEK_SET);
}

// The rest of a file whose chunks could not all be stitched, from where
// those that were end: checked whole, then its rows visited. 0 on a read
// error.
int read_unsettled(stream_file &sf, const stream_steps &st) {
  resume_file(sf);
  par_table pt;
  if (!check_table_to(sf.fp, sf.fd, sf.end, st.sch, &pt)) return 0;
  const int n = sf.x.n, slots = par_stream_slots() - 1;
  run_tasks_in_order(
      par_nos_tasks(&pt), stream_window(),
      [&](int t) {
        long long first = pt.nos_rows;  // the task's first row
        if ((size_t)t < pt.chunks.size()) first = std::min(first, (pt.chunks[(size_t)t].first_value + n - 1) / n);
        par_visit_rows(&pt, t, [&](const par_row &row) {
          par_row own = row;
          own.row_no -= first;
          st.row_fn(t % slots, own);
        });
      },
      [&](int t) { st.done(t % slots); });
  return 1;
}

// Files [first, size) of `files` read one after another, the chunks of all
// of them side by side. Each chunk's check reads its rows on the guess that
// it begins a row; stitching, in file order as the chunks are done, hands
// them over where the guess held. From the first chunk that cannot be
// settled on, the rest of its file is read another way, and every chunk
// after it is dropped and read again once that file is done. -1, or the
// file whose read failed.
int stream_files(std::vector<stream_file> &files, size_t first, const stream_steps &st) {
  std::vector<std::pair<int, int>> tasks;  // (file, chunk), in file order
  for (size_t f = first; f < files.size(); f++) {
    stream_file &sf = files[f];
    sf.start = sf.clean = (long long)ftello(sf.fp);
    sf.nos_values = 0;
    sf.last_good = -1;
    cut_chunks(sf.x, sf.start, sf.cc);
    chunk_mark_begin(sf.fd, sf.start);
    sf.cr.assign(sf.cc.size(), chunk_rows());
    for (size_t k = 0; k < sf.cc.size(); k++) tasks.push_back({(int)f, (int)k});
  }
  const int slots = par_stream_slots() - 1;  // the chunks' slots; read_rest takes the last
  std::atomic<bool> stopped{false};  // chunks from a failed one on are dropped
  int failed = -1;                   // the file of the first chunk that could not be stitched
  bool read_failed = false;          // a read error in what follows a file's rows
  size_t cur = first;                // the file whose chunks are being stitched
  // Handed over by whichever thread finishes the next chunk: none waits to
  // be woken for it, and every thread reads chunks.
  run_tasks_handed_on(
      (int)tasks.size(), stream_window(),
      [&](int k) {
        if (stopped.load(std::memory_order_relaxed)) return;
        stream_file &sf = files[(size_t)tasks[(size_t)k].first];
        chunk_rows &cr = sf.cr[(size_t)tasks[(size_t)k].second];
        cr.fn = &st.row_fn;
        cr.slot = k % slots;
        chunk_check &cc = sf.cc[(size_t)tasks[(size_t)k].second];
        check_chunk(sf.x, cc, &cr);
        cr.fn = nullptr;
        chunk_mark_add(sf.fd, cc.stop - cc.start);
      },
      [&](int k) {
        const int slot = k % slots;
        const size_t f = (size_t)tasks[(size_t)k].first;
        if (failed >= 0) {
          st.drop(slot);
          return;
        }
        for (; cur < f; cur++) {  // every chunk of file cur was stitched
          resume_file(files[cur]);
          if (!read_rest(files[cur].fp, st.sch, st.row_fn, st.done)) {
            failed = (int)cur;
            read_failed = true;
            stopped.store(true, std::memory_order_relaxed);
            st.drop(slot);
            return;
          }
          st.ended((int)cur);
        }
        stream_file &sf = files[f];
        const int c = tasks[(size_t)k].second;
        chunk_check &r = sf.cc[(size_t)c];
        const chunk_rows &cr = sf.cr[(size_t)c];
        if (sf.clean > r.start || sf.nos_values % sf.x.n != 0 || !cr.ok || r.mismatch >= 0 || r.odd) {
          failed = (int)f;
          stopped.store(true, std::memory_order_relaxed);
          st.drop(slot);
          return;
        }
        r.first_value = sf.nos_values;
        sf.nos_values += r.nos_values;
        sf.clean = r.consumed;
        if (cr.nos_rows == 0) return;
        sf.last_good = c;
        st.done(slot);
      });
  if (failed < 0) {
    for (; cur < files.size(); cur++) {
      resume_file(files[cur]);
      if (!read_rest(files[cur].fp, st.sch, st.row_fn, st.done)) return (int)cur;
      st.ended((int)cur);
    }
    return -1;
  }
  if (read_failed) return failed;
  if (!read_unsettled(files[(size_t)failed], st)) return failed;
  st.ended(failed);
  return (size_t)failed + 1 < files.size() ? stream_files(files, (size_t)failed + 1, st) : -1;
}

}  // namespace

int par_stream_files(int nos, FILE *const *fps, const int *fds, const long long *ends, schema *sch,
                     const std::function<void(int slot, const par_row &)> &row_fn,
                     const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop,
                     const std::function<void(int file)> &ended) {
  const stream_steps st{sch, row_fn, done, drop, ended};
  if (sch->size == 0) {
    for (int f = 0; f < nos; f++) {
      if (!read_rest(fps[f], sch, row_fn, done)) return f;
      ended(f);
    }
    return -1;
  }
  std::vector<stream_file> files((size_t)nos);
  for (int f = 0; f < nos; f++) {
    stream_file &sf = files[(size_t)f];
    sf.fp = fps[f];
    sf.fd = fds ? fds[f] : fileno(fps[f]);
    sf.end = ends ? ends[f] : file_end_of(fps[f]);
    sf.x.fd = sf.fd;
    sf.x.file_end = sf.end;
    sf.x.elems = sch->elems;
    sf.x.n = sch->size;
  }
  const int failed = stream_files(files, 0, st);
  for (const stream_file &sf : files) chunk_mark_end(sf.fd);
  return failed;
}

int par_stream_range(FILE *fp, int fd, long long end, schema *sch,
                     const std::function<void(int slot, const par_row &)> &row_fn,
                     const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop) {
  return par_stream_files(1, &fp, &fd, &end, sch, row_fn, done, drop, [](int) {}) < 0;
}

int par_stream_rows(FILE *fp, schema *sch, const std::function<void(int slot, const par_row &)> &row_fn,
                    const std::function<void(int slot)> &done, const std::function<void(int slot)> &drop) {
  return par_stream_files(1, &fp, nullptr, nullptr, sch, row_fn, done, drop, [](int) {}) < 0;
}

// ---------------------------------------------------------------------------
// Reading into a table

namespace {

// The distinct texts of one chunk, in the order met, each given a number.
struct chunk_texts {
  std::string pool;               // the texts, each followed by a NUL
  std::vector<uint32_t> at;       // where each text begins in pool
  std::vector<int> slots;         // hash table of numbers + 1; 0: free
  std::vector<const char *> shared;  // each text's interned copy
};

int text_number(chunk_texts &ct, const char *s, int len) {
  if (ct.at.size() * 2 >= ct.slots.size()) {
    std::vector<int> old;
    old.swap(ct.slots);
    ct.slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    size_t mask = ct.slots.size() - 1;
    for (int id1 : old) {
      if (!id1) continue;
      const char *t = ct.pool.data() + ct.at[(size_t)id1 - 1];
      size_t i = text_hash(t, strlen(t)) & mask;
      while (ct.slots[i]) i = (i + 1) & mask;
      ct.slots[i] = id1;
    }
  }
  size_t mask = ct.slots.size() - 1;
  size_t i = text_hash(s, (size_t)len) & mask;
  while (int id1 = ct.slots[i]) {
    const char *t = ct.pool.data() + ct.at[(size_t)id1 - 1];
    if (strncmp(t, s, (size_t)len) == 0 && t[len] == 0) return id1 - 1;
    i = (i + 1) & mask;
  }
  int id = (int)ct.at.size();
  ct.at.push_back((uint32_t)ct.pool.size());
  ct.pool.append(s, (size_t)len);
  ct.pool.push_back('\0');
  ct.slots[i] = id + 1;
  return id;
}

}  // namespace

int par_read_table(FILE *fp, table *tab, schema *sch, int spare) {
  if (spare < 0) spare = 0;
  if (sch->size == 0 || !par_readable(fp)) return read_table_one_thread(fp, tab, sch, spare);
  empty_table(tab, sch);
  par_table pt;
  scan_table(fp, fileno(fp), file_end_of(fp), sch, &pt);

  const int n = sch->size;
  const size_t stride = (size_t)n + (size_t)spare;
  const attribute *elems = sch->elems;
  const size_t nos_chunks = pt.chunks.size();
  // Each chunk's rows get one block of cells, taken here: the cell store
  // is not shared between threads.
  std::vector<tuple> blocks(nos_chunks, nullptr);
  std::vector<long long> first_row(nos_chunks + 1, pt.nos_rows);
  for (size_t k = 0; k < nos_chunks; k++) {
    long long f = (pt.chunks[k].first_value + n - 1) / n;
    first_row[k] = f < pt.nos_rows ? f : pt.nos_rows;
  }
  for (size_t k = 0; k < nos_chunks; k++) {
    long long rows = first_row[k + 1] - first_row[k];
    if (rows > 0) blocks[k] = mk_tuple((int)(rows * (long long)stride));
  }
  // Texts are numbered per chunk first, in the order met.
  std::vector<chunk_texts> texts(nos_chunks);
  run_tasks((int)nos_chunks, [&](int k) {
    tuple block = blocks[(size_t)k];
    long long f = first_row[(size_t)k];
    chunk_texts &ct = texts[(size_t)k];
    visit_chunk(&pt, (size_t)k, [&](const par_row &row) {
      tuple_elem *out = block + (size_t)(row.row_no - f) * stride;
      for (int a = 0; a < n; a++) {
        if (elems[a].type == ET_num)
          out[a].num = row.cells[a].num;
        else if (row.cells[a].str == null_str)
          out[a].num = -1;
        else
          out[a].num = text_number(ct, row.cells[a].str, row.lens[a]);
      }
    });
  });
  // Then interned chunk after chunk, so that the texts are met in file order.
  for (chunk_texts &ct : texts) {
    ct.shared.resize(ct.at.size());
    for (size_t i = 0; i < ct.at.size(); i++) ct.shared[i] = intern_text(ct.pool.data() + ct.at[i]);
  }
  run_tasks((int)nos_chunks, [&](int k) {
    tuple block = blocks[(size_t)k];
    long long rows = first_row[(size_t)k + 1] - first_row[(size_t)k];
    const chunk_texts &ct = texts[(size_t)k];
    for (long long r = 0; r < rows; r++) {
      tuple_elem *row = block + (size_t)r * stride;
      for (int a = 0; a < n; a++)
        if (elems[a].type != ET_num) {
          int id = row[a].num;
          row[a].str = id < 0 ? null_str : ct.shared[(size_t)id];
        }
    }
  });
  tab->tups.reserve((size_t)pt.nos_rows);
  for (size_t k = 0; k < nos_chunks; k++) {
    long long rows = first_row[k + 1] - first_row[k];
    for (long long r = 0; r < rows; r++) add_to_table(tab, blocks[k] + (size_t)r * stride);
  }

  // The rest, one row at a time; those rows get their spare cells here.
  size_t before = tab->tups.size();
  int ok = read_into_table(fp, tab);
  if (spare > 0) {
    for (size_t i = before; i < tab->tups.size(); i++) {
      tuple t = mk_tuple((int)stride);
      memcpy(t, tab->tups[i], (size_t)n * sizeof(tuple_elem));
      tab->tups[i] = t;
    }
  }
  return ok;
}
