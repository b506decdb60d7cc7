// A one-line progress meter on standard error for long front-door runs:
// shown only when standard error is a terminal and the run has gone on for
// about two seconds; erased when the run ends.
#pragma once

// Starts (or moves on to) a phase: `phase` a short word ("reading",
// "learning", ...), `fd` the descriptor being read (-1: none), `total` its
// size in bytes (0: unknown).
void progress_phase(const char *phase, int fd, long long total);
// Ends the meter and erases its line.
void progress_end();
