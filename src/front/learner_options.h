// The learner's options on the front door's command lines.
#pragma once
#include "learn.h"

// Takes one learner option at argv[*i] ("--depth D", "--min-leaf N",
// "--tests KINDS"), advancing *i past it: 1 when taken, 0 when argv[*i] is
// no learner option. A bad value ends the run with a message.
int take_learn_option(int argc, char **argv, int *i, learn_options *opt);
