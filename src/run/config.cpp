// The run's settings from the environment, read once as the run starts.
#include "config.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

#include "par_apply.h"
#include "par_read.h"
#include "threads.h"

// Before read_run_config the settings are unset, but the machine's memory is
// already read: a run that reads no settings (a test's) still refuses what
// the machine cannot hold.
static run_config unread_settings() {
  run_config c;
  c.memory = machine_memory();
  return c;
}
static run_config settings = unread_settings();

const run_config &run_settings() { return settings; }

int check_threads_setting() {
  const char *s = getenv("SPRIG_THREADS");
  int n = 0;
  if (s && !parse_nos_threads(s, &n)) {
    fprintf(stderr, "SPRIG_THREADS must be a number of threads from 1 to %d, not %s\n",
            THREADS_MAX, s);
    exit(1);
  }
  return n;
}

// Digits at the start of s as milliseconds (at most an hour and a bit);
// 0 when s does not start with one.
static long milliseconds(const char *s) {
  if (!s || *s < '0' || *s > '9') return 0;
  long ms = 0;
  for (; *s >= '0' && *s <= '9' && ms < 3600000; s++) ms = ms * 10 + (*s - '0');
  return ms;
}

// A number read from a file of the system, or -1.
static double number_in_file(const char *path, int field) {
  FILE *fp = fopen(path, "r");
  if (!fp) return -1;
  double v = -1;
  for (int i = 0; i <= field; i++) {
    unsigned long long x;
    if (fscanf(fp, "%llu", &x) != 1) {
      v = -1;
      break;
    }
    v = (double)x;
  }
  fclose(fp);
  return v;
}

double machine_memory() {
  double budget = (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
  // A control group's limit ("max" when there is none) is the machine's.
  double group = number_in_file("/sys/fs/cgroup/memory.max", 0);
  if (group > 0 && group < budget) budget = group;
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && (double)as.rlim_cur < budget)
    budget = (double)as.rlim_cur;
  return budget;
}

static run_config read_settings() {
  run_config c;
  c.threads = check_threads_setting();
  c.mpi_stats = getenv("SPRIG_MPI_STATS") != nullptr;
  if (const char *s = getenv("SPRIG_CHUNK_BYTES")) c.chunk_bytes = atoll(s) > 0 ? atoll(s) : 0;
  if (const char *s = getenv("SPRIG_APPLY_COMPACT_BYTES"); s && *s)
    c.apply_compact_bytes = atoll(s) < 0 ? LLONG_MAX : atoll(s);
  if (const char *s = getenv("SPRIG_CHECK_SLOW")) c.check_slow = strcmp(s, "1") == 0;
  c.meter_ms = milliseconds(getenv("SPRIG_METER_MS"));
  if (const char *s = getenv("SPRIG_MPI_PACKED_SUMS")) c.mpi_packed_sums = strcmp(s, "1") == 0;
#if defined(SPRIG_TEST_HOOKS)
  if (const char *s = getenv("SPRIG_TEST_IMPORT")) c.import_hooks = s;
  if (const char *s = getenv("SPRIG_MPI_KILL_RANK")) c.mpi_kill_rank = atoi(s);
#endif
  c.memory = machine_memory();
  return c;
}

void read_run_config() {
  settings = read_settings();
  set_threads_setting(settings.threads);
  // A chunk size set cuts every table file, whatever its size.
  par_config pc = PAR_DEFAULT_CONFIG;
  if (settings.chunk_bytes > 0) {
    pc.chunk_bytes = settings.chunk_bytes;
    pc.min_file_bytes = 0;
  }
  par_set_config(pc);
  set_apply_compact_limit(settings.apply_compact_bytes < 0 ? APPLY_COMPACT_BYTES
                                                           : settings.apply_compact_bytes);
}
