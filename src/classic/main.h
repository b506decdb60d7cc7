// Command dispatch and the five command drivers of the classic executable.
#pragma once

int parse_args(char *buff, char ***argv);
// The classic entry: the command chosen by program name, first argument or
// a command line read from standard input. Gives the exit status.
int run_classic(int argc, char **argv);
// Runs the command of the table named by progname with argv (argv[0] the
// command word): its exit status, or -1 when no command has that name.
int run_command(int argc, char **argv);

#include <cstdio>

// Steps the front door adds to learn and split when it checks the tables as
// they are read: `failed` before the read failure of the table `fp` reads
// is reported (it may end the run with a report of its own), `read` once
// every table is read, before anything else is read, refused or put in
// place. Null steps are skipped.
struct table_read_steps {
  void (*failed)(FILE *fp) = nullptr;
  void (*read)() = nullptr;
};
void set_table_read_steps(const table_read_steps &steps);

int cmd_test(int argc, char **argv);
int cmd_learn(int argc, char **argv);
int cmd_asandor(int argc, char **argv);
int cmd_class(int argc, char **argv);
int cmd_split(int argc, char **argv);
