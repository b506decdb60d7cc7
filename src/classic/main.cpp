// Command dispatch and the five command drivers.
#include "main.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "db.h"
#include "db_io.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "gen_io.h"
#include "learn.h"
#include "learn_read.h"
#include "learn_rows.h"
#include "outputs.h"
#include "par_apply.h"
#include "par_read.h"
#include "reads.h"
#include "config.h"
#include "start.h"
#include "threads.h"
#include "strcmpl.h"

// One row of the command table.
struct pt_st {
  const char *name;                 // the command word, lower case
  int (*f)(int argc, char **argv);  // the command's entry
  const char *usage;                // printed after the command word
};

// Also the order of the listing of valid names.
static const pt_st prog_tab[] = {
    {"test", cmd_test, "various test runs"},
    {"learn", cmd_learn, "attempt_nos schema class tree(OUT) tab1 ..."},
    {"asandor", cmd_asandor,
     "schema class tree(IN) class_to_choose  -  and/or expression to stdout"},
    {"class", cmd_class, "schema class tree(IN) table  -  classification to stdout"},
    {"split", cmd_split, "schema class tree(IN) table tab1(OUT) ..."},
    {nullptr, nullptr, nullptr},
};

static char default_name[] = "main";
static char *default_argv[] = {default_name, nullptr};

enum { MAX_LINE = 999, MAX_WORDS = 20 };
static char buff[MAX_LINE + 1];     // the command line read from standard input
static char *my_argv[MAX_WORDS + 1];  // its words, pointing into buff

// ---------------------------------------------------------------------------
// The command line and dispatch.

int parse_args(char *line, char ***argv) {
  enum { space, nospace, none } state = none;
  int n = 0;
  for (char *p = line; *p; p++) {
    if (state != space && is_space_ch((unsigned char)*p)) {
      *p = '\0';
      state = space;
    } else if (state != nospace && !is_space_ch((unsigned char)*p)) {
      if (n < MAX_WORDS) my_argv[n++] = p;
      state = nospace;
    }
  }
  my_argv[n] = nullptr;
  *argv = my_argv;
  return n;
}

// Reads one line of standard input into buff, without its newline. End of
// input before any character gives the empty line. Reading stops at the
// 1000th character of a line: such a line is refused, since cutting it could
// turn a file name into another one. A line that holds a NUL character is
// refused once it is read whole, for the same reason: the NUL would end the
// word it stands in.
static void read_command_line() {
  int n = 0, c;
  bool nul = false;
  while ((c = getc(stdin)) != EOF && c != '\n') {
    if (n == MAX_LINE) {
      fprintf(stderr, "command line longer than %d characters\n", MAX_LINE);
      usage();
    }
    if (c == '\0') nul = true;
    buff[n++] = char(c);
  }
  if (c == EOF && ferror(stdin)) {
    fprintf(stderr, "couldn't read standard input: %s\n", strerror(errno));
    exit(1);
  }
  if (nul) {
    fputs("command line holds a NUL character\n", stderr);
    usage();
  }
  buff[n] = '\0';
}

static void list_valid_names() {
  fprintf(stderr, "unrecognised program name: %s\n", progname);
  fputs("valid names:\n", stderr);
  for (const pt_st *pt = prog_tab; pt->name; pt++) {
    fprintf(stderr, "     %10s", pt->name);
    if (pt->usage && pt->usage[0])
      fprintf(stderr, "   -   %s\n", pt->usage);
    else
      fputc('\n', stderr);
  }
}

int run_command(int argc, char **argv) {
  for (const pt_st *pt = prog_tab; pt->name; pt++) {
    if (is_progname(pt->name)) {
      usage_string = pt->usage;
      return pt->f(argc, argv);
    }
  }
  return -1;
}

int run_classic(int argc, char **argv) {
  if (argc <= 0 || !argv) {
    argc = 1;
    argv = default_argv;
  }
  set_progname(argv[0]);
  if (argc == 1 || is_progname("main")) {
    argc--;
    argv++;
    if (argc == 0) {
      read_command_line();
      argc = parse_args(buff, &argv);
      if (argc == 0) usage();
    }
    set_progname(argv[0]);
  }
  int status = run_command(argc, argv);
  if (status >= 0) return status;
  list_valid_names();
  return 1;
}

// ---------------------------------------------------------------------------
// Steps shared by the drivers.

static tuple_elem no_text() {
  tuple_elem e;
  memset(&e, 0, sizeof e);
  return e;
}

// ---------------------------------------------------------------------------
// learn: attempt_nos schema classes tree(OUT) tab1 ...

[[noreturn]] static void learn_usage() {
  fputs("usage: learn attempt_nos schema classes tree(OUT) tab1 ...\n", stderr);
  exit(1);
}

// Starts the helper threads ahead, from a thread of their own, when one of
// the tables named is a file the threads will read in chunks: they start
// while the schema and the classes are read, not in the first step that
// needs them.
static void start_helpers_for(int nos, char *const *names) {
  for (int i = 0; i < nos; i++)
    if (par_chunkable_file(names[i])) {
      start_helpers_early();
      return;
    }
}

static table_read_steps read_steps;

void set_table_read_steps(const table_read_steps &steps) { read_steps = steps; }

// A table's read failure told, after the front door's step.
[[noreturn]] static void table_failure(FILE *fp) {
  if (read_steps.failed) read_steps.failed(fp);
  read_failure(fp, "reading table");
}

static void tables_read() {
  if (read_steps.read) read_steps.read();
}

int cmd_learn(int argc, char **argv) {
  if (argc <= 5) learn_usage();
  const char *attempt_nos = argv[1];
  if (!is_digit_ch((unsigned char)attempt_nos[0])) {
    fprintf(stderr, "expected number for attempt nos, not %s\n", attempt_nos);
    learn_usage();
  }
  const char *schema_name = argv[2];
  const char *class_name = argv[3];
  const char *tree_name = argv[4];
  char **tab_names = argv + 5;
  int nos_tabs = argc - 5;
  start_helpers_for(nos_tabs, tab_names);

  FILE *schema_fp = read_open(schema_name);
  FILE *class_fp = read_open(class_name);

  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  // The learner counts rows per class in fixed tables of nine entries.
  if (cl->nos_classes > LEARN_MAX_CLASSES) {
    print_too_many_classes(stderr, progname, cl->nos_classes, LEARN_MAX_CLASSES);
    exit(1);
  }
  if (nos_tabs != cl->nos_classes) {
    say_wrong_nos_tables(progname, cl->nos_classes);
    learn_usage();
  }
  int clash = same_file(tree_name, schema_name) || same_file(tree_name, class_name);
  for (int i = 0; i < nos_tabs && !clash; i++) clash = same_file(tree_name, tab_names[i]);
  if (clash) {
    fprintf(stderr, "%s: output %s is also an input\n", progname, tree_name);
    exit(1);
  }

  // Only what the learner reads of the rows is kept, as the tables are read
  // (each by several threads when it can be). Tables that can be cut into
  // chunks are read side by side, the next ones opened ahead: only regular
  // files, as opening anything else may wait, and one that cannot be opened
  // yet is left to its turn, which reports it once the tables before it are
  // read.
  static learn_rows rows;  // the rows of every class, in class order
  begin_learn_rows(&rows, &sch, cl->nos_classes);
  std::vector<FILE *> fps((size_t)nos_tabs, nullptr);
  for (int i = 0; i < nos_tabs;) {
    if (!fps[(size_t)i]) fps[(size_t)i] = read_open(tab_names[i]);
    int k = 1;  // the tables read together from i on
    if (sch.size > 0 && par_chunkable(fps[(size_t)i]))
      for (; i + k < nos_tabs; k++) {
        FILE *&fp = fps[(size_t)(i + k)];
        struct stat st;
        if (!fp && stat(tab_names[i + k], &st) == 0 && S_ISREG(st.st_mode)) fp = try_read_open(tab_names[i + k]);
        if (!fp || !par_chunkable(fp)) break;
      }
    int failed = -1;
    if (k > 1) {
      failed = add_table_files(k, fps.data() + i, &rows);
    } else if (!add_table_file(fps[(size_t)i], &rows)) {
      failed = 0;
    } else {
      end_learn_class(&rows);
    }
    if (failed >= 0) table_failure(fps[(size_t)(i + failed)]);
    i += k;
  }
  tables_read();
  std::vector<attr_no> atts = all_attributes(sch.size);
  learn_options opt;
  opt.then_exit = true;  // only the tree is written after
  opt.team = learner_team();
  opt.memory = run_memory();
  learn_refusal why;
  decision_list dl = all_possible_decisions_of(sch.size, atts.data(), &rows, &opt.team, &why, opt.memory);
  if (why.why != learn_refusal::NONE) end_refused(why);
  decision_tree *new_tree = learn_tree_spending(cl, &sch, &rows, dl, &opt, &why);
  if (!new_tree) end_refused(why);

  write_tree_file(tree_name, new_tree);
  return 0;
}

// ---------------------------------------------------------------------------
// class and split: schema class tree(IN) table ...

struct apply_inputs {
  schema sch;
  class_sch *cl;
  table in_table;
  decision_tree my_tree;
};

// The most outputs split writes in one pass over the table, each with its
// descriptor, its stream's buffer and a buffer per chunk in progress.
enum { SPLIT_ONE_PASS_OUTPUTS = 64 };

// split in one pass over the table file table_fp, which is read in chunks,
// once the schema and the class schema are read: when every output is a
// file (none an input, none given twice) and the tree reads as a tree that
// classifies every row, it is read first, the outputs are opened in order
// up to one that cannot be, and the rows of each class go to their output
// as the table is read. What would be refused before the outputs are
// written (a table that does not read, the wrong count of outputs, one
// that is also an input) leaves split to its steps in turn: 0, nothing read
// then. 1 when split is done; the outputs opened are put in place once the
// whole table is read, before the failure to open the next one ends the
// run.
static int split_in_one_pass(int argc, char **argv, apply_inputs *in, FILE *tree_fp, FILE *table_fp) {
  char **tab_names = argv + 5;
  const int nos = argc - 5;
  if (nos != in->cl->nos_classes || nos > SPLIT_ONE_PASS_OUTPUTS) return 0;
  for (int i = 0; i < nos; i++) {
    if (!output_is_file(tab_names[i])) return 0;
    for (int k = 1; k <= 4; k++)
      if (same_file(tab_names[i], argv[k])) return 0;
    for (int k = 0; k < i; k++)
      if (same_file(tab_names[i], tab_names[k])) return 0;
  }
  // The tree is read out of its turn: a tree that fails is read again in
  // its turn, to be reported, with the token state it would meet then.
  token_state before;
  keep_token_state(&before);
  if (!read_decision_tree_quietly(tree_fp, &in->my_tree, &in->sch, in->cl) ||
      !par_tree_is_total(&in->my_tree)) {
    put_back_token_state(&before);
    clearerr(tree_fp);
    fseek(tree_fp, 0, SEEK_SET);
    return 0;
  }
  put_back_token_state(&before);
  std::vector<FILE *> outs;
  const char *failed = nullptr;
  int failed_err = 0;
  for (int i = 0; i < nos && !failed; i++) {
    FILE *fp = open_output(tab_names[i]);
    if (fp) {
      outs.push_back(fp);
    } else {
      failed = tab_names[i];
      failed_err = errno;
    }
  }
  if (!par_split_stream(table_fp, &in->sch, outs.data(), 0, (int)outs.size(), &in->my_tree))
    table_failure(table_fp);
  tables_read();
  for (FILE *fp : outs) finish_output(fp);
  if (failed) cannot_write(failed, failed_err);
  return 1;
}

// Opens all four inputs before reading any, then reads the schema, the class
// schema, the table and the tree, in that order.
// `spare` cells more per row leave room to widen the table in place.
// A table file that can be read in chunks is read into the compact rows *lr
// where par_apply_compact says so, else (from two threads on) checked in
// place into *pt to be read again as its rows are classified: *rows then
// says which, the result is 1 and in_table stays empty. With split_argc
// (split's argc), split may be done in one pass over the table instead
// (split_in_one_pass): the result is 2 then.
static int read_apply_inputs(char **argv, apply_inputs *in, int spare, learn_rows *lr, par_table *pt,
                             apply_rows *rows, int split_argc = 0) {
  FILE *schema_fp = read_open(argv[1]);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);
  FILE *table_fp = read_open(argv[4]);
  read_schema_or_exit(schema_fp, &in->sch);
  in->cl = read_class_sch_or_exit(class_fp);
  // Compact rows on any number of threads (on one, too, their reading in
  // chunks is faster than the one-thread reader's cells); else a check and
  // a second reading from two threads on, the one-thread reader below.
  const int chunked = in->sch.size > 0 && par_chunkable(table_fp);
  long long expected = -1;
  const int compact = chunked && par_apply_compact(table_fp, &in->sch, &expected);
  const int parallel = chunked && (compact || nos_threads() >= 2);
  rows->lr = nullptr;
  rows->pt = nullptr;
  if (split_argc && parallel && !compact && split_in_one_pass(split_argc, argv, in, tree_fp, table_fp))
    return 2;
  if (compact) {
    begin_learn_rows(lr, &in->sch, 1);
    reserve_learn_rows(lr, expected);
    if (!add_table_file(table_fp, lr)) table_failure(table_fp);
    end_learn_class(lr);
    rows->lr = lr;
  } else if (parallel) {
    if (!par_check_table(table_fp, &in->sch, pt)) table_failure(table_fp);
    rows->pt = pt;
  } else if (!read_table_spare(table_fp, &in->in_table, &in->sch, spare)) {
    table_failure(table_fp);
  }
  tables_read();
  read_tree_or_exit(tree_fp, &in->my_tree, &in->sch, in->cl);
  return parallel;
}

int cmd_class(int argc, char **argv) {
  if (argc != 5) usage();
  static apply_inputs in;
  static learn_rows lr;
  static par_table pt;
  apply_rows rows;
  if (read_apply_inputs(argv, &in, 1, &lr, &pt, &rows)) {
    if (!par_classifies_all(rows, &in.my_tree)) exit(1);
    par_print_classified(stdout, rows, &in.my_tree, in.cl->det);
    return 0;
  }

  // The rows were read with room for the class column: the widened table
  // holds them (the input table is not used again) instead of copies.
  table *ext_tab = widen_table(&in.in_table, in.cl->det, no_text());
  // The added column is the last one, whatever names the table already has.
  attr_no ext_attr_no = ext_tab->sch->size - 1;
  if (!classify(ext_tab, &in.my_tree, ext_attr_no)) exit(1);
  print_db(stdout, ext_tab);
  return 0;
}

int cmd_split(int argc, char **argv) {
  if (argc <= 5) usage();
  static apply_inputs in;
  static learn_rows lr;
  static par_table pt;
  apply_rows rows;
  int parallel = read_apply_inputs(argv, &in, 0, &lr, &pt, &rows, argc);
  if (parallel == 2) return 0;

  char **tab_names = argv + 5;
  int nos_classes = in.cl->nos_classes;
  if (argc - 5 != nos_classes) {
    say_wrong_nos_tables(progname, nos_classes);
    usage();
  }
  for (int i = 0; i < nos_classes; i++) {
    int input = 0, twice = 0;
    for (int k = 1; k <= 4 && !input; k++) input = same_file(tab_names[i], argv[k]);
    for (int k = 0; k < i && !input && !twice; k++) twice = same_file(tab_names[i], tab_names[k]);
    if (input || twice) {
      fprintf(stderr, "%s: output %s is %s\n", progname, tab_names[i],
              input ? "also an input" : "given twice");
      exit(1);
    }
  }
  if (parallel) {
    if (!par_classifies_all(rows, &in.my_tree)) exit(1);
    // The most outputs open at once, each with its descriptor and buffer.
    enum { SPLIT_GROUP = 8 };
    // Outputs that are files are written a group at a time, each group in
    // one pass over the rows: its outputs are opened in order up to one
    // that cannot be, and those opened are written and finished before
    // that one's failure ends the run, as when each is opened only once
    // the ones before it are complete. A device or a FIFO is written alone,
    // after the outputs before it and before those after it.
    std::vector<FILE *> outs;
    for (int i = 0; i < nos_classes;) {
      int group = 1;
      if (output_is_file(tab_names[i]))
        while (group < SPLIT_GROUP && i + group < nos_classes && output_is_file(tab_names[i + group])) group++;
      outs.clear();
      const char *failed = nullptr;
      int failed_err = 0;
      for (int k = 0; k < group && !failed; k++) {
        FILE *fp = open_output(tab_names[i + k]);
        if (fp) {
          outs.push_back(fp);
        } else {
          failed = tab_names[i + k];
          failed_err = errno;
        }
      }
      par_print_class_rows(outs.data(), i, (int)outs.size(), rows, &in.my_tree);
      for (FILE *fp : outs) finish_output(fp);
      if (failed) cannot_write(failed, failed_err);
      i += group;
    }
    return 0;
  }
  table *tabs = split_classify(&in.in_table, &in.my_tree);
  if (!tabs) exit(1);
  for (int i = 0; i < nos_classes; i++) {
    FILE *fp = write_open(tab_names[i]);
    print_table(fp, &tabs[i]);
    finish_output(fp);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// asandor: schema class tree(IN) class_to_choose

int cmd_asandor(int argc, char **argv) {
  if (argc != 5) usage();
  const char *class_choice = argv[4];
  FILE *schema_fp = read_open(argv[1]);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);

  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  class_no class_idx = get_class_no(class_choice, cl);
  if (class_idx < 0) {
    fprintf(stderr, "bad class name %s", class_choice);
    exit(1);
  }
  static decision_tree my_tree;
  read_tree_or_exit(tree_fp, &my_tree, &sch, cl);
  print_decision_tree_as_and_or(stdout, class_idx, &my_tree);
  fputc('\n', stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// test: the demonstration run over a schema, a table and a tree, with the
// built-in classes yes and no.

static attribute elems[] = {
    {"name", ET_str, 15},
    {"balance", ET_num, 15},
    {"contact", ET_str, 15},
    {"limit", ET_num, 15},
};
static schema my_schema = {4, elems};
static char yes_name[] = "yes", no_name[] = "no";
static char *c_names[] = {yes_name, no_name};
static class_sch my_class = {{"class", ET_str, 5}, 2, c_names};
static const attribute ext_attrib = {"class", ET_str, 5};
static decision_tree my_tree;
static table my_table;

// Widens a schema left short by a failed read to the count its file
// announced, with blank attributes, so that the table is read against the
// schema the file began to describe. Blank attributes past what a table
// file could fill with one row change nothing, so the widening stops there.
static void pad_schema(schema *sch, int announced, FILE *table_fp) {
  long long want = announced;
  struct stat st;
  long long bound = 1 << 20;
  if (fstat(fileno(table_fp), &st) == 0 && S_ISREG(st.st_mode)) bound = st.st_size + 1;
  if (want > sch->size + bound) want = sch->size + bound;
  if (want <= sch->size) return;
  schema wide;
  new_schema(&wide, int(want));
  for (int i = 0; i < sch->size; i++) wide.elems[i] = sch->elems[i];
  *sch = wide;
}

int cmd_test(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: main schema dbfile tree\n", stderr);
    exit(1);
  }
  FILE *schema_fp = my_fopen(argv[1], "r");
  FILE *table_fp = my_fopen(argv[2], "r");
  FILE *tree_fp = my_fopen(argv[3], "r");

  int announced = -1;
  int schema_ok = read_schema(schema_fp, &my_schema, &announced);
  if (!schema_ok && announced >= 0) pad_schema(&my_schema, announced, table_fp);
  int table_ok = read_table(table_fp, &my_table, &my_schema);
  if (!schema_ok || !table_ok) read_failure(table_fp, "reading table");
  print_db(stdout, &my_table);
  fputc('\n', stdout);

  read_tree_or_exit(tree_fp, &my_tree, &my_schema, &my_class);
  print_decision_tree(stdout, &my_tree);
  fputc('\n', stdout);

  table *ext_tab = add_attrib_to_table(&my_table, ext_attrib, no_text());
  attr_no ext_attr_no = ext_tab->sch->size - 1;  // the added column, as in class
  if (!classify(ext_tab, &my_tree, ext_attr_no)) exit(1);
  print_db(stdout, ext_tab);

  std::vector<attr_no> atts = all_attributes(my_schema.size);
  const task_team team = learner_team();
  learn_refusal why;
  decision_list dl = all_possible_decisions(my_schema.size, atts.data(), &my_table, ~0u, &team, &why, run_memory());
  if (why.why != learn_refusal::NONE) end_refused(why);
  print_dec_list(stdout, dl, &my_tree);

  table *tabs = split_classify(&my_table, &my_tree);
  if (!tabs) exit(1);
  for (int i = 0; i < my_class.nos_classes; i++) {
    fprintf(stdout, "\nCLASS %3s\n=========\n", my_class.names[i]);
    print_db(stdout, &tabs[i]);
  }

  decision_tree *new_tree = learn_tree(&my_class, &my_schema, tabs, dl, &team, &why, run_memory());
  if (!new_tree) end_refused(why);
  fputc('\n', stdout);
  print_decision_tree(stdout, new_tree);
  fputc('\n', stdout);
  return 0;
}
