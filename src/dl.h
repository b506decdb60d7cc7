// Candidate decisions that a table supports.
#pragma once
#include "dt.h"

decision_list all_possible_decisions(int nos_atts, const attr_no *atts, table *tab);
decision_list add_dec_list(decision_list dl, decision dec);
decision_list append_dec_list(decision_list front, decision_list back);
void free_dec_list(decision_list dl);

// The short threshold between two numbers lo < hi that the threshold
// candidates use: lo < t <= hi when lo >= 0, 0 when lo < 0 < hi, and
// lo <= t < hi when hi <= 0.
int nice_number_inbetween(int lo, int hi);
