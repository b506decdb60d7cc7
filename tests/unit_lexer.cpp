// The lexer's kernels against its character classes, its two ways of reading
// a token against each other, and the stream's skip to the next token.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failing_stream.h"
#include "gen_io.h"
#include "lexer.h"

namespace {

// Bytes drawn mostly from around the edges of the classes.
struct byte_maker {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  unsigned char byte() {
    static const char edges[] = " \n\t\r\v\f\b09/:aAzZ@[`{_-#\"?!~";
    uint64_t r = next();
    if (r % 4 == 0) return (unsigned char)(r >> 8);  // any byte, 0x80 and up too
    return (unsigned char)edges[(r >> 8) % (sizeof edges - 1)];
  }
};

bool has(int c, int cls) { return (lex::class_of(c) & cls) != 0; }

// The leading bytes of p[0..8) in class cls.
int run_of(const unsigned char *p, int cls) {
  int k = 0;
  while (k < 8 && has(p[k], cls)) k++;
  return k;
}

TEST(Lexer, KernelsMatchTheClasses) {
  byte_maker mk;
  unsigned char b[64];
  for (int round = 0; round < 20000; round++) {
    // Every byte value fills a block of its own once; then mixed blocks.
    for (int i = 0; i < 64; i++) b[i] = round < 256 ? (unsigned char)round : mk.byte();
    const lex::masks m = lex::masks_of(b);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ((m.space >> i) & 1, (uint64_t)has(b[i], lex::SPACE)) << "byte " << (int)b[i];
      ASSERT_EQ((m.digit >> i) & 1, (uint64_t)has(b[i], lex::DIGIT)) << "byte " << (int)b[i];
      ASSERT_EQ((m.word >> i) & 1, (uint64_t)has(b[i], lex::IDCONT)) << "byte " << (int)b[i];
    }
    for (int i = 0; i + 8 <= 64; i += 8) {
      const uint64_t w = lex::load8(b + i);
      ASSERT_EQ(lex::digit_run(w), run_of(b + i, lex::DIGIT));
      ASSERT_EQ(lex::word_run(w), run_of(b + i, lex::IDCONT));
      uint64_t z = lex::zero_bytes(w);
      for (int j = 0; j < 8; j++) ASSERT_EQ((z >> (8 * j + 7)) & 1, (uint64_t)(b[i + j] == 0));
    }
    for (unsigned s = 0; s < 64; s += 9)
      ASSERT_EQ(lex::bits_from(m.space, m.digit, s),
                s ? (m.space >> s) | (m.digit << (64 - s)) : m.space);
  }
}

TEST(Lexer, BlankWordsStopAtTheFirstOtherByte) {
  byte_maker mk;
  unsigned char b[40];
  for (int round = 0; round < 5000; round++) {
    // Mostly blanks and line breaks, so that runs are long.
    for (unsigned char &c : b) {
      uint64_t r = mk.next() % 16;
      c = r < 7 ? ' ' : r < 14 ? '\n' : mk.byte();
    }
    const int len = (int)(mk.next() % (sizeof b + 1));
    const unsigned char *q = lex::skip_blank_words(b, b + len);
    ASSERT_TRUE(q >= b && q <= b + len);
    for (const unsigned char *p = b; p < q; p++) ASSERT_TRUE(*p == ' ' || *p == '\n');
    // Stopped on another byte, or where fewer than eight are left.
    ASSERT_TRUE(b + len - q < 8 || (*q != ' ' && *q != '\n')) << "round " << round;
  }
}

// The line masks of a block's first len bytes, byte by byte.
TEST(Lexer, LineMasksMatchTheBytes) {
  byte_maker mk;
  unsigned char b[64];
  for (int round = 0; round < 5000; round++) {
    for (int i = 0; i < 64; i++) b[i] = round < 256 ? (unsigned char)round : mk.byte();
    const int len = 1 + (int)(mk.next() % 64);
    const lex::line_masks m = lex::line_masks_of(b, len);
    for (int i = 0; i < len; i++) {
      const int c = b[i];
      ASSERT_EQ((m.blank >> i) & 1, (uint64_t)(c == ' ')) << "byte " << c;
      ASSERT_EQ((m.digit >> i) & 1, (uint64_t)has(c, lex::DIGIT)) << "byte " << c;
      ASSERT_EQ((m.word >> i) & 1, (uint64_t)has(c, lex::IDCONT)) << "byte " << c;
      ASSERT_EQ((m.minus >> i) & 1, (uint64_t)(c == '-')) << "byte " << c;
      ASSERT_EQ((m.question >> i) & 1, (uint64_t)(c == '?')) << "byte " << c;
    }
  }
}

// The counting skip stops where the plain one does, with the line breaks
// it stepped over added.
TEST(Lexer, BlankLinesCountTheLineBreaks) {
  byte_maker mk;
  unsigned char b[40];
  for (int round = 0; round < 5000; round++) {
    for (unsigned char &c : b) {
      uint64_t r = mk.next() % 16;
      c = r < 7 ? ' ' : r < 14 ? '\n' : mk.byte();
    }
    const int len = (int)(mk.next() % (sizeof b + 1));
    long long lines = 5;
    const unsigned char *q = lex::skip_blank_lines(b, b + len, &lines);
    ASSERT_EQ(q, lex::skip_blank_words(b, b + len));
    long long want = 5;
    for (const unsigned char *p = b; p < q; p++) want += *p == '\n';
    ASSERT_EQ(lines, want) << "round " << round;
  }
}

TEST(Lexer, DigitValues) {
  byte_maker mk;
  for (int round = 0; round < 2000; round++) {
    for (int k = 1; k <= 8; k++) {
      unsigned char d[8];
      uint32_t want = 0;
      for (int i = 0; i < 8; i++) {
        d[i] = (unsigned char)('0' + mk.next() % 10);
        if (i < k) want = want * 10 + (d[i] - '0');
      }
      if (round % 2) memset(d + k, 'x', (size_t)(8 - k));  // bytes after the digits count for nothing
      ASSERT_EQ(lex::digits_value(lex::load8(d), k), want) << std::string((char *)d, 8) << " k " << k;
    }
  }
}

// Bytes of a string as a source of the lexer.
struct mem_src {
  const unsigned char *p, *e;
  int get() { return p < e ? *p++ : EOF; }
  void unget(int c) {
    if (c != EOF) p--;
  }
  void skip_blanks() {}
  bool comment_ok() { return true; }
  void comment_done() {}
};

struct read_result {
  lex::tok t;
  std::string text;
  size_t end;  // bytes taken
};

template <lex::limit L>
read_result read_one(const std::string &s) {
  mem_src src{(const unsigned char *)s.data(), (const unsigned char *)s.data() + s.size()};
  char text[TOK_MAX + 1];
  read_result r;
  r.t.num = -7;
  r.t.big = true;
  lex::read_rest<L>(src, src.get(), text, r.t);
  r.text = std::string(text, (size_t)r.t.len);
  EXPECT_EQ(text[r.t.len], 0);
  r.end = (size_t)(src.p - (const unsigned char *)s.data());
  return r;
}

// A reader that stops at the limit sees every shorter token as the whole
// reading does, and every other one as TOK_MAX characters of its kind.
TEST(Lexer, StoppingAtTheLimitAgreesWithWholeReading) {
  for (int len = TOK_MAX - 3; len <= TOK_MAX + 3; len++) {
    const std::string digits(len, '7');
    const std::vector<std::string> tokens = {
        digits,
        "-" + std::string(len - 1, '0'),
        std::string(len - 1, '0') + "1",
        "w" + std::string(len - 1, '_'),
        "!" + std::string(len - 1, '~'),
        "\"" + std::string(len, 's') + "\"",
        "\"" + std::string(len, 's'),             // ended by the input
        "\"\\101" + std::string(len - 1, 'e') + "\\\n\"",  // escapes and a continued line
    };
    for (const std::string &tok : tokens) {
      for (const char *after : {"", " x", "#", "\"q\""}) {
        const std::string s = tok + after;
        SCOPED_TRACE(s);
        const read_result whole = read_one<lex::READ_WHOLE>(s);
        const read_result stop = read_one<lex::STOP_AT_LIMIT>(s);
        EXPECT_EQ(stop.t.kind, whole.t.kind);
        if (whole.t.len < TOK_MAX) {
          EXPECT_EQ(stop.t.len, whole.t.len);
          EXPECT_EQ(stop.text, whole.text);
          EXPECT_EQ(stop.end, whole.end);
          if (whole.t.kind == TOK_NUM) {
            EXPECT_EQ(stop.t.num, whole.t.num);
            EXPECT_EQ(stop.t.big, whole.t.big);
          }
        } else {
          EXPECT_EQ(whole.t.len, TOK_MAX);
          EXPECT_EQ(stop.t.len, TOK_MAX);
          EXPECT_EQ(stop.text, whole.text);
        }
      }
    }
  }
}

// Reading with COUNT is the whole reading, and tells all of a token's
// characters, a string the input ends in, and a run of symbols' first NUL or
// non-ASCII byte.
TEST(Lexer, CountingReadsAsWholeReading) {
  struct Case {
    std::string tok;
    long long chars;
    bool open;
    int odd;
  };
  std::vector<Case> cases = {
      {"?", 1, false, -1},
      {"!\x80~\x01", 4, false, 0x80},
      {std::string("~\0\xff", 3), 3, false, 0},
      {"\"a\\n\\\nb\\7\"", 4, false, -1},  // an escape, a continued line, an octal byte
      {"\"ab\\", 2, true, -1},
  };
  for (int len = TOK_MAX - 2; len <= TOK_MAX + 2; len++) {
    const std::string run(len - 1, 's');
    cases.push_back({std::string(len, '7'), len, false, -1});
    cases.push_back({"-" + std::string(len - 1, '0'), len, false, -1});
    cases.push_back({"w" + std::string(len - 1, '_'), len, false, -1});
    cases.push_back({"!" + std::string(len - 1, '~') + "\x90", len + 1, false, 0x90});
    cases.push_back({"\"" + run + "s\"", len, false, -1});
    cases.push_back({"\"" + run + "s", len, true, -1});
    // Past the limit the rest is taken as it stands, escapes and all.
    cases.push_back({"\"\\101" + run + "\\\n\"", len >= TOK_MAX ? len + 2 : len, false, -1});
  }
  for (const Case &c : cases) {
    for (const char *after : {"", " x", "#", "\"q\""}) {
      if (c.open && *after) break;  // what follows would be in the string
      const std::string s = c.tok + after;
      SCOPED_TRACE(s);
      const read_result whole = read_one<lex::READ_WHOLE>(s);
      const read_result count = read_one<lex::COUNT>(s);
      EXPECT_EQ(count.t.kind, whole.t.kind);
      EXPECT_EQ(count.t.len, whole.t.len);
      EXPECT_EQ(count.text, whole.text);
      EXPECT_EQ(count.end, whole.end);
      if (whole.t.kind == TOK_NUM) {
        EXPECT_EQ(count.t.num, whole.t.num);
        EXPECT_EQ(count.t.big, whole.t.big);
      }
      EXPECT_EQ(count.t.chars, c.chars);
      EXPECT_EQ(count.t.open, c.open);
      EXPECT_EQ(count.t.odd, c.odd);
    }
  }
}

TEST(Lexer, StreamSkipsToTheNextToken) {
  struct Case {
    const char *input;
    int next;  // the byte left in the stream, or EOF
  };
  const Case cases[] = {
      {"x", 'x'},         {" \t\n\r\v\fx", 'x'}, {"# note\n  7", '7'},
      {"#a\n#b\n\"s", '"'}, {"  # note", EOF},   {"", EOF},
      {"\n\n", EOF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    std::string data = c.input;
    FILE *fp = fmemopen(data.data(), data.size(), "r");
    ASSERT_TRUE(fp);
    EXPECT_EQ(skip_to_token(fp), c.next);
    EXPECT_EQ(getc(fp), c.next);
    fclose(fp);
  }
}

TEST(LexerDeathTest, StreamSkipStopsAtAFailedRead) {
  EXPECT_EXIT(
      {
        FILE *fp = failing_stream("  # note\n   ", 3);
        name_stream(fp, "tb");
        skip_to_token(fp);
        fputs("not stopped\n", stderr);
      },
      testing::ExitedWithCode(1), "^couldn't read tb: Input/output error\n$");
}

}  // namespace
