// The command table of `sprig` and the help texts. The man page
// doc/sprig.1 says the same in its own words; a test keeps its list of
// commands in step with the one `sprig help` prints from this table.
#include "commands.h"

#include <cstring>

#include "csv_import.h"
#include "dl.h"
#include "encoding.h"
#include "evaluate.h"
#include "export.h"
#include "front.h"
#include "gen_io.h"
#include "learn.h"
#include "predict.h"
#include "tree_draw.h"

static const char learn_text[] =
    "usage: sprig learn [--depth D] [--min-leaf N] [--tests KINDS] [--prune]\n"
    "                   attempt_nos schema classes tree tab1 ...\n"
    "\n"
    "Learns a decision tree from examples, one table of examples per class, and\n"
    "writes it as a tree file.\n"
    "\n"
    "  attempt_nos  a number kept for old scripts: it must begin with a digit and\n"
    "               changes nothing (write 1)\n"
    "  schema       the schema file to read: the attributes of every table\n"
    "  classes      the class-schema file to read: the class attribute and the\n"
    "               class names, in order\n"
    "  tree         the tree file to write, only once the tree is learned (an\n"
    "               existing file is left alone when anything fails), or - for\n"
    "               standard output\n"
    "  tab1 ...     the table files to read, one per class, in the order of the\n"
    "               class names in classes: tab1 holds the examples of the first\n"
    "               class, tab2 those of the second, and so on\n"
    "\n"
    "Learner options (without them the tree is the classic one):\n"
    "  --depth D      at most D levels of tests, 1 to {DEPTH_LIMIT} (default {DEPTH})\n"
    "  --min-leaf N   a test must leave at least N rows on each side\n"
    "  --tests KINDS  the kinds of test to consider, a comma list of threshold,\n"
    "                 number-equal, string-equal, number-pair, string-pair\n"
    "                 (default: all)\n"
    "  --prune        a test whose two children are leaves of the same class\n"
    "                 becomes one leaf, again up the tree; the leaf's certainty\n"
    "                 is that of the rows of both\n"
    "The classic learner takes at most {CLASSES} classes; sprig learn takes up to {WIDE_CLASSES}.\n"
    "It warns when there are more classes than a tree of the depth has leaves\n"
    "(2 to the power D), naming the depth that has a leaf for each.\n"
    "\n"
    "A table whose first line holds a whole row is read one row per line, and a\n"
    "line with more or fewer values than the schema has attributes stops the run.\n"
    "\n"
    "Example:\n"
    "  sprig learn 1 bank.schema bank.classes bank.tree yes.tab no.tab\n";

static const char class_text[] =
    "usage: sprig class schema classes tree table\n"
    "\n"
    "Classifies every row of a table with a tree and prints the table as a report\n"
    "on standard output, with the class column added last.\n"
    "\n"
    "  schema   the schema file to read: the attributes of the table\n"
    "  classes  the class-schema file to read: the class attribute (its name and\n"
    "           width head the added column) and the class names\n"
    "  tree     the tree file to read, as written by sprig learn\n"
    "  table    the table file to classify\n"
    "\n"
    "Example:\n"
    "  sprig class bank.schema bank.classes bank.tree bank.tab\n";

static const char split_text[] =
    "usage: sprig split schema classes tree table tab1 ...\n"
    "\n"
    "Classifies every row of a table with a tree and writes the rows of each\n"
    "class into a table file of its own, which reads back as a table (for\n"
    "example as an input of sprig learn).\n"
    "\n"
    "  schema    the schema file to read\n"
    "  classes   the class-schema file to read\n"
    "  tree      the tree file to read\n"
    "  table     the table file to classify\n"
    "  tab1 ...  the table files to write, one per class, in the order of the\n"
    "            class names in classes; a class with no rows gets an empty file\n"
    "\n"
    "Example:\n"
    "  sprig split bank.schema bank.classes bank.tree bank.tab yes.out no.out\n";

// The names in a classes file made by sprig import are not always the CSV's own texts:
// choose_names turns `good risk` into `good_risk`, and that is the form this argument wants.
static const char asandor_text[] =
    "usage: sprig asandor schema classes tree class_to_choose\n"
    "\n"
    "Prints on one line the condition under which a tree chooses a class: its\n"
    "tests joined by AND and OR.\n"
    "\n"
    "  schema           the schema file to read\n"
    "  classes          the class-schema file to read\n"
    "  tree             the tree file to read\n"
    "  class_to_choose  the class, one of the names in classes (matched exactly,\n"
    "                   case included)\n"
    "\n"
    "Example:\n"
    "  sprig asandor bank.schema bank.classes bank.tree yes\n";

static const char test_text[] =
    "usage: sprig test schema table tree\n"
    "\n"
    "A demonstration run that prints every step on standard output: the table,\n"
    "the tree, the table with each row's class, the candidate tests, the rows of\n"
    "each class, and a tree learned again from them. Its classes are built in:\n"
    "yes and no.\n"
    "\n"
    "  schema  the schema file to read\n"
    "  table   the table file to read\n"
    "  tree    the tree file to read; its leaves must name yes or no\n"
    "\n"
    "Example:\n"
    "  sprig test bank.schema bank.tab bank.tree\n";

// Some facts here are held separately in csv_import.cpp and have to change with it: the default
// seed is import_args::seed, the names c1, c2 come from read_header, and the default directory
// from default_out, which turns data/iris.csv into iris but a name without a dot, such as iris,
// into iris.d. For --test, choose_test_rows rounds half up and leaves at least one row for
// training: 5 rows at 0.5 hold out 3, while 1 row holds out none. A wrong argument prints the
// shorter import_usage instead of this text.
static const char import_text[] =
    "usage: sprig import data.csv [--class COLUMN] [--out DIR] [--sep C]\n"
    "                    [--test FRACTION [--seed N]] [--force]\n"
    "                    [--decimal MARK] [--thousands MARK] [--no-header]\n"
    "                    [--keep COLUMN]... [--drop COLUMN]...\n"
    "\n"
    "Reads a CSV file (a header line of column names, then one row per record;\n"
    "quoted fields, TSV and ;-separated files too) and writes a directory ready\n"
    "for learning: schema, classes, one table per class named N-CLASS.tab in\n"
    "class order, and import.json with the columns, their scales and original\n"
    "names. Decimal columns are scaled by a power of ten so that they fit the\n"
    "learner's number window. It ends by printing the sprig learn and sprig\n"
    "class lines to run next. Nothing is written when it refuses the file.\n"
    "\n"
    "  data.csv          the CSV file to read\n"
    "  --class COLUMN    the column that holds the class (default: the last)\n"
    "  --out DIR         the directory to write (default: the file's name\n"
    "                    without its extension, in the current directory)\n"
    "  --sep C           the field separator (one character, or tab), when\n"
    "                    guessing it from the header line is not wanted\n"
    "  --test FRACTION   also hold out this fraction of each class: then\n"
    "                    train/N-CLASS.tab and test/N-CLASS.tab, and all test\n"
    "                    rows in test.tab with their classes in test.labels\n"
    "  --seed N          the seed of that hold-out (default 1; the same seed,\n"
    "                    the same rows)\n"
    "  --force           replace an existing output directory that an earlier\n"
    "                    import wrote, when it holds nothing else\n"
    "  --decimal MARK    the decimal mark of the numbers: . (default) or ,\n"
    "  --thousands MARK  the mark between groups of three digits: , . or ' '\n"
    "                    (default: none)\n"
    "  --no-header       the first line is a row: the columns are c1, c2, ...\n"
    "  --keep COLUMN     keep a column that looks like an identifier (a\n"
    "                    different text in every row, or the whole numbers\n"
    "                    from some n on, each once), which is left out\n"
    "  --drop COLUMN     leave a column out\n"
    "\n"
    "Dates written YYYY-MM-DD make a number column of days from 1970-01-01,\n"
    "shown as dates by sprig rules and sprig dot.\n"
    "\n"
    "sprig import --like DIR new.csv [--out NEWDIR] [--sep C] [--force]\n"
    "encodes new.csv exactly as DIR was encoded, reading DIR's import.json: its\n"
    "columns found by header name in any order (others passed over with a note,\n"
    "missing ones refused), the same types, scales, names and class numbering, and\n"
    "DIR's schema and classes. Without the class column all rows go to all.tab in\n"
    "file order; a class DIR does not know is refused. Values rounded to a\n"
    "column's scale, and values beyond DIR's range (stored as {OUTSIDE} or\n"
    "-{OUTSIDE}, past every threshold), are counted in a warning.\n"
    "\n"
    "Example:\n"
    "  sprig import iris.csv --test 0.3\n"
    "  sprig import --like iris more.csv --out more\n";

static const char predict_text[] =
    "usage: sprig predict DIR tree new.csv [-o out.csv] [--skip-bad] [--eval]\n"
    "                     [--sep C]\n"
    "\n"
    "Classifies every row of a CSV file with a tree learned from the import DIR:\n"
    "the rows are encoded in memory as sprig import --like DIR would encode them,\n"
    "and written as CSV with the input's columns as they were, then predicted\n"
    "(the class as the CSV names it) and certainty (the leaf's certainty factor\n"
    "as a fraction), in the input's order.\n"
    "\n"
    "  DIR         a directory written by sprig import (its import.json, schema\n"
    "              and classes)\n"
    "  tree        the tree file to use, learned from DIR's tables\n"
    "  new.csv     the CSV file to classify: DIR's columns by header name\n"
    "  -o out.csv  the file to write, only once every row is classified\n"
    "              (default: standard output)\n"
    "  --skip-bad  leave out the rows that cannot be encoded, counted in a\n"
    "              warning (without it the first one, named with its line,\n"
    "              stops the run before anything is written)\n"
    "  --eval      when new.csv holds the class column, also print the sprig\n"
    "              eval summary to standard error\n"
    "  --sep C     the field separator (default: DIR's)\n"
    "\n"
    "Example:\n"
    "  sprig predict iris iris/tree new.csv -o predicted.csv\n";

// {TOK_MAX} stands here twice; print_with_limits looks at each brace on its own, so both are
// filled. A negative window bound brings its own sign with it.
static const char check_text[] =
    "usage: sprig check schema table ...\n"
    "\n"
    "Checks a schema and tables as sprig learn, class and split do before they\n"
    "run, without classifying: the schema must hold exactly the attributes it\n"
    "announces; a table whose first line holds a whole row must hold one row on\n"
    "every line, and every value must suit its attribute. It also warns about\n"
    "number values outside {WIN_LO}..{WIN_HI} (the learner makes no thresholds\n"
    "there), texts longer than {TOK_MAX} characters (only {TOK_MAX} are kept) and attribute\n"
    "names that repeat. For each table it prints the number of rows.\n"
    "Exit status 0 when there are at most warnings, 1 after an error.\n"
    "\n"
    "  schema     the schema file to read\n"
    "  table ...  the table files to check against it\n"
    "\n"
    "Example:\n"
    "  sprig check bank.schema yes.tab no.tab\n";

static const char eval_text[] =
    "usage: sprig eval [--json] schema classes tree tab1 ...\n"
    "\n"
    "Classifies labelled examples with a tree and prints how well it does: rows,\n"
    "accuracy, Cohen's kappa, precision, recall, F1 and support per class, their\n"
    "macro and weighted averages, and the confusion matrix (rows: the actual\n"
    "class, columns: the predicted one), then the classes that have rows but\n"
    "were never predicted, and those of them that no leaf of the tree names.\n"
    "\n"
    "  schema    the schema file to read\n"
    "  classes   the class-schema file to read\n"
    "  tree      the tree file to read\n"
    "  tab1 ...  the labelled table files, one per class, in the order of the\n"
    "            class names in classes\n"
    "  --json    the same figures as one JSON object, with never_predicted,\n"
    "            without_leaf and importance: each attribute's share of the\n"
    "            information the tree's tests gain over these rows\n"
    "\n"
    "Example:\n"
    "  sprig eval bank.schema bank.classes bank.tree yes.tab no.tab\n";

// {FOLDS} is CV_DEFAULT_FOLDS, which warn_of_small_classes in csv_import.cpp also compares class
// sizes with, so this text and that warning name the same number. The learner options are listed
// by hand: a new one in learn_text has to be added here too.
static const char cv_text[] =
    "usage: sprig cv [-k K] [--seed N] [--json] [learner options] schema classes tab1 ...\n"
    "\n"
    "Stratified K-fold cross-validation: learns a tree on all folds but one and\n"
    "scores it on that one, for every fold, then prints the accuracy of each\n"
    "fold with their mean and standard deviation, and the figures of sprig eval\n"
    "pooled over the folds.\n"
    "\n"
    "  -k K      the number of folds (default {FOLDS})\n"
    "  --seed N  the seed that deals the rows into folds (default {SEED}; the same\n"
    "            seed, the same folds)\n"
    "  --json    the same figures as one JSON object\n"
    "  schema    the schema file to read\n"
    "  classes   the class-schema file to read\n"
    "  tab1 ...  the labelled table files, one per class, in the order of the\n"
    "            class names in classes\n"
    "The learner options are those of sprig learn: --depth, --min-leaf, --tests,\n"
    "--prune.\n"
    "\n"
    "Example:\n"
    "  sprig cv -k 5 bank.schema bank.classes yes.tab no.tab\n";

static const char dot_text[] =
    "usage: sprig dot schema classes tree [tab1 ...] [--svg FILE] [--png FILE]\n"
    "\n"
    "Writes a tree as a Graphviz DOT graph on standard output: a box per test,\n"
    "its edges labelled yes and no (\"yes or missing\" where a missing number\n"
    "goes), leaves with the class and its certainty; long names are wrapped.\n"
    "\n"
    "  schema      the schema file to read\n"
    "  classes     the class-schema file to read\n"
    "  tree        the tree file to read\n"
    "  tab1 ...    optional labelled table files, one per class in the order of\n"
    "              the class names: then each leaf's rows and their classes\n"
    "  --svg FILE  draw the picture into FILE as SVG instead (needs Graphviz)\n"
    "  --png FILE  the same as PNG\n"
    "\n"
    "Example:\n"
    "  sprig dot bank.schema bank.classes bank.tree > bank.dot\n";

// Since a missing number sorts below every value, it passes `Ozone <= 5` and fails the opposite
// `Ozone > 5`, so only the first of the two conditions mentions it. The "yes or missing" edge in
// dot_text rests on the same order.
static const char rules_text[] =
    "usage: sprig rules schema classes tree [tab1 ...]\n"
    "\n"
    "Prints a tree as one rule per leaf, in tree order:\n"
    "IF condition AND condition THEN class (certainty, rows). A missing number\n"
    "sorts below every value: the condition that takes it says so\n"
    "(\"Ozone <= 5 or missing\"), and a test of the missing mark reads\n"
    "\"contact is missing\".\n"
    "\n"
    "  schema    the schema file to read\n"
    "  classes   the class-schema file to read\n"
    "  tree      the tree file to read\n"
    "  tab1 ...  optional labelled table files, one per class in the order of\n"
    "            the class names: then each rule's rows and accuracy, and each\n"
    "            attribute's share of the information the tests gain over the\n"
    "            rows (a test of two attributes gives half to each)\n"
    "\n"
    "Example:\n"
    "  sprig rules bank.schema bank.classes bank.tree\n";

// A literal brace may be added to a text like this one, say in a C or JSON sample:
// print_with_limits leaves it as it is unless it begins a complete mark.
static const char export_text[] =
    "usage: sprig export --json|--sql|--python|--c [--name NAME] [-o FILE]\n"
    "                    DIR|schema classes tree [tab1 ...]\n"
    "\n"
    "Writes a tree in a form that runs without sprig, over the CSV's column names\n"
    "and values: each form stores a row's values exactly as sprig import stores\n"
    "them (scale, rounding half away from zero, values beyond the window, missing\n"
    "values) before it compares, so it gives every row the class sprig gives it.\n"
    "\n"
    "  --json    the tree as a JSON document: each test in the CSV's names and\n"
    "            units with its stored threshold and the branch that takes missing\n"
    "            values; each leaf with its class and certainty (and, with\n"
    "            tables, the rows of each class that reach it)\n"
    "  --sql     one SQL expression (a CASE over the stored values, which a\n"
    "            subquery works out from the row's columns) for SELECT ... FROM t;\n"
    "            NULL takes the missing branch; runs in SQLite\n"
    "  --python  a Python function predict(row) over a dict of the CSV's values\n"
    "  --c       a C function sprig_predict(row) over the fields' texts\n"
    "  --name NAME  the function's name (--python, --c)\n"
    "  -o FILE   write to FILE (replaced only once complete) instead of standard\n"
    "            output\n"
    "  DIR       a directory written by sprig import: DIR/schema and DIR/classes\n"
    "  schema    the schema file to read (with the import.json beside it, if any)\n"
    "  classes   the class-schema file to read\n"
    "  tree      the tree file to read\n"
    "  tab1 ...  optional labelled table files, one per class: then the row\n"
    "            counts of each leaf\n"
    "Numbers are read from their decimal text digit by digit (exactly, however\n"
    "many digits), with the import's --decimal and --thousands marks; pass the\n"
    "CSV's text fields where you can.\n"
    "\n"
    "Example:\n"
    "  sprig export --sql iris iris/tree > iris.sql\n";

// `help` is itself a row of the command table, so `sprig help help` prints this text, and cmd_help
// gives the same for `sprig help --help`.
static const char help_text[] =
    "usage: sprig help [command]\n"
    "\n"
    "Without a command, lists the commands; with one, explains its arguments.\n"
    "sprig COMMAND --help does the same.\n"
    "\n"
    "Example:\n"
    "  sprig help learn\n";

// Also the order of the list.
static const sprig_command commands[] = {
    {"import", cmd_import, "make a project directory (schema, classes, tables) from a CSV file",
     import_text},
    {"check", cmd_check, "check a schema and tables without classifying", check_text},
    {"learn", front_learn, "learn a tree from one table of examples per class", learn_text},
    {"class", front_class, "classify every row of a table and print it with a class column",
     class_text},
    {"split", front_split, "classify every row and write one table file per class", split_text},
    {"asandor", front_asandor, "print the condition under which a tree chooses a class",
     asandor_text},
    {"test", front_test, "demonstration run: every step from reading to learning again",
     test_text},
    {"eval", cmd_eval, "accuracy, kappa, per-class figures and confusion matrix of a tree",
     eval_text},
    {"cv", cmd_cv, "stratified k-fold cross-validation of the learner", cv_text},
    {"predict", cmd_predict, "classify the rows of a new CSV file with a tree, as CSV",
     predict_text},
    {"dot", cmd_dot, "draw a tree: Graphviz DOT, SVG or PNG", dot_text},
    {"rules", cmd_rules, "a tree as one rule per leaf", rules_text},
    {"export", cmd_export, "a tree as JSON, one SQL expression, a Python or a C function",
     export_text},
    {"help", cmd_help, "list the commands, or explain one", help_text},
};

// The limits the help texts name, each where it is set.
namespace {
// `mark` is matched with its braces, byte for byte and case included. `value` is a long long so
// that constants of other integer types all print through the one %lld in print_with_limits.
struct limit_mark {
  const char *mark;
  long long value;
};
}  // namespace
// A row here is what makes a mark work: one used in a text without a row is printed as it stands,
// braces included. The order of the rows has no effect, because the closing brace is part of each
// mark: `{DEPTH}` does not match the start of `{DEPTH_LIMIT}`, which has `_` where the other has
// `}`, so at most one row fits at a given brace.
static const limit_mark limits[] = {
    {"{CLASSES}", LEARN_MAX_CLASSES},
    {"{WIDE_CLASSES}", LEARN_WIDE_MAX_CLASSES},
    {"{DEPTH}", LEARN_MAX_DEPTH},
    {"{DEPTH_LIMIT}", LEARN_DEPTH_LIMIT},
    {"{WIN_LO}", THRESHOLD_WIN_LO},
    {"{WIN_HI}", THRESHOLD_WIN_HI},
    {"{TOK_MAX}", TOK_MAX},
    {"{FOLDS}", CV_DEFAULT_FOLDS},
    {"{SEED}", CV_DEFAULT_SEED},
    {"{OUTSIDE}", STORED_OUTSIDE},
};

// Searches the table from the top with an exact comparison, so `learn` is found, but `Learn` or
// `lea` is not. The pointer leads into the static table: it stays valid for the whole run and must
// not be freed. `name` must not be null, as strcmp reads it.
const sprig_command *find_sprig_command(const char *name) {
  // The loop variable has to be a reference: the address of a copy would dangle once the function
  // returns.
  for (const sprig_command &c : commands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// Follows the table's order, so a new row appears in the list with no change here. Nothing in this
// function goes through print_with_limits, so a mark such as {FOLDS} in the fixed text or in a
// summary would come out unfilled.
void print_command_list(FILE *fp) {
  fputs("usage: sprig COMMAND ARGS\n"
        "\n"
        "Learns small decision trees from tables in plain-text files and applies them.\n"
        "\n"
        "Commands:\n",
        fp);
  // The name is padded to eight columns so that the summaries line up: `cv` gets six blanks and
  // then the separating one. The longest names, such as `predict`, have seven letters; one of more
  // than eight would not be cut but would push its summary to the right.
  for (const sprig_command &c : commands) fprintf(fp, "  %-8s %s\n", c.name, c.summary);
  fputs("\n"
        "sprig help COMMAND (or sprig COMMAND --help) explains a command's arguments;\n"
        "sprig --version prints the version. sprig --threads N COMMAND ... runs the\n"
        "command on N threads (also SPRIG_THREADS=N; default: every processor the\n"
        "process may use). The manual page is sprig(1).\n",
        fp);
}

// `text` with every mark of `limits` replaced by its value.
static void print_with_limits(FILE *fp, const char *text) {
  // Copies the text in pieces: the run up to the next brace, then either a mark's value or the
  // brace itself. For `(default {FOLDS})` it writes `(default `, then the number, then finds no
  // further brace and writes `)`. An empty text writes nothing. p moves only forward through
  // `text`, so an inserted value is never scanned for marks.
  for (const char *p = text; *p;) {
    const char *q = strchr(p, '{');
    if (!q) {
      // No brace is left, so the rest goes out whole. It is not used as a format, so a percent
      // sign in a help text needs no doubling.
      fputs(p, fp);
      return;
    }
    // This piece has no terminator of its own, so it is written by length; the length is 0 when a
    // mark starts the text or directly follows another.
    fwrite(p, 1, (size_t)(q - p), fp);
    p = q;
    const limit_mark *m = nullptr;
    // All rows are tried without stopping at a match, which changes nothing, as no two marks fit
    // at the same brace. strncmp stops at the text's terminator, so a text ending inside a mark is
    // not read past its end.
    for (const limit_mark &l : limits)
      if (strncmp(p, l.mark, strlen(l.mark)) == 0) m = &l;
    if (m) {
      fprintf(fp, "%lld", m->value);
      p += strlen(m->mark);
    } else {
      // A brace that begins no mark is ordinary text. Stepping past it is essential: otherwise
      // strchr would find the same brace again and the loop would not end.
      fputc(*p++, fp);
    }
  }
}

// Gives 1 after printing and 0 with nothing written, the reverse of an exit status, so a caller
// must not pass the result on as one. It reports no error itself; cmd_help looks the name up first
// and calls unknown_command.
int print_command_help(FILE *fp, const char *name) {
  const sprig_command *c = find_sprig_command(name);
  if (!c) return 0;
  print_with_limits(fp, c->text);
  return 1;
}

// The status is returned so that a caller can end with it directly, as cmd_help does. The message
// goes to standard error, which keeps it out of help redirected from standard output.
int unknown_command(const char *word) {
  // Only the first character chooses the noun: `--foo` is an unknown option, `foo` an unknown
  // command. An empty word has its terminator there and counts as a command.
  fprintf(stderr, "sprig: unknown %s %s (sprig help lists the commands)\n",
          word[0] == '-' ? "option" : "command", word);
  return 1;
}

// Takes the words in order and stops at the first unknown one: `sprig help learn foo cv` prints
// the help of learn, then the message, and gives 1 without reaching cv. A word given twice is
// explained twice.
int cmd_help(int argc, char **argv) {
  if (argc < 2) {
    print_command_list(stdout);
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    // Without this mapping `--help` would not be found in the table and would be reported as an
    // unknown option.
    const char *name = strcmp(argv[i], "--help") == 0 ? "help" : argv[i];
    // This check comes before the separating newline, so an unknown word adds no stray empty line
    // to the help already printed. It also ensures that print_command_help below finds the name,
    // so its result need not be tested.
    if (!find_sprig_command(name)) return unknown_command(name);
    // One newline is enough for an empty line between two helps, as each text already ends its
    // last line. None comes before the first, so a single help prints just as print_command_help
    // writes it.
    if (i > 1) fputc('\n', stdout);
    print_command_help(stdout, name);
  }
  return 0;
}
