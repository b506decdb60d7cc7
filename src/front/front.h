// The front door's versions of the classic commands and `sprig check`.
//
// Each front-door command checks its inputs first (every file opens, the
// schema, class schema and tree read completely with nothing left over,
// every table has the same number of values on each line when its first
// line holds a whole row) and then runs the classic command, so that its
// outputs are the classic ones byte for byte. Only regular files are
// checked: a pipe or a device can be read only once, and the classic
// command reads it as it always did.
//
// argv[0] is the command word, progname is set to it; each gives the exit
// status or ends the run with status 1.
#pragma once
#include <cstdio>

struct learn_options;

int front_learn(int argc, char **argv);
int front_class(int argc, char **argv);
int front_split(int argc, char **argv);
int front_asandor(int argc, char **argv);
int front_test(int argc, char **argv);

// In a run spread over several processes (cluster.h), these take over learn
// (with its learner options) and class or split once the checks have
// passed. Each gives the exit status, or -1 to leave the command to this
// process as in a run of one. Null otherwise.
extern int (*front_learn_takeover)(int argc, char **argv, const learn_options *opt);
extern int (*front_apply_takeover)(int argc, char **argv, bool split);

// A spread run checks its tables side by side: each process checks a
// stretch of each table, and the stretches' results, in file order, tell
// whether the whole table passes. Set, this is called before the tables of
// learn, class or split are checked, with the schema's name and the
// tables': it sets sound[i] when table i passes (check_table needs not see
// it), or gives 1 when the run is to end with status 1 (it has said why).
extern int (*front_check_takeover)(const char *schema_name, int nos_tables, char **names, char *sound);

struct schema;
struct class_sch;
struct decision_tree;
// Reads the tree that `fp`, opened on the file `name`, holds against `sch`
// and `cl` (read from the files schema_name and classes). A tree it does not
// hold ends the run with one report, after the file and the line where
// reading stopped: the front door's commands that take a tree and no
// classic command's reports.
void front_read_tree_file(const char *name, FILE *fp, decision_tree *dt, schema *sch,
                          class_sch *cl, const char *schema_name, const char *classes);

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
