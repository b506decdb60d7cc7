// Process set-up, the program name and the usage message.
#pragma once

extern char progname[31];
extern const char *usage_string;

void set_progname(const char *path);
int is_progname(const char *name);
[[noreturn]] void usage();
// Says that a command was given a number of table files other than the
// `need` its classes ask for, naming `who` (the program or the command).
void say_wrong_nos_tables(const char *who, int need);

// Process set-up every entry runs first: the run's settings (read_run_config),
// the out-of-memory handler, the standard output buffer, and the check of every output at exit, which puts
// the outputs still open in place when the exit status is 0.
void start_run();

// Ends the run with status 1 after the refusal's message, "PROGNAME: too
// many classes (N), at most 255" or "PROGNAME: too many candidate tests (N)
// for this machine's memory", on standard error.
struct learn_refusal;
[[noreturn]] void end_refused(const learn_refusal &why);
