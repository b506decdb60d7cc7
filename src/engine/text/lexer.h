// The token grammar of the table, schema and tree files, written once: the
// character classes, the rule for numbers and the token limit, the fast
// kernels that class many bytes at a time, and the tokenizer itself as a
// template over where the bytes come from (a stdio stream with push-back,
// the buffer of a chunk read with pread, a range of bytes in memory).
//
// The grammar: white space separates tokens and a '#' starts a comment that
// runs to the end of its line. A token is
//   - a number: a digit or '-', then digits;
//   - a word: a letter or '_', then letters, digits and '_';
//   - a quoted string: '"' up to the next unescaped '"' or the end of the
//     input, with the escapes \" \' \f \n \t \\, up to three octal digits
//     after a backslash for a byte, a backslash before a line break for
//     nothing, and a backslash before any other character for that
//     character;
//   - a run of symbols: any other character, then characters up to white
//     space, a letter, a digit, '#', '"' or '-'.
// Of every token the first TOK_MAX characters are kept: the rest of a word,
// number or symbol run is read and dropped; once a string holds TOK_MAX
// characters, the rest of it up to its closing quote is dropped with no
// escapes interpreted. A number's value is that of the digits kept, exact
// up to just past the 32-bit range and saturated beyond it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

typedef int token;  // a token kind
enum {
  TOK_EOF = -1,   // end of input; empty text
  TOK_NUM = 257,  // a digit or '-', then digits
  TOK_STR = 258,  // a double-quoted string, escapes resolved
  TOK_VAR = 259,  // a letter or '_', then letters, digits and '_'
  TOK_SYM = 300   // a run of other characters
};

enum { TOK_MAX = 100 };  // characters kept of one token text

// Character classes, fixed and locale-free.
constexpr bool is_space_ch(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_alpha_ch(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit_ch(int c) { return c >= '0' && c <= '9'; }

// The escape a backslash gives a character in a quoted string: to_esc('\n')
// is 'n', from_esc('n') is '\n'; 0 for a character without one.
int to_esc(int c);
int from_esc(int c);

namespace lex {

constexpr bool is_octal_ch(int c) { return c >= '0' && c <= '7'; }

// ---------------------------------------------------------------------------
// Character classes, looked up in one load; index c + 1, so that EOF (-1)
// has a slot of its own.

enum {
  SPACE = 1,    // white space
  DIGIT = 2,    // a digit
  IDSTART = 4,  // begins a word
  IDCONT = 8,   // goes on with a word
  SYMEND = 16   // ends a run of symbols (EOF too)
};
struct class_table {
  unsigned char v[257];
  constexpr class_table() : v() {
    v[0] = SYMEND;  // EOF
    for (int c = 0; c < 256; c++) {
      unsigned char k = 0;
      if (is_space_ch(c)) k |= SPACE | SYMEND;
      if (is_digit_ch(c)) k |= DIGIT | IDCONT | SYMEND;
      if (is_alpha_ch(c)) k |= IDSTART | IDCONT | SYMEND;
      if (c == '_') k |= IDSTART | IDCONT;
      if (c == '#' || c == '"' || c == '-') k |= SYMEND;
      v[c + 1] = k;
    }
  }
};
inline constexpr class_table classes;
// The classes of a byte, or of EOF.
inline int class_of(int c) { return (classes.v + 1)[c]; }  // no add for the + 1

// ---------------------------------------------------------------------------
// Numbers. The magnitude grows digit by digit and saturates just past the
// 32-bit range: only the fact that it is out of range matters then.

constexpr unsigned long long NUM_LIMIT = 2147483648ULL;  // the magnitude of INT_MIN
inline unsigned long long num_push(unsigned long long v, unsigned d) {
  v = v * 10 + d;
  return v > NUM_LIMIT ? NUM_LIMIT + 1 : v;
}
// 1 when the number of magnitude v (negative with `neg`) is outside the
// 32-bit range.
inline bool num_big(unsigned long long v, bool neg) { return v > (neg ? NUM_LIMIT : NUM_LIMIT - 1); }
// Its value, when it is not big.
inline int num_int(unsigned long long v, bool neg) { return neg ? (int)-(long long)v : (int)v; }

// ---------------------------------------------------------------------------
// Word-at-a-time kernels (8 bytes in a uint64_t, the first byte lowest).

inline uint64_t load8(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// Per byte, the high bit set exactly when the byte is zero (no borrow
// between bytes).
inline uint64_t zero_bytes(uint64_t x) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & low7) + low7) | x | low7);
}

// Per byte of a word whose bytes are all below 0x80, the high bit set when
// the byte lies in lo..hi.
inline uint64_t bytes_in_range(uint64_t x, unsigned lo, unsigned hi) {
  const uint64_t ones = 0x0101010101010101ULL;
  uint64_t ge_lo = x + ones * (0x80 - lo);
  uint64_t le_hi = ~(x + ones * (0x7F - hi));
  return ge_lo & le_hi & 0x8080808080808080ULL;
}

// The number of bytes of a word whose high bit is set, the other bits clear.
inline int count_marked(uint64_t marks) { return (int)(((marks >> 7) * 0x0101010101010101ULL) >> 56); }

// Steps over blanks and line breaks eight bytes at a time while eight bytes
// are there before e; other white space is left to the caller. With `lines`,
// the line breaks stepped over are added to *lines.
template <bool Count = false>
inline const unsigned char *skip_blank_words(const unsigned char *p, const unsigned char *e,
                                             long long *lines = nullptr) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t blanks = 0x2020202020202020ULL, newlines = 0x0A0A0A0A0A0A0A0AULL;
  while (e - p >= 8) {
    uint64_t w = load8(p);
    uint64_t nl = zero_bytes(w ^ newlines);
    uint64_t other = ~(zero_bytes(w ^ blanks) | nl) & 0x8080808080808080ULL;
    if (other) {
      int k = __builtin_ctzll(other) >> 3;  // bytes before the first other one
      if (Count && k) *lines += count_marked(nl & (~0ULL >> (64 - 8 * k)));
      return p + k;
    }
    if (Count) *lines += count_marked(nl);
    p += 8;
  }
#else
  (void)e;
  (void)lines;
#endif
  return p;
}
// The same, counting the line breaks into *lines.
inline const unsigned char *skip_blank_lines(const unsigned char *p, const unsigned char *e,
                                             long long *lines) {
  return skip_blank_words<true>(p, e, lines);
}

// The number of leading digits of a word (8 when all are digits).
inline int digit_run(uint64_t w) {
  // Per byte, after xor with '0' a digit is 0..9: its high nibble is zero
  // and its low nibble plus 6 stays below 16. Any other byte fails one test.
  uint64_t t = w ^ 0x3030303030303030ULL;
  uint64_t hi = t & 0xF0F0F0F0F0F0F0F0ULL;
  uint64_t lo = ((t & 0x0F0F0F0F0F0F0F0FULL) + 0x0606060606060606ULL) & 0x1010101010101010ULL;
  uint64_t bad = hi | lo;  // nonzero byte: no digit
  uint64_t nz = (((bad & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | bad) & 0x8080808080808080ULL;
  return nz ? __builtin_ctzll(nz) >> 3 : 8;
}

// The number of leading bytes of a word that may go on with a word token:
// letters, digits and '_' (8 when all may).
inline int word_run(uint64_t w) {
  const uint64_t high = 0x8080808080808080ULL;
  uint64_t x = w & ~high;
  uint64_t ok = bytes_in_range(x | 0x2020202020202020ULL, 'a', 'z') | bytes_in_range(x, '0', '9') |
                zero_bytes(w ^ 0x5F5F5F5F5F5F5F5FULL);
  uint64_t stop = ~(ok & ~(w & high)) & high;
  return stop ? __builtin_ctzll(stop) >> 3 : 8;
}

// The value of the first k (1 to 8) bytes of a word, all digits.
inline uint32_t digits_value(uint64_t w, int k) {
  // Moved to the top of the word, the digits have zero bytes before them,
  // which count as leading zeros; then pairs, fours and all eight combine.
  uint64_t v = (w << (8 * (8 - k))) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
  return (uint32_t)v;
}

// ---------------------------------------------------------------------------
// Block kernels: 64 bytes classed at once, bit i of a mask for byte i.

struct masks {
  uint64_t space;  // white space
  uint64_t digit;  // a digit
  uint64_t word;   // goes on with a word: a letter, a digit or '_'
};

// What a reader of plain lines needs besides: the bytes that may stand in
// a line of blank-separated values, and those that begin or are one.
struct line_masks {
  uint64_t blank;     // ' ' (no other white space)
  uint64_t digit;     // a digit
  uint64_t word;      // a letter, a digit or '_'
  uint64_t minus;     // '-'
  uint64_t question;  // '?'
};

// The classes of the bytes [p, p + 16 * blocks), one of the two sets of
// masks: masks (Line false) or line_masks (Line true). The loads are
// shared; only the classes asked for are worked out.
template <bool Line, class M>
[[gnu::always_inline]] inline void class_blocks(const unsigned char *p, int blocks, M &m) {
#if defined(__SSE2__)
  // lo <= x <= lo + span: x moved so that lo is the least signed byte,
  // then one signed comparison.
  auto within = [](__m128i x, char lo, char span) {
    const __m128i d = _mm_add_epi8(x, _mm_set1_epi8((char)(0x80 - (unsigned char)lo)));
    return _mm_cmplt_epi8(d, _mm_set1_epi8((char)(0x80 + span + 1)));
  };
  auto bits = [](__m128i v, int k) { return (uint64_t)(uint32_t)_mm_movemask_epi8(v) << (16 * k); };
  for (int k = 0; k < blocks; k++) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
    const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
    const __m128i dg = within(x, '0', 9);
    const __m128i letter = within(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    const __m128i wd = _mm_or_si128(_mm_or_si128(dg, letter), _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    m.digit |= bits(dg, k);
    m.word |= bits(wd, k);
    if constexpr (Line) {
      m.blank |= bits(blank, k);
      m.minus |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), k);
      m.question |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('?')), k);
    } else {
      m.space |= bits(_mm_or_si128(blank, within(x, '\t', '\r' - '\t')), k);
    }
  }
#else
  for (int i = 0; i < 16 * blocks; i++) {
    const int c = p[i];
    const int k = class_of(c);
    const uint64_t bit = 1ULL << i;
    if (k & DIGIT) m.digit |= bit;
    if (k & IDCONT) m.word |= bit;
    if constexpr (Line) {
      if (c == ' ') m.blank |= bit;
      if (c == '-') m.minus |= bit;
      if (c == '?') m.question |= bit;
    } else {
      if (k & SPACE) m.space |= bit;
    }
  }
#endif
}

// The classes of the 64 bytes at p.
inline masks masks_of(const unsigned char *p) {
  masks m = {0, 0, 0};
  class_blocks<false>(p, 4, m);
  return m;
}

// The line classes of the len bytes (1 to 64) at p; the bits of the bytes
// after them, up to the next multiple of 16, come as those bytes are, and p
// may be read that far.
inline line_masks line_masks_of(const unsigned char *p, int len) {
  line_masks m = {0, 0, 0, 0, 0};
  class_blocks<true>(p, (len + 15) >> 4, m);
  return m;
}

// Bits [s, s + 64) of the 128 bits lo, hi (s below 64).
inline uint64_t bits_from(uint64_t lo, uint64_t hi, unsigned s) { return (lo >> s) | ((hi << 1) << (63 - s)); }

// ---------------------------------------------------------------------------
// The tokenizer, over a byte source `src` with
//   int get()             the next byte, or EOF at the end (which takes nothing)
//   void unget(int c)     gives back c, the byte just taken (nothing for EOF)
//   void skip_blanks()    steps over a run of white space, as far as it can
//                         do so quickly (or does nothing)
//   bool comment_ok()     after a '#' was taken: false when it is not to be
//                         read as a comment here (skip then gives the '#')
//   void comment_done()   after a comment, its line break taken

// Skips white space and comments; gives the first byte of the next token,
// taken, or EOF.
template <class Src>
[[gnu::always_inline]] inline int skip(Src &src) {
  for (;;) {
    src.skip_blanks();
    int c;
    do c = src.get();
    while (class_of(c) & SPACE);
    if (c != '#' || !src.comment_ok()) return c;
    do c = src.get();
    while (c != '\n' && c != EOF);
    src.comment_done();
  }
}

// A token as read.
struct tok {
  token kind;
  int len;   // characters kept in the text (at most TOK_MAX)
  int num;   // TOK_NUM: its value (0 when big)
  bool big;  // TOK_NUM: outside the 32-bit range
  // Set with COUNT only (which also sets num and big for every kind):
  long long chars;  // its characters, those past TOK_MAX too
  bool open;        // TOK_STR: the end of the input came before its closing quote
  int odd;          // TOK_SYM: its first NUL or non-ASCII byte, or -1
};

// How far a token is read:
enum limit {
  READ_WHOLE,     // to its end, as the grammar says
  STOP_AT_LIMIT,  // no further than its first TOK_MAX characters: a token
                  // of TOK_MAX characters or more ends with len TOK_MAX and
                  // the source left inside it (for readers that leave long
                  // tokens to another)
  COUNT           // to its end as READ_WHOLE, noting what a check of the
                  // text tells of it: all its characters, a string the end
                  // of the input cuts short, an odd byte in a run of symbols
};

// Reads the token whose first byte c was just taken (EOF: none), its
// characters kept into text (TOK_MAX + 1 bytes, NUL-terminated), the next
// byte left in the source. Gives its kind; t.num and t.big are set for a
// number only (with COUNT, 0 and false for the others).
template <limit L, class Src>
[[gnu::always_inline]] inline token read_rest(Src &src, int c, char *text, tok &t) {
  int n = 0;
  long long dropped = 0;  // COUNT: characters past the limit
  token kind;
  const int k = class_of(c);
  if (L == COUNT) {
    t.num = 0;
    t.big = false;
    t.open = false;
    t.odd = -1;
  }
  if (c == EOF) {
    kind = TOK_EOF;
  } else if ((k & DIGIT) || c == '-') {
    // Digits past the token limit are dropped and count for nothing.
    const bool neg = c == '-';
    unsigned long long v = neg ? 0 : (unsigned long long)(c - '0');
    kind = TOK_NUM;
    text[n++] = (char)c;
    for (;;) {
      if (L == STOP_AT_LIMIT && n == TOK_MAX) goto long_token;
      c = src.get();
      unsigned d = (unsigned)(c - '0');
      if (d > 9) break;
      if (n < TOK_MAX) {
        text[n++] = (char)c;
        v = num_push(v, d);
      } else if (L == COUNT) {
        dropped++;
      }
    }
    src.unget(c);
    t.big = num_big(v, neg);
    t.num = t.big ? 0 : num_int(v, neg);
  } else if (k & IDSTART) {
    kind = TOK_VAR;
    text[n++] = (char)c;
    for (;;) {
      if (L == STOP_AT_LIMIT && n == TOK_MAX) goto long_token;
      c = src.get();
      if (!(class_of(c) & IDCONT)) break;
      if (n < TOK_MAX)
        text[n++] = (char)c;
      else if (L == COUNT)
        dropped++;
    }
    src.unget(c);
  } else if (c == '"') {
    for (;;) {
      if (n == TOK_MAX) {
        if (L == STOP_AT_LIMIT) break;
        // Full: the rest up to and including the closing quote is dropped,
        // with no escapes interpreted.
        for (;;) {
          c = src.get();
          if (c == '"' || c == EOF) break;
          if (L == COUNT) dropped++;
        }
        break;
      }
      c = src.get();
      if (c == EOF || c == '"') break;
      if (c == '\\') {
        c = src.get();
        if (c == EOF) break;
        if (is_octal_ch(c)) {
          int v = c - '0';
          for (int i = 1; i < 3; i++) {
            c = src.get();
            if (!is_octal_ch(c)) {
              src.unget(c);
              break;
            }
            v = v * 8 + (c - '0');
          }
          text[n++] = (char)(v & 0xff);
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
      text[n++] = (char)c;
    }
    if (L == COUNT) t.open = c == EOF;
    kind = TOK_STR;
  } else {
    kind = TOK_SYM;
    int odd = -1;
    if (L == COUNT && (c == 0 || c >= 0x80)) odd = c;
    text[n++] = (char)c;
    for (;;) {
      if (L == STOP_AT_LIMIT && n == TOK_MAX) goto long_token;
      c = src.get();
      if (class_of(c) & SYMEND) break;
      if (L == COUNT && odd < 0 && (c == 0 || c >= 0x80)) odd = c;
      if (n < TOK_MAX)
        text[n++] = (char)c;
      else if (L == COUNT)
        dropped++;
    }
    src.unget(c);
    if (L == COUNT) t.odd = odd;
  }
  text[n] = 0;
  t.len = n;
  t.kind = kind;
  if (L == COUNT) t.chars = n + dropped;
  return kind;
long_token:
  // Only with STOP_AT_LIMIT: a number, word or symbol run of TOK_MAX
  // characters at least; its kind stands, a number's value does not count.
  text[n] = 0;
  t.len = n;
  t.kind = kind;
  if (kind == TOK_NUM) {
    t.num = 0;
    t.big = false;
  }
  return kind;
}

}  // namespace lex
