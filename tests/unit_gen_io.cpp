// Tokenizer, string lists, read-error report, field writers and the small
// string helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

#include "gen_io.h"
#include "strcmpl.h"
#include "failing_stream.h"

namespace {

// A read-only stream over a copy of `text` (NUL bytes allowed).
struct Input {
  // The stream reads this buffer in place, so it has to outlive fp. The destructor closes fp in
  // its body, before the members are destroyed.
  std::string data;
  FILE *fp;
  explicit Input(std::string text) : data(std::move(text)) {
    // The size is passed explicitly, so a NUL inside the text is delivered like another byte and
    // the end of input comes after data.size() bytes.
    fp = fmemopen(data.data(), data.size(), "r");
  }
  ~Input() { fclose(fp); }
  // A copy would hold the same FILE and close it a second time.
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
};

// Collects what the writers put on a stream.
struct Output {
  // open_memstream fills in buf and size, and they are up to date only after a flush or a close of
  // fp.
  char *buf = nullptr;
  size_t size = 0;
  FILE *fp;
  Output() { fp = open_memstream(&buf, &size); }
  // The close comes first because it may still write to the buffer and move it; only then is buf
  // final, and it is the caller's to free.
  ~Output() {
    fclose(fp);
    free(buf);
  }
  // Flushes so that buf and size cover what has been written so far, then returns a copy. The copy
  // stays valid after the Output is gone, which the lambdas in Fields.Examples need, and more can
  // be written afterwards.
  std::string text() {
    fflush(fp);
    return std::string(buf, size);
  }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
};


// Counts the writes that reach the end of an unbuffered stream.
ssize_t counting_write(void *cookie, const char *, size_t size) {
  // The cookie is the address of the test's counter. Returning the full size tells stdio that the
  // whole block was taken, so it does not call again for a remainder and inflate the count.
  ++*static_cast<int *>(cookie);
  return (ssize_t)size;
}

// There is no default case, so a compiler that checks enum switches can point out a kind without a
// name. A value outside the enum falls through to "?".
const char *kind_name(token t) {
  switch (t) {
    case TOK_EOF: return "EOF";
    case TOK_NUM: return "NUM";
    case TOK_STR: return "STR";
    case TOK_VAR: return "VAR";
    case TOK_SYM: return "SYM";
  }
  return "?";
}

// The current token as KIND:text, the text taken as tok_len bytes.
std::string current() {
  // Taking tok_len bytes instead of stopping at a NUL lets the tests tell a symbol made of one NUL
  // byte from an empty text.
  return std::string(kind_name(my_tok)) + ":" + std::string(tok_val, tok_len);
}

// Every token of `text` up to and including the end of input.
std::vector<std::string> tokens_of(const std::string &text) {
  Input in(text);
  std::vector<std::string> out;
  // The bound turns a tokenizer that never reports the end of input into a failed comparison
  // instead of an endless loop.
  for (int guard = 0; guard < 1000; guard++) {
    read_token(in.fp);
    out.push_back(current());
    if (my_tok == TOK_EOF) break;
  }
  return out;
}

using Toks = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Tokenizer

TEST(Tokenizer, KindsAndTexts) {
  struct Case {
    std::string input;
    Toks expect;
  };
  // A minus begins a number, with or without digits after it, so it also ends a run of symbol
  // characters: "x<=-5" gives x, "<=" and -5, and "--5" gives "-" and then -5. Neighbouring symbol
  // characters otherwise join into one token, which is why "{}" is one symbol and "{ }" two. The
  // expected text with a NUL is built with a length of 5, four for "SYM:" and one for the NUL,
  // since a plain literal would end before it.
  const Case cases[] = {
      {"", {"EOF:"}},
      {"  \n\t\v\f\r ", {"EOF:"}},
      {"# only a comment", {"EOF:"}},
      {"  # one\n   # two\n\n", {"EOF:"}},
      {"42abc", {"NUM:42", "VAR:abc", "EOF:"}},
      {"abc42", {"VAR:abc42", "EOF:"}},
      {"- x", {"NUM:-", "VAR:x", "EOF:"}},
      {"--5", {"NUM:-", "NUM:-5", "EOF:"}},
      {"5-3", {"NUM:5", "NUM:-3", "EOF:"}},
      {"x<=-5", {"VAR:x", "SYM:<=", "NUM:-5", "EOF:"}},
      {"abc# note\n7#more\nz", {"VAR:abc", "NUM:7", "VAR:z", "EOF:"}},
      {"a #x\n#y\n b", {"VAR:a", "VAR:b", "EOF:"}},
      {"\"a#b\" c", {"STR:a#b", "VAR:c", "EOF:"}},
      {"{}", {"SYM:{}", "EOF:"}},
      {"{ }", {"SYM:{", "SYM:}", "EOF:"}},
      {"?,", {"SYM:?,", "EOF:"}},
      {"?, x", {"SYM:?,", "VAR:x", "EOF:"}},
      {"_x1 a_b", {"VAR:_x1", "VAR:a_b", "EOF:"}},
      {"<_>", {"SYM:<_>", "EOF:"}},
      {"%-", {"SYM:%", "NUM:-", "EOF:"}},
      {"50%)", {"NUM:50", "SYM:%)", "EOF:"}},
      {"a\"b\"c", {"VAR:a", "STR:b", "VAR:c", "EOF:"}},
      {"\"x\"\"y\"", {"STR:x", "STR:y", "EOF:"}},
      {"\"\"", {"STR:", "EOF:"}},
      {"3\"s\"", {"NUM:3", "STR:s", "EOF:"}},
      {"!#c\n!", {"SYM:!", "SYM:!", "EOF:"}},
      // Bytes outside ASCII are neither letters nor digits nor blanks.
      {"\xe9t\xe9", {"SYM:\xe9", "VAR:t", "SYM:\xe9", "EOF:"}},
      {"\xff\x80 \xa0", {"SYM:\xff\x80", "SYM:\xa0", "EOF:"}},
      {std::string("a\0b", 3), {"VAR:a", std::string("SYM:\0", 5), "VAR:b", "EOF:"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(tokens_of(c.input), c.expect);
  }
}

TEST(Tokenizer, NumberValuesAndRange) {
  struct Case {
    const char *text;
    int value;
    int big;
  };
  // The cases sit on both sides of the int limits. A number that does not fit has value 0 and the
  // big flag set, and 4294967296 is 2 to the 32nd, which would wrap to a harmless looking 0 if
  // only the low bits were kept. Leading zeros do not count towards the size: the long 42 is still
  // 42.
  const Case cases[] = {
      {"0", 0, 0},
      {"-", 0, 0},
      {"-0", 0, 0},
      {"17", 17, 0},
      {"-17", -17, 0},
      {"007", 7, 0},
      {"2147483647", 2147483647, 0},
      {"-2147483648", INT_MIN, 0},
      {"2147483648", 0, 1},
      {"-2147483649", 0, 1},
      {"4294967296", 0, 1},
      {"99999999999999999999999", 0, 1},
      {"00000000000000000000000000000042", 42, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Input in(c.text);
    ASSERT_EQ(read_token(in.fp), TOK_NUM);
    EXPECT_EQ(tok_num, c.value);
    EXPECT_EQ(tok_num_big, c.big);
    // A marker text, to show that tok_num_in_range replaces read_error only when the number does
    // not fit and leaves an earlier message alone otherwise.
    read_error = "before";
    EXPECT_EQ(tok_num_in_range(), !c.big);
    EXPECT_STREQ(read_error, c.big ? "number out of range" : "before");
  }
}

// A number's value is that of the 100 characters kept; the dropped digits
// count for nothing, also for the range.
TEST(Tokenizer, LongNumbersTakeTheKeptValue) {
  auto z = [](int n) { return std::string((size_t)n, '0'); };
  struct Case {
    std::string text;
    int value;
    int big;
  };
  // The lengths are chosen around the cut at 100. 99 zeros and "12" are 101 characters, so the 2
  // is dropped and the value is 1. A minus takes one of the places: "-", 98 zeros and "3" fill the
  // 100, and the 4 is lost. 90 zeros and "2147483648" are just 100 long, so that number is too big
  // whatever follows. In the row with 40 zeros the 1 keeps 59 zeros behind it, far beyond an int.
  const Case cases[] = {
      {"-" + z(120) + "12", 0, 0},
      {z(99) + "12", 1, 0},
      {z(120) + "7", 0, 0},
      {z(98) + "42", 42, 0},
      {z(99) + "59999", 5, 0},
      {"-" + z(98) + "3" + "4", -3, 0},
      {z(90) + "2147483647" + "99", 2147483647, 0},
      {"-" + z(89) + "2147483648" + "7", INT_MIN, 0},
      {z(90) + "2147483648" + "5", 0, 1},
      {z(40) + "1" + z(109), 0, 1},
      {"1" + z(149), 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Input in(c.text + " next");
    ASSERT_EQ(read_token(in.fp), TOK_NUM);
    EXPECT_EQ(tok_len, std::min((int)c.text.size(), 100));
    EXPECT_EQ(std::string(tok_val), c.text.substr(0, 100));
    EXPECT_EQ(tok_num, c.value);
    EXPECT_EQ(tok_num_big, c.big);
    EXPECT_EQ(tok_num_in_range(), !c.big);
    // The dropped digits must have been consumed with the number; otherwise they would come back
    // here as a second number before "next".
    read_token(in.fp);
    EXPECT_EQ(current(), "VAR:next");
  }
}

TEST(Tokenizer, OtherKindsLeaveNumberAlone) {
  // The first number sets the big flag and the second clears it, so the flag belongs to the latest
  // number read. The four reads that follow take x, the string, the plus and the end of input, and
  // tok_num stays 12 through them all.
  Input in("9999999999 12 x \"s\" +");
  read_token(in.fp);
  EXPECT_EQ(tok_num_big, 1);
  read_token(in.fp);
  EXPECT_EQ(tok_num, 12);
  EXPECT_EQ(tok_num_big, 0);
  for (int i = 0; i < 4; i++) {
    read_token(in.fp);
    EXPECT_EQ(tok_num, 12);
  }
  EXPECT_EQ(my_tok, TOK_EOF);
  EXPECT_EQ(tok_len, 0);
  EXPECT_STREQ(tok_val, "");
}

TEST(Tokenizer, LongTokensKeepHundredCharacters) {
  struct Case {
    std::string input;
    token kind;
    std::string kept;
    std::string next;  // the token that follows
  };
  const std::string d150 = std::string(150, '7');
  const std::string s120 = std::string(120, 's');
  const std::string s100 = std::string(100, 'q');
  // The excess is dropped but still belongs to the token, so the next token starts where the long
  // one really ends. Quotes are not counted in the hundred, while a leading minus is: "-" and 150
  // digits keep 99 digits.
  const Case cases[] = {
      {d150 + " z", TOK_NUM, d150.substr(0, 100), "VAR:z"},
      {d150 + "z", TOK_NUM, d150.substr(0, 100), "VAR:z"},
      {"-" + d150 + ";", TOK_NUM, "-" + d150.substr(0, 99), "SYM:;"},
      {"v" + s120 + "-1", TOK_VAR, ("v" + s120).substr(0, 100), "NUM:-1"},
      {"\"" + s120 + "\" z", TOK_STR, s120.substr(0, 100), "VAR:z"},
      {"\"" + s120 + "\"z", TOK_STR, s120.substr(0, 100), "VAR:z"},
      {std::string(120, '+') + "z", TOK_SYM, std::string(100, '+'), "VAR:z"},
      // A full string drops through its closing quote even when that is the
      // very next character.
      {"\"" + s100 + "\"z", TOK_STR, s100, "VAR:z"},
      // While dropping, a backslash does not protect a quote.
      {"\"" + s100 + "ab\\\"rest", TOK_STR, s100, "VAR:rest"},
      // A string cut off at the end of input.
      {"\"" + s120, TOK_STR, s120.substr(0, 100), "EOF:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    ASSERT_EQ(read_token(in.fp), c.kind);
    EXPECT_EQ(tok_len, 100);
    EXPECT_EQ(std::string(tok_val), c.kept);
    read_token(in.fp);
    EXPECT_EQ(current(), c.next);
  }
  // The range is judged on the kept text here too: a hundred sevens do not fit an int.
  Input in(d150);
  read_token(in.fp);
  EXPECT_EQ(tok_num_big, 1);
}

TEST(Tokenizer, StringEscapes) {
  struct Case {
    std::string input;
    std::string stored;  // tok_len bytes
  };
  // An octal escape takes at most three digits: \1012 is \101, an A, followed by a 2, and \0177 is
  // byte 15 followed by a 7. Only the low eight bits stay, so \777 (511) gives 0xFF and \400 (256)
  // gives a NUL. 8 and 9 are not octal digits and stand for themselves after a backslash, as do
  // letters without a meaning of their own, such as q and r. A backslash before a newline removes
  // both, while a bare newline is kept.
  const Case cases[] = {
      {"\"\\101\"", "A"},
      {"\"\\1012\"", "A2"},
      {"\"\\7x\"", "\x07x"},
      {"\"\\0177\"", "\x0f" "7"},
      {"\"\\777\"", "\xff"},
      {"\"\\400\"", std::string(1, '\0')},
      {"\"\\8a\"", "8a"},
      {"\"x\\9\"", "x9"},
      {"\"\\n\\t\\f\\\\\\\"\\'\"", "\n\t\f\\\"'"},
      {"\"\\q\\r\"", "qr"},
      {"\"a\\\nb\"", "ab"},
      {"\"a\nb\"", "a\nb"},
      {"\"abc", "abc"},
      {"\"ab\\", "ab"},
      {"\"a\\0b\"", std::string("a\0b", 3)},
      {"\"\\08\"", std::string("\0" "8", 2)},
      {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
      {"\"\xff\xe9\"", "\xff\xe9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    ASSERT_EQ(read_token(in.fp), TOK_STR);
    // Compared by length first, since the stored text may hold a NUL; the check after it reads
    // tok_val as a C string. Without a NUL, find gives npos and substr returns the whole text.
    EXPECT_EQ(std::string(tok_val, tok_len), c.stored);
    // Readers see the text up to its first NUL.
    EXPECT_EQ(std::string(tok_val), c.stored.substr(0, c.stored.find('\0')));
    // An unclosed string is a normal string token that ends with the input, so the next read finds
    // the end and not a leftover.
    EXPECT_EQ(read_token(in.fp), TOK_EOF);
  }
}

TEST(Tokenizer, Predicates) {
  // The same text appears as a name and as a quoted string, which separates the predicates: tok_is
  // compares the text whatever the kind, tok_is_var and tok_is_sym ask for both kind and text.
  // Texts are compared whole, so "<" does not match "<=".
  Input in("abc \"abc\" <= 5");
  read_token(in.fp);
  EXPECT_TRUE(tok_is_var("abc"));
  EXPECT_FALSE(tok_is_var("ABC"));
  EXPECT_FALSE(tok_is_str());
  EXPECT_TRUE(tok_is("abc"));
  read_token(in.fp);
  EXPECT_TRUE(tok_is_str());
  EXPECT_FALSE(tok_is_var("abc"));
  EXPECT_TRUE(tok_is("abc"));
  read_token(in.fp);
  EXPECT_TRUE(tok_is_sym("<="));
  EXPECT_FALSE(tok_is_sym("<"));
  read_token(in.fp);
  EXPECT_TRUE(tok_is_num());
  EXPECT_FALSE(tok_is_sym("5"));
  read_token(in.fp);
  EXPECT_TRUE(tok_is_eof());
  EXPECT_TRUE(tok_is(""));
}

TEST(Tokenizer, AtEofAndSpaces) {
  struct Case {
    const char *input;
    int at_eof;
  };
  // A comment counts as something still to come: tok_at_eof skips white space only, so it answers
  // 0 for a line with just a comment, although read_token would find the end of input there.
  const Case cases[] = {
      {"", 1}, {" \n\t ", 1}, {"  # comment\n", 0}, {" x", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    // The double negation reduces the answer to 0 or 1, so that only its truth is tested.
    EXPECT_EQ(!!tok_at_eof(in.fp), c.at_eof);
  }
  // Only white space is consumed.
  Input in("  \n x y\nz");
  // This call already consumes the blanks up to x. ignore_spaces then returns x without taking it,
  // which is why getc delivers the same x again.
  EXPECT_FALSE(tok_at_eof(in.fp));
  EXPECT_EQ(ignore_spaces(in.fp), 'x');
  EXPECT_EQ(getc(in.fp), 'x');
  // Drops " y" together with its newline, so the next byte is the z of the following line. The
  // second ignore_line starts at the end of input and has to return without finding a newline.
  ignore_line(in.fp);
  EXPECT_EQ(getc(in.fp), 'z');
  ignore_line(in.fp);
  EXPECT_EQ(ignore_spaces(in.fp), EOF);
}

TEST(Tokenizer, UnreadToken) {
  // A short token after a long one and a long one after a short one: the
  // previous text must come back whole either way.
  struct Case {
    const char *input;
    const char *first, *second, *third;
  };
  const Case cases[] = {
      {"abcdef 12 y", "abcdef", "12", "y"},
      {"x 123456 yyyyyyy", "x", "123456", "yyyyyyy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    read_token(in.fp);
    read_token(in.fp);
    // unread_token brings back the kind and text of the earlier token but leaves tok_len and
    // tok_num as they were. In the first case tok_val is "abcdef" again while tok_len stays 2 and
    // tok_num 12, so the length must not be used with the text after an unread.
    int len = tok_len, num = tok_num;
    EXPECT_EQ(unread_token(in.fp), TOK_VAR);
    EXPECT_EQ(my_tok, TOK_VAR);
    EXPECT_STREQ(tok_val, c.first);
    EXPECT_EQ(tok_len, len);
    EXPECT_EQ(tok_num, num);
    // The stream did not move.
    EXPECT_EQ(read_token(in.fp), TOK_VAR);
    EXPECT_STREQ(tok_val, c.third);
    // The token before the third is now the restored first one, not the second, so this gives the
    // first text again. Reading on after an unread goes forward in the stream; the second token is
    // not delivered a second time.
    EXPECT_EQ(unread_token(in.fp), TOK_VAR);
    EXPECT_STREQ(tok_val, c.first);
    EXPECT_EQ(read_token(in.fp), TOK_EOF);
    EXPECT_EQ(unread_token(in.fp), TOK_VAR);
    EXPECT_STREQ(tok_val, c.first);
  }
}

// ---------------------------------------------------------------------------
// String lists

TEST(StringList, Cases) {
  struct Case {
    std::string input;
    const char *start, *end, *delim;
    int count;
    std::vector<std::string> names;
    const char *error;  // null: read_error untouched
    int next;           // next character left in the stream
  };
  // start, end and delim are sets of characters, each of which will do: "[(" accepts either
  // bracket. With a blank in delim, names may be separated by white space alone; with "," only,
  // "{yes no}" fails at the n. The last column fixes how much an error consumes: a wrong token in
  // place of a name is gone, so "{yes, 3}" leaves the brace, but a wrong start character or
  // delimiter stays in the stream.
  const Case cases[] = {
      {"{yes, no}", "{", "}", " ,", 2, {"yes", "no"}, nullptr, EOF},
      {"{ yes no } x", "{", "}", " ,", 2, {"yes", "no"}, nullptr, ' '},
      {"{\"yes\" ,no}", "{", "}", " ,", 2, {"yes", "no"}, nullptr, EOF},
      {"{\"a b\",\n c_1 }", "{", "}", " ,", 2, {"a b", "c_1"}, nullptr, EOF},
      {"{only}", "{", "}", " ,", 1, {"only"}, nullptr, EOF},
      {"[a|b|c]", "[(", ")]", "|", 3, {"a", "b", "c"}, nullptr, EOF},
      {"{}", "{", "}", " ,", 0, {}, nullptr, EOF},
      {"  { \n } ", "{", "}", " ,", 0, {}, nullptr, ' '},
      {"{yes, 3}", "{", "}", " ,", -1, {}, "expecting string", '}'},
      {"{yes, <}", "{", "}", " ,", -1, {}, "expecting string", EOF},  // "<}" is one symbol
      {"{yes,", "{", "}", " ,", -1, {}, "expecting string", EOF},
      {"{yes", "{", "}", " ,", -1, {}, "expecting string", EOF},
      {"{,yes}", "{", "}", " ,", -1, {}, "expecting string", 'y'},
      {"yes, no}", "{", "}", " ,", -1, {}, "expecting character to start string list", 'y'},
      {"", "{", "}", " ,", -1, {}, "expecting character to start string list", EOF},
      {"{yes no}", "{", "}", ",", -1, {}, "expecting delimiter between strings", 'n'},
      {"{yes;no}", "{", "}", ",", -1, {}, "expecting delimiter between strings", ';'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    read_error = "untouched";
    // A value no case expects, so the function must store the count itself, also 0 for an empty
    // list and -1 for an error.
    int len = 99;
    char **names = read_string_list(in.fp, c.start, c.end, c.delim, &len);
    EXPECT_EQ(len, c.count);
    EXPECT_STREQ(read_error, c.error ? c.error : "untouched");
    // The caller owns the array and each name in it and frees them separately. An empty list and
    // an error both return null, so there is nothing to free then, and only len tells the two
    // apart.
    if (c.count > 0) {
      ASSERT_NE(names, nullptr);
      std::vector<std::string> got(names, names + len);
      EXPECT_EQ(got, c.names);
      for (int i = 0; i < len; i++) free(names[i]);
      free(names);
    } else {
      EXPECT_EQ(names, nullptr);
    }
    EXPECT_EQ(getc(in.fp), c.next);
  }
}

// Comparing the whole list shows that names stored before the array grows keep their place and
// text afterwards.
TEST(StringList, GrowsPastTen) {
  std::string text = "{";
  std::vector<std::string> expect;
  for (int i = 0; i < 25; i++) {
    expect.push_back("c" + std::to_string(i));
    text += (i ? ", " : "") + expect.back();
  }
  text += "}";
  Input in(text);
  int len = 0;
  char **names = read_string_list(in.fp, "{", "}", " ,", &len);
  ASSERT_EQ(len, 25);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(std::vector<std::string>(names, names + len), expect);
  for (int i = 0; i < len; i++) free(names[i]);
  free(names);
}

// The array grows by doubling: a list of a million names reads quickly.
TEST(StringList, MillionNames) {
  std::string text = "{";
  for (int i = 0; i < 1000000; i++) text += "c" + std::to_string(i) + ",";
  // Each name was written with a comma after it, so the last comma is turned into the closing
  // brace.
  text.back() = '}';
  Input in(text);
  int len = 0;
  char **names = read_string_list(in.fp, "{", "}", " ,", &len);
  // Stops the test on a short list, since the lines below index up to 999999 and free by len.
  ASSERT_EQ(len, 1000000);
  EXPECT_STREQ(names[0], "c0");
  EXPECT_STREQ(names[999999], "c999999");
  for (int i = 0; i < len; i++) free(names[i]);
  free(names);
}

TEST(StringList, Lookup) {
  char a[] = "yes", b[] = "no", c[] = "yes";
  // The entries point to writable arrays because a string literal does not convert to char * in
  // C++. The third repeats the first, so finding "yes" must give the lowest index, 0. The count
  // limits the search: with 1, "no" is not found although it is in the array.
  char *const names[] = {a, b, c};
  EXPECT_EQ(lookup("yes", 3, names), 0);
  EXPECT_EQ(lookup("no", 3, names), 1);
  EXPECT_EQ(lookup("Yes", 3, names), -1);
  EXPECT_EQ(lookup("no", 1, names), -1);
  EXPECT_EQ(lookup("yes", 0, names), -1);
}

// ---------------------------------------------------------------------------
// Read-error report

TEST(ReadError, ReportsContextAndConsumesIt) {
  // Only the a is read, so it is the token named in the report, and the context starts with the
  // blank right after it. That blank accounts for the second space in "....  b c".
  Input in("a b c\nline two\nline three\n");
  read_token(in.fp);
  read_error = "bad thing";
  Output out;
  print_read_error(out.fp, in.fp, "reading table");
  EXPECT_EQ(out.text(),
            "error while reading table: bad thing\n"
            "    when reading a\n"
            "    context is ....  b c\n"
            "        line two\n");
  // A second report goes on with the lines after those shown.
  Output again;
  print_read_error(again.fp, in.fp, "reading tree");
  EXPECT_EQ(again.text(),
            "error while reading tree: bad thing\n"
            "    when reading a\n"
            "    context is .... line three\n"
            "        \n");
}

// Each context line ends at its newline or after 1,000 characters; the
// second goes on where the first stopped, and the stream is left there.
TEST(ReadError, ContextLinesStopAfterThousandCharacters) {
  std::string line;
  // 1000 is not a multiple of 26, so the pieces begin with different letters: a at 0, m at 1000
  // and y at 2000. A cut in the wrong place therefore changes the text.
  for (int i = 0; i < 3000; i++) line += char('a' + i % 26);
  const std::string k = line.substr(0, 1000);
  struct Case {
    std::string after_token;  // the stream after the number 5
    std::string first, second, rest;
  };
  const Case cases[] = {
      {line + "\nnext\n", line.substr(0, 1000), line.substr(1000, 1000), line.substr(2000) + "\nnext\n"},
      {k + "\nnext\nlast", k, "next", "last"},  // a line of just 1,000 is whole
      {k, k, "", ""},
      {k + "x\nnext", k, "x", "next"},
      {"\n" + line, "", line.substr(0, 1000), line.substr(1000)},
      {" short\n" + k + "\n\nlast", " short", k, "\nlast"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after_token.substr(0, 40));
    // The 5 is a complete number token even with a letter straight after it, so the context begins
    // exactly at after_token.
    Input in("5" + c.after_token);
    read_token(in.fp);
    read_error = "bad";
    Output out;
    print_read_error(out.fp, in.fp, "reading table");
    EXPECT_EQ(out.text(), "error while reading table: bad\n    when reading 5\n"
                          "    context is .... " + c.first + "\n        " + c.second + "\n");
    std::string rest;
    // Drains the stream to show that the report took the two context pieces and nothing beyond
    // them.
    for (int ch; (ch = getc(in.fp)) != EOF;) rest += char(ch);
    EXPECT_EQ(rest, c.rest);
  }
}

// The report reaches an unbuffered stream (as standard error is) in one
// piece or a few, never a byte at a time.
TEST(ReadError, WrittenInBlocks) {
  // The whole input is one name, of which the report shows the 100 characters kept. Written a byte
  // at a time, that alone would count a hundred writes.
  Input in("t" + std::string(5000, 'x'));
  read_token(in.fp);
  read_error = "bad";
  int writes = 0;
  cookie_io_functions_t io = {nullptr, counting_write, nullptr, nullptr};
  FILE *to = fopencookie(&writes, "w", io);
  ASSERT_NE(to, nullptr);
  // Without a buffer in this stream, what the report hands to stdio goes straight to
  // counting_write, so the count shows how the report itself groups its output. It is checked only
  // after fclose, when nothing can still be pending.
  setvbuf(to, nullptr, _IONBF, 0);
  print_read_error(to, in.fp, "reading table");
  fclose(to);
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, 3);
}

TEST(ReadError, AtEndOfInput) {
  Input in("x");
  read_token(in.fp);
  // This read meets the end of input and empties tok_val, so the report has nothing after "when
  // reading" and both context lines are blank.
  read_token(in.fp);
  read_error = "unexpected end";
  Output out;
  print_read_error(out.fp, in.fp, "reading schema");
  EXPECT_EQ(out.text(),
            "error while reading schema: unexpected end\n"
            "    when reading \n"
            "    context is .... \n"
            "        \n");
}

// ---------------------------------------------------------------------------
// Failed reads: wherever the readers take bytes, a read that fails ends the
// run with the stream's name and the reason, and nothing else is written.

TEST(ReadFailureDeathTest, EveryReaderStops) {
  struct Case {
    const char *what;
    std::string text;  // what the stream gives before it fails
    size_t chunk;      // bytes per read
    void (*read)(FILE *);
  };
  // The chunk sizes move the failure to different points. "abc" in one piece is not returned as a
  // token, because its end is only known from the next byte, and that read fails. In "second
  // token" the blank ends abc, so the first call succeeds and the second one stops. For the second
  // report line, five bytes per read give "x 1", the newline and the 2, so the first context line
  // is complete and the failure falls inside the second.
  const Case cases[] = {
      {"token at once", "", 1 << 16, [](FILE *fp) { read_token(fp); }},
      {"token cut by the failure", "abc", 1 << 16, [](FILE *fp) { read_token(fp); }},
      {"second token", "abc def", 1 << 16,
       [](FILE *fp) {
         read_token(fp);
         read_token(fp);
       }},
      {"number across reads", std::string(150, '0'), 7, [](FILE *fp) { read_token(fp); }},
      {"string", "\"abc", 2, [](FILE *fp) { read_token(fp); }},
      {"comment", "# note", 3, [](FILE *fp) { read_token(fp); }},
      {"spaces", "    ", 2, [](FILE *fp) { ignore_spaces(fp); }},
      {"at end", "  ", 1, [](FILE *fp) { tok_at_eof(fp); }},
      {"line", "abc", 1, [](FILE *fp) { ignore_line(fp); }},
      {"byte", "", 1, [](FILE *fp) { read_ch(fp); }},
      {"list start", " ", 1,
       [](FILE *fp) {
         int len;
         read_string_list(fp, "{", "}", " ,", &len);
       }},
      {"list delimiter", "{a, b", 1 << 16,
       [](FILE *fp) {
         int len;
         read_string_list(fp, "{", "}", " ,", &len);
       }},
      {"list name", "{a, bbbb", 6,
       [](FILE *fp) {
         int len;
         read_string_list(fp, "{", "}", " ,", &len);
       }},
      // The report is not written when its context cannot be read.
      {"report context", "x 12345", 4,
       [](FILE *fp) {
         read_token(fp);
         read_error = "bad";
         print_read_error(stderr, fp, "reading table");
       }},
      {"report second line", "x 1\n2345", 5,
       [](FILE *fp) {
         read_token(fp);
         read_error = "bad";
         print_read_error(stderr, fp, "reading table");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The reader ends the process, so it runs in a child. The pattern is anchored at both ends and
    // covers all of standard error: a partly written report ahead of the message would fail it, as
    // would a reader that returns and lets "not stopped" be printed.
    EXPECT_EXIT(
        {
          FILE *fp = failing_stream(c.text, c.chunk);
          name_stream(fp, "tb");
          c.read(fp);
          fputs("not stopped\n", stderr);
        },
        testing::ExitedWithCode(1), "^couldn't read tb: Input/output error\n$");
  }
}

TEST(ReadFailureDeathTest, NamesAndReasons) {
  // A directory opens for reading, but reading it fails.
  EXPECT_EXIT(
      {
        FILE *fp = fopen(".", "r");
        name_stream(fp, "sub/dir name");
        read_token(fp);
      },
      testing::ExitedWithCode(1), "^couldn't read sub/dir name: Is a directory\n$");
  // No name_stream call here: standard input has a name of its own in the message. Status 3 keeps
  // a failed freopen apart from the expected 1, and the test's own standard input is untouched
  // because this happens in the child.
  EXPECT_EXIT(
      {
        if (!freopen(".", "r", stdin)) exit(3);
        read_token(stdin);
      },
      testing::ExitedWithCode(1), "^couldn't read standard input: Is a directory\n$");
  // A later name replaces an earlier one; a forgotten name leaves the fallback.
  EXPECT_EXIT(
      {
        FILE *fp = failing_stream("");
        name_stream(fp, "old");
        name_stream(fp, "new");
        read_token(fp);
      },
      testing::ExitedWithCode(1), "^couldn't read new: Input/output error\n$");
  // A null name removes the entry, so the message says "input" and not the old name.
  EXPECT_EXIT(
      {
        FILE *fp = failing_stream("");
        name_stream(fp, "old");
        name_stream(fp, nullptr);
        read_token(fp);
      },
      testing::ExitedWithCode(1), "^couldn't read input: Input/output error\n$");
}

// ---------------------------------------------------------------------------
// Field output

TEST(Fields, MatchFormattedOutput) {
  // A negative width means left-justified, as in printf, and a width smaller than the text does
  // not cut it.
  const int widths[] = {-70, -5, -1, 0, 1, 3, 10, 70};
  // -32768 is left out because print_num_field writes it as a question mark, which Fields.Examples
  // checks, so it could not match printf. Its neighbour -32767 and the positive 32768 print as
  // ordinary numbers.
  const int nums[] = {0, 7, -7, 12345, -123456, -32767, 32768, INT_MAX, INT_MIN};
  const char *strs[] = {"", "a", "abc", "abcdefghijkl"};
  // Room enough: the widest field is 70 characters and the closing NUL.
  char expect[128];
  for (int w : widths) {
    for (int n : nums) {
      SCOPED_TRACE("width " + std::to_string(w) + " num " + std::to_string(n));
      snprintf(expect, sizeof expect, "%*d", w, n);
      Output out;
      print_num_field(out.fp, w, n);
      EXPECT_EQ(out.text(), expect);
    }
    for (const char *s : strs) {
      SCOPED_TRACE("width " + std::to_string(w) + " text '" + s + "'");
      snprintf(expect, sizeof expect, "%*s", w, s);
      Output out;
      print_str_field(out.fp, w, s);
      EXPECT_EQ(out.text(), expect);
    }
  }
}

TEST(Fields, Examples) {
  struct Case {
    // The text is produced while the table is built, before the loop runs, so the trace below
    // names only the comparison.
    std::string got;
    std::string expect;
  };
  auto num = [](int size, int n) {
    Output o;
    print_num_field(o.fp, size, n);
    return o.text();
  };
  auto str = [](int size, const char *s) {
    Output o;
    print_str_field(o.fp, size, s);
    return o.text();
  };
  auto wr = [](int size, const char *s) {
    Output o;
    write_str_field(o.fp, size, s);
    return o.text();
  };
  auto quoted = [](const char *s) {
    Output o;
    write_quoted(o.fp, s);
    return o.text();
  };
  auto indent = [](int n) {
    Output o;
    print_indent(o.fp, n);
    return o.text();
  };
  auto chars = [](int n, int c) {
    Output o;
    print_ch_field(o.fp, n, c);
    return o.text();
  };
  // The width covers the quotes and escapes, not just the text: "a b" takes five characters in
  // quotes and gets five blanks in a field of 10. A text that is not a plain name is quoted, so
  // "42" does not read back as a number and an empty text stays visible. Octal escapes have three
  // digits, so the 5 after byte 1 in \0015 cannot be taken for part of the escape. Counts of zero
  // or less print nothing.
  const Case cases[] = {
      {num(5, -32768), "    ?"},
      {num(-5, -32768), "?    "},
      {num(0, -32768), "?"},
      {num(5, -32767), "-32767"},
      {str(3, "abcdef"), "abcdef"},
      {wr(10, "abc"), "       abc"},
      {wr(-10, "abc"), "abc       "},
      {wr(10, "a b"), "\"a b\"     "},
      {wr(10, "a\tb"), "\"a\\tb\"    "},
      {wr(0, "it's"), "\"it\\'s\""},
      {wr(3, "abcdef"), "abcdef"},
      {wr(3, "a b c"), "\"a b c\""},
      {wr(-20, "a b"), "\"a b\""},
      {wr(4, ""), "\"\"  "},
      {wr(4, "42"), "\"42\""},
      {wr(0, "a\"b\\c\nd\fe"), "\"a\\\"b\\\\c\\nd\\fe\""},
      {wr(0, "\xe9t\xe9"), "\"\\351t\\351\""},
      {wr(9, "a\rb"), "\"a\\015b\" "},
      {wr(0, "\x01" "5\x7f~ "), "\"\\0015\\177~ \""},
      {quoted("abc"), "\"abc\""},
      {quoted("a\tb"), "\"a\\tb\""},
      {indent(4), "    "},
      {indent(100), std::string(100, ' ')},
      {indent(0), ""},
      {indent(-3), ""},
      {indent(INT_MIN), ""},
      {chars(3, '-'), "---"},
      {chars(0, '-'), ""},
      {chars(-2, '-'), ""},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].got, cases[i].expect);
  }
}

TEST(Fields, PlainNames) {
  struct Case {
    const char *text;
    int plain;
  };
  // A plain name starts with a letter or underscore and goes on with letters, digits and
  // underscores, ASCII only. write_str_field leaves just these unquoted, so the answer here
  // decides what is quoted in written files.
  const Case cases[] = {
      {"_x1", 1}, {"class", 1}, {"_", 1},  {"Abc_9", 1},  {"1x", 0},    {"a-b", 0},
      {"a b", 0}, {"", 0},      {"42", 0}, {"\xe9t", 0}, {"t\xe9", 0}, {"a.b", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_var_name(c.text), c.plain);
  }
}

// Whatever write_str_field writes reads back as one token with the same text.
TEST(Fields, WrittenTextsReadBack) {
  std::vector<std::string> texts = {"abc", "_x1", "", "42", "-1", "a b", "it's",
                                    "#not a comment", "\"", "\\", "x\\8", "\x01" "5",
                                    "\x07" "77", "{}"};
  std::string all;
  for (int c = 1; c < 256; c++) all += (char)c;
  // The 255 byte values are split into pieces of 90, 90 and 75, below the hundred characters a
  // token keeps; a longer piece would come back cut. NUL is missing because the text is passed as
  // a C string.
  for (size_t i = 0; i < all.size(); i += 90) texts.push_back(all.substr(i, 90));
  for (const std::string &t : texts) {
    SCOPED_TRACE(t);
    Output out;
    write_str_field(out.fp, 12, t.c_str());
    // A token after the field shows that the text ended at its own closing quote and did not run
    // on or stop early.
    fputs(" z", out.fp);
    Input in(out.text());
    token kind = read_token(in.fp);
    EXPECT_EQ(kind, is_var_name(t.c_str()) ? TOK_VAR : TOK_STR);
    EXPECT_EQ(std::string(tok_val, tok_len), t);
    EXPECT_EQ(read_token(in.fp), TOK_VAR);
    EXPECT_STREQ(tok_val, "z");
  }
}

// The quoted text messages show is what write_quoted writes, byte for byte,
// and quoted_width its length; a NUL inside shows as its octal escape.
TEST(Fields, QuotedTextIsTheWrittenForm) {
  std::string all;
  for (int c = 1; c < 256; c++) all += (char)c;
  // The loop holds no NUL because write_quoted takes a C string and would stop there. quoted_text
  // gets a std::string with its length, so the NUL case is checked on its own below.
  for (const std::string &t : {std::string(), std::string("a b"), std::string("x\"y\\z\t"), all}) {
    Output out;
    write_quoted(out.fp, t.c_str());
    const std::string written = out.text();
    EXPECT_EQ(quoted_text(t), written);
    EXPECT_EQ(quoted_width(t), (long long)written.size());
  }
  EXPECT_EQ(quoted_text(std::string("a\0b", 3)), "\"a\\000b\"");
  EXPECT_EQ(quoted_text("\xe9\x7f\n"), "\"\\351\\177\\n\"");
}

// ---------------------------------------------------------------------------
// String helpers

TEST(StringHelpers, CompareIgnoringCase) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  // Only ASCII letters fold. "[" and "{", "@" and "`", and the bytes 0xC9 and 0xE9 are each 32
  // apart, just like an upper and lower case letter, so folding by that bit alone would wrongly
  // make them equal.
  const Case cases[] = {
      {"", "", true},          {"Yes", "yES", true},     {"LEARN", "learn", true},
      {"a1_Z", "A1_z", true},  {"abc", "abd", false},    {"abc", "ab", false},
      {"ab", "abc", false},    {"[", "{", false},        {"@", "`", false},
      {"\xc9", "\xe9", false}, {"\xe9", "\xe9", true},   {"", "a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Only equality is checked, so the sign of a nonzero result is not fixed by this test.
    EXPECT_EQ(strcmpl(c.a, c.b) == 0, c.equal);
  }
}

TEST(StringHelpers, Copy) {
  const char *src = "some text";
  char *copy = xstrdup(src);
  EXPECT_NE(copy, src);
  EXPECT_STREQ(copy, src);
  free(copy);
  // An empty text also gives an allocated string that the caller frees, not null.
  copy = xstrdup("");
  EXPECT_STREQ(copy, "");
  free(copy);
}

TEST(StringHelpersDeathTest, OutOfMemory) {
  // out_of_memory does not return: it writes its message to standard error and ends the process
  // with status 1, so it has to run in a child here.
  EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(1), "^out of memory\n$");
}

}  // namespace
