// The classic executable: `main` and the five command names.
#include "main.h"
#include "start.h"

int main(int argc, char **argv) {
  start_run();
  return run_classic(argc, argv);
}
