// `sprig import`: CSV inputs of every awkward kind made into project
// directories, the refusals (which leave nothing behind), the seeded
// hold-out, and a round trip through the learner.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "csv_import.h"
#include "db.h"
#include "db_io.h"
#include "par_read.h"
#include "dl.h"
#include "dt_io.h"
#include "learn.h"
#include "run_files.h"
#include "stream_text.h"

namespace {

// What one run of cmd_import inside the test process gave: its return value and the whole of both
// captured streams, so a test can compare messages to the letter.
struct run_result {
  int status;
  std::string out, err;
};

// Each test runs in a fresh directory of its own.
class Import : public ::testing::Test {
 protected:
  // mkdtemp fills in templ in place, so dir_ can be taken from it afterwards. The old working
  // directory is saved before the chdir, since TearDown has to go back to it. From here on the
  // tests use relative names such as "in.csv", and entries() with no argument sees just what the
  // test and the import made.
  void SetUp() override {
    char templ[] = "/tmp/unit_csv_import.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The process must leave the directory before it is removed. Otherwise the next test's SetUp
  // would call getcwd in a directory that no longer exists and fail.
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
  // Working directory from before SetUp. getcwd returns its own buffer on success and null on
  // failure, which is why SetUp compares the result with old_ itself.
  char old_[4096];
};

// Replaces the whole file. Binary mode and text.size() carry CRLF and NUL bytes through unchanged,
// which some cases depend on. A failed ASSERT_NE returns from this helper only; the calling test
// goes on.
void put(const std::string &path, const std::string &text) {
  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
}

std::string get(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "rb");
  // A missing file gives a marker text and not an empty string, so it can't pass for an empty
  // table, and the failure message shows the path.
  if (!fp) return "<missing " + path + ">";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  fclose(fp);
  return s;
}

// The names in the current directory, sorted.
std::set<std::string> entries(const std::string &path = ".") {
  // A set makes the comparison independent of readdir's order. Names beginning with a dot are
  // kept, so a hidden leftover would show up too. A directory that can't be opened gives the empty
  // set, the same as an empty one.
  std::set<std::string> names;
  DIR *d = opendir(path.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  closedir(d);
  return names;
}

// Runs the command in this process. `args` is taken by value because argv needs writable strings,
// and "import" goes in as argv[0] before the pointers are collected, as a later insertion would
// move the strings. The closing null pointer is not counted in argc.
run_result import(std::vector<std::string> args) {
  args.insert(args.begin(), "import");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = cmd_import((int)args.size(), argv.data());
  // Text still in stdout's buffer must reach the captured descriptor before the capture is read
  // and ended.
  fflush(stdout);
  run_result r;
  r.status = status;
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// ---------------------------------------------------------------------------
// Inputs that import, and the files they give.

struct good_case {
  // `what` names the case in failure messages. `files` need not list everything the import writes:
  // only the files named here are compared, each byte for byte.
  const char *what;
  std::string csv;
  std::vector<std::string> args;  // after the file name "in.csv"
  std::vector<std::pair<std::string, std::string>> files;  // under in/
};

// Number columns are scaled by the power of ten that keeps them within 32766. In the decimals
// case, r holds 0.123456 and 0.5: x100000 would make 0.5 into 50000, so x10000 is taken and
// 0.123456 becomes 1235, rounded. In the next case, -7000000 needs x0.001, and 123456 becomes 123.
// A column's width is the longer of its name and its widest written value, quotes and escapes
// included: "one\ntwo" takes 10. Table files are numbered by the first appearance of their class.
std::vector<good_case> good_cases() {
  return {
      {"quoted commas, a line break in a value, CRLF and a byte-order mark",
       "\xEF\xBB\xBFname,note,kind\r\n\"a, b\",\"one\ntwo\",x\r\nc,plain,y\r\n",
       {},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "2\n"
         "name  string   6\n"
         "note  string  10\n"},
        {"classes", "# made by sprig import (see import.json)\nkind  string  4  { x, y }\n"},
        {"0-x.tab", "\"a, b\"  \"one\\ntwo\"  \n"},
        {"1-y.tab", "     c       plain  \n"}}},
      {"empty fields and the missing marks, in number and string columns",
       "n,s,k\n1,,a\n?,NA,a\nNaN,x y,a\n  , b ,a\n",
       {},
       {{"0-a.tab", "1      ?  \n?      ?  \n?  \"x y\"  \n?      b  \n"}}},
      {"decimals scaled up, rounding where the window is too small",
       "d,r,k\n1.5,0.123456,a\n-2.25,0.5,a\n3,,a\n",
       {},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "2\n"
         "d  number  4  # x100\n"
         "r  number  4  # x10000, rounded\n"},
        {"0-a.tab", " 150  1235  \n-225  5000  \n 300     ?  \n"}}},
      {"integers beyond the threshold window scaled down (a negative scale)",
       "big,small,k\n123456,32766,a\n-7000000,-32766,a\n1e3,0,a\n",
       {},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "2\n"
         "big    number  5  # x0.001, rounded\n"
         "small  number  6\n"},
        {"0-a.tab", "  123   32766  \n-7000  -32766  \n    1       0  \n"}}},
      {"names that are not identifiers, and class names made unique",
       "sepal length (cm),2nd,x_y,x-y,(),The Class\n1,2,3,4,5,Iris-setosa\n1,2,3,4,5,1\n"
       "1,2,3,4,5,Iris setosa\n",
       {},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "5\n"
         "sepal_length_cm  number  15  # from \"sepal length (cm)\"\n"
         "_2nd             number   4  # from \"2nd\"\n"
         "x_y              number   3\n"
         "x_y_2            number   5  # from \"x-y\"\n"
         "column_5         number   8  # from \"()\"\n"},
        {"classes",
         "# made by sprig import (see import.json)\n"
         "# Iris_setosa from \"Iris-setosa\"\n"
         "# The_Class_1 from \"1\"\n"
         "# Iris_setosa_2 from \"Iris setosa\"\n"
         "# The_Class from \"The Class\"\n"
         "The_Class  string  13  { Iris_setosa, The_Class_1, Iris_setosa_2 }\n"},
        {"2-Iris_setosa_2.tab",
         "              1     2    3      4         5  \n"}}},
      {"tab-separated found from the header",
       "a\tb;c\tk\n1\tx,y\tp\n",
       {},
       {{"0-p.tab", "1  \"x,y\"  \n"}}},
      {"semicolons found from the header; a comma is then part of a value",
       "a;b;k\n1,5;2;p\n",
       {},
       {{"0-p.tab", "\"1,5\"  2  \n"}}},
      {"--sep overrides the header",
       "a,b;k\n1,2;p\n",
       {"--sep", ";"},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "1\n"
         "a_b  string  5  # from \"a,b\"\n"},
        {"0-p.tab", "\"1,2\"  \n"}}},
      {"--class names a column that is not the last; lines of separators only are skipped",
       "kind,v\n\nyes,1\n,\nno,2\n",
       {"--class", "kind"},
       {{"0-yes.tab", "1  \n"}, {"1-no.tab", "2  \n"}}},
      {"rows without a class are left out",
       "v,k\n1,a\n2,\n3,NA\n",
       {},
       {{"0-a.tab", "1  \n"}}},
      {"whole numbers in every form, and a column's least and greatest in short and long forms",
       "w,m,k\n-0,5,a\n007,-3e1,a\n+5,2.5e0,a\n32766,7,a\n0,100.25,a\n-1,-40,a\n1e1,?,a\n",
       {},
       {{"schema",
         "# made by sprig import (see import.json); a note xK: the values were multiplied by K\n"
         "2\n"
         "w  number  5\n"
         "m  number  5  # x100\n"},
        {"0-a.tab",
         "    0    500  \n    7  -3000  \n    5    250  \n32766    700  \n    0  10025  \n"
         "   -1  -4000  \n   10      ?  \n"}}},
      {"class values of many lengths, sharing their first eight bytes, quoted, one at the very end",
       "v,k\n1,abcdefgh1\n2,abcdefgh2\n3,a\n4,ab\n5,\"a\"\"b\"\n6,abcdefgh\n7,abcdefg\n8,abcdefgh1\n"
       "9,a\n10,ab\n11,\"a\"\"b\"\n12,abcdefgh2\n13,abcdefgh",
       {},
       {{"classes",
         "# made by sprig import (see import.json)\n# a_b from \"a\\\"b\"\n"
         "k  string  9  { abcdefgh1, abcdefgh2, a, ab, a_b, abcdefgh, abcdefg }\n"},
        {"0-abcdefgh1.tab", " 1  \n 8  \n"},
        {"1-abcdefgh2.tab", " 2  \n12  \n"},
        {"2-a.tab", " 3  \n 9  \n"},
        {"3-ab.tab", " 4  \n10  \n"},
        {"4-a_b.tab", " 5  \n11  \n"},
        {"5-abcdefgh.tab", " 6  \n13  \n"},
        {"6-abcdefg.tab", " 7  \n"}}},
      {"a text longer than the token limit is cut to it",
       "t,k\n" + std::string(120, 'w') + ",a\n",
       {},
       {{"0-a.tab", std::string(100, 'w') + "  \n"}}},
  };
}

TEST_F(Import, GoodInputs) {
  for (const good_case &c : good_cases()) {
    SCOPED_TRACE(c.what);
    // All cases share the fixture's one directory. Without this, the second case would find "in"
    // already there and be refused for want of --force.
    ASSERT_EQ(system("rm -rf in in.csv"), 0);
    put("in.csv", c.csv);
    std::vector<std::string> args = {"in.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = import(args);
    // Stops the whole test at the first import that fails, since there would be no files to
    // compare.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &f : c.files) EXPECT_EQ(get("in/" + f.first), f.second) << f.first;
    // An exact listing, so a working directory left beside "in" fails the case as well.
    EXPECT_EQ(entries(), (std::set<std::string>{"in", "in.csv"}));
  }
}

// Looks for pieces of import.json and not the whole file, so other keys may be added freely, but
// the order and indentation inside each piece count. "scale" is a power of ten: 1.5 needs x10,
// hence 1, while a string column has 0. The width 6 of Size_m comes from its name, as 15 and 20
// are shorter. The row with "?" for its size still counts: 3 in total, 2 of them "big one".
TEST_F(Import, JsonRecordsNamesScalesAndCounts) {
  put("m.csv", "Size (m),colour,Kind\n1.5,red,big one\n2,blue,small\n?,red,big one\n");
  ASSERT_EQ(import({"m.csv", "--out", "proj"}).status, 0);
  std::string j = get("proj/import.json");
  for (const char *piece :
       {"\"source\": \"m.csv\"", "\"separator\": \",\"",
        "\"class\": {\n    \"name\": \"Kind\",\n    \"original\": \"Kind\"\n  }",
        "\"name\": \"Size_m\",\n      \"original\": \"Size (m)\",\n      \"type\": \"number\",\n"
        "      \"scale\": 1,\n      \"width\": 6",
        "\"name\": \"colour\",\n      \"original\": \"colour\",\n      \"type\": \"string\",\n"
        "      \"scale\": 0,\n      \"width\": 6",
        "\"name\": \"big_one\",\n      \"original\": \"big one\",\n      \"rows\": 2",
        "\"rows\": {\n    \"total\": 3,\n    \"train\": 3,\n    \"test\": 0"})
    EXPECT_NE(j.find(piece), std::string::npos) << piece << "\nin\n" << j;
}

TEST_F(Import, SummaryNamesColumnsClassesAndNextCommands) {
  put("d.csv", "x,y,c\n0.5,a,p\n1,b,q\n1.5,a,p\n2,b,q\n");
  // Half of each class is held out: p and q have two rows each, so one of each goes to the test
  // side, which gives the 2 and 2 of the summary. No --out is given, so the directory name d comes
  // from d.csv.
  run_result r = import({"d.csv", "--test", "0.5", "--seed", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "d.csv: 4 rows, 2 columns and the class column c (separator \",\")\n"
            "  x  number x10\n"
            "  y  string\n"
            "2 classes: p 2, q 2\n"
            "hold-out (--test 0.5 --seed 7): 2 rows in d/train/, 2 in d/test/ and d/test.tab\n"
            "wrote d/\n"
            "next:\n"
            "  sprig learn 1 d/schema d/classes d/tree d/train/*.tab\n"
            "  sprig class d/schema d/classes d/tree d/test.tab\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Refusals: a clear message, status 1, and no directory at all.

struct bad_case {
  // `err` is the whole expected standard error, not a part of it. Refusals of the command line
  // itself end with the usage line, while refusals of the data do not.
  const char *what;
  std::string csv;
  std::vector<std::string> args;
  std::string err;
};

std::vector<bad_case> bad_cases() {
  std::string many = "v,k\n";
  // `<=` makes one class more than the limit, c0 up to c followed by the limit itself, which is
  // the smallest input that must be refused.
  for (int i = 0; i <= LEARN_WIDE_MAX_CLASSES; i++) many += "1,c" + std::to_string(i) + "\n";
  std::string limit = std::to_string((int)LEARN_WIDE_MAX_CLASSES);
  return {
      {"a short row, named by its line", "a,b,c\n1,2,x\n\n3,4\n", {},
       "in.csv:4: expected 3 values, found 2\n"},
      {"a long row that begins with a value over two lines", "a,b,c\n1,2,x\n\"3\n\",4,y,z\n", {},
       "in.csv:3: expected 3 values, found 4\n"},
      {"an empty file", "", {},
       "in.csv is empty: expected a header line of column names, then the rows\n"},
      {"a byte-order mark and blank lines only", "\xEF\xBB\xBF\r\n  \n", {},
       "in.csv is empty: expected a header line of column names, then the rows\n"},
      {"a header and no rows", "a,b\n", {}, "in.csv has a header line but no rows\n"},
      {"one column only", "a\n1\n", {},
       "in.csv has one column only: a table needs at least one besides the class\n"},
      {"no row with a class", "a,b\n1,\n", {},
       "in.csv: no row has a value in the class column b\n"},
      {"more classes than the learner takes", many, {},
       "in.csv: the class column k has " + std::to_string(LEARN_WIDE_MAX_CLASSES + 1) +
           " classes; sprig learn takes at most " + limit +
           " (name another column with --class)\n"},
      {"a class column that is not there", "a b,c\n1,2\n", {"--class", "z"},
       "in.csv has no column \"z\"; its columns are: \"a b\", \"c\"\n"},
      {"a quoted value that never ends", "a,b\n1,x\n2,\"y\n3,z\n", {},
       "in.csv:3: a quoted value that begins here never ends\n"},
      {"a quote inside an unquoted value", "a,b\n1,x\"y\n", {},
       "in.csv:2: bad quoting: a value holding a double quote must be in double quotes as a "
       "whole, with the quote doubled\n"},
      {"text after a closing quote", "a,b\n1,\"x\"y\n", {},
       "in.csv:2: bad quoting: a value holding a double quote must be in double quotes as a "
       "whole, with the quote doubled\n"},
      {"a NUL byte", std::string("a,b\n1,x\0y\n", 10), {}, "in.csv:2: a NUL byte in a value\n"},
      {"a header of separators only", ",,\n1,2,a\n", {},
       "in.csv:1: the header line holds separators only: it names no column\n"},
      {"a header of separators only after a blank line, ';' found from it", "\n;\n1;a\n", {},
       "in.csv:2: the header line holds separators only: it names no column\n"},
      {"a fraction of 1", "a,b\n1,x\n", {"--test", "1"},
       "--test wants a fraction between 0 and 1, such as 0.3, not 1\nusage: " +
           std::string(import_usage) + "\n"},
      {"a seed without --test", "a,b\n1,x\n", {"--seed", "3"},
       "--seed chooses the rows of --test: give --test FRACTION too\nusage: " +
           std::string(import_usage) + "\n"},
      {"an unknown option", "a,b\n1,x\n", {"--klass", "b"},
       "unknown option --klass\nusage: " + std::string(import_usage) + "\n"},
      {"a separator of two characters", "a,b\n1,x\n", {"--sep", ",;"},
       "--sep wants one character, such as ; or tab, not ,;\nusage: " +
           std::string(import_usage) + "\n"},
  };
}

// Nothing is cleared between the cases: put() overwrites in.csv, and the listing at the end of
// each round shows that the refused import left nothing for the next one to meet.
TEST_F(Import, Refusals) {
  for (const bad_case &c : bad_cases()) {
    SCOPED_TRACE(c.what);
    put("in.csv", c.csv);
    std::vector<std::string> args = {"in.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = import(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(), std::set<std::string>{"in.csv"});
  }
}

TEST_F(Import, MissingFileIsNamedWithTheReason) {
  run_result r = import({"nope.csv"});
  EXPECT_EQ(r.status, 1);
  // The last part is the system's text for ENOENT. No put() comes before this run, so even the
  // empty listing below is exact.
  EXPECT_EQ(r.err, "couldn't open nope.csv for reading: No such file or directory\n");
  EXPECT_TRUE(entries().empty());
}

// One directory is taken through a series of runs, so the order matters: each step relies on what
// the one before left in d.
TEST_F(Import, ExistingDirectoryNeedsForceAndForceReplacesOnlyAnImport) {
  put("d.csv", "v,k\n1,a\n");
  ASSERT_EQ(import({"d.csv"}).status, 0);
  // A file the import did not write, as a learner run would leave it. It must be gone after
  // --force, which shows that the directory is replaced as a whole and not merged.
  put("d/tree", "an old tree\n");
  put("d.csv", "v,k\n2,b\n");

  run_result r = import({"d.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "d already exists; choose another directory with --out, or replace it with "
                   "--force\n");
  // The refused run must not have touched d: it still holds the table of the first data, though
  // d.csv has changed by now.
  EXPECT_EQ(get("d/0-a.tab"), "1  \n");

  r = import({"d.csv", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries("d"), (std::set<std::string>{"classes", "import.json", "schema", "0-b.tab"}));
  EXPECT_EQ(get("d/0-b.tab"), "2  \n");
  EXPECT_EQ(entries(), (std::set<std::string>{"d", "d.csv"}));

  // A directory that no import made is never replaced, nor one holding the data.
  ASSERT_EQ(mkdir("mine", 0777), 0);
  put("mine/notes", "keep\n");
  r = import({"d.csv", "--out", "mine", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mine was not made by sprig import (it has no import.json); not replaced\n");
  EXPECT_EQ(get("mine/notes"), "keep\n");
  // d does have an import.json here, so the refusal below can only come from the input file lying
  // inside the directory that would be replaced.
  put("d/data.csv", "v,k\n3,c\n");
  r = import({"d/data.csv", "--out", "d", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "d holds d/data.csv; not replaced\n");
  EXPECT_EQ(get("d/data.csv"), "v,k\n3,c\n");
  put("plain", "x\n");
  r = import({"d.csv", "--out", "plain", "--force"});
  EXPECT_EQ(r.err, "plain exists and is not a directory; not replaced\n");
  EXPECT_EQ(get("plain"), "x\n");
}

// Without an extension to drop, the default directory would have the name of the input file
// itself, so ".d" is added.
TEST_F(Import, DefaultDirectoryWithoutExtensionGetsSuffix) {
  put("data", "v,k\n1,a\n");
  ASSERT_EQ(import({"data"}).status, 0);
  EXPECT_EQ(get("data.d/0-a.tab"), "1  \n");
}

// ---------------------------------------------------------------------------
// The hold-out.

// The rows of a table file, one per line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  size_t b = 0;
  // Takes only lines that end in a line break; text after the last one is dropped. So the marker
  // get() returns for a missing file, which has no line break, gives no lines at all.
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
    v.push_back(text.substr(b, e - b));
  return v;
}

TEST_F(Import, HoldOutIsStratifiedSeededAndKeepsEveryRowOnce) {
  std::string csv = "id,k\n";
  // Ids divisible by 3 are class b, 10 rows, and the other 20 are class a. With --test 0.3 that
  // makes 3 and 6 test rows, the counts in the table below.
  for (int i = 0; i < 30; i++) csv += std::to_string(i) + "," + (i % 3 ? "a" : "b") + "\n";
  csv += "30,c\n";  // a class of one row keeps it for training
  put("h.csv", csv);
  ASSERT_EQ(import({"h.csv", "--test", "0.3", "--seed", "5"}).status, 0);
  struct side { const char *file; size_t train, test; };
  std::vector<std::string> all_test;
  // Shared by both sides of all three classes. insert().second is false for a row seen before, so
  // a row on both sides or in two classes fails, and the final count of 31 shows that none was
  // lost.
  std::set<std::string> seen;
  // Classes in order of first appearance: b (row 0), a, c.
  for (side s : {side{"0-b.tab", 7, 3}, side{"1-a.tab", 14, 6}, side{"2-c.tab", 1, 0}}) {
    SCOPED_TRACE(s.file);
    std::vector<std::string> tr = lines_of(get(std::string("h/train/") + s.file));
    std::vector<std::string> te = lines_of(get(std::string("h/test/") + s.file));
    EXPECT_EQ(tr.size(), s.train);
    EXPECT_EQ(te.size(), s.test);
    for (const std::string &l : tr) EXPECT_TRUE(seen.insert(l).second) << l;
    for (const std::string &l : te) EXPECT_TRUE(seen.insert(l).second) << l;
  }
  EXPECT_EQ(seen.size(), 31u);
  // test.tab: the test rows in file order, their classes in test.labels.
  std::vector<std::string> rows = lines_of(get("h/test.tab"));
  std::vector<std::string> labels = lines_of(get("h/test.labels"));
  ASSERT_EQ(rows.size(), 9u);
  ASSERT_EQ(labels.size(), 9u);
  for (size_t i = 0; i < rows.size(); i++) {
    // The tables pad numbers on the left, and atoi skips the blanks. The label rule in the next
    // line holds for ids 0 to 29; row 30 is class c and stays in training, so it does not turn up
    // here.
    int id = atoi(rows[i].c_str());
    EXPECT_EQ(labels[i], id % 3 ? "a" : "b");
    if (i) {
      // Strictly rising ids show file order across the classes, not class after class.
      EXPECT_LT(atoi(rows[i - 1].c_str()), id);
    }
  }
  // The same seed gives the same split; another seed another one.
  std::string first = get("h/test.tab");
  // Same arguments as the first run, plus --force because h exists by now. The split must depend
  // on the seed and the data alone.
  ASSERT_EQ(import({"h.csv", "--test", "0.3", "--seed", "5", "--force"}).status, 0);
  EXPECT_EQ(get("h/test.tab"), first);
  ASSERT_EQ(import({"h.csv", "--test", "0.3", "--seed", "6", "--force"}).status, 0);
  EXPECT_NE(get("h/test.tab"), first);
}

// ---------------------------------------------------------------------------
// Stops and failures while the directory is written and swapped.

struct child_result {
  // Just one of the two is set by a finished child: a run ended by a signal keeps status -1, and
  // one that exits keeps signal 0.
  int signal = 0;   // the signal that ended the run, or 0
  int status = -1;  // its exit status otherwise
  std::string err;
};

// Runs the import in a child process with SPRIG_TEST_IMPORT set to `hooks`.
child_result import_in_child(const std::string &hooks, std::vector<std::string> args) {
  // A child process is used because a hook may end the run by a signal, and because the
  // environment setting must not reach the later tests. The child inherits the working directory,
  // so relative names mean the same there.
  char err_name[] = "/tmp/unit_csv_import_errXXXXXX";
  int err_fd = mkstemp(err_name);
  // The open descriptor keeps the file alive without its name, so nothing has to be removed later,
  // even if the child is killed.
  unlink(err_name);
  child_result r;
  if (err_fd < 0) return r;
  args.insert(args.begin(), "import");
  // Anything still buffered would be copied into the child by fork and written a second time when
  // the child flushes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    // Must come before read_run_config, which would otherwise run without the hooks in the
    // environment.
    setenv("SPRIG_TEST_IMPORT", hooks.c_str(), 1);
    read_run_config();
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = cmd_import((int)args.size(), argv.data());
    fflush(stdout);
    // _exit ends the child without the exit handlers and static destructors of the test program it
    // is a copy of.
    _exit(status);
  }
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  }
  // Read after the wait, when the child can write no more. Parent and child share the file offset,
  // which the child's writes have moved; slurp_fd goes back to the start first.
  r.err = slurp_fd(err_fd);
  close(err_fd);
  return r;
}

TEST_F(Import, StopsAndFailuresLeaveTheOldOrTheNewDirectoryAndNothingElse) {
  // "old": d as the first import made it; "new": as the second makes it;
  // "none": no d at all.
  struct stop_case {
    // Value of SPRIG_TEST_IMPORT for the run, with several hooks joined by commas.
    const char *hooks;
    bool old_first;  // d exists before the run (then it is replaced with --force)
    bool hold_out;   // the run makes train/ and test/ too
    int signal;      // the run ends by this signal, or exits with status 0
    const char *left;
  };
  // The stop while writing is the only one that leaves the earlier state, "old" or "none"; a stop
  // at any later point must leave the finished new directory. The stopped runs must still end by
  // SIGTERM and not by an ordinary exit, although nothing may be left lying beside d.
  const stop_case cases[] = {
      {"stop-writing", true, false, SIGTERM, "old"},
      {"stop-writing", false, false, SIGTERM, "none"},
      {"stop-writing", false, true, SIGTERM, "none"},
      {"stop-writing", true, true, SIGTERM, "old"},
      {"stop-swap", true, false, SIGTERM, "new"},
      {"stop-swap", false, true, SIGTERM, "new"},
      {"stop-swapped", true, false, SIGTERM, "new"},
      {"stop-swapped", true, true, SIGTERM, "new"},
      {"no-exchange", true, false, 0, "new"},
      {"no-exchange,stop-swap", true, false, SIGTERM, "new"},
      {"no-exchange,stop-aside", true, false, SIGTERM, "new"},
      {"no-exchange,stop-aside", true, true, SIGTERM, "new"},
      {"no-exchange,stop-swapped", true, false, SIGTERM, "new"},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(std::string(c.hooks) + (c.old_first ? ", replacing" : "") +
                 (c.hold_out ? ", with a hold-out" : ""));
    ASSERT_EQ(system("rm -rf d d.csv"), 0);
    std::vector<std::string> args = {"d.csv"};
    // Added before the first import as well, so an old directory in a hold-out case has train/ and
    // test/ too.
    if (c.hold_out) args.insert(args.end(), {"--test", "0.5"});
    if (c.old_first) {
      put("d.csv", "v,k\n1,a\n");
      ASSERT_EQ(import(args).status, 0);
      // Only now, since the first import met no d and the second one does.
      args.push_back("--force");
    }
    // Class b in place of a, and rows 2 and 3 in place of 1: both the table's name and its rows
    // tell the new directory from the old.
    put("d.csv", "v,k\n2,b\n3,b\n");
    child_result r = import_in_child(c.hooks, args);
    EXPECT_EQ(r.signal, c.signal);
    if (!c.signal) {
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(r.err, "");
    std::string left = c.left;
    if (left == "none") {
      EXPECT_EQ(entries(), std::set<std::string>{"d.csv"});
      continue;
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"d", "d.csv"}));
    std::string table = left == "old" ? "0-a.tab" : "0-b.tab";
    std::set<std::string> top = {"classes", "import.json", "schema"};
    std::string rows;
    // With a hold-out the tables lie in train/ and test/ and none at the top. Each side must hold
    // a file for the class, and the rows of both are joined for the comparison below.
    if (c.hold_out) {
      top.insert({"train", "test", "test.tab", "test.labels"});
      EXPECT_EQ(entries("d/train"), std::set<std::string>{table});
      EXPECT_EQ(entries("d/test"), std::set<std::string>{table});
      rows = get("d/train/" + table) + get("d/test/" + table);
    } else {
      top.insert(table);
      rows = get("d/" + table);
    }
    EXPECT_EQ(entries("d"), top);
    std::vector<std::string> got = lines_of(rows);
    // Which of rows 2 and 3 is held out depends on the draw, so the joined order is not fixed.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"2  ", "3  "};
    if (left == "old") want = {"1  "};
    EXPECT_EQ(got, want);
  }
}

TEST_F(Import, AFailedRemovalOfTheOldDirectoryIsReportedWithTheNewInPlace) {
  for (const char *hooks : {"remove-fails", "no-exchange,remove-fails"}) {
    SCOPED_TRACE(hooks);
    // The pattern needs a hyphen after "d.", so it takes the copy left by the round before but not
    // d.csv.
    ASSERT_EQ(system("rm -rf d d.*-*"), 0);
    put("d.csv", "v,k\n1,a\n");
    ASSERT_EQ(import({"d.csv"}).status, 0);
    put("d.csv", "v,k\n2,b\n");
    child_result r = import_in_child(hooks, {"d.csv", "--force"});
    EXPECT_EQ(r.signal, 0);
    // The run reports failure although the swap is done: the new table is in place, and only the
    // clean-up went wrong.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get("d/0-b.tab"), "2  \n");
    std::set<std::string> names = entries();
    names.erase("d");
    names.erase("d.csv");
    ASSERT_EQ(names.size(), 1u) << "the old copy alone is left beside d";
    std::string left = *names.begin();
    // Only the second hook text has a comma. With no-exchange the old copy is left under a
    // "d.old-" name, otherwise under "d.tmp-". Both prefixes are six characters long.
    EXPECT_EQ(left.substr(0, 6), std::string(strchr(hooks, ',') ? "d.old-" : "d.tmp-"));
    EXPECT_EQ(r.err, "couldn't remove the old d, left in " + left + ": Permission denied\n");
    // The removal must fail before it takes anything away: the old table can still be read in the
    // copy the message names.
    EXPECT_EQ(get(left + "/0-a.tab"), "1  \n");
  }
}

// ---------------------------------------------------------------------------
// Round trip: the learner gives the same tree from the imported tables as
// from hand-made tables of the same values.

struct project {
  schema sch;
  class_sch *cl;
  std::vector<table> tabs;
};

FILE *open_text(const std::string &text) {
  // The stream reads the string's own bytes, so the string must outlive it. The const_cast is
  // sound because mode "r" never writes.
  return fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

// Learns a tree from texts and returns its printed form. The schema is read first because
// read_table needs it. tables[i] must hold the rows of class i in the order of the classes text.
// Every table is also appended to `all`, from which the candidate decisions are drawn, while
// learn_tree gets the separate tables.
std::string learned_tree(const std::string &schema_text, const std::string &classes_text,
                         const std::vector<std::string> &tables) {
  project *p = new project;  // the learner's records live for the whole run
  FILE *fp = open_text(schema_text);
  EXPECT_EQ(read_schema(fp, &p->sch), 1);
  fp = open_text(classes_text);
  p->cl = read_class_sch(fp);
  EXPECT_NE(p->cl, nullptr);
  // EXPECT_NE does not stop the function, and ASSERT_NE can't be used in one that returns a value,
  // so the null case is left here by hand.
  if (!p->cl) return "";
  EXPECT_EQ(p->cl->nos_classes, (int)tables.size());
  table all;
  empty_table(&all, &p->sch);
  p->tabs.resize(tables.size());
  for (size_t i = 0; i < tables.size(); i++) {
    fp = open_text(tables[i]);
    EXPECT_EQ(read_table(fp, &p->tabs[i], &p->sch), 1) << tables[i];
    append_table(&all, &p->tabs[i]);
  }
  std::vector<attr_no> atts;
  for (int a = 0; a < p->sch.size; a++) atts.push_back(a);
  decision_list dl = all_possible_decisions(p->sch.size, atts.data(), &all);
  decision_tree *dt = learn_tree(p->cl, &p->sch, p->tabs.data(), dl);
  return output([&](FILE *out) { print_decision_tree(out, dt); });
}

TEST_F(Import, LearnsTheSameTreeAsHandMadeTables) {
  std::string csv = "x (cm),y,colour,kind\n";
  std::vector<std::string> hand[3];  // low, high-y, other, in order of first appearance
  for (int i = 0; i < 40; i++) {
    // x100 and y10 are the values as the import should store them: x runs from 0.00 to 9.75 and
    // needs x100, y from -5.5 to 4.5 in whole steps and needs x10. y is never 0, so the class rule
    // has no tie.
    int x100 = i * 25, y10 = (i * 7 % 11) * 10 - 55;
    const char *colour = i % 3 ? "red" : "dark blue";
    // Rows 0 to 11 are low. Row 12 has y10 = 15 and is high-y, row 13 has -25 and is other, so the
    // classes first appear in the order of k, which is the order of the import's table files.
    int k = x100 < 300 ? 0 : y10 > 0 ? 1 : 2;
    const char *kind = k == 0 ? "low" : k == 1 ? "high-y" : "other";
    char row[128];
    // The sign of y is written apart, because the whole part alone would lose it: for i = 18, y10
    // is -5 and -5 / 10 is 0, but the text must be "-0.5".
    snprintf(row, sizeof row, "%d.%02d,%s%d.%d,%s,%s\n", x100 / 100, x100 % 100,
             y10 < 0 ? "-" : "", abs(y10) / 10, abs(y10) % 10, colour, kind);
    // Row 7 loses its x: strchr starts at the first comma, so "1.75,-0.5,red,low" becomes
    // "?,-0.5,red,low". Its class still comes from the x it had, and the hand-made row gets the
    // same "?".
    csv += i == 7 ? std::string("?") + strchr(row, ',') : std::string(row);
    // Already scaled, with the colour in quotes because "dark blue" holds a blank.
    hand[k].push_back((i == 7 ? std::string("?") : std::to_string(x100)) + " " +
                      std::to_string(y10) + " \"" + colour + "\"\n");
  }
  put("r.csv", csv);
  ASSERT_EQ(import({"r.csv"}).status, 0);
  std::string got = learned_tree(get("r/schema"), get("r/classes"),
                                 {get("r/0-low.tab"), get("r/1-high_y.tab"), get("r/2-other.tab")});
  std::string hand_tabs[3];
  for (int k = 0; k < 3; k++)
    for (const std::string &l : hand[k]) hand_tabs[k] += l;
  // The printed tree holds attribute and class names, so the names here must be the identifiers
  // the import makes of "x (cm)" and "high-y".
  std::string want = learned_tree("3 x_cm number 4 y number 3 colour string 9",
                                  "kind string 6 { low, high_y, other }",
                                  {hand_tabs[0], hand_tabs[1], hand_tabs[2]});
  EXPECT_EQ(got, want);
  EXPECT_NE(got.find("IF"), std::string::npos) << got;  // a tree, not a lone leaf
}

}  // namespace
