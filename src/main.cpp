// Program entry, command dispatch, file openers and the five command drivers.
#include "main.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db.h"
#include "db_io.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "gen_io.h"
#include "learn.h"
#include "strcmpl.h"

#if defined(__SANITIZE_ADDRESS__)
// Everything read or built lives until the process ends and is never freed
// on purpose; leak reports would only list that.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

char progname[31];
const char *usage_string = "none";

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
// Streams. Data files of millions of rows pass through these, so every stream
// gets a large buffer. Output streams are remembered so that a write that
// failed (a full disk, a closed standard output) is reported at the end of
// the run instead of passing for success.

enum { STREAM_BUF = 1 << 20 };

struct out_stream {
  FILE *fp;          // the stream; null once finished and closed
  const char *name;  // file name, or null for standard output
  char *buf;         // the stream's buffer, given back once it is closed
  int failed;        // a write to it went wrong
};
// Never destroyed: the check at exit still needs it after main has returned.
static std::vector<out_stream> &outputs = *new std::vector<out_stream>;

static void report_write_failure(const char *name) {
  if (name)
    fprintf(stderr, "couldn't write %s\n", name);
  else
    fputs("couldn't write standard output\n", stderr);
}

// Flushes `fp` and tells whether everything written to it arrived.
static int flush_ok(FILE *fp) {
  int ok = fflush(fp) == 0;
  return ok && !ferror(fp);
}

static void check_outputs_at_exit() {
  int failed = 0;
  for (out_stream &o : outputs) {
    if (o.fp && !flush_ok(o.fp)) o.failed = 1;
    if (o.failed) {
      report_write_failure(o.name);
      failed = 1;
    }
  }
  // exit() would run the handlers again; the streams are flushed already.
  if (failed) _exit(1);
}

// Without the memory for a large buffer the stream keeps its own.
static char *give_buffer(FILE *fp) {
  char *buf = static_cast<char *>(malloc(STREAM_BUF));
  if (buf && setvbuf(fp, buf, _IOFBF, STREAM_BUF) != 0) {
    free(buf);
    buf = nullptr;
  }
  return buf;
}

static FILE *open_stream(const char *name, const char *mode) {
  FILE *fp = fopen(name, mode);
  if (!fp) return nullptr;
  char *buf = give_buffer(fp);
  if (mode[0] != 'r' || strchr(mode, '+')) outputs.push_back({fp, name, buf, 0});
  return fp;
}

// Ends an output file that is complete: flushed and closed, so that a run
// writing many files holds neither their buffers nor their descriptors. A
// failed write is still reported with the others at the end of the run.
void finish_output(FILE *fp) {
  for (out_stream &o : outputs) {
    if (o.fp != fp) continue;
    if (!flush_ok(fp)) o.failed = 1;
    if (fclose(fp) != 0) o.failed = 1;
    free(o.buf);
    o.fp = nullptr;
    o.buf = nullptr;
    return;
  }
}

FILE *my_fopen(const char *name, const char *mode) {
  FILE *fp = open_stream(name, mode);
  if (!fp) {
    fprintf(stderr, "couldn't open %s in mode %s\n", name, mode);
    exit(1);
  }
  return fp;
}

FILE *read_open(const char *name) {
  FILE *fp = open_stream(name, "r");
  if (!fp) {
    fprintf(stderr, "couldn't open %s for reading\n", name);
    exit(1);
  }
  return fp;
}

FILE *write_open(const char *name) {
  FILE *fp = open_stream(name, "w");
  if (!fp) {
    fprintf(stderr, "couldn't open %s for writing\n", name);
    exit(1);
  }
  return fp;
}

// ---------------------------------------------------------------------------
// Program name, command line and dispatch.

void set_progname(const char *path) {
  int n = 0;
  if (path) {
    const char *start = path;
    for (const char *p = path; *p; p++)
      if (*p == '/' || *p == '\\') start = p + 1;
    for (const char *p = start; *p && *p != '.' && n < 30; p++) {
      char c = *p;
      progname[n++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  progname[n] = '\0';
}

int is_progname(const char *name) { return strcmpl(name, progname) == 0; }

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
// input before any character gives the empty line; characters past the
// 999th are read and dropped.
static void read_command_line() {
  int n = 0, c;
  while ((c = getc(stdin)) != EOF && c != '\n')
    if (n < MAX_LINE) buff[n++] = char(c);
  buff[n] = '\0';
}

void usage() {
  fprintf(stderr, "usage: %s %s\n", progname, usage_string);
  exit(1);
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

static void out_of_memory_handler() { out_of_memory(); }

// Tables of millions of rows make a run's memory mostly fresh pages, and on
// some machines touching fresh memory costs more than the work done in it.
// The C library is asked to grow its heap in one large step that the system
// may back with huge pages; untouched parts of it cost nothing.
static void prefer_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  const size_t step = size_t(256) << 20, huge = size_t(2) << 20;
  // Address space reserved ahead counts against a limit on it: keep to the
  // ordinary growth under one.
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != RLIM_INFINITY) return;
  mallopt(M_TOP_PAD, (int)step);
  mallopt(M_TRIM_THRESHOLD, (int)(2 * step));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  void *probe = malloc(huge);
  if (!probe) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(probe) + huge - 1) & ~(uintptr_t)(huge - 1);
  uintptr_t hi = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(uintptr_t)(huge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
  free(probe);
#endif
}

void start_run() {
  prefer_huge_pages();
  std::set_new_handler(out_of_memory_handler);
  outputs.push_back({stdout, nullptr, give_buffer(stdout), 0});
  atexit(check_outputs_at_exit);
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

static void read_schema_or_exit(FILE *fp, schema *sch) {
  if (!read_schema(fp, sch)) {
    print_read_error(stderr, fp, "reading schema");
    exit(1);
  }
}

static class_sch *read_class_sch_or_exit(FILE *fp) {
  class_sch *cl = read_class_sch(fp);
  if (!cl) {
    print_read_error(stderr, fp, "reading class schema");
    exit(1);
  }
  return cl;
}

static void read_table_or_exit(FILE *fp, table *tab, schema *sch, int spare = 0) {
  if (!read_table_spare(fp, tab, sch, spare)) {
    print_read_error(stderr, fp, "reading table");
    exit(1);
  }
}

// The tree reader writes its own report; the driver adds the second one.
static void read_tree_or_exit(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl) {
  if (!read_decision_tree(fp, dt, sch, cl)) {
    print_read_error(stderr, fp, "reading decision tree");
    exit(1);
  }
}

// The attribute numbers 0 .. n-1 of a schema, the candidate attributes.
static std::vector<attr_no> all_attributes(const schema *sch) {
  std::vector<attr_no> atts(sch->size > 0 ? sch->size : 0);
  for (int i = 0; i < sch->size; i++) atts[i] = i;
  return atts;
}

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

  FILE *schema_fp = read_open(schema_name);
  FILE *class_fp = read_open(class_name);

  static schema sch;
  read_schema_or_exit(schema_fp, &sch);
  class_sch *cl = read_class_sch_or_exit(class_fp);
  // The learner counts rows per class in fixed tables of nine entries.
  if (cl->nos_classes > LEARN_MAX_CLASSES) {
    fprintf(stderr, "%s: too many classes (%d), at most 9\n", progname, cl->nos_classes);
    exit(1);
  }
  if (nos_tabs != cl->nos_classes) {
    fprintf(stderr, "%s: wrong number of tables, need %d\n", progname, cl->nos_classes);
    learn_usage();
  }

  table *tabs = new table[cl->nos_classes];
  static table all_rows;  // the rows of every class, in class order
  empty_table(&all_rows, &sch);
  for (int i = 0; i < cl->nos_classes; i++) {
    FILE *fp = read_open(tab_names[i]);
    read_table_or_exit(fp, &tabs[i], &sch);
    append_table(&all_rows, &tabs[i]);
  }

  std::vector<attr_no> atts = all_attributes(&sch);
  decision_list dl = all_possible_decisions(sch.size, atts.data(), &all_rows);
  decision_tree *new_tree = learn_tree(cl, &sch, tabs, dl);

  // Opened only now: a run that fails before this leaves an old tree alone.
  FILE *out = strcmp(tree_name, "-") == 0 ? stdout : write_open(tree_name);
  print_decision_tree(out, new_tree);
  fputc('\n', out);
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

// Opens all four inputs before reading any, then reads the schema, the class
// schema, the table and the tree, in that order.
// `spare` cells more per row leave room to widen the table in place.
static void read_apply_inputs(char **argv, apply_inputs *in, int spare) {
  FILE *schema_fp = read_open(argv[1]);
  FILE *class_fp = read_open(argv[2]);
  FILE *tree_fp = read_open(argv[3]);
  FILE *table_fp = read_open(argv[4]);
  read_schema_or_exit(schema_fp, &in->sch);
  in->cl = read_class_sch_or_exit(class_fp);
  read_table_or_exit(table_fp, &in->in_table, &in->sch, spare);
  read_tree_or_exit(tree_fp, &in->my_tree, &in->sch, in->cl);
}

int cmd_class(int argc, char **argv) {
  if (argc != 5) usage();
  static apply_inputs in;
  read_apply_inputs(argv, &in, 1);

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
  read_apply_inputs(argv, &in, 0);

  char **tab_names = argv + 5;
  int nos_classes = in.cl->nos_classes;
  if (argc - 5 != nos_classes) {
    fprintf(stderr, "%s: wrong number of tables, need %d\n", progname, nos_classes);
    usage();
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
  if (!schema_ok || !table_ok) {
    print_read_error(stderr, table_fp, "reading table");
    exit(1);
  }
  print_db(stdout, &my_table);
  fputc('\n', stdout);

  read_tree_or_exit(tree_fp, &my_tree, &my_schema, &my_class);
  print_decision_tree(stdout, &my_tree);
  fputc('\n', stdout);

  table *ext_tab = add_attrib_to_table(&my_table, ext_attrib, no_text());
  attr_no ext_attr_no = ext_tab->sch->size - 1;  // the added column, as in class
  if (!classify(ext_tab, &my_tree, ext_attr_no)) exit(1);
  print_db(stdout, ext_tab);

  std::vector<attr_no> atts = all_attributes(&my_schema);
  decision_list dl = all_possible_decisions(my_schema.size, atts.data(), &my_table);
  print_dec_list(stdout, dl, &my_tree);

  table *tabs = split_classify(&my_table, &my_tree);
  if (!tabs) exit(1);
  for (int i = 0; i < my_class.nos_classes; i++) {
    fprintf(stdout, "\nCLASS %3s\n=========\n", my_class.names[i]);
    print_db(stdout, &tabs[i]);
  }

  decision_tree *new_tree = learn_tree(&my_class, &my_schema, tabs, dl);
  fputc('\n', stdout);
  print_decision_tree(stdout, new_tree);
  fputc('\n', stdout);
  return 0;
}
