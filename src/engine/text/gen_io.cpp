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

void keep_token_state(token_state *st) {
  st->tok = my_tok;
  st->last = last_tok;
  st->n = tv_n;
  st->last_n = last_n;
  st->len = tok_len;
  st->num = tok_num;
  st->num_big = tok_num_big;
  st->error = read_error;
  memcpy(st->text, tv, sizeof st->text);
  memcpy(st->last_text, last_tv, sizeof st->last_text);
}

void put_back_token_state(const token_state *st) {
  my_tok = st->tok;
  last_tok = st->last;
  tv_n = st->n;
  last_n = st->last_n;
  tok_len = st->len;
  tok_num = st->num;
  tok_num_big = st->num_big;
  read_error = st->error;
  memcpy(tv, st->text, sizeof st->text);
  memcpy(last_tv, st->last_text, sizeof st->last_text);
  tok_val = tv;
}

// ---------------------------------------------------------------------------
// Tokenizer

static inline bool is_var_ch(int c) { return is_alpha_ch(c) || is_digit_ch(c) || c == '_'; }

namespace {
// A stream's buffer as a byte source of the lexer.
struct stream_src {
  in_buf &b;
  int get() { return ib_get(b); }
  void unget(int c) { ib_unget(b, c); }
  void skip_blanks() {}
  bool comment_ok() { return true; }
  void comment_done() {}
};
}  // namespace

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
  stream_src src{b};
  lex::tok k;
  token kind = lex::read_rest<lex::READ_WHOLE>(src, lex::skip(src), t, k);
  ib_close(b);
  if (kind == TOK_NUM) {
    tok_num_big = k.big;
    tok_num = k.num;
  }
  tv_n = k.len;
  tok_len = k.len;
  my_tok = kind;
  return kind;
}

int skip_to_token(FILE *fp) {
  in_buf b;
  ib_open(b, fp);
  stream_src src{b};
  int c = lex::skip(src);
  ib_unget(b, c);
  ib_close(b);
  return c;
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
    p = lex::skip_blank_words(p, e);
    while (p < e && (lex::class_of(*p) & lex::SPACE)) p++;
    if (p >= e) return 0;
    const unsigned char *s = p;
    int c = *p++;
    plain_field &f = out[a];
    if (c == '?') {
      // The missing mark only when the symbol ends right after it; a token
      // can only be known to end inside the buffered bytes.
      if (p >= e || !(lex::class_of(*p) & lex::SYMEND)) return 0;
      f.kind = TOK_SYM;
    } else if (elems[a].type == ET_num) {
      if (!(is_digit_ch(c) || c == '-')) return 0;
      const unsigned char *q = c == '-' ? p : s;  // the first digit
      int k = e - q >= 8 ? lex::digit_run(lex::load8(q)) : 8;
      if (k < 8) {
        // Fewer than eight digits, all in one word.
        p = q + k;
        f.kind = TOK_NUM;
        // A lone '-' has no digit at all and is the number 0.
        int v = k ? (int)lex::digits_value(lex::load8(q), k) : 0;
        f.num = c == '-' ? -v : v;
        f.text = reinterpret_cast<const char *>(s);
        f.len = (int)(p - s);
        last_num = a;
        continue;
      }
      unsigned long long v = c == '-' ? 0 : (unsigned long long)(c - '0');
      unsigned d;
      while (p < e && (d = (unsigned)(*p - '0')) <= 9) {
        v = lex::num_push(v, d);
        if (v > lex::NUM_LIMIT) return 0;
        p++;
      }
      if (p >= e || p - s >= TOK_MAX) return 0;
      if (lex::num_big(v, c == '-')) return 0;
      f.kind = TOK_NUM;
      f.num = lex::num_int(v, c == '-');
      last_num = a;
    } else {
      if (!(lex::class_of(c) & lex::IDSTART)) return 0;
      f.key = 0;
      if (e - s >= 8) {
        uint64_t w = lex::load8(s);
        int k = lex::word_run(w);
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
      while (p < e && (lex::class_of(*p) & lex::IDCONT)) p++;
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

int is_var_name(std::string_view s) {
  if (s.empty() || !(is_alpha_ch((unsigned char)s[0]) || s[0] == '_')) return 0;
  for (size_t i = 1; i < s.size(); i++)
    if (!is_var_ch((unsigned char)s[i])) return 0;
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
