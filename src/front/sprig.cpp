// The front door: `sprig COMMAND ARGS`.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cluster.h"
#include "csv_import.h"
#include "evaluate.h"
#include "front.h"
#include "help.h"
#include "outputs.h"
#include "start.h"
#include "threads.h"
#include "tree_draw.h"

#ifndef SPRIG_VERSION
#error "the build defines SPRIG_VERSION"
#endif

namespace {
// Turns the command line into one call of a command function and gives its result as the exit
// status. Start-up runs first, then leading --threads options are taken off, then help and
// --version are answered, and only then is the word looked up in the table. Each function gets
// argv shifted so that its own word is argv[0].
struct front_command {
  const char *name;
  int (*f)(int argc, char **argv);  // argv[0] is the command word
};
}  // namespace

static const front_command commands[] = {
    {"import", cmd_import},  {"check", cmd_check},     {"learn", front_learn},
    {"class", front_class},  {"split", front_split},   {"asandor", front_asandor},
    {"test", front_test},    {"eval", cmd_eval},       {"cv", cmd_cv},
    {"dot", cmd_dot},        {"rules", cmd_rules},
};

static int unknown_command(const char *word) {
  fprintf(stderr, "sprig: unknown %s %s (sprig help lists the commands)\n",
          word[0] == '-' ? "option" : "command", word);
  return 1;
}

// Takes only the words after "help". Topics print in order, a blank line between them, until the
// first unknown one, which ends the run with status 1.
static int help(int argc, char **argv) {
  if (argc < 1) {
    print_command_list(stdout);
    return 0;
  }
  for (int i = 0; i < argc; i++) {
    const char *name = strcmp(argv[i], "--help") == 0 ? "help" : argv[i];
    if (!is_sprig_command(name)) return unknown_command(name);
    if (i) fputc('\n', stdout);
    print_command_help(stdout, name);
  }
  return 0;
}

int main(int argc, char **argv) {
  // Gets the addresses of argc and argv, so it comes before anything reads them.
  cluster_start(&argc, &argv);
  start_run();
  if (argc < 2) {
    // At a terminal the list is what was asked for; anywhere else a missing
    // command is a mistake that a script should notice.
    if (isatty(0)) {
      print_command_list(stdout);
      return 0;
    }
    print_command_list(stderr);
    return 1;
  }
  // Options of the front door itself come before the command word.
  while (argc >= 2 && strncmp(argv[1], "--threads", 9) == 0 &&
         (argv[1][9] == '\0' || argv[1][9] == '=')) {
    // "--threads=4" holds its value from character 10; "--threads 4" takes the next word, or null
    // if there is none.
    const char *value = argv[1][9] == '=' ? argv[1] + 10 : argc >= 3 ? argv[2] : nullptr;
    int n = 0;
    if (!value || !parse_nos_threads(value, &n)) {
      fprintf(stderr, "sprig: --threads takes a number of threads from 1 to %d, not %s\n",
              THREADS_MAX, value ? value : "nothing");
      return 1;
    }
    set_nos_threads(n);
    int used = argv[1][9] == '=' ? 1 : 2;
    // Moves the program name up over the words used: "sprig --threads 4 learn x" goes from argc 5
    // to 3, with learn as argv[1]. A repeated option overrides the earlier one.
    argv[used] = argv[0];
    argv += used;
    argc -= used;
  }
  if (argc < 2) {
    print_command_list(stderr);
    return 1;
  }
  const char *word = argv[1];
  if (strcmp(word, "help") == 0 || strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0)
    return help(argc - 2, argv + 2);
  if (strcmp(word, "--version") == 0) {
    printf("sprig %s\n", SPRIG_VERSION);
    return 0;
  }
  for (const front_command &c : commands) {
    if (strcmp(c.name, word) != 0) continue;
    // Finds --help at any position, even where a command would read it as an option's value.
    for (int i = 2; i < argc; i++) {
      if (strcmp(argv[i], "--help") == 0) {
        print_command_help(stdout, word);
        return 0;
      }
    }
    set_progname(word);
    write_open_reasons = true;
    return c.f(argc - 1, argv + 1);
  }
  return unknown_command(word);
}
