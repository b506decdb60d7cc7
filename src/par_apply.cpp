// class and split over a table checked in place.
#include "par_apply.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "db_io.h"
#include "gen_io.h"
#include "strcmpl.h"
#include "threads.h"

// Every test has its two children and every leaf names a class: then no row
// can fail to be classified, whatever its cells.
static int tree_is_total(const tree_node *tn, int nos_classes) {
  if (!tn) return 0;
  if (tn->dec.class_ == C_leaf) {
    class_no cn = tn->dec.inf.c_c.choice;
    return cn >= 0 && cn < nos_classes;
  }
  if (tn->nos_children != 2 || !tn->children) return 0;
  return tree_is_total(tn->children[0], nos_classes) && tree_is_total(tn->children[1], nos_classes);
}

static class_no class_of(const par_row &row, const decision_tree *dt) {
  return classify_tuple(const_cast<tuple>(row.cells), dt);
}

int par_classifies_all(const par_table *pt, const decision_tree *dt) {
  int n = dt->cl->nos_classes;
  if (tree_is_total(dt->tree, n)) return 1;
  std::atomic<int> failed{0};
  run_tasks(par_nos_tasks(pt), [&](int task) {
    if (failed.load(std::memory_order_relaxed)) return;
    par_visit_rows(pt, task, [&](const par_row &row) {
      class_no cn = class_of(row, dt);
      if (cn < 0 || cn >= n) failed.store(1, std::memory_order_relaxed);
    });
  });
  return !failed.load();
}

static inline void end_field(FILE *fp) {
  putc_unlocked(' ', fp);
  putc_unlocked(' ', fp);
}

// One row's fields as print_db (report) or print_table (table file) writes
// them.
static void print_fields(FILE *fp, const schema *sch, const par_row &row, bool as_table_file) {
  const attribute *elems = sch->elems;
  for (int a = 0; a < sch->size; a++) {
    if (elems[a].type == ET_num) {
      print_num_field(fp, elems[a].size, row.cells[a].num);
    } else {
      const char *s = row.cells[a].str;
      if (as_table_file && !is_var_name(s))
        write_str_field(fp, elems[a].size, s);
      else
        print_text_field(fp, elems[a].size, s, (size_t)row.lens[a]);
    }
    end_field(fp);
  }
}

// A buffer of formatted rows, one per task.
namespace {
struct task_output {
  char *buf = nullptr;
  size_t len = 0;
};
}  // namespace

// Formats every task's rows with `format` into a buffer of its own and
// writes the buffers to `out` in task order, holding only a few at a time.
static void print_in_order(FILE *out, const par_table *pt,
                           const std::function<void(FILE *, const par_row &)> &format) {
  int nos = par_nos_tasks(pt);
  std::vector<task_output> outputs((size_t)nos);
  run_tasks_in_order(
      nos, nos_threads() + 2,
      [&](int task) {
        task_output &o = outputs[(size_t)task];
        FILE *fp = open_memstream(&o.buf, &o.len);
        if (!fp) out_of_memory();
        par_visit_rows(pt, task, [&](const par_row &row) { format(fp, row); });
        if (fclose(fp) != 0) out_of_memory();
      },
      [&](int task) {
        task_output &o = outputs[(size_t)task];
        fwrite_unlocked(o.buf, 1, o.len, out);
        free(o.buf);
        o.buf = nullptr;
      });
}

void par_print_classified(FILE *out, const par_table *pt, const decision_tree *dt, attribute det) {
  // The heading lines, as print_db writes them for the widened schema.
  schema *wide = copy_schema(pt->sch);
  add_attribute_to_schema(wide, det);
  table heading;
  empty_table(&heading, wide);
  print_db(out, &heading);

  const schema *sch = pt->sch;
  const class_sch *cl = dt->cl;
  print_in_order(out, pt, [&](FILE *fp, const par_row &row) {
    print_fields(fp, sch, row, false);
    // The class column: classify stores names into a string column only; a
    // number column keeps the cell's first value, 0.
    if (det.type == ET_num) {
      print_num_field(fp, det.size, 0);
    } else {
      const char *name = det.type == ET_str ? name_of_class(class_of(row, dt), cl) : "";
      print_str_field(fp, det.size, name);
    }
    end_field(fp);
    putc_unlocked('\n', fp);
  });
}

void par_print_class_rows(FILE *out, const par_table *pt, const decision_tree *dt, class_no cn) {
  const schema *sch = pt->sch;
  print_in_order(out, pt, [&](FILE *fp, const par_row &row) {
    if (class_of(row, dt) != cn) return;
    print_fields(fp, sch, row, true);
    putc_unlocked('\n', fp);
  });
}
