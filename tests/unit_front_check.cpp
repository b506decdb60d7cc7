// The front door's table check takes lines of plain values without its
// scanner; SPRIG_CHECK_SLOW=1 leaves every line to the scanner. On random
// tables (plain lines mixed with everything the scanner settles: comments,
// quoted strings over lines, tabs, numbers outside the threshold window,
// values of the wrong type, ragged lines, rows across lines, long lines and
// words, no final newline) both give the same report of `sprig check`, on
// one thread and on several with chunks of a few bytes, and the same facts
// of the check of stretches of a table. `sprig learn`, whose check rides
// along with the reading, gives the report and the tree of the checks run
// first (as SPRIG_CHECK_SLOW=1 runs them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "config.h"
#include "db.h"
#include "entry_run.h"
#include "front.h"
#include "outputs.h"
#include "par_read.h"
#include "start.h"
#include "threads.h"

namespace {

// How a child runs the check: threads, the chunk size (0: as the file's
// size has it) and whether every line goes to the scanner.
struct run_setup {
  int threads;
  long long chunk;
  bool slow;
};
run_setup setup;  // of the next run_entry

void apply_setup() {
  if (setup.slow)
    setenv("SPRIG_CHECK_SLOW", "1", 1);
  else
    unsetenv("SPRIG_CHECK_SLOW");
  read_run_config();
  set_nos_threads(setup.threads);
  if (setup.chunk > 0) {
    par_config c = par_get_config();
    c.chunk_bytes = setup.chunk;
    c.min_file_bytes = 0;
    par_set_config(c);
  }
}

int check_entry(int argc, char **argv) {
  apply_setup();
  return cmd_check(argc, argv);
}

// The schema and the table of a case, as files in a scratch directory.
struct table_case {
  std::string types;  // 'n' a number attribute, 's' a string one
  std::string text;   // the table file
};

// Values the scanner must settle: anything but a short number, a short word
// or '?' between blanks.
const std::vector<std::string> odd_values = {
    "\"a b\"",  "\"x\ny\"", "\"q\\\"q\"", "\"\\101\"", "\"\\\nz\"", "\"\"", "#c\n", "# c 1 2\n",
    "\t",       "\r",       "-",        "--3",      "12ab",     "a-1",  "?x",   "??",
    "x?",       "!",        "+1",       "1.5",      "\xc3\xa9", "a\xc3\xa9", std::string("\0", 1), std::string("a\0b", 3),
    "40000",    "-40000",   "-32768",   "32767",    "-32767",   "2147483648", "-2147483649",
    "99999999999", "00000001", "12345678", "-1234567", "-0032767", "1234567", "-123456", "0x1",    "_9",   "9_",   "a_",
    "\\",       "$x",       "-0",       "-00032766", "?\"s\"", "a\"s\"", "1#c\n",
};

// A fitting value of an attribute, mostly short, sometimes at the edges of
// what a plain line takes.
std::string fitting_value(std::mt19937 &rng, char type) {
  std::uniform_int_distribution<int> pick(0, 19);
  int k = pick(rng);
  if (k == 0) return "?";
  if (type == 'n') {
    static const char *const edges[] = {"32766", "-32766", "0", "-0",  "000007", "-00001",
                                        "9",     "-9",     "1",  "100", "32765",  "-1"};
    if (k <= 3) return edges[std::uniform_int_distribution<int>(0, 11)(rng)];
    return std::to_string(std::uniform_int_distribution<int>(-32766, 32766)(rng));
  }
  static const char *const letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  static const char *const chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  int len = k <= 2 ? std::uniform_int_distribution<int>(55, 110)(rng)
                   : std::uniform_int_distribution<int>(1, 9)(rng);
  std::string w(1, letters[std::uniform_int_distribution<int>(0, 52)(rng)]);
  while ((int)w.size() < len) w += chars[std::uniform_int_distribution<int>(0, 62)(rng)];
  return w;
}

std::string blanks(std::mt19937 &rng, int at_least) {
  std::uniform_int_distribution<int> pick(0, 9);
  int k = pick(rng);
  int len = k < 6 ? at_least + k / 3 : k < 9 ? at_least + std::uniform_int_distribution<int>(2, 9)(rng)
                                             : at_least + std::uniform_int_distribution<int>(10, 70)(rng);
  return std::string((size_t)len, ' ');
}

// A random table for a random schema of 1 to 12 attributes: mostly rows of
// plain values, one a line or across lines.
table_case random_case(unsigned seed) {
  std::mt19937 rng(seed);
  table_case c;
  int n = std::uniform_int_distribution<int>(1, 12)(rng);
  for (int i = 0; i < n; i++) c.types += std::uniform_int_distribution<int>(0, 1)(rng) ? 'n' : 's';
  const int lines = std::uniform_int_distribution<int>(0, 14)(rng);
  // How odd this table is: some are all plain, some odd throughout.
  const int odd_rate = std::uniform_int_distribution<int>(0, 3)(rng) * 4;   // per 100 values
  const int wrong_rate = std::uniform_int_distribution<int>(0, 2)(rng) * 2;  // per 100 values
  const int across = std::uniform_int_distribution<int>(0, 3)(rng);          // 0: rows across lines
  const size_t odd_count = odd_values.size();
  long long col = 0;
  for (int l = 0; l < lines; l++) {
    int kind = std::uniform_int_distribution<int>(0, 19)(rng);
    std::string line;
    if (kind == 0) {
      line = "";  // an empty line
    } else if (kind == 1) {
      line = blanks(rng, 1);
    } else {
      // The values of the line: a row, or (rows across lines, ragged lines)
      // some other number of them.
      int count = n;
      if (across == 0 || kind == 2)
        count = std::uniform_int_distribution<int>(1, 2 * n + 1)(rng);
      line = blanks(rng, 0);
      for (int v = 0; v < count; v++) {
        char type = c.types[(size_t)(col % n)];
        std::string val;
        int r = std::uniform_int_distribution<int>(0, 99)(rng);
        if (r < odd_rate)
          val = odd_values[std::uniform_int_distribution<size_t>(0, odd_count - 1)(rng)];
        else if (r < odd_rate + wrong_rate)
          val = fitting_value(rng, type == 'n' ? 's' : 'n');
        else
          val = fitting_value(rng, type);
        if (v > 0) line += blanks(rng, 1);
        line += val;
        col++;
      }
      line += blanks(rng, 0).substr(0, (size_t)std::uniform_int_distribution<int>(0, 3)(rng));
    }
    c.text += line;
    if (l + 1 < lines || std::uniform_int_distribution<int>(0, 3)(rng) != 0) c.text += '\n';
  }
  if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) c.text += "# the end\n";
  return c;
}

std::string schema_text(const std::string &types) {
  std::string s = std::to_string(types.size()) + "\n";
  for (size_t i = 0; i < types.size(); i++)
    s += "a" + std::to_string(i) + (types[i] == 'n' ? " number 6\n" : " string 6\n");
  return s;
}

struct scratch_files {
  std::string dir = scratch_dir();
  std::vector<std::string> names;
  std::string put(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    FILE *fp = fopen(path.c_str(), "wb");
    EXPECT_TRUE(fp != nullptr);
    if (fp) {
      fwrite(text.data(), 1, text.size(), fp);
      fclose(fp);
    }
    names.push_back(path);
    return path;
  }
  ~scratch_files() {
    for (const std::string &p : names) unlink(p.c_str());
    rmdir(dir.c_str());
  }
};

std::string shown(const std::string &text) {
  std::string s;
  for (unsigned char ch : text) {
    if (ch == '\n')
      s += "\\n\n";
    else if (ch == '\t')
      s += "\\t";
    else if (ch == '\r')
      s += "\\r";
    else if (ch < 32 || ch >= 127)
      s += "\\x" + std::to_string((int)ch);
    else
      s += (char)ch;
  }
  return s;
}

// `sprig check` of the case, with the plain lines and without.
void expect_same_check(const table_case &c, const std::vector<run_setup> &setups,
                       const std::string &what) {
  scratch_files files;
  std::string schema = files.put("s.schema", schema_text(c.types));
  std::string table = files.put("t.tab", c.text);
  for (const run_setup &su : setups) {
    setup = su;
    setup.slow = true;
    entry_result slow = run_entry(check_entry, {"check", schema, table});
    setup.slow = false;
    entry_result fast = run_entry(check_entry, {"check", schema, table});
    std::string where = what + " on " + std::to_string(su.threads) + " threads, chunks of " +
                        std::to_string(su.chunk) + "; attributes " + c.types + ", table:\n" +
                        shown(c.text);
    ASSERT_NE(slow.status, -1) << where;
    ASSERT_EQ(fast.status, slow.status) << where;
    ASSERT_EQ(fast.out, slow.out) << where;
    ASSERT_EQ(fast.err, slow.err) << where;
  }
}

const std::vector<run_setup> small_setups = {{1, 0, false}, {2, 1, false}, {3, 5, false},
                                             {4, 29, false}, {5, 97, false}};

TEST(FrontCheckPlainLines, RandomTablesGiveTheScannersReport) {
  for (unsigned seed = 1; seed <= 400; seed++) {
    SCOPED_TRACE(seed);
    expect_same_check(random_case(seed), small_setups, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// Cases around the plain lines' edges, each a table of its own.
TEST(FrontCheckPlainLines, EdgeCasesGiveTheScannersReport) {
  const std::string word63(63, 'w'), word64(64, 'w'), word100(100, 'w'), word101(101, 'w');
  const table_case cases[] = {
      // A value ends, and one begins, at every place around the 64 bytes of a stretch.
      {"sn", std::string(62, ' ') + "ab 1\n" + std::string(63, ' ') + "ab 1\n" +
                 std::string(61, ' ') + "ab -1\n" + std::string(60, ' ') + "ab 12\n"},
      {"ss", word63 + " " + word64 + "\n" + word64 + " " + word100 + "\n"},
      {"ss", word100 + " x\n" + word101 + " x\n"},
      {"nn", std::string(64, ' ') + "1 2\n" + std::string(63, ' ') + "- 2\n"},
      {"nn", std::string(63, ' ') + "-1 2\n" + std::string(62, ' ') + "? ?\n"},
      // A ragged line after plain lines, and before them.
      {"ns", "1 a\n2 b\n3\n4 d\n"},
      {"ns", "1\n2 b\n3 c\n"},
      // Rows across lines, some plain, some not.
      {"nsn", "1 a\n2 3 b\n4 5 \"c d\"\n6\n"},
      {"nsn", "1 a 2 3 b\n4\n"},
      // The table ends inside a row, or with a comment.
      {"ns", "1 a\n2 b\n3"},
      {"ns", "1 a\n2 b\n# end"},
      {"ns", "1 a\n2 b\n3 c # end\n"},
      // A quoted string over lines that look plain.
      {"ss", "a \"b\nc d\ne f\" g\nh i\n"},
      {"ss", "a b\nc \"d\ne f\n"},
      // Numbers at and past the window, the missing number.
      {"n", "32766\n-32766\n32767\n-32767\n-32768\n0000032766\n00000032767\n"},
      {"n", "1\n2\n99999\n3\n"},
      {"n", "0032766\n-032766\n0032767\n-032767\n00032767\n-0032767\n12345678\n-1234567\n"},
      // A value that does not fit, then plain lines (the check goes on counting).
      {"ns", "1 a\nb 2\n3 c\n4 d\n5 e\n"},
      {"ns", "1 a\n2 b\n3 c\nx y\n4 d\n5 e\n"},
      // Blank lines, spaces only, no final newline.
      {"ns", "\n   \n1 a   \n\n  2 b\n   "},
      {"n", "   \n\n"},
      {"n", ""},
  };
  std::vector<run_setup> setups = small_setups;
  for (long long chunk : {2, 3, 7, 11, 64, 65, 66, 130}) setups.push_back({3, chunk, false});
  int k = 0;
  for (const table_case &c : cases) {
    SCOPED_TRACE(k);
    expect_same_check(c, setups, "edge case " + std::to_string(k++));
    if (HasFatalFailure()) return;
  }
}

// A table of more than 1 MB, checked on one thread (read in blocks of 1 MB)
// and on several in chunks of the size the file has, with odd lines here and
// there among the plain ones.
TEST(FrontCheckPlainLines, LargeTablesGiveTheScannersReport) {
  for (unsigned seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    table_case c{"nsns", ""};
    while (c.text.size() < (1u << 20) + 70000) {
      int r = std::uniform_int_distribution<int>(0, 999)(rng);
      std::string line = std::to_string(std::uniform_int_distribution<int>(-32766, 32766)(rng)) +
                         "   valley " + std::to_string(r) + "  b";
      if (r == 0) line = "1 \"a\nb\" 2 c";
      if (r == 1) line = "1 a 2 b  # note";
      if (r == 2 && seed == 2) line = "40000 a 2 b";
      if (r == 3 && seed == 3 && c.text.size() > 900000) line = "1 a 2";
      c.text += line + "\n";
    }
    expect_same_check(c, {{1, 0, false}, {4, 0, false}}, "large table " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// The check of stretches (for runs over several processes): every stretch
// cut at line breaks gives the same facts with the plain lines and without.
int stretch_entry(int argc, char **argv) {
  apply_setup();
  if (argc < 3) return 2;
  std::string types = argv[1];
  schema sch;
  new_schema(&sch, (int)types.size());
  for (size_t i = 0; i < types.size(); i++)
    set_attribute_in_schema(&sch, (attr_no)i, "a", types[i] == 'n' ? ET_num : ET_str, 6);
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return 2;
  long long size = lseek(fd, 0, SEEK_END);
  std::vector<long long> ends{0};
  for (long long at = 0; at < size;) {
    char ch;
    if (pread(fd, &ch, 1, (off_t)at) != 1) return 2;
    at++;
    if (ch == '\n' && at < size) ends.push_back(at);
  }
  ends.push_back(size);
  // Every stretch from one line break to a later one, up to three lines long.
  for (size_t i = 0; i + 1 < ends.size(); i++) {
    for (size_t j = i + 1; j < ends.size() && j <= i + 3; j++) {
      stretch_check out;
      check_stretch(fd, ends[i], ends[j], &sch, &out);
      printf("%lld-%lld: values %lld first %lld trouble %d open %d comment %d\n", ends[i], ends[j],
             out.values, out.first_group, out.trouble, out.open_end, out.comment_after);
    }
  }
  close(fd);
  return 0;
}

TEST(FrontCheckPlainLines, StretchesGiveTheScannersFacts) {
  for (unsigned seed = 1001; seed <= 1150; seed++) {
    SCOPED_TRACE(seed);
    table_case c = random_case(seed);
    scratch_files files;
    std::string table = files.put("t.tab", c.text);
    for (run_setup su : {run_setup{1, 1000000, false}, run_setup{3, 4, false}}) {
      setup = su;
      setup.slow = true;
      entry_result slow = run_entry(stretch_entry, {"stretch", c.types, table});
      setup.slow = false;
      entry_result fast = run_entry(stretch_entry, {"stretch", c.types, table});
      ASSERT_EQ(slow.status, 0);
      ASSERT_EQ(fast.status, 0);
      ASSERT_EQ(fast.out, slow.out) << "attributes " << c.types << ", table:\n" << shown(c.text);
    }
  }
}

// learn on two tables, and class and split of the first, the check riding
// along with the reading or (slow) run first: the same status, messages,
// tree, report and split files.
int learn_entry(int argc, char **argv) {
  apply_setup();
  set_progname("learn");
  write_open_reasons = true;
  return front_learn(argc, argv);
}

int split_entry(int argc, char **argv) {
  apply_setup();
  set_progname("split");
  write_open_reasons = true;
  return front_split(argc, argv);
}

int class_entry(int argc, char **argv) {
  apply_setup();
  set_progname("class");
  write_open_reasons = true;
  return front_class(argc, argv);
}

TEST(FrontCheckPlainLines, CommandsCheckAsTheyRead) {
  const std::vector<run_setup> setups = {{1, 3, false}, {2, 1, false}, {3, 29, false}, {7, 5, false}};
  // Lines whose values the reader counts otherwise than by the blanks
  // between them, and whose rows it reads across lines; some make up in
  // one line for what they lose in another.
  const table_case edges[] = {
      {"ss", "a b\n?x b\n?y c\n"},   {"ss", "a b\nx? b\ny? c\n"},  {"ns", "1 a\n12ab\n3 c\n"},
      {"ns", "1 a\n-- 2\n3 c\n"},    {"ns", "1 a\n2 b-3\n4\n"}, {"ns", "1 a\n2 b\n-"},
      {"nn", "1 2\n3 4 5\n6\n"},      {"ns", "1ab 2\nb 4ab\n"},      {"ss", "a b\n\xc3\xa9 c\n"}, {"nn", "1 2\n3\t4\n"},
      {"ss", "a \"b\nc\" d\n?x y\n"}, {"ss", "a b\nc #d\n?x y\n"},
  };
  const unsigned nos_edges = sizeof edges / sizeof edges[0];
  for (unsigned seed = 2001 - nos_edges; seed <= 2080; seed++) {
    SCOPED_TRACE(seed);
    table_case a = seed < 2001 ? edges[2001 - seed - 1] : random_case(seed), b = random_case(seed + 500);
    scratch_files files;
    std::string schema = files.put("s.schema", schema_text(a.types));
    std::string classes = files.put("c.classes", "class string 3 { yes, no }\n");
    std::string yes = files.put("yes.tab", a.text);
    // The second table: of the same schema, good or not.
    std::string no_text = seed % 3 == 0 ? a.text : b.text;
    if (b.types != a.types && seed % 3 != 0) no_text = "";
    std::string no = files.put("no.tab", no_text);
    std::string tree = files.dir + "/t.tree";
    std::string leaf = files.put("leaf.tree", seed % 2 ? "CLASSIFIED no\n" : "CLASSIFIED yes\n");
    std::string out_yes = files.dir + "/y.out", out_no = files.dir + "/n.out";
    files.names.push_back(tree);
    files.names.push_back(out_yes);
    files.names.push_back(out_no);
    for (const run_setup &su : setups) {
      std::string got[2];
      entry_result r[2];
      for (int slow = 0; slow < 2; slow++) {
        unlink(tree.c_str());
        setup = su;
        setup.slow = slow;
        r[slow] = run_entry(learn_entry, {"learn", "1", schema, classes, tree, yes, no});
        got[slow] = read_text_file(tree, "(none)");
      }
      std::string where = "on " + std::to_string(su.threads) + " threads, chunks of " +
                          std::to_string(su.chunk) + "; attributes " + a.types + ", tables:\n" +
                          shown(a.text) + "--\n" + shown(no_text);
      ASSERT_NE(r[1].status, -1) << where;
      ASSERT_EQ(r[0].status, r[1].status) << where;
      ASSERT_EQ(r[0].err, r[1].err) << where;
      ASSERT_EQ(r[0].out, r[1].out) << where;
      ASSERT_EQ(got[0], got[1]) << where;
      std::string parts[2];
      for (int slow = 0; slow < 2; slow++) {
        unlink(out_yes.c_str());
        unlink(out_no.c_str());
        setup = su;
        setup.slow = slow;
        r[slow] = run_entry(split_entry, {"split", schema, classes, leaf, yes, out_yes, out_no});
        parts[slow] = read_text_file(out_yes, "(none)") + "--\n" + read_text_file(out_no, "(none)");
      }
      ASSERT_NE(r[1].status, -1) << "split " << where;
      ASSERT_EQ(r[0].status, r[1].status) << "split " << where;
      ASSERT_EQ(r[0].err, r[1].err) << "split " << where;
      ASSERT_EQ(parts[0], parts[1]) << "split " << where;
      for (int slow = 0; slow < 2; slow++) {
        setup = su;
        setup.slow = slow;
        r[slow] = run_entry(class_entry, {"class", schema, classes, leaf, yes});
      }
      ASSERT_NE(r[1].status, -1) << "class " << where;
      ASSERT_EQ(r[0].status, r[1].status) << "class " << where;
      ASSERT_EQ(r[0].err, r[1].err) << "class " << where;
      ASSERT_EQ(r[0].out, r[1].out) << "class " << where;
    }
  }
}

}  // namespace
