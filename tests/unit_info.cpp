// Entropy measures: the values the learner's gains are built from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "info.h"

TEST(info, ent_of_int_values) {
  struct {
    int n;
    double want;
  } cases[] = {
      {0, 0.0}, {1, 0.0}, {-3, 0.0}, {2, 2.0000000016}, {3, 4.7548875060},
      {4, 8.0000000065}, {8, 24.000000019},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_NEAR(ent_of_int(c.n), c.want, 1e-9);
  }
  EXPECT_EQ(ent_of_int(0), 0.0);
  EXPECT_EQ(ent_of_int(1), 0.0);
  EXPECT_EQ(ent_of_int(-3), 0.0);
}

// x * log2(x) is (x * ln x) / 0.69314718, left to right; the other grouping
// differs in the last bit for many counts and would change ties.
TEST(info, ent_of_int_grouping_is_bit_exact) {
  int differs = 0;
  for (int n = 1; n <= 100000; n++) {
    double want = ((double)n * std::log((double)n)) / 0.69314718;
    double got = ent_of_int(n);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << n;
    differs += got != (double)n * (std::log((double)n) / 0.69314718);
  }
  EXPECT_GT(differs, 0);  // the grouping matters for these counts
}

TEST(info, ent_of_ints_sums_in_index_order) {
  int c[] = {4, 4};
  EXPECT_EQ(ent_of_ints(0, c), 0.0);
  EXPECT_EQ(ent_of_ints(-1, c), 0.0);
  EXPECT_EQ(ent_of_ints(2, c), 0.0 + ent_of_int(4) + ent_of_int(4));
  int d[] = {3, 0, 1, 7};
  EXPECT_EQ(ent_of_ints(4, d), ((0.0 + ent_of_int(3)) + ent_of_int(0) + ent_of_int(1)) + ent_of_int(7));
}

TEST(info, entropy_from_counts_and_probabilities) {
  struct {
    std::vector<int> counts;
    double want;
  } cases[] = {
      {{1, 1}, 1.0000000008},
      {{5, 0}, 0.0},
      {{2, 2, 4}, 1.5000000012},
      {{1, 3}, 0.8112781251},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counts));
    EXPECT_NEAR(entropy_from_ints((int)c.counts.size(), c.counts.data()), c.want, 1e-9);
  }
  int zeros[] = {0, 0};
  EXPECT_EQ(entropy_from_ints(2, zeros), 0.0);  // no distribution: 0, not NaN

  double q[] = {0.25, 0.75};
  EXPECT_NEAR(entropy(2, q), 0.8112781251, 1e-9);
  double certain[] = {1.0, 0.0};
  EXPECT_EQ(entropy(2, certain), 0.0);
  EXPECT_FALSE(std::signbit(entropy(2, certain)));
}

// ent_p is private; its cut-off shows through entropy of one probability.
TEST(info, ent_p_cut_off) {
  struct {
    double p, want, tol;
  } cases[] = {
      {0.5, 0.5000000004, 1e-10},
      {1.0, 0.0, 0.0},
      {1e-13, 0.0, 0.0},
      {0.0, 0.0, 0.0},
      {-0.5, 0.0, 0.0},
      {1e-12, 3.986e-11, 1e-14},  // the cut-off is strict: 1e-12 counts
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_NEAR(entropy(1, &c.p), c.want, c.tol);
  }
}
