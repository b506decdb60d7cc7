// The progress meter. A thread of its own sleeps and redraws the line, so
// that the run itself never waits on the meter and no timer signal of the
// run's own can end it. The line is formatted by hand and written with the
// calls that are safe anywhere (fcntl, fstat, lseek, write): the meter may be
// ended from any thread, even one that is about to end the process.
#include "progress.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
enum {
  METER_COLUMNS = 60,     // the meter line is padded to this width
  SCAN_FDS = 256,         // descriptors looked at by progress_inputs
  FIRST_DELAY_MS = 2000,  // the run's time before the line is first shown
  PERIOD_MS = 250,        // between redraws
};
enum meter_state { M_idle, M_running, M_off };

std::atomic<const char *> cur_phase{""};
std::atomic<const char *> then_phase{nullptr};
std::atomic<int> cur_fd{-1};
std::atomic<long long> cur_total{0};
std::atomic<bool> all_inputs{false};
std::atomic<meter_state> state{M_idle};
// Held while the line is drawn or erased; `shown` is changed only then.
std::atomic_flag line_busy = ATOMIC_FLAG_INIT;
bool shown = false;  // a meter line stands on the terminal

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

// Draws the line; on the meter's thread, or on the thread that starts the
// meter when it is shown at once.
static void draw_meter() {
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
  if (write(2, b.text, (size_t)b.n) > 0) shown = true;
}

static void hold_line() {
  while (line_busy.test_and_set(std::memory_order_acquire)) sched_yield();
}

static void release_line() { line_busy.clear(std::memory_order_release); }

// Draws the line unless the meter has ended meanwhile.
static void redraw() {
  hold_line();
  if (state.load() == M_running) draw_meter();
  release_line();
}

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = ms % 1000 * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// SPRIG_METER_MS=N (tests only, N from 1) draws the line as soon as the
// meter starts and every N milliseconds after, instead of after two seconds
// and every quarter of a second.
static long test_period_ms() {
  const char *s = getenv("SPRIG_METER_MS");
  if (!s || *s < '0' || *s > '9') return 0;
  long ms = 0;
  for (; *s >= '0' && *s <= '9' && ms < 3600000; s++) ms = ms * 10 + (*s - '0');
  return ms;
}

struct meter_times {
  long delay, period;  // milliseconds
};

static void *meter_loop(void *arg) {
  const meter_times t = *static_cast<const meter_times *>(arg);
  sleep_ms(t.delay);
  for (;;) {
    redraw();
    if (state.load() != M_running) return nullptr;
    sleep_ms(t.period);
  }
}

static void start_meter() {
  if (state.load() != M_idle) return;
  if (!isatty(2)) {
    state = M_off;
    return;
  }
  const long test_ms = test_period_ms();
  static meter_times times = {FIRST_DELAY_MS, PERIOD_MS};
  if (test_ms) times = {test_ms, test_ms};
  state = M_running;
  if (test_ms) redraw();
  // The meter's thread takes no signal: those sent to the run go to its
  // own threads, as they would without a meter.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attr;
  pthread_t th;
  int started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&th, &attr, meter_loop, &times) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  atexit(progress_end);
  if (!started) progress_end();  // no meter, and the line drawn is erased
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
  meter_state was = M_running;
  if (!state.compare_exchange_strong(was, M_off)) return;
  // A line being drawn is finished first; none is drawn after.
  hold_line();
  if (shown) {
    char blank[METER_COLUMNS + 3];
    blank[0] = '\r';
    memset(blank + 1, ' ', METER_COLUMNS);
    blank[METER_COLUMNS + 1] = '\r';
    ssize_t w = write(2, blank, METER_COLUMNS + 2);
    (void)w;
    shown = false;
  }
  release_line();
}
