// The thread count and the task runners.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

static int chosen_threads = 0;   // 0: not chosen yet
static int threads_setting = 0;  // the run's set-up's (SPRIG_THREADS); 0: none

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

void set_threads_setting(int n) { threads_setting = n > 0 ? n : 0; }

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
    chosen_threads = threads_setting ? threads_setting : affinity_cpus();
    if (chosen_threads > THREADS_MAX) chosen_threads = THREADS_MAX;
  }
  return chosen_threads;
}

void set_nos_threads(int n) {
  if (n < 0) n = 1;
  chosen_threads = n > THREADS_MAX ? THREADS_MAX : n;
}

// ---------------------------------------------------------------------------
// The helper threads: started once, when a run first needs them, and kept to
// the end of the process, for a run hands work to them many times (every
// table read, every node of the learner) and starting a thread costs about
// as much as some of that work; here, beside threads that touch fresh
// memory, it costs far more, since a new thread's stack is mapped under the
// same lock the page faults take. A job is one body that a number of the
// helpers each run once. Between jobs a helper watches for the next one a
// little while before it sleeps, for the learner's jobs follow each other
// closely, and one woken from sleep joins a job late (on a virtual machine,
// often after the job's first tasks are done).

namespace {

struct pool {
  std::mutex m;
  std::condition_variable go;    // a new job, for the helpers asleep
  std::condition_variable done;  // the last helper of a job finished
  std::vector<std::thread> helpers;
  int sleepers = 0;              // helpers waiting on `go`
  // The current job: its number (counted from 1) in the high 32 bits, the
  // helpers it wants in the next 16 and those that took their part in the
  // low 16. A helper takes its part by raising the low count, compared and
  // swapped with the whole word, so that it is sure of the job it joins; the
  // caller closes the job by lowering the wanted count to the parts taken,
  // so that it never waits for a helper still waking up.
  std::atomic<uint64_t> ticket{0};
  const std::function<void()> *body = nullptr;  // the current job's
  std::atomic<int> finished{0};  // helpers that finished their part
  std::atomic<bool> waiting{false};  // the caller sleeps until they have
};

inline uint32_t job_of(uint64_t t) { return (uint32_t)(t >> 32); }

// A thread for work, started with every signal blocked but those a fault
// raises: a signal sent to the process then goes to a thread of the run's
// own, which may block it while it changes what a handler reads (the list
// of temporary files to remove), and a handler never runs beside that.
template <class F, class... A>
std::thread start_worker(F &&f, A &&...a) {
  sigset_t blocked, old;
  sigfillset(&blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  try {
    std::thread th(std::forward<F>(f), std::forward<A>(a)...);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return th;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}

pool *the_pool = nullptr;
std::thread *early_start = nullptr;  // start_helpers_early's thread, until a job joins it
std::atomic<bool> pool_busy{false};  // a job is under way
thread_local bool on_helper = false;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// About 400 microseconds of watching: longer than most of the learner's
// steps on one thread between its parallel ones, for a helper woken from
// sleep may take longer than that to run again on a virtual machine (at 1M
// rows on 15 threads, learn took 0.066 s watching a hundred microseconds,
// 0.059 s watching 400; 6.5 ms of watching was slower again).
// A helper that took part in the last job watches that long; one that found
// the last job taken by enough helpers watches half as long as it did
// before, down to MIN_SPINS, for the jobs it sees want fewer helpers than
// the pool has, and watching for them only takes processors from the
// threads that work (at 1M rows on 15 threads, a quarter of the run's time
// was helpers watching for jobs that did not want them). Shortening the
// watch of a helper that took part whenever a wait saw no job instead sent
// the helpers to sleep between the learner's steps once a long stretch
// without jobs (the reading) had shortened it: 1M rows on 15 threads took
// 3 ms more.
enum { SPINS = 1 << 14, MIN_SPINS = 1 << 8 };
// A watching helper lets the system run another thread on its processor
// every this many pauses: on a busy machine a thread of the run that works
// may be waiting for it (1M rows on 15 threads, with the machine's other
// processors busy: 0.065 s to 0.056 s). With nothing else to run, the
// processor stays the helper's.
enum { YIELD_SPINS = 64 };

// Takes a part in the job of `t` when it still wants helpers: 1 when taken.
bool join_job(pool *p, uint64_t t) {
  const uint32_t job = job_of(t);
  for (;;) {
    const uint64_t wanted = (t >> 16) & 0xffff, joined = t & 0xffff;
    if (job_of(t) != job || joined >= wanted) return false;
    if (p->ticket.compare_exchange_weak(t, t + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
}

// Moves the calling thread off processor `cpu`, when it may run elsewhere,
// and gives it back every processor it had. A new thread starts beside the
// one that started it, and the scheduler may leave the two sharing that
// processor for tens of milliseconds while another stands idle.
void start_away_from(int cpu) {
#if defined(__linux__)
  cpu_set_t all;
  CPU_ZERO(&all);
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof all, &all) != 0) return;
  if (CPU_COUNT(&all) < 2 || !CPU_ISSET(cpu, &all)) return;
  cpu_set_t others = all;
  CPU_CLR(cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof all, &all);
#else
  (void)cpu;
#endif
}

// `seen`: the number of the job before the first this helper may take;
// `starter_cpu`: the processor of the thread the helpers are started for.
void helper_loop(pool *p, uint32_t seen, int starter_cpu) {
  start_away_from(starter_cpu);
  on_helper = true;
  int spins = SPINS;  // how long it watches
  for (;;) {
    uint64_t t = p->ticket.load(std::memory_order_acquire);
    for (int i = 0; i < spins && job_of(t) == seen; i++) {
      spin_pause();
      if (i % YIELD_SPINS == YIELD_SPINS - 1) sched_yield();
      t = p->ticket.load(std::memory_order_acquire);
    }
    if (job_of(t) == seen) {
      std::unique_lock<std::mutex> lock(p->m);
      p->sleepers++;
      p->go.wait(lock, [&] { return job_of(p->ticket.load(std::memory_order_acquire)) != seen; });
      p->sleepers--;
      t = p->ticket.load(std::memory_order_acquire);
    }
    seen = job_of(t);
    if (!join_job(p, t)) {  // enough helpers took this job
      spins = std::max(spins / 2, (int)MIN_SPINS);
      continue;
    }
    spins = SPINS;
    (*p->body)();
    p->finished.fetch_add(1, std::memory_order_seq_cst);
    if (p->waiting.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(p->m);
      p->done.notify_one();
    }
  }
}

// A forked child has none of the helpers: it starts its own when it needs
// them. The parent's pool, whose lock a helper may have held, is left be.
void forget_pool_in_child() {
  the_pool = nullptr;
  early_start = nullptr;  // the parent's, as its helpers are
  pool_busy.store(false);
  on_helper = false;
}

// The pool with at least `want` helpers when the system gives them, each
// started away from processor `cpu`; the helpers it has.
int add_helpers(int want, int cpu) {
  if (!the_pool) {
    static bool hooked = false;
    if (!hooked) {
      pthread_atfork(nullptr, nullptr, forget_pool_in_child);
      hooked = true;
    }
    the_pool = new pool;  // kept to the end of the process, as its helpers are
  }
  pool *p = the_pool;
  while ((int)p->helpers.size() < want) {
    try {
      p->helpers.push_back(start_worker(helper_loop, p, job_of(p->ticket.load(std::memory_order_relaxed)), cpu));
    } catch (const std::system_error &) {
      break;  // the helpers started so far, and the caller, do the work
    }
  }
  return (int)p->helpers.size();
}

// The same, once the helpers started early are all there.
int grow_pool(int want) {
  if (early_start) {
    early_start->join();
    delete early_start;
    early_start = nullptr;
  }
  return add_helpers(want, sched_getcpu());
}

}  // namespace

void start_helpers_early() {
  // early_start first: while its thread runs, the pool is that thread's.
  if (early_start || the_pool || on_helper || nos_threads() < 2) return;
  // The thread that starts them first moves off the caller's processor,
  // which it would share meanwhile; they start away from it too.
  const int want = nos_threads() - 1, cpu = sched_getcpu();
  try {
    early_start = new std::thread(start_worker([want, cpu] {
      start_away_from(cpu);
      add_helpers(want, cpu);
    }));
  } catch (const std::system_error &) {
    early_start = nullptr;  // the first job starts them
  }
}

// A job under way: body() running on `extra` threads, the pool's helpers
// or, when the pool is taken, threads of its own.
struct job_run {
  int extra = 0;
  bool pooled = false;
  std::vector<std::thread> threads;
};

// Starts body() on up to `extra` threads beside the calling thread (fewer
// when the system gives fewer); job.extra tells how many. Called from a
// helper, or while another thread's job is under way, it starts threads of
// its own for the job.
static void start_job(job_run &job, int extra, const std::function<void()> &body) {
  if (extra <= 0) return;
  if (on_helper || pool_busy.exchange(true, std::memory_order_acquire)) {
    for (int i = 0; i < extra; i++) {
      try {
        job.threads.push_back(start_worker(body));
      } catch (const std::system_error &) {
        break;
      }
    }
    job.extra = (int)job.threads.size();
    return;
  }
  job.pooled = true;
  job.extra = std::min(extra, grow_pool(extra));
  if (job.extra <= 0) return;
  pool *p = the_pool;
  p->body = &body;
  p->finished.store(0, std::memory_order_relaxed);
  p->waiting.store(false, std::memory_order_relaxed);
  const uint64_t next = (uint64_t)(job_of(p->ticket.load(std::memory_order_relaxed)) + 1) << 32;
  std::lock_guard<std::mutex> lock(p->m);
  p->ticket.store(next | (uint64_t)job.extra << 16, std::memory_order_release);
  if (p->sleepers > 0) p->go.notify_all();
}

// Waits until every thread of the job has finished its body().
static void finish_job(job_run &job) {
  for (std::thread &th : job.threads) th.join();
  if (!job.pooled) return;
  pool *p = the_pool;
  if (job.extra > 0) {
    // No more helpers join: those that did are waited for.
    uint64_t t = p->ticket.load(std::memory_order_relaxed), closed;
    do closed = (t & ~((uint64_t)0xffff << 16)) | (t & 0xffff) << 16;
    while (!p->ticket.compare_exchange_weak(t, closed, std::memory_order_acq_rel, std::memory_order_relaxed));
    const int parts = (int)(t & 0xffff);
    auto all_done = [&] { return p->finished.load(std::memory_order_seq_cst) == parts; };
    for (int i = 0; i < SPINS && !all_done(); i++) spin_pause();
    if (!all_done()) {
      p->waiting.store(true, std::memory_order_seq_cst);
      std::unique_lock<std::mutex> lock(p->m);
      p->done.wait(lock, all_done);
    }
  }
  pool_busy.store(false, std::memory_order_release);
}

void run_tasks_on(int threads, int nos_tasks, const std::function<void(int task)> &work) {
  run_tasks_on_slots(threads, nos_tasks, [&](int task, int) { work(task); });
}

void run_tasks_on_slots(int threads, int nos_tasks, const std::function<void(int task, int slot)> &work) {
  int t = std::min(threads, nos_tasks);
  if (t <= 1) {
    for (int i = 0; i < nos_tasks; i++) work(i, 0);
    return;
  }
  std::atomic<int> next{0}, slots{0};
  // The caller and at most t - 1 helpers run the body, each once.
  const std::function<void()> body = [&]() {
    const int slot = slots.fetch_add(1, std::memory_order_relaxed);
    for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < nos_tasks;) work(i, slot);
  };
  job_run job;
  start_job(job, t - 1, body);
  body();
  finish_job(job);
}

void run_tasks(int nos_tasks, const std::function<void(int task)> &work) {
  run_tasks_on(nos_threads(), nos_tasks, work);
}

task_team learner_team() {
  task_team tm;
  tm.size = nos_threads();
  tm.run = run_tasks_on_slots;
  return tm;
}

// Gives task next_done, finished, to done with the lock released, and moves
// on to the next.
static void hand_over_next(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                           const std::function<void(int task)> &done, int &next_done) {
  const int i = next_done;
  lock.unlock();
  done(i);
  lock.lock();
  next_done++;
  cv.notify_all();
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
  // (and sleeps in between) beside the workers. They leave it a processor of
  // its own: one woken to hand over while every processor runs a worker
  // waits for one, and with it, once the window is full, every worker.
  bool caller_works = t < 4;
  const std::function<void()> worker = body;
  job_run job;
  start_job(job, caller_works ? t - 1 : std::min(t, nos_threads() - 1), worker);
  if (job.extra == 0) caller_works = true;  // no thread to spare: the caller works alone
  {
    std::unique_lock<std::mutex> lock(m);
    while (next_done < nos_tasks) {
      if (finished[(size_t)next_done]) {
        hand_over_next(lock, cv, done, next_done);
      } else if (caller_works && may_start()) {
        run_next(lock);
      } else {
        cv.wait(lock);
      }
    }
  }
  finish_job(job);
}

void run_tasks_handed_on(int nos_tasks, int window, const std::function<void(int task)> &work,
                         const std::function<void(int task)> &done) {
  if (window < 1) window = 1;
  int t = nos_threads();
  if (t > nos_tasks) t = nos_tasks;
  // With a few threads the calling thread works and hands over already.
  if (t < 4) {
    run_tasks_in_order(nos_tasks, window, work, done);
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  int next_start = 0;    // the next task to start
  int next_done = 0;     // the next task to give to done
  bool handing = false;  // a thread is giving tasks to done
  std::vector<char> finished((size_t)nos_tasks, 0);
  auto may_start = [&]() { return next_start < nos_tasks && next_start < next_done + window; };
  // The thread that finishes the next task to hand over hands it over, and
  // the finished ones after it, unless another thread is doing so: that one
  // takes it on as it goes.
  auto hand_over = [&](std::unique_lock<std::mutex> &lock) {
    if (handing) return;
    handing = true;
    while (next_done < nos_tasks && finished[(size_t)next_done]) hand_over_next(lock, cv, done, next_done);
    handing = false;
  };
  auto body = [&]() {
    std::unique_lock<std::mutex> lock(m);
    while (next_start < nos_tasks) {
      if (!may_start()) {
        cv.wait(lock);
        continue;
      }
      int i = next_start++;
      lock.unlock();
      work(i);
      lock.lock();
      finished[(size_t)i] = 1;
      hand_over(lock);
      cv.notify_all();
    }
  };
  const std::function<void()> worker = body;
  job_run job;
  start_job(job, t - 1, worker);
  body();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return next_done >= nos_tasks; });
  }
  finish_job(job);
}
