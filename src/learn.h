// The tree learner.
#pragma once
#include "dt.h"

enum { LEARN_MAX_CLASSES = 9, LEARN_MAX_DEPTH = 3 };

// Grows a tree from one table per class (tab[0 .. cl->nos_classes-1]), which
// must all have a schema equal to `sch`, scoring the candidates of `dl`.
decision_tree *learn_tree(class_sch *cl, schema *sch, table *tab, decision_list dl);
