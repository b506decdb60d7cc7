// The team a learning run shares its steps out among. The learner and the
// candidate generator start no thread: they cut a step into numbered tasks
// and hand them to the team they are given (the thread pool builds one,
// learner_team in threads.h). Without a team every task runs on the calling
// thread, in order. Tasks are independent and each writes only its own
// results, so what a step computes never depends on the team's size or
// timing.
#pragma once
#include <functional>

// How finely steps are cut: a task takes at least `rows` rows (or, scoring,
// `plans` candidates), and no more threads are asked for than that leaves
// work for. Tests set a small grain so that a few rows are shared out too.
struct learn_grain {
  int rows = 16384;  // rows a task takes at least
  int plans = 4096;  // candidates a scoring task takes at least
};

// Runs work(task, slot) for every task in 0 .. nos_tasks-1 on at most
// `threads` threads, the calling thread among them, and returns when all
// are done; each task is told the place of the thread that runs it (0 ..
// threads-1; a thread's tasks run one after another).
typedef void (*team_runner)(int threads, int nos_tasks, const std::function<void(int task, int slot)> &work);

struct task_team {
  int size = 1;               // threads at most, the caller among them
  team_runner run = nullptr;  // null: every task on the calling thread
  learn_grain grain;
};

// The team's threads: at least 1.
inline int team_size(const task_team &tm) { return tm.size < 1 ? 1 : tm.size; }
// The team's grain, each part at least 1.
inline learn_grain team_grain(const task_team &tm) {
  return learn_grain{tm.grain.rows < 1 ? 1 : tm.grain.rows, tm.grain.plans < 1 ? 1 : tm.grain.plans};
}
// The same team cut down to at most `size` threads (at least 1).
task_team team_of_at_most(const task_team &tm, long long size);
// Runs work(task) for every task in 0 .. nos_tasks-1 on the team and returns
// when all are done. A team of 1, or a single task, runs every task on the
// calling thread in order.
void team_run(const task_team &tm, int nos_tasks, const std::function<void(int task)> &work);
// The same, each task told the place of the thread that runs it (0 ..
// team_size-1), for results added up per thread: which thread ran a task
// may change from run to run, so only results whose sum is exact in any
// order (integer counts) may be kept that way.
void team_run_slots(const task_team &tm, int nos_tasks, const std::function<void(int task, int slot)> &work);
// The team given, or the calling thread alone when none is.
const task_team &team_or_caller(const task_team *tm);
