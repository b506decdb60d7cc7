#include "gen_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "db.h"
#include "strcmpl.h"

// ---------------------------------------------------------------------------
// Failed reads. A read that fails is not the end of the input: the run stops
// at once, before anything is taken from what was read.

// The names given with name_stream; never destroyed, so that it outlives
// every stream, also those still read while the run ends.
static std::unordered_map<FILE *, std::string> &stream_names =
    *new std::unordered_map<FILE *, std::string>;

void name_stream(FILE *fp, const char *name) {
  if (!fp) return;
  if (name)
    stream_names[fp] = name;
  else
    stream_names.erase(fp);
}

static std::string name_of_stream(FILE *fp) {
  auto it = stream_names.find(fp);
  if (it != stream_names.end()) return it->second;
  if (fp == stdin) return "standard input";
  int fd = fileno(fp);
  return fd >= 0 ? "input on descriptor " + std::to_string(fd) : "input";
}

[[noreturn]] static void read_failed_as(const std::string &name, int err) {
  std::string msg = "couldn't read " + name + ": " + strerror(err ? err : EIO) + "\n";
  fwrite(msg.data(), 1, msg.size(), stderr);
  exit(1);
}

[[noreturn]] static void read_failed(FILE *fp, int err) { read_failed_as(name_of_stream(fp), err); }

void read_failed_on(const char *name, int err) { read_failed_as(name, err); }

// A byte from the stream once its buffered bytes are used up: EOF only at
// the end of the input; a failing read ends the run.
static int refill_ch(FILE *fp) {
  int c = getc_unlocked(fp);
  if (c == EOF) {
    int err = errno;
    if (ferror(fp)) read_failed(fp, err);
  }
  return c;
}

int read_ch(FILE *fp) { return refill_ch(fp); }

// ---------------------------------------------------------------------------
// The C library's stream buffers: the one place that reaches into a FILE.
//
// Why: the readers take tables of millions of values a byte at a time, and
// the field writers put out as many. Through getc_unlocked and putc_unlocked
// every byte reloads the stream's pointers from memory and stores them back,
// which costs more than the work done on the byte. So the tokenizer, the row
// reader's fast path, the skipping helpers and the field writers take the
// pointers of glibc's buffer once (reading: _IO_read_ptr, _IO_read_end and
// _IO_read_base; writing: _IO_write_ptr and _IO_write_end), work on them in
// locals, and store them back before anything else uses the stream. They
// see the same bytes, in the same order, as getc and ungetc would give, and
// every refill, push-back past the buffer and flush still goes through the
// library. Without glibc the buffers look empty and every byte goes through
// getc, ungetc and fwrite.

namespace {
struct in_buf {
  FILE *fp;
  const unsigned char *p;  // next byte of the stream's buffer
  const unsigned char *e;  // end of the bytes buffered
};
}  // namespace

// The buffered bytes not yet read: [b.p, b.e).
static inline void ib_open(in_buf &b, FILE *fp) {
  b.fp = fp;
#if defined(__GLIBC__)
  b.p = reinterpret_cast<const unsigned char *>(fp->_IO_read_ptr);
  b.e = reinterpret_cast<const unsigned char *>(fp->_IO_read_end);
#else
  b.p = b.e = nullptr;
#endif
}
// Gives the stream back, the bytes before b.p taken.
static inline void ib_close(in_buf &b) {
#if defined(__GLIBC__)
  b.fp->_IO_read_ptr = const_cast<char *>(reinterpret_cast<const char *>(b.p));
#else
  (void)b;
#endif
}
// 1 when the byte before b.p is still in the buffer, so that pushing it
// back is a step back (as ungetc itself does it).
static inline int ib_can_step_back(const in_buf &b) {
#if defined(__GLIBC__)
  return b.p > reinterpret_cast<const unsigned char *>(b.fp->_IO_read_base);
#else
  (void)b;
  return 0;
#endif
}

// Room for `n` more bytes in the stream's output buffer, where they can be
// stored directly; null when there is not that much.
static inline char *out_room(FILE *fp, long long n) {
#if defined(__GLIBC__)
  if (fp->_IO_write_ptr && n <= fp->_IO_write_end - fp->_IO_write_ptr) return fp->_IO_write_ptr;
#else
  (void)fp;
  (void)n;
#endif
  return nullptr;
}
// The bytes up to `to` of that room are written.
static inline void out_advance(FILE *fp, char *to) {
#if defined(__GLIBC__)
  fp->_IO_write_ptr = to;
#else
  (void)fp;
  (void)to;
#endif
}

// Reading through an in_buf. Inlined, so that the buffer pointers of a
// caller's in_buf stay in registers.
[[gnu::always_inline]] static inline int ib_refill(in_buf &b) {
  ib_close(b);
  int c = refill_ch(b.fp);
  ib_open(b, b.fp);
  return c;
}
static inline int ib_get(in_buf &b) { return b.p < b.e ? *b.p++ : ib_refill(b); }
// Pushes back the byte c just read.
static inline void ib_unget(in_buf &b, int c) {
  if (c == EOF) return;
  if (ib_can_step_back(b) && b.p[-1] == c) {
    b.p--;
    return;
  }
  ib_close(b);
  ungetc(c, b.fp);
  ib_open(b, b.fp);
}

// ---------------------------------------------------------------------------
// Current token

// The two token texts swap places at every read: the current text becomes
// the previous one without being copied.
static char tv_a[TOK_MAX + 1];
static char tv_b[TOK_MAX + 1];
static char *tv = tv_a;       // text of the current token
static char *last_tv = tv_b;  // text of the previous token
static int tv_n = 0;               // bytes in tv before its terminator
static int last_n = 0;             // bytes in last_tv before its terminator

token my_tok = 0;
token last_tok = 0;
const char *tok_val = tv;
int tok_len = 0;
int tok_num = 0;
int tok_num_big = 0;

const char *read_error = nullptr;

// ---------------------------------------------------------------------------
// Escape table.
// ORDER: the two texts are parallel; position i of `escape` is written as a
// backslash followed by position i of `esc_ch`. Change them together.

static const char escape[] = "\"'\f\n\t\\";
static const char esc_ch[] = "\"'fnt\\";

static int do_cvt(int c, const char *from, const char *to) {
  if (c == 0) return 0;  // the terminator never matches
  for (int i = 0; from[i]; i++)
    if ((unsigned char)from[i] == c) return (unsigned char)to[i];
  return 0;
}

int to_esc(int c) { return do_cvt(c, escape, esc_ch); }
int from_esc(int c) { return do_cvt(c, esc_ch, escape); }

// ---------------------------------------------------------------------------
// Tokenizer

static inline bool is_var_ch(int c) { return is_alpha_ch(c) || is_digit_ch(c) || c == '_'; }
static inline bool is_octal_ch(int c) { return c >= '0' && c <= '7'; }


// Character classes of the tokenizer, looked up in one load; index c + 1 so
// that EOF (-1) has a slot of its own.
enum { CL_SPACE = 1, CL_DIGIT = 2, CL_IDSTART = 4, CL_IDCONT = 8, CL_SYMEND = 16 };
namespace {
struct class_table {
  unsigned char v[257];
  constexpr class_table() : v() {
    v[0] = CL_SYMEND;  // EOF
    for (int c = 0; c < 256; c++) {
      unsigned char k = 0;
      if (is_space_ch(c)) k |= CL_SPACE | CL_SYMEND;
      if (is_digit_ch(c)) k |= CL_DIGIT | CL_IDCONT | CL_SYMEND;
      if (is_alpha_ch(c)) k |= CL_IDSTART | CL_IDCONT | CL_SYMEND;
      if (c == '_') k |= CL_IDSTART | CL_IDCONT;
      if (c == '#' || c == '"' || c == '-') k |= CL_SYMEND;
      v[c + 1] = k;
    }
  }
};
}  // namespace
static constexpr class_table char_class;
static inline int cl(int c) { return char_class.v[c + 1]; }

token read_token(FILE *fp) {
  char *t = last_tv;
  last_tv = tv;
  tv = t;
  tok_val = t;
  last_n = tv_n;
  last_tok = my_tok;

  // The stream's buffer pointers live in a local (registers) while the
  // token is read, and go back into the stream at the end.
  in_buf b;
  ib_open(b, fp);
#define TOK_GET(c) (c = ib_get(b))
#define TOK_UNGET(c) ib_unget(b, c)
#define TOK_DONE() ib_close(b)

  int c;
  for (;;) {
    do TOK_GET(c);
    while (cl(c) & CL_SPACE);
    if (c != '#') break;
    do TOK_GET(c);
    while (c != '\n' && c != EOF);
  }

  int n = 0;
  token kind;
  int k = cl(c);
  if (c == EOF) {
    kind = TOK_EOF;
  } else if ((k & CL_DIGIT) || c == '-') {
    // The value is that of the characters kept: digits past the token limit
    // are dropped and count for nothing. It is exact up to just past the
    // 32-bit range; beyond that it saturates, since only the fact that it is
    // out of range matters.
    bool neg = c == '-';
    unsigned long long v = neg ? 0 : (unsigned long long)(c - '0');
    t[n++] = (char)c;
    for (;;) {
      TOK_GET(c);
      unsigned d = (unsigned)(c - '0');
      if (d > 9) break;
      if (n < TOK_MAX) {
        t[n++] = (char)c;
        v = v * 10 + d;
        if (v > 2147483648ULL) v = 2147483649ULL;
      }
    }
    TOK_UNGET(c);
    bool big = v > (neg ? 2147483648ULL : 2147483647ULL);
    tok_num_big = big;
    tok_num = big ? 0 : neg ? (int)-(long long)v : (int)v;
    kind = TOK_NUM;
  } else if (k & CL_IDSTART) {
    t[n++] = (char)c;
    for (;;) {
      TOK_GET(c);
      if (!(cl(c) & CL_IDCONT)) break;
      if (n < TOK_MAX) t[n++] = (char)c;
    }
    TOK_UNGET(c);
    kind = TOK_VAR;
  } else if (c == '"') {
    for (;;) {
      if (n == TOK_MAX) {
        // Full: drop the rest up to and including the closing quote, with
        // no escapes interpreted.
        do TOK_GET(c);
        while (c != '"' && c != EOF);
        break;
      }
      TOK_GET(c);
      if (c == EOF || c == '"') break;
      if (c == '\\') {
        TOK_GET(c);
        if (c == EOF) break;
        if (is_octal_ch(c)) {
          int v = c - '0';
          for (int i = 1; i < 3; i++) {
            TOK_GET(c);
            if (!is_octal_ch(c)) {
              TOK_UNGET(c);
              break;
            }
            v = v * 8 + (c - '0');
          }
          t[n++] = (char)(v & 0xff);
          continue;
        }
        // A backslash before 8 or 9 stores nothing; the digit is then an
        // ordinary character, stored below.
        if (c == '\n') continue;
        if (!is_digit_ch(c)) {
          int x = from_esc(c);
          if (x) c = x;
        }
      }
      t[n++] = (char)c;
    }
    kind = TOK_STR;
  } else {
    t[n++] = (char)c;
    for (;;) {
      TOK_GET(c);
      if (cl(c) & CL_SYMEND) break;
      if (n < TOK_MAX) t[n++] = (char)c;
    }
    TOK_UNGET(c);
    kind = TOK_SYM;
  }
#undef TOK_GET
#undef TOK_UNGET
  TOK_DONE();
#undef TOK_DONE

  t[n] = 0;
  tv_n = n;
  tok_len = n;
  my_tok = kind;
  return kind;
}

// Word-at-a-time helpers for the fast path: per byte of an 8-byte word, the
// high bit set exactly when the byte is zero (no borrow between bytes).
static inline uint64_t zero_bytes(uint64_t x) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & low7) + low7) | x | low7);
}
static inline uint64_t load_word(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}
// Steps over blanks and newlines eight bytes at a time, while eight bytes
// are buffered; other white space is left to the byte loop.
static inline const unsigned char *skip_blank_words(const unsigned char *p,
                                                    const unsigned char *e) {
  const uint64_t blanks = 0x2020202020202020ULL, newlines = 0x0A0A0A0A0A0A0A0AULL;
  while (e - p >= 8) {
    uint64_t w = load_word(p);
    uint64_t sp = zero_bytes(w ^ blanks) | zero_bytes(w ^ newlines);
    uint64_t other = ~sp & 0x8080808080808080ULL;
    if (other) return p + (__builtin_ctzll(other) >> 3);
    p += 8;
  }
  return p;
}

// The number of leading decimal digits of a word (8 when all are digits).
static inline int digit_run(uint64_t w) {
  // Per byte, after xor with '0' a digit is 0..9: its high nibble is zero
  // and its low nibble plus 6 stays below 16. Any other byte fails one test.
  uint64_t t = w ^ 0x3030303030303030ULL;              // digits become 0..9
  uint64_t hi = t & 0xF0F0F0F0F0F0F0F0ULL;             // nonzero high nibble: no digit
  uint64_t lo = ((t & 0x0F0F0F0F0F0F0F0FULL) + 0x0606060606060606ULL) & 0x1010101010101010ULL;
  uint64_t bad = hi | lo;                              // nonzero byte: no digit
  uint64_t nz = (((bad & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | bad) & 0x8080808080808080ULL;
  return nz ? __builtin_ctzll(nz) >> 3 : 8;
}

// Per byte of a word whose bytes are all below 0x80, the high bit set when
// the byte lies in lo..hi.
static inline uint64_t bytes_in_range(uint64_t x, unsigned lo, unsigned hi) {
  const uint64_t ones = 0x0101010101010101ULL;
  uint64_t ge_lo = x + ones * (0x80 - lo);
  uint64_t le_hi = ~(x + ones * (0x7F - hi));
  return ge_lo & le_hi & 0x8080808080808080ULL;
}

// The number of leading bytes of a word that may continue a word token:
// letters, digits and '_' (8 when all may).
static inline int word_run(uint64_t w) {
  const uint64_t high = 0x8080808080808080ULL;
  uint64_t x = w & ~high;
  uint64_t ok = bytes_in_range(x | 0x2020202020202020ULL, 'a', 'z') |
                bytes_in_range(x, '0', '9') | zero_bytes(w ^ 0x5F5F5F5F5F5F5F5FULL);
  uint64_t stop = ~(ok & ~(w & high)) & high;
  return stop ? __builtin_ctzll(stop) >> 3 : 8;
}

// The value of the first k (1 to 7) digits of a word.
static inline uint32_t word_digits_value(uint64_t w, int k) {
  // Moved to the top of the word, the digits have zero bytes before them,
  // which count as leading zeros; then pairs, quads and octets are combined.
  uint64_t v = (w << (8 * (8 - k))) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
  return (uint32_t)v;
}

void set_plain_token_state(const plain_field *prev, const plain_field *cur, const int *num) {
  // The state after reading the values one by one: the last value is the
  // current token, the one before it the previous token.
  if (prev) {
    memcpy(last_tv, prev->text, (size_t)prev->len);
    last_tv[prev->len] = 0;
    last_n = prev->len;
    last_tok = prev->kind;
  } else {
    char *t = last_tv;
    last_tv = tv;
    tv = t;
    last_n = tv_n;
    last_tok = my_tok;
  }
  memcpy(tv, cur->text, (size_t)cur->len);
  tv[cur->len] = 0;
  tok_val = tv;
  tv_n = tok_len = cur->len;
  my_tok = cur->kind;
  if (num) {
    tok_num = *num;
    tok_num_big = 0;
  }
}

int scan_plain_row(FILE *fp, const attribute *elems, int n, plain_field *out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  in_buf b;
  ib_open(b, fp);
  const unsigned char *p = b.p, *e = b.e;
  if (!p) return 0;
  int last_num = -1;  // the last number of the row, which tok_num must end with
  for (int a = 0; a < n; a++) {
    p = skip_blank_words(p, e);
    while (p < e && (cl(*p) & CL_SPACE)) p++;
    if (p >= e) return 0;
    const unsigned char *s = p;
    int c = *p++;
    plain_field &f = out[a];
    if (c == '?') {
      // The missing mark only when the symbol ends right after it; a token
      // can only be known to end inside the buffered bytes.
      if (p >= e || !(cl(*p) & CL_SYMEND)) return 0;
      f.kind = TOK_SYM;
    } else if (elems[a].type == ET_num) {
      if (!(is_digit_ch(c) || c == '-')) return 0;
      const unsigned char *q = c == '-' ? p : s;  // the first digit
      int k = e - q >= 8 ? digit_run(load_word(q)) : 8;
      if (k < 8) {
        // Fewer than eight digits, all in one word.
        p = q + k;
        f.kind = TOK_NUM;
        // A lone '-' has no digit at all and is the number 0.
        int v = k ? (int)word_digits_value(load_word(q), k) : 0;
        f.num = c == '-' ? -v : v;
        f.text = reinterpret_cast<const char *>(s);
        f.len = (int)(p - s);
        last_num = a;
        continue;
      }
      unsigned long long v = c == '-' ? 0 : (unsigned long long)(c - '0');
      unsigned d;
      while (p < e && (d = (unsigned)(*p - '0')) <= 9) {
        v = v * 10 + d;
        if (v > 2147483648ULL) return 0;
        p++;
      }
      if (p >= e || p - s >= TOK_MAX) return 0;
      if (v > (c == '-' ? 2147483648ULL : 2147483647ULL)) return 0;
      f.kind = TOK_NUM;
      f.num = c == '-' ? (int)-(long long)v : (int)v;
      last_num = a;
    } else {
      if (!(cl(c) & CL_IDSTART)) return 0;
      f.key = 0;
      if (e - s >= 8) {
        uint64_t w = load_word(s);
        int k = word_run(w);
        if (k < 8) {
          // The whole word is buffered, so is the byte that ends it.
          p = s + k;
          f.key = w & ((uint64_t(1) << (8 * k)) - 1);
          f.kind = TOK_VAR;
          f.text = reinterpret_cast<const char *>(s);
          f.len = k;
          continue;
        }
      }
      while (p < e && (cl(*p) & CL_IDCONT)) p++;
      if (p >= e || p - s >= TOK_MAX) return 0;
      f.kind = TOK_VAR;
    }
    f.text = reinterpret_cast<const char *>(s);
    f.len = (int)(p - s);
  }
  if (n == 0) return 0;
  b.p = p;
  ib_close(b);
  if (n == 1) {
    set_plain_token_state(nullptr, &out[0], last_num >= 0 ? &out[0].num : nullptr);
  }
  return 1;
#else
  (void)fp;
  (void)elems;
  (void)n;
  (void)out;
  return 0;
#endif
}

int tok_is_num() { return my_tok == TOK_NUM; }
int tok_is_str() { return my_tok == TOK_STR; }
int tok_is_var(const char *str) { return my_tok == TOK_VAR && strcmp(tv, str) == 0; }
int tok_is_sym(const char *str) { return my_tok == TOK_SYM && strcmp(tv, str) == 0; }
int tok_is(const char *str) { return strcmp(tv, str) == 0; }
int tok_is_eof() { return my_tok == TOK_EOF; }

int tok_num_in_range() {
  if (!tok_num_big) return 1;
  read_error = "number out of range";
  return 0;
}

int tok_at_eof(FILE *fp) { return ignore_spaces(fp) == EOF; }

token unread_token(FILE *fp) {
  (void)fp;
  memcpy(tv, last_tv, (size_t)last_n + 1);
  tv_n = last_n;
  my_tok = last_tok;
  return my_tok;
}

int ignore_spaces(FILE *fp) {
  in_buf b;
  ib_open(b, fp);
  int c;
  do c = ib_get(b);
  while (is_space_ch(c));
  ib_unget(b, c);
  ib_close(b);
  return c;
}

void ignore_line(FILE *fp) {
  in_buf b;
  ib_open(b, fp);
  int c;
  do c = ib_get(b);
  while (c != '\n' && c != EOF);
  ib_close(b);
}

// ---------------------------------------------------------------------------
// String lists

static bool list_has(const char *list, int c) {
  if (c == EOF) return false;
  for (; *list; list++)
    if ((unsigned char)*list == c) return true;
  return false;
}

// Accepts one character of `ok_list` after white space; a blank in the list
// makes white space alone acceptable.
static int next_valid(FILE *fp, const char *ok_list) {
  int c;
  do c = refill_ch(fp);
  while (is_space_ch(c));
  if (list_has(ok_list, c)) return 1;
  ungetc(c, fp);
  return strchr(ok_list, ' ') != nullptr;
}

static char **fail_string_list(char **names, int count, int *len, const char *msg) {
  for (int i = 0; i < count; i++) free(names[i]);
  free(names);
  read_error = msg;
  *len = -1;
  return nullptr;
}

char **read_string_list(FILE *fp, const char *start, const char *end, const char *delim,
                        int *len) {
  *len = 0;
  if (!next_valid(fp, start))
    return fail_string_list(nullptr, 0, len, "expecting character to start string list");
  if (next_valid(fp, end)) return nullptr;

  int cap = 10, count = 0;
  char **names = static_cast<char **>(malloc(sizeof(char *) * cap));
  if (!names) out_of_memory();
  read_token(fp);
  for (;;) {
    if (my_tok != TOK_STR && my_tok != TOK_VAR)
      return fail_string_list(names, count, len, "expecting string");
    if (count == cap) {
      // Doubling: a list of a million names costs a few dozen copies.
      if (cap > INT32_MAX / 2) out_of_memory();
      cap *= 2;
      char **grown = static_cast<char **>(realloc(names, sizeof(char *) * cap));
      if (!grown) out_of_memory();
      names = grown;
    }
    names[count++] = xstrdup(tv);
    if (next_valid(fp, end)) {
      char **exact = static_cast<char **>(realloc(names, sizeof(char *) * count));
      if (exact) names = exact;
      *len = count;
      return names;
    }
    if (!next_valid(fp, delim))
      return fail_string_list(names, count, len, "expecting delimiter between strings");
    read_token(fp);
  }
}

int lookup(const char *n, int size, char *const *names) {
  for (int i = 0; i < size; i++)
    if (strcmp(n, names[i]) == 0) return i;
  return -1;
}

// ---------------------------------------------------------------------------
// Read-error report

enum { CONTEXT_MAX = 1000 };  // characters shown of one context line

// Appends the rest of the current line of `from` to `out`, up to its newline
// (consumed) or CONTEXT_MAX characters, whichever comes first; a line that
// ends right at the limit has its newline consumed too. Then a newline.
static void take_context_line(std::string &out, FILE *from) {
  if (from) {
    in_buf b;
    ib_open(b, from);
    int n = 0, c = 0;
    while (n < CONTEXT_MAX && (c = ib_get(b)) != EOF && c != '\n') {
      out += (char)c;
      n++;
    }
    if (n == CONTEXT_MAX) {
      c = ib_get(b);
      if (c != '\n') ib_unget(b, c);
    }
    ib_close(b);
  }
  out += '\n';
}

// The report is put together first and written in one piece: a read that
// fails while its context is taken ends the run with that failure alone.
void print_read_error(FILE *to, FILE *from, const char *str) {
  std::string r = "error while ";
  r += str;
  r += ": ";
  r += read_error ? read_error : "";
  r += "\n    when reading ";
  r += tv;
  r += "\n    context is .... ";
  take_context_line(r, from);
  r += "        ";
  take_context_line(r, from);
  fwrite(r.data(), 1, r.size(), to);
}

// ---------------------------------------------------------------------------
// Field output

static const char blanks[64] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

static void put_blanks_slow(FILE *fp, long long count) {
  while (count > 0) {
    size_t chunk = count < (long long)sizeof blanks ? (size_t)count : sizeof blanks;
    fwrite_unlocked(blanks, 1, chunk, fp);
    count -= (long long)chunk;
  }
}

static void put_blanks(FILE *fp, long long count) {
  if (count <= 0) return;
  if (char *q = out_room(fp, count)) {
    memset(q, ' ', (size_t)count);
    out_advance(fp, q + count);
    return;
  }
  put_blanks_slow(fp, count);
}

// Writes `n` blanks at q, in whole words: up to 7 bytes past q + n are
// written too, so the caller asks for that much more room.
static inline void store_blanks(char *q, long long n) {
  const uint64_t b = 0x2020202020202020ULL;
  for (long long i = 0; i < n; i += 8) memcpy(q + i, &b, 8);
}

// Writes `len` bytes of `text` in a field of `size` columns, as "%*s" does:
// right-aligned for a positive width, left-aligned for a negative one.
static void put_field(FILE *fp, int size, const char *text, size_t len) {
  long long width = size;  // wide enough to negate INT_MIN
  long long pad = (width >= 0 ? width : -width) - (long long)len;
  if (pad < 0) pad = 0;
  if (char *q = out_room(fp, pad + (long long)len + 8)) {
    if (width >= 0) {
      store_blanks(q, pad);
      memcpy(q + pad, text, len);
    } else {
      memcpy(q, text, len);
      store_blanks(q + len, pad);
    }
    out_advance(fp, q + pad + (long long)len);
    return;
  }
  if (width >= 0) {
    put_blanks_slow(fp, pad);
    fwrite_unlocked(text, 1, len, fp);
  } else {
    fwrite_unlocked(text, 1, len, fp);
    put_blanks_slow(fp, pad);
  }
}

void print_indent(FILE *fp, int indent) { put_blanks(fp, indent); }

void print_ch_field(FILE *fp, int size, int c) {
  for (int i = 0; i < size; i++) putc_unlocked(c, fp);
}

void print_str_field(FILE *fp, int size, const char *str) {
  if (!str) str = "";
  put_field(fp, size, str, strlen(str));
}

void print_text_field(FILE *fp, int size, const char *str, size_t len) {
  put_field(fp, size, str, len);
}

void print_num_field(FILE *fp, int size, int num) {
  if (num == NULL_NUM) {
    print_str_field(fp, size, "?");
    return;
  }
  // The digits end at buf + 24 and start no earlier than buf + 13; the copy
  // below moves two whole words from the first digit, so up to buf + 40.
  // Bytes past the digits land past the field and are written over later.
  char buf[40];
  char *end = buf + 24;
  char *p = end;
  unsigned int u = num < 0 ? 0u - (unsigned int)num : (unsigned int)num;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (num < 0) *--p = '-';
  size_t len = (size_t)(end - p);
  if (size >= 0 && size <= 256) {
    long long pad = (long long)size - (long long)len;
    if (pad < 0) pad = 0;
    if (char *q = out_room(fp, pad + 16 + 8)) {
      store_blanks(q, pad);
      memcpy(q + pad, p, 8);
      memcpy(q + pad + 8, p + 8, 8);
      out_advance(fp, q + pad + (long long)len);
      return;
    }
  }
  put_field(fp, size, p, len);
}

int is_var_name(const char *str) {
  if (!str || !(is_alpha_ch((unsigned char)str[0]) || str[0] == '_')) return 0;
  for (const char *p = str + 1; *p; p++)
    if (!is_var_ch((unsigned char)*p)) return 0;
  return 1;
}

// Byte c as a quoted text holds it, into `out`: its escape, itself when it
// is printable, else a backslash and three octal digits. Gives the bytes.
static inline int quoted_byte(unsigned char c, char out[4]) {
  if (int e = to_esc(c)) {
    out[0] = '\\';
    out[1] = (char)e;
    return 2;
  }
  if (c >= ' ' && c <= '~') {
    out[0] = (char)c;
    return 1;
  }
  out[0] = '\\';
  out[1] = (char)('0' + (c >> 6));
  out[2] = (char)('0' + ((c >> 3) & 7));
  out[3] = (char)('0' + (c & 7));
  return 4;
}

// Writes the quoted form of `str` and gives the number of columns written.
static long long put_quoted(FILE *fp, const char *str) {
  long long cols = 2;
  putc_unlocked('"', fp);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(str); *p; p++) {
    char b[4];
    int n = quoted_byte(*p, b);
    if (n == 1)
      putc_unlocked(b[0], fp);
    else
      fwrite_unlocked(b, 1, (size_t)n, fp);
    cols += n;
  }
  putc_unlocked('"', fp);
  return cols;
}

void write_quoted(FILE *fp, const char *str) { put_quoted(fp, str ? str : ""); }

std::string quoted_text(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    char b[4];
    r.append(b, (size_t)quoted_byte(c, b));
  }
  return r + "\"";
}

long long quoted_width(std::string_view s) {
  long long cols = 2;
  for (unsigned char c : s) {
    char b[4];
    cols += quoted_byte(c, b);
  }
  return cols;
}

void write_str_field(FILE *fp, int size, const char *str) {
  if (!str) str = "";
  if (is_var_name(str)) {
    print_str_field(fp, size, str);
    return;
  }
  long long cols = put_quoted(fp, str);
  put_blanks(fp, (long long)size - cols);
}
