// The thread count and the task runners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "threads.h"

namespace {

struct threads_guard {
  ~threads_guard() { set_nos_threads(0); }
};

TEST(Threads, CountFromSettingAndEnvironment) {
  threads_guard guard;
  struct parse_case {
    const char *text;
    int ok, n;
  };
  const parse_case cases[] = {{"1", 1, 1}, {"7", 1, 7}, {"1024", 1, 1024}, {"0", 0, 0},
                              {"1025", 0, 0}, {"", 0, 0}, {"-2", 0, 0}, {"3x", 0, 0},
                              {" 3", 0, 0}, {"99999999999999999999", 0, 0}};
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.text);
    int n = -1;
    EXPECT_EQ(parse_nos_threads(c.text, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.n);
    }
  }
  setenv("SPRIG_THREADS", "5", 1);
  read_run_config();
  set_nos_threads(0);
  EXPECT_EQ(nos_threads(), 5);
  set_nos_threads(3);
  EXPECT_EQ(nos_threads(), 3);
  // Without a setting: the processors the process may run on.
  unsetenv("SPRIG_THREADS");
  read_run_config();
  set_nos_threads(0);
  EXPECT_GE(nos_threads(), 1);
  // A bad setting is refused with a message and status 1.
  setenv("SPRIG_THREADS", "many", 1);
  EXPECT_EXIT(check_threads_setting(), testing::ExitedWithCode(1),
              "^SPRIG_THREADS must be a number of threads from 1 to 1024, not many\n$");
  unsetenv("SPRIG_THREADS");
}

// Every task runs once; done() sees the tasks in order, each after its work,
// and never more than `window` tasks are started past the last one done.
TEST(Threads, TasksRunOnceAndFinishInOrder) {
  threads_guard guard;
  for (int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    set_nos_threads(threads);
    for (int nos : {0, 1, 5, 200}) {
      std::vector<std::atomic<int>> runs((size_t)nos);
      run_tasks(nos, [&](int i) { runs[(size_t)i]++; });
      for (int i = 0; i < nos; i++) EXPECT_EQ(runs[(size_t)i].load(), 1);

      // Handed over by the calling thread, or by any, one at a time.
      for (auto in_order : {run_tasks_in_order, run_tasks_handed_on}) {
        const int window = 3;
        std::vector<std::atomic<int>> worked((size_t)nos);
        std::atomic<int> started{0}, done_count{0}, in_done{0};
        std::vector<int> order;
        std::atomic<bool> ahead{false}, together{false};
        in_order(
            nos, window,
            [&](int i) {
              if (i >= done_count.load() + window) ahead = true;
              started++;
              worked[(size_t)i]++;
            },
            [&](int i) {
              if (in_done++ != 0) together = true;
              EXPECT_EQ(worked[(size_t)i].load(), 1);
              order.push_back(i);
              std::this_thread::yield();
              done_count++;
              in_done--;
            });
        EXPECT_FALSE(ahead.load());
        EXPECT_FALSE(together.load());
        EXPECT_EQ(started.load(), nos);
        ASSERT_EQ((int)order.size(), nos);
        for (int i = 0; i < nos; i++) EXPECT_EQ(order[(size_t)i], i);
      }
    }
  }
}


// The helper threads are kept from run to run: every run still does each of
// its tasks once, whatever ran before, with the thread count raised between
// runs, runs started inside a task, and runs started by several threads at
// once (the later ones start threads of their own).
TEST(Threads, KeptHelpersRunEveryTaskOnce) {
  threads_guard guard;
  for (int threads : {2, 7, 3, 12}) {
    SCOPED_TRACE(threads);
    set_nos_threads(threads);
    for (int round = 0; round < 50; round++) {
      const int nos = 1 + round % 40;
      std::vector<std::atomic<int>> runs((size_t)nos);
      run_tasks(nos, [&](int i) { runs[(size_t)i]++; });
      for (int i = 0; i < nos; i++) ASSERT_EQ(runs[(size_t)i].load(), 1);
    }
  }

  // Within a task, and on a limited number of threads.
  set_nos_threads(5);
  std::vector<std::atomic<int>> inner(6 * 9);
  run_tasks(6, [&](int i) { run_tasks_on(3, 9, [&](int j) { inner[(size_t)(i * 9 + j)]++; }); });
  for (auto &n : inner) EXPECT_EQ(n.load(), 1);

  // From several threads at once.
  std::vector<std::atomic<int>> shared(4 * 100);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; c++)
    callers.emplace_back([&, c] {
      for (int r = 0; r < 10; r++) run_tasks(10, [&](int i) { shared[(size_t)(c * 100 + r * 10 + i)]++; });
    });
  for (std::thread &th : callers) th.join();
  for (auto &n : shared) EXPECT_EQ(n.load(), 1);
}

// Each task is told its thread's place: below the thread count, and never
// shared by two tasks at once, so that per-thread results need no lock.
TEST(Threads, SlotsAreOwnedByOneThreadAtATime) {
  threads_guard guard;
  set_nos_threads(7);
  for (int threads : {1, 2, 5, 7}) {
    SCOPED_TRACE(threads);
    for (int nos : {1, 3, 40}) {
      std::vector<std::atomic<int>> runs((size_t)nos), busy((size_t)threads);
      std::atomic<int> bad{0};
      run_tasks_on_slots(threads, nos, [&](int i, int slot) {
        if (slot < 0 || slot >= std::min(threads, nos) || busy[(size_t)slot].fetch_add(1) != 0) {
          bad++;
          return;
        }
        runs[(size_t)i]++;
        std::this_thread::yield();
        busy[(size_t)slot]--;
      });
      EXPECT_EQ(bad.load(), 0);
      for (int i = 0; i < nos; i++) ASSERT_EQ(runs[(size_t)i].load(), 1);
    }
  }
}

// The threads that work for a run, the kept helpers and those a nested run
// starts, block the signals sent to the process, so that these reach the
// thread that started the run (which may block them while it changes what
// a handler reads); the starting thread's own mask is left as it was.
TEST(Threads, WorkersLeaveSignalsToTheCaller) {
  threads_guard guard;
  auto blocked = [](int sig) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
  };
  const std::thread::id caller = std::this_thread::get_id();
  ASSERT_FALSE(blocked(SIGTERM));
  set_nos_threads(4);
  std::atomic<int> on_workers{0}, unblocked{0}, fault_blocked{0};
  for (int round = 0; round < 20; round++)
    run_tasks(8, [&](int) {
      run_tasks_on(2, 2, [&](int) {
        if (std::this_thread::get_id() == caller) return;
        on_workers++;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) unblocked += !blocked(sig);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) fault_blocked += blocked(sig);
      });
    });
  EXPECT_GT(on_workers.load(), 0);
  EXPECT_EQ(unblocked.load(), 0);
  EXPECT_EQ(fault_blocked.load(), 0);
  EXPECT_FALSE(blocked(SIGTERM));
}

// Helpers started ahead, from a thread of their own, serve the first runs
// as those started by a run do: every task once, from several callers too,
// and the process's signals left to the caller. In a process of its own,
// so that no earlier test has started the helpers already.
TEST(Threads, HelpersStartedAheadServeTheRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a run left waiting for helpers fails
        set_nos_threads(6);
        start_helpers_early();
        start_helpers_early();  // already under way: nothing more
        static thread_local bool a_caller = false;
        a_caller = true;
        std::vector<std::atomic<int>> runs(4 * 200);
        std::atomic<int> unblocked{0};
        auto task = [&](int at) {
          runs[(size_t)at]++;
          sigset_t now;
          pthread_sigmask(SIG_BLOCK, nullptr, &now);
          if (!a_caller && !sigismember(&now, SIGTERM)) unblocked++;
        };
        for (int r = 0; r < 5; r++) run_tasks(40, [&](int i) { task(r * 40 + i); });
        std::vector<std::thread> callers;
        for (int c = 1; c < 4; c++)
          callers.emplace_back([&, c] {
            a_caller = true;
            for (int r = 0; r < 5; r++) run_tasks(40, [&](int i) { task(c * 200 + r * 40 + i); });
          });
        for (std::thread &th : callers) th.join();
        bool ok = unblocked.load() == 0;
        for (auto &n : runs) ok = ok && n.load() == 1;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A child forked while the helpers exist has none of them: its runs start
// helpers of its own rather than wait for the parent's.
TEST(Threads, ForkedChildStartsItsOwnHelpers) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Neither sanitizer's run-time starts threads in a child of a threaded
  // process reliably: its own locks may be held across the fork.
  GTEST_SKIP() << "the sanitizers start no threads after a fork";
#endif
  threads_guard guard;
  set_nos_threads(4);
  std::atomic<int> warm{0};
  run_tasks(8, [&](int) { warm++; });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // a child left waiting for helpers it does not have fails
    std::atomic<int> sum{0};
    for (int r = 0; r < 20; r++) run_tasks(8, [&](int i) { sum += i; });
    // From 4 threads only the helpers work on these tasks.
    int handed = 0;
    run_tasks_in_order(8, 2, [&](int i) { sum += i; }, [&](int) { handed++; });
    _exit(sum.load() == 21 * 28 && handed == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
