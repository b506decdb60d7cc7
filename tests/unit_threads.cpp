// The thread count and the task runners.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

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
  set_nos_threads(0);
  EXPECT_EQ(nos_threads(), 5);
  set_nos_threads(3);
  EXPECT_EQ(nos_threads(), 3);
  // Without a setting: the processors the process may run on.
  unsetenv("SPRIG_THREADS");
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

      const int window = 3;
      std::vector<std::atomic<int>> worked((size_t)nos);
      std::atomic<int> started{0}, done_count{0};
      std::vector<int> order;
      std::atomic<bool> ahead{false};
      run_tasks_in_order(
          nos, window,
          [&](int i) {
            if (i >= done_count.load() + window) ahead = true;
            started++;
            worked[(size_t)i]++;
          },
          [&](int i) {
            EXPECT_EQ(worked[(size_t)i].load(), 1);
            order.push_back(i);
            done_count++;
          });
      EXPECT_FALSE(ahead.load());
      EXPECT_EQ(started.load(), nos);
      ASSERT_EQ((int)order.size(), nos);
      for (int i = 0; i < nos; i++) EXPECT_EQ(order[(size_t)i], i);
    }
  }
}

}  // namespace
