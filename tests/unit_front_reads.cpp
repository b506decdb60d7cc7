// The front door's reads and its refusal of a schema of too many candidates.
//
// A read that fails is reported as the classic readers report it, naming
// the file, whichever input of whichever command it is; /proc/self/mem is a
// regular file whose first read fails with EIO. A schema of more pair
// candidates than any machine holds is refused before the rows are read,
// also under an address-space limit that reading them would overrun, and
// only for the candidate kinds the run asks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "entry_run.h"
#include "file_text.h"
#include "front.h"
#include "main.h"
#include "outputs.h"
#include "start.h"

namespace {

const char FAILING[] = "/proc/self/mem";

std::string src(const std::string &rel) { return std::string(SPRIG_SOURCE_DIR) + "/" + rel; }

int learn_entry(int argc, char **argv) {
  set_progname("learn");
  return front_learn(argc, argv);
}
int class_entry(int argc, char **argv) {
  set_progname("class");
  return front_class(argc, argv);
}
int test_entry(int argc, char **argv) {
  set_progname("test");
  return front_test(argc, argv);
}

TEST(front_reads, a_failing_read_names_the_file) {
  const std::string schema = src("examples/bank/bank.schema"), classes = src("examples/bank/bank.classes"),
                    tree = src("examples/bank/bank.tree"), yes = src("examples/bank/yes.tab"),
                    no = src("examples/bank/no.tab");
  struct {
    int (*entry)(int, char **);
    std::vector<std::string> args;
  } cases[] = {
      {cmd_check, {"check", schema, FAILING}},
      {cmd_check, {"check", FAILING, yes}},
      {cmd_check, {"check", schema, yes, FAILING}},
      {learn_entry, {"learn", "1", FAILING, classes, "-", yes, no}},
      {learn_entry, {"learn", "1", schema, FAILING, "-", yes, no}},
      {learn_entry, {"learn", "1", schema, classes, "-", yes, FAILING}},
      {learn_entry, {"learn", "--depth", "2", "1", schema, classes, "-", FAILING, no}},
      {class_entry, {"class", schema, classes, FAILING, yes}},
      {class_entry, {"class", schema, classes, tree, FAILING}},
      {test_entry, {"test", schema, FAILING, tree}},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    entry_result r = run_entry(c.entry, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("couldn't read ") + FAILING + ": Input/output error\n");
    // Only check prints the tables it has passed.
    if (c.entry != cmd_check) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// What is wrong with a table is said as what it is, not as a count of values.
TEST(front_reads, table_faults_are_named) {
  std::string dir = scratch_dir();
  write_text_file(dir + "/two.schema", "2\nname string 8\nlimit number 5\n");
  write_text_file(dir + "/one.schema", "1\nlimit number 5\n");
  struct {
    const char *schema;
    std::string table, err;
  } cases[] = {
      {"two.schema", std::string("ab 1\nc\0d 2\n", 11), "t.tab:2: a NUL byte\n"},
      {"two.schema", "ab 1\nc\xff" "d 2\n",
       "t.tab:2: the byte 0xFF outside a quoted string (a text of other characters than "
       "letters, digits and _ goes in double quotes)\n"},
      {"two.schema", "ab 1\n\"cd 2\nef 3\n", "t.tab:2: a quoted string begins here and is never closed\n"},
      {"two.schema", "ab 1\ncd 2 \"ef\n", "t.tab:2: a quoted string begins here and is never closed\n"},
      {"one.schema", "1\n2 3\n",
       "t.tab:2: expected 1 value, found 2\n"
       "    (its first line holds a whole row, so every line must hold one; one.schema has 1)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    write_text_file(dir + "/t.tab", c.table);
    entry_result r = run_entry(cmd_check, {"check", c.schema, "t.tab"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  std::filesystem::remove_all(dir);
}

// A schema of `n` number attributes, its classes yes and no, and a table of
// two rows for each class, in `dir`.
void write_wide_problem(const std::string &dir, int n) {
  std::string schema = std::to_string(n) + "\n", rows[2];
  for (int a = 0; a < n; a++) schema += "a" + std::to_string(a) + " number 3\n";
  for (int c = 0; c < 2; c++)
    for (int r = 0; r < 2; r++) {
      for (int a = 0; a < n; a++) rows[c] += std::to_string((a * 7 + r * 3 + c * 50) % 100) + " ";
      rows[c] += "\n";
    }
  write_text_file(dir + "/w.schema", schema);
  write_text_file(dir + "/w.classes", "class string 3 { yes no }\n");
  write_text_file(dir + "/yes.tab", rows[0]);
  write_text_file(dir + "/no.tab", rows[1]);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
int learn_limited(int argc, char **argv) {
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 2000000ULL * 1024;
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  return learn_entry(argc, argv);
}
#endif

TEST(front_reads, too_many_pair_candidates_are_refused_from_the_schema) {
  std::string dir = scratch_dir();
  write_wide_problem(dir, 100000);
  const std::string refusal = "learn: too many candidate tests (14999850000) for this machine's memory\n";
  struct {
    int (*entry)(int, char **);
    std::vector<std::string> args;
  } cases[] = {
      {learn_entry, {"learn", "1", "w.schema", "w.classes", "out.tree", "yes.tab", "no.tab"}},
      {learn_entry, {"learn", "--depth", "2", "1", "w.schema", "w.classes", "out.tree", "yes.tab", "no.tab"}},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // (The sanitizers reserve more address space than the limit leaves.)
      {learn_limited, {"learn", "1", "w.schema", "w.classes", "out.tree", "yes.tab", "no.tab"}},
#endif
  };
  for (const auto &c : cases) {
    entry_result r = run_entry(c.entry, c.args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(read_text_file(dir + "/out.tree", "none"), "none");
  }
  std::filesystem::remove_all(dir);
}

// Thresholds alone fit where the pairs do not.
TEST(front_reads, threshold_tests_alone_are_counted_alone) {
  std::string dir = scratch_dir();
  write_wide_problem(dir, 40000);
  std::vector<std::string> args{"learn", "1", "w.schema", "w.classes", "out.tree", "yes.tab", "no.tab"};
  entry_result refused = run_entry(learn_entry, args, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "learn: too many candidate tests (2399940000) for this machine's memory\n");
  args.insert(args.begin() + 1, {"--tests", "threshold"});
  entry_result r = run_entry(learn_entry, args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Yes rows hold values below 50 in a0, no rows from 50 up.
  EXPECT_EQ(read_text_file(dir + "/out.tree").substr(0, 3), "IF ");
  std::filesystem::remove_all(dir);
}

}  // namespace
