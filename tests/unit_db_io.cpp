// Schema, class-schema and table files, and the printed report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

#include "db.h"
#include "db_io.h"
#include "par_read.h"
#include "gen_io.h"
#include "stream_text.h"
#include "failing_stream.h"

namespace {

// A stream holding exactly `text` (any bytes, also none).
FILE *input(const std::string &text) {
  // The stream is rewound after writing because the same stream is then read from its start. The
  // caller closes it, and closing also removes the temporary file.
  FILE *fp = tmpfile();
  EXPECT_NE(fp, nullptr);
  // The length is passed explicitly, so a NUL byte inside the text reaches the reader like any
  // other byte. Empty text skips the write and leaves a stream that is at its end from the first
  // read.
  if (!text.empty()) fwrite(text.data(), 1, text.size(), fp);
  rewind(fp);
  return fp;
}


// A null read_error becomes "", so the result can be compared or streamed without a check. The
// message stays until something resets it, which is why tests that compare messages set read_error
// to null before they read.
std::string msg() { return read_error ? read_error : ""; }

// "name:type:width" for every attribute, blank-separated.
std::string describe(const schema *sch) {
  // An attribute without a name shows as "-", and a type that is neither number nor string also
  // shows as "-". An attribute {"untouched", ET_none, 0} therefore gives "untouched:-:0".
  std::string s;
  for (int i = 0; i < sch->size; i++) {
    const attribute &a = sch->elems[i];
    if (i) s += ' ';
    s += a.name ? a.name : "-";
    s += a.type == ET_num ? ":n:" : a.type == ET_str ? ":s:" : ":-:";
    s += std::to_string(a.size);
  }
  return s;
}

// Rows as "cell,cell;cell,cell"; NULL_NUM shows as ?N, null_str as ?S.
std::string describe(const table *tb) {
  // The schema's type decides which member of a cell is read, so a row must hold at least
  // sch->size cells laid out as the schema says. A missing string is recognised by its reference
  // and not by its text.
  std::string s;
  for (size_t r = 0; r < tb->tups.size(); r++) {
    if (r) s += ';';
    for (int a = 0; a < tb->sch->size; a++) {
      if (a) s += ',';
      tuple_elem c = tb->tups[r][a];
      if (tb->sch->elems[a].type == ET_num)
        s += c.num == NULL_NUM ? "?N" : std::to_string(c.num);
      else
        s += c.str == null_str ? "?S" : c.str;
    }
  }
  return s;
}

// The schema is allocated on the heap because tables read with it go on pointing to it after this
// helper returns. A failed read is reported as a test failure, but the record is still returned as
// far as it was filled.
schema *make_schema(const std::string &text) {
  schema *sch = new schema;
  FILE *fp = input(text);
  EXPECT_EQ(read_schema(fp, sch), 1) << msg();
  fclose(fp);
  return sch;
}

}  // namespace

// Each case checks the return value, the message, the attributes left in the record and the
// announced count. A fault in a later attribute keeps the complete ones before it: "3 a number 1 b
// string 2" fails at the third name with a and b held and 3 announced. A fault in the count itself
// leaves the record as it was and announces -1.
TEST(ReadSchema, Files) {
  struct Case {
    const char *text;
    int ok;
    const char *error;  // when !ok
    const char *attrs;  // what the record holds afterwards
    int announced;
  } cases[] = {
      {"0", 1, "", "", 0},
      {"4\nname string 8\nbalance number 7\ncontact string 7\nlimit number 5\n", 1, "",
       "name:s:8 balance:n:7 contact:s:7 limit:n:5", 4},
      {"# count\n2 # then\n a # name\n number # type\n 3 # width\n b string -4", 1, "",
       "a:n:3 b:s:-4", 2},
      {"2 a number 1 b string 2 c number 3 junk", 1, "", "a:n:1 b:s:2", 2},
      {"1 a number 1 b", 1, "", "a:n:1", 1},
      {"1 dup number 1", 1, "", "dup:n:1", 1},
      {"3 a number 1 b string 2", 0, "expecting attribute name", "a:n:1 b:s:2", 3},
      {"1 \"a\" number 1", 0, "expecting attribute name", "", 1},
      {"1 5 number 1", 0, "expecting attribute name", "", 1},
      {"1 a Number 1", 0, "expecting attribute type", "", 1},
      {"1 a STRING 1", 0, "expecting attribute type", "", 1},
      {"1 a \"number\" 1", 0, "expecting attribute type", "", 1},
      {"1 a", 0, "expecting attribute type", "", 1},
      {"1 a number wide", 0, "expecting attribute size", "", 1},
      {"1 a number", 0, "expecting attribute size", "", 1},
      {"1 a number 2147483648", 0, "number out of range", "", 1},
      {"1 a number -2147483648", 1, "", "a:n:-2147483648", 1},
      {"2000000000 a number 1", 0, "expecting attribute name", "a:n:1", 2000000000},
      {"", 0, "expecting number of attributes", "untouched", -1},
      {"# only a comment\n", 0, "expecting number of attributes", "untouched", -1},
      {"x", 0, "expecting number of attributes", "untouched", -1},
      {"-1 a number 1", 0, "expecting number of attributes", "untouched", -1},
      {"99999999999", 0, "number out of range", "untouched", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The record starts with one recognisable attribute, so a case can tell "left alone" from
    // "emptied". The text "x" must keep the sentinel, while "1 a" must leave no attributes at all.
    attribute sentinel{"untouched", ET_none, 0};
    schema sch{1, &sentinel};
    // No case expects 12345, so the later comparison fails if read_schema returns without setting
    // the count, on success or on failure.
    int announced = 12345;
    // Without this reset, a message left by an earlier case could pass for the one expected here.
    read_error = nullptr;
    FILE *fp = input(c.text);
    EXPECT_EQ(read_schema(fp, &sch, &announced), c.ok);
    if (!c.ok) {
      EXPECT_EQ(msg(), c.error);
    }
    // "untouched" in the case table stands for the sentinel as describe() prints it. One side of
    // the comparison is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(c.attrs == std::string("untouched") ? "untouched:-:0" : c.attrs, describe(&sch));
    EXPECT_EQ(announced, c.announced);
    fclose(fp);
  }
}

// The announced count alone ends the reading. With a count of 1, the token after the first
// attribute's size must still be in the stream, so the next read_token gives the name b.
TEST(ReadSchema, SurplusIsNotRead) {
  FILE *fp = input("1 a number 1 b string 2");
  schema sch;
  ASSERT_EQ(read_schema(fp, &sch), 1);
  EXPECT_EQ(read_token(fp), TOK_VAR);
  EXPECT_TRUE(tok_is_var("b"));
  fclose(fp);
}

// Commas between class names may be left out, but a comma must be followed by another string, so
// "{yes, no,}" fails. An unquoted 3 is a number and is refused, while "3" in quotes is a name. The
// list's opening brace may follow a line break but not a comment, though comments inside the list
// are accepted.
TEST(ReadClassSchema, Files) {
  struct Case {
    const char *text;
    const char *error;  // null: success
    const char *det;
    std::vector<std::string> names;
  } cases[] = {
      {"class string 5 { yes, no }", nullptr, "class:s:5", {"yes", "no"}},
      {"class string 5 {yes no}", nullptr, "class:s:5", {"yes", "no"}},
      {"class string 5 {yes,no}", nullptr, "class:s:5", {"yes", "no"}},
      {"class string 5\n{\n yes ,\n no\n}", nullptr, "class:s:5", {"yes", "no"}},
      {"# c\nclass # name\n string 5 {yes, # first\n no}", nullptr, "class:s:5", {"yes", "no"}},
      {"k number -3 {\"3\", \"a b\", x}", nullptr, "k:n:-3", {"3", "a b", "x"}},
      {"c string 1 {a, a}", nullptr, "c:s:1", {"a", "a"}},
      {"c string 1 {}", nullptr, "c:s:1", {}},
      {"c string 1 { }", nullptr, "c:s:1", {}},
      {"c string 1 {yes, no,}", "expecting string", nullptr, {}},
      {"c string 1 {yes, 3}", "expecting string", nullptr, {}},
      {"c string 1 {yes", "expecting string", nullptr, {}},
      {"c string 1 # note\n{yes}", "expecting character to start string list", nullptr, {}},
      {"c string 1 yes, no}", "expecting character to start string list", nullptr, {}},
      {"c string 1", "expecting character to start string list", nullptr, {}},
      {"\"c\" string 1 {a}", "expecting attribute name", nullptr, {}},
      {"c text 1 {a}", "expecting attribute type", nullptr, {}},
      {"c string {a}", "expecting attribute size", nullptr, {}},
      {"c string 3000000000 {a}", "number out of range", nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    read_error = nullptr;
    FILE *fp = input(c.text);
    class_sch *cl = read_class_sch(fp);
    fclose(fp);
    if (c.error) {
      EXPECT_EQ(cl, nullptr);
      EXPECT_EQ(msg(), c.error);
      continue;
    }
    ASSERT_NE(cl, nullptr) << msg();
    // The class attribute is wrapped in a schema of one element so that describe() can print it.
    // The wrapper only points into the class schema and owns nothing.
    schema det{1, &cl->det};
    EXPECT_EQ(describe(&det), c.det);
    // This has to stop the test on a mismatch, because the loop below uses nos_classes to index
    // the expected names.
    ASSERT_EQ(cl->nos_classes, int(c.names.size()));
    for (int i = 0; i < cl->nos_classes; i++) EXPECT_EQ(cl->names[i], c.names[i]);
    // The name passed is the test's own copy, so the lookup has to go by text. For "{a, a}" the
    // answer must be 0: of two equal names the first one counts.
    if (!c.names.empty()) {
      EXPECT_EQ(get_class_no(c.names[0].c_str(), cl), 0);
    }
  }
}

// The first column's type decides which message a text without a proper row gives, hence one
// schema starting with a string and one starting with a number. Blank text is an empty table, but
// a comment with no row after it is an error. Rows completed before a fault are kept and the
// unfinished one is dropped: "a 1 b" leaves just "a,1".
TEST(ReadTable, Files) {
  // s: a string column first; n: a number column first.
  schema *s = make_schema("2 name string 6 bal number 5");
  schema *n = make_schema("2 bal number 5 name string 6");
  // Without attributes no value can belong to a row, so blank text alone is accepted and even a
  // comment is refused.
  schema *none = make_schema("0");
  struct Case {
    schema *sch;
    const char *text;
    const char *error;  // null: success
    const char *rows;   // rows held afterwards
  } cases[] = {
      {s, "", nullptr, ""},
      {s, " \n\t\r\n  ", nullptr, ""},
      {s, "jones 1500\nsmith ?\n", nullptr, "jones,1500;smith,?N"},
      {s, "jones\n1500 smith\n ? brown -200", nullptr, "jones,1500;smith,?N;brown,-200"},
      {s, "# only a comment\n", "expecting string", ""},
      {n, "# only a comment\n", "expecting number", ""},
      {s, "a 1 # trailing\n", "expecting string", "a,1"},
      {s, "a 1 # trailing\nb 2\n", nullptr, "a,1;b,2"},
      {s, "a 1 b", "expecting number", "a,1"},
      {n, "1 a 2", "expecting string", "1,a"},
      {s, "a ??", "expecting number", ""},
      {s, "a *", "expecting number", ""},
      {s, "a ?,", "expecting number", ""},
      {s, "a -32768 b -", nullptr, "a,?N;b,0"},
      {s, "a -2147483648 b 2147483647", nullptr, "a,-2147483648;b,2147483647"},
      {s, "a 1 b 2147483648", "number out of range", "a,1"},
      {s, "a \"12\"", "expecting number", ""},
      {s, "12 1", "expecting string", ""},
      {s, "\"12\" 1 \"a b\" 2 \"x\" 3 x 4", nullptr, "12,1;a b,2;x,3;x,4"},
      {s, "? 1 \"?\" 2", nullptr, "?S,1;?S,2"},
      {s, "?? 1", "expecting string", ""},
      {s, "a 1 b", "expecting number", "a,1"},
      {none, "", nullptr, ""},
      {none, "  \n", nullptr, ""},
      {none, "x", "schema has no attributes", ""},
      {none, "# c\n", "schema has no attributes", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    read_error = nullptr;
    FILE *fp = input(c.text);
    table tb;
    EXPECT_EQ(read_table(fp, &tb, c.sch), c.error ? 0 : 1);
    if (c.error) {
      EXPECT_EQ(msg(), c.error);
    }
    // The table must have its schema even when reading failed, since describe() goes through
    // tb.sch to print the rows that were kept.
    EXPECT_EQ(tb.sch, c.sch);
    EXPECT_EQ(size_t(tb.size), tb.tups.size());
    EXPECT_EQ(describe(&tb), c.rows);
    fclose(fp);
  }
}

// A cell's value is that of the 100 characters its number keeps, whether
// the row is taken from the stream's buffer or token by token.
TEST(ReadTable, LongNumberCellsTakeTheKeptValue) {
  schema *sch = make_schema("2 n number 4 s string 3");
  auto z = [](int n) { return std::string((size_t)n, '0'); };
  // The expected values follow from cutting each number after 100 characters. 99 zeros and "12"
  // keep only the 1; 120 zeros and "7" keep zeros alone. A minus sign counts as one character, so
  // "-" is followed by 99 kept zeros. 98 zeros and "42" just fit, and 90 zeros and "2147483647"
  // fill the limit, so the 45 zeros after them are lost.
  const std::string text = z(99) + "12 a\n" + z(120) + "7 b\n-" + z(120) + "12 c\n" + z(98) +
                           "42 d\n" + z(90) + "2147483647" + z(45) + " e\n" + "5 f\n";
  const char *want = "1,a;0,b;0,c;42,d;2147483647,e;5,f";
  for (int buffered = 0; buffered < 2; buffered++) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    FILE *fp = input(text);
    if (!buffered) setvbuf(fp, nullptr, _IONBF, 0);
    table tb;
    EXPECT_EQ(read_table(fp, &tb, sch), 1) << msg();
    EXPECT_EQ(describe(&tb), want);
    fclose(fp);
  }
  // Out of range is judged on the kept text too.
  FILE *fp = input("1 a\n" + z(80) + "2147483648" + z(30) + " b\n");
  table tb;
  read_error = nullptr;
  // The kept text is 80 zeros, the ten digits 2147483648 and ten of the 30 zeros that follow,
  // which is far above the int range. The row before it stays in the table.
  EXPECT_EQ(read_table(fp, &tb, sch), 0);
  EXPECT_EQ(msg(), "number out of range");
  EXPECT_EQ(describe(&tb), "1,a");
  fclose(fp);
}

// A read that fails ends the run, with the stream's name, wherever the
// readers are: no rows, no report.
TEST(ReadFailureDeathTest, FilesStopAtTheFailure) {
  schema *sch = make_schema("2 n number 4 s string 3");
  std::string rows;
  // The rows come to nearly 39,000 bytes, so even with chunks of 4096 many whole rows are read
  // before the failure.
  for (int i = 0; i < 5000; i++) rows += std::to_string(i) + " r" + std::to_string(i % 7) + "\n";
  // On Linux a directory can be opened for reading, and the error comes with the first read. The
  // fault thus appears inside read_schema and not at fopen.
  EXPECT_EXIT(
      {
        FILE *fp = fopen(".", "r");
        name_stream(fp, "sch");
        schema s;
        read_schema(fp, &s);
      },
      testing::ExitedWithCode(1), "^couldn't read sch: Is a directory\n$");
  EXPECT_EXIT(
      {
        FILE *fp = failing_stream("c string 5 {yes, no", 4);
        name_stream(fp, "cl");
        read_class_sch(fp);
      },
      testing::ExitedWithCode(1), "^couldn't read cl: Input/output error\n$");
  // Rows taken from the buffer, then a refill that fails mid-row.
  for (size_t chunk : {size_t(4096), size_t(1000), size_t(3)}) {
    SCOPED_TRACE(chunk);
    // The text ends with "77", a row's number without its string, so taking the failure for a
    // plain end of file would give a parse error instead. Chunks of 3 bytes are shorter than the
    // shortest row, "0 r0" with its line break. If read_table returned, the child would not exit
    // with code 1 and the check would fail.
    EXPECT_EXIT(
        {
          FILE *fp = failing_stream(rows + "77", chunk);
          name_stream(fp, "tb");
          table tb;
          read_table(fp, &tb, sch);
          fputs("not stopped\n", stderr);
        },
        testing::ExitedWithCode(1), "^couldn't read tb: Input/output error\n$");
  }
}

TEST(ReadTable, StringsAreSharedAndIntoTableAppends) {
  schema *s = make_schema("2 name string 6 bal number 5");
  table tb;
  FILE *fp = input("red 1 \"red\" 2");
  ASSERT_EQ(read_table(fp, &tb, s), 1);
  fclose(fp);
  // Both cells are character pointers, so this compares the references themselves: the bare and
  // the quoted spelling must lead to one shared string.
  EXPECT_EQ(tb.tups[0][0].str, tb.tups[1][0].str);
  fp = input("blue 3");
  // No schema is passed here; the new row is read by the one the table got from the earlier
  // read_table, which therefore has to come first.
  ASSERT_EQ(read_into_table(fp, &tb), 1);
  fclose(fp);
  EXPECT_EQ(describe(&tb), "red,1;red,2;blue,3");
  // read_table starts afresh.
  fp = input("green 4");
  ASSERT_EQ(read_table(fp, &tb, s), 1);
  fclose(fp);
  EXPECT_EQ(describe(&tb), "green,4");
}

namespace {

const char *example_schema =
    "4\nname string 8\nbalance number 7\ncontact string 7\nlimit number 5\n";
const char *example_rows =
    "jones   1500  letter  2000\n"
    "smith   ?     phone    500\n"
    "brown   -200  ?       1000\n";

}  // namespace

TEST(PrintTable, WorkedExamples) {
  schema *sch = make_schema(example_schema);
  table tb;
  FILE *fp = input(example_rows);
  ASSERT_EQ(read_table(fp, &tb, sch), 1) << msg();
  fclose(fp);
  // Each column is set to the right in its width and followed by two blanks, the last one
  // included. In the report a missing number and a missing string both show as a bare ?.
  EXPECT_EQ(output([&](FILE *o) { print_db(o, &tb); }),
            "    name  balance  contact  limit  \n"
            "========  =======  =======  =====  \n"
            "   jones     1500   letter   2000  \n"
            "   smith        ?    phone    500  \n"
            "   brown     -200        ?   1000  \n");
  // The table file has no heading, and a missing string is written as "?" in quotes. Quoted values
  // are set to the left: the three characters are filled up to the column's width of 7.
  EXPECT_EQ(output([&](FILE *o) { print_table(o, &tb); }),
            "   jones     1500   letter   2000  \n"
            "   smith        ?    phone    500  \n"
            "   brown     -200  \"?\"       1000  \n");
}

// A width is a minimum, so longname and 12345 are printed in full in a column of 3. A negative
// width sets values to the left, and like width 0 it gives no "=" signs: the widths -4 and 0 leave
// a rule of just the two pairs of blanks. A schema without attributes still prints two empty
// lines.
TEST(PrintTable, WidthsAndEmptyTables) {
  struct Case {
    const char *schema_text;
    const char *rows;
    const char *report;
    const char *file;
  } cases[] = {
      {"1 a number 3", "", "  a  \n===  \n", ""},
      {"2 longname number 3 s string 2", "-32768 x 12345 \"a b\"",
       "longname   s  \n===  ==  \n  ?   x  \n12345  a b  \n",
       "  ?   x  \n12345  \"a b\"  \n"},
      {"2 x number -4 s string 0", "7 hi ? ?",
       "x     s  \n    \n7     hi  \n?     ?  \n",
       "7     hi  \n?     \"?\"  \n"},
      {"1 s string -6", "ab \"a\\tb\"",
       "s       \n  \nab      \na\tb     \n",
       "ab      \n\"a\\tb\"  \n"},
      {"0", "", "\n\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.schema_text);
    schema *sch = make_schema(c.schema_text);
    table tb;
    FILE *fp = input(c.rows);
    ASSERT_EQ(read_table(fp, &tb, sch), 1) << msg();
    fclose(fp);
    EXPECT_EQ(output([&](FILE *o) { print_db(o, &tb); }), c.report);
    EXPECT_EQ(output([&](FILE *o) { print_table(o, &tb); }), c.file);
  }
}

TEST(PrintTable, WidenedColumnWithoutText) {
  schema *sch = make_schema("1 n number 2");
  table tb;
  FILE *fp = input("5");
  ASSERT_EQ(read_table(fp, &tb, sch), 1);
  fclose(fp);
  tuple_elem init;
  // A null pointer differs from null_str: it stands for a cell without text, which the report
  // shows as blanks and the table file as "". A missing string would show as ? instead.
  init.str = nullptr;
  table *wide = add_attrib_to_table(&tb, attribute{"class", ET_str, 5}, init);
  EXPECT_EQ(output([&](FILE *o) { print_db(o, wide); }),
            " n  class  \n==  =====  \n 5         \n");
  EXPECT_EQ(output([&](FILE *o) { print_table(o, wide); }), " 5  \"\"     \n");
}

TEST(PrintTable, RoundTrip) {
  schema *sch = make_schema("3 n number 4 s string 5 m number -3");
  // The texts include ones that would be read differently if written bare: "42" as a number,
  // "#hash" as a comment, "a b" as two values and "" as nothing. The writer has to quote or escape
  // these for the rows to come back unchanged.
  std::vector<const char *> texts = {
      "plain", "a b", "it's", "tab\there", "line\nbreak", "quote\"in", "back\\slash",
      "42", "", "\xe9t\xe9", "\r", "_x1", "?", "#hash", "x-y",
  };
  int nums[] = {0, -1, NULL_NUM, 2147483647, -2147483647 - 1, 12345, -32767};
  table tb;
  // The table gets its schema and an empty set of rows here, before the first add_to_table.
  empty_table(&tb, sch);
  for (size_t i = 0; i < texts.size(); i++) {
    tuple t = mk_tuple(3);
    // The two number columns run through the list three places apart. With 15 texts and 7 numbers,
    // each number appears in both the right-set and the left-set column.
    t[0].num = nums[i % 7];
    t[1].str = intern_text(texts[i]);
    t[2].num = nums[(i + 3) % 7];
    add_to_table(&tb, t);
  }
  add_to_table(&tb, [] {
    tuple t = mk_tuple(3);
    t[0].num = NULL_NUM;
    t[1].str = null_str;
    t[2].num = 7;
    return t;
  }());
  std::string file = output([&](FILE *o) { print_table(o, &tb); });
  table back;
  FILE *fp = input(file);
  ASSERT_EQ(read_table(fp, &back, sch), 1) << msg() << "\n" << file;
  fclose(fp);
  // The loop below indexes the rows read back by the original's size, so a difference in size must
  // stop the test here.
  ASSERT_EQ(back.size, tb.size);
  for (int r = 0; r < tb.size; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(back.tups[r][0].num, tb.tups[r][0].num);
    EXPECT_STREQ(back.tups[r][1].str, tb.tups[r][1].str);
    EXPECT_EQ(back.tups[r][2].num, tb.tups[r][2].num);
  }
  // The missing string comes back as the text "?", here the very same reference.
  EXPECT_EQ(back.tups[tb.size - 1][1].str, null_str);
  EXPECT_EQ(output([&](FILE *o) { print_table(o, &back); }), file);
}

// Rows in the plainest form are taken straight from the stream's buffer;
// everything else goes token by token. Both ways must give the same table,
// the same outcome and message, the same token state and leave the stream at
// the same place. An unbuffered stream never offers the buffer, so it reads
// the reference way.
namespace {

std::string random_value(unsigned &seed, bool num_col) {
  auto rnd = [&seed](unsigned n) {
    // The seed is advanced through the caller's reference, so a run repeats exactly from its
    // starting value. The low bits of such a generator repeat after short periods, so the lowest
    // eight are dropped before the remainder is taken.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  static const char *odd[] = {"??", "?x", "?", "\"q s\"", "# c\n", "*", "-", "--5", "5-3",
                              "42abc", "2147483647", "2147483648", "-2147483648",
                              "-2147483649", "000000000012", "_x1", "a_b9", "\"?\"", "x\"y\"",
                              "123456789012345678901234567890"};
  // One value in ten comes from the odd list and one in ten is a plain ?. The others have the form
  // that suits the column, so many rows stay plain enough for the buffered way.
  unsigned pick = rnd(10);
  if (pick == 0) return odd[rnd(sizeof odd / sizeof *odd)];
  if (pick == 1) return "?";
  std::string v;
  if (num_col) {
    if (rnd(4) == 0) v += '-';
    // Now and then a number about as long as the token limit or longer,
    // most of it leading zeros.
    if (pick == 2 && rnd(2) == 0) v += std::string(85 + rnd(70), '0');
    // Two times in three there are 1 to 6 digits, otherwise 1 to 12. More than ten digits can
    // exceed the int range and so reach the out-of-range error as well.
    unsigned digits = 1 + rnd(rnd(3) == 0 ? 12 : 6);
    for (unsigned i = 0; i < digits; i++) v += char('0' + rnd(10));
  } else {
    static const char first[] = "abcxyzABXYZ_";
    static const char rest[] = "abcxyzABXYZ_0189";
    unsigned len = 1 + rnd(rnd(3) == 0 ? 14 : 7);
    // A name must not begin with a digit, hence the separate list for the first character. The -1
    // keeps the terminating NUL of each list from being drawn.
    v += first[rnd(sizeof first - 1)];
    for (unsigned i = 1; i < len; i++) v += rest[rnd(sizeof rest - 1)];
  }
  return v;
}

std::string random_space(unsigned &seed) {
  seed = seed * 1103515245u + 12345u;
  static const char *spaces[] = {" ", "  ", "      ", "\n", " \n ", "\t", "\r\n", "\v\f", "           "};
  // The 9 is the number of entries above and must change with them. None is empty, so two
  // neighbouring values are always kept apart.
  return spaces[(seed >> 8) % 9];
}

struct read_result {
  int ok;
  std::string cells, message, current, previous, rest;
  int kind, previous_kind, num;
};

read_result read_with(const std::string &text, schema *sch, bool buffered) {
  FILE *fp = input(text);
  if (!buffered) setvbuf(fp, nullptr, _IONBF, 0);
  read_error = nullptr;
  table tb;
  read_result r;
  r.ok = read_table(fp, &tb, sch);
  r.cells = describe(&tb);
  r.message = msg();
  // The current token and last_tok have to be saved before unread_token, after which tok_val is
  // taken as the previous token's text. The rest of the stream is read last, since reading it
  // moves the position being compared.
  r.current = tok_val;
  r.kind = my_tok;
  r.num = tok_num;
  r.previous_kind = last_tok;
  unread_token(fp);
  r.previous = tok_val;
  int c;
  while ((c = getc(fp)) != EOF) r.rest += char(c);
  fclose(fp);
  return r;
}

}  // namespace

TEST(ReadTable, BufferedRowsReadLikeTokens) {
  schema *sch = make_schema("5 n number 6 s string 4 m number 2 t string 9 u number 1");
  unsigned seed = 7;
  for (int round = 0; round < 400; round++) {
    std::string text;
    // The number of values, 0 to 39, is often not a multiple of the five columns, so many texts
    // end inside a row. The first round has seed 7 and thus 7 values: one whole row and two cells
    // of the next.
    int values = (int)(seed % 40);
    for (int i = 0; i < values; i++) {
      text += random_space(seed);
      text += random_value(seed, sch->elems[i % 5].type == ET_num);
    }
    // About a third of the texts end directly after their last value, so the end of the stream is
    // also met with no blank to close the token.
    if (seed % 3) text += random_space(seed);
    SCOPED_TRACE(text);
    // Start from the same token state both times.
    FILE *reset = input("start");
    read_token(reset);
    fclose(reset);
    read_result slow = read_with(text, sch, false);
    reset = input("start");
    read_token(reset);
    fclose(reset);
    read_result fast = read_with(text, sch, true);
    EXPECT_EQ(fast.ok, slow.ok);
    EXPECT_EQ(fast.cells, slow.cells);
    EXPECT_EQ(fast.message, slow.message);
    EXPECT_EQ(fast.current, slow.current);
    EXPECT_EQ(fast.kind, slow.kind);
    EXPECT_EQ(fast.num, slow.num);
    EXPECT_EQ(fast.previous, slow.previous);
    EXPECT_EQ(fast.previous_kind, slow.previous_kind);
    EXPECT_EQ(fast.rest, slow.rest);
  }
}

// A table read with room for one more cell widens in place to the same
// report as a widened copy.
TEST(ReadTable, SpareCellWidensInPlace) {
  schema *sch = make_schema("2 a number 3 b string 4");
  FILE *fp = input("1 x\n? y\n-5 \"a b\"\n");
  table tb;
  // The last argument asks for one spare cell in each row. widen_table puts the new attribute's
  // value there, so the rows need that room from the time they are read.
  ASSERT_EQ(read_table_spare(fp, &tb, sch, 1), 1);
  fclose(fp);
  attribute extra{"class", ET_str, 5};
  tuple_elem init;
  init.str = "none";
  table *copied = add_attrib_to_table(&tb, extra, init);
  table *widened = widen_table(&tb, extra, init);
  EXPECT_EQ(output([&](FILE *o) { print_db(o, widened); }),
            output([&](FILE *o) { print_db(o, copied); }));
  EXPECT_EQ(widened->tups, tb.tups);  // the same rows, not copies
  // Although both tables share the rows, each has its own schema: the original goes on showing two
  // columns and the widened one shows three.
  EXPECT_EQ(tb.sch->size, 2);
  EXPECT_EQ(widened->sch->size, 3);
}
