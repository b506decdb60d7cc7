// Drawing and rules: numbers in the CSV's units, the import.json reader, DOT
// escaping, rendering through Graphviz, and Graphviz accepting the DOT of
// every tree the command-line cases, the fixtures and the examples hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "db.h"
#include "entry_run.h"
#include "stream_text.h"
#include "tree_draw.h"

// Handed to posix_spawnp below, so that a started program gets the environment of the test
// process. POSIX leaves the declaration of this variable to the program that uses it.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// SPRIG_SOURCE_DIR has to come from the build as a string; the tests use it to reach the fixtures,
// cases and examples in the source tree.
std::string src(const std::string &rel) { return std::string(SPRIG_SOURCE_DIR) + "/" + rel; }

// The tests rely on the order of the columns: 0 is the string column s and 1 the numeric column x.
// A column added by a test, such as y in the pair test, becomes number 2.
schema *two_columns() {
  schema *sch = mk_new_schema(0);
  add_attribute_to_schema(sch, {"s", ET_str, 8});
  add_attribute_to_schema(sch, {"x", ET_num, 6});
  return sch;
}

// Copies the pointers, not the texts, so the names must outlive the result. They are string
// literals in this file, which is why nothing may write through the pointers despite the
// const_cast.
class_sch *classes(std::vector<const char *> names) {
  class_sch *cl = new class_sch;
  cl->det = {"class", ET_str, 8};
  cl->nos_classes = (int)names.size();
  cl->names = new char *[names.size()];
  for (size_t i = 0; i < names.size(); i++) cl->names[i] = const_cast<char *>(names[i]);
  return cl;
}

// A stored value is an integer and the scale counts its decimal places: the number shown is val /
// 10^scale.
TEST(shown_number, scales) {
  struct num_case {
    int val, scale;
    const char *want;
  };
  // With scale 1, 24 reads 2.4; with scale -2, -3 gains two zeros and reads -300, while 0 stays a
  // single 0. INT_MIN has no positive counterpart in an int, and INT_MAX with scale -1 gives more
  // digits than an int can hold, so both catch arithmetic done in int. Scales as far out as 40 and
  // -31 switch to an exponent instead of a long row of zeros.
  const num_case cases[] = {
      {24, 1, "2.4"},        {-5, 1, "-0.5"},        {5, 2, "0.05"},
      {0, 2, "0.00"},        {-3, -2, "-300"},       {0, -2, "0"},
      {7, 0, "7"},           {-7, 0, "-7"},          {100, 2, "1.00"},
      {INT_MIN, 3, "-2147483.648"}, {INT_MAX, -1, "21474836470"},
      {1234, 9, "0.000001234"},     {24, 40, "24e-40"}, {3, -31, "3e31"},
  };
  schema *sch = two_columns();
  class_sch *cl = classes({"yes"});
  for (const num_case &c : cases) {
    display_names dn;
    plain_display_names(&dn, sch, cl);
    // Column 1 is the numeric one; the scale is set after plain_display_names has filled in the
    // names.
    dn.scale[1] = c.scale;
    EXPECT_EQ(shown_number(&dn, 1, c.val), c.want) << c.val << " scale " << c.scale;
  }
}

// A pair test compares stored values: in the CSV's units the second column
// carries the factor between the scales.
TEST(shown_condition, pairs_of_columns_with_other_scales) {
  schema *sch = two_columns();
  add_attribute_to_schema(sch, {"y", ET_num, 6});
  class_sch *cl = classes({"yes"});
  decision dec;
  dec.class_ = N_pair;
  dec.op = OP_lt;
  // Column 1 stands on the left of the comparison and column 2, in att2, on the right.
  dec.attr = 1;
  dec.inf.pair.att2 = 2;
  struct pair_case {
    int kx, ky;
    const char *holds, *fails;
  };
  // Stored x is shown x times 10^kx and stored y is shown y times 10^ky, so stored x < y means
  // shown x < y times 10^(ky - kx). Scales 1 and 2 give a factor of 10, scales 3 and 0 give 0.001,
  // and equal scales need no factor. -20 and 20 give 1e40, written with an exponent.
  const pair_case cases[] = {
      {1, 1, "x < y", "x >= y"},
      {1, 2, "x < y x 10", "x >= y x 10"},
      {3, 0, "x < y x 0.001", "x >= y x 0.001"},
      {-20, 20, "x < y x 1e40", "x >= y x 1e40"},
  };
  for (const pair_case &c : cases) {
    display_names dn;
    plain_display_names(&dn, sch, cl);
    dn.scale[1] = c.kx;
    dn.scale[2] = c.ky;
    // The last argument picks the branch: 0 gives the condition under which the test holds, 1 its
    // negation, here >= for <.
    EXPECT_EQ(shown_condition(&dn, dec, 0), c.holds);
    EXPECT_EQ(shown_condition(&dn, dec, 1), c.fails);
  }
}

// Entries are matched to the schema and the classes by "name", and "original" is the text shown
// instead. Entries for names that neither of them has ("gone", "maybe") are passed over without an
// error.
TEST(import_json, names_scales_and_refusals) {
  schema *sch = two_columns();
  class_sch *cl = classes({"yes", "no"});
  display_names dn;
  std::string why;
  ASSERT_TRUE(apply_import_json(&dn,
                                R"j({"columns": [{"name": "x", "original": "x (cm)", "scale": 1},
                                    {"name": "s", "original": "Shape", "scale": 3},
                                    {"name": "gone", "original": "Gone", "scale": 2}],
                                    "classes": [{"name": "no", "original": "No!"},
                                    {"name": "maybe", "original": "?"}]})j",
                                sch, cl, &why))
      << why;
  // The result follows the order of the schema, not that of the JSON text, where x comes before s.
  EXPECT_EQ(dn.attr, (std::vector<std::string>{"Shape", "x (cm)"}));
  EXPECT_EQ(dn.scale, (std::vector<int>{0, 1}));  // a string column keeps no scale
  // The class "yes" has no entry in the JSON text and keeps its own name.
  EXPECT_EQ(dn.cls, (std::vector<std::string>{"yes", "No!"}));

  struct bad_case {
    const char *text, *why;
  };
  // From the outside in: the text itself, the top-level object, a list, an entry of it, then
  // single fields. Each message names the column where one is known, so a change of wording in the
  // reader has to be made here too.
  const bad_case bad[] = {
      {"{", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"columns": {}})", "\"columns\" is not a list"},
      {R"({"columns": [3]})", "an entry of \"columns\" is not an object"},
      {R"({"columns": [{"original": "x"}]})", "an entry of \"columns\" has no \"name\" text"},
      {R"({"columns": [{"name": "x", "original": 5}]})", "\"original\" of x is not a text"},
      {R"({"columns": [{"name": "x", "scale": 1.5}]})", "\"scale\" of x is not a whole number"},
      {R"({"columns": [{"name": "x", "scale": "1"}]})", "\"scale\" of x is not a whole number"},
      {R"({"classes": [{"name": 1}]})", "an entry of \"classes\" has no \"name\" text"},
  };
  // All cases share dn, and only the return value and the message are checked, not what a refused
  // text leaves in dn.
  for (const bad_case &b : bad) {
    std::string w;
    EXPECT_FALSE(apply_import_json(&dn, b.text, sch, cl, &w)) << b.text;
    EXPECT_EQ(w, b.why) << b.text;
  }
}

// A test node over attribute `attr` with two leaves.
tree_node *test_node(decision dec, class_no yes, class_no no) {
  tree_node *tn = new tree_node;
  tn->dec = dec;
  tn->nos_children = 2;
  tn->children = new tree_node *[2];
  for (int i = 0; i < 2; i++) {
    tree_node *leaf = new tree_node;
    leaf->dec.class_ = C_leaf;
    leaf->dec.op = OP_none;
    leaf->dec.attr = 0;
    // Child 0 is the branch where the test holds and child 1 the one where it fails, matching the
    // "yes" and "no" on the edges of the drawing.
    leaf->dec.inf.c_c.choice = i == 0 ? yes : no;
    // Shown as the "100%" under the class name in a leaf's box.
    leaf->dec.inf.c_c.cf = 100;
    leaf->nos_children = 0;
    leaf->children = nullptr;
    tn->children[i] = leaf;
  }
  return tn;
}

TEST(tree_dot, odd_bytes_and_class_colours) {
  schema *sch = two_columns();
  std::vector<const char *> names;
  // Only class 13 has a name of its own, so the label found below can belong to no other class.
  for (int i = 0; i < 14; i++) names.push_back(i == 13 ? "thirteen" : "c");
  class_sch *cl = classes(names);
  decision dec;
  dec.class_ = S_const;
  dec.op = OP_eq;
  dec.attr = 0;
  // A tab, a control byte, a byte outside UTF-8, a well-formed e-acute and a
  // DOT escape that must stay text.
  dec.inf.s_c.val = "tab\there\x01 \xff \xc3\xa9 \\N";
  // The leaves get classes 0 and 13; the second one is drawn as node n2.
  decision_tree dt{sch, cl, test_node(dec, 0, 13)};
  display_names dn;
  plain_display_names(&dn, sch, cl);
  std::string dot = output([&](FILE *fp) { print_tree_dot(fp, &dt, &dn); });
  // The constant is escaped twice, once as a quoted text and once for DOT. The tab becomes \011
  // and then \\011 in the DOT source, which Graphviz draws as \011. The single backslash before N
  // becomes two and then four, so that Graphviz does not take \N for its escape that inserts the
  // node's name. The well-formed e-acute passes through unchanged, while the lone byte 0xff is
  // written as octal 377.
  EXPECT_NE(dot.find("n0 [shape=box, label=\"s = \\\"tab\\\\011here\\\\001 \\\\377 \xc3\xa9 "
                     "\\\\\\\\N\\\"\"];\n"),
            std::string::npos)
      << dot;
  EXPECT_NE(dot.find("n0 -> n2 [label=\"no\"];"), std::string::npos) << dot;
  // Class 13 wraps round the palette of twelve onto colour 1.
  EXPECT_NE(dot.find(std::string("n2 [shape=box, style=\"rounded,filled\", fillcolor=\"") +
                     class_colour(1) + "\", label=\"thirteen\\n100%\"];"),
            std::string::npos)
      << dot;
  // Checked beside the wrap-round below it: a class_colour that gave one colour to every class
  // would pass that check alone.
  EXPECT_STRNE(class_colour(0), class_colour(1));
  EXPECT_STREQ(class_colour(12), class_colour(0));
}

// A long test is wrapped at a blank onto a second line of its box; every
// other byte, the two blanks inside the constant among them, stays.
TEST(tree_dot, long_tests_wrapped_at_blanks) {
  schema *sch = two_columns();
  class_sch *cl = classes({"yes", "no"});
  decision dec;
  dec.class_ = S_const;
  dec.op = OP_eq;
  dec.attr = 0;
  dec.inf.s_c.val = "red  or green";
  decision_tree dt{sch, cl, test_node(dec, 0, 1)};
  display_names dn;
  plain_display_names(&dn, sch, cl);
  // The longer column name makes the test long enough to be wrapped.
  dn.attr[0] = "colour of the car";
  std::string dot = output([&](FILE *fp) { print_tree_dot(fp, &dt, &dn); });
  const std::string head = "n0 [shape=box, label=\"", tail = "\"];\n";
  size_t at = dot.find(head);
  ASSERT_NE(at, std::string::npos) << dot;
  at += head.size();
  // The label ends at the first quote followed by the closing bracket. The escaped quotes inside
  // the label do not match, since other characters follow them.
  std::string label = dot.substr(at, dot.find(tail, at) - at);
  // One blank became DOT's line break; undone, the label is the test.
  size_t br = label.find("\\n");
  ASSERT_NE(br, std::string::npos) << label;
  // Only the first break is turned back into a blank, so a label broken in two places fails the
  // comparison.
  label.replace(br, 2, " ");
  EXPECT_EQ(label, "colour of the car = \\\"red  or green\\\"");
}

// ---------------------------------------------------------------------------
// Graphviz.

// Runs argv, its output thrown away: the exit status, or -1 when it cannot
// start (ENOENT in *err when the program is missing).
int run_program(const std::vector<std::string> &args, int *err = nullptr, bool quiet = false) {
  // The spawn call wants pointers to writable characters, which the const argument cannot give.
  // argv points into these copies, so they must stay unchanged until the program has been started.
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is redirected in the child only. Standard error stays open unless quiet is set,
  // so that Graphviz's complaints show up in the test's output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // Looks the program up in PATH. The error number is the return value; errno is not the place to
  // look for it.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err) *err = rc;
  if (rc != 0) return -1;
  int ws = 0;
  // A program ended by a signal also gives -1, but with 0 in *err, because it did start.
  if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return -1;
  return WEXITSTATUS(ws);
}

// dot -V prints its version on standard error, hence the quiet run. A dot that is missing and one
// that fails both count as not there.
bool have_dot() {
  int err = 0;
  return run_program({"dot", "-V"}, &err, true) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would go on.
#define SKIP_WITHOUT_DOT()                                                              \
  if (!have_dot())                                                                      \
  GTEST_SKIP() << "Graphviz's dot program is not installed (make deps installs graphviz)"

TEST(tree_dot, renders_svg_and_png) {
  SKIP_WITHOUT_DOT();
  std::string dir = scratch_dir();
  // A picture already under the target name, so that the run has to replace a file and not just
  // create one.
  write_text_file(dir + "/bank.png", "old picture\n");
  entry_result r = run_entry(cmd_dot, {"dot", src("examples/bank/bank.schema"),
                                       src("examples/bank/bank.classes"),
                                       src("examples/bank/bank.tree"), "--png", dir + "/bank.png",
                                       "--svg", dir + "/bank.svg"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With pictures asked for, the DOT text does not go to standard output as well.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_text_file(dir + "/bank.svg").find("<svg"), std::string::npos);
  // Only the eight-byte signature that starts every PNG file is compared, as the rest depends on
  // the installed Graphviz.
  EXPECT_EQ(read_text_file(dir + "/bank.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The old picture was replaced, and no temporary file is left.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // A directory iterator gives no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bank.png", "bank.svg"}));
  // A picture that cannot be opened for writing: the opener's message and
  // status 1.
  r = run_entry(cmd_dot, {"dot", src("examples/bank/bank.schema"),
                          src("examples/bank/bank.classes"), src("examples/bank/bank.tree"),
                          "--svg", dir + "/no/such/dir/bank.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("couldn't open " + dir + "/no/such/dir/bank.svg for writing"),
            std::string::npos)
      << r.err;
  fs::remove_all(dir);
}

// A run stopped by a signal while dot draws leaves the old picture and no
// temporary file. The stand-in for dot writes half a picture where it is
// told to (its standard output, or the file of -o) and stops the run.
TEST(tree_dot, signal_while_drawing_leaves_the_old_picture) {
  std::string dir = scratch_dir();
  fs::create_directory(dir + "/bin");
  // The script reads its input to the end first, so that the sender of the DOT text does not meet
  // a closed pipe before the signal arrives. $PPID is the process that started the script, so this
  // works only while the run starts dot directly, with no shell in between.
  write_text_file(dir + "/bin/dot",
                  "#!/bin/sh\n"
                  "out=/dev/stdout\n"
                  "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                  "cat >/dev/null\n"
                  "printf 'half a pic' >\"$out\"\n"
                  "kill -TERM $PPID\n");
  fs::permissions(dir + "/bin/dot", fs::perms::owner_all);
  write_text_file(dir + "/pic.png", "old picture\n");
  const char *path = getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = path ? path : "";
  setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
  entry_result r = run_entry(cmd_dot, {"dot", src("examples/bank/bank.schema"),
                                       src("examples/bank/bank.classes"),
                                       src("examples/bank/bank.tree"), "--png", "pic.png"},
                             dir);
  // Put back before the checks, so that later tests find the real dot again. A PATH that was not
  // set is removed, which is not the same as an empty one.
  if (path)
    setenv("PATH", saved.c_str(), 1);
  else
    unsetenv("PATH");
  EXPECT_EQ(r.status, -1) << r.err;  // ended by the signal
  EXPECT_EQ(read_text_file(dir + "/pic.png"), "old picture\n");
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bin", "pic.png"}));
  fs::remove_all(dir);
}

// One run of a case file, as far as the trees in it matter.
struct case_run {
  // "main" until a prog directive replaces it; it may be a path, of which trees_of_case uses the
  // last part.
  std::string prog;
  std::vector<std::string> args;
  // Name to content the run is expected to write; a learn run's tree is taken from here.
  std::map<std::string, std::string> outfiles;
};

struct case_file {
  std::map<std::string, std::string> files;  // name -> content, over all runs
  std::vector<case_run> runs;
};

// Reads the directives that make files and name arguments (see cli_runner).
case_file read_case(const std::string &path, const std::string &fixtures) {
  case_file cf;
  // The first run exists before any directive is read, so runs.back() is valid from the start.
  // Each "then" appends another, and the directives after it apply to that one.
  cf.runs.push_back({"main", {}, {}});
  std::vector<std::string> lines;
  std::istringstream in(read_text_file(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (size_t i = 0; i < lines.size(); i++) {
    std::string l = lines[i];
    // The first word is the directive; without a blank, find gives npos and the whole line is the
    // key. "file t.tree < a.tree" gives the key "file" and the rest "t.tree < a.tree".
    std::string key = l.substr(0, l.find(' '));
    std::string rest = l.size() > key.size() ? l.substr(key.size() + 1) : "";
    // The block after the directive.
    std::string block;
    size_t j = i + 1;
    while (j < lines.size() && !lines[j].empty() && lines[j][0] == '|') {
      // Drops the bar and the blank after it: "| a b" adds "a b" and a newline, and a bar alone
      // adds an empty line.
      block += lines[j].size() > 2 ? lines[j].substr(2) : "";
      block += '\n';
      j++;
    }
    // This marker after a block takes back the newline added for its last line, for files that end
    // without one.
    if (j < lines.size() && lines[j] == "\\ no newline" && !block.empty()) {
      block.pop_back();
      j++;
    }
    if (key == "prog") {
      cf.runs.back().prog = rest;
    } else if (key == "args") {
      std::istringstream words(rest);
      // "args" is split at blanks, while "arg" below keeps its whole rest as one argument, blanks
      // included.
      for (std::string w; words >> w;) cf.runs.back().args.push_back(w);
    } else if (key == "arg") {
      cf.runs.back().args.push_back(rest);
    } else if (key == "then") {
      cf.runs.push_back({"main", {}, {}});
    } else if (key == "file" || key == "outfile") {
      std::string name = rest, content = block;
      // Content after " < " is read from the fixtures directory and takes the place of the block.
      size_t lt = rest.find(" < ");
      if (lt != std::string::npos) {
        name = rest.substr(0, lt);
        content = read_text_file(fixtures + "/" + rest.substr(lt + 3));
      }
      if (key == "file")
        cf.files[name] = content;
      else
        cf.runs.back().outfiles[name] = content;
    }
    // Skips the block lines just used. For a directive at index 4 with two block lines, j is 7, i
    // becomes 6, and the loop goes on at 7.
    if (j > i + 1) i = j - 1;
  }
  return cf;
}

// The last three strings are keys of the map, so the files can be written out under any directory
// and named relative to it.
struct tree_input {
  std::string where;                         // for messages
  std::map<std::string, std::string> files;  // written into a scratch directory
  std::string schema, classes, tree;         // names among them
};

// The trees of a case: the input tree of class, split, asandor, eval,
// rules and dot runs, and the tree a learn run is expected to write.
void trees_of_case(const std::string &path, const std::string &fixtures,
                   std::vector<tree_input> *out) {
  case_file cf = read_case(path, fixtures);
  for (const case_run &run : cf.runs) {
    std::string prog = fs::path(run.prog).filename().string();
    std::vector<std::string> args = run.args;
    // The main program takes the command as its first argument: "main dot s c t" becomes the
    // command dot with the arguments s, c and t.
    if (prog == "main" || prog == "sprig") {
      if (args.empty()) continue;
      prog = args[0];
      args.erase(args.begin());
    }
    std::vector<std::string> pos;  // without options and their values
    for (size_t i = 0; i < args.size(); i++) {
      const std::string &a = args[i];
      // These options take a value, which has to be skipped too or it would be counted as a
      // positional argument and shift the file names.
      if (a == "--svg" || a == "--png" || a == "-k" || a == "--seed") {
        i++;
      } else if (a.size() > 1 && a[0] == '-') {
        continue;
      } else {
        pos.push_back(a);
      }
    }
    tree_input ti{path, cf.files, "", "", ""};
    if (prog == "class" || prog == "split" || prog == "asandor" || prog == "eval" ||
        prog == "rules" || prog == "dot") {
      // A run whose tree is not one of the case's own files is passed over, since there would be
      // no content to draw.
      if (pos.size() < 3 || !cf.files.count(pos[2])) continue;
      ti.schema = pos[0], ti.classes = pos[1], ti.tree = pos[2];
    } else if (prog == "learn") {
      // One argument comes before the schema here, so the places move up by one: in "learn 1 s c t
      // a.tab" the schema is s, the classes are c and the tree is t.
      if (pos.size() < 4 || !run.outfiles.count(pos[3])) continue;
      ti.schema = pos[1], ti.classes = pos[2], ti.tree = "learned.tree";
      ti.files[ti.tree] = run.outfiles.at(pos[3]);
    } else {
      continue;
    }
    if (!ti.files.count(ti.schema) || !ti.files.count(ti.classes)) continue;
    out->push_back(ti);
  }
}

TEST(tree_dot, graphviz_accepts_every_tree) {
  SKIP_WITHOUT_DOT();
  std::string fixtures = src("tests/cli/fixtures");
  std::vector<tree_input> trees;
  // Also the boundary in the list: the first must_draw trees are these, because the trees of the
  // cases are appended after them. The failure check in the drawing loop depends on that order.
  int must_draw = 0;  // the fixture and example trees, which all read
  std::vector<std::string> learned_dirs;
  for (const auto &e : fs::directory_iterator(fixtures))
    if (e.path().extension() == ".tree") {
      trees.push_back({e.path().string(),
                       {{"bank.schema", read_text_file(fixtures + "/bank.schema")},
                        {"yesno.classes", read_text_file(fixtures + "/yesno.classes")},
                        {"t.tree", read_text_file(e.path().string())}},
                       "bank.schema", "yesno.classes", "t.tree"});
      must_draw++;
    }
  for (const auto &d : fs::directory_iterator(src("examples"))) {
    if (!d.is_directory()) continue;
    std::string schema, cls;
    std::vector<std::string> tree_files;
    for (const auto &e : fs::directory_iterator(d.path())) {
      std::string n = e.path().filename().string();
      // An example may name its schema plainly or by extension; the same goes for the classes
      // file.
      if (n == "schema" || e.path().extension() == ".schema") schema = n;
      if (n == "classes" || e.path().extension() == ".classes") cls = n;
      if (e.path().extension() == ".tree") tree_files.push_back(e.path().string());
    }
    // The trees `make example` learns from the per-class tables.
    for (const char *sub : {"train", "all"}) {
      fs::path tabs = d.path() / sub;
      // An example may have just one of the two directories or neither; learning also needs both
      // the schema and the classes.
      if (schema.empty() || cls.empty() || !fs::is_directory(tabs)) continue;
      std::vector<std::string> tab_files;
      for (const auto &e : fs::directory_iterator(tabs)) tab_files.push_back(e.path().string());
      // The tables go to the learn command in a fixed order, as the order of a directory listing
      // may differ between machines.
      std::sort(tab_files.begin(), tab_files.end());
      learned_dirs.push_back(scratch_dir());
      std::string learned = learned_dirs.back() + "/learned.tree";
      std::string cmd = std::string(SPRIG_MAIN_EXE) + " learn 1 " + (d.path() / schema).string() +
                        " " + (d.path() / cls).string() + " " + learned;
      for (const std::string &t : tab_files) cmd += " " + t;
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
      tree_files.push_back(learned);
    }
    for (const std::string &t : tree_files) {
      // The contents are read here and stored under short names, so the drawing loop does not
      // return to the example's directory.
      trees.push_back({t,
                       {{"s", read_text_file(d.path() / schema)},
                        {"c", read_text_file(d.path() / cls)},
                        {"t.tree", read_text_file(t)}},
                       "s", "c", "t.tree"});
      must_draw++;
    }
  }
  for (const auto &e : fs::directory_iterator(src("tests/cli/cases")))
    if (e.path().extension() == ".case") trees_of_case(e.path().string(), fixtures, &trees);

  int drawn = 0;
  for (size_t k = 0; k < trees.size(); k++) {
    const tree_input &ti = trees[k];
    SCOPED_TRACE(ti.where + ": " + ti.tree);
    std::string dir = scratch_dir();
    for (const auto &[name, text] : ti.files) {
      // A case may name a file inside a subdirectory, which has to exist before the file can be
      // written.
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      write_text_file(dir + "/" + name, text);
    }
    // Run inside the scratch directory, because the three names are relative to it.
    entry_result r = run_entry(cmd_dot, {"dot", ti.schema, ti.classes, ti.tree}, dir);
    if (r.status != 0) {
      // Cases about broken inputs hold trees that do not read; those fail
      // with a read-error report, never otherwise.
      EXPECT_GE((int)k, must_draw) << r.err;
      EXPECT_NE(r.err.find("reading"), std::string::npos) << r.err;
      fs::remove_all(dir);
      continue;
    }
    write_text_file(dir + "/tree.dot", r.out);
    // dot's exit status is the verdict on the syntax, so the picture itself is thrown away. On a
    // failure the DOT text is printed.
    EXPECT_EQ(run_program({"dot", "-Tsvg", "-o", "/dev/null", dir + "/tree.dot"}), 0) << r.out;
    drawn++;
    fs::remove_all(dir);
  }
  for (const std::string &d : learned_dirs) fs::remove_all(d);
  // Drawn trees of the cases count here too; that no fixture or example tree failed is checked by
  // its index in the loop.
  EXPECT_GE(drawn, must_draw);
  printf("Graphviz drew %d of %zu trees (%d from the fixtures and examples)\n", drawn,
         trees.size(), must_draw);
}

TEST(tree_commands, broken_import_json_is_refused) {
  std::string dir = scratch_dir();
  // The commands look for import.json in the schema's directory, so the schema is copied next to
  // the broken file; the classes and the tree can stay where they are.
  write_text_file(dir + "/schema", read_text_file(src("examples/bank/bank.schema")));
  write_text_file(dir + "/import.json", "{\"columns\": 3}");
  // Both commands show names from import.json and must refuse it alike, before anything reaches
  // standard output.
  for (auto entry : {cmd_dot, cmd_rules}) {
    entry_result r = run_entry(entry, {"cmd", dir + "/schema", src("examples/bank/bank.classes"),
                                       src("examples/bank/bank.tree")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(dir + "/import.json beside the schema: \"columns\" is not a list"),
              std::string::npos)
        << r.err;
  }
  fs::remove_all(dir);
}

}  // namespace
