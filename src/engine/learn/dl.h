// Candidate decisions that a table supports.
#pragma once
#include <vector>

#include "dt.h"
#include "learn.h"

struct learn_rows;

// The threshold window: thresholds are made only from number values from
// THRESHOLD_WIN_LO to THRESHOLD_WIN_HI. Every value below (the missing number
// among them) compares the same way against any threshold inside, and so does
// every value above. The learner's bins, the front door's check and import's
// scaling all hold to it.
enum {
  THRESHOLD_WIN_LO = -32766,
  THRESHOLD_WIN_HI = 32766,
  THRESHOLD_WIN_SIZE = THRESHOLD_WIN_HI - THRESHOLD_WIN_LO + 1
};

// Every candidate the rows of `tab` support for the attributes atts[0 ..
// nos_atts-1], made on `team` (null: the calling thread). A list that does
// not fit `memory` (see candidates_fit) is refused before it is built: null,
// with the reason in *why when given. `kinds` (the LT_ bits
// of learn.h) leaves out the pair candidates and the single candidates of
// an attribute of kinds not named, and their cost: the list holds at least
// the candidates of the kinds named, in the order of the whole list; the
// learner under the same kinds drops the rest.
decision_list all_possible_decisions(int nos_atts, const attr_no *atts, table *tab, unsigned kinds = ~0u,
                                     const task_team *team = nullptr, learn_refusal *why = nullptr,
                                     double memory = MEMORY_UNLIMITED);
// The attribute numbers 0 .. nos_atts-1: every attribute a candidate.
std::vector<attr_no> all_attributes(int nos_atts);
// The same list from the compact rows of the tables (learn_rows.h): the same
// candidates in the same order, texts included.
decision_list all_possible_decisions_of(int nos_atts, const attr_no *atts, const learn_rows *lr,
                                        const task_team *team = nullptr, learn_refusal *why = nullptr,
                                        double memory = MEMORY_UNLIMITED);

// The window values met in the number columns atts[0 .. nos-1] of the rows,
// the columns' row ranges scanned side by side: for column k, bit
// v - THRESHOLD_WIN_LO of the THRESHOLD_WIN_WORDS words from
// bits[k * THRESHOLD_WIN_WORDS], for every value v of the window met.
enum { THRESHOLD_WIN_WORDS = (THRESHOLD_WIN_SIZE + 63) / 64 };
void window_values_of(const learn_rows *lr, int nos, const attr_no *atts, uint64_t *bits,
                      const task_team *team = nullptr);
// Decision lists are built from a pool of nodes taken in blocks and never
// given back to the system: add_dec_list takes a node (a released one first),
// free_dec_list puts every node of a list back in the pool for later lists.
// A released node must not be used again; the decisions' texts are not the
// pool's and stay. The pool is not safe to use from two threads at once.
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

// Whether `nos_candidates` candidates that cost `bytes` fit the run's
// `memory` (learn.h; the run gives the most the machine can, run_memory);
// when not, *why (when given) is the refusal of "too many candidate tests".
bool candidates_fit(long long nos_candidates, double bytes, double memory, learn_refusal *why);
// The refusal that comes before the rows are looked at: whether the pair
// candidates of `kinds` (as for all_possible_decisions) among atts[0 ..
// nos_atts-1] of `sch`, counted from the types alone, fit, as for
// candidates_fit.
bool pair_candidates_fit(int nos_atts, const attr_no *atts, const schema *sch, unsigned kinds, double memory,
                         learn_refusal *why);
