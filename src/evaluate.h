// `sprig eval` and `sprig cv`: how well a tree classifies labelled tables.
#pragma once

// argv[0] is the command word. Each gives the exit status.
int cmd_eval(int argc, char **argv);
int cmd_cv(int argc, char **argv);
