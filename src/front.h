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

// sprig check schema table ...: the checks alone, with warnings about what
// the learner cannot use (numbers outside the threshold window, texts cut at
// the token limit, repeated attribute names). Exit status 0 when only
// warnings were given.
int cmd_check(int argc, char **argv);
