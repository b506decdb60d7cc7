// The parallel table reader against the one-thread reader: for every case
// and chunks cut at every byte position, the same result, rows, texts (the
// same interned pointers), read-error report, token state and stream
// position afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "chunks.h"
#include "db.h"
#include "db_io.h"
#include "gen_io.h"
#include "par_read.h"
#include "stream_text.h"
#include "threads.h"

namespace {

// A regular file holding `text`, removed at the end of the test.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &text) {
    char name[] = "/tmp/sprig_par_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path = name;
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
  }
  ~temp_file() { unlink(path.c_str()); }
};

schema make_schema(const char *types) {
  schema s;
  new_schema(&s, (int)strlen(types));
  for (int i = 0; types[i]; i++)
    set_attribute_in_schema(&s, i, "c", types[i] == 'n' ? ET_num : ET_str, 5);
  return s;
}

// A known token state before a read: current, previous and last number.
void set_token_state_before() {
  FILE *fp = fmemopen((void *)"41 before current", 17, "r");
  while (read_token(fp) != TOK_EOF && strcmp(tok_val, "current") != 0) {
  }
  fclose(fp);
}

// Everything a table read leaves behind that anyone could see.
struct outcome {
  int ok = 0;
  std::string message;
  std::vector<std::string> cells;          // every cell as text, row after row
  std::vector<const char *> text_cells;    // the text pointers, in order
  int rows = 0;
  std::string token;                       // kind, text, length, number of the state
  std::string report;
  long long pos = 0;
  std::string rest;
};

std::string token_state(FILE *fp) {
  std::string s = std::to_string(my_tok) + " [" + std::string(tok_val) + "] " +
                  std::to_string(tok_len) + " " + std::to_string(tok_num) + " " +
                  std::to_string(tok_num_big) + " " + std::to_string(last_tok);
  unread_token(fp);
  return s + " prev [" + std::string(tok_val) + "]";
}

void record_rows(outcome &o, const schema &sch, const std::vector<tuple> &rows) {
  o.rows = (int)rows.size();
  for (tuple t : rows)
    for (int a = 0; a < sch.size; a++) {
      if (sch.elems[a].type == ET_num) {
        o.cells.push_back(std::to_string(t[a].num));
      } else {
        o.cells.push_back(t[a].str);
        o.text_cells.push_back(t[a].str);
      }
    }
}

void record_after(outcome &o, FILE *fp) {
  o.message = read_error ? read_error : "";
  if (!o.ok) o.report = output([&](FILE *to) { print_read_error(to, fp, "reading table"); });
  o.token = token_state(fp);
  o.pos = ftello(fp);
  for (int c; (c = getc(fp)) != EOF;) o.rest += (char)c;
}

enum how { SEQUENTIAL, PARALLEL_READ, PARALLEL_CHECK, PARALLEL_STREAM };

// The cells of the rows handed over, as text.
void add_cells(std::vector<std::string> &to, const schema &sch, const par_row &rows) {
  EXPECT_GE(rows.nos, 1);
  for (size_t c = 0; c < (size_t)rows.nos * (size_t)sch.size; c++) {
    const int a = (int)(c % (size_t)sch.size);
    if (sch.elems[a].type == ET_num) {
      to.push_back(std::to_string(rows.cells[c].num));
    } else {
      to.push_back(rows.cells[c].str);
      EXPECT_EQ(rows.lens[c], (int)strlen(rows.cells[c].str));
      if (rows.words) {
        EXPECT_EQ(rows.words[c], text_word(rows.cells[c].str, strlen(rows.cells[c].str)));
      }
    }
  }
}

outcome read_with(const std::string &path, schema &sch, how h, int spare = 0) {
  outcome o;
  FILE *fp = fopen(path.c_str(), "r");
  set_token_state_before();
  read_error = nullptr;
  if (h == PARALLEL_STREAM) {
    EXPECT_EQ(par_readable(fp), 1);
    // Rows per slot, taken in the order done gives the slots; no two tasks
    // in progress share a slot.
    std::vector<std::vector<std::string>> per_slot((size_t)par_stream_slots());
    std::vector<std::vector<long long>> row_nos((size_t)par_stream_slots());
    long long r = 0;
    o.ok = par_stream_rows(
        fp, &sch,
        [&](int slot, const par_row &row) {
          add_cells(per_slot[(size_t)slot], sch, row);
          for (int i = 0; i < row.nos; i++) row_nos[(size_t)slot].push_back(row.row_no + i);
        },
        [&](int slot) {
          o.cells.insert(o.cells.end(), per_slot[(size_t)slot].begin(), per_slot[(size_t)slot].end());
          long long in_task = 0;
          for (long long no : row_nos[(size_t)slot]) EXPECT_EQ(no, in_task++);
          r += in_task;
          per_slot[(size_t)slot].clear();
          row_nos[(size_t)slot].clear();
        },
        [&](int slot) {
          per_slot[(size_t)slot].clear();
          row_nos[(size_t)slot].clear();
        });
    for (const std::vector<long long> &left : row_nos) EXPECT_TRUE(left.empty());
    record_after(o, fp);
    o.rows = (int)r;
    fclose(fp);
    return o;
  }
  if (h == PARALLEL_CHECK) {
    EXPECT_EQ(par_readable(fp), 1);
    par_table pt;
    o.ok = par_check_table(fp, &sch, &pt);
    record_after(o, fp);
    // Visited in task order, each task's rows in order, on several threads.
    std::vector<std::vector<std::string>> per_task((size_t)par_nos_tasks(&pt));
    std::vector<std::vector<long long>> row_nos((size_t)par_nos_tasks(&pt));
    run_tasks(par_nos_tasks(&pt), [&](int k) {
      par_visit_rows(&pt, k, [&](const par_row &row) {
        EXPECT_EQ(row.nos, 1);
        add_cells(per_task[(size_t)k], sch, row);
        row_nos[(size_t)k].push_back(row.row_no);
      });
    });
    long long r = 0;
    for (size_t k = 0; k < per_task.size(); k++) {
      o.cells.insert(o.cells.end(), per_task[k].begin(), per_task[k].end());
      for (long long no : row_nos[k]) EXPECT_EQ(no, r++);
    }
    o.rows = (int)r;
    o.text_cells.clear();
    fclose(fp);
    return o;
  }
  table tab;
  if (h == SEQUENTIAL)
    o.ok = read_table_spare(fp, &tab, &sch, spare);
  else
    o.ok = par_read_table(fp, &tab, &sch, spare);
  EXPECT_EQ(tab.size, (int)tab.tups.size());
  EXPECT_EQ(tab.sch, &sch);
  record_rows(o, sch, tab.tups);
  record_after(o, fp);
  if (spare > 0) {  // the spare cell of every row can be written
    for (tuple t : tab.tups) t[sch.size].num = 7;
  }
  fclose(fp);
  return o;
}

void expect_same(const outcome &want, const outcome &got, bool pointers) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.cells, want.cells);
  if (pointers) {
    EXPECT_EQ(got.text_cells, want.text_cells);
  }
  EXPECT_EQ(got.report, want.report);
  EXPECT_EQ(got.token, want.token);
  EXPECT_EQ(got.pos, want.pos);
  EXPECT_EQ(got.rest, want.rest);
}

struct reader_case {
  const char *name;
  const char *types;  // n: number attribute, s: string attribute
  std::string text;
};

std::string repeat(const std::string &s, int times) {
  std::string r;
  for (int i = 0; i < times; i++) r += s;
  return r;
}

const std::vector<reader_case> &cases() {
  static const std::vector<reader_case> all = {
      {"plain rows", "snsn", "jones 1500 letter 2000\nsmith ? phone 500\nbrown -200 ? 1000\n"},
      {"rows over lines and lines of rows", "snsn", "jones 1500\nletter 2000 smith\n? phone 500 brown -200 ? 1000"},
      {"strings with blanks and line breaks", "snsn",
       "\"a b\nc d\" 12 x 3\n\"q\\\"r\" 5 \"\" 7\n\"#not a comment\" 8 \"x\ny\" 9\n"},
      {"comments", "snsn", "# head\njones 1 a 2 # tail\n# mid # more\nsmith 2 b 3#c\nbrown 3 c 4\n"},
      {"line continued in a string", "sn", "\"ab\\\ncd\" 1 \"e\\\n\\\nf\" 2\nx 3\n"},
      {"escapes", "sn", "\"\\101\\8x\\0y\" 1 \"\\t\\n\\q\\'\" 2 \"\\1234\" 3\n"},
      {"error in the first row", "snsn", "jones x letter 2000\n" + repeat("smith 1 phone 500\n", 6)},
      {"error in the last row", "snsn", repeat("smith 1 phone 500\n", 6) + "brown -200 ? 1000 extra\n"},
      {"comment after the last row", "sn", "a 1 b 2\nc 3 # end"},
      {"number in a string column", "ss", "a b c d 5 e\n"},
      {"wrong type that fits a shifted column", "sn", "a 1 b c 2 d 3\n"},
      {"string in a number column", "nn", "1 2 3 \"4\"\n"},
      {"number out of range", "nn", "1 2 2147483647 -2147483648 2147483648 1\n"},
      {"long number", "nn", "1 2 " + std::string(150, '7') + " 3\n"},
      {"long number of zeros", "nn", "1 2 " + std::string(99, '0') + "12 3\n"},
      {"long word", "sn", "a 1 " + std::string(101, 'w') + " 2 b 3\n"},
      {"word of the longest kept", "sn", "a 1 " + std::string(99, 'w') + " 2 b 3\n"},
      {"long string", "sn", "a 1 \"" + std::string(120, 's') + "\" 2 b 3\n"},
      {"strings of the longest kept and one more", "ss",
       "\"" + std::string(99, 's') + "\" a \"" + std::string(100, 't') + "\" b\n"},
      {"string at the limit by escapes", "sn", "a 1 \"" + repeat("\\101", 100) + "\" 2 b 3\n"},
      {"long symbol run", "sn", "a 1 b " + std::string(120, '*') + " 2\n"},
      {"unterminated string", "sn", "a 1 \"open string\n to the end"},
      {"missing marks", "snsn", "? ? ? ? a -32768 ? -0\n"},
      {"question mark and comma", "sn", "a 1 ?, 2\n"},
      {"two question marks", "sn", "a 1 b ??\n"},
      {"odd symbol", "sn", "a 1 b *\n"},
      {"minus signs", "nnn", "- --5 5-3\n"},
      {"other white space", "sn", "a\t1\r\nb\v2\f c 3\n"},
      {"high bytes", "sn", "a 1 \"\xe9t\xe9\" 2 \xe9 3\n"},
      {"empty", "sn", ""},
      {"white space only", "sn", " \n\t \n"},
      {"only a comment", "ns", "# nothing\n"},
      {"one value a row", "s", "a b c \"d e\" ? f\n"},
      {"one number a row", "n", "1\n2\n3 4 ? 5\n"},
      {"incomplete last row", "snsn", "a 1 b 2\nc 3 d\n"},
      {"words followed by punctuation", "sn", "a 1 b+ 2\n"},
      {"numbers running into words", "ns", "12abc 13 def\n"},
      {"numbers of eight digits and more", "nn",
       "12345678 -12345678 123456789 -123456789 2147483647 -2147483648 0000000012 -00000000000007 9 -0\n"},
      {"numbers past the range, long", "nn", "1 2 99999999999 3\n"},
      {"tokens 63 and 64 bytes long", "ss",
       "a " + std::string(63, 'x') + " " + std::string(64, 'y') + " " + std::string(65, 'z') + " " +
           std::string(62, '5') + " b\n"},
      {"words running into strings and comments", "ss", "ab\"cd\" ef#note\ngh ij\n"},
      {"question marks running into values", "sn", "?a 1 b ?5 c 3\n"},
      {"control bytes and high bytes beside words", "ss", "ab\x01 cd \x7f ef \xff gh\n"},
      {"words about a word and a copy long", "ss",
       "abcdefg abcdefgh abcdefghi abcdefghijklmno abcdefghijklmnop abcdefghijklmnopq abcdefgh x\n"},
  };
  return all;
}

struct threads_guard {
  par_config saved = par_get_config();
  ~threads_guard() {
    set_nos_threads(0);
    par_set_config(saved);
  }
};

TEST(ParRead, SameAsOneThreadAtEveryCut) {
  threads_guard guard;
  for (const reader_case &c : cases()) {
    SCOPED_TRACE(c.name);
    temp_file f(c.text);
    schema sch = make_schema(c.types);
    set_nos_threads(1);
    outcome want = read_with(f.path, sch, SEQUENTIAL);
    long long len = (long long)c.text.size();
    for (int threads : {2, 7}) {
      set_nos_threads(threads);
      for (int snap = 0; snap <= 1; snap++)
        for (long long chunk = 1; chunk <= len + 1; chunk++) {
          SCOPED_TRACE("threads " + std::to_string(threads) + " snap " + std::to_string(snap) +
                       " chunk " + std::to_string(chunk));
          par_set_config(par_config{chunk, 0, snap});
          expect_same(want, read_with(f.path, sch, PARALLEL_READ), true);
          if (threads == 2 || chunk < 8) {
            outcome checked = read_with(f.path, sch, PARALLEL_CHECK);
            expect_same(want, checked, false);
          }
          // Before a read error, rows the one-thread reader read before it
          // may have been handed over (the reader's users drop them).
          outcome streamed = read_with(f.path, sch, PARALLEL_STREAM);
          if (!want.ok) {
            EXPECT_TRUE(streamed.cells.size() <= want.cells.size() &&
                        std::equal(streamed.cells.begin(), streamed.cells.end(), want.cells.begin()));
            streamed.cells = want.cells;
            streamed.rows = want.rows;
          }
          expect_same(want, streamed, false);
        }
    }
  }
}

// A stream over bytes [from, end) of a file whose positions are offsets in
// the file, as a process of a spread run reads its range of a table.
struct range_cookie {
  int fd;
  long long pos, end;
};

FILE *open_range(int fd, long long from, long long end) {
  cookie_io_functions_t io{};
  io.read = [](void *c, char *buf, size_t size) -> ssize_t {
    range_cookie *r = static_cast<range_cookie *>(c);
    size_t want = (size_t)std::max(0LL, std::min((long long)size, r->end - r->pos));
    ssize_t got = want ? pread(r->fd, buf, want, (off_t)r->pos) : 0;
    if (got > 0) r->pos += got;
    return got;
  };
  io.seek = [](void *c, off64_t *off, int whence) -> int {
    range_cookie *r = static_cast<range_cookie *>(c);
    r->pos = whence == SEEK_SET ? *off : whence == SEEK_CUR ? r->pos + *off : r->end + *off;
    *off = r->pos;
    return 0;
  };
  io.close = [](void *c) -> int {
    delete static_cast<range_cookie *>(c);
    return 0;
  };
  return fopencookie(new range_cookie{fd, from, end}, "r", io);
}

// The rows of bytes [from, end) of the file, streamed as a table of their
// own: positions afterwards are counted from `from`.
outcome stream_range(const std::string &path, long long from, long long end, schema &sch) {
  outcome o;
  int fd = open(path.c_str(), O_RDONLY);
  FILE *fp = open_range(fd, from, end);
  set_token_state_before();
  read_error = nullptr;
  std::vector<std::vector<std::string>> per_slot((size_t)par_stream_slots());
  o.ok = par_stream_range(
      fp, fd, end, &sch, [&](int slot, const par_row &row) { add_cells(per_slot[(size_t)slot], sch, row); },
      [&](int slot) {
        o.cells.insert(o.cells.end(), per_slot[(size_t)slot].begin(), per_slot[(size_t)slot].end());
        per_slot[(size_t)slot].clear();
      },
      [&](int slot) { per_slot[(size_t)slot].clear(); });
  o.message = read_error ? read_error : "";
  o.token = token_state(fp);
  o.pos = ftello(fp) - from;
  for (int c; (c = getc(fp)) != EOF;) o.rest += (char)c;
  fclose(fp);
  close(fd);
  o.rows = (int)(o.cells.size() / (size_t)std::max(1, sch.size));
  return o;
}

// Each case set amid plain rows, so that the fast path over plain values
// meets its tokens, at every position of a 64-byte block: streamed, read
// into a table, and checked then visited, the same as the one-thread
// reader.
TEST(ParRead, CasesAmidPlainRows) {
  threads_guard guard;
  for (const reader_case &c : cases()) {
    SCOPED_TRACE(c.name);
    std::string row;
    for (const char *t = c.types; *t; t++) row += *t == 'n' ? "-1234567 " : "word_12 ";
    row += "\n";
    const std::string plain = repeat(row, 300 / (int)row.size() + 1);
    schema sch = make_schema(c.types);
    set_nos_threads(3);
    for (int shift = 0; shift < 64; shift++) {
      SCOPED_TRACE("shift " + std::to_string(shift));
      temp_file f(std::string((size_t)shift, ' ') + plain + c.text + "\n" + plain);
      set_nos_threads(1);
      outcome want = read_with(f.path, sch, SEQUENTIAL);
      set_nos_threads(3);
      for (long long chunk : {40LL, 4096LL}) {
        par_set_config(par_config{chunk, 0, 1});
        outcome got = read_with(f.path, sch, PARALLEL_STREAM);
        if (!want.ok) {
          EXPECT_TRUE(got.cells.size() <= want.cells.size() &&
                      std::equal(got.cells.begin(), got.cells.end(), want.cells.begin()));
          got.cells = want.cells;
          got.rows = want.rows;
        }
        expect_same(want, got, false);
        expect_same(want, read_with(f.path, sch, PARALLEL_READ), true);
        expect_same(want, read_with(f.path, sch, PARALLEL_CHECK), false);
      }
    }
  }
}

// Tables read one after another, as a learning run reads its classes: their
// chunks read side by side give each file's rows, the failing file with its
// report, and the token state and stream positions of the one-thread reader
// reading them in turn.
TEST(ParRead, FilesSideBySide) {
  threads_guard guard;
  const std::string plain = repeat("jones 1500 letter 2000\nsmith ? phone 500\n", 8);
  const std::vector<std::vector<std::string>> sets = {
      {plain, "\"a b\nc d\" 12 x 3\n" + plain, "# only a comment\n" + plain},
      {plain, "", plain, " \n"},
      {"jones x letter 2000\n" + plain, plain},
      {plain, plain + "brown -200 ? 1000 extra\n", plain},
      {plain, plain + "c 3 d\n", plain},
      {plain, "a 1 b *\n" + plain, plain},
      {plain + "# tail", plain + "\"open string\n to the end"},
  };
  schema sch = make_schema("snsn");
  for (size_t set = 0; set < sets.size(); set++) {
    SCOPED_TRACE("set " + std::to_string(set));
    std::vector<std::unique_ptr<temp_file>> files;
    for (const std::string &text : sets[set]) files.push_back(std::make_unique<temp_file>(text));
    const int nos = (int)files.size();
    // The one-thread reader, a file after another until one fails.
    set_nos_threads(1);
    set_token_state_before();
    read_error = nullptr;
    std::vector<std::string> want_cells;
    std::vector<FILE *> fps;
    int want_failed = -1;
    for (int f = 0; f < nos && want_failed < 0; f++) {
      fps.push_back(fopen(files[(size_t)f]->path.c_str(), "r"));
      table tab;
      if (!read_table_spare(fps.back(), &tab, &sch, 0)) {
        want_failed = f;
        break;
      }
      outcome o;
      record_rows(o, sch, tab.tups);
      want_cells.insert(want_cells.end(), o.cells.begin(), o.cells.end());
      want_cells.push_back("end of file " + std::to_string(f));
    }
    outcome want;
    want.ok = want_failed < 0;
    record_after(want, fps.back());
    for (FILE *fp : fps) fclose(fp);
    for (int threads : {2, 7})
      for (long long chunk : {1LL, 7LL, 40LL, 4096LL}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " chunk " + std::to_string(chunk));
        set_nos_threads(threads);
        par_set_config(par_config{chunk, 0, 1});
        fps.clear();
        for (int f = 0; f < nos; f++) fps.push_back(fopen(files[(size_t)f]->path.c_str(), "r"));
        set_token_state_before();
        read_error = nullptr;
        std::vector<std::vector<std::string>> per_slot((size_t)par_stream_slots());
        std::vector<std::string> cells;
        int at_file = 0;
        const int failed = par_stream_files(
            nos, fps.data(), nullptr, nullptr, &sch,
            [&](int slot, const par_row &row) { add_cells(per_slot[(size_t)slot], sch, row); },
            [&](int slot) {
              cells.insert(cells.end(), per_slot[(size_t)slot].begin(), per_slot[(size_t)slot].end());
              per_slot[(size_t)slot].clear();
            },
            [&](int slot) { per_slot[(size_t)slot].clear(); },
            [&](int f) {
              EXPECT_EQ(f, at_file++);
              cells.push_back("end of file " + std::to_string(f));
            });
        EXPECT_EQ(failed, want_failed);
        outcome got;
        got.ok = want.ok;
        record_after(got, fps[(size_t)(failed >= 0 ? failed : nos - 1)]);
        // No file is left marked as being read, however its reading ended.
        for (FILE *fp : fps) EXPECT_EQ(chunk_mark(fileno(fp)), 0);
        for (FILE *fp : fps) fclose(fp);
        if (want_failed >= 0) {
          // Rows of the failing file given before its error are dropped.
          size_t ends = 0;
          while (ends < cells.size() && cells[cells.size() - 1 - ends].rfind("end of file", 0) != 0) ends++;
          cells.resize(cells.size() - ends);
        }
        EXPECT_EQ(cells, want_cells);
        EXPECT_EQ(got.message, want.message);
        EXPECT_EQ(got.report, want.report);
        EXPECT_EQ(got.token, want.token);
        EXPECT_EQ(got.pos, want.pos);
        EXPECT_EQ(got.rest, want.rest);
      }
  }
}

// A stretch of a file streamed as a table of its own gives what the
// one-thread reader gives for a file of just those bytes, the bytes before
// and after it (a string running into it, a string it ends inside) left
// alone, at every chunk size.
TEST(ParRead, StretchOfFileAsTableOfItsOwn) {
  threads_guard guard;
  const std::string before = "1 \"open\n# not a comment ", after = "more\" 2 tail";
  for (const reader_case &c : cases()) {
    SCOPED_TRACE(c.name);
    temp_file alone(c.text), whole(before + c.text + after);
    schema sch = make_schema(c.types);
    set_nos_threads(1);
    outcome want = read_with(alone.path, sch, SEQUENTIAL);
    if (want.ok) want.rest.clear();
    const long long from = (long long)before.size(), len = (long long)c.text.size();
    for (int threads : {1, 3}) {
      set_nos_threads(threads);
      for (long long chunk = 1; chunk <= len + 1; chunk++) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " chunk " + std::to_string(chunk));
        par_set_config(par_config{chunk, 0, 1});
        outcome got = stream_range(whole.path, from, from + len, sch);
        EXPECT_EQ(got.ok, want.ok);
        EXPECT_EQ(got.message, want.message);
        if (!want.ok) continue;  // rows before an error are dropped, the report is rank 0's
        EXPECT_EQ(got.cells, want.cells);
        EXPECT_EQ(got.token, want.token);
        EXPECT_EQ(got.pos, want.pos);
        EXPECT_EQ(got.rest, "");
      }
    }
  }
}

// With one thread the reader is the one-thread reader, whatever the file.
TEST(ParRead, OneThreadReadsSequentially) {
  threads_guard guard;
  temp_file f(repeat("smith 1 phone 500\n", 100));
  set_nos_threads(1);
  par_set_config(par_config{16, 0, 1});
  FILE *fp = fopen(f.path.c_str(), "r");
  EXPECT_EQ(par_readable(fp), 0);
  fclose(fp);
  set_nos_threads(2);
  fp = fopen(f.path.c_str(), "r");
  EXPECT_EQ(par_readable(fp), 1);
  fclose(fp);
  // A file smaller than the least for parallel reading, and a pipe.
  par_set_config(par_config{16, 1 << 20, 1});
  fp = fopen(f.path.c_str(), "r");
  EXPECT_EQ(par_readable(fp), 0);
  fclose(fp);
  par_set_config(par_config{16, 0, 1});
  fp = popen("echo a 1", "r");
  EXPECT_EQ(par_readable(fp), 0);
  pclose(fp);
}

// A larger table of every kind of value, with spare cells, read at a few
// chunk sizes: the same as the one-thread reader, also from a position
// inside the file (what was read before stays read).
TEST(ParRead, LargerTableWithSpareCells) {
  threads_guard guard;
  std::string text = "skip me\n";
  unsigned seed = 12345;
  auto next = [&]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const char *words[] = {"low", "mid", "high", "?", "\"two words\"", "\"line\nbreak\"", "x_1"};
  for (int r = 0; r < 3000; r++) {
    text += words[next() % 7];
    text += next() % 9 == 0 ? "\n" : " ";
    int v = (int)(next() % 20000) - 10000;
    text += next() % 11 == 0 ? std::string("?") : std::to_string(v);
    text += next() % 13 == 0 ? " # note\n" : "\n";
  }
  temp_file f(text);
  schema sch = make_schema("sn");
  // The file, its first line read with the C library before the table.
  auto past_first_line = [&]() {
    FILE *fp = fopen(f.path.c_str(), "r");
    char line[16];
    EXPECT_NE(fgets(line, sizeof line, fp), nullptr);
    set_token_state_before();
    read_error = nullptr;
    return fp;
  };
  auto open_past_first_line = [&](how h) {
    outcome o;
    FILE *fp = past_first_line();
    table tab;
    o.ok = h == SEQUENTIAL ? read_table_spare(fp, &tab, &sch, 1) : par_read_table(fp, &tab, &sch, 1);
    record_rows(o, sch, tab.tups);
    record_after(o, fp);
    fclose(fp);
    return o;
  };
  set_nos_threads(1);
  outcome want = open_past_first_line(SEQUENTIAL);
  EXPECT_EQ(want.ok, 1);
  EXPECT_EQ(want.rows, 3000);
  set_nos_threads(7);
  for (long long chunk : {100LL, 997LL, 4096LL, 20000LL}) {
    for (int snap = 0; snap <= 1; snap++) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " snap " + std::to_string(snap));
      par_set_config(par_config{chunk, 0, snap});
      expect_same(want, open_past_first_line(PARALLEL_READ), true);
    }
  }
  // Streamed, rows running from one chunk into the next.
  for (long long chunk : {7LL, 100LL, 997LL}) {
    SCOPED_TRACE("streamed, chunk " + std::to_string(chunk));
    par_set_config(par_config{chunk, 0, 1});
    FILE *fp = past_first_line();
    outcome got;
    std::vector<std::vector<std::string>> per_slot((size_t)par_stream_slots());
    got.ok = par_stream_rows(
        fp, &sch, [&](int slot, const par_row &row) { add_cells(per_slot[(size_t)slot], sch, row); },
        [&](int slot) {
          got.cells.insert(got.cells.end(), per_slot[(size_t)slot].begin(), per_slot[(size_t)slot].end());
          per_slot[(size_t)slot].clear();
        },
        [&](int slot) { per_slot[(size_t)slot].clear(); });
    got.rows = (int)got.cells.size() / sch.size;
    record_after(got, fp);
    fclose(fp);
    expect_same(want, got, false);
  }
}

// The meter's figure for a file read in chunks: pread leaves the file's
// offset alone, so the readers mark how far they have read. In a stream,
// by the time a chunk's rows are handed over every chunk up to it is
// counted, at the last one the whole file, and once the stream is done the
// mark is gone (the offset says it). A checked table's rows visited again
// are not counted twice.
TEST(ParRead, MarksBytesReadForTheMeter) {
  threads_guard guard;
  const std::string head = "first line\n";
  const std::string text = head + repeat("jones 1500 letter 2000\nsmith ? phone 500\n", 2000);
  temp_file f(text);
  schema sch = make_schema("snsn");
  set_nos_threads(4);
  par_set_config(par_config{997, 0, 1});
  auto open_past_head = [&]() {
    FILE *fp = fopen(f.path.c_str(), "r");
    char line[16];
    EXPECT_NE(fgets(line, sizeof line, fp), nullptr);
    read_error = nullptr;
    return fp;
  };
  FILE *fp = open_past_head();
  const int fd = fileno(fp);
  EXPECT_EQ(chunk_mark(fd), 0);
  std::vector<long long> marks;  // at each hand-over
  EXPECT_EQ(par_stream_rows(
                fp, &sch, [](int, const par_row &) {}, [&](int) { marks.push_back(chunk_mark(fd)); },
                [](int) {}),
            1);
  ASSERT_GT(marks.size(), 20u);
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  EXPECT_GE(marks.front(), (long long)head.size() + 997);
  EXPECT_LT(marks.front(), (long long)text.size() / 2);
  EXPECT_EQ(marks.back(), (long long)text.size());
  EXPECT_EQ(chunk_mark(fd), 0);
  EXPECT_EQ(ftello(fp), (long long)text.size());
  fclose(fp);

  fp = open_past_head();
  par_table pt;
  EXPECT_EQ(par_check_table(fp, &sch, &pt), 1);
  EXPECT_EQ(chunk_mark(pt.fd), 0);
  std::vector<long long> seen((size_t)par_nos_tasks(&pt), -1);
  run_tasks(par_nos_tasks(&pt), [&](int k) {
    par_visit_rows(&pt, k, [&](const par_row &) { seen[(size_t)k] = chunk_mark(pt.fd); });
  });
  for (long long m : seen) EXPECT_LE(m, 0);
  fclose(fp);
}

}  // namespace
