// Process set-up, the program name and the usage message.
#include "start.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "outputs.h"
#include "strcmpl.h"
#include "threads.h"

#if defined(__SANITIZE_ADDRESS__)
// Everything read or built lives until the process ends and is never freed
// on purpose; leak reports would only list that.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

char progname[31];
const char *usage_string = "none";

void set_progname(const char *path) {
  int n = 0;
  if (path) {
    const char *start = path;
    for (const char *p = path; *p; p++)
      if (*p == '/' || *p == '\\') start = p + 1;
    for (const char *p = start; *p && *p != '.' && n < 30; p++) {
      char c = *p;
      progname[n++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  progname[n] = '\0';
}

int is_progname(const char *name) { return strcmpl(name, progname) == 0; }

void usage() {
  fprintf(stderr, "usage: %s %s\n", progname, usage_string);
  exit(1);
}

static void out_of_memory_handler() { out_of_memory(); }

// Tables of millions of rows make a run's memory mostly fresh pages, and on
// some machines touching fresh memory costs more than the work done in it.
// The C library is asked to grow its heap in one large step that the system
// may back with huge pages; untouched parts of it cost nothing.
static void prefer_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  const size_t step = size_t(256) << 20, huge = size_t(2) << 20;
  // Address space reserved ahead counts against a limit on it: keep to the
  // ordinary growth under one.
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0) return;
  if (as.rlim_cur != RLIM_INFINITY) {
    // Every thread's heap of its own reserves 64 MB of address space: a
    // machine's cores' worth of them overran a limit of a gigabyte while a
    // run held a few megabytes. Under a limit the threads share one heap.
    mallopt(M_ARENA_MAX, 1);
    return;
  }
  mallopt(M_TOP_PAD, (int)step);
  mallopt(M_TRIM_THRESHOLD, (int)(2 * step));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  void *probe = malloc(huge);
  if (!probe) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(probe) + huge - 1) & ~(uintptr_t)(huge - 1);
  uintptr_t hi = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(uintptr_t)(huge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
  free(probe);
#endif
}

void start_run() {
  check_threads_setting();
  prefer_huge_pages();
  set_run_ending(end_run_at_once);
  std::set_new_handler(out_of_memory_handler);
  // A write past a file size limit is a failed write like any other, so
  // that the file it was meant to replace is kept.
  signal(SIGXFSZ, SIG_IGN);
  start_outputs();
}
