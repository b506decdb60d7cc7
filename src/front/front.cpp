// The front door's checks, its versions of the classic commands and
// `sprig check`.
#include "front.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunks.h"
#include "config.h"
#include "db.h"
#include "db_io.h"
#include "dl.h"
#include "dt.h"
#include "dt_io.h"
#include "gen_io.h"
#include "guards.h"
#include "inputs.h"
#include "learn.h"
#include "learner_options.h"
#include "lexer.h"
#include "main.h"
#include "outputs.h"
#include "par_read.h"
#include "progress.h"
#include "reads.h"
#include "start.h"
#include "strcmpl.h"
#include "threads.h"

// The learner makes thresholds only between numbers of this window.
enum { WINDOW_LO = THRESHOLD_WIN_LO, WINDOW_HI = THRESHOLD_WIN_HI };

// The progress meter is wanted in this run: a meter on a terminal that also
// shows the command's standard output would get in the way of that output.
static bool meter_on = false;
static void want_meter(bool writes_stdout) { meter_on = !(writes_stdout && isatty(1)); }
static void phase(const char *what, int fd, long long total) {
  if (meter_on) progress_phase(what, fd, total);
}

// ---------------------------------------------------------------------------
// Tables. A scanner splits a table file into tokens by the tokenizer's rules
// (words, numbers, quoted strings with escapes, runs of symbols, comments to
// the end of the line) and tells for each token the lines it begins and ends
// on. A table whose first line holds a whole row is read one row per line:
// every line must hold exactly one row. Otherwise rows may span lines, as the
// table reader takes them. Where the table reader would stop with an error,
// the reader itself is run to give its report.

namespace {
// A file read in large blocks through its descriptor, which the progress
// meter can look at.
struct byte_in {
  int fd = -1;
  const char *name = nullptr;  // the file's, for a read that fails
  std::vector<unsigned char> buf;
  const unsigned char *p = nullptr, *e = nullptr;

  // The next byte after the buffered ones, or EOF. Without a descriptor
  // the bytes in p .. e are all there is. Out of line: the token loops
  // keep their registers.
  [[gnu::noinline]] int refill() {
    if (fd < 0) {
      p = e;
      return EOF;
    }
    if (buf.empty()) buf.resize(size_t(1) << 20);
    ssize_t n;
    do n = read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) input_read_failure(name, errno);
    if (n == 0) {
      p = e = buf.data();
      return EOF;
    }
    p = buf.data() + 1;
    e = buf.data() + n;
    return buf[0];
  }
};

struct scan_tok {
  token kind;
  long long line;      // the line it begins on
  long long end_line;  // the line it ends on
  long long len;       // its characters, those past the token limit included
  long long num;       // a number's value (0 when big)
  bool big;            // a number outside the 32-bit range
  bool missing;        // the missing mark "?"
  bool after_comment;  // a comment stands between it and the token before
  bool open;           // a quoted string that the end of the input cut short
  int odd;             // the first NUL or non-ASCII byte of a run of symbols, or -1
};

struct scanner {
  byte_in in;
  long long line = 1;
};

// A scanner's buffer as a byte source of the lexer, its pointers and line
// in locals while a token is read. With Lines, every line break taken
// counts, and one given back counts no more; without, it reads a number, a
// word or a run of symbols, which holds none (the byte that ends it is
// given back). A byte taken is given back by stepping back, which is always
// possible right after it was taken (a refill leaves it at the start of the
// buffer).
template <bool Lines>
struct scan_src {
  byte_in &in;
  const unsigned char *p, *e;
  long long line;
  bool comment = false;  // a comment was skipped
  int get() {
    int c;
    if (p < e) {
      c = *p++;
    } else {
      in.p = p;
      c = in.refill();
      p = in.p;
      e = in.e;
    }
    if (Lines) line += c == '\n';
    return c;
  }
  void unget(int c) {
    if (c == EOF) return;
    p--;
    if (Lines) line -= c == '\n';
  }
  void skip_blanks() { p = lex::skip_blank_lines(p, e, &line); }
  bool comment_ok() {
    comment = true;
    return true;
  }
  void comment_done() {}
};
}  // namespace

static void scan_token(scanner &s, scan_tok &t) {
  scan_src<true> src{s.in, s.in.p, s.in.e, s.line};
  char text[TOK_MAX + 1];
  lex::tok k;
  const int c = lex::skip(src);
  t.line = src.line;
  t.after_comment = src.comment;
  if (c == '"') {
    t.kind = lex::read_rest<lex::COUNT>(src, c, text, k);
  } else {
    scan_src<false> run{s.in, src.p, src.e, src.line};
    t.kind = lex::read_rest<lex::COUNT>(run, c, text, k);
    src.p = run.p;
    src.e = run.e;
  }
  t.end_line = src.line;
  t.len = k.chars;
  t.num = k.num;
  t.big = k.big;
  t.missing = t.kind == TOK_SYM && k.chars == 1 && text[0] == '?';
  t.open = k.open;
  t.odd = k.odd;
  s.line = src.line;
  s.in.p = src.p;
  s.in.e = src.e;
}

namespace {
// Numbers of one column outside the threshold window.
struct window_note {
  long long count = 0;
  long long first_line = 0;
  long long first_value = 0;
};
// Whether a value suits its attribute as the table reader takes it; a number
// outside the threshold window is noted in (*outside)[col], which is made
// for the schema's `n` attributes when first needed.
static bool value_fits(const attribute &a, const scan_tok &t, std::vector<window_note> *outside,
                       int n, int col) {
  if (a.type != ET_num) return t.kind == TOK_VAR || t.kind == TOK_STR || t.missing;
  if (t.kind != TOK_NUM || t.big) return t.missing;
  if ((t.num < WINDOW_LO || t.num > WINDOW_HI) && t.num != NULL_NUM) {
    if (outside->empty()) outside->assign((size_t)n, window_note{});
    window_note &w = (*outside)[(size_t)col];
    if (w.count++ == 0) {
      w.first_line = t.line;
      w.first_value = t.num;
    }
  }
  return true;
}

struct table_facts {
  long long rows = 0;
  int layout = 0;  // 0 no values, 1 one row per line, 2 rows across lines
  std::vector<window_note> outside;  // per attribute
  long long long_texts = 0, long_first_line = 0;
};
}  // namespace

// ---------------------------------------------------------------------------
// Lines of plain values. Most table lines hold nothing but blanks and short
// numbers, words and missing marks that suit their attributes: such a line
// is taken at once, without the scanner, with the same effect as scanning
// it. Any other line is left to the scanner, untouched.

// SPRIG_CHECK_SLOW=1 (tests only) leaves every line to the scanner, the
// reference the tests hold the plain lines to.
static bool plain_lines_on() { return !run_settings().check_slow; }

// A word within a block is shorter than 64 bytes: never a long text.
static_assert(TOK_MAX >= 64, "words of plain lines are within the token limit");

// The values of the line [p, nl), nl being its line break, when they are
// all plain: separated by blanks, each a number of at most 7 characters (an
// optional '-' and digits), a word of at most 63 characters or the missing
// mark ?, and (with `check`) each suiting its attribute as value_fits takes
// it, a number inside the threshold window. *col, the place in its row of
// the line's first value, moves past them when `check`. -1 when the line
// holds anything else. The bytes up to `lim` (past nl) may be read.
//
// The line is looked at in blocks of up to 64 bytes, each beginning at the
// start of the line or just after a blank; a value that runs to the end of
// a block begins the next one.
static long long plain_line(const unsigned char *p, const unsigned char *nl,
                            const unsigned char *lim, const schema *sch, long long *col,
                            bool check) {
  const int n = sch->size;
  long long c = *col, k = 0;
  // A block's masks read up to 64 bytes from its start, a number's value 8
  // bytes from its first digit: up to 72 bytes.
  alignas(16) unsigned char tail[80];
  for (const unsigned char *at = p; at < nl;) {
    const int len = nl - at < 64 ? (int)(nl - at) : 64;
    const unsigned char *src = at;
    if (lim - at < (long long)sizeof tail) {
      // Near the end of the buffer: a copy, 0 after the buffered bytes.
      memset(tail, 0, sizeof tail);
      memcpy(tail, at, (size_t)(lim - at));
      src = tail;
    }
    const lex::line_masks m = lex::line_masks_of(src, len);
    const uint64_t range = len < 64 ? (1ULL << len) - 1 : ~0ULL;
    const uint64_t blank = m.blank & range, digit = m.digit & range, word = m.word & range,
                   minus = m.minus & range, question = m.question & range;
    const uint64_t letter = word & ~digit;  // a letter or '_'
    if (range & ~(blank | word | minus | question)) return -1;
    const uint64_t in = range & ~blank;      // bytes of values
    const uint64_t first = in & ~(in << 1);  // the first byte of each value
    const uint64_t last = in & ~(in >> 1);   // the last one (in the block)
    const uint64_t num_first = first & (digit | minus);
    // '-' only begins a number and has a digit after it (the line break is
    // none); '?' stands alone; a number holds digits only.
    if ((minus & ~first) || ((minus << 1) & ~digit) || (question & ~(first & last)) ||
        (letter & ~(in + num_first)))
      return -1;
    uint64_t whole = first;  // the values that end in the block
    const unsigned char *next = at + len;
    if (len == 64 && (in >> 63)) {
      int cut = 63 - __builtin_clzll(first);  // the value at the end begins the next block
      if (cut == 0) return -1;
      whole &= (1ULL << cut) - 1;
      next = at + cut;
    }
    for (; whole; whole &= whole - 1) {
      const int s = __builtin_ctzll(whole);
      const uint64_t bit = 1ULL << s;
      const bool num_attr = sch->elems[c].type == ET_num;
      if (question & bit) {
        // fits any attribute
      } else if (num_first & bit) {
        if (check && !num_attr) return -1;
        const int neg = (int)((minus >> s) & 1);
        const int chars = __builtin_ctzll(~(in >> s));
        if (chars > 7) return -1;
        if (check) {
          long long v = lex::digits_value(lex::load8(src + s + neg), chars - neg);
          if (neg ? -v < WINDOW_LO : v > WINDOW_HI) return -1;
        }
      } else if (check && num_attr) {
        return -1;  // a word
      }
      k++;
      if (check && ++c == n) c = 0;
    }
    at = next;
  }
  *col = c;
  return k;
}

// The line break ending the buffered line at in.p, or null when it is not
// buffered.
static const unsigned char *buffered_line_end(const byte_in &in) {
  if (in.p == in.e) return nullptr;
  return (const unsigned char *)memchr(in.p, '\n', (size_t)(in.e - in.p));
}

// After a token (not one cut short by the end): when only blanks are left
// on its line, and the line break is buffered, steps past them and the line
// break; true then, at the start of a line.
static bool step_to_next_line(scanner &s) {
  const unsigned char *p = s.in.p, *e = s.in.e;
  while (p < e && *p == ' ') p++;
  if (p == e || *p != '\n') return false;
  s.in.p = p + 1;
  s.line++;
  return true;
}

// Runs the table reader on the file to give its report, after the line
// naming the place and `why` (null: where reading stopped); 1 when it reads
// the file after all.
static int classic_table_report(const input &in, schema *sch, const char *why) {
  FILE *fp = reopen_input(in);
  int read_ok;
  if (par_readable(fp)) {
    par_table *scratch = new par_table;
    read_ok = par_check_table(fp, sch, scratch);
  } else {
    table *scratch = new table;
    read_ok = read_table(fp, scratch, sch);
  }
  if (read_ok) {
    close_input(fp);
    return 1;
  }
  progress_end();
  print_place(in.name, stream_line(in.name, fp));
  fprintf(stderr, "%s\n", why ? why : "reading stopped here");
  print_read_error(stderr, fp, "reading table");
  close_input(fp);
  return 0;
}

static void report_ragged(const input &in, const char *schema_name, int n, long long line,
                          long long found) {
  progress_end();
  fprintf(stderr, "%s:%lld: expected %d value%s, found %lld\n", in.name, line, n, n == 1 ? "" : "s",
          found);
  fprintf(stderr, "    (its first line holds a whole row, so every line must hold one; %s has %d)\n",
          schema_name, n);
}

// A byte no value holds outside quotes, which the tokenizer takes as a
// value of its own: said as what it is rather than by the values it makes.
static void report_odd_byte(const input &in, long long line, int byte) {
  progress_end();
  if (byte == 0)
    fprintf(stderr, "%s:%lld: a NUL byte\n", in.name, line);
  else
    fprintf(stderr,
            "%s:%lld: the byte 0x%02X outside a quoted string (a text of other characters "
            "than letters, digits and _ goes in double quotes)\n",
            in.name, line, byte);
}

// A quoted string that runs to the end of the file.
static void report_open_quote(const input &in, long long line) {
  progress_end();
  fprintf(stderr, "%s:%lld: a quoted string begins here and is never closed\n", in.name, line);
}

static void why_ends_in_row(char *why, size_t size, long long col, int n) {
  snprintf(why, size, "the table ends inside a row: its last row has %lld of %d values", col, n);
}

static void why_comment_at_end(char *why, size_t size) {
  snprintf(why, size,
           "a comment after the last row makes the table reader look for one more "
           "row; remove it");
}

// Checks one table on one thread, as check_table promises.
static int check_table_serial(const input &in, const char *schema_name, schema *sch,
                              table_facts *f) {
  scanner s;
  s.in.fd = open(in.name, O_RDONLY | O_CLOEXEC);
  if (s.in.fd < 0) open_failure(in.name, errno);
  s.in.name = in.name;
  phase("checking", s.in.fd, in.size);
  const int n = sch->size;
  f->outside.assign((size_t)(n > 0 ? n : 0), window_note{});
  scan_tok t;
  bool refused = false;    // the table reader would stop here
  char why[160] = "";      // what to say of it, when more than where
  long long ragged = -1;   // values of a ragged line
  long long ragged_line = 0;
  int odd = -1;            // a byte no value holds, which stops the check
  long long odd_line = 0;
  long long open_line = 0; // where a quoted string to the end of the file begins
  if (n == 0) {
    // Any text at all is a row the reader refuses.
    scan_token(s, t);
    refused = t.kind != TOK_EOF || t.after_comment;
  } else {
    long long col = 0;        // the value's place in its row, as the reader counts
    long long on_line = 0;    // values on the current line
    long long line_start = 0; // the line the current line's first value is on
    long long prev_end = 0;   // the line the value before ended on
    // Closes the current line's values; true when the check stops there.
    auto close_line = [&] {
      if (f->layout == 0) f->layout = on_line >= n ? 1 : 2;
      if (f->layout == 1 && on_line != n) {
        ragged = on_line;
        ragged_line = line_start;
        return true;
      }
      if (refused) return true;
      on_line = 0;
      return false;
    };
    // At the start of a line: closes the line before, whose values end
    // before it, and takes the plain lines that follow; true when the check
    // stops.
    auto plain_lines = [&] {
      for (;;) {
        if (on_line > 0 && close_line()) return true;
        const unsigned char *nl = buffered_line_end(s.in);
        if (!nl) return false;
        long long next_col = col;
        long long k = plain_line(s.in.p, nl, s.in.e, sch, &next_col, true);
        if (k < 0) return false;
        if (k > 0) {
          f->rows += (col + k) / n;
          col = next_col;
          on_line = k;
          line_start = prev_end = s.line;
        }
        s.in.p = nl + 1;
        s.line++;
      }
    };
    const bool plain = plain_lines_on();
    bool line_begins = plain;  // at the start of a line, where plain lines may follow
    for (;;) {
      if (line_begins && plain_lines()) break;
      scan_token(s, t);
      line_begins = plain && t.kind != TOK_EOF && !t.open && step_to_next_line(s);
      if (on_line > 0 && (t.kind == TOK_EOF || t.line > prev_end) && close_line()) break;
      if (t.kind == TOK_EOF) {
        // The reader needs whole rows, and a comment after the last row
        // makes it look for one more.
        if (!refused && col != 0) {
          refused = true;
          why_ends_in_row(why, sizeof why, col, n);
        } else if (!refused && t.after_comment) {
          refused = true;
          why_comment_at_end(why, sizeof why);
        }
        break;
      }
      if (!refused && t.odd >= 0) {
        odd = t.odd;
        odd_line = t.line;
        break;
      }
      if (t.open) open_line = t.line;
      if (on_line == 0) line_start = t.line;
      on_line++;
      prev_end = t.end_line;
      if (t.len > TOK_MAX && f->long_texts++ == 0) f->long_first_line = t.line;
      if (!refused) refused = !value_fits(sch->elems[col], t, &f->outside, n, col);
      if (++col == n) {
        col = 0;
        f->rows++;
      }
    }
  }
  close(s.in.fd);
  if (odd >= 0) {
    report_odd_byte(in, odd_line, odd);
    return 0;
  }
  // The string to the end is the last value: a ragged line or a row left
  // short is its doing.
  if (open_line > 0 && (ragged >= 0 || (refused && why[0]))) {
    report_open_quote(in, open_line);
    return 0;
  }
  if (ragged >= 0) {
    report_ragged(in, schema_name, n, ragged_line, ragged);
    return 0;
  }
  if (refused) return classic_table_report(in, sch, why[0] ? why : nullptr);
  return 1;
}

// ---------------------------------------------------------------------------
// The same check on several threads. The file is cut into chunks just after
// line breaks; a cut outside a quoted string is where one line of values
// ends and the next begins, so each chunk's lines can be scanned on their
// own, by the same scanner, as the one-thread check scans them. A chunk
// whose end falls inside a quoted string (the string runs over the cut)
// leaves the whole file to the one-thread check.
//
// A first pass scans every chunk as if every chunk began a row: that holds
// for a table of a row a line up to its first ragged line, which is all the
// check needs of it. It also counts each chunk's values; when the table's
// rows run across lines, a second pass scans every chunk again knowing the
// place in its row of its first value. In file order, the first chunk that
// stops the check is the one-thread check's stop.

namespace {
struct chunk_scan {
  long long values = 0;       // values that begin in it
  long long first_group = 0;  // values of its first line of values (0: none)
  long long lines = 0;        // line breaks in it
  int stop = 0;               // 0 none, STOP_RAGGED, STOP_REFUSED
  long long stop_line = 0;    // a ragged line: where it begins (in the chunk)
  long long stop_found = 0;   // and its values
  bool open = false;          // it ends inside a quoted string
  bool short_read = false;    // the file gave fewer bytes than it had
  int read_err = 0;           // or a read failed: its error
  bool odd = false;           // a byte no value holds, before any stop
  bool comment_after = false; // a comment after its last value (any, when none)
  std::vector<window_note> outside;  // per attribute, lines in the chunk
  long long long_texts = 0, long_first_line = 0;
};
enum { STOP_RAGGED = 1, STOP_REFUSED = 2 };
}  // namespace

// The bytes a chunk should hold: set by SPRIG_CHUNK_BYTES for tests, else a
// few chunks per thread, of at most 2 MB: each chunk in progress is held in
// memory.
static long long check_chunk_bytes(long long size) {
  return chunk_bytes(size, 256 << 10, 2 << 20, par_get_config().chunk_bytes);
}

// Scans bytes [from, to) of the file, the first value being at place
// start_col of its row; with lines_whole, a line of values that does not
// hold exactly one row stops the check.
static void scan_chunk(int fd, long long from, long long to, const schema *sch, long long start_col,
                       bool lines_whole, chunk_scan *r) {
  long long len = to - from;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[(size_t)len + 1]);
  if (int got = read_at(fd, buf.get(), len, from)) {
    r->short_read = true;
    if (got > 0) r->read_err = got;
    return;
  }
  const int n = sch->size;
  scanner s;
  s.in.p = buf.get();
  s.in.e = buf.get() + len;
  scan_tok t;
  long long col = start_col, on_line = 0, line_start = 0, prev_end = 0;
  bool refused = false;
  // Closes the current line's values.
  auto close_line = [&] {
    if (r->first_group == 0) r->first_group = on_line;
    if (!r->stop) {
      if (lines_whole && on_line != n) {
        r->stop = STOP_RAGGED;
        r->stop_line = line_start;
        r->stop_found = on_line;
      } else if (refused) {
        r->stop = STOP_REFUSED;
      }
    }
    on_line = 0;
  };
  // At the start of a line: closes the line before, whose values end
  // before it, and takes the plain lines that follow. After a stop the
  // values are only counted.
  auto plain_lines = [&] {
    for (;;) {
      if (on_line > 0) close_line();
      const unsigned char *nl = buffered_line_end(s.in);
      if (!nl) return;
      long long next_col = col;
      long long k = plain_line(s.in.p, nl, s.in.e, sch, &next_col, !r->stop);
      if (k < 0) return;
      if (k > 0) {
        col = next_col;
        on_line = k;
        line_start = prev_end = s.line;
        r->values += k;
      }
      s.in.p = nl + 1;
      s.line++;
    }
  };
  const bool plain = plain_lines_on();
  bool line_begins = plain;  // at the start of a line, where plain lines may follow
  for (;;) {
    if (line_begins) plain_lines();
    scan_token(s, t);
    line_begins = plain && t.kind != TOK_EOF && !t.open && step_to_next_line(s);
    if (on_line > 0 && (t.kind == TOK_EOF || t.line > prev_end)) close_line();
    if (t.kind == TOK_EOF) {
      r->comment_after = t.after_comment;
      break;
    }
    if (t.open) r->open = true;
    if (on_line == 0) line_start = t.line;
    on_line++;
    r->values++;
    prev_end = t.end_line;
    if (r->stop) continue;
    if (t.odd >= 0) r->odd = true;
    if (t.len > TOK_MAX && r->long_texts++ == 0) r->long_first_line = t.line;
    if (!refused) refused = !value_fits(sch->elems[col], t, &r->outside, n, col);
    if (++col == n) col = 0;
  }
  r->lines = s.line - 1;
}

// One pass over every chunk; false when a chunk cannot be settled alone.
// The warnings' facts are gathered into `f` in file order as the chunks are
// done, so that only the chunks in progress hold a note per attribute. A
// read that fails ends the run, naming the file `name`, when it is given.
static bool scan_chunks(const char *name, int fd, const std::vector<long long> &cuts, const schema *sch,
                        const std::vector<long long> &start_cols, bool lines_whole,
                        std::vector<chunk_scan> *scans, table_facts *f) {
  int nos = (int)cuts.size() - 1;
  scans->assign((size_t)nos, chunk_scan{});
  f->outside.assign((size_t)sch->size, window_note{});
  f->long_texts = f->long_first_line = 0;
  long long line_base = 0;  // line breaks before the chunk
  run_tasks_in_order(
      nos, 2 * nos_threads(),
      [&](int k) {
        scan_chunk(fd, cuts[(size_t)k], cuts[(size_t)k + 1], sch,
                   start_cols.empty() ? 0 : start_cols[(size_t)k], lines_whole,
                   &(*scans)[(size_t)k]);
      },
      [&](int k) {
        chunk_scan &r = (*scans)[(size_t)k];
        for (size_t a = 0; a < r.outside.size(); a++) {
          const window_note &c = r.outside[a];
          window_note &w = f->outside[a];
          if (c.count == 0) continue;
          if (w.count == 0) {
            w.first_line = line_base + c.first_line;
            w.first_value = c.first_value;
          }
          w.count += c.count;
        }
        std::vector<window_note>().swap(r.outside);
        if (r.long_texts > 0 && f->long_texts == 0) f->long_first_line = line_base + r.long_first_line;
        f->long_texts += r.long_texts;
        line_base += r.lines;
        // The meter's position: the chunks done so far.
        lseek(fd, (off_t)cuts[(size_t)k + 1], SEEK_SET);
      });
  for (int k = 0; k < nos; k++) {
    const chunk_scan &r = (*scans)[(size_t)k];
    if (r.read_err && name) input_read_failure(name, r.read_err);
    // A byte no value holds is said as what it is by the one-thread check.
    if (r.short_read || r.odd || (r.open && k + 1 < nos)) return false;
  }
  return true;
}

// The check of check_table on several threads: 1 or 0 as it gives, -1 when
// the file is left to the one-thread check.
static int check_table_parallel(const input &in, const char *schema_name, schema *sch,
                                table_facts *f) {
  const int n = sch->size;
  if (n <= 0 || nos_threads() < 2 || in.size < par_get_config().min_file_bytes) return -1;
  int fd = open(in.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) open_failure(in.name, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  phase("checking", fd, (long long)st.st_size);
  int err = 0;
  std::vector<long long> cuts =
      line_cuts(fd, 0, (long long)st.st_size, check_chunk_bytes((long long)st.st_size), &err);
  if (err) input_read_failure(in.name, err);
  std::vector<chunk_scan> scans;
  if (cuts.size() < 2 || !scan_chunks(in.name, fd, cuts, sch, {}, true, &scans, f)) {
    close(fd);
    return -1;
  }
  size_t nos = scans.size();
  // So is a quoted string to the end of the file.
  if (scans.back().open) {
    close(fd);
    return -1;
  }
  // The layout is that of the first line of values.
  f->layout = 0;
  for (const chunk_scan &r : scans) {
    if (r.first_group > 0) {
      f->layout = r.first_group >= n ? 1 : 2;
      break;
    }
  }
  long long total = 0;
  std::vector<long long> start_cols(nos);
  for (size_t k = 0; k < nos; k++) {
    start_cols[k] = total % n;
    total += scans[k].values;
  }
  if (f->layout == 2 && !scan_chunks(in.name, fd, cuts, sch, start_cols, false, &scans, f)) {
    close(fd);
    return -1;
  }
  close(fd);
  // The first stop in file order, with the line of the file it is on.
  long long line_base = 0;  // line breaks before the chunk
  for (size_t k = 0; k < nos; k++) {
    const chunk_scan &r = scans[k];
    if (r.stop == STOP_RAGGED) {
      report_ragged(in, schema_name, n, line_base + r.stop_line, r.stop_found);
      return 0;
    }
    // Should the reader read the table after all, the one-thread check
    // gives the facts it gives then.
    if (r.stop == STOP_REFUSED) return classic_table_report(in, sch, nullptr) ? -1 : 0;
    line_base += r.lines;
  }
  // The end of the table: a row left incomplete, or a comment after the
  // last value, which the reader takes for the start of one more row.
  char why[160] = "";
  bool comment_after = false;
  for (size_t k = nos; k-- > 0;) {
    comment_after = comment_after || scans[k].comment_after;
    if (scans[k].values > 0) break;
  }
  if (total % n != 0)
    why_ends_in_row(why, sizeof why, total % n, n);
  else if (comment_after)
    why_comment_at_end(why, sizeof why);
  if (why[0]) return classic_table_report(in, sch, why) ? -1 : 0;
  f->rows = total / n;
  return 1;
}

void check_stretch(int fd, long long from, long long to, const schema *sch, stretch_check *out) {
  *out = stretch_check{};
  if (sch->size <= 0) {
    out->trouble = 1;
    return;
  }
  int err = 0;
  std::vector<long long> cuts = line_cuts(fd, from, to, check_chunk_bytes(to - from), &err);
  std::vector<chunk_scan> scans;
  table_facts f;
  if (cuts.size() < 2 || !scan_chunks(nullptr, fd, cuts, sch, {}, true, &scans, &f)) {
    out->trouble = 1;
    return;
  }
  for (const chunk_scan &r : scans) {
    if (r.stop || r.short_read) out->trouble = 1;
    if (out->first_group == 0) out->first_group = r.first_group;
    if (r.values > 0) out->comment_after = 0;
    out->comment_after |= r.comment_after ? 1 : 0;
    out->values += r.values;
  }
  // A quoted string over the end is settled by the next stretch only.
  if (!scans.empty() && scans.back().open) out->open_end = 1;
}

int stretches_pass(const stretch_check *parts, int nos, const schema *sch) {
  const int n = sch->size;
  long long total = 0;
  bool comment_after = false;
  for (int k = 0; k < nos; k++) {
    const stretch_check &p = parts[k];
    if (p.trouble || (p.open_end && k + 1 < nos)) return 0;
    // Rows across lines are checked again knowing each chunk's place in
    // its row: by one process.
    if (total == 0 && p.first_group > 0 && p.first_group < n) return 0;
    total += p.values;
    if (p.values > 0) comment_after = false;
    comment_after = comment_after || p.comment_after;
  }
  return n > 0 && total % n == 0 && !comment_after;
}

// Checks one table against `sch` (read from the file `schema_name`): 1 when
// it is fine, 0 after the messages of its first fault. The same on any
// number of threads.
static int check_table(const input &in, const char *schema_name, schema *sch, table_facts *f) {
  int status = check_table_parallel(in, schema_name, sch, f);
  if (status >= 0) return status;
  *f = table_facts{};
  return check_table_serial(in, schema_name, sch, f);
}

// ---------------------------------------------------------------------------
// The check riding along with the reading. The chunk reader shows the bytes
// of every chunk it reads, with the count of values it found there
// (par_set_chunk_watch). Where a table's chunks, in file order, cover it
// whole, each beginning a line, and in each the values are the runs of
// bytes between blanks and line breaks (chunk_lines), the check passes the
// table if the reader does: the reader tests the values' types, and
// there is no byte the check would stop at, no quoted string, no comment,
// and every line holds a whole row when the first line of values does. Any
// table the chunks leave in doubt is checked the usual way once it is read,
// and a table the reader refuses is checked before its failure is told, so
// the messages and their order are those of the checks run first.

namespace {
// What the bytes of one chunk say.
struct watched_chunk {
  long long start = 0, stop = 0;
  bool plain = true;         // its values are the runs between blanks
  bool ends_line = true;     // empty, or its last byte a line break
  long long first_group = 0; // values of its first line of values (0: none)
  bool whole_rows = true;    // every line of values holds exactly one row
};
struct watched_table {
  const input *in = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  bool checked = false;  // checked the usual way already
  std::vector<watched_chunk> chunks;
};
struct riding_check {
  std::mutex mu;
  const schema *sch = nullptr;
  const char *schema_name = nullptr;
  std::vector<watched_table> tabs;  // in the order of the command line
};
riding_check riding;
}  // namespace

// The lines of a chunk, 64 bytes at a time, with the values of each taken
// to be the runs of bytes between blanks (' ') and line breaks. That is
// how the tokenizer splits them when the runs are as many as the values
// the reader found in the chunk and no run holds a quoted string or a
// comment: the tokenizer makes at least one value of every run and joins
// runs only in those.
[[gnu::always_inline]] inline watched_chunk chunk_lines(const unsigned char *p, long long len,
                                                        const schema *sch, long long values) {
  watched_chunk c;
  c.ends_line = len == 0 || p[len - 1] == '\n';
  if (values < 0) {
    c.plain = false;
    return c;
  }
  const long long n = sch->size;
  uint64_t in_before = 0;  // the byte before the block is in a value
  uint64_t odd = 0;        // a quote or a comment sign met
  long long on_line = 0, runs = 0;
  auto close_line = [&] {
    if (on_line == 0) return;
    if (c.first_group == 0) c.first_group = on_line;
    if (on_line != n) c.whole_rows = false;
    runs += on_line;
    on_line = 0;
  };
  alignas(16) unsigned char tail[64];
  for (long long at = 0; at < len; at += 64) {
    const unsigned char *src = p + at;
    if (len - at < 64) {
      // The last bytes, and blanks after them.
      memset(tail, ' ', sizeof tail);
      memcpy(tail, src, (size_t)(len - at));
      src = tail;
    }
    uint64_t blank = 0, nl = 0;
#if defined(__SSE2__)
    __m128i quote_or_hash = _mm_setzero_si128();
    for (int k = 0; k < 4; k++) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * k));
      blank |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))) << (16 * k);
      nl |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))) << (16 * k);
      quote_or_hash = _mm_or_si128(quote_or_hash, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('#'))));
    }
    odd |= (uint64_t)_mm_movemask_epi8(quote_or_hash);
#else
    for (int i = 0; i < 64; i++) {
      blank |= (uint64_t)(src[i] == ' ') << i;
      nl |= (uint64_t)(src[i] == '\n') << i;
      odd |= src[i] == '"' || src[i] == '#';
    }
#endif
    const uint64_t in = ~(blank | nl);
    const uint64_t first = in & ~((in << 1) | in_before);
    in_before = in >> 63;
    uint64_t rest = first;
    for (uint64_t l = nl; l; l &= l - 1) {
      const uint64_t below = (1ULL << __builtin_ctzll(l)) - 1;
      on_line += __builtin_popcountll(rest & below);
      rest &= ~below;
      close_line();
    }
    on_line += __builtin_popcountll(rest);
  }
  close_line();
  c.plain = !odd && runs == values;
  return c;
}

// With the processor's own bit count where it has one.
[[gnu::target("popcnt")]] static watched_chunk chunk_lines_popcnt(const unsigned char *p, long long len,
                                                                   const schema *sch, long long values) {
  return chunk_lines(p, len, sch, values);
}

static watched_chunk lines_of_chunk(const unsigned char *p, long long len, const schema *sch,
                                    long long values) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? chunk_lines_popcnt(p, len, sch, values) : chunk_lines(p, len, sch, values);
}

static void watch_chunk(int fd, long long start, long long stop, const unsigned char *bytes,
                        long long values) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  bool mine = false;
  for (const watched_table &t : riding.tabs) mine = mine || (t.dev == st.st_dev && t.ino == st.st_ino);
  if (!mine) return;
  watched_chunk c = lines_of_chunk(bytes, stop - start, riding.sch, values);
  c.start = start;
  c.stop = stop;
  std::lock_guard<std::mutex> hold(riding.mu);
  for (watched_table &t : riding.tabs)
    if (t.dev == st.st_dev && t.ino == st.st_ino) t.chunks.push_back(c);
}

// 1 when the chunks seen of table t settle that the check passes it, once
// the reader has read it.
static int chunks_pass(watched_table &t) {
  std::vector<watched_chunk> &cs = t.chunks;
  std::sort(cs.begin(), cs.end(), [](const watched_chunk &a, const watched_chunk &b) {
    return a.start != b.start ? a.start < b.start : a.stop < b.stop;
  });
  const int n = riding.sch->size;
  long long at = 0;
  bool line_begins = true;
  int layout = 0;
  for (size_t k = 0; k < cs.size(); k++) {
    const watched_chunk &c = cs[k];
    // A chunk read again (after a file that could not be settled) is the
    // same chunk.
    if (k > 0 && c.start == cs[k - 1].start && c.stop == cs[k - 1].stop) continue;
    if (c.start != at) return 0;
    if (c.start == c.stop) continue;
    if (!line_begins || !c.plain) return 0;
    if (layout == 0 && c.first_group > 0) layout = c.first_group >= n ? 1 : 2;
    if (layout == 1 && !c.whole_rows) return 0;
    at = c.stop;
    line_begins = c.ends_line;
  }
  return at == t.in->size;
}

static void check_riding_table(watched_table &t) {
  if (t.checked) return;
  t.checked = true;
  table_facts f;
  if (!check_table(*t.in, riding.schema_name, const_cast<schema *>(riding.sch), &f)) exit(1);
}

// Before the reader's failure on `fp` is told: the tables up to its own
// checked, in order; the check of its own finds the fault.
static void riding_read_failed(FILE *fp) {
  par_set_chunk_watch(nullptr);
  struct stat st;
  const bool known = fstat(fileno(fp), &st) == 0;
  for (watched_table &t : riding.tabs) {
    const bool it = known && t.dev == st.st_dev && t.ino == st.st_ino;
    if (it || !chunks_pass(t)) check_riding_table(t);
    if (it) return;
  }
}

// Every table read: those the chunks leave in doubt checked, in order.
static void riding_tables_read() {
  par_set_chunk_watch(nullptr);
  for (watched_table &t : riding.tabs)
    if (!chunks_pass(t)) check_riding_table(t);
}

// ---------------------------------------------------------------------------
// The meter over the classic command's reading: the regular inputs' bytes.

static long long regular_bytes(const std::vector<input> &ins) {
  long long sum = 0;
  for (const input &in : ins)
    if (in.regular) sum += in.size;
  return sum;
}

static void meter_classic(const std::vector<input> &ins, const char *then) {
  if (meter_on) progress_inputs("reading", regular_bytes(ins), then);
}

// ---------------------------------------------------------------------------
// class and split: schema classes tree table ...

int apply_begin(int argc, char **argv, bool split, apply_run *run) {
  if (split ? argc <= 5 : argc != 5) return run_command(argc, argv);
  run->argc = argc;
  run->argv = argv;
  for (int i = 1; i <= 4; i++) run->ins.push_back(open_input(argv[i]));
  const input &s = run->ins[0], &c = run->ins[1];
  want_meter(!split);
  phase("checking", -1, 0);
  static schema sch;
  run->sch = &sch;
  if (s.regular) read_checked_schema(s, &sch);
  if (c.regular) run->cl = read_checked_classes(c);
  return -1;
}

void apply_check(apply_run *run, bool sound) {
  const input &s = run->ins[0], &c = run->ins[1], &t = run->ins[2], &tb = run->ins[3];
  if (s.regular && tb.regular && !sound) {
    table_facts f;
    if (!check_table(tb, s.name, run->sch, &f)) exit(1);
  }
  if (s.regular && run->cl && t.regular) {
    static decision_tree dt;
    read_checked_tree(t, &dt, run->sch, run->cl, s.name, c.name);
  }
  meter_classic(run->ins, "classifying");
}

int apply_body(const apply_run *run) { return run_command(run->argc, run->argv); }

// Whether the check of class's or split's table rides along with the
// reading (both read the whole table before they write a row): a file the
// reader takes in chunks, and a tree that reads whole (else the table's
// check comes first, as it says, before the tree's report).
static bool apply_rides(const apply_run *run) {
  const input &s = run->ins[0], &t = run->ins[2], &tb = run->ins[3];
  if (!s.regular || !run->cl || !t.regular || !tb.regular || run->sch->size <= 0 ||
      !plain_lines_on() || !par_chunkable_file(tb.name))
    return false;
  FILE *fp = reopen_input(t);
  token_state before;
  keep_token_state(&before);
  static decision_tree dt;
  const bool whole = read_decision_tree_quietly(fp, &dt, run->sch, run->cl) && read_token(fp) == TOK_EOF;
  put_back_token_state(&before);
  close_input(fp);
  return whole;
}

static void ride_along(const schema *sch, const char *schema_name, const std::vector<input> &tabs) {
  riding.sch = sch;
  riding.schema_name = schema_name;
  riding.tabs.resize(tabs.size());
  for (size_t i = 0; i < tabs.size(); i++) {
    watched_table &t = riding.tabs[i];
    t.in = &tabs[i];
    struct stat st;
    if (stat(t.in->name, &st) == 0) {
      t.dev = st.st_dev;
      t.ino = st.st_ino;
    }
  }
  table_read_steps steps;
  steps.failed = riding_read_failed;
  steps.read = riding_tables_read;
  set_table_read_steps(steps);
  par_set_chunk_watch(watch_chunk);
}

static int front_apply(int argc, char **argv, bool split) {
  apply_run run;
  int status = apply_begin(argc, argv, split, &run);
  if (status >= 0) return status;
  if (apply_rides(&run)) {
    static std::vector<input> tabs;
    tabs.assign(1, run.ins[3]);
    apply_check(&run, true);
    ride_along(run.sch, run.ins[0].name, tabs);
  } else {
    apply_check(&run, false);
  }
  return apply_body(&run);
}

int front_class(int argc, char **argv) { return front_apply(argc, argv, false); }
int front_split(int argc, char **argv) { return front_apply(argc, argv, true); }

// ---------------------------------------------------------------------------
// asandor: schema classes tree class_to_choose

int front_asandor(int argc, char **argv) {
  if (argc != 5) return run_command(argc, argv);
  input s = open_input(argv[1]), c = open_input(argv[2]), t = open_input(argv[3]);
  static schema sch;
  class_sch *cl = nullptr;
  if (s.regular) read_checked_schema(s, &sch);
  if (c.regular) cl = read_checked_classes(c);
  const char *choice = argv[4];
  if (cl && get_class_no(choice, cl) < 0) {
    fprintf(stderr, "%s: no class named %s in %s; valid names: ", progname, choice, c.name);
    print_class_names(stderr, cl);
    fputc('\n', stderr);
    for (int i = 0; i < cl->nos_classes; i++) {
      if (strcmpl(cl->names[i], choice) == 0) {
        fputs("    (class names are matched exactly, case included)\n", stderr);
        break;
      }
    }
    exit(1);
  }
  if (s.regular && cl && t.regular) {
    static decision_tree dt;
    read_checked_tree(t, &dt, &sch, cl, s.name, c.name);
  }
  return run_command(argc, argv);
}

// ---------------------------------------------------------------------------
// test: schema table tree, with the classes yes and no

int front_test(int argc, char **argv) {
  if (argc != 4) return run_command(argc, argv);
  input s = open_input(argv[1]), tb = open_input(argv[2]), t = open_input(argv[3]);
  static schema sch;
  bool have_sch = false;
  if (s.regular) {
    FILE *fp = reopen_input(s);
    if (!read_schema(fp, &sch)) {
      // The demonstration run reports a broken schema itself, on the table.
      print_place(s.name, stream_line(s.name, fp));
      fputs("reading stopped here\n", stderr);
      close_input(fp);
      return run_command(argc, argv);
    }
    close_input(fp);
    read_checked_schema(s, &sch);
    have_sch = true;
  }
  if (have_sch && tb.regular) {
    table_facts f;
    if (!check_table(tb, s.name, &sch, &f)) exit(1);
  }
  if (have_sch && t.regular) {
    static char yes[] = "yes", no[] = "no";
    static char *names[] = {yes, no};
    static class_sch yes_no = {{"class", ET_str, 5}, 2, names};
    static decision_tree dt;
    read_checked_tree(t, &dt, &sch, &yes_no, s.name, nullptr);
  }
  return run_command(argc, argv);
}

// ---------------------------------------------------------------------------
// learn [learner options] attempt_nos schema classes tree tab1 ...

static const char learn_usage_line[] = "usage: learn attempt_nos schema classes tree(OUT) tab1 ...\n";

// A schema of more pair candidates of `kinds` than the memory holds is
// refused before a row is read, as the candidate list would refuse it.
static void refuse_wide_schema(const schema *sch, unsigned kinds) {
  std::vector<attr_no> atts = all_attributes(sch->size);
  learn_refusal why;
  if (!pair_candidates_fit(sch->size, atts.data(), sch, kinds, run_memory(), &why)) {
    progress_end();
    end_refused(why);
  }
}

// The learner under options (or with more classes than the classic learn
// takes): the classic steps, with learn_tree_with.
static int learn_with_options(char **argv, int nos_tabs, schema *sch, bool have_sch,
                              class_sch *cl, const learn_options *opt,
                              const std::vector<input> &tabs_in) {
  const char *tree_name = argv[4];
  if (!have_sch) read_schema_or_exit(read_open(argv[2]), sch, argv[2]);
  if (!cl) {
    cl = read_class_sch_or_exit(read_open(argv[3]), argv[3]);
    if (cl->nos_classes > LEARN_WIDE_MAX_CLASSES) {
      print_too_many_classes(stderr, progname, cl->nos_classes, LEARN_WIDE_MAX_CLASSES);
      exit(1);
    }
    if (cl->nos_classes != nos_tabs) {
      say_wrong_nos_tables(progname, cl->nos_classes);
      fputs(learn_usage_line, stderr);
      exit(1);
    }
  }
  refuse_wide_schema(sch, opt->tests);
  std::vector<table> tabs((size_t)(cl->nos_classes > 0 ? cl->nos_classes : 0));
  static table all_rows;
  empty_table(&all_rows, sch);
  for (int i = 0; i < cl->nos_classes; i++) {
    const char *name = argv[5 + i];
    FILE *fp = read_open(name);
    phase("reading", fileno(fp), tabs_in[(size_t)i].size);
    read_table_or_exit(fp, &tabs[i], sch, 0, name);
    append_table(&all_rows, &tabs[i]);
  }
  phase("learning", -1, 0);
  std::vector<attr_no> atts = all_attributes(sch->size);
  learn_options run = *opt;
  run.team = learner_team();
  run.memory = run_memory();
  learn_refusal why;
  decision_list dl =
      all_possible_decisions(sch->size, atts.data(), &all_rows, opt->tests, &run.team, &why, run.memory);
  if (why.why != learn_refusal::NONE) end_refused(why);
  decision_tree *tree = learn_tree_with(cl, sch, tabs.data(), dl, &run, &why);
  if (!tree) end_refused(why);
  progress_end();
  write_tree_file(tree_name, tree);
  return 0;
}

int learn_begin(int argc, char **argv, learn_run *run) {
  learn_options &opt = run->opt;
  std::vector<char *> &words = run->words;
  words.push_back(argv[0]);
  for (int i = 1; i < argc;) {
    if (take_learn_option(argc, argv, &i, &opt)) {
      run->have_opt = true;
      continue;
    }
    if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "%s: unknown option %s (sprig help learn lists the options)\n", progname,
              argv[i]);
      exit(1);
    }
    words.push_back(argv[i++]);
  }
  int wc = (int)words.size();
  words.push_back(nullptr);
  char **w = words.data();
  run->wc = wc;
  // Usage errors are the classic command's.
  if (wc <= 5 || !is_digit_ch((unsigned char)w[1][0])) return run_command(wc, w);

  input s = open_input(w[2]), c = open_input(w[3]);
  run->ins.push_back(s);
  run->ins.push_back(c);
  want_meter(strcmp(w[4], "-") == 0);
  phase("checking", -1, 0);
  static schema sch;
  run->sch = &sch;
  if (s.regular) read_checked_schema(s, &sch);
  if (c.regular) run->cl = read_checked_classes(c);
  class_sch *cl = run->cl;
  run->nos_tabs = wc - 5;
  if (cl) {
    if (cl->nos_classes > LEARN_WIDE_MAX_CLASSES) {
      progress_end();
      print_too_many_classes(stderr, progname, cl->nos_classes, LEARN_WIDE_MAX_CLASSES);
      exit(1);
    }
    run->wide = cl->nos_classes > LEARN_MAX_CLASSES;
    if (cl->nos_classes != run->nos_tabs) {
      progress_end();
      say_wrong_nos_tables(progname, cl->nos_classes);
      fputs(learn_usage_line, stderr);
      exit(1);
    }
    guard_class_tables(progname, w[2], cl, w + 5, run->nos_tabs);
    warn_unreachable_classes(progname, cl->nos_classes, &opt);
  }
  return -1;
}

void learn_check_tables(learn_run *run, const char *sound) {
  const input s = run->ins[0];  // run->ins grows below
  char **w = run->words.data();
  for (int i = 0; i < run->nos_tabs; i++) {
    run->tabs_in.push_back(open_input(w[5 + i]));
    const input &tb = run->tabs_in.back();
    run->ins.push_back(tb);
    if (s.regular && tb.regular && !(sound && sound[i])) {
      table_facts f;
      if (!check_table(tb, s.name, run->sch, &f)) exit(1);
    }
  }
}

int learn_body(learn_run *run) {
  const input &s = run->ins[0];
  const int wc = run->wc;
  char **w = run->words.data();
  if (!run->have_opt && !run->wide) {
    // The classic learn refuses an output that is also an input first.
    bool clash = false;
    for (int i = 2; i < wc && !clash; i++) clash = i != 4 && same_file(w[4], w[i]);
    if (s.regular && !clash) refuse_wide_schema(run->sch, LT_all);
    meter_classic(run->ins, "learning");
    return run_command(wc, w);
  }
  return learn_with_options(w, run->nos_tabs, run->sch, s.regular, run->cl, &run->opt,
                            run->tabs_in);
}

// Which tables of a run of the classic learn have their check ride along
// with the reading (empty: none). Only when every table is a file the
// reader takes in chunks and nothing the classic command refuses before it
// reads the tables can come first: else the checks run first, as they say.
static std::vector<char> riding_tables(const learn_run *run) {
  std::vector<char> none;
  if (run->have_opt || run->wide || !run->ins[0].regular || !run->cl || run->sch->size <= 0 ||
      !plain_lines_on())
    return none;
  char *const *w = run->words.data();
  for (int i = 2; i < run->wc; i++)
    if (i != 4 && same_file(w[4], w[i])) return none;
  std::vector<attr_no> atts = all_attributes(run->sch->size);
  learn_refusal why;
  if (!pair_candidates_fit(run->sch->size, atts.data(), run->sch, LT_all, run_memory(), &why)) return none;
  for (int i = 0; i < run->nos_tabs; i++) {
    const char *name = w[5 + i];
    if (!par_chunkable_file(name)) return none;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return none;
    close(fd);
  }
  return std::vector<char>((size_t)run->nos_tabs, 1);
}

int front_learn(int argc, char **argv) {
  learn_run run;
  int status = learn_begin(argc, argv, &run);
  if (status >= 0) return status;
  std::vector<char> ride = riding_tables(&run);
  learn_check_tables(&run, ride.empty() ? nullptr : ride.data());
  if (!ride.empty()) ride_along(run.sch, run.ins[0].name, run.tabs_in);
  return learn_body(&run);
}

// ---------------------------------------------------------------------------
// check schema table ...

// The line of each attribute's name in a schema file, from its tokens: the
// count, then name, type and width per attribute.
static std::vector<long long> attribute_lines(const input &in, int nos_atts,
                                              long long *long_texts, long long *long_line) {
  std::vector<long long> lines((size_t)nos_atts, 0);
  scanner s;
  s.in.fd = open(in.name, O_RDONLY | O_CLOEXEC);
  if (s.in.fd < 0) return lines;
  s.in.name = in.name;
  scan_tok t;
  for (long long k = 0;; k++) {
    scan_token(s, t);
    if (t.kind == TOK_EOF) break;
    if (t.len > TOK_MAX && (*long_texts)++ == 0) *long_line = t.line;
    if (k >= 1 && (k - 1) % 3 == 0 && (k - 1) / 3 < nos_atts) lines[(size_t)((k - 1) / 3)] = t.line;
  }
  close(s.in.fd);
  return lines;
}

static void warn_long_texts(const char *name, long long count, long long line) {
  if (count == 0) return;
  fprintf(stderr,
          "%s:%lld: warning: %lld text%s longer than %d characters, the first here; only the "
          "first %d characters of a text are kept\n",
          name, line, count, count == 1 ? "" : "s", (int)TOK_MAX, (int)TOK_MAX);
}

static void check_usage() {
  fputs("usage: sprig check schema table ...\n", stderr);
  exit(1);
}

int cmd_check(int argc, char **argv) {
  if (argc < 2) check_usage();
  std::vector<input> ins;
  for (int i = 1; i < argc; i++) ins.push_back(open_input(argv[i]));
  for (const input &in : ins) {
    if (!in.regular) {
      fprintf(stderr, "%s: not a regular file; sprig check reads only regular files\n", in.name);
      exit(1);
    }
  }
  const input &s = ins[0];
  // The meter shows each table's check; the lines about a table are written
  // with the meter's line held off the terminal.
  want_meter(false);
  static schema sch;
  read_checked_schema(s, &sch);
  long long long_texts = 0, long_line = 0;
  std::vector<long long> lines = attribute_lines(s, sch.size, &long_texts, &long_line);
  warn_long_texts(s.name, long_texts, long_line);
  // Each name's first attribute, in one pass.
  std::unordered_map<std::string_view, int> first_of;
  first_of.reserve((size_t)(sch.size > 0 ? sch.size : 0));
  for (int j = 0; j < sch.size; j++) {
    auto [at, fresh] = first_of.emplace(std::string_view(sch.elems[j].name), j);
    if (fresh) continue;
    fprintf(stderr,
            "%s:%lld: warning: the attribute name %s repeats (attributes %d and %d); "
            "trees can only name the first\n",
            s.name, lines[(size_t)j], sch.elems[j].name, at->second + 1, j + 1);
  }
  int status = 0;
  for (size_t k = 1; k < ins.size(); k++) {
    const input &tb = ins[k];
    table_facts f;
    if (!check_table(tb, s.name, &sch, &f)) {
      status = 1;
      continue;
    }
    progress_hold();
    for (int a = 0; a < sch.size; a++) {
      const window_note &w = f.outside[(size_t)a];
      if (w.count == 0) continue;
      fprintf(stderr,
              "%s:%lld: warning: %s (column %d) has %lld value%s outside %d..%d (the first "
              "here: %lld); the learner makes no thresholds there\n",
              tb.name, w.first_line, sch.elems[a].name, a + 1, w.count, w.count == 1 ? "" : "s",
              (int)WINDOW_LO, (int)WINDOW_HI, w.first_value);
    }
    warn_long_texts(tb.name, f.long_texts, f.long_first_line);
    const char *layout = f.layout == 1   ? "one row per line"
                         : f.layout == 2 ? "rows across lines"
                                         : "no rows";
    if (f.layout == 0)
      printf("%s: no rows\n", tb.name);
    else
      printf("%s: %lld row%s of %d value%s, %s\n", tb.name, f.rows, f.rows == 1 ? "" : "s",
             sch.size, sch.size == 1 ? "" : "s", layout);
    fflush(stdout);
    progress_release();
  }
  progress_end();
  return status;
}
