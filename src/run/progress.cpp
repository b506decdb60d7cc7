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

#include "chunks.h"
#include "config.h"

namespace {
enum {
  METER_COLUMNS = 60,     // the meter line is padded to this width
  SCAN_FDS = CHUNK_MARK_FDS,  // descriptors looked at by progress_inputs
  FIRST_DELAY_MS = 2000,  // the run's time before the line is first shown
  PERIOD_MS = 250,        // between redraws
};
enum meter_state { M_idle, M_running, M_off };

std::atomic<const char *> cur_phase{""};
std::atomic<const char *> then_phase{nullptr};
std::atomic<int> cur_fd{-1};
std::atomic<long long> cur_total{0};
std::atomic<bool> all_inputs{false};
std::atomic<bool> counted{false};     // the bytes done are told by progress_at
std::atomic<long long> done_bytes{0};
std::atomic<meter_state> state{M_idle};
// Held while the line is drawn or erased; `shown` is changed only then.
std::atomic_flag line_busy = ATOMIC_FLAG_INIT;
bool shown = false;  // a meter line stands on the terminal
// The run holds the line (progress_hold): the meter draws nothing until it
// lets go, and a meter ended meanwhile does not wait for it.
std::atomic<bool> run_holds{false};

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

// The bytes of the file `fd` read so far: its offset, or as far as the
// chunk readers have read it when that is further; -1 when it is closed.
static long long bytes_of(int fd) {
  off_t off = lseek(fd, 0, SEEK_CUR);
  if (off < 0) return -1;
  long long mark = chunk_mark(fd);
  return mark > (long long)off ? mark : (long long)off;
}

// The bytes read so far: those of the phase's descriptor, or the sum over
// every regular file open for reading.
static long long bytes_read() {
  if (counted.load()) return done_bytes.load(std::memory_order_relaxed);
  if (!all_inputs.load()) {
    int fd = cur_fd.load();
    return fd < 0 ? -1 : bytes_of(fd);
  }
  long long sum = 0;
  for (int fd = 3; fd < SCAN_FDS; fd++) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) != O_RDONLY) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    long long got = bytes_of(fd);
    if (got > 0) sum += got < (long long)st.st_size ? got : (long long)st.st_size;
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
  // A test's period (SPRIG_METER_MS) draws the line as soon as the meter
  // starts and every so many milliseconds after.
  const long test_ms = run_settings().meter_ms;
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

// A test's period (SPRIG_METER_MS) also draws each phase as it starts and
// as it ends, so that every phase of a short run is seen, with its last
// figures.
static void draw_for_tests() {
  if (state.load() == M_running && !run_holds.load() && run_settings().meter_ms) redraw();
}

void progress_phase(const char *phase, int fd, long long total) {
  draw_for_tests();
  all_inputs = false;
  counted = false;
  cur_phase = phase ? phase : "";
  cur_fd = fd;
  cur_total = total;
  start_meter();
  draw_for_tests();
}

void progress_inputs(const char *phase, long long total, const char *then) {
  draw_for_tests();
  counted = false;
  cur_phase = phase ? phase : "";
  then_phase = then;
  cur_total = total;
  all_inputs = true;
  start_meter();
  draw_for_tests();
}

void progress_counted(const char *phase, long long total) {
  draw_for_tests();
  all_inputs = false;
  done_bytes.store(0, std::memory_order_relaxed);
  cur_phase = phase ? phase : "";
  cur_fd = -1;
  cur_total = total;
  counted = true;
  start_meter();
  draw_for_tests();
}

void progress_at(long long done) { done_bytes.store(done, std::memory_order_relaxed); }

void progress_add(long long bytes) { done_bytes.fetch_add(bytes, std::memory_order_relaxed); }

// Writes blanks over a meter line that stands on the terminal; the line is held.
static void erase_line() {
  if (!shown) return;
  char blank[METER_COLUMNS + 3];
  blank[0] = '\r';
  memset(blank + 1, ' ', METER_COLUMNS);
  blank[METER_COLUMNS + 1] = '\r';
  ssize_t w = write(2, blank, METER_COLUMNS + 2);
  (void)w;
  shown = false;
}

void progress_hold() {
  if (state.load() != M_running || run_holds.load()) return;
  hold_line();
  run_holds = true;
  erase_line();
}

void progress_release() {
  if (run_holds.exchange(false)) release_line();
}

void progress_end() {
  draw_for_tests();
  meter_state was = M_running;
  if (!state.compare_exchange_strong(was, M_off)) return;
  // A line being drawn is finished first; none is drawn after.
  // A line the run holds is the run's to let go; it may be ending from
  // within that hold (a signal, an exit).
  const bool held = run_holds.load();
  if (!held) hold_line();
  erase_line();
  if (!held) release_line();
}

void progress_off() {
  meter_state was = M_idle;
  state.compare_exchange_strong(was, M_off);
}
