/*
 * Answers both tree commands with exit status 1, whatever their arguments.
 */
#include "tree_draw.h"

int cmd_dot(int, char **) { return 1; }
int cmd_rules(int, char **) { return 1; }
