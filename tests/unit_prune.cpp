// `--prune`: sibling leaves of one class merged up the tree. On many random
// problems the pruned tree gives every training row the class the full
// tree gives it, keeps no test whose two children are leaves of one class,
// and each of its leaves names the majority class of the training rows that
// reach it with the certainty factor of those rows, counted here afresh.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "dt.h"
#include "dl.h"
#include "learn.h"
#include "oracle/oracle.h"
#include "threads.h"

namespace {

const tree_node *leaf_reached(const tree_node *tn, tuple tup) {
  while (tn->dec.class_ != C_leaf) tn = tn->children[satisfies(tn->dec, tup, nullptr)];
  return tn;
}

int same_class_sibling_leaves(const tree_node *tn) {
  if (tn->dec.class_ == C_leaf) return 0;
  const tree_node *a = tn->children[0], *b = tn->children[1];
  int here = a->dec.class_ == C_leaf && b->dec.class_ == C_leaf &&
             a->dec.inf.c_c.choice == b->dec.inf.c_c.choice;
  return here + same_class_sibling_leaves(a) + same_class_sibling_leaves(b);
}

TEST(prune, same_predictions_and_leaves_of_their_rows) {
  task_team team = learner_team();
  int merged_trees = 0;
  for (unsigned seed = 1; seed <= 150; seed++) {
    random_problem *p = make_random_problem(seed);
    std::vector<attr_no> atts;
    for (int a = 0; a < p->sch->size; a++) atts.push_back(a);
    decision_list dl = all_possible_decisions((int)atts.size(), atts.data(), &p->all, ~0u, &team);
    for (int depth : {1, 3, 5}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", depth " << depth);
      learn_options full;
      full.team = team;
      full.max_depth = depth;
      learn_options pruned = full;
      pruned.prune = true;
      decision_tree *a = learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &full);
      decision_tree *b = learn_tree_with(p->cl, p->sch, p->tabs.data(), dl, &pruned);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(same_class_sibling_leaves(b->tree), 0) << tree_text(b);
      if (same_class_sibling_leaves(a->tree) > 0) {
        merged_trees++;
        EXPECT_NE(tree_text(a), tree_text(b));
      } else {
        EXPECT_EQ(tree_text(a), tree_text(b));
      }
      std::map<const tree_node *, std::vector<long long>> rows;
      const int n = p->cl->nos_classes;
      for (int c = 0; c < n; c++)
        for (tuple tup : p->tabs[(size_t)c].tups) {
          EXPECT_EQ(classify_tuple(tup, a), classify_tuple(tup, b));
          std::vector<long long> &v = rows[leaf_reached(b->tree, tup)];
          v.resize((size_t)n, 0);
          v[(size_t)c]++;
        }
      for (const auto &[leaf, v] : rows) {
        long long total = 0;
        int best = 0;
        for (int c = 0; c < n; c++) {
          total += v[(size_t)c];
          if (v[(size_t)c] > v[(size_t)best]) best = c;
        }
        EXPECT_EQ(leaf->dec.inf.c_c.choice, best);
        EXPECT_EQ(leaf->dec.inf.c_c.cf, (int)(v[(size_t)best] * 100 / total));
      }
    }
    free_dec_list(dl);
  }
  // The problems hold trees that pruning changes.
  EXPECT_GT(merged_trees, 10);
}

}  // namespace
