/*
 * Answers the import command with exit status 1, reading no arguments.
 */
#include "csv_import.h"

int cmd_import(int, char **) { return 1; }
