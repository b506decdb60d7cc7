/*
 * Both meter calls do nothing here: arguments are ignored, nothing is drawn.
 */
#include "progress.h"

void progress_phase(const char *, int, long long) {}
void progress_end() {}
