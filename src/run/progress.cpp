// The progress meter. A timer signal redraws the line; its handler uses only
// calls that are safe there (fcntl, fstat, lseek, write) and formats the
// line by hand, so the run itself never waits on the meter.
#include "progress.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
enum {
  METER_COLUMNS = 60,  // the meter line is padded to this width
  SCAN_FDS = 256,      // descriptors looked at by progress_inputs
};
enum meter_state { M_idle, M_running, M_off };

std::atomic<const char *> cur_phase{""};
std::atomic<const char *> then_phase{nullptr};
std::atomic<int> cur_fd{-1};
std::atomic<long long> cur_total{0};
std::atomic<bool> all_inputs{false};
volatile sig_atomic_t shown = 0;  // a meter line stands on the terminal
meter_state state = M_idle;

struct line_buf {
  char text[METER_COLUMNS + 64];
  int n = 0;
  void add(const char *s) {
    while (*s && n < (int)sizeof text - 2) text[n++] = *s++;
  }
  void add_num(long long v) {
    char d[24];
    int k = 0;
    if (v < 0) v = 0;
    do {
      d[k++] = char('0' + v % 10);
      v /= 10;
    } while (v && k < 24);
    while (k > 0 && n < (int)sizeof text - 2) text[n++] = d[--k];
  }
  // Bytes as megabytes with one decimal.
  void add_mb(long long bytes) {
    add_num(bytes / 1000000);
    add(".");
    add_num(bytes / 100000 % 10);
  }
};
}  // namespace

// The bytes read so far: the offset of the phase's descriptor, or the sum of
// the offsets of every regular file open for reading.
static long long bytes_read() {
  if (!all_inputs.load()) {
    int fd = cur_fd.load();
    if (fd < 0) return -1;
    off_t off = lseek(fd, 0, SEEK_CUR);
    return off < 0 ? -1 : (long long)off;
  }
  long long sum = 0;
  for (int fd = 3; fd < SCAN_FDS; fd++) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) != O_RDONLY) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    off_t off = lseek(fd, 0, SEEK_CUR);
    if (off > 0) sum += (long long)off;
  }
  return sum;
}

static void draw_meter(int) {
  int saved = errno;
  line_buf b;
  b.add("\rsprig: ");
  long long done = bytes_read();
  long long total = cur_total.load();
  const char *then = then_phase.load();
  if (all_inputs.load() && then && total > 0 && done >= total) {
    b.add(then);
  } else {
    b.add(cur_phase.load());
    if (done >= 0) {
      b.add(" ");
      b.add_mb(done);
      if (total > 0) {
        if (done > total) done = total;
        b.add(" of ");
        b.add_mb(total);
        b.add(" MB (");
        b.add_num(done * 100 / total);
        b.add("%)");
      } else {
        b.add(" MB");
      }
    }
  }
  while (b.n < METER_COLUMNS + 1) b.text[b.n++] = ' ';
  if (write(2, b.text, (size_t)b.n) > 0) shown = 1;
  errno = saved;
}

static void start_meter() {
  if (state != M_idle) return;
  if (!isatty(2)) {
    state = M_off;
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = draw_meter;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // reads and writes go on undisturbed
  if (sigaction(SIGALRM, &sa, nullptr) != 0) {
    state = M_off;
    return;
  }
  struct itimerval it;
  memset(&it, 0, sizeof it);
  it.it_value.tv_sec = 2;
  it.it_interval.tv_usec = 250000;
  if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
    state = M_off;
    return;
  }
  state = M_running;
  atexit(progress_end);
}

void progress_phase(const char *phase, int fd, long long total) {
  all_inputs = false;
  cur_phase = phase ? phase : "";
  cur_fd = fd;
  cur_total = total;
  start_meter();
}

void progress_inputs(const char *phase, long long total, const char *then) {
  cur_phase = phase ? phase : "";
  then_phase = then;
  cur_total = total;
  all_inputs = true;
  start_meter();
}

void progress_end() {
  if (state != M_running) return;
  state = M_off;
  struct itimerval it;
  memset(&it, 0, sizeof it);
  setitimer(ITIMER_REAL, &it, nullptr);
  signal(SIGALRM, SIG_IGN);  // a signal still pending is dropped
  if (shown) {
    char blank[METER_COLUMNS + 3];
    blank[0] = '\r';
    memset(blank + 1, ' ', METER_COLUMNS);
    blank[METER_COLUMNS + 1] = '\r';
    ssize_t w = write(2, blank, METER_COLUMNS + 2);
    (void)w;
    shown = 0;
  }
}
