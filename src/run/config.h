// The run's settings from the environment: every SPRIG_* variable is read
// here, once, as the run starts, and each is handed to the part that takes
// it; the parts above read the rest from run_settings().
#pragma once
#include <string>

struct run_config {
  // SPRIG_THREADS: the thread count, 0 when not set (the processors the
  // process may run on).
  int threads = 0;
  // SPRIG_MPI_STATS set: rank 0 of a spread command reports its traffic,
  // times and memory (for the benchmark).
  bool mpi_stats = false;

  // Test-only settings, which make small inputs take the paths of large
  // ones or show at once what otherwise takes time.
  // SPRIG_CHUNK_BYTES: every table file cut into chunks of this many bytes,
  // whatever its size; 0 when not set.
  long long chunk_bytes = 0;
  // SPRIG_APPLY_COMPACT_BYTES: the most bytes of compact rows class and
  // split keep from a few threads on, LLONG_MAX for a negative setting (no
  // limit but the file's quarter); -1 when not set (the reader's own).
  long long apply_compact_bytes = -1;
  // SPRIG_CHECK_SLOW=1: the table check leaves every line to its scanner.
  bool check_slow = false;
  // SPRIG_METER_MS=N: the progress meter drawn at once and every N
  // milliseconds; 0 when not set.
  long meter_ms = 0;
  // SPRIG_MPI_PACKED_SUMS=1: a spread learn sums its counts packed, as
  // ranks on several machines do, on one machine too.
  bool mpi_packed_sums = false;

  // Test-only fault injection, read only by the tests' own copy of this file
  // (built with SPRIG_TEST_HOOKS); in the libraries and the executables
  // installed always as here.
  // SPRIG_TEST_IMPORT: the import's named steps at which it acts as a test
  // needs (see csv_import.cpp).
  std::string import_hooks;
  // SPRIG_MPI_KILL_RANK: the rank that ends itself while learning; -1 none.
  int mpi_kill_rank = -1;

  // Not a setting but the machine's: the most memory it can give the run
  // (machine_memory), which the learner's candidates must fit.
  double memory = 0;
};

// Reads every setting and hands each to the part that takes it (the thread
// count, the chunk size, the compact rows' limit); start_run calls it first.
// A test that changes the environment calls it again. A bad SPRIG_THREADS
// ends the run as check_threads_setting does.
void read_run_config();
// The settings read last (all unset before read_run_config, but for the
// machine's memory).
const run_config &run_settings();
// The most memory the machine can give the run, in bytes: its physical
// memory, the control group's limit when that is less, and the address-space
// limit when one is set and less. (What the run holds besides, its tables
// above all, is not taken off: a run that cannot have that ends with "out of
// memory".) Read afresh on each call; the run's is read_run_config's.
double machine_memory();
// The machine's memory as the run read it at start (run_settings().memory).
inline double run_memory() { return run_settings().memory; }
// Reads SPRIG_THREADS: the count it gives, 0 when it is not set; when it is
// set and not a count from 1 to THREADS_MAX, writes "SPRIG_THREADS must be a
// number of threads from 1 to 1024, not TEXT" to standard error and ends the
// run with status 1.
int check_threads_setting();
