// New data encoded as an existing import encoded its CSV: `sprig predict`
// (a tree applied to a CSV, predictions written as CSV) and `sprig import
// --like` (a project directory in the old import's encoding).
#pragma once

// sprig predict DIR TREE NEW.csv [-o OUT.csv] [--skip-bad] [--eval] [--sep C]
// argv[0] is the command word. Gives the exit status.
int cmd_predict(int argc, char **argv);

// sprig import --like DIR NEW.csv [--out NEWDIR] [--sep C] [--force]
// argv[0] is the command word. Gives the exit status.
int cmd_import_like(int argc, char **argv);

// The usage lines (without "usage: ").
extern const char *const predict_usage;
extern const char *const import_like_usage;
