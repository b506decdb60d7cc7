// Command dispatch and the five command drivers of the classic executable.
#pragma once

int parse_args(char *buff, char ***argv);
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
