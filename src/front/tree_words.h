// A tree in the words of the CSV a project was imported from: the column
// names and class values, numbers in the CSV's units, where missing values
// go, the rows that reach each node and what each attribute's tests gain.
// The pictures, the rules and every other way of showing a tree walk it
// through these.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "dt.h"

// How attributes, numbers and classes are shown. Without an import.json
// beside the schema: the schema's and class schema's own names, numbers as
// stored. With one (written by `sprig import`): the CSV's column names and
// class values, and every number of a column of scale k as value / 10^k.
struct display_names {
  std::vector<std::string> attr;  // shown name per attribute of the schema
  std::vector<int> scale;         // per attribute: stored = value x 10^scale
  std::vector<char> date;         // per attribute: its values are days, shown as dates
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
// The path of import.json in the directory of `schema_path`.
std::string import_json_beside(const char *schema_path);

// The shown name of attribute `a` and of class `c` ("?" for a number that
// names none).
const std::string &attr_shown(const display_names *dn, attr_no a);
const std::string &class_shown(const display_names *dn, class_no c);
// `val` of number attribute `attr` in the shown units: for scale k > 0 the
// value / 10^k with exactly k decimals, for k < 0 the value x 10^-k.
std::string shown_number(const display_names *dn, attr_no attr, int val);

// The child (0 or 1) of a `<` or `<=` test of a number column against a
// constant that a missing value of the column goes to (a missing number
// sorts below every value); -1 for every other test.
int missing_child(const decision &dec);
// The test `dec` as said once, for the row that goes to child 0: attribute,
// operator and value (a string constant quoted as in the tree file); a test
// for the missing value reads "contact is missing". Two number columns of
// different scales k1 and k2 compare as "a < b x 10^(k2 - k1)".
std::string shown_test(const display_names *dn, const decision &dec);
// The condition under which `dec` sends a row to child `i`: child 0 as
// shown_test, child 1 with the negated operator (as the and/or printer
// writes it) or "is not missing"; the child that takes the missing values
// of a `<`/`<=` test says so ("Ozone <= 5 or missing").
std::string shown_condition(const display_names *dn, const decision &dec, int i);

// The leaf a row reaches, or null when the walk meets a missing child.
const tree_node *leaf_of_tuple(tuple tup, const tree_node *root);

// Reads the tables named by `names`, one per class in class order (a read
// error ends the run with its report). The tables live until the process
// ends.
table *read_class_tables(const char *const *names, int nos_tabs, schema *sch);

// Rows per class (indexed by class number) that reach each node of a tree.
typedef std::unordered_map<const tree_node *, std::vector<long long>> node_class_rows;
// Walks every row of tabs[c] (the rows of class c, one table per class of
// dt->cl) down the tree, counting it at every node on its way.
void count_node_rows(const decision_tree *dt, const table *tabs, node_class_rows *out);

// An attribute's share of the information the tree's tests gain over some
// rows: every test's gain (the entropy of the classes of the rows reaching
// it less that of its children, weighted by their rows) summed per
// attribute, a test of two attributes giving half to each, then divided by
// the sum over all attributes.
struct attr_share {
  attr_no attr;
  double share;  // 0 to 1; the shares add up to 1
};
// Every attribute a test of the tree names, largest share first (ties in
// attribute order); empty when the tests gain nothing over these rows.
std::vector<attr_share> attribute_importance(const decision_tree *dt, const node_class_rows &rows);
