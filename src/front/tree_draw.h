// `sprig dot` and `sprig rules`: a tree as a picture and as one rule per
// leaf, in the names and units of the CSV a project was imported from
// (tree_words.h).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "dt.h"
#include "tree_words.h"

// argv[0] is the command word. Each gives the exit status.
int cmd_dot(int argc, char **argv);
int cmd_rules(int argc, char **argv);

// The DOT text of a tree: a box per test saying the test once, its edges
// labelled "yes" and "no" (the one missing values take says so), leaves
// with the class, the certainty factor and the fill colour of the class.
// With `rows` (count_node_rows over one table per class, or null), each
// leaf also gives the rows that reach it and how many of each class. Long
// names are wrapped onto several lines of a box.
void print_tree_dot(FILE *fp, const decision_tree *dt, const display_names *dn,
                    const node_class_rows *rows = nullptr);

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0; the text
// ends in a NUL, which no sequence runs over.
int utf8_length(const unsigned char *p);
// Fill colour of class `cn` (class i always gets colour i of a fixed palette).
const char *class_colour(class_no cn);
// One rule per leaf in tree order. With `tabs` (one table per class, or
// null), each rule also gives the rows that reach it and how many of them
// are of the rule's class, and the rules are followed by each attribute's
// share of the information the tree gains over those rows.
void print_tree_rules(FILE *fp, const decision_tree *dt, const display_names *dn,
                      table *tabs);
// The attributes' shares (attribute_importance) as lines of text: a heading,
// then one line per attribute, "  NAME  12.3%", the names aligned.
void print_importance(FILE *fp, const std::vector<attr_share> &shares, const display_names *dn);
