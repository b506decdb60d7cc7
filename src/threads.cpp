// The thread count and the task runners.
#include "threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

static int chosen_threads = 0;  // 0: not chosen yet

int parse_nos_threads(const char *text, int *n) {
  if (!text || !*text) return 0;
  long v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > THREADS_MAX) return 0;
  }
  if (v < 1) return 0;
  *n = (int)v;
  return 1;
}

void check_threads_setting() {
  const char *s = getenv("SPRIG_THREADS");
  int n;
  if (s && !parse_nos_threads(s, &n)) {
    fprintf(stderr, "SPRIG_THREADS must be a number of threads from 1 to %d, not %s\n",
            THREADS_MAX, s);
    exit(1);
  }
}

// The processors this process may run on.
static int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int nos_threads() {
  if (chosen_threads == 0) {
    int n;
    const char *s = getenv("SPRIG_THREADS");
    chosen_threads = s && parse_nos_threads(s, &n) ? n : affinity_cpus();
    if (chosen_threads > THREADS_MAX) chosen_threads = THREADS_MAX;
  }
  return chosen_threads;
}

void set_nos_threads(int n) {
  if (n < 0) n = 1;
  chosen_threads = n > THREADS_MAX ? THREADS_MAX : n;
}

// Starts up to `extra` threads running body(); fewer when the system refuses
// more. The caller joins them.
static void start_threads(std::vector<std::thread> &threads, int extra,
                          const std::function<void()> &body) {
  for (int i = 0; i < extra; i++) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error &) {
      break;  // the threads started so far, and the caller, do the work
    }
  }
}

void run_tasks(int nos_tasks, const std::function<void(int task)> &work) {
  int t = nos_threads();
  if (t > nos_tasks) t = nos_tasks;
  if (t <= 1) {
    for (int i = 0; i < nos_tasks; i++) work(i);
    return;
  }
  std::atomic<int> next{0};
  auto body = [&]() {
    for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < nos_tasks;) work(i);
  };
  std::vector<std::thread> threads;
  start_threads(threads, t - 1, body);
  body();
  for (std::thread &th : threads) th.join();
}

void run_tasks_in_order(int nos_tasks, int window, const std::function<void(int task)> &work,
                        const std::function<void(int task)> &done) {
  if (window < 1) window = 1;
  int t = nos_threads();
  if (t > nos_tasks) t = nos_tasks;
  if (t <= 1) {
    for (int i = 0; i < nos_tasks; i++) {
      work(i);
      done(i);
    }
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  int next_start = 0;  // the next task to start
  int next_done = 0;   // the next task to give to done
  std::vector<char> finished((size_t)nos_tasks, 0);
  auto may_start = [&]() { return next_start < nos_tasks && next_start < next_done + window; };

  // Takes the next task and runs it with the lock released.
  auto run_next = [&](std::unique_lock<std::mutex> &lock) {
    int i = next_start++;
    lock.unlock();
    work(i);
    lock.lock();
    finished[(size_t)i] = 1;
    cv.notify_all();
  };
  auto body = [&]() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      if (next_start >= nos_tasks) return;
      if (!may_start()) {
        cv.wait(lock);
        continue;
      }
      run_next(lock);
    }
  };
  // The calling thread hands finished tasks to done in order. With a few
  // threads it also works on tasks while the next one to hand over is still
  // running; with more, a task it took would hold up the hand-over, and with
  // it every worker waiting for room in the window, so it only hands over
  // (and sleeps in between) beside `t` workers.
  const bool caller_works = t < 4;
  std::vector<std::thread> threads;
  start_threads(threads, caller_works ? t - 1 : t, body);
  {
    std::unique_lock<std::mutex> lock(m);
    while (next_done < nos_tasks) {
      if (finished[(size_t)next_done]) {
        int i = next_done;
        lock.unlock();
        done(i);
        lock.lock();
        next_done++;
        cv.notify_all();
      } else if (caller_works && may_start()) {
        run_next(lock);
      } else {
        cv.wait(lock);
      }
    }
  }
  for (std::thread &th : threads) th.join();
}
