// The team of one learning run: the learner splits every node's counting,
// scoring and partitioning into numbered tasks, as many as the team's size
// gives work to, and runs them on the run's helper threads, which are kept
// between steps. Tasks are independent and each writes only its own
// results, so what a step computes never depends on the team's size or timing.
#pragma once
#include <functional>

struct team;

// A team of `size` threads, the calling thread among them (fewer run when
// the system refuses more). At least 1.
team *mk_team(int size);
void free_team(team *tm);
// The threads the team runs on, the caller included.
int team_size(const team *tm);
// Runs work(task) for every task in 0 .. nos_tasks-1 on the team and returns
// when all are done. A team of 1, or a single task, runs every task on the
// calling thread in order.
void team_run(team *tm, int nos_tasks, const std::function<void(int task)> &work);
// The same, each task told the place of the thread that runs it (0 ..
// team_size-1; a thread's tasks run one after another), for results added
// up per thread: which thread ran a task may change from run to run, so
// only results whose sum is exact in any order (integer counts) may be
// kept that way.
void team_run_slots(team *tm, int nos_tasks, const std::function<void(int task, int slot)> &work);
