// The number of threads a run uses, and two ways of running numbered tasks
// on them. Tasks are independent; results come out in task order, so the
// outcome never depends on the thread count or on timing.
#pragma once
#include <functional>

#include "tasks.h"

enum { THREADS_MAX = 1024 };  // the most threads a run starts

// The thread count: what set_nos_threads gave, else the run's setting
// (set_threads_setting), else the processors the process may run on (its
// CPU affinity). At least 1.
int nos_threads();
// Sets the thread count (clamped to 1 .. THREADS_MAX); 0 forgets it, so that
// the next nos_threads() looks at the setting and the affinity again.
void set_nos_threads(int n);
// The count the run was set up with (SPRIG_THREADS, read by the run's
// set-up), 0 for none: nos_threads() takes it when no count was set.
void set_threads_setting(int n);
// Reads a thread count written as a decimal number from 1 to THREADS_MAX:
// 1 with the count in *n, 0 for any other text.
int parse_nos_threads(const char *text, int *n);

// Starts the helper threads a run of nos_threads() threads takes from a
// thread of their own, so that the caller goes on meanwhile with what it
// does alone; the first task runner waits until they are all started. For
// the thread that runs the first tasks, before it runs any.
void start_helpers_early();

// Runs work(task) for every task in 0 .. nos_tasks-1 on up to nos_threads()
// threads, the calling thread among them, and returns when all are done.
// With one thread every task runs on the calling thread, in order.
void run_tasks(int nos_tasks, const std::function<void(int task)> &work);
// The same on at most `threads` threads.
void run_tasks_on(int threads, int nos_tasks, const std::function<void(int task)> &work);
// The same, each task told the place of the thread that runs it among the
// threads of the step (0 .. threads-1; a thread's tasks run one after
// another), so that tasks may add into results kept per thread.
void run_tasks_on_slots(int threads, int nos_tasks, const std::function<void(int task, int slot)> &work);

// The same, and done(task) is called on the calling thread for every task in
// task order, as soon as that task and all before it are done; at most
// `window` tasks past the last one given to done are started, which bounds
// what the unfinished results hold. From 4 threads on the tasks run on that
// many threads of their own and the calling thread only hands them to done,
// so that a task it took never holds the hand-over up. With one thread:
// work(0), done(0), work(1), done(1), ...
void run_tasks_in_order(int nos_tasks, int window, const std::function<void(int task)> &work,
                        const std::function<void(int task)> &done);
// The same, but from 4 threads on done(task) is called on whichever thread
// of the run finishes the next task to hand over (still one at a time, in
// task order), and every thread works on tasks.
void run_tasks_handed_on(int nos_tasks, int window, const std::function<void(int task)> &work,
                         const std::function<void(int task)> &done);

// The team the learner and the candidate generator share their steps out
// among (tasks.h): nos_threads() threads, the run's helpers and the caller,
// through run_tasks_on_slots.
task_team learner_team();
