// The account schema of the worked examples (name, balance, contact, limit)
// and class schemas built by hand, shared by the tree tests.
#pragma once
#include <vector>

#include "db.h"
#include "strcmpl.h"

// name string 8, balance number 7, contact string 7, limit number 5
enum { A_name, A_balance, A_contact, A_limit };

inline schema *account_schema() {
  schema *sch = mk_new_schema(4);
  set_attribute_in_schema(sch, A_name, "name", ET_str, 8);
  set_attribute_in_schema(sch, A_balance, "balance", ET_num, 7);
  set_attribute_in_schema(sch, A_contact, "contact", ET_str, 7);
  set_attribute_in_schema(sch, A_limit, "limit", ET_num, 5);
  return sch;
}

// A class schema "class string 5" with the given names.
inline class_sch *classes(std::vector<const char *> names) {
  class_sch *cl = new class_sch;
  cl->det = attribute{"class", ET_str, 5};
  cl->nos_classes = int(names.size());
  cl->names = new char *[names.size() + 1];
  for (size_t i = 0; i < names.size(); i++) cl->names[i] = xstrdup(names[i]);
  return cl;
}
