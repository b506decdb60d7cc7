/*
 * Both commands ignore their arguments and give exit status 1.
 */
#include "evaluate.h"

int cmd_eval(int, char **) { return 1; }
int cmd_cv(int, char **) { return 1; }
