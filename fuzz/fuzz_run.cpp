// Whole learning and classification runs, in process. The input is cut at
// every line "%%" into: a schema file, a class-schema file, one table file
// per class (missing ones are empty) and, optionally, a tree file. The run
// goes as the learn command goes (refusing what it refuses); the learned tree
// must be well formed, its leaves must name the majority class of the rows
// that reach them with the right certainty, it must print and read back to
// the same bytes, and classifying and splitting the rows with it (and with
// the given tree file, when it reads) must agree row by row.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"
#include "db_io.h"
#include "par_read.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "fuzz_common.h"
#include "gen_io.h"
#include "learn.h"
#ifdef SPRIG_FUZZ_ORACLE
#include "oracle/oracle.h"
#endif

namespace {

std::string tree_bytes(const decision_tree *dt) {
  mem_out out;
  print_decision_tree(out.fp, dt);
  return out.take();
}

bool same_decision(const decision &a, const decision &b) {
  if (a.class_ != b.class_ || a.op != b.op || a.attr != b.attr) return false;
  switch (a.class_) {
    case N_const: return a.inf.n_c.val == b.inf.n_c.val;
    case S_const: return strcmp(a.inf.s_c.val, b.inf.s_c.val) == 0;
    case N_pair:
    case S_pair: return a.inf.pair.att2 == b.inf.pair.att2;
    default: return false;
  }
}

// Routes the class tables through a learned tree and checks every node.
void check_learned(const decision_tree *dt, table *tabs, decision_list dl) {
  const class_sch *cl = dt->cl;
  int n = cl->nos_classes;
  struct item {
    const tree_node *tn;
    int depth;  // tests above the node
    std::vector<std::vector<tuple>> rows;  // per class
  };
  std::vector<item> todo(1);
  todo[0].tn = dt->tree;
  todo[0].depth = 0;
  todo[0].rows.resize(n);
  for (int i = 0; i < n; i++) todo[0].rows[i] = tabs[i].tups;
  int tests = 0, leaves = 0;
  while (!todo.empty()) {
    item it = std::move(todo.back());
    todo.pop_back();
    const tree_node *tn = it.tn;
    FUZZ_CHECK(tn, "node present");
    if (tn->dec.class_ == C_leaf) {
      leaves++;
      int total = 0, best = 0;
      for (int i = 0; i < n; i++) {
        int c = int(it.rows[i].size());
        total += c;
        if (c > int(it.rows[best].size())) best = i;
      }
      int want_class = total > 0 ? best : 0;
      int want_cf = total > 0 ? int(it.rows[best].size()) * 100 / total : 0;
      FUZZ_CHECK(tn->dec.inf.c_c.choice == want_class, "leaf names the majority class");
      FUZZ_CHECK(tn->dec.inf.c_c.cf == want_cf, "leaf certainty factor");
      continue;
    }
    tests++;
    FUZZ_CHECK(it.depth < LEARN_MAX_DEPTH, "at most three tests on a path");
    FUZZ_CHECK(tn->nos_children == 2, "test has two children");
    bool listed = false;
    for (decision_list p = dl; p && !listed; p = p->next) listed = same_decision(p->dec, tn->dec);
    FUZZ_CHECK(listed, "test is one of the candidates");
    item kid[2];
    for (int j = 0; j < 2; j++) {
      kid[j].tn = tn->children[j];
      kid[j].depth = it.depth + 1;
      kid[j].rows.resize(n);
    }
    size_t sent[2] = {0, 0};
    for (int i = 0; i < n; i++)
      for (tuple t : it.rows[i]) {
        int o = satisfies(tn->dec, t, dt->sch);
        FUZZ_CHECK(o == 0 || o == 1, "outcome");
        kid[o].rows[i].push_back(t);
        sent[o]++;
      }
    FUZZ_CHECK(sent[0] > 0 && sent[1] > 0, "both children of a test hold rows");
    todo.push_back(std::move(kid[1]));
    todo.push_back(std::move(kid[0]));
  }
  FUZZ_CHECK(tests <= 7 && leaves <= 8 && leaves == tests + 1, "tree size");
}

// Classifying and splitting `rows` with `dt` agree with classify_tuple, and
// the split tables are written as files that read back.
void check_apply(table *rows, const decision_tree *dt, bool printable) {
  const class_sch *cl = dt->cl;
  std::vector<class_no> got;
  for (tuple t : rows->tups) {
    class_no c = classify_tuple(t, dt);
    FUZZ_CHECK(0 <= c && c < cl->nos_classes, "row classified into a class");
    got.push_back(c);
  }
  tuple_elem init;
  memset(&init, 0, sizeof init);
  table *ext = add_attrib_to_table(rows, cl->det, init);
  attr_no col = ext->sch->size - 1;
  FUZZ_CHECK(classify(ext, dt, col) == 1, "classify succeeds");
  for (size_t r = 0; r < got.size(); r++) {
    if (cl->det.type == ET_str)
      FUZZ_CHECK(ext->tups[r][col].str == name_of_class(got[r], cl), "class column holds the class");
    else
      FUZZ_CHECK(ext->tups[r][col].num == 0, "number class column keeps 0");
  }
  if (printable) {
    mem_out report;
    print_db(report.fp, ext);
    report.take();
  }

  table *split = split_classify(rows, dt);
  FUZZ_CHECK(split != nullptr, "split succeeds");
  size_t total = 0;
  for (int c = 0; c < cl->nos_classes; c++) {
    size_t k = 0;
    for (tuple t : split[c].tups) {
      while (k < got.size() && !(rows->tups[k] == t && got[k] == c)) k++;
      FUZZ_CHECK(k < got.size(), "split keeps the rows of its class in order");
      k++;
    }
    total += split[c].tups.size();
    if (!printable) continue;
    mem_out out;
    print_table(out.fp, &split[c]);
    mem_in back(out.take());
    table again;
    FUZZ_CHECK(read_table(back.fp, &again, split[c].sch) == 1, "split table reads back");
    FUZZ_CHECK(again.size == split[c].size, "split table reads back whole");
  }
  FUZZ_CHECK(total == rows->tups.size(), "split sends every row somewhere");
  delete[] split;

  for (int c = 0; c < cl->nos_classes; c++) {
    mem_out out;
    print_decision_tree_as_and_or(out.fp, c, dt);
    FUZZ_CHECK((out.take() == "FALSE") == !may_choose(c, dt->tree), "and/or FALSE");
  }
}

// Field widths are taken as they stand: a width of two thousand million
// columns is valid and prints that many blanks. Tables with such widths are
// classified and split but not printed here.
bool printable_width(int w) { return -4096 <= w && w <= 4096; }

bool printable_schema(const schema &sch, const class_sch *cl) {
  for (int i = 0; i < sch.size; i++)
    if (!printable_width(sch.elems[i].size)) return false;
  return printable_width(cl->det.size);
}

bool unique_names(const schema &sch) {
  for (int i = 0; i < sch.size; i++)
    if (get_attr_no(sch.elems[i].name, &sch) != i) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = split_parts(data, size, "\n%%\n");
  if (parts.size() < 2) return 0;
  stderr_capture cap;  // the tree reader's reports

  static schema sch;  // the run's schema, as the learn command keeps it
  mem_in sch_in(parts[0]);
  read_error = nullptr;
  if (!read_schema(sch_in.fp, &sch)) {
    FUZZ_CHECK(read_error, "schema failure names a message");
    return 0;
  }
  mem_in cl_in(parts[1]);
  class_sch *cl = read_class_sch(cl_in.fp);
  if (!cl) {
    FUZZ_CHECK(read_error, "class schema failure names a message");
    return 0;
  }
  int n = cl->nos_classes;
  if (n < 1 || n > LEARN_MAX_CLASSES) return 0;  // learn refuses both

  std::vector<table> tabs(n);
  table all;
  empty_table(&all, &sch);
  for (int i = 0; i < n; i++) {
    std::string text = size_t(2 + i) < parts.size() ? parts[2 + i] : std::string();
    mem_in in(text);
    read_error = nullptr;
    if (!read_table(in.fp, &tabs[i], &sch)) {
      FUZZ_CHECK(read_error, "table failure names a message");
      return 0;
    }
    append_table(&all, &tabs[i]);
  }

  std::vector<attr_no> atts(sch.size);
  for (int i = 0; i < sch.size; i++) atts[i] = i;
  decision_list dl = all_possible_decisions(sch.size, atts.data(), &all);
  for (decision_list p = dl; p; p = p->next) {
    const decision &d = p->dec;
    FUZZ_CHECK(d.class_ == N_const || d.class_ == S_const || d.class_ == N_pair ||
                   d.class_ == S_pair,
               "candidate kind");
    FUZZ_CHECK(0 <= d.attr && d.attr < sch.size, "candidate attribute");
    if (d.class_ == N_const) {
      FUZZ_CHECK(d.op == OP_le || d.op == OP_lt || d.op == OP_eq, "threshold operator");
      FUZZ_CHECK(-32767 < d.inf.n_c.val && d.inf.n_c.val < 32767, "threshold in the window");
    }
  }
  decision_tree *dt = learn_tree(cl, &sch, tabs.data(), dl);
  FUZZ_CHECK(dt && dt->tree, "learner gives a tree");
  check_learned(dt, tabs.data(), dl);

#ifdef SPRIG_FUZZ_ORACLE
  decision_list odl = oracle_all_possible_decisions(sch.size, atts.data(), &all);
  FUZZ_CHECK(dec_list_text(odl, &sch, cl) == dec_list_text(dl, &sch, cl),
             "candidate list agrees with the literal generator");
  decision_tree *odt = oracle_learn_tree(cl, &sch, tabs.data(), odl);
  FUZZ_CHECK(tree_text(odt) == tree_text(dt), "tree agrees with the literal learner");
  free_dec_list(odl);
#endif

  // Tests name attributes by name, and a name read back means its first
  // attribute: with repeated names the tree need not read back.
  if (unique_names(sch)) {
    std::string printed = tree_bytes(dt);
    mem_in back(printed);
    decision_tree dt2;
    FUZZ_CHECK(read_decision_tree(back.fp, &dt2, &sch, cl) == 1, "learned tree reads back");
    FUZZ_CHECK(tree_bytes(&dt2) == printed, "learned tree reads back to the same bytes");
  }
  bool printable = printable_schema(sch, cl);
  check_apply(&all, dt, printable);

  if (parts.size() > size_t(2 + n)) {
    mem_in tree_in(parts[2 + n]);
    decision_tree given;
    if (read_decision_tree(tree_in.fp, &given, &sch, cl)) check_apply(&all, &given, printable);
  }
  free_dec_list(dl);
  return 0;
}
