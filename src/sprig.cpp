// The front door: `sprig COMMAND ARGS`.
#include "main.h"

int main(int argc, char **argv) {
  start_run();
  if (argc < 2) return 1;
  set_progname(argv[1]);
  int status = run_command(argc - 1, argv + 1);
  return status < 0 ? 1 : status;
}
