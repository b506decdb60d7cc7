// `sprig import`: reads a CSV file with libcsv and writes a project
// directory of schema, class schema and one table file per class.
//
// The file is read into memory once and parsed three times: the first pass
// checks the rows and infers each column's type and scale and the classes,
// the second finds the print widths of the number columns, the third writes
// the tables. libcsv is fed one line at a time so that every row is known by
// the line it begins on.
#include "csv_import.h"

#include <csv.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "db.h"
#include "dl.h"
#include "encoding.h"
#include "gen_io.h"
#include "hash.h"
#include "learn.h"
#include "outputs.h"
#include "predict.h"
#include "progress.h"

const char *const import_usage =
    "sprig import DATA [--class COLUMN] [--out DIR] [--test FRACTION [--seed N]] "
    "[--sep SEP] [--force]";

namespace {

struct import_args {
  const char *data = nullptr;
  const char *class_col = nullptr;
  const char *out = nullptr;
  double test = 0;  // 0: no hold-out
  unsigned long long seed = 1;
  bool seed_given = false;
  char sep = 0;  // 0: found from the header
  bool force = false;
};

struct column_info {
  std::string original, name;
  bool is_num = true;  // every value so far a number or missing
  long long max_frac = 0;        // most fraction digits of any value
  long long fit = LLONG_MAX;     // largest scale that keeps every value in the window
  int scale = 0;
  bool rounded = false;          // the scale drops digits of some value
  int text_width = 1;            // widest value written as a text
  int num_width = 1;             // widest value written as a number
  int width = 1;
  long missing = 0;
  long cut = 0;                  // texts cut to the token limit
};

struct class_info {
  std::string original, name;
  long rows = 0, test = 0;
  std::vector<unsigned char> to_test;  // per row of the class, in file order
  long seen = 0;                       // rows written so far
  std::string file;                    // N-NAME.tab
  FILE *train_fp = nullptr, *test_fp = nullptr;
};

enum pass_kind { P_header, P_infer, P_widths, P_write };

struct import_state {
  import_args args;
  std::string buf;    // the file, without a byte-order mark
  char sep = ',';
  int ncols = 0;
  int class_col = -1;
  std::vector<column_info> cols;  // every column of the file, class column included
  std::vector<class_info> classes;
  std::unordered_map<std::string, int> class_index;
  long rows = 0, skipped = 0;
  // the pass in progress
  pass_kind pass = P_header;
  bool header_done = false;
  bool failed = false;
  int header_fields = 0;  // P_header: fields of the first record
  // output
  std::string out, tmp;
  FILE *all_fp = nullptr, *labels_fp = nullptr;
  std::string write_error;  // first file that failed to be written
  decimal scratch;          // a number being read
  // What a stopping signal removes while st->tmp is being written: its
  // files, its directories, then st->tmp (see set_pending_dir).
  std::vector<std::string> pending;
  std::vector<const char *> pending_paths;
};

struct csv_feed {
  import_state *st;
  std::vector<std::string> fields;
  size_t nf = 0;
  long line = 0;      // the line being parsed
  long row_line = 0;  // the line the current record began on (0: none yet)
  bool nul = false;   // a NUL byte in the current record
  bool stop = false;  // the handler has seen enough (or failed)
  bool quiet = false;  // no messages (separator detection)
};

// ---------------------------------------------------------------------------
// Small text helpers.

bool is_word_ch(unsigned char c) { return is_alpha_ch(c) || is_digit_ch(c) || c == '_'; }

bool blank_line(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
  return true;
}

// Columns a text takes in a table file: a word as it is, else quoted with
// escapes (as write_str_field writes it).
long long written_width(const std::string &s) {
  return is_var_name(s.c_str()) ? (long long)s.size() : quoted_width(s);
}

// A path as a shell word.
std::string shell_word(const std::string &s) {
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (!(is_word_ch(c) || strchr("./+-:@%,=", c))) plain = false;
  if (plain) return s;
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string sep_name(char sep) { return sep == '\t' ? "tab" : "\"" + std::string(1, sep) + "\""; }

// "1 row", "2 rows", "3 classes".
std::string counted(long n, const std::string &what) {
  std::string plural = what.back() == 's' ? what + "es" : what + "s";
  return std::to_string(n) + " " + (n == 1 ? what : plural);
}

// "x10", "x0.01", "x1e-9": the factor 10^k.
std::string scale_text(int k) {
  if (k > 6) return "x1e" + std::to_string(k);
  if (k < -6) return "x1e-" + std::to_string(-k);
  if (k >= 0) return "x1" + std::string((size_t)k, '0');
  return "x0." + std::string((size_t)(-k - 1), '0') + "1";
}

// ---------------------------------------------------------------------------
// Names made into identifiers.

// `orig` as an identifier: each run of other characters becomes one '_',
// none at either end; a leading digit gets `digit_prefix` in front; nothing
// left gives `fallback`. At most the token limit.
std::string identifier_of(const std::string &orig, const std::string &digit_prefix,
                          const std::string &fallback) {
  std::string r;
  for (unsigned char c : orig) {
    if (is_word_ch(c))
      r += (char)c;
    else if (!r.empty() && r.back() != '_')
      r += '_';
  }
  while (!r.empty() && r.back() == '_' && !(orig.size() && orig.back() == '_')) r.pop_back();
  if (r.empty()) r = fallback;
  if (is_digit_ch((unsigned char)r[0])) r = digit_prefix + r;
  if (r.size() > (size_t)TOK_MAX) r.resize(TOK_MAX);
  return r;
}

bool name_taken(const std::vector<std::string> &used, const std::string &n) {
  for (const std::string &u : used)
    if (u == n) return true;
  return false;
}

// Unique identifiers for `origs`: names that already are identifiers keep
// them (the first of equal ones), the others are made into identifiers and
// given _2, _3, ... when taken.
std::vector<std::string> unique_identifiers(const std::vector<std::string> &origs,
                                            const std::string &digit_prefix,
                                            const std::string &fallback_stem) {
  std::vector<std::string> names(origs.size());
  std::vector<std::string> used;
  for (size_t i = 0; i < origs.size(); i++)
    if (origs[i].size() <= (size_t)TOK_MAX && is_var_name(origs[i].c_str()) &&
        !name_taken(used, origs[i])) {
      names[i] = origs[i];
      used.push_back(origs[i]);
    }
  for (size_t i = 0; i < origs.size(); i++) {
    if (!names[i].empty()) continue;
    std::string base =
        identifier_of(origs[i], digit_prefix, fallback_stem + std::to_string(i + 1));
    std::string n = base;
    for (int k = 2; name_taken(used, n); k++) {
      std::string suffix = "_" + std::to_string(k);
      n = base.substr(0, std::min(base.size(), (size_t)TOK_MAX - suffix.size())) + suffix;
    }
    names[i] = n;
    used.push_back(n);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Numbers and scales.

int digits_of(int v) {
  int n = v < 0 ? 2 : 1;
  for (unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v; u >= 10; u /= 10) n++;
  return n;
}

// ---------------------------------------------------------------------------
// The CSV reader.

int blank_only(unsigned char c) { return c == ' '; }
int blank_or_tab(unsigned char c) { return c == ' ' || c == '\t'; }

void handle_row(csv_feed *f);

void on_field(void *s, size_t len, void *data) {
  csv_feed *f = static_cast<csv_feed *>(data);
  if (f->stop) return;
  if (f->nf == f->fields.size()) f->fields.emplace_back();
  std::string &dst = f->fields[f->nf++];
  if (len && s) {
    dst.assign(static_cast<const char *>(s), len);
    if (memchr(s, 0, len)) f->nul = true;
  } else {
    dst.clear();
  }
}

void on_row_end(int, void *data) {
  csv_feed *f = static_cast<csv_feed *>(data);
  if (!f->stop) {
    if (!f->row_line) f->row_line = f->line;
    handle_row(f);
  }
  f->nf = 0;
  f->row_line = 0;
  f->nul = false;
}

// Stops the pass with "DATA:LINE: what".
void fail_at(csv_feed *f, long line, const std::string &what) {
  f->stop = true;
  f->st->failed = true;
  if (!f->quiet) fprintf(stderr, "%s:%ld: %s\n", f->st->args.data, line, what.c_str());
}

// Parses the whole file once in the current pass: 1 when it was read to its
// end (or the pass stopped early on purpose), 0 after a failure.
int scan_csv(import_state *st, char sep, bool quiet) {
  csv_feed f;
  f.st = st;
  f.quiet = quiet;
  st->header_done = false;
  st->failed = false;
  csv_parser p;
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    fprintf(stderr, "out of memory\n");
    st->failed = true;
    return 0;
  }
  csv_set_delim(&p, (unsigned char)sep);
  csv_set_space_func(&p, sep == '\t' ? blank_only : blank_or_tab);
  const char *text = st->buf.data();
  size_t len = st->buf.size(), pos = 0;
  while (pos < len && !f.stop) {
    const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
    size_t end = nl ? (size_t)(nl - text) + 1 : len;
    f.line++;
    if (!f.row_line && !blank_line(text + pos, end - pos)) f.row_line = f.line;
    if (csv_parse(&p, text + pos, end - pos, on_field, on_row_end, &f) != end - pos && !f.stop)
      fail_at(&f, f.line,
              "bad quoting: a value holding a double quote must be in double quotes as a "
              "whole, with the quote doubled");
    pos = end;
  }
  if (!f.stop && csv_fini(&p, on_field, on_row_end, &f) != 0 && !f.stop)
    fail_at(&f, f.row_line ? f.row_line : f.line, "a quoted value that begins here never ends");
  csv_free(&p);
  return !st->failed;
}

// ---------------------------------------------------------------------------
// The passes.

bool take_header(csv_feed *f) {
  import_state *st = f->st;
  const char *data = st->args.data;
  st->ncols = (int)f->nf;
  if (st->ncols < 2) {
    fprintf(stderr, "%s has one column only: a table needs at least one besides the class\n",
            data);
    return false;
  }
  std::vector<std::string> origs;
  for (size_t i = 0; i < f->nf; i++) origs.push_back(f->fields[i]);
  std::vector<std::string> names = unique_identifiers(origs, "_", "column_");
  st->cols.assign((size_t)st->ncols, column_info());
  for (int i = 0; i < st->ncols; i++) {
    st->cols[(size_t)i].original = origs[(size_t)i];
    st->cols[(size_t)i].name = names[(size_t)i];
  }
  st->class_col = st->ncols - 1;
  if (const char *want = st->args.class_col) {
    st->class_col = -1;
    for (int i = 0; i < st->ncols && st->class_col < 0; i++)
      if (origs[(size_t)i] == want) st->class_col = i;
    for (int i = 0; i < st->ncols && st->class_col < 0; i++)
      if (names[(size_t)i] == want) st->class_col = i;
    if (st->class_col < 0) {
      std::string list;
      for (int i = 0; i < st->ncols; i++) list += (i ? ", " : "") + quoted_text(origs[(size_t)i]);
      fprintf(stderr, "%s has no column %s; its columns are: %s\n", data,
              quoted_text(want).c_str(), list.c_str());
      return false;
    }
  }
  return true;
}

int class_of_row(import_state *st, const std::string &value) {
  auto it = st->class_index.find(value);
  if (it != st->class_index.end()) return it->second;
  int n = (int)st->classes.size();
  st->class_index.emplace(value, n);
  st->classes.emplace_back();
  st->classes.back().original = value;
  return n;
}

void infer_row(csv_feed *f) {
  import_state *st = f->st;
  const std::string &cv = f->fields[(size_t)st->class_col];
  if (is_missing(cv)) {
    st->skipped++;
    return;
  }
  st->classes[(size_t)class_of_row(st, cv)].rows++;
  st->rows++;
  decimal &d = st->scratch;
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    column_info &col = st->cols[(size_t)c];
    std::string &v = f->fields[(size_t)c];
    if (is_missing(v)) {
      col.missing++;
      continue;
    }
    if (col.is_num) {
      if (parse_decimal(v, &d)) {
        col.max_frac = std::max(col.max_frac, d.exp < 0 ? -d.exp : 0);
        col.fit = std::min(col.fit, largest_fitting_scale(d));
      } else {
        col.is_num = false;
      }
    }
    if (cut_to_token(&v)) col.cut++;
    long long w = written_width(v);
    if (w > col.text_width) col.text_width = (int)std::min<long long>(w, INT_MAX);
  }
}

void width_row(csv_feed *f) {
  import_state *st = f->st;
  if (is_missing(f->fields[(size_t)st->class_col])) return;
  decimal &d = st->scratch;
  for (int c = 0; c < st->ncols; c++) {
    column_info &col = st->cols[(size_t)c];
    if (c == st->class_col || !col.is_num) continue;
    const std::string &v = f->fields[(size_t)c];
    if (is_missing(v) || !parse_decimal(v, &d)) continue;
    col.num_width = std::max(col.num_width, digits_of(stored_value(d, col.scale).value));
  }
}

void write_fields(FILE *fp, import_state *st, std::vector<std::string> &fields) {
  encoded_field e;
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    column_info &col = st->cols[(size_t)c];
    std::string &v = fields[(size_t)c];
    encode_field(col.is_num, col.scale, &v, &st->scratch, &e);
    print_encoded(fp, col.width, e, v);
    fputs("  ", fp);
  }
  fputc('\n', fp);
}

void write_row(csv_feed *f) {
  import_state *st = f->st;
  const std::string &cv = f->fields[(size_t)st->class_col];
  if (is_missing(cv)) return;
  class_info &cl = st->classes[(size_t)st->class_index[cv]];
  bool to_test = !cl.to_test.empty() && cl.to_test[(size_t)cl.seen];
  cl.seen++;
  write_fields(to_test ? cl.test_fp : cl.train_fp, st, f->fields);
  if (to_test) {
    write_fields(st->all_fp, st, f->fields);
    fprintf(st->labels_fp, "%s\n", cl.name.c_str());
  }
}

void handle_row(csv_feed *f) {
  import_state *st = f->st;
  bool all_empty = true;
  for (size_t i = 0; i < f->nf && all_empty; i++) all_empty = f->fields[i].empty();
  bool header = st->pass == P_header || !st->header_done;
  // A row of separators only holds no values and is passed over; the header
  // line it would be names no column, and taking the next line for the
  // header would lose that row.
  if (all_empty && (f->nf <= 1 || !header)) return;
  if (st->pass == P_header) {
    st->header_fields = (int)f->nf;
    f->stop = true;
    return;
  }
  if (!st->header_done) {
    st->header_done = true;
    if (st->pass != P_infer) return;
    if (all_empty) {
      fail_at(f, f->row_line, "the header line holds separators only: it names no column");
    } else if (!take_header(f)) {
      f->stop = true;
      st->failed = true;
    }
    return;
  }
  if (st->pass == P_infer) {
    if ((int)f->nf != st->ncols) {
      fail_at(f, f->row_line, "expected " + std::to_string(st->ncols) + " values, found " +
                                  std::to_string(f->nf));
      return;
    }
    if (f->nul) {
      fail_at(f, f->row_line, "a NUL byte in a value");
      return;
    }
    infer_row(f);
  } else if (st->pass == P_widths) {
    width_row(f);
  } else {
    write_row(f);
  }
}

// The separator whose header has the most fields: comma, tab, then ';' on a tie.
char detect_separator(import_state *st) {
  const char cands[] = {',', '\t', ';'};
  char best = ',';
  int best_n = 0;
  st->pass = P_header;
  for (char c : cands) {
    st->header_fields = 0;
    scan_csv(st, c, true);
    if (st->header_fields > best_n) {
      best_n = st->header_fields;
      best = c;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Choices after the first pass.

void choose_scales(import_state *st) {
  for (int c = 0; c < st->ncols; c++) {
    column_info &col = st->cols[(size_t)c];
    if (c == st->class_col || !col.is_num) continue;
    long long k = std::min(col.max_frac, col.fit);
    col.scale = (int)std::max<long long>(std::min<long long>(k, INT_MAX / 2), INT_MIN / 2);
    col.rounded = k < col.max_frac;
  }
}

// Per class round(rows x fraction) rows to the test side, at least one row
// kept for training, drawn by a seeded shuffle of the class's rows.
void choose_test_rows(import_state *st) {
  if (st->args.test <= 0) return;
  uint64_t s = st->args.seed;
  for (class_info &cl : st->classes) {
    long t = (long)std::floor((double)cl.rows * st->args.test + 0.5);
    if (t > cl.rows - 1) t = cl.rows - 1;
    if (t < 0) t = 0;
    cl.test = t;
    std::vector<long> idx((size_t)cl.rows);
    for (long i = 0; i < cl.rows; i++) idx[(size_t)i] = i;
    cl.to_test.assign((size_t)cl.rows, 0);
    for (long i = 0; i < t; i++) {
      long j = i + (long)splitmix64_below(&s, (uint64_t)(cl.rows - i));
      std::swap(idx[(size_t)i], idx[(size_t)j]);
      cl.to_test[(size_t)idx[(size_t)i]] = 1;
    }
  }
}

void choose_names(import_state *st) {
  std::vector<std::string> origs;
  for (const class_info &cl : st->classes) origs.push_back(cl.original);
  const std::string &cname = st->cols[(size_t)st->class_col].name;
  std::vector<std::string> names = unique_identifiers(origs, cname + "_", "class_");
  // Zero-padded from ten classes on, so that a shell glob lists them in order.
  size_t pad = st->classes.size() >= 10
                   ? std::max<size_t>(2, std::to_string(st->classes.size() - 1).size())
                   : 1;
  for (size_t i = 0; i < st->classes.size(); i++) {
    class_info &cl = st->classes[i];
    cl.name = names[i];
    std::string no = std::to_string(i);
    cl.file = std::string(pad > no.size() ? pad - no.size() : 0, '0') + no + "-" + cl.name + ".tab";
  }
}

void choose_widths(import_state *st) {
  for (int c = 0; c < st->ncols; c++) {
    column_info &col = st->cols[(size_t)c];
    int w = c == st->class_col ? 1 : col.is_num ? col.num_width : col.text_width;
    col.width = std::max(w, (int)col.name.size());
  }
  column_info &cc = st->cols[(size_t)st->class_col];
  cc.width = (int)cc.name.size();
  for (const class_info &cl : st->classes) cc.width = std::max(cc.width, (int)cl.name.size());
}

// ---------------------------------------------------------------------------
// Output files.

// Test-only, in builds with the test hooks: SPRIG_TEST_IMPORT holds words
// (separated by commas) that make the run act at named steps as a test
// needs: "stop-STEP" raises SIGTERM there, "no-exchange" takes the file
// system for one without an exchanging rename, "remove-fails" fails the
// removal of the old directory. Elsewhere no word is ever given.
bool test_hook(const char *word) {
#if defined(SPRIG_TEST_HOOKS)
  const std::string &hooks = run_settings().import_hooks;
  if (hooks.empty()) return false;
  std::string list = "," + hooks + ",";
  return list.find("," + std::string(word) + ",") != std::string::npos;
#else
  (void)word;
  return false;
#endif
}

void test_stop(const char *step) {
#if defined(SPRIG_TEST_HOOKS)
  if (test_hook((std::string("stop-") + step).c_str())) raise(SIGTERM);
#else
  (void)step;
#endif
}

FILE *open_out(import_state *st, const std::string &rel) {
  std::string path = st->tmp + "/" + rel;
  FILE *fp = fopen(path.c_str(), "w");
  if (!fp) fprintf(stderr, "couldn't open %s for writing: %s\n", path.c_str(), strerror(errno));
  return fp;
}

// Closes fp; a failed write is reported once, naming the file.
bool close_out(import_state *st, FILE *fp, const std::string &rel) {
  if (!fp) return true;
  bool ok = !ferror(fp);
  int saved = errno;
  if (fclose(fp) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok && st->write_error.empty()) {
    st->write_error = rel;
    fprintf(stderr, "couldn't write %s/%s: %s\n", st->out.c_str(), rel.c_str(), strerror(saved));
  }
  return ok;
}

bool write_text_file(import_state *st, const std::string &rel, const std::string &text) {
  FILE *fp = open_out(st, rel);
  if (!fp) return false;
  fwrite(text.data(), 1, text.size(), fp);
  return close_out(st, fp, rel);
}

std::string schema_text(const import_state *st) {
  size_t nw = 0;
  int ww = 1;
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    nw = std::max(nw, st->cols[(size_t)c].name.size());
    ww = std::max(ww, digits_of(st->cols[(size_t)c].width));
  }
  std::string t = "# made by sprig import (see import.json); a note xK: the values were "
                  "multiplied by K\n";
  t += std::to_string(st->ncols - 1) + "\n";
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    const column_info &col = st->cols[(size_t)c];
    char line[64];
    snprintf(line, sizeof line, "  %s  %*d", col.is_num ? "number" : "string", ww, col.width);
    t += col.name + std::string(nw - col.name.size(), ' ') + line;
    std::string note;
    if (col.is_num && col.scale) note += ", " + scale_text(col.scale);
    if (col.rounded) note += ", rounded";
    if (col.name != col.original) note += ", from " + quoted_text(col.original);
    if (!note.empty()) t += "  # " + note.substr(2);
    t += "\n";
  }
  return t;
}

std::string classes_text(const import_state *st) {
  std::string t = "# made by sprig import (see import.json)\n";
  for (const class_info &cl : st->classes)
    if (cl.name != cl.original) t += "# " + cl.name + " from " + quoted_text(cl.original) + "\n";
  const column_info &cc = st->cols[(size_t)st->class_col];
  if (cc.name != cc.original) t += "# " + cc.name + " from " + quoted_text(cc.original) + "\n";
  t += cc.name + "  string  " + std::to_string(cc.width) + "  {";
  for (size_t i = 0; i < st->classes.size(); i++)
    t += (i ? ", " : " ") + st->classes[i].name;
  return t + " }\n";
}

// The encoding the import chose, as import.json records it.
import_encoding encoding_of(const import_state *st) {
  import_encoding enc;
  const column_info &cc = st->cols[(size_t)st->class_col];
  enc.class_name = cc.name;
  enc.class_original = cc.original;
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    const column_info &col = st->cols[(size_t)c];
    enc.columns.push_back({col.name, col.original, col.is_num, col.is_num ? col.scale : 0,
                           col.width});
  }
  for (const class_info &cl : st->classes) enc.classes.push_back({cl.name, cl.original, cl.file});
  return enc;
}

std::string json_text(const import_state *st) {
  using nlohmann::ordered_json;
  bool split = st->args.test > 0;
  ordered_json j;
  j["source"] = st->args.data;
  j["separator"] = std::string(1, st->sep);
  const column_info &cc = st->cols[(size_t)st->class_col];
  j["class"] = {{"name", cc.name}, {"original", cc.original}};
  ordered_json cols = ordered_json::array();
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    const column_info &col = st->cols[(size_t)c];
    cols.push_back({{"name", col.name},
                    {"original", col.original},
                    {"type", col.is_num ? "number" : "string"},
                    {"scale", col.is_num ? col.scale : 0},
                    {"width", col.width},
                    {"missing", col.missing},
                    {"rounded", col.rounded},
                    {"cut", col.cut}});
  }
  j["columns"] = cols;
  ordered_json cls = ordered_json::array();
  ordered_json train_files = ordered_json::array(), test_files = ordered_json::array();
  long test_rows = 0;
  for (const class_info &cl : st->classes) {
    cls.push_back({{"name", cl.name},
                   {"original", cl.original},
                   {"rows", cl.rows},
                   {"train", cl.rows - cl.test},
                   {"test", cl.test},
                   {"file", cl.file}});
    train_files.push_back(split ? "train/" + cl.file : cl.file);
    if (split) test_files.push_back("test/" + cl.file);
    test_rows += cl.test;
  }
  j["classes"] = cls;
  j["rows"] = {{"total", st->rows},
               {"train", st->rows - test_rows},
               {"test", test_rows},
               {"skipped", st->skipped}};
  if (split)
    j["test"] = {{"fraction", st->args.test},
                 {"seed", st->args.seed},
                 {"table", "test.tab"},
                 {"labels", "test.labels"}};
  else
    j["test"] = nullptr;
  j["tables"] = {{"train", train_files}, {"test", test_files}};
  j["encoding"] = {{"identity", encoding_identity(encoding_of(st))}};
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Writes every file into st->tmp.
bool write_project(import_state *st) {
  bool split = st->args.test > 0;
  std::error_code ec;
  if (split) {
    for (const char *sub : {"train", "test"}) {
      std::filesystem::create_directory(st->tmp + "/" + sub, ec);
      if (ec) {
        fprintf(stderr, "couldn't create directory %s/%s: %s\n", st->tmp.c_str(), sub,
                ec.message().c_str());
        return false;
      }
    }
  }
  if (!write_text_file(st, "schema", schema_text(st)) ||
      !write_text_file(st, "classes", classes_text(st)) ||
      !write_text_file(st, "import.json", json_text(st)))
    return false;
  bool ok = true;
  for (class_info &cl : st->classes) {
    cl.train_fp = open_out(st, split ? "train/" + cl.file : cl.file);
    if (split) cl.test_fp = open_out(st, "test/" + cl.file);
    ok = ok && cl.train_fp && (!split || cl.test_fp);
  }
  if (split) {
    st->all_fp = open_out(st, "test.tab");
    st->labels_fp = open_out(st, "test.labels");
    ok = ok && st->all_fp && st->labels_fp;
  }
  if (ok) {
    progress_phase("writing", -1, 0);
    st->pass = P_write;
    ok = scan_csv(st, st->sep, false);
    test_stop("writing");
  }
  for (class_info &cl : st->classes) {
    ok = close_out(st, cl.train_fp, split ? "train/" + cl.file : cl.file) && ok;
    ok = close_out(st, cl.test_fp, "test/" + cl.file) && ok;
  }
  ok = close_out(st, st->all_fp, "test.tab") && ok;
  ok = close_out(st, st->labels_fp, "test.labels") && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// The output directory.

std::string default_out(const char *data) {
  std::string base = data;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) return base.substr(0, dot);
  return base + ".d";
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The files an import wrote into DIR, as its import.json lists them, with
// `tree`, which the first command the summary suggests writes there.
bool written_names(const std::string &dir, std::vector<std::string> *names) {
  std::string text;
  FILE *fp = fopen((dir + "/import.json").c_str(), "rb");
  if (!fp) return false;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
  bool read_ok = !ferror(fp);
  fclose(fp);
  if (!read_ok) return false;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  *names = {"schema", "classes", "import.json", "tree"};
  auto add = [names](const nlohmann::json &v) {
    if (v.is_string()) names->push_back(v.get<std::string>());
  };
  auto tables = j.find("tables");
  if (tables != j.end() && tables->is_object())
    for (const char *side : {"train", "test"}) {
      auto list = tables->find(side);
      if (list != tables->end() && list->is_array())
        for (const nlohmann::json &v : *list) add(v);
    }
  auto test = j.find("test");
  if (test != j.end() && test->is_object())
    for (const char *key : {"table", "labels"}) {
      auto v = test->find(key);
      if (v != test->end()) add(*v);
    }
  return true;
}

bool is_written(const std::vector<std::string> &names, const std::string &rel, bool is_dir) {
  for (const std::string &n : names)
    if (is_dir ? n.compare(0, rel.size() + 1, rel + "/") == 0 : n == rel) return true;
  return false;
}

// Lists into *foreign what DIR/SUB (the directory itself when SUB is empty)
// holds that is not in `names`, descending into the directories that names
// files; false when a directory cannot be read.
bool find_foreign(const std::string &dir, const std::string &sub,
                  const std::vector<std::string> &names, std::vector<std::string> *foreign) {
  std::error_code ec;
  std::filesystem::directory_iterator it(sub.empty() ? dir : dir + "/" + sub, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = (sub.empty() ? "" : sub + "/") + it->path().filename().string();
    std::error_code dec;
    bool is_dir = it->is_directory(dec) && !it->is_symlink(dec);
    if (!is_written(names, rel, is_dir))
      foreign->push_back(dir + "/" + rel);
    else if (is_dir && !find_foreign(dir, rel, names, foreign))
      return false;
  }
  if (ec) {
    fprintf(stderr, "couldn't read directory %s: %s; not replaced\n",
            (sub.empty() ? dir : dir + "/" + sub).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// Refuses to replace a directory that holds anything the import did not
// write there, naming what: a file of the user's would be lost with it.
bool only_import_files(const import_state *st) {
  std::vector<std::string> names, foreign;
  if (!written_names(st->out, &names)) {
    fprintf(stderr, "couldn't read %s/import.json as sprig import writes it; not replaced\n",
            st->out.c_str());
    return false;
  }
  if (!find_foreign(st->out, "", names, &foreign)) return false;
  if (foreign.empty()) return true;
  std::sort(foreign.begin(), foreign.end());
  std::string list;
  for (size_t i = 0; i < foreign.size(); i++)
    list += (i == 0 ? "" : i + 1 == foreign.size() ? " and " : ", ") + foreign[i];
  fprintf(stderr, "%s holds %s, which sprig import did not write; not replaced\n",
          st->out.c_str(), list.c_str());
  return false;
}

// Refuses an existing output unless --force may replace it.
bool check_out(import_state *st) {
  struct stat sb;
  const char *out = st->out.c_str();
  if (lstat(out, &sb) != 0) return true;
  if (!st->args.force) {
    fprintf(stderr, "%s already exists; choose another directory with --out, or replace it "
                    "with --force\n", out);
    return false;
  }
  if (!S_ISDIR(sb.st_mode)) {
    fprintf(stderr, "%s exists and is not a directory; not replaced\n", out);
    return false;
  }
  if (access((st->out + "/import.json").c_str(), F_OK) != 0) {
    fprintf(stderr, "%s was not made by sprig import (it has no import.json); not replaced\n",
            out);
    return false;
  }
  std::error_code ec1, ec2;
  std::filesystem::path dir = std::filesystem::canonical(st->out, ec1);
  std::filesystem::path data = std::filesystem::canonical(st->args.data, ec2);
  if (!ec1 && !ec2) {
    std::string d = dir.string() + "/", f = data.string();
    if (f.compare(0, d.size(), d) == 0) {
      fprintf(stderr, "%s holds %s; not replaced\n", out, st->args.data);
      return false;
    }
  }
  return only_import_files(st);
}

bool make_tmp_dir(import_state *st, const char *kind, std::string *path) {
  std::string templ = st->out + kind + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "couldn't create a directory beside %s in %s: %s\n", st->out.c_str(),
            parent_of(st->out).c_str(), strerror(errno));
    return false;
  }
  *path = buf.data();
  return true;
}

// Blocks every signal that could stop the run (not those of a fault) while
// the directories are swapped, so that a stop waits for the swap to end.
void block_stops(sigset_t *old) {
  sigset_t all;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, sig);
  sigprocmask(SIG_BLOCK, &all, old);
}

void unblock_stops(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// The files and directories the import writes, relative to its directory.
std::vector<std::string> written_files(const import_state *st) {
  bool split = st->args.test > 0;
  std::vector<std::string> rel = {"schema", "classes", "import.json"};
  for (const class_info &cl : st->classes) {
    rel.push_back(split ? "train/" + cl.file : cl.file);
    if (split) rel.push_back("test/" + cl.file);
  }
  if (split) rel.insert(rel.end(), {"test.tab", "test.labels", "train", "test"});
  return rel;
}

// Makes st->tmp, with the permissions the umask gives a new directory, and
// registers its files `rel` for removal on a stopping signal.
bool start_tmp_dir(import_state *st, const std::vector<std::string> &rel) {
  sigset_t old;
  block_stops(&old);
  bool made = make_tmp_dir(st, ".tmp-", &st->tmp);
  if (made) {
    for (const std::string &r : rel) st->pending.push_back(st->tmp + "/" + r);
    st->pending.push_back(st->tmp);
    for (const std::string &p : st->pending) st->pending_paths.push_back(p.c_str());
    set_pending_dir(st->pending_paths.data(), st->pending_paths.size());
  }
  unblock_stops(&old);
  if (!made) return false;
  mode_t mask = umask(0);
  umask(mask);
  if (chmod(st->tmp.c_str(), 0777 & ~mask) != 0) {
    // Left as mkdtemp made it: open to this user only.
  }
  return true;
}

// Removes st->tmp after a failure, then forgets it.
void remove_tmp_dir(import_state *st) {
  std::error_code ec;
  std::filesystem::remove_all(st->tmp, ec);
  set_pending_dir(nullptr, 0);
}

// Renames `from` to `to`, which must not exist.
int rename_new(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return rename(from, to);
}

// Swaps st->tmp and the old st->out. Where the file system cannot exchange
// two names in one step the old directory is moved aside first: with the
// stopping signals blocked only a crash between the two renames can leave
// st->out missing. The old directory's name after the swap goes to *old.
bool swap_with_old(import_state *st, std::string *old) {
  const char *out = st->out.c_str(), *tmp = st->tmp.c_str();
  if (!test_hook("no-exchange")) {
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, out, RENAME_EXCHANGE) == 0) {
      *old = st->tmp;
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      fprintf(stderr, "couldn't put %s in place of %s: %s\n", tmp, out, strerror(errno));
      return false;
    }
  }
  if (!make_tmp_dir(st, ".old-", old)) return false;
  if (rename(out, old->c_str()) != 0) {
    fprintf(stderr, "couldn't move %s aside: %s\n", out, strerror(errno));
    rmdir(old->c_str());
    return false;
  }
  test_stop("aside");
  if (rename(tmp, out) != 0) {
    int e = errno;
    rename(old->c_str(), out);
    fprintf(stderr, "couldn't put %s in place of %s: %s\n", tmp, out, strerror(e));
    return false;
  }
  return true;
}

enum move_result { MOVE_failed, MOVE_done, MOVE_old_left };

// Puts st->tmp in the place of st->out, replacing an old one, which is then
// removed: st->out is the old or the new directory at every moment, and a
// stopping signal takes effect only once all is done.
move_result move_into_place(import_state *st) {
  sigset_t mask;
  block_stops(&mask);
  test_stop("swap");
  struct stat sb;
  std::string old;
  bool replacing = lstat(st->out.c_str(), &sb) == 0;
  bool moved;
  if (replacing) {
    moved = swap_with_old(st, &old);
  } else {
    moved = rename_new(st->tmp.c_str(), st->out.c_str()) == 0;
    if (!moved) fprintf(stderr, "couldn't make %s: %s\n", st->out.c_str(), strerror(errno));
  }
  if (!moved) {
    remove_tmp_dir(st);
    unblock_stops(&mask);
    return MOVE_failed;
  }
  // What st->tmp names now is the old directory, or nothing.
  set_pending_dir(nullptr, 0);
  test_stop("swapped");
  move_result r = MOVE_done;
  if (replacing) {
    std::error_code ec;
    if (test_hook("remove-fails"))
      ec = std::make_error_code(std::errc::permission_denied);
    else
      std::filesystem::remove_all(old, ec);
    if (ec) {
      fprintf(stderr, "couldn't remove the old %s, left in %s: %s\n", st->out.c_str(),
              old.c_str(), ec.message().c_str());
      r = MOVE_old_left;
    }
  }
  unblock_stops(&mask);
  return r;
}

// ---------------------------------------------------------------------------
// Reading the file and the arguments.

bool read_data(import_state *st) {
  const char *path = st->args.data;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "couldn't open %s for reading: %s\n", path, strerror(errno));
    return false;
  }
  struct stat sb;
  long long size = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? (long long)sb.st_size : 0;
  progress_phase("reading", fd, size);
  if (size > 0) st->buf.reserve((size_t)size);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "couldn't read %s: %s\n", path, strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    st->buf.append(chunk, (size_t)n);
  }
  close(fd);
  if (st->buf.compare(0, 3, "\xEF\xBB\xBF") == 0) st->buf.erase(0, 3);
  if (blank_line(st->buf.data(), st->buf.size())) {
    fprintf(stderr, "%s is empty: expected a header line of column names, then the rows\n",
            path);
    return false;
  }
  return true;
}

bool usage_error(const std::string &msg) {
  if (!msg.empty()) fprintf(stderr, "%s\n", msg.c_str());
  fprintf(stderr, "usage: %s\n", import_usage);
  return false;
}

bool parse_import_args(int argc, char **argv, import_args *a) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool takes_value = arg == "--class" || arg == "--out" || arg == "--test" ||
                       arg == "--seed" || arg == "--sep";
    if (takes_value && i + 1 >= argc) return usage_error(arg + " needs a value");
    const char *v = takes_value ? argv[++i] : nullptr;
    if (arg == "--class") {
      a->class_col = v;
    } else if (arg == "--out") {
      if (!*v) return usage_error("--out needs a directory name");
      a->out = v;
    } else if (arg == "--test") {
      char *end;
      errno = 0;
      double f = strtod(v, &end);
      if (!*v || *end || errno || !(f > 0 && f < 1))
        return usage_error(std::string("--test wants a fraction between 0 and 1, such as 0.3, "
                                       "not ") + v);
      a->test = f;
    } else if (arg == "--seed") {
      char *end;
      errno = 0;
      unsigned long long s = strtoull(v, &end, 10);
      if (!is_digit_ch((unsigned char)v[0]) || *end || errno)
        return usage_error(std::string("--seed wants a whole number, not ") + v);
      a->seed = s;
      a->seed_given = true;
    } else if (arg == "--sep") {
      std::string s = v;
      if (s == "tab" || s == "\\t") s = "\t";
      if (s == "comma") s = ",";
      if (s == "semicolon") s = ";";
      if (s.size() != 1 || s[0] == '"' || s[0] == ' ' || s[0] == '\n' || s[0] == '\r')
        return usage_error(std::string("--sep wants one character, such as ; or tab, not ") + v);
      a->sep = s[0];
    } else if (arg == "--force") {
      a->force = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else if (!a->data) {
      a->data = argv[i];
    } else {
      return usage_error("one DATA file only, not also " + arg);
    }
  }
  if (!a->data) return usage_error("");
  if (a->seed_given && a->test <= 0)
    return usage_error("--seed chooses the rows of --test: give --test FRACTION too");
  return true;
}

// ---------------------------------------------------------------------------
// The summary.

void print_summary(const import_state *st) {
  bool split = st->args.test > 0;
  const column_info &cc = st->cols[(size_t)st->class_col];
  printf("%s: %s, %s and the class column %s (separator %s)\n", st->args.data,
         counted(st->rows, "row").c_str(), counted(st->ncols - 1, "column").c_str(),
         cc.name.c_str(), sep_name(st->sep).c_str());
  size_t nw = 0;
  for (int c = 0; c < st->ncols; c++)
    if (c != st->class_col) nw = std::max(nw, st->cols[(size_t)c].name.size());
  for (int c = 0; c < st->ncols; c++) {
    if (c == st->class_col) continue;
    const column_info &col = st->cols[(size_t)c];
    std::string line = "  " + col.name + std::string(nw - col.name.size(), ' ') + "  " +
                       (col.is_num ? "number" : "string");
    if (col.is_num && col.scale) line += " " + scale_text(col.scale);
    if (col.rounded) line += " rounded";
    if (col.missing) line += ", " + std::to_string(col.missing) + " missing";
    if (col.name != col.original) line += ", from " + quoted_text(col.original);
    printf("%s\n", line.c_str());
  }
  std::string cls;
  for (const class_info &cl : st->classes)
    cls += (cls.empty() ? "" : ", ") + cl.name + " " + std::to_string(cl.rows);
  printf("%s: %s\n", counted((long)st->classes.size(), "class").c_str(), cls.c_str());
  std::string dir = shell_word(st->out);
  if (split) {
    long test = 0;
    for (const class_info &cl : st->classes) test += cl.test;
    printf("hold-out (--test %g --seed %llu): %s in %s/train/, %ld in %s/test/ and "
           "%s/test.tab\n",
           st->args.test, st->args.seed, counted(st->rows - test, "row").c_str(), dir.c_str(),
           test, dir.c_str(), dir.c_str());
  }
  printf("wrote %s/\nnext:\n", dir.c_str());
  const char *tabs = split ? "/train/*.tab" : "/*.tab";
  printf("  sprig learn 1 %s/schema %s/classes %s/tree %s%s\n", dir.c_str(), dir.c_str(),
         dir.c_str(), dir.c_str(), tabs);
  std::string target = split ? "test.tab" : st->classes[0].file;
  printf("  sprig class %s/schema %s/classes %s/tree %s/%s\n", dir.c_str(), dir.c_str(),
         dir.c_str(), dir.c_str(), target.c_str());
}

// The directory is what the import makes and the summary only tells of it:
// a summary that cannot be written (standard output closed, full, or a pipe
// no one reads) is a warning, and the directory stays.
void show_summary(const import_state *st) {
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  print_summary(st);
  bool ok = fflush(stdout) == 0 && !ferror(stdout);
  int e = errno;
  sigaction(SIGPIPE, &old, nullptr);
  if (ok) return;
  clearerr(stdout);
  fprintf(stderr, "warning: couldn't write the summary to standard output: %s (%s/ is complete)\n",
          strerror(e), st->out.c_str());
}

bool run_import(import_state *st) {
  // The cleanup handlers go in before the meter takes its timer signal.
  set_pending_dir(nullptr, 0);
  if (!read_data(st)) return false;
  st->sep = st->args.sep ? st->args.sep : detect_separator(st);
  st->pass = P_infer;
  if (!scan_csv(st, st->sep, false)) return false;
  const char *data = st->args.data;
  if (st->rows == 0 && st->skipped == 0) {
    fprintf(stderr, "%s has a header line but no rows\n", data);
    return false;
  }
  const std::string &cname = st->cols[(size_t)st->class_col].name;
  if (st->rows == 0) {
    fprintf(stderr, "%s: no row has a value in the class column %s\n", data, cname.c_str());
    return false;
  }
  if (st->classes.size() > (size_t)LEARN_WIDE_MAX_CLASSES) {
    fprintf(stderr,
            "%s: the class column %s has %zu classes; sprig learn takes at most %d (name "
            "another column with --class)\n",
            data, cname.c_str(), st->classes.size(), (int)LEARN_WIDE_MAX_CLASSES);
    return false;
  }
  choose_scales(st);
  st->pass = P_widths;
  if (!scan_csv(st, st->sep, false)) return false;
  choose_names(st);
  choose_widths(st);
  choose_test_rows(st);
  if (!check_out(st)) return false;
  if (!start_tmp_dir(st, written_files(st))) return false;
  if (!write_project(st)) {
    remove_tmp_dir(st);
    return false;
  }
  move_result moved = move_into_place(st);
  if (moved == MOVE_failed) return false;
  if (st->skipped)
    fprintf(stderr, "warning: %ld rows without a class were left out\n", st->skipped);
  for (const column_info &col : st->cols)
    if (col.cut && !col.is_num)
      fprintf(stderr, "warning: column %s: %ld texts longer than %d characters were cut\n",
              col.name.c_str(), col.cut, (int)TOK_MAX);
  show_summary(st);
  return moved == MOVE_done;
}

}  // namespace

std::string import_default_dir(const char *data) { return default_out(data); }

std::string import_shell_word(const std::string &s) { return shell_word(s); }

bool place_import_files(const char *data, const std::string &out, bool force,
                        const std::vector<std::pair<std::string, std::string>> &files) {
  import_state st;
  st.args.data = data;
  st.args.force = force;
  st.out = out;
  set_pending_dir(nullptr, 0);
  std::vector<std::string> rel;
  for (const auto &f : files) rel.push_back(f.first);
  if (!check_out(&st) || !start_tmp_dir(&st, rel)) return false;
  for (const auto &f : files)
    if (!write_text_file(&st, f.first, f.second)) {
      remove_tmp_dir(&st);
      return false;
    }
  return move_into_place(&st) == MOVE_done;
}

int cmd_import(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--like") == 0) return cmd_import_like(argc, argv);
  import_state st;
  if (!parse_import_args(argc, argv, &st.args)) return 1;
  st.out = st.args.out ? st.args.out : default_out(st.args.data);
  while (st.out.size() > 1 && st.out.back() == '/') st.out.pop_back();
  bool ok = run_import(&st);
  progress_end();
  fflush(stdout);
  return ok ? 0 : 1;
}
