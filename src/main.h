// Program entry, command dispatch, file openers and the command drivers.
#pragma once
#include <cstdio>

extern char progname[31];
extern const char *usage_string;

void set_progname(const char *path);
int is_progname(const char *name);
int parse_args(char *buff, char ***argv);
[[noreturn]] void usage();
FILE *my_fopen(const char *name, const char *mode);
FILE *read_open(const char *name);
FILE *write_open(const char *name);
// Ends an output opened with write_open whose content is complete.
void finish_output(FILE *fp);

// Process set-up every entry runs first: the out-of-memory handler, the
// standard output buffer and the check of every output at exit.
void start_run();
// The classic entry: the command chosen by program name, first argument or
// a command line read from standard input. Gives the exit status.
int run_classic(int argc, char **argv);
// Runs the command of the table named by progname with argv (argv[0] the
// command word): its exit status, or -1 when no command has that name.
int run_command(int argc, char **argv);

int cmd_test(int argc, char **argv);
int cmd_learn(int argc, char **argv);
int cmd_asandor(int argc, char **argv);
int cmd_class(int argc, char **argv);
int cmd_split(int argc, char **argv);
