// The tree learner: what its stages share. The stages are files of their
// own: the plans of the candidates (plans.cpp), the codes of the rows
// (codes.cpp), a node's counts (counts.cpp), the scoring of its candidates
// (scoring.cpp), the partition of its rows (partition.cpp) and the growing
// of the tree (grow.cpp), which is the learner's interface (learn.h). This
// header is theirs alone.
//
// Every test on one attribute is read as a test on one "factor" of the row:
// the bin of a number attribute (the candidates' thresholds inside the window
// cut its values into bins, with one bin below the window and one above),
// which of the candidate texts of a string attribute the row holds (or none of
// them), or, for any other candidate, its outcome evaluated with `satisfies`.
// Every such candidate's rows are then a union of its factor's states, so the
// bins come from the candidate list alone and the rows are read once. The
// class tables are turned once into rows of small codes (rows numbered class
// after class, in table order): a factor with many states has a code of its
// own, factors with few states share one code as digits of a mixed-radix
// number. A node counts its rows per class and code, once per row and not once
// per candidate, and takes each factor's histogram from those counts.
//
// Tests between two attributes of a row are factors too (the order of two
// numbers: less, equal, greater; the equality of two texts) while they are
// few. Many of them are counted apart: each pair of attributes compared has
// its rows per class with the first value below the second and equal to it
// (texts by an id per distinct text), counted from column copies of the
// compared attributes a block of rows at a time, one step per pair and row,
// whatever the width of the schema.
//
// The candidates are scored in list order from those integer counts, with the
// same floating-point steps, as scoring each one with a pass per class table
// would. Cheap bounds on those terms first rule out most candidates that cannot
// beat the best one so far; only the others are scored exactly.
//
// The rows come as compact columns (learn_rows.h), not as cells. Every step
// over many rows or candidates is shared out among a team of threads, in
// consecutive ranges: the codes a block of rows at a time; a node's counts,
// each range into counts of its own, summed afterwards (integers, so exactly
// the one-thread counts); the rows sent to the children, each range
// partitioned in place and the ranges then brought together; the scoring, each
// stretch of the list finding its first best, the stretches' bests then taken
// in list order. The tree is the same for any number of threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "dl.h"
#include "dt.h"
#include "dt_util.h"
#include "entries.h"
#include "info.h"
#include "learn.h"
#include "learn_rows.h"
#include "tasks.h"

namespace learning {

// The threshold window (dl.h): a number's bin inside it, or below or above.
enum { WIN_LO = THRESHOLD_WIN_LO, WIN_HI = THRESHOLD_WIN_HI, WIN_SIZE = THRESHOLD_WIN_SIZE };

// The most classes any learner here counts.
enum { MAX_CL = LEARN_WIDE_MAX_CLASSES };
static_assert(LEARN_MAX_CLASSES < 10, "the classic learner's classes are asserted below 10");
static_assert((int)LEARN_MAX_CLASSES <= (int)LEARN_WIDE_MAX_CLASSES, "the wide learner takes the classic classes");

// Factors whose states multiply to at most this share one code.
enum { GROUP_CAP = 4096 };

// Rows are handled in blocks of this many when their codes are made, and at
// most this many blocks a task when the columns are spent meanwhile; in this
// many rounds when the codes' room grows as the columns give theirs back.
enum { BLOCK = 2048, SPENT_BLOCKS = 128, CODE_ROUNDS = 16 };
// Tasks a thread a step over a node's rows is cut into at most
// (nos_row_tasks).
enum { ROW_TASKS_SPREAD = 4 };
// Spent columns give back their pages task by task only from this many rows
// up: below it their room is small, and giving it back a piece at a time
// from every thread (each piece a change of the process's map) costs more
// than it saves; they go whole once the codes are made.
enum { SPENT_DROP_ROWS = 1 << 22 };

// Pairs of attributes up to this many are factors of the codes; more are
// counted apart.
enum { PAIRS_IN_CODES = 32 };

// Rows per block when the pairs are counted apart: the compared columns of one
// block stay in cache while every pair is counted over it.
enum { PAIR_BLOCK = 128 };

// Counts below this have their entropy terms kept once computed.
enum { MEMO_N = 1 << 16 };

// Bounds on the entropy terms: exact below BOUND_EXACT, above it read off a
// grid of the terms every GRID rows apart.
enum { BOUND_EXACT = 1024, GRID_BITS = 6, GRID = 1 << GRID_BITS };

// The first of the n items that task t of `tasks` takes; task t takes the
// items up to the first of task t + 1.
inline int task_first(long long n, int tasks, int t) { return (int)(n * t / tasks); }

struct num_attr {
  attr_no attr;
  int fac = -1;               // its factor, once a threshold names it
  std::vector<std::vector<int>> cut_runs;  // window offsets at which a bin starts, as the plans found them
  std::vector<int> cuts;      // the same, sorted, each once (make_bins)
  int lo = WIN_SIZE;          // the window offset that bin[0] is for
  std::vector<uint16_t> bin;  // bins of offsets lo .. lo + bin.size() - 1, from 1
  bool dense = true;          // bins read from `bin`; else searched in `cuts`
  int nstates = 0;            // bins inside the window, and one on each side
};

struct str_attr {
  attr_no attr;
  int fac = -1;
  std::unordered_map<std::string_view, int> cand;  // candidate text -> state, from 1
  bool shared = false;  // compared with another attribute in the codes: its rows need text ids
  std::vector<uint32_t> state_of;  // per text number of the column: its state
};

enum factor_kind { F_NUM, F_STR, F_NPAIR, F_SPAIR, F_GENERIC };

struct factor {
  factor_kind kind;
  int a = 0, b = 0;         // F_NUM, F_STR: the attribute slot (a); pairs: both slots
  decision dec{};           // F_GENERIC: the candidate
  int nstates = 0;          // its states are 0 .. nstates-1
  int col = -1;             // the code that holds it
  uint32_t stride = 1;      // its place value in that code
  bool alone = false;       // the code holds nothing else: the state is the code
  bool wants_cum = false;   // threshold candidates read its cumulative counts
  size_t marg_at = 0;       // !alone: its histogram in the node's marginals
  const int *hist = nullptr;  // per node: [class][state] rows
  const int *cum = nullptr;   // per node, when wants_cum: [class][state] rows <= state
};

struct code_col {
  std::vector<int> facs;  // factor numbers, lowest digit first
  uint32_t nbins = 1;     // product of their states
  size_t at = 0;          // node counts: [class][code] rows
};

enum plan_kind {
  P_ZERO,   // sends every row to outcome 0, or to no row: scores exactly 0
  P_CUM,    // holds for states <= arg
  P_STATE,  // holds for state arg
  P_NPAIR,  // a number pair of the codes; arg how it holds
  P_PAIR,   // a pair counted apart; fac the pair, arg how it holds
};

// How a pair test holds: the first value below, up to or equal to the second.
enum { PAIR_LT, PAIR_LE, PAIR_EQ };

// The order of two values of a row, as the state of a number pair.
enum { ORD_LT, ORD_EQ, ORD_GT };
inline int order_state(int32_t x, int32_t y) { return x < y ? ORD_LT : x == y ? ORD_EQ : ORD_GT; }

// Whether a pair test of kind `how` holds for the order state `s`.
inline bool pair_holds(int how, int s) {
  return how == PAIR_EQ ? s == ORD_EQ : how == PAIR_LE ? s <= ORD_EQ : s == ORD_LT;
}
// The rows for which a pair test holds, of `lt` rows below and `eq` equal.
inline int pair_count(int how, int lt, int eq) { return how == PAIR_EQ ? eq : how == PAIR_LE ? lt + eq : lt; }

struct plan {
  plan_kind kind;
  int fac;
  int arg;
  const dl_node *cand;
};

struct learner {
  const schema *sch;
  const learn_rows *lr;             // the rows, class after class
  learn_rows *spent = nullptr;      // lr, when its columns go once the codes are made
  bool then_exit = false;           // the process ends after the run
  task_team tm;                     // the threads the steps are shared out among
  learn_counts_summer sum_counts = nullptr;  // a spread run's sum over its processes
  int n_cl;
  int nos_rows;
  int all_rows = 0;                 // over every process of a spread run (sum_counts)
  int max_depth = LEARN_MAX_DEPTH;
  int min_leaf = 0;
  // Sibling leaves of one class are merged (learn_options::prune): the rows
  // per class of every leaf made, which a merged leaf adds up.
  bool prune = false;
  std::unordered_map<const tree_node *, std::vector<int>> leaf_rows;
  std::vector<num_attr> nums;
  std::vector<str_attr> strs;
  std::vector<factor> facs;
  bool generic = false;             // a factor is F_GENERIC: the code blocks rebuild the rows
  std::vector<code_col> cols;
  entries<plan> plans;              // one per candidate, in list order
  int width = 0;                    // codes per row
  // Codes a row's record takes: its codes, and after them its row number
  // when the pairs are counted apart (the records move as the nodes'
  // rows are partitioned, and the pairs' columns are by row number).
  int rec_w = 0;
  bool wide = false;                // codes need 32 bits
  size_t nos_counts = 0;            // size of one node's counts
  std::vector<int> marg;            // per node: histograms of the shared factors
  std::vector<int> cum;             // per node: cumulative histograms
  std::vector<int> num_of, str_of;  // per attribute: its slot, or -1
  // Per attribute compared in a text pair: the id of each of its texts (by
  // text number), equal texts with equal ids whatever the attribute.
  std::vector<std::vector<uint32_t>> text_id_of;
  // The pairs: (attr, att2) of each, sorted; their factors when they are in
  // the codes; else the columns they compare, each attribute once (numbers as
  // they are, texts as ids), and where their counts start in a node's counts:
  // [pair][class][below, equal].
  std::vector<uint64_t> pair_keys;
  bool pairs_apart = false;
  std::vector<int> pair_fac;
  std::vector<attr_no> pair_attr;   // per column: its attribute
  std::vector<int32_t> pair_vals;   // [column * nos_rows + row]
  std::vector<uint32_t> pair_a, pair_b;  // per pair: its two columns
  size_t pair_at = 0;
  // The counting's scratch: counts of the tasks but the first, one after
  // another in one mapping, kept from node to node so that their memory is
  // not taken afresh for each.
  entries<int> count_parts;
  std::vector<double> f_exact;      // ent_of_int(n) for n < BOUND_EXACT
  std::vector<double> f_grid;       // ent_of_int(k * GRID) for k = 0 .. nos_rows / GRID + 1
  int memo_n = 0;                   // f_memo holds n < memo_n
  std::vector<double> f_memo;       // ent_of_int(n) for n < memo_n
};

// Everything a node's counting gives, laid out by the `at` fields: per class,
// rows per code of every code column, then the pairs' counts. Counts of a
// child are those of its parent less those of its sibling, so only one child
// of two is counted row by row.
typedef std::vector<int> node_counts;

// ent_of_int, kept for small counts: the same function, so the same values.
// Large counts rarely repeat and a table of them would not stay in cache:
// they are computed each time.
inline double f_of(const learner &L, int n) {
  if (n < L.memo_n) return L.f_memo[(size_t)n];
  return ent_of_int(n);
}

// Bounds lo <= f(n) <= hi on the term f(n) = n log2 n (as ent_of_int has it)
// for 0 <= n <= nos_rows + GRID. f is convex: between two grid points it
// stays below their chord and above the line through the two grid points
// before.
inline void f_bounds(const learner &L, int n, double *lo, double *hi) {
  if (n < BOUND_EXACT) {
    *lo = *hi = L.f_exact[(size_t)n];
    return;
  }
  const double *g = L.f_grid.data() + ((unsigned)n >> GRID_BITS);
  double d = (double)((unsigned)n & (GRID - 1)) * (1.0 / (double)GRID);
  *hi = g[0] + (g[1] - g[0]) * d;
  *lo = g[0] + (g[0] - g[-1]) * d;
}

// --------------------------------------------------------------- one node

// A node's rows are records of the codes, those of each class side by side:
// the children of a node are partitioned in its place, class by class, so
// that a class's records of child 0 come first and those of child 1 after
// them. The order of the records within a class is no one's concern: the
// counts are sums. The node's rows are numbered by position, class after
// class: position k of class c is record first[c] + k - (the rows of the
// classes before c).
struct node_rows {
  int first[MAX_CL];          // per class: its first record
  int depth = 1;              // the root is at depth 1
  int tot = 0;                // rows in all
  int sizes[MAX_CL];          // rows per class
  // The same over every process of a spread run (sum_counts), where
  // tot and sizes count this process's rows; else equal to them. These
  // choose the node's test and its leaf.
  int all_tot = 0;
  int all_sizes[MAX_CL];
};

// The row number of a record (pairs counted apart).
template <class Code>
inline int32_t record_row(const learner &L, const Code *record) {
  int32_t r;
  memcpy(&r, record + L.width, sizeof r);
  return r;
}

// Where the counts of class c begin in counts `out`, for every code column.
inline void class_bases(const learner &L, int *out, int c, std::vector<int *> &base) {
  for (size_t j = 0; j < base.size(); j++) base[j] = out + L.cols[j].at + (size_t)c * L.cols[j].nbins;
}

// One row's codes `rw` counted, into the counts of its class `b`.
template <class Code>
inline void count_codes(int *const *b, const Code *rw, size_t w) {
  for (size_t j = 0; j < w; j++) b[j][rw[j]]++;
}

// The counts of a step whose tasks count rows, added up per thread of the
// step (team_run_slots): the first thread's go straight into the step's
// counts `out`, each other's into its part of L.count_parts. A part is
// cleared and summed a class at a time, only for the classes of the rows
// its thread took (a node's rows come class after class, so a task's rows
// are mostly of one class), and the pairs' counts whole. Integer counts:
// the sum is exact whichever thread counted what.
struct step_counts {
  node_counts *out = nullptr;  // null: the step counts nothing
  int n_cl = 0;
  std::vector<char> used;      // per thread: it took a task
  std::vector<char> cleared;   // per thread and class: its counts of the class are cleared
};

// The best candidate of a node: its plan (null when none gains anything),
// its gain and its rows per class for which it holds.
struct best_test {
  const plan *p = nullptr;
  double gain = 0;
  int c0[MAX_CL];
};


// Whether the spent columns give back their pages task by task.
inline bool drops_spent_rows(const learner &L) { return L.spent && L.nos_rows >= SPENT_DROP_ROWS; }

// ------------------------------------------------------------- the plans
// (plans.cpp)

// The slot of a number or string attribute, made when it has none.
int num_slot(learner &L, attr_no attr);
int str_slot(learner &L, attr_no attr);
int new_factor(learner &L, factor_kind kind, int a);
void make_bins(learner &L);
int bin_of(const num_attr &na, int x);
int nos_plan_tasks(const learner &L, size_t n);
void make_plans(learner &L, const std::vector<const dl_node *> &firsts, size_t per, size_t n);
void settle_plans(learner &L);

// ------------------------------------------------------------ the codes
// (codes.cpp)

void plan_codes(learner &L);
template <class Code>
bool make_codes(learner &L, entries<Code> &codes, const node_rows *root, node_counts *out);

// ----------------------------------------------------------- the counts
// (counts.cpp)

int nos_row_tasks(const learner &L, long long tot, long long min_rows, bool spread = false);
template <class Code>
void count_range(const learner &L, const Code *rec, const node_rows &nr, int lo, int hi, int *out);
int nos_count_tasks(const learner &L, long long tot, bool spread = false);
step_counts begin_counts(learner &L, node_counts *out, int threads);
int *slot_counts(learner &L, step_counts &sc, int slot, const node_rows &nr, int lo, int hi);
void sum_counts_of(learner &L, step_counts &sc);
template <class Code>
void count_rows(learner &L, const Code *rec, const node_rows &nr, node_counts &out);
void subtract_counts(const learner &L, node_counts &parent, const node_counts &sibling);
void sum_counts(const learner &L, int depth, const std::vector<node_counts *> &sets);

// ----------------------------------------------------------- the scoring
// (scoring.cpp)

void node_histograms(learner &L, const node_counts &cts);
best_test find_best_test(const learner &L, const node_counts &cts, const node_rows &nr);
void fill_terms(learner &L);

// --------------------------------------------------------- the partition
// (partition.cpp)

template <class Code>
void partition_rows(learner &L, Code *rec, const node_rows &nr, const plan &best, int *holds, int counted = -1,
                    node_counts *out = nullptr);
bool partition_counts(const learner &L, const node_rows &nr);

}  // namespace learning
