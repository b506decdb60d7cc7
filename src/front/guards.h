// Guards of the front door against inputs mixed up between imports: class
// tables given in another order than their names say, and tables, trees or
// data of an import whose encoding is not the schema's.
//
// A file is tied to an import by place: a schema or a tree by the
// import.json in its directory; a table by the import.json of its directory,
// or of the directory above (train/ and test/), that lists it among the
// tables it wrote. Files that no import.json ties are not looked at.
#pragma once
#include <string>

#include "db.h"
#include "encoding.h"

// Ends the run with status 1 and a message after `cmd` when a table named
// N-CLASS.tab for a class of `cl` stands in another place than that class,
// or when a table comes from an import whose encoding differs from that of
// the import beside `schema_name`.
void guard_class_tables(const char *cmd, const char *schema_name, const class_sch *cl,
                        char *const *tables, int nos_tables);

// Ends the run the same way when the tree `tree_name` lies beside an
// import.json whose encoding differs from `enc`, the encoding of the import
// in `dir` that encodes the CSV `data` for `sprig predict`.
void guard_tree_import(const char *cmd, const char *tree_name, const import_encoding &enc,
                       const std::string &dir, const char *data);
// The same against the import beside `schema_name`, when there is one.
void guard_tree_schema(const char *cmd, const char *tree_name, const char *schema_name);

// True when `sch` and `cl` are the schema and class schema `enc` describes;
// false with the first difference in *why.
bool schema_matches_encoding(const schema *sch, const class_sch *cl, const import_encoding &enc,
                             std::string *why);
