// Small string helpers shared by every module.
#pragma once

// Compares two texts ignoring case (ASCII folding only); 0 when equal.
int strcmpl(const char *s1, const char *s2);

// A fresh heap copy of `s`, owned by the caller. Named apart from the C
// library's strdup: this one never returns null (exhausted memory ends the
// run with "out of memory").
char *xstrdup(const char *s);

// Writes "out of memory" to standard error and ends the run with status 1
// at once (end_run_with), from whichever thread runs out first.
[[noreturn]] void out_of_memory();
// Ends the run at once with status 1 after writing `message` (whole lines)
// to standard error, from any thread while others still work: through the
// ending set_run_ending gave (the process's set-up gives one that also
// removes the temporary files of unfinished outputs), else by writing the
// message and ending the process, running no destructor.
[[noreturn]] void end_run_with(const char *message);
void set_run_ending(void (*end)(const char *message));
