// `sprig export`: a tree taken out of sprig, as a JSON document, one SQL
// expression, a Python function or a C function. Each stores a row's values
// as the import stored them before it compares, so that it gives every row
// the class sprig gives it.
#pragma once

// argv[0] is the command word. Gives the exit status.
int cmd_export(int argc, char **argv);
