// Candidate decisions that a table supports.
#pragma once
#include "dt.h"

decision_list all_possible_decisions(int nos_atts, const attr_no *atts, table *tab);
decision_list add_dec_list(decision_list dl, decision dec);
decision_list append_dec_list(decision_list front, decision_list back);
void free_dec_list(decision_list dl);
