// The front door's inputs: looked at first, then read completely.
#include "inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db.h"
#include "db_io.h"
#include "dt_io.h"
#include "gen_io.h"
#include "outputs.h"
#include "progress.h"
#include "reads.h"

void open_failure(const char *name, int err) {
  progress_end();
  fprintf(stderr, "couldn't open %s for reading: %s\n", name, strerror(err));
  exit(1);
}

input open_input(const char *name) {
  input in{name, false, 0};
  struct stat st;
  if (stat(name, &st) != 0) open_failure(name, errno);
  if (S_ISDIR(st.st_mode)) open_failure(name, EISDIR);
  if (S_ISREG(st.st_mode)) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) open_failure(name, errno);
    close(fd);
    in.regular = true;
    in.size = (long long)st.st_size;
  } else if (access(name, R_OK) != 0) {
    open_failure(name, errno);
  }
  return in;
}

FILE *reopen_input(const input &in) {
  FILE *fp = fopen(in.name, "r");
  if (!fp) open_failure(in.name, errno);
  name_stream(fp, in.name);
  return fp;
}

void close_input(FILE *fp) {
  name_stream(fp, nullptr);
  fclose(fp);
}

void input_read_failure(const char *name, int err) {
  progress_end();
  read_failed_on(name, err);
}

void print_class_names(FILE *to, const class_sch *cl) {
  for (int i = 0; i < cl->nos_classes; i++) fprintf(to, "%s%s", i ? ", " : "", cl->names[i]);
}

// Refuses a token left after a complete schema, class schema or tree.
static void refuse_leftover(const char *name, FILE *fp, const char *after, const char *hint) {
  if (read_token(fp) == TOK_EOF) return;
  progress_end();
  print_place(name, stream_line(name, fp));
  fprintf(stderr, "text after %s: ", after);
  if (my_tok == TOK_STR)
    write_quoted(stderr, tok_val);
  else
    fputs(tok_val, stderr);
  fputc('\n', stderr);
  if (hint) fprintf(stderr, "    (%s)\n", hint);
  exit(1);
}

void read_checked_schema(const input &in, schema *sch) {
  FILE *fp = reopen_input(in);
  read_schema_or_exit(fp, sch, in.name);
  char after[96];
  snprintf(after, sizeof after, "the %d attribute%s the schema announces", sch->size,
           sch->size == 1 ? "" : "s");
  refuse_leftover(in.name, fp, after,
                  "the number that begins a schema file is its count of attributes");
  close_input(fp);
}

class_sch *read_checked_classes(const input &in) {
  FILE *fp = reopen_input(in);
  class_sch *cl = read_class_sch_or_exit(fp, in.name);
  refuse_leftover(in.name, fp, "the class list", "the class names all go inside the braces");
  close_input(fp);
  return cl;
}

// ---------------------------------------------------------------------------
// Trees. The front door names the file and the line where reading stopped
// before the tree reader's own report and the command's second one.

// The report of a tree that `fp`, opened on `name`, does not hold: the
// place where reading stopped (the line only for a regular file) and what
// is wrong there, then the tree reader's report, and with `classic_pair`
// the command's second one as the classic commands give it. `classes` names
// the class-schema file, or is null for the demonstration run's built-in
// classes yes and no.
[[noreturn]] static void tree_failure(const char *name, bool regular, FILE *fp, class_sch *cl,
                                      const char *schema_name, const char *classes,
                                      bool classic_pair) {
  progress_end();
  print_place(name, regular ? stream_line(name, fp) : 0);
  {
    const char *err = read_error ? read_error : "";
    if (strcmp(err, "bad class name") == 0 && !classes) {
      fprintf(stderr,
              "the tree names the class %s; the demonstration run (test) takes only trees "
              "whose classes are yes and no\n",
              tok_val);
    } else if (strcmp(err, "bad class name") == 0) {
      fprintf(stderr, "the tree names the class %s, which %s does not list (its classes: ",
              tok_val, classes);
      print_class_names(stderr, cl);
      fputs(")\n", stderr);
    } else if (strcmp(err, "bad attribute name") == 0) {
      fprintf(stderr, "the tree names the attribute %s, which %s does not have\n", tok_val,
              schema_name);
    } else {
      fputs("reading stopped here\n", stderr);
    }
    print_read_error(stderr, fp, "reading tree");
    if (classic_pair) print_read_error(stderr, fp, "reading decision tree");
    exit(1);
  }
}

void read_checked_tree(const input &in, decision_tree *dt, schema *sch, class_sch *cl,
                       const char *schema_name, const char *classes) {
  FILE *fp = reopen_input(in);
  if (!read_decision_tree_quietly(fp, dt, sch, cl))
    tree_failure(in.name, true, fp, cl, schema_name, classes, true);
  refuse_leftover(in.name, fp, "the end of the tree", "a tree file holds one tree");
  close_input(fp);
}

void front_read_tree_file(const char *name, FILE *fp, decision_tree *dt, schema *sch,
                          class_sch *cl, const char *schema_name, const char *classes) {
  if (read_decision_tree_quietly(fp, dt, sch, cl)) return;
  struct stat st;
  bool regular = stat(name, &st) == 0 && S_ISREG(st.st_mode);
  tree_failure(name, regular, fp, cl, schema_name, classes, false);
}

