// The team: helpers wait for a job, take its tasks by number from a shared
// counter, and report back when the counter has run past the last task.
#include "team.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

struct team {
  std::vector<std::thread> helpers;
  std::mutex m;
  std::condition_variable go;    // a new job, or the end
  std::condition_variable done;  // every helper finished the job
  unsigned long job = 0;         // number of the current job, counted from 1
  bool stop = false;
  const std::function<void(int)> *work = nullptr;  // the current job's tasks
  int nos_tasks = 0;
  std::atomic<int> next{0};      // the next task to take
  int pending = 0;               // helpers not yet done with the current job
};

static void take_tasks(team *tm, const std::function<void(int)> &work, int nos_tasks) {
  for (int i; (i = tm->next.fetch_add(1, std::memory_order_relaxed)) < nos_tasks;) work(i);
}

static void helper(team *tm) {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> lock(tm->m);
  for (;;) {
    tm->go.wait(lock, [&] { return tm->stop || tm->job != seen; });
    if (tm->stop) return;
    seen = tm->job;
    const std::function<void(int)> *work = tm->work;
    int nos_tasks = tm->nos_tasks;
    lock.unlock();
    take_tasks(tm, *work, nos_tasks);
    lock.lock();
    if (--tm->pending == 0) tm->done.notify_one();
  }
}

team *mk_team(int size) {
  team *tm = new team;
  for (int i = 1; i < size; i++) {
    try {
      tm->helpers.emplace_back(helper, tm);
    } catch (const std::system_error &) {
      break;  // the helpers started so far, and the caller, do the work
    }
  }
  return tm;
}

void free_team(team *tm) {
  if (!tm) return;
  {
    std::lock_guard<std::mutex> lock(tm->m);
    tm->stop = true;
  }
  tm->go.notify_all();
  for (std::thread &th : tm->helpers) th.join();
  delete tm;
}

int team_size(const team *tm) { return 1 + (int)tm->helpers.size(); }

void team_run(team *tm, int nos_tasks, const std::function<void(int task)> &work) {
  if (tm->helpers.empty() || nos_tasks <= 1) {
    for (int i = 0; i < nos_tasks; i++) work(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(tm->m);
    tm->work = &work;
    tm->nos_tasks = nos_tasks;
    tm->next.store(0, std::memory_order_relaxed);
    tm->pending = (int)tm->helpers.size();
    tm->job++;
  }
  tm->go.notify_all();
  take_tasks(tm, work, nos_tasks);
  std::unique_lock<std::mutex> lock(tm->m);
  tm->done.wait(lock, [&] { return tm->pending == 0; });
}
