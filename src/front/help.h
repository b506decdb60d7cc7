// The help texts of `sprig`: the list of commands and each command's own.
#pragma once
#include <cstdio>

// The usage line and the commands, each with a one-line description.
void print_command_list(FILE *fp);
// The help of command `name`: its arguments in words and an example. 0 when
// there is no such command.
int print_command_help(FILE *fp, const char *name);
// 1 when `name` is a command of the list.
int is_sprig_command(const char *name);
