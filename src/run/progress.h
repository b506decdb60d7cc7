// A one-line progress meter on standard error for long front-door runs:
// shown only when standard error is a terminal and the run has gone on for
// about two seconds; erased when the run ends.
#pragma once

// Starts (or moves on to) a phase: `phase` a short word ("reading",
// "learning", ...), `fd` the descriptor being read (-1: none), `total` its
// size in bytes (0: unknown).
void progress_phase(const char *phase, int fd, long long total);
// A phase that reads files opened by code that does not hand out their
// descriptors (the classic drivers): the bytes read are the offsets of every
// descriptor above 2 open for reading on a regular file, of `total` bytes in
// all. Once they reach `total` the meter shows `then` ("learning", ...).
void progress_inputs(const char *phase, long long total, const char *then);
// A phase over `total` bytes that the run reads from memory or in a way the
// meter cannot see: the bytes done are what progress_at last said.
void progress_counted(const char *phase, long long total);
// The bytes of a counted phase done so far; cheap enough to call per line.
void progress_at(long long done);
// Adds to the bytes of a counted phase done, from any thread, several at once.
void progress_add(long long bytes);
// Erases the meter's line and keeps it off the terminal until
// progress_release, so that the run can write lines of its own there.
void progress_hold();
void progress_release();
// Ends the meter and erases its line. Also run at exit once a phase started.
void progress_end();
// Keeps the meter off for the rest of the run, before any phase: the run
// writes its own output to the terminal.
void progress_off();
