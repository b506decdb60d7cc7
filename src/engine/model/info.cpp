// Entropy measures in bits, from integer counts or from probabilities.
//
// Every base-2 logarithm is the natural logarithm divided by LN2_BITS, ln 2 cut
// to eight decimals. x * log2(x) is evaluated left to right, (x * ln x) / LN2_BITS:
// the learner's ties depend on the last bit, so keep the grouping.
#include "info.h"

#include <cmath>

static const double LN2_BITS = 0.69314718;

double ent_of_int(int n) {
  if (n <= 0) return 0.0;
  return ((double)n * std::log((double)n)) / LN2_BITS;
}

// Sums start at 0 and add their terms in index order.
double ent_of_ints(int size, const int *counts) {
  double sum = 0.0;
  for (int i = 0; i < size; i++) sum += ent_of_int(counts[i]);
  return sum;
}

// p * log2(p), or 0 for p below 1e-12 (zero and negative p included).
static double ent_p(double p) {
  if (p < 1e-12) return 0.0;
  return (p * std::log(p)) / LN2_BITS;
}

// Shannon entropy of the distribution the counts describe. A zero (or
// negative) total describes no distribution; it gives 0.
double entropy_from_ints(int size, const int *counts) {
  long long total = 0;
  for (int i = 0; i < size; i++) total += counts[i];
  if (total <= 0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < size; i++) sum += ent_p((double)counts[i] / (double)total);
  return 0.0 - sum;  // 0 - sum rather than -sum: no negative zero
}

double entropy(int size, const double *prob) {
  double sum = 0.0;
  for (int i = 0; i < size; i++) sum += ent_p(prob[i]);
  return 0.0 - sum;
}
