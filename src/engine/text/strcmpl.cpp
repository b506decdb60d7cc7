#include "strcmpl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <unistd.h>


static inline int fold_ch(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

int strcmpl(const char *s1, const char *s2) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
  for (;; a++, b++) {
    int ca = fold_ch(*a), cb = fold_ch(*b);
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

char *xstrdup(const char *s) {
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (!copy) out_of_memory();
  memcpy(copy, s, n);
  return copy;
}

void out_of_memory() {
  // Threads that run out together: the first says so and ends the run, the
  // others wait for the end rather than say it again. The end runs no
  // destructor, which would free what other threads still read.
  static std::atomic<bool> said{false};
  if (said.exchange(true)) {
    for (;;) pause();
  }
  end_run_with("out of memory\n");
}

static void (*run_ending)(const char *message) = nullptr;

void set_run_ending(void (*end)(const char *message)) { run_ending = end; }

void end_run_with(const char *message) {
  if (run_ending) run_ending(message);
  for (size_t n = strlen(message); n > 0;) {
    ssize_t w = write(2, message, n);
    if (w <= 0) break;
    message += w;
    n -= (size_t)w;
  }
  _exit(1);
}
