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

int cmd_test(int argc, char **argv);
int cmd_learn(int argc, char **argv);
int cmd_asandor(int argc, char **argv);
int cmd_class(int argc, char **argv);
int cmd_split(int argc, char **argv);
