#include "gen_io.h"

#include <cstdlib>
#include <cstring>

#include "db.h"
#include "strcmpl.h"

// ---------------------------------------------------------------------------
// Current token

static char tv[TOK_MAX + 1];       // text of the current token
static char last_tv[TOK_MAX + 1];  // text of the previous token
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

// Characters that end a symbol (and begin the next token).
static inline bool ends_sym(int c) {
  return c == EOF || is_space_ch(c) || c == '#' || c == '"' || c == '-' || is_alpha_ch(c) ||
         is_digit_ch(c);
}

token read_token(FILE *fp) {
  memcpy(last_tv, tv, (size_t)tv_n + 1);
  last_n = tv_n;
  last_tok = my_tok;

  int c;
  for (;;) {
    do c = getc_unlocked(fp);
    while (is_space_ch(c));
    if (c != '#') break;
    do c = getc_unlocked(fp);
    while (c != '\n' && c != EOF);
  }

  int n = 0;
  token kind;
  if (c == EOF) {
    kind = TOK_EOF;
  } else if (is_digit_ch(c) || c == '-') {
    // The value is kept exactly up to just past the 32-bit range; beyond that
    // only the fact that it is out of range matters.
    bool neg = c == '-';
    unsigned long long v = neg ? 0 : (unsigned long long)(c - '0');
    bool big = false;
    tv[n++] = (char)c;
    for (;;) {
      c = getc_unlocked(fp);
      if (!is_digit_ch(c)) break;
      if (n < TOK_MAX) tv[n++] = (char)c;
      if (!big) {
        v = v * 10 + (unsigned long long)(c - '0');
        if (v > 2147483648ULL) big = true;
      }
    }
    ungetc(c, fp);
    if (!neg && v > 2147483647ULL) big = true;
    tok_num_big = big;
    tok_num = big ? 0 : neg ? (int)-(long long)v : (int)v;
    kind = TOK_NUM;
  } else if (is_alpha_ch(c) || c == '_') {
    tv[n++] = (char)c;
    for (;;) {
      c = getc_unlocked(fp);
      if (!is_var_ch(c)) break;
      if (n < TOK_MAX) tv[n++] = (char)c;
    }
    ungetc(c, fp);
    kind = TOK_VAR;
  } else if (c == '"') {
    for (;;) {
      if (n == TOK_MAX) {
        // Full: drop the rest up to and including the closing quote, with
        // no escapes interpreted.
        do c = getc_unlocked(fp);
        while (c != '"' && c != EOF);
        break;
      }
      c = getc_unlocked(fp);
      if (c == EOF || c == '"') break;
      if (c == '\\') {
        c = getc_unlocked(fp);
        if (c == EOF) break;
        if (is_octal_ch(c)) {
          int v = c - '0';
          for (int i = 1; i < 3; i++) {
            c = getc_unlocked(fp);
            if (!is_octal_ch(c)) {
              ungetc(c, fp);
              break;
            }
            v = v * 8 + (c - '0');
          }
          tv[n++] = (char)(v & 0xff);
          continue;
        }
        // A backslash before 8 or 9 stores nothing; the digit is then an
        // ordinary character, stored below.
        if (c == '\n') continue;
        if (!is_digit_ch(c)) {
          int e = from_esc(c);
          if (e) c = e;
        }
      }
      tv[n++] = (char)c;
    }
    kind = TOK_STR;
  } else {
    tv[n++] = (char)c;
    for (;;) {
      c = getc_unlocked(fp);
      if (ends_sym(c)) break;
      if (n < TOK_MAX) tv[n++] = (char)c;
    }
    ungetc(c, fp);
    kind = TOK_SYM;
  }

  tv[n] = 0;
  tv_n = n;
  tok_len = n;
  my_tok = kind;
  return kind;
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
  int c;
  do c = getc_unlocked(fp);
  while (is_space_ch(c));
  ungetc(c, fp);
  return c;
}

void ignore_line(FILE *fp) {
  int c;
  do c = getc_unlocked(fp);
  while (c != '\n' && c != EOF);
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
  do c = getc_unlocked(fp);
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
      cap += 10;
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

// Copies the rest of the current line of `from` (its newline consumed) to `to`.
static void copy_context_line(FILE *to, FILE *from) {
  if (from) {
    int c;
    while ((c = getc(from)) != EOF && c != '\n') putc(c, to);
  }
  putc('\n', to);
}

void print_read_error(FILE *to, FILE *from, const char *str) {
  fprintf(to, "error while %s: %s\n", str, read_error ? read_error : "");
  fprintf(to, "    when reading %s\n", tv);
  fputs("    context is .... ", to);
  copy_context_line(to, from);
  fputs("        ", to);
  copy_context_line(to, from);
}

// ---------------------------------------------------------------------------
// Field output

static const char blanks[64] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

static void put_blanks(FILE *fp, long long count) {
  while (count > 0) {
    size_t chunk = count < (long long)sizeof blanks ? (size_t)count : sizeof blanks;
    fwrite_unlocked(blanks, 1, chunk, fp);
    count -= (long long)chunk;
  }
}

// Writes `len` bytes of `text` in a field of `size` columns, as "%*s" does:
// right-aligned for a positive width, left-aligned for a negative one.
static void put_field(FILE *fp, int size, const char *text, size_t len) {
  long long width = size;  // wide enough to negate INT_MIN
  if (width >= 0) {
    put_blanks(fp, width - (long long)len);
    fwrite_unlocked(text, 1, len, fp);
  } else {
    fwrite_unlocked(text, 1, len, fp);
    put_blanks(fp, -width - (long long)len);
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

void print_num_field(FILE *fp, int size, int num) {
  if (num == NULL_NUM) {
    print_str_field(fp, size, "?");
    return;
  }
  char buf[16];
  char *p = buf + sizeof buf;
  unsigned int u = num < 0 ? 0u - (unsigned int)num : (unsigned int)num;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (num < 0) *--p = '-';
  put_field(fp, size, p, (size_t)(buf + sizeof buf - p));
}

int is_var_name(const char *str) {
  if (!str || !(is_alpha_ch((unsigned char)str[0]) || str[0] == '_')) return 0;
  for (const char *p = str + 1; *p; p++)
    if (!is_var_ch((unsigned char)*p)) return 0;
  return 1;
}

// Writes the quoted form of `str` and gives the number of columns written.
static long long put_quoted(FILE *fp, const char *str) {
  long long cols = 2;
  putc_unlocked('"', fp);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(str); *p; p++) {
    int c = *p;
    int e = to_esc(c);
    if (e) {
      putc_unlocked('\\', fp);
      putc_unlocked(e, fp);
      cols += 2;
    } else if (c >= ' ' && c <= '~') {
      putc_unlocked(c, fp);
      cols += 1;
    } else {
      char oct[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)),
                     (char)('0' + (c & 7))};
      fwrite_unlocked(oct, 1, 4, fp);
      cols += 4;
    }
  }
  putc_unlocked('"', fp);
  return cols;
}

void write_quoted(FILE *fp, const char *str) { put_quoted(fp, str ? str : ""); }

void write_str_field(FILE *fp, int size, const char *str) {
  if (!str) str = "";
  if (is_var_name(str)) {
    print_str_field(fp, size, str);
    return;
  }
  long long cols = put_quoted(fp, str);
  put_blanks(fp, (long long)size - cols);
}
