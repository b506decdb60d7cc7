// The commands of `sprig`: one table, which dispatch, `sprig help` and the
// test of the manual page (through `sprig help`) all read.
#pragma once
#include <cstdio>

struct sprig_command {
  const char *name;                   // the command word
  int (*run)(int argc, char **argv);  // its body: argv[0] is the command word
  const char *summary;                // one line for the list
  const char *text;                   // its help; limits stand as marks
                                      // such as {CLASSES}, filled from the
                                      // constants as it is printed
};

// The command called `name`, or null.
const sprig_command *find_sprig_command(const char *name);

// The usage line and the commands, each with a one-line description.
void print_command_list(FILE *fp);
// The help of command `name`: its arguments in words and an example. 0 when
// there is no such command.
int print_command_help(FILE *fp, const char *name);

// A word that names no command (or no option of the front door itself):
// says so, status 1.
int unknown_command(const char *word);

// sprig help [command ...]: the list, or each command's help in turn.
int cmd_help(int argc, char **argv);
