// `sprig import`: a CSV file made into a ready project directory.
#pragma once

// sprig import DATA [--class COLUMN] [--out DIR] [--test FRACTION --seed N] ...
// argv[0] is the command word. Gives the exit status.
int cmd_import(int argc, char **argv);
