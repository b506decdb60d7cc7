// The learner's options on the front door's command lines.
#pragma once
#include "learn.h"

// Takes one learner option at argv[*i] ("--depth D", "--min-leaf N",
// "--tests KINDS", "--prune"), advancing *i past it: 1 when taken, 0 when argv[*i] is
// no learner option. A bad value ends the run with a message.
int take_learn_option(int argc, char **argv, int *i, learn_options *opt);

// A whole number from 0 to `max`, written in decimal digits alone: true with
// *out set; false when the text is empty, holds anything else or exceeds
// `max`. Every count on the front door's command lines is read with it.
bool parse_whole(const char *s, unsigned long long max, unsigned long long *out);

// Warns on standard error, as `who`, when a tree of opt->max_depth levels of
// tests has fewer leaves (2^depth) than `nos_classes`: at least the classes
// beyond the leaves are never predicted. The warning names the depth that
// has a leaf for every class.
void warn_unreachable_classes(const char *who, int nos_classes, const learn_options *opt);
