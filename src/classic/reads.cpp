// Reading the commands' inputs, or ending the run.
#include "reads.h"

#include <cstdlib>

#include "db_io.h"
#include "dt_io.h"
#include "gen_io.h"
#include "par_read.h"
#include "progress.h"

// The line (from 1) of byte `pos` of the file `name`; 0 when unknown.
static long long line_at(const char *name, long long pos) {
  // ftell gives -1 for a stream that cannot seek, such as a pipe; that becomes 0, an unknown line.
  if (pos < 0) return 0;
  FILE *fp = fopen(name, "r");
  if (!fp) return 0;
  long long line = 1;
  int c = EOF, last = EOF;
  for (long long i = 0; i < pos && (c = getc_unlocked(fp)) != EOF; i++) {
    if (c == '\n') line++;
    last = c;
  }
  // A newline that is the file's last byte starts no further line: for "a\nb\n" and pos 4 the loop
  // counts to 3, and this takes it back to 2.
  if (last == '\n' && line > 1 && getc_unlocked(fp) == EOF) line--;
  fclose(fp);
  return line;
}

// Newlines are counted through a second stream opened by name, so the position of fp does not
// move.
long long stream_line(const char *name, FILE *fp) { return line_at(name, ftell(fp)); }

void print_place(const char *name, long long line) {
  if (line > 0)
    fprintf(stderr, "%s:%lld: ", name, line);
  else
    fprintf(stderr, "%s: ", name);
}

void read_failure(FILE *fp, const char *what, const char *name) {
  progress_end();
  if (name) {
    print_place(name, stream_line(name, fp));
    fputs("reading stopped here\n", stderr);
  }
  print_read_error(stderr, fp, what);
  exit(1);
}

void read_schema_or_exit(FILE *fp, schema *sch, const char *name) {
  if (!read_schema(fp, sch)) read_failure(fp, "reading schema", name);
}

class_sch *read_class_sch_or_exit(FILE *fp, const char *name) {
  class_sch *cl = read_class_sch(fp);
  // read_failure does not return, so callers get a non-null pointer.
  if (!cl) read_failure(fp, "reading class schema", name);
  return cl;
}

void read_table_or_exit(FILE *fp, table *tab, schema *sch, int spare, const char *name) {
  if (!read_table_spare(fp, tab, sch, spare)) read_failure(fp, "reading table", name);
}

void read_tree_or_exit(FILE *fp, decision_tree *dt, schema *sch, class_sch *cl) {
  // No name is passed, so no file and line come before this report.
  if (!read_decision_tree(fp, dt, sch, cl)) read_failure(fp, "reading decision tree");
}
