// The front door: `sprig COMMAND ARGS`.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cluster.h"
#include "commands.h"
#include "outputs.h"
#include "start.h"
#include "threads.h"

#ifndef SPRIG_VERSION
#error "the build defines SPRIG_VERSION"
#endif

int main(int argc, char **argv) {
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
    const char *value = argv[1][9] == '=' ? argv[1] + 10 : argc >= 3 ? argv[2] : nullptr;
    int n = 0;
    if (!value || !parse_nos_threads(value, &n)) {
      fprintf(stderr, "sprig: --threads takes a number of threads from 1 to %d, not %s\n",
              THREADS_MAX, value ? value : "nothing");
      return 1;
    }
    set_nos_threads(n);
    int used = argv[1][9] == '=' ? 1 : 2;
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
    return cmd_help(argc - 1, argv + 1);
  if (strcmp(word, "--version") == 0) {
    printf("sprig %s\n", SPRIG_VERSION);
    return 0;
  }
  const sprig_command *c = find_sprig_command(word);
  if (!c) return unknown_command(word);
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      print_command_help(stdout, word);
      return 0;
    }
  }
  set_progname(word);
  write_open_reasons = true;
  // A run of several processes spreads the commands the cluster can spread.
  int (*run)(int, char **) = c->run;
  if (cluster_size() > 1 && spread_command(word)) run = spread_command(word);
  return run(argc - 1, argv + 1);
}
