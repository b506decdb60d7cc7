// Compact rows: the columns hold every value and text of the tables, in 16
// bits (texts' numbers in 8) while they fit and in wider entries once one
// does not, whether filled from tables or row by row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "db.h"
#include "db_io.h"
#include "gen_io.h"
#include "learn_read.h"
#include "learn_rows.h"
#include "oracle/oracle.h"
#include "par_read.h"
#include "stream_text.h"
#include "threads.h"

namespace {

// Every cell of the tables, read back from the columns.
void expect_same_cells(const learn_rows *lr, const schema *sch, const std::vector<table> &tabs) {
  size_t r = 0;
  for (size_t k = 0; k < tabs.size(); k++) {
    ASSERT_EQ(lr->start[k], (long long)r);
    for (tuple t : tabs[k].tups) {
      for (int a = 0; a < sch->size; a++) {
        const learn_column &c = lr->cols[(size_t)a];
        if (is_attr_num(a, sch))
          ASSERT_EQ(learn_num(c, r), t[a].num) << "row " << r << " attribute " << a;
        else
          ASSERT_STREQ(c.texts[learn_text_no(c, r)], t[a].str) << "row " << r << " attribute " << a;
      }
      r++;
    }
  }
  ASSERT_EQ(nos_learn_rows(lr), (long long)r);
}

}  // namespace

TEST(learn_rows, columns_widen_when_a_value_does_not_fit) {
  // Column n: 16 bits up to a value beyond them, placed first, in the
  // middle or last; column s: 70,000 distinct texts need text numbers
  // beyond 16 bits, column mid 300 beyond 8, column few only four.
  static std::vector<std::string> texts;
  for (int i = 0; i < 70000; i++) texts.push_back("t" + std::to_string(i));
  static const char *edge[] = {"-32768", "32767", "-32769", "32768", "2147483647", "-2147483648"};
  for (int where : {0, 35000, 69999, -1}) {
    SCOPED_TRACE(where);
    schema *sch = fixture_schema({{"n", ET_num}, {"s", ET_str}, {"few", ET_str}, {"mid", ET_str}});
    std::vector<table> tabs(2);
    for (table &t : tabs) empty_table(&t, sch);
    for (int i = 0; i < 70000; i++) {
      const char *n = i == where ? edge[2 + i % 4] : edge[i % 2];
      fixture_rows(&tabs[(size_t)(i % 3 == 0)],
                   {{n, texts[(size_t)i].c_str(), texts[(size_t)(i % 4)].c_str(), texts[(size_t)(i % 300)].c_str()}});
    }
    for (int threads : {1, 3}) {
      set_nos_threads(threads);
      const task_team team = learner_team();
      learn_rows *lr = mk_learn_rows(sch, 2, tabs.data(), &team);
      EXPECT_EQ(lr->cols[0].wide, where >= 0);
      EXPECT_TRUE(lr->cols[1].wide);
      EXPECT_FALSE(lr->cols[2].wide);
      EXPECT_TRUE(lr->cols[2].narrow);
      EXPECT_EQ(lr->cols[2].texts.size(), 4u);
      EXPECT_FALSE(lr->cols[3].wide || lr->cols[3].narrow);
      expect_same_cells(lr, sch, tabs);
      free_learn_rows(lr);
    }
    set_nos_threads(0);

    // Row by row, class after class.
    learn_rows by_row;
    begin_learn_rows(&by_row, sch, 2);
    for (const table &t : tabs) {
      for (tuple row : t.tups) add_learn_row(&by_row, row);
      end_learn_class(&by_row);
    }
    EXPECT_EQ(by_row.cols[0].wide, where >= 0);
    EXPECT_TRUE(by_row.cols[1].wide);
    EXPECT_TRUE(by_row.cols[2].narrow);
    EXPECT_FALSE(by_row.cols[3].wide || by_row.cols[3].narrow);
    expect_same_cells(&by_row, sch, tabs);

    // Rows a stretch at a time, as the reader hands them over: the value or
    // text that widens a column falls inside a stretch.
    for (int stretch : {7, 64}) {
      SCOPED_TRACE(stretch);
      learn_rows by_stretch;
      begin_learn_rows(&by_stretch, sch, 2);
      for (const table &t : tabs) {
        for (size_t r = 0; r < t.tups.size(); r += (size_t)stretch) {
          const int nos = (int)std::min((size_t)stretch, t.tups.size() - r);
          std::vector<tuple_elem> cells;
          for (int i = 0; i < nos; i++) cells.insert(cells.end(), t.tups[r + (size_t)i], t.tups[r + (size_t)i] + 4);
          add_learn_rows(&by_stretch, nos, cells.data(), nullptr, nullptr);
        }
        end_learn_class(&by_stretch);
      }
      EXPECT_EQ(by_stretch.cols[0].wide, where >= 0);
      EXPECT_TRUE(by_stretch.cols[1].wide);
      EXPECT_FALSE(by_stretch.cols[2].wide);
      EXPECT_FALSE(by_stretch.cols[3].wide || by_stretch.cols[3].narrow);
      expect_same_cells(&by_stretch, sch, tabs);
    }
  }
}

TEST(learn_rows, texts_are_numbered_first_met_first) {
  schema *sch = fixture_schema({{"s", ET_str}});
  std::vector<table> tabs(2);
  for (table &t : tabs) empty_table(&t, sch);
  fixture_rows(&tabs[0], {{"b"}, {"a"}, {"b"}});
  fixture_rows(&tabs[1], {{"c"}, {"?"}, {"a"}});
  learn_rows *lr = mk_learn_rows(sch, 2, tabs.data());
  const learn_column &c = lr->cols[0];
  ASSERT_EQ(c.texts.size(), 4u);
  EXPECT_STREQ(c.texts[0], "b");
  EXPECT_STREQ(c.texts[1], "a");
  EXPECT_STREQ(c.texts[2], "c");
  EXPECT_EQ(c.texts[3], null_str);
  EXPECT_EQ(c.texts[0], tabs[0].tups[0][0].str);  // the first cell's own text
  std::vector<uint32_t> nos;
  for (size_t r = 0; r < 6; r++) nos.push_back(learn_text_no(c, r));
  EXPECT_EQ(nos, (std::vector<uint32_t>{0, 1, 0, 2, 3, 1}));
  EXPECT_EQ(lr->start, (std::vector<long long>{0, 3, 6}));
  free_learn_rows(lr);
}

namespace {

// A table file of `text`, named in `name`.
FILE *table_file(const std::string &text, std::string *name) {
  char path[] = "/tmp/sprig_learn_rows_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) return nullptr;
  close(fd);
  *name = path;
  return fopen(path, "r");
}

}  // namespace

// A table file read side by side in chunks of a few bytes gives the columns
// read_table's rows give, and the same read error.
TEST(learn_rows, table_files_read_side_by_side) {
  schema *sch = fixture_schema({{"n", ET_num}, {"s", ET_str}});
  std::string good, bad;
  for (int i = 0; i < 3000; i++) {
    // Texts of about eight bytes, which the reader hands over as words.
    static const char *near8[] = {"abcdefg", "abcdefgh", "abcdefghi", "abcdefgi", "abcdefghijklmnopq"};
    std::string text = i % 9 == 0 ? "\"two words\"" : i % 7 == 0 ? near8[i % 5] : "w" + std::to_string(i % 13);
    good += std::to_string(i % 70 - 35) + " " + text + "\n";
    if (i % 500 == 0) good += "# a comment\n";
  }
  bad = good + "12 x y\n";  // a row too many cells: the last one incomplete
  par_config saved = par_get_config();
  for (int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    set_nos_threads(threads);
    par_set_config(par_config{7, 0, 0});
    std::string name;
    FILE *fp = table_file(good, &name);
    ASSERT_NE(fp, nullptr);
    learn_rows lr;
    begin_learn_rows(&lr, sch, 1);
    ASSERT_EQ(add_table_file(fp, &lr), 1);
    end_learn_class(&lr);
    fclose(fp);
    fp = fopen(name.c_str(), "r");
    std::vector<table> tabs(1);
    ASSERT_EQ(read_table(fp, &tabs[0], sch), 1);
    fclose(fp);
    remove(name.c_str());
    expect_same_cells(&lr, sch, tabs);

    fp = table_file(bad, &name);
    learn_rows broken;
    begin_learn_rows(&broken, sch, 1);
    EXPECT_EQ(add_table_file(fp, &broken), 0);
    std::string report = output([&](FILE *to) { print_read_error(to, fp, "reading table"); });
    fclose(fp);
    fp = fopen(name.c_str(), "r");
    table tab;
    EXPECT_EQ(read_table(fp, &tab, sch), 0);
    EXPECT_EQ(report, output([&](FILE *to) { print_read_error(to, fp, "reading table"); }));
    EXPECT_NE(report, "");
    fclose(fp);
    remove(name.c_str());
  }
  par_set_config(saved);
  set_nos_threads(0);
}

// Rows placed side by side while columns must widen (a number past 16 bits
// in the middle of a table, more than 65,536 distinct texts, more than 256)
// and outgrow the room the start of the file made likely (long lines first,
// short ones after), over two class tables: the columns of read_table's rows.
TEST(learn_rows, table_files_widen_and_outgrow_their_room) {
  schema *sch = fixture_schema({{"n", ET_num}, {"s", ET_str}, {"few", ET_str}, {"mid", ET_str}});
  std::string text[2];
  for (int k = 0; k < 2; k++) {
    for (int i = 0; i < 300; i++)
      text[k] += std::to_string(i) + " " + std::string(90, 'x') + std::to_string(i % 3) + " a m0\n";
    for (int i = 0; i < 40000; i++) {
      int n = k == 0 && i == 20000 ? 100000 : i % 1000 - 500;
      text[k] += std::to_string(n) + " u" + std::to_string(k * 40000 + i) + (i % 2 ? " a" : " b") + " m" +
                 std::to_string(i % 400) + "\n";
    }
  }
  par_config saved = par_get_config();
  for (int threads : {2, 7}) {
    SCOPED_TRACE(threads);
    set_nos_threads(threads);
    par_set_config(par_config{4096, 0, 0});
    learn_rows lr;
    begin_learn_rows(&lr, sch, 2);
    std::vector<table> tabs(2);
    for (int k = 0; k < 2; k++) {
      std::string name;
      FILE *fp = table_file(text[k], &name);
      ASSERT_NE(fp, nullptr);
      ASSERT_EQ(add_table_file(fp, &lr), 1);
      end_learn_class(&lr);
      fclose(fp);
      fp = fopen(name.c_str(), "r");
      ASSERT_EQ(read_table(fp, &tabs[(size_t)k], sch), 1);
      fclose(fp);
      remove(name.c_str());
    }
    EXPECT_TRUE(lr.cols[0].wide);
    EXPECT_TRUE(lr.cols[1].wide);
    EXPECT_TRUE(lr.cols[2].narrow);
    EXPECT_FALSE(lr.cols[3].wide || lr.cols[3].narrow);
    expect_same_cells(&lr, sch, tabs);
  }
  par_set_config(saved);
  set_nos_threads(0);
}

// Large arrays made after others were freed take over their pages, several
// freed arrays' pages in one new array, and such an array still grows (and
// is copied where the system cannot move it as one) with its entries kept.
TEST(learn_rows, large_arrays_take_over_freed_pages_and_grow) {
  const size_t mb = (size_t)1 << 20;
  for (size_t first : {3 * mb, 5 * mb}) {
    SCOPED_TRACE(first);
    {
      entries32 a, b;
      a.resize(first / 4);
      b.resize(first / 4 + 12345);
      for (size_t i = 0; i < a.size(); i++) a[i] = 7;
      for (size_t i = 0; i < b.size(); i++) b[i] = 9;
    }  // both freed: their pages are spare
    entries32 c;
    c.resize(3 * first / 4);
    for (size_t i = 0; i < c.size(); i++) c[i] = (uint32_t)(i * 2654435761u);
    c.resize(5 * first / 4);  // more room: moved or copied
    for (size_t i = c.size() - 100; i < c.size(); i++) c[i] = 1;
    for (size_t i = 0; i < 3 * first / 4; i++) ASSERT_EQ(c[i], (uint32_t)(i * 2654435761u)) << i;
    entries32 d(c);  // taking what is left of the spare pages
    for (size_t i = 0; i < 3 * first / 4; i++) ASSERT_EQ(d[i], (uint32_t)(i * 2654435761u)) << i;
  }
  entries_drop_spare();
}
