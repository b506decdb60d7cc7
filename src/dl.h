// Candidate decisions that a table supports.
#pragma once
#include "dt.h"

// Every candidate the rows of `tab` support for the attributes atts[0 ..
// nos_atts-1]. A list whose memory the machine cannot give (see
// check_candidate_memory) is refused before it is built.
decision_list all_possible_decisions(int nos_atts, const attr_no *atts, table *tab);
decision_list add_dec_list(decision_list dl, decision dec);
decision_list append_dec_list(decision_list front, decision_list back);
void free_dec_list(decision_list dl);

// The short threshold between two numbers lo < hi that the threshold
// candidates use: lo < t <= hi when lo >= 0, 0 when lo < 0 < hi, and
// lo <= t < hi when hi <= 0.
int nice_number_inbetween(int lo, int hi);

// What one candidate costs a learning run: its list node, a filtered copy of
// it, the learner's plan of it and its share of a pair's counts.
constexpr double CANDIDATE_BYTES = 2 * sizeof(dl_node) + 48;

// The most memory the machine can give the run: its physical memory, the
// control group's limit when that is less, and the address-space limit when
// one is set and less. (What the run holds besides, its tables above all, is
// not taken off: a run that cannot have that ends with "out of memory".)
double memory_budget();
// Ends the run with "PROGNAME: too many candidate tests (N) for this
// machine's memory" when `bytes` exceed memory_budget().
void check_candidate_memory(long long nos_candidates, double bytes);
