// The team: a number of threads that the learner's steps are cut for. The
// threads themselves are the run's helpers (run_tasks_on), kept between
// steps.
#include "team.h"

#include "threads.h"

struct team {
  int size;
};

team *mk_team(int size) { return new team{size < 1 ? 1 : size}; }

void free_team(team *tm) { delete tm; }

int team_size(const team *tm) { return tm->size; }

void team_run(team *tm, int nos_tasks, const std::function<void(int task)> &work) {
  run_tasks_on(tm->size, nos_tasks, work);
}

void team_run_slots(team *tm, int nos_tasks, const std::function<void(int task, int slot)> &work) {
  run_tasks_on_slots(tm->size, nos_tasks, work);
}
