// The front door's versions of the classic commands and `sprig check`.
//
// Each front-door command checks its inputs first (every file opens, the
// schema, class schema and tree read completely with nothing left over,
// every table has the same number of values on each line when its first
// line holds a whole row) and then runs the classic command, so that its
// outputs are the classic ones byte for byte. The check of a table that
// learn, class or split reads in chunks rides along with that reading
// instead, with the same refusals and messages in the same order. Only
// regular files are checked: a pipe or a device can be read only once, and
// the classic command reads it as it always did.
//
// argv[0] is the command word, progname is set to it; each gives the exit
// status or ends the run with status 1.
#pragma once
#include <cstdio>
#include <vector>

#include "inputs.h"
#include "learn.h"

int front_learn(int argc, char **argv);
int front_class(int argc, char **argv);
int front_split(int argc, char **argv);
int front_asandor(int argc, char **argv);
int front_test(int argc, char **argv);

// learn, class and split in steps, so that a run spread over several
// processes (cluster.h) can check the tables side by side after the first
// step and take over the body after the checks. The front door's commands
// above are the three steps in a row. A first step gives -1 to go on, or
// the exit status when the run is over (a usage error, which the classic
// command reports); every fault it or the checks find ends the run.
struct learn_run {
  std::vector<char *> words;  // the words without the learner options, null-ended
  int wc = 0;                 // how many words
  learn_options opt;
  bool have_opt = false;      // learner options were given
  bool wide = false;          // more classes than the classic learner takes
  std::vector<input> ins;     // schema, classes, then the tables as they are checked
  std::vector<input> tabs_in;
  schema *sch = nullptr;
  class_sch *cl = nullptr;    // null when the classes are not a regular file
  int nos_tabs = 0;
};
// The command line; the schema and the class schema read and checked.
int learn_begin(int argc, char **argv, learn_run *run);
// The tables checked, but those that sound[i] marks (null: none), which the
// run has found sound already.
void learn_check_tables(learn_run *run, const char *sound);
// The learner, as in a run of one process.
int learn_body(learn_run *run);

struct apply_run {
  int argc = 0;
  char **argv = nullptr;
  std::vector<input> ins;  // schema, classes, tree, table
  schema *sch = nullptr;
  class_sch *cl = nullptr;
};
// The command line; the schema and the class schema read and checked.
int apply_begin(int argc, char **argv, bool split, apply_run *run);
// The table checked unless `sound` says it is, and the tree read.
void apply_check(apply_run *run, bool sound);
// class or split, as in a run of one process.
int apply_body(const apply_run *run);

struct schema;

// What the check of one stretch of a table finds.
struct stretch_check {
  long long values = 0;       // values that begin in it
  long long first_group = 0;  // values of its first line of values (0: none)
  int trouble = 0;            // the check stops in it, or cannot tell alone
  int open_end = 0;           // it ends inside a quoted string
  int comment_after = 0;      // a comment after its last value (any, when none)
};
// Checks bytes [from, to) of the table file `fd` against `sch` on this
// process's threads, as check_table checks a table of a row a line; `from`
// and `to` are 0, the end of the file, or just after a line break. fd's
// offset is moved.
void check_stretch(int fd, long long from, long long to, const schema *sch, stretch_check *out);
// 1 when the checks of the stretches of a whole table, in file order, say
// that check_table passes it without a word; 0 when it must see it itself.
int stretches_pass(const stretch_check *parts, int nos, const schema *sch);

// sprig check schema table ...: the checks alone, with warnings about what
// the learner cannot use (numbers outside the threshold window, texts cut at
// the token limit, repeated attribute names). Exit status 0 when only
// warnings were given.
int cmd_check(int argc, char **argv);
