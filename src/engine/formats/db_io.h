// Schema, class-schema and table files, and the printed table report.
#pragma once
#include <cstdio>
#include "db.h"

// Reads a schema file into `sch`: 1 on success, 0 with read_error set. On a
// failure after the attribute count was read, `sch` holds the attributes read
// so far and *announced (when given) receives the count the file announced;
// otherwise *announced is -1.
int read_schema(FILE *fp, schema *sch, int *announced = nullptr);
class_sch *read_class_sch(FILE *fp);

int read_into_table(FILE *fp, table *tab);
// Reads a table file against `sch` into `tab`, every row holding `spare`
// more cells (left unset) after the schema's, so that the table can be
// widened in place (widen_table): 1 on success, 0 with read_error set.
// read_table and read_table_spare (par_read.h) choose between this and
// reading a large file on several threads.
int read_table_one_thread(FILE *fp, table *tab, schema *sch, int spare);
void print_db(FILE *fp, const table *tab);
void print_table(FILE *fp, const table *tab);
