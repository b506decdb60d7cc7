// Steps handed to the team, or run on the calling thread.
#include "tasks.h"

#include <algorithm>

task_team team_of_at_most(const task_team &tm, long long size) {
  task_team t = tm;
  // Compared as long long, so a size beyond int is cut to the team's before the cast; zero or less
  // gives 1.
  t.size = (int)std::max(1LL, std::min((long long)team_size(tm), size));
  return t;
}

void team_run_slots(const task_team &tm, int nos_tasks, const std::function<void(int task, int slot)> &work) {
  if (!tm.run || team_size(tm) <= 1 || nos_tasks <= 1) {
    for (int i = 0; i < nos_tasks; i++) work(i, 0);
    return;
  }
  tm.run(team_size(tm), nos_tasks, work);
}

void team_run(const task_team &tm, int nos_tasks, const std::function<void(int task)> &work) {
  // The wrapper holds `work` by reference, so the runner must not return before its last task
  // ends.
  team_run_slots(tm, nos_tasks, [&](int task, int) { work(task); });
}

const task_team &team_or_caller(const task_team *tm) {
  // Static, so the reference returned stays valid after the call.
  static const task_team caller;
  return tm ? *tm : caller;
}
