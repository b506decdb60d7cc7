// class and split write the same bytes whether the table is read by one
// thread or by several side by side, into compact rows (also where those
// need 32 bits: more than 65536 distinct texts in a column, numbers past 16
// bits) or checked in place and read again; the tree's tests over compact
// rows answer as over the table's cells.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "db_io.h"
#include "dt_io.h"
#include "entry_run.h"
#include "file_text.h"
#include "learn_read.h"
#include "main.h"
#include "par_apply.h"
#include "par_read.h"
#include "threads.h"

namespace {

struct apply_outputs {
  entry_result cls, spl;
  std::string lo, hi;
};

// class and split over the files in `dir`, the outputs of split named after
// `tag`.
apply_outputs run_both(const std::string &dir, const std::string &tag) {
  apply_outputs o;
  o.cls = run_entry(cmd_class, {"class", "s", "c", "t", "tab"}, dir);
  o.spl = run_entry(cmd_split, {"split", "s", "c", "t", "tab", "lo" + tag, "hi" + tag}, dir);
  o.lo = read_text_file(dir + "/lo" + tag, "<missing>");
  o.hi = read_text_file(dir + "/hi" + tag, "<missing>");
  return o;
}

// With `name_pad` more characters in every row's first text the table file
// is long enough beside its compact rows for them to be kept on `threads`
// threads; with `limit`, the compact rows kept from a few threads on are
// held to that many bytes (SPRIG_APPLY_COMPACT_BYTES).
void expect_one_thread_bytes(int name_pad, int threads, bool compact, const char *limit = nullptr) {
  char tmpl[] = "/tmp/par_applyXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  write_text_file(dir + "/s", "4\nid  string  6\nbig  number  -9\nkind  string  5\nsmall  number  3\n");
  write_text_file(dir + "/c", "class string 4 { lo, hi }\n");
  write_text_file(dir + "/t",
            "IF small <= 5\n    IF big < 0\n        CLASSIFIED lo\n        CLASSIFIED hi\n"
            "    IF kind = \"a b\"\n        CLASSIFIED hi\n        CLASSIFIED lo\n");
  std::string tab, pad((size_t)name_pad, 'p');
  const char *kinds[] = {"x", "\"a b\"", "?", "y_1", "\"tab\\there\""};
  for (int i = 0; i < 70000; i++) {
    char row[256];
    long long big = (long long)i * 40000 - 1400000000LL;
    snprintf(row, sizeof row, "t%05d%s %lld %s %s\n", i, pad.c_str(), big, kinds[i % 5],
             i % 7 == 0 ? "?" : std::to_string(i % 11).c_str());
    tab += row;
  }
  write_text_file(dir + "/tab", tab);

  set_nos_threads(1);
  apply_outputs one = run_both(dir, "1");
  const par_config saved = par_get_config();
  set_nos_threads(threads);
  if (limit) setenv("SPRIG_APPLY_COMPACT_BYTES", limit, 1);
  read_run_config();
  par_set_config(par_config{65536, 0, 1});
  {
    FILE *fp = fopen((dir + "/tab").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    attribute elems[4] = {};
    elems[0].type = elems[2].type = ET_str;
    elems[1].type = elems[3].type = ET_num;
    schema four = {4, elems};
    long long rows;
    EXPECT_EQ(par_apply_compact(fp, &four, &rows), compact ? 1 : 0);
    fclose(fp);
  }
  apply_outputs many = run_both(dir, "n");
  unsetenv("SPRIG_APPLY_COMPACT_BYTES");
  read_run_config();
  par_set_config(saved);
  set_nos_threads(0);

  ASSERT_EQ(one.cls.status, 0) << one.cls.err;
  ASSERT_EQ(one.spl.status, 0) << one.spl.err;
  EXPECT_GT(one.lo.size(), 1000u);
  EXPECT_GT(one.hi.size(), 1000u);
  EXPECT_EQ(many.cls.status, 0) << many.cls.err;
  EXPECT_EQ(many.spl.status, 0) << many.spl.err;
  EXPECT_TRUE(many.cls.out == one.cls.out) << "class reports differ";
  EXPECT_TRUE(many.lo == one.lo) << "lo tables differ";
  EXPECT_TRUE(many.hi == one.hi) << "hi tables differ";
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(ParApply, CompactRowsGiveTheOneThreadBytes) {
  expect_one_thread_bytes(20, 2, true);
  expect_one_thread_bytes(20, 5, true);
}
// Rows larger than a quarter of the file, or (from a few threads on) than
// the bytes compact rows may take.
TEST(ParApply, RowsCheckedInPlaceGiveTheOneThreadBytes) {
  expect_one_thread_bytes(0, 2, false);
  expect_one_thread_bytes(20, 5, false, "1000");
}

// class and split of DIR's table (schema s, classes c, tree t, table tab)
// over compact rows of column types `types`, made on `threads` threads: the
// bytes of the one-thread reader's table. Removes DIR.
static void expect_compact_rows_as_cells(const std::string &dir, const std::vector<elem_type> &types,
                                         int threads) {
  const par_config saved = par_get_config();
  set_nos_threads(1);
  par_set_config(par_config{0, LLONG_MAX, 1});  // the one-thread reader's table
  apply_outputs cells = run_both(dir, "1");
  set_nos_threads(threads);
  par_set_config(par_config{65536, 0, 1});
  {
    FILE *fp = fopen((dir + "/tab").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<attribute> elems(types.size());
    for (size_t i = 0; i < types.size(); i++) elems[i].type = types[i];
    schema sch = {(int)types.size(), elems.data()};
    long long rows;
    EXPECT_EQ(par_apply_compact(fp, &sch, &rows), 1);
    fclose(fp);
  }
  apply_outputs compact = run_both(dir, "n");
  par_set_config(saved);
  set_nos_threads(0);
  ASSERT_EQ(cells.cls.status, 0) << cells.cls.err;
  ASSERT_EQ(cells.spl.status, 0) << cells.spl.err;
  EXPECT_GT(cells.lo.size(), 1000u);
  EXPECT_GT(cells.hi.size(), 1000u);
  EXPECT_EQ(compact.cls.status, 0) << compact.cls.err;
  EXPECT_TRUE(compact.cls.out == cells.cls.out) << "class reports differ";
  EXPECT_TRUE(compact.lo == cells.lo) << "lo tables differ";
  EXPECT_TRUE(compact.hi == cells.hi) << "hi tables differ";
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// Tests of every kind the compact rows answer themselves (a number against a
// constant with each operator and against another column, a text against a
// constant), on missing cells too: class and split over compact rows give
// the bytes of the one-thread reader's table.
TEST(ParApply, TestsOverCompactRowsAnswerAsOverCells) {
  char tmpl[] = "/tmp/par_applyXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  write_text_file(dir + "/s", "4\nid  string  6\nbig  number  6\nkind  string  5\nsmall  number  3\n");
  write_text_file(dir + "/c", "class string 4 { lo, hi }\n");
  write_text_file(dir + "/t",
                  "IF small < big\n    IF kind = \"x\"\n        CLASSIFIED lo\n"
                  "        IF big = 7\n            CLASSIFIED hi\n            CLASSIFIED lo\n"
                  "    IF small <= 5\n        IF kind = \"?\"\n            CLASSIFIED lo\n"
                  "            CLASSIFIED hi\n        IF big < -3\n            CLASSIFIED hi\n"
                  "            CLASSIFIED lo\n");
  const char *kinds[] = {"x", "y", "?", "x_1", "\"?\""};
  std::string tab;
  for (int i = 0; i < 70000; i++) {
    char row[256];
    std::string big = i % 13 == 0 ? "?" : std::to_string(i % 17 - 8);
    std::string small = i % 7 == 0 ? "?" : std::to_string(i % 11 - 3);
    snprintf(row, sizeof row, "t%05dpppppppppppppppppppp %s %s %s\n", i, big.c_str(), kinds[i % 5],
             small.c_str());
    tab += row;
  }
  write_text_file(dir + "/tab", tab);
  expect_compact_rows_as_cells(dir, {ET_str, ET_num, ET_str, ET_num}, 2);
}

// Number fields written from compact rows, of every width and every count
// of digits, with and without a sign, in 16- and 32-bit columns and in
// columns of few values (whose fields are made once): the bytes the
// one-thread reader's table gives.
TEST(ParApply, NumberFieldsOfEveryWidthAsTheTableWritesThem) {
  char tmpl[] = "/tmp/par_applyXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int sizes[] = {1, 2, 4, 5, 6, 7, 8, 9, 14, 15, -3, -9};
  const int nos = (int)(sizeof sizes / sizeof sizes[0]);
  // The 16-bit columns take the first values, the 32-bit ones all.
  const long long values[] = {0,     7,      -7,      42,     -42,     999,    -1000,      9999,       -9999,
                              12345, -12345, 32767,   -32767, 99999,   -99999, 100000,     -100000,    1234567,
                              -1234567, 123456789, -123456789, 2147483647, -2147483647};
  const int nos_short = 13, nos_values = (int)(sizeof values / sizeof values[0]);
  const char *groups[] = {"short", "wide", "few"};
  std::string sch = std::to_string(3 * nos + 1) + "\nid  string  6\n";
  for (int w = 0; w < 3; w++)
    for (int i = 0; i < nos; i++)
      sch += groups[w] + std::to_string(i) + "  number  " + std::to_string(sizes[i]) + "\n";
  write_text_file(dir + "/s", sch);
  write_text_file(dir + "/c", "class string 4 { lo, hi }\n");
  write_text_file(dir + "/t", "IF short0 < 0\n    CLASSIFIED lo\n    CLASSIFIED hi\n");
  std::string tab;
  for (int r = 0; r < 20000; r++) {
    tab += "t" + std::to_string(r) + std::string(200, 'p');  // compact rows pay off
    for (int w = 0; w < 2; w++)
      for (int i = 0; i < nos; i++) {
        const int k = (r + 7 * i) % (w ? nos_values + 1 : nos_short + 1);
        tab += k == 0 ? " ?" : " " + std::to_string(values[k - 1]);
      }
    for (int i = 0; i < nos; i++) tab += (r + i) % 17 == 0 ? " ?" : " " + std::to_string((r * 7 + i) % 2001 - 1000);
    tab += "\n";
  }
  write_text_file(dir + "/tab", tab);
  std::vector<elem_type> types((size_t)(3 * nos + 1), ET_num);
  types[0] = ET_str;
  expect_compact_rows_as_cells(dir, types, 1);
}

// split's outputs, over compact rows, over rows checked in place and read
// again, and as the table is read: each output follows what its stream held
// and the stream goes on at its end, whether it is a regular file (whose
// bytes may be written at their places, several tasks' at once), a file
// open to append or a stream in memory.
TEST(ParApply, SplitOutputsFollowTheirStreamsOfEveryKind) {
  char tmpl[] = "/tmp/par_applyXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  write_text_file(dir + "/s", "3\nid  string  6\nbig  number  7\nkind  string  5\n");
  write_text_file(dir + "/c", "class string 4 { lo, hi }\n");
  write_text_file(dir + "/t", "IF big < 300\n    CLASSIFIED lo\n    IF kind = \"x\"\n        CLASSIFIED lo\n"
                              "        CLASSIFIED hi\n");
  const char *kinds[] = {"x", "\"a b\"", "?", "y"};
  std::string tab;
  for (int i = 0; i < 70000; i++)
    tab += "t" + std::to_string(i) + "pppppppppppppppppppp " + (i % 9 ? std::to_string(i * 7 % 1000) : "?") + " " +
           kinds[i % 4] + "\n";
  write_text_file(dir + "/tab", tab);
  const par_config saved = par_get_config();
  set_nos_threads(1);
  par_set_config(par_config{0, LLONG_MAX, 1});  // the one-thread reader's table
  const apply_outputs one = run_both(dir, "1");
  ASSERT_EQ(one.spl.status, 0) << one.spl.err;
  ASSERT_GT(one.lo.size(), 1000u);
  ASSERT_GT(one.hi.size(), 1000u);

  set_nos_threads(5);
  par_set_config(par_config{65536, 0, 1});
  FILE *in[3];
  for (int k = 0; k < 3; k++) ASSERT_NE(in[k] = fopen((dir + "/" + "sct"[k]).c_str(), "r"), nullptr);
  static schema sch;
  ASSERT_EQ(read_schema(in[0], &sch), 1);
  class_sch *cl = read_class_sch(in[1]);
  ASSERT_NE(cl, nullptr);
  static decision_tree dt;
  ASSERT_EQ(read_decision_tree(in[2], &dt, &sch, cl), 1);
  for (FILE *fp : in) fclose(fp);

  enum way { COMPACT, CHECKED, STREAMED };
  enum kind { FILE_WRITTEN, FILE_APPENDED, IN_MEMORY };
  for (int w = COMPACT; w <= STREAMED; w++)
    for (int k = FILE_WRITTEN; k <= IN_MEMORY; k++) {
      SCOPED_TRACE("way " + std::to_string(w) + ", output kind " + std::to_string(k));
      const std::string name[2] = {dir + "/out_lo", dir + "/out_hi"};
      FILE *outs[2];
      char *mem[2] = {nullptr, nullptr};
      size_t mem_len[2] = {0, 0};
      for (int o = 0; o < 2; o++) {
        if (k == FILE_APPENDED) write_text_file(name[o], "old\n");
        outs[o] = k == IN_MEMORY ? open_memstream(&mem[o], &mem_len[o]) : fopen(name[o].c_str(), k ? "a" : "w");
        ASSERT_NE(outs[o], nullptr);
        fputs("before\n", outs[o]);
      }
      FILE *tab_fp = fopen((dir + "/tab").c_str(), "r");
      ASSERT_NE(tab_fp, nullptr);
      static learn_rows lr;
      static par_table pt;
      if (w == STREAMED) {
        EXPECT_EQ(par_split_stream(tab_fp, &sch, outs, 0, 2, &dt), 1);
      } else if (w == COMPACT) {
        begin_learn_rows(&lr, &sch, 1);
        ASSERT_EQ(add_table_file(tab_fp, &lr), 1);
        end_learn_class(&lr);
        par_print_class_rows(outs, 0, 2, apply_rows{&lr, nullptr}, &dt);
      } else {
        ASSERT_EQ(par_check_table(tab_fp, &sch, &pt), 1);
        par_print_class_rows(outs, 0, 2, apply_rows{nullptr, &pt}, &dt);
      }
      fclose(tab_fp);
      std::string got[2];
      for (int o = 0; o < 2; o++) {
        fputs("after\n", outs[o]);
        ASSERT_EQ(fclose(outs[o]), 0);
        got[o] = k == IN_MEMORY ? std::string(mem[o], mem_len[o]) : read_text_file(name[o]);
        free(mem[o]);
      }
      const std::string old = k == FILE_APPENDED ? "old\n" : "";
      EXPECT_TRUE(got[0] == old + "before\n" + one.lo + "after\n") << "lo differs";
      EXPECT_TRUE(got[1] == old + "before\n" + one.hi + "after\n") << "hi differs";
    }
  par_set_config(saved);
  set_nos_threads(0);
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
