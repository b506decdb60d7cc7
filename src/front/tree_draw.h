// `sprig dot` and `sprig rules`: a tree as a picture and as one rule per leaf,
// and what the front door's tree commands share: showing tests and classes
// in the names and units of the CSV a project was imported from.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "dt.h"

// argv[0] is the command word. Each gives the exit status.
int cmd_dot(int argc, char **argv);
int cmd_rules(int argc, char **argv);

// How attributes, numbers and classes are shown. Without an import.json
// beside the schema: the schema's and class schema's own names, numbers as
// stored. With one (written by `sprig import`): the CSV's column names and
// class values, and every number of a column of scale k as value / 10^k.
struct display_names {
  std::vector<std::string> attr;  // shown name per attribute of the schema
  std::vector<int> scale;         // per attribute: stored = value x 10^scale
  std::vector<std::string> cls;   // shown name per class of the class schema
};

// Scales beyond this many places show as the stored number and a power of
// ten ("24e-40") instead of written out in full.
enum { DISPLAY_FULL_SCALE = 30 };

// Fills `dn` from the schema and the class schema, then from the file
// import.json in the directory of `schema_path` when there is one. An
// import.json that cannot be read, is no JSON object, or gives a name or a
// scale of the wrong type ends the run with a message naming `cmd` (status 1).
// Entries naming no attribute or class of the schemas are passed over.
void load_display_names(display_names *dn, const char *schema_path, const schema *sch,
                        const class_sch *cl, const char *cmd);
// The same from the text of an import.json: 1 on success, 0 with a reason in
// *why when the text is not usable.
int apply_import_json(display_names *dn, const std::string &text, const schema *sch,
                      const class_sch *cl, std::string *why);
// The names alone, without looking for import.json.
void plain_display_names(display_names *dn, const schema *sch, const class_sch *cl);

// `val` of number attribute `attr` in the shown units: for scale k > 0 the
// value / 10^k with exactly k decimals, for k < 0 the value x 10^-k.
std::string shown_number(const display_names *dn, attr_no attr, int val);
// The condition under which test `dec` sends a row to child `i`: attribute,
// operator (the negated operator for child 1, as the and/or printer writes
// it) and value (a string constant quoted as in the tree file). Two number
// columns of different scales k1 and k2 compare as "a < b x 10^(k2 - k1)".
std::string shown_condition(const display_names *dn, const decision &dec, int i);

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0; the text
// ends in a NUL, which no sequence runs over.
int utf8_length(const unsigned char *p);

// The leaf a row reaches, or null when the walk meets a missing child.
const tree_node *leaf_of_tuple(tuple tup, const tree_node *root);

// The DOT text of a tree: a box per test, edges labelled with the test and
// its negation, leaves with the class, the certainty factor and the fill
// colour of the class.
void print_tree_dot(FILE *fp, const decision_tree *dt, const display_names *dn);
// Fill colour of class `cn` (class i always gets colour i of a fixed palette).
const char *class_colour(class_no cn);
// One rule per leaf in tree order. With `tabs` (one table per class, or
// null), each rule also gives the rows that reach it and how many of them
// are of the rule's class.
void print_tree_rules(FILE *fp, const decision_tree *dt, const display_names *dn,
                      table *tabs);
