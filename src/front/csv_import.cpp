// `sprig import`: reads a CSV file and writes a project directory of
// schema, class schema and one table file per class.
//
// The file is read into memory once and its records read twice, in parts
// side by side (csv_read): the first reading checks the rows and finds each
// column's type, scale and widths and the classes, the second writes the
// tables. Every part's results are its own and are taken in file order, so
// that the directory is the same on any number of threads.
#include "csv_import.h"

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
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "csv_read.h"
#include "db.h"
#include "dl.h"
#include "encoding.h"
#include "evaluate.h"
#include "gen_io.h"
#include "hash.h"
#include "learn.h"
#include "outputs.h"
#include "predict.h"
#include "progress.h"
#include "strcmpl.h"
#include "threads.h"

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
  value_form numbers;        // --decimal, --thousands
  bool no_header = false;
  std::vector<std::string> keep, drop;
};

// The least fit number_counts indexes: short numbers fit from -34 to 23.
enum { FIT_LOW = -40 };

// What the values of a number column (or of a date column, as days) tell
// of its scale and widths.
struct number_counts {
  long long max_frac = 0;  // most fraction digits of any value
  // How many values have each largest scale that keeps them in the window.
  std::vector<std::pair<long long, long>> fits;
  // For the fits from FIT_LOW on: 1 + where each is in `fits` (0: not yet).
  unsigned char fit_at[64] = {};
  long values = 0;
  bool any = false;        // hi and lo hold the largest and the smallest value
  decimal hi, lo;
  // hi and lo as order keys of short numbers, where they are short.
  bool hi_short = false, lo_short = false;
  __int128 khi = 0, klo = 0;
};

// An identifier's signs, while they hold: a text column's values are
// distinct, a number column's are whole numbers written without a point,
// distinct and with no gap from the least to the greatest. A part keeps its
// first values in sets, which find a repeated value early; a column whose
// signs hold in every part is read once more to make sure.
struct identifier_counts {
  bool texts = true, wholes = true;
  std::unordered_set<uint64_t> first_texts;
  std::unordered_set<long long> first_wholes;
  long long wholes_seen = 0, least = LLONG_MAX, greatest = LLONG_MIN;
};

enum column_kind { K_number, K_date, K_string };

struct column_info {
  std::string original, name;
  bool is_num = true;   // every value a number or missing
  bool is_date = true;  // every value a date or missing
  column_kind kind = K_number;
  bool kept = true;
  number_counts num, date;
  int scale = 0;
  bool rounded = false;          // the scale drops digits of some value
  long outside = 0;              // values stored just outside the window
  int text_width = 1;            // widest value written as a text
  bool words = true;             // every value a word, written as it is
  int num_width = 1;             // widest value written as a number
  int width = 1;
  long missing = 0;
  long cut = 0;                  // texts cut to the token limit
  unsigned other_forms = 0;      // the other_form bits under which every value is a number
  std::string not_number;        // the first value that is no number
  bool identifier = false;       // left out as an identifier
  long long id_least = 0, id_greatest = 0;
};

struct class_info {
  std::string original, name;
  long rows = 0, test = 0;
  std::vector<unsigned char> to_test;  // per row of the class, in file order
  long seen = 0;                       // rows written so far
  std::string file;                    // N-NAME.tab
  FILE *train_fp = nullptr, *test_fp = nullptr;
};

// The index of `key` in a small list of texts, -1 when it is not there.
int small_index(const std::vector<std::string> &texts, std::string_view key) {
  for (size_t i = 0; i < texts.size(); i++)
    if (texts[i].size() == key.size() && (key.empty() || texts[i][0] == key[0]) &&
        memcmp(texts[i].data(), key.data(), key.size()) == 0)
      return (int)i;
  return -1;
}

// A few texts, each also as the word of its first eight bytes and its
// length, so that a text of at most eight bytes is found among them with
// one comparison each and no branch between them (which the rows' classes,
// in no order, would mispredict).
struct few_texts {
  std::vector<std::string> texts;
  std::vector<uint64_t> heads;
  std::vector<size_t> lens;
};

// The first eight bytes of `v`, zero beyond its length, in *w: false when
// it is longer, or the eight bytes are not all in [begin, end).
inline bool head_word(std::string_view v, const char *begin, const char *end, uint64_t *w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // As addresses: v may lie outside the text.
  const uintptr_t at = (uintptr_t)v.data();
  if (v.size() > 8 || at < (uintptr_t)begin || at > (uintptr_t)end || (uintptr_t)end - at < 8)
    return false;
  uint64_t x;
  memcpy(&x, v.data(), 8);
  *w = v.empty() ? 0 : x & (~0ULL >> (64 - 8 * v.size()));
  return true;
#else
  (void)v, (void)begin, (void)end, (void)w;
  return false;
#endif
}

void few_add(few_texts &f, std::string_view v) {
  f.texts.emplace_back(v);
  const std::string &t = f.texts.back();
  uint64_t w = 0;
  memcpy(&w, t.data(), std::min<size_t>(t.size(), 8));
  f.heads.push_back(w);
  f.lens.push_back(t.size());
}

// The index of `key` (a view into [begin, end) or elsewhere) in f, -1 when
// it is not there.
inline int few_index(const few_texts &f, std::string_view key, const char *begin, const char *end) {
  uint64_t w;
  if (!head_word(key, begin, end, &w)) return small_index(f.texts, key);
  int found = -1;
  for (size_t i = 0; i < f.heads.size(); i++)
    found = (int(f.heads[i] == w) & int(f.lens[i] == key.size())) ? (int)i : found;
  return found;
}

// A class value as a key found by its text.
struct text_hash_of {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using text_index = std::unordered_map<std::string, int, text_hash_of, std::equal_to<>>;

struct import_state {
  import_args args;
  std::string buf;        // the file, when it is read as a stream
  std::string_view text;  // the file without a byte-order mark
  char sep = ',';
  int ncols = 0;
  int class_col = -1;
  std::vector<column_info> cols;  // every column of the file, class column included
  std::vector<class_info> classes;
  text_index class_index;
  few_texts class_values;  // the classes' values in class order
  long rows = 0, skipped = 0;
  size_t header_at = 0;         // where the header line's record begins (none: SIZE_MAX)
  std::vector<bool> keep;       // per column: --keep named it
  std::vector<csv_part> parts;  // the file's parts, as the rows were read
  // output
  std::string out, tmp;
  FILE *all_fp = nullptr, *labels_fp = nullptr;
  std::string write_error;  // first file that failed to be written
  // What a stopping signal removes while st->tmp is being written: its
  // files, its directories, then st->tmp (see set_pending_dir).
  std::vector<std::string> pending;
  std::vector<const char *> pending_paths;
};

// ---------------------------------------------------------------------------
// Small text helpers.

bool is_word_ch(unsigned char c) { return is_alpha_ch(c) || is_digit_ch(c) || c == '_'; }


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
// The header.

// The column `want` names, by its header name or the identifier made from
// it; -1 after a message listing the columns.
int named_column(const import_state *st, const std::vector<std::string> &origs, const char *want) {
  for (int i = 0; i < st->ncols; i++)
    if (origs[(size_t)i] == want) return i;
  for (int i = 0; i < st->ncols; i++)
    if (st->cols[(size_t)i].name == want) return i;
  std::string list;
  for (int i = 0; i < st->ncols; i++) list += (i ? ", " : "") + quoted_text(origs[(size_t)i]);
  fprintf(stderr, "%s has no column %s; its columns are: %s\n", st->args.data,
          quoted_text(want).c_str(), list.c_str());
  return -1;
}

// Takes the header line's names: false after a message.
bool take_header(import_state *st, const std::vector<std::string> &origs) {
  const char *data = st->args.data;
  st->ncols = (int)origs.size();
  if (st->ncols < 2) {
    fprintf(stderr, "%s has one column only: a table needs at least one besides the class\n",
            data);
    return false;
  }
  std::vector<std::string> names = unique_identifiers(origs, "_", "column_");
  st->cols.assign((size_t)st->ncols, column_info());
  for (int i = 0; i < st->ncols; i++) {
    st->cols[(size_t)i].original = origs[(size_t)i];
    st->cols[(size_t)i].name = names[(size_t)i];
  }
  st->class_col = st->ncols - 1;
  if (const char *want = st->args.class_col)
    if ((st->class_col = named_column(st, origs, want)) < 0) return false;
  st->keep.assign((size_t)st->ncols, false);
  for (const std::string &w : st->args.keep) {
    int c = named_column(st, origs, w.c_str());
    if (c < 0) return false;
    st->keep[(size_t)c] = true;
  }
  for (const std::string &w : st->args.drop) {
    int c = named_column(st, origs, w.c_str());
    if (c < 0) return false;
    if (c == st->class_col) {
      fprintf(stderr, "%s: --drop %s names the class column; name another with --class\n", data,
              w.c_str());
      return false;
    }
    st->cols[(size_t)c].kept = false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading the rows: each part of the file on a thread of its own, into
// counts of its own, added up in file order afterwards.

// What one part's rows tell of a column.
struct part_column {
  long missing = 0, cut = 0;
  bool is_num = true, is_date = true;
  number_counts num, date;
  long long text_width = 1;
  bool words = true;
  unsigned other_forms = ~0u;
  std::string not_number;
  identifier_counts id;
};

struct part_class {
  std::string value;
  long rows = 0;
};

// What one part's rows tell.
struct part_counts {
  long rows = 0, skipped = 0;
  std::vector<part_column> cols;
  std::vector<part_class> classes;  // in the order they first appear
  few_texts names;                  // their values
  text_index class_of;
  long long error_line = 0;  // why the reading stopped here
  std::string error;
  decimal scratch;
  std::string text, number;
};

// A column of the tables: any but the class column and those left out.
bool written(const import_state *st, int c) { return c != st->class_col && st->cols[(size_t)c].kept; }

int written_columns(const import_state *st) {
  int n = 0;
  for (int c = 0; c < st->ncols; c++) n += written(st, c);
  return n;
}

// -1, 0 or 1 as a is below, equal to or above b.
int compare_decimals(const decimal &a, const decimal &b) {
  if (a.digits.empty() || b.digits.empty() || a.neg != b.neg) {
    int sa = a.digits.empty() ? 0 : a.neg ? -1 : 1, sb = b.digits.empty() ? 0 : b.neg ? -1 : 1;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
  }
  long long ma = (long long)a.digits.size() + a.exp, mb = (long long)b.digits.size() + b.exp;
  int mag = ma < mb ? -1 : ma > mb ? 1 : a.digits.compare(b.digits) < 0 ? -1 : a.digits.compare(b.digits) > 0 ? 1 : 0;
  return a.neg ? -mag : mag;
}

// The first record that is not one empty value is the header; after it, a
// record of empty values holds nothing.
bool all_empty(const csv_record &r) {
  for (int i = 0; i < r.nf; i++)
    if (!r.fields[i].empty()) return false;
  return true;
}

const value_form DATES = column_form(value_form(), true);

// A key of a short number that orders as compare_decimals orders the
// numbers: the place of its first digit, then its digits, signed.
inline __int128 order_key(const short_decimal &q) {
  const __int128 e19 = (__int128)short_pow10[19];
  __int128 k = q.nd == 0 ? 0
                         : (__int128)(q.nd + q.exp + 20) * e19 +
                               (__int128)(q.m * short_pow10[19 - q.nd]);
  return q.neg ? -k : k;
}

inline void count_fit(number_counts &nc, long long frac, long long fit) {
  nc.max_frac = std::max(nc.max_frac, frac);
  nc.values++;
  // Most fits are found by the index.
  const bool indexed = fit >= FIT_LOW && fit < FIT_LOW + 64;
  unsigned char &at = nc.fit_at[indexed ? fit - FIT_LOW : 0];
  if (indexed && at) {
    nc.fits[at - 1].second++;
    return;
  }
  auto it = std::find_if(nc.fits.begin(), nc.fits.end(),
                         [fit](const std::pair<long long, long> &f) { return f.first == fit; });
  size_t i = (size_t)(it - nc.fits.begin());
  if (it == nc.fits.end())
    nc.fits.push_back({fit, 1});
  else
    it->second++;
  if (indexed && i < 255) at = (unsigned char)(i + 1);
}

void count_number(number_counts &nc, const decimal &d) {
  count_fit(nc, d.exp < 0 ? -d.exp : 0, largest_fitting_scale(d));
  if (!nc.any) {
    nc.hi = nc.lo = d;
    nc.any = true;
  } else if (compare_decimals(d, nc.hi) > 0) {
    nc.hi = d;
    nc.hi_short = false;
  } else if (compare_decimals(d, nc.lo) < 0) {
    nc.lo = d;
    nc.lo_short = false;
  }
}

// count_number of a short number; `d` is room for it as a decimal.
void count_number(number_counts &nc, const short_decimal &q, decimal &d) {
  count_fit(nc, q.exp < 0 ? -q.exp : 0, largest_fitting_scale(q));
  const __int128 key = order_key(q);
  if (!nc.any) {
    to_decimal(q, &nc.hi);
    nc.lo = nc.hi;
    nc.khi = nc.klo = key;
    nc.hi_short = nc.lo_short = nc.any = true;
    return;
  }
  bool as_decimal = !nc.hi_short || !nc.lo_short;
  if (as_decimal) to_decimal(q, &d);
  if (nc.hi_short ? key > nc.khi : compare_decimals(d, nc.hi) > 0) {
    to_decimal(q, &nc.hi);
    nc.khi = key;
    nc.hi_short = true;
  } else if (nc.lo_short ? key < nc.klo : compare_decimals(d, nc.lo) < 0) {
    to_decimal(q, &nc.lo);
    nc.klo = key;
    nc.lo_short = true;
  }
}

void add_numbers(number_counts &to, const number_counts &from) {
  to.max_frac = std::max(to.max_frac, from.max_frac);
  for (const auto &f : from.fits) {
    auto it = std::find_if(to.fits.begin(), to.fits.end(),
                           [&f](const std::pair<long long, long> &g) { return g.first == f.first; });
    if (it == to.fits.end())
      to.fits.push_back(f);
    else
      it->second += f.second;
  }
  to.values += from.values;
  if (!from.any) return;
  if (!to.any) {
    to.hi = from.hi;
    to.lo = from.lo;
    to.hi_short = from.hi_short;
    to.lo_short = from.lo_short;
    to.khi = from.khi;
    to.klo = from.klo;
    to.any = true;
    return;
  }
  if (compare_decimals(from.hi, to.hi) > 0) {
    to.hi = from.hi;
    to.hi_short = from.hi_short;
    to.khi = from.khi;
  }
  if (compare_decimals(from.lo, to.lo) < 0) {
    to.lo = from.lo;
    to.lo_short = from.lo_short;
    to.klo = from.klo;
  }
}

// The values of a part kept in a set to find a repeated one early; an
// identifier's are checked whole afterwards.
enum { ID_SET_VALUES = 1024 };

uint64_t text_key(std::string_view v) { return std::hash<std::string_view>()(v); }

// A whole number written as one (without a decimal mark or an exponent),
// whose `digits` digits and exponent `exp` are read.
bool written_whole(std::string_view v, long long digits, long long exp, char decimal_mark) {
  for (char c : v)
    if (c == '.' || c == 'e' || c == 'E' || c == decimal_mark) return false;
  return exp >= 0 && digits + exp <= 18;
}

long long whole_value(const decimal &d) {
  long long v = 0;
  for (char c : d.digits) v = v * 10 + (c - '0');
  for (long long i = 0; i < d.exp; i++) v *= 10;
  return d.neg ? -v : v;
}

long long whole_value(const short_decimal &q) {
  long long v = (long long)q.m;
  for (long long i = 0; i < q.exp; i++) v *= 10;
  return q.neg ? -v : v;
}

// `whole`: the value is a whole number written as one, w.
void count_identifier(identifier_counts &id, std::string_view v, bool whole, long long w) {
  if (id.texts && id.first_texts.size() < ID_SET_VALUES &&
      !id.first_texts.insert(text_key(v)).second) {
    id.texts = false;
    std::unordered_set<uint64_t>().swap(id.first_texts);
  }
  if (!id.wholes) return;
  if (!whole) {
    id.wholes = false;
    std::unordered_set<long long>().swap(id.first_wholes);
    return;
  }
  id.least = std::min(id.least, w);
  id.greatest = std::max(id.greatest, w);
  id.wholes_seen++;
  // More values than the numbers from the least to the greatest: one repeats.
  if ((unsigned long long)(id.greatest - id.least) + 1 < (unsigned long long)id.wholes_seen ||
      (id.first_wholes.size() < ID_SET_VALUES && !id.first_wholes.insert(w).second)) {
    id.wholes = false;
    std::unordered_set<long long>().swap(id.first_wholes);
  }
}

// A record of the rows, after the header: false when it is refused.
bool count_row(const import_state *st, part_counts &pc, const csv_record &r) {
  if (all_empty(r)) return true;
  if (r.nf != st->ncols) {
    pc.error_line = r.line;
    pc.error = "expected " + std::to_string(st->ncols) + " values, found " + std::to_string(r.nf);
    return false;
  }
  if (r.nul) {
    pc.error_line = r.line;
    pc.error = "a NUL byte in a value";
    return false;
  }
  std::string_view cv = r.fields[st->class_col];
  if (is_missing_field(cv)) {
    pc.skipped++;
    return true;
  }
  // A few classes are looked at one by one, more through the index.
  const char *text_end = st->text.data() + st->text.size();
  int c = pc.names.texts.size() <= 16 ? few_index(pc.names, cv, st->text.data(), text_end) : -1;
  if (c < 0 && pc.names.texts.size() > 16) {
    auto it = pc.class_of.find(cv);
    if (it != pc.class_of.end()) c = it->second;
  }
  if (c < 0) {
    c = (int)pc.classes.size();
    pc.class_of.emplace(std::string(cv), c);
    pc.classes.push_back({std::string(cv), 0});
    few_add(pc.names, cv);
  }
  pc.classes[(size_t)c].rows++;
  pc.rows++;
  decimal &d = pc.scratch;
  const char mark = st->args.numbers.decimal;
  // Numbers in the short form are read as such where the marks are the
  // plain ones.
  const bool plain = mark == '.' && !st->args.numbers.thousands;
  short_decimal q;
  for (int i = 0; i < st->ncols; i++) {
    if (i == st->class_col) continue;
    part_column &col = pc.cols[(size_t)i];
    std::string_view v = r.fields[i];
    if (is_missing_field(v)) {
      col.missing++;
      col.id.texts = col.id.wholes = false;
      continue;
    }
    if (col.is_num && plain && parse_short_decimal(v, &q)) {
      count_number(col.num, q, d);
      col.is_date = false;
      bool whole = col.id.wholes && written_whole(v, q.nd, q.exp, mark);
      if (col.id.texts || col.id.wholes) count_identifier(col.id, v, whole, whole ? whole_value(q) : 0);
      // No word, no byte to escape: quoted, two columns more.
      if ((long long)v.size() + 2 > col.text_width) col.text_width = (long long)v.size() + 2;
      col.words = false;
      continue;
    }
    if (col.is_num) {
      if (parse_number(v, st->args.numbers, &d, &pc.number)) {
        count_number(col.num, d);
        col.is_date = false;
      } else {
        col.is_num = false;
        col.not_number.assign(v);
      }
    }
    if (!col.is_num && col.is_date) {
      if (parse_number(v, DATES, &d, &pc.number))
        count_number(col.date, d);
      else
        col.is_date = false;
    }
    bool whole = col.is_num && col.id.wholes &&
                 written_whole(v, (long long)d.digits.size(), d.exp, mark);
    if (col.id.texts || col.id.wholes) count_identifier(col.id, v, whole, whole ? whole_value(d) : 0);
    if (v.size() > (size_t)TOK_MAX) {
      pc.text.assign(v);
      cut_to_token(&pc.text);
      col.cut++;
      v = pc.text;
    }
    // The columns the text takes in a table file: a word as it is, else
    // quoted with escapes (as write_str_field writes it).
    long long w;
    if (is_var_name(v)) {
      w = (long long)v.size();
    } else {
      w = quoted_width(v);
      col.words = false;
    }
    if (w > col.text_width) col.text_width = w;
  }
  return true;
}

// Reads the header line: false after a message.
bool read_header(import_state *st) {
  csv_text t{st->text.data(), st->text.size(), st->sep};
  std::vector<std::string> origs;
  long long line = 0;
  bool empty = false, got = false, nul = false;
  csv_fault fault;
  int r = csv_read(t, [&](const csv_record &rec) {
    bool e = all_empty(rec);
    if (e && rec.nf <= 1) return true;
    got = true;
    empty = e;
    nul = rec.nul;
    line = rec.line;
    st->header_at = rec.at;
    for (int i = 0; i < rec.nf; i++) origs.emplace_back(rec.fields[i]);
    return false;
  }, &fault);
  const char *data = st->args.data;
  if (r < 0) {
    fprintf(stderr, "%s:%lld: %s\n", data, fault.line, fault.what.c_str());
    return false;
  }
  if (!got) {
    fprintf(stderr, "%s has a header line but no rows\n", data);
    return false;
  }
  if (empty && !st->args.no_header) {
    fprintf(stderr, "%s:%lld: the header line holds separators only: it names no column\n", data,
            line);
    return false;
  }
  if (nul && !st->args.no_header) {
    fprintf(stderr, "%s:%lld: a NUL byte in a column name\n", data, line);
    return false;
  }
  if (st->args.no_header) {
    // The first line is a row; the columns are named c1, c2, ...
    st->header_at = SIZE_MAX;
    for (size_t i = 0; i < origs.size(); i++) origs[i] = "c" + std::to_string(i + 1);
  } else {
    decimal d;
    std::string scratch;
    bool numbers = true;
    for (const std::string &o : origs)
      numbers = numbers && parse_number(o, st->args.numbers, &d, &scratch);
    if (numbers) {
      fprintf(stderr,
              "%s:%lld: the header line holds numbers only, as a row does; give --no-header "
              "when the file has no line of column names\n",
              data, line);
      return false;
    }
  }
  return take_header(st, origs);
}

// The separator whose header has the most fields: comma, tab, then ';' on a tie.
char detect_separator(const import_state *st) {
  char best = ',';
  int best_n = 0;
  for (char c : {',', '\t', ';'}) {
    csv_text t{st->text.data(), st->text.size(), c};
    int n = 0;
    csv_fault ignored;
    csv_read(t, [&](const csv_record &rec) {
      if (all_empty(rec) && rec.nf <= 1) return true;
      n = rec.nf;
      return false;
    }, &ignored);
    if (n > best_n) {
      best_n = n;
      best = c;
    }
  }
  return best;
}

// Reads every row of the settled parts again, part by part on the threads:
// on_row(part, record) for each row that has a class.
void reread_rows(const import_state *st,
                 const std::function<void(int part, const csv_record &)> &on_row) {
  csv_text t{st->text.data(), st->text.size(), st->sep};
  run_tasks((int)st->parts.size(), [&](int k) {
    csv_read_part(t, st->parts[(size_t)k], [&](const csv_record &r) {
      if (r.at == st->header_at || all_empty(r) || is_missing(r.fields[st->class_col])) return;
      on_row(k, r);
    });
  });
}

// Fewer rows tell nothing of an identifier.
enum { ID_MIN_ROWS = 20 };

// Marks the identifier columns: a text column whose every row holds a value
// of its own, a number column of the whole numbers from some n to n + rows
// - 1, each once. The columns whose signs held in every part are read once
// more, whole.
void find_identifiers(import_state *st, const std::vector<identifier_counts> &ids) {
  if (st->rows < ID_MIN_ROWS) return;
  std::vector<int> texts, wholes;
  for (int i = 0; i < st->ncols; i++) {
    const column_info &col = st->cols[(size_t)i];
    const identifier_counts &id = ids[(size_t)i];
    if (i == st->class_col || col.missing) continue;
    if (col.kind == K_string && id.texts) texts.push_back(i);
    if (col.kind == K_number && id.wholes && id.wholes_seen == st->rows &&
        (unsigned long long)(id.greatest - id.least) + 1 == (unsigned long long)st->rows)
      wholes.push_back(i);
  }
  if (texts.empty() && wholes.empty()) return;
  const size_t nparts = st->parts.size();
  std::vector<std::vector<std::vector<uint64_t>>> keys(nparts, std::vector<std::vector<uint64_t>>(texts.size()));
  std::vector<std::vector<std::vector<long long>>> nums(nparts, std::vector<std::vector<long long>>(wholes.size()));
  std::vector<decimal> scratch(nparts);
  std::vector<std::string> number(nparts);
  reread_rows(st, [&](int k, const csv_record &r) {
    for (size_t j = 0; j < texts.size(); j++) keys[(size_t)k][j].push_back(text_key(r.fields[texts[j]]));
    for (size_t j = 0; j < wholes.size(); j++) {
      parse_number(r.fields[wholes[j]], st->args.numbers, &scratch[(size_t)k], &number[(size_t)k]);
      nums[(size_t)k][j].push_back(whole_value(scratch[(size_t)k]));
    }
  });
  for (size_t j = 0; j < texts.size(); j++) {
    std::vector<uint64_t> all;
    for (size_t k = 0; k < nparts; k++) {
      all.insert(all.end(), keys[k][j].begin(), keys[k][j].end());
      std::vector<uint64_t>().swap(keys[k][j]);
    }
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) == all.end()) st->cols[(size_t)texts[j]].identifier = true;
  }
  for (size_t j = 0; j < wholes.size(); j++) {
    const identifier_counts &id = ids[(size_t)wholes[j]];
    std::vector<bool> seen((size_t)st->rows, false);
    bool distinct = true;
    for (size_t k = 0; k < nparts && distinct; k++)
      for (long long v : nums[k][j]) {
        size_t at = (size_t)(v - id.least);
        if (seen[at]) {
          distinct = false;
          break;
        }
        seen[at] = true;
      }
    column_info &col = st->cols[(size_t)wholes[j]];
    col.identifier = distinct;
    col.id_least = id.least;
    col.id_greatest = id.greatest;
  }
}

// The other ways of writing numbers a warning suggests for a column that is
// no number column as it is read, in the order they are suggested.
struct other_form {
  value_form form;
  const char *options;
};
const other_form other_forms[] = {
    {{',', 0, false}, "--decimal ,"},
    {{'.', ',', false}, "--thousands ,"},
    {{',', '.', false}, "--decimal , --thousands ."},
    {{',', ' ', false}, "--decimal , --thousands ' '"},
};
const int nos_other_forms = (int)(sizeof other_forms / sizeof other_forms[0]);

bool same_form(const value_form &a, const value_form &b) {
  return a.decimal == b.decimal && a.thousands == b.thousands && a.date == b.date;
}

// For the text columns whose first value that is no number would be one
// written another way, the ways under which every value would be: the
// columns are read once more.
void find_other_forms(import_state *st) {
  std::vector<int> cols;
  std::vector<unsigned> first_bits;
  decimal d;
  std::string scratch;
  for (int i = 0; i < st->ncols; i++) {
    column_info &col = st->cols[(size_t)i];
    if (!written(st, i) || col.kind != K_string) continue;
    unsigned bits = 0;
    for (int f = 0; f < nos_other_forms; f++)
      if (!same_form(other_forms[f].form, st->args.numbers) &&
          parse_number(col.not_number, other_forms[f].form, &d, &scratch))
        bits |= 1u << f;
    if (bits) {
      cols.push_back(i);
      first_bits.push_back(bits);
    }
  }
  if (cols.empty()) return;
  const size_t nparts = st->parts.size();
  std::vector<std::vector<unsigned>> bits(nparts, first_bits);
  std::vector<decimal> ds(nparts);
  std::vector<std::string> texts(nparts);
  reread_rows(st, [&](int k, const csv_record &r) {
    for (size_t j = 0; j < cols.size(); j++) {
      unsigned &b = bits[(size_t)k][j];
      std::string_view v = r.fields[cols[j]];
      if (!b || is_missing(v)) continue;
      for (int f = 0; f < nos_other_forms; f++)
        if ((b >> f & 1) && !parse_number(v, other_forms[f].form, &ds[(size_t)k], &texts[(size_t)k]))
          b &= ~(1u << f);
    }
  });
  for (size_t j = 0; j < cols.size(); j++) {
    unsigned b = first_bits[j];
    for (size_t k = 0; k < nparts; k++) b &= bits[k][j];
    st->cols[(size_t)cols[j]].other_forms = b;
  }
}

// Reads every row in parts and adds up what they tell: false after a message.
bool count_rows(import_state *st) {
  csv_text t{st->text.data(), st->text.size(), st->sep};
  std::vector<part_counts> pcs;
  csv_fault fault;
  int r = csv_read_parts(
      t, [&](int n) { pcs.resize((size_t)n); },
      [&](int k) {
        part_counts &pc = pcs[(size_t)k];
        pc = part_counts();
        pc.cols.assign((size_t)st->ncols, part_column());
      },
      [&](int k, const csv_record &rec) {
        return rec.at == st->header_at || count_row(st, pcs[(size_t)k], rec);
      },
      &st->parts, &fault);
  const char *data = st->args.data;
  if (r < 0) {
    fprintf(stderr, "%s:%lld: %s\n", data, fault.line, fault.what.c_str());
    return false;
  }
  size_t used = st->parts.size();
  std::vector<identifier_counts> ids((size_t)st->ncols);
  if (r == 0) {
    const part_counts &pc = pcs[used - 1];
    fprintf(stderr, "%s:%lld: %s\n", data, pc.error_line, pc.error.c_str());
    return false;
  }
  for (size_t k = 0; k < used; k++) {
    const part_counts &pc = pcs[k];
    st->rows += pc.rows;
    st->skipped += pc.skipped;
    for (const part_class &pcl : pc.classes) {
      auto it = st->class_index.find(pcl.value);
      int c;
      if (it != st->class_index.end()) {
        c = it->second;
      } else {
        c = (int)st->classes.size();
        st->class_index.emplace(pcl.value, c);
        few_add(st->class_values, pcl.value);
        st->classes.emplace_back();
        st->classes.back().original = pcl.value;
      }
      st->classes[(size_t)c].rows += pcl.rows;
    }
    for (int i = 0; i < st->ncols; i++) {
      if (i == st->class_col) continue;
      const part_column &p = pc.cols[(size_t)i];
      column_info &col = st->cols[(size_t)i];
      col.missing += p.missing;
      col.cut += p.cut;
      col.text_width = (int)std::min<long long>(std::max<long long>(col.text_width, p.text_width), INT_MAX);
      col.words = col.words && p.words;
      if (col.is_num && !p.is_num) col.not_number = p.not_number;
      col.is_num = col.is_num && p.is_num;
      col.is_date = col.is_date && p.is_date;
      if (col.is_num) add_numbers(col.num, p.num);
      if (col.is_date) add_numbers(col.date, p.date);
      ids[(size_t)i].texts = ids[(size_t)i].texts && p.id.texts;
      ids[(size_t)i].wholes = ids[(size_t)i].wholes && p.id.wholes;
      ids[(size_t)i].wholes_seen += p.id.wholes_seen;
      ids[(size_t)i].least = std::min(ids[(size_t)i].least, p.id.least);
      ids[(size_t)i].greatest = std::max(ids[(size_t)i].greatest, p.id.greatest);
    }
  }
  for (int i = 0; i < st->ncols; i++) {
    column_info &col = st->cols[(size_t)i];
    col.kind = col.is_num ? K_number : col.is_date ? K_date : K_string;
  }
  find_identifiers(st, ids);
  // Identifiers are left out while another column stays.
  bool other = false;
  for (int i = 0; i < st->ncols; i++)
    other = other || (written(st, i) && !st->cols[(size_t)i].identifier);
  for (int i = 0; i < st->ncols; i++)
    if (st->cols[(size_t)i].identifier && !st->keep[(size_t)i] && other) st->cols[(size_t)i].kept = false;
  if (written_columns(st) == 0) {
    fprintf(stderr, "%s: every column besides the class column is left out; keep one with --keep\n",
            data);
    return false;
  }
  find_other_forms(st);
  return true;
}

// ---------------------------------------------------------------------------
// Writing the tables: each part's rows formatted on a thread of its own into
// memory, written out part after part in file order.

// A part's bytes of one file, kept in memory until the parts before it are
// out. Its room goes back to a pool when they are written, and the next part
// takes it from there, so that the parts do not each grow fresh memory.
struct part_buf {
  char *data = nullptr;
  size_t len = 0, cap = 0;
};

struct buf_pool {
  std::mutex mu;
  std::vector<part_buf> free;
  ~buf_pool() {
    for (part_buf &b : free) ::free(b.data);
  }
};

part_buf take_buf(buf_pool &pool) {
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.free.empty()) return part_buf();
  part_buf b = pool.free.back();
  pool.free.pop_back();
  return b;
}

// Writes what b holds to `to` (when there is one) and gives its room back.
void flush_buf(part_buf &b, FILE *to, buf_pool &pool) {
  if (to && b.len) fwrite(b.data, 1, b.len, to);
  b.len = 0;
  if (b.data) {
    std::lock_guard<std::mutex> lock(pool.mu);
    pool.free.push_back(b);
  }
  b = part_buf();
}

__attribute__((noinline)) void grow_buf(part_buf &b, size_t n) {
  size_t cap = std::max(b.cap * 2, b.len + n + (64 << 10));
  char *p = static_cast<char *>(realloc(b.data, cap));
  if (!p) out_of_memory();
  b.data = p;
  b.cap = cap;
}

// Room for n more bytes at the end of b.
__attribute__((always_inline)) inline char *buf_room(part_buf &b, size_t n) {
  if (__builtin_expect(b.cap - b.len < n, 0)) grow_buf(b, n);
  return b.data + b.len;
}

void put_bytes(part_buf &b, const char *p, size_t n) {
  memcpy(buf_room(b, n), p, n);
  b.len += n;
}

// Copies n bytes, in words where they are few.
inline void copy_bytes(char *to, const char *from, size_t n) {
  if (n >= 8 && n <= 16) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  } else {
    memcpy(to, from, n);
  }
}

// n blanks at q, in whole words: up to 7 bytes past them are written too.
inline void store_blanks(char *q, size_t n) {
  const uint64_t blanks = 0x2020202020202020ULL;
  for (size_t i = 0; i < n; i += 8) memcpy(q + i, &blanks, 8);
}

// `len` bytes right-aligned in `width` columns, then the two blanks after a
// field, as the table files have them.
__attribute__((always_inline)) inline void put_field(part_buf &b, int width, const char *p, size_t len) {
  size_t pad = width > 0 && (size_t)width > len ? (size_t)width - len : 0;
  char *q = buf_room(b, pad + len + 2 + 8);
  store_blanks(q, pad);
  copy_bytes(q + pad, p, len);
  q[pad + len] = ' ';
  q[pad + len + 1] = ' ';
  b.len += pad + len + 2;
}

void put_number(part_buf &b, int width, int v) {
  char digits[16];
  char *end = digits + sizeof digits, *p = end;
  unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  put_field(b, width, p, (size_t)(end - p));
}

// A text as write_str_field writes it: a word as it is, right-aligned, any
// other quoted with escapes and left-aligned. `word`: t is known to be one.
void put_text(part_buf &b, int width, std::string_view t, bool word) {
  if (word || is_var_name(t)) {
    put_field(b, width, t.data(), t.size());
    return;
  }
  std::string quoted = quoted_text(t);
  put_bytes(b, quoted.data(), quoted.size());
  size_t pad = width > 0 && (size_t)width > quoted.size() ? (size_t)width - quoted.size() : 0;
  char *q = buf_room(b, pad + 2 + 8);
  store_blanks(q, pad + 2);
  b.len += pad + 2;
}

struct part_tables {
  std::vector<part_buf> train, test;  // per class
  part_buf all, labels;
  std::vector<long> seen;             // rows of each class in the part
  std::string text;
  decimal scratch;
};

// A whole number written as a column of scale 0 stores it: 0, or a digit
// 1-9 after an optional '-', at most five digits in all, in the window.
bool plain_stored(std::string_view v) {
  size_t i = !v.empty() && v[0] == '-', n = v.size() - i;
  if (n == 0 || n > 5 || v[i] < '1' || v[i] > '9') return v == "0";
  int value = 0;
  for (; i < v.size(); i++) {
    unsigned c = (unsigned char)v[i] - (unsigned)'0';
    if (c > 9) return false;
    value = value * 10 + (int)c;
  }
  return value <= STORED_WINDOW;
}

void write_fields(part_buf &b, const import_state *st, const csv_record &r, part_tables &pt) {
  encoded_field e;
  for (int c = 0; c < st->ncols; c++) {
    if (!written(st, c)) continue;
    const column_info &col = st->cols[(size_t)c];
    std::string_view v = r.fields[c];
    if (col.kind == K_string && !is_missing_field(v)) {
      if (v.size() > (size_t)TOK_MAX) {
        pt.text.assign(v);
        cut_to_token(&pt.text);
        v = pt.text;
      }
      put_text(b, col.width, v, col.words);
      continue;
    }
    if (col.kind == K_number && col.scale == 0 && plain_stored(v)) {
      put_field(b, col.width, v.data(), v.size());
      continue;
    }
    field_kind k = encode_field(col.kind != K_string, col.scale, v, &pt.text, &pt.scratch, &e,
                                column_form(st->args.numbers, col.kind == K_date));
    if (k == FIELD_number)
      put_number(b, col.width, e.num.value);
    else
      put_field(b, col.width, "?", 1);
  }
  put_bytes(b, "\n", 1);
}

// The rows of every class before each part.
std::vector<std::vector<long>> rows_before_parts(const import_state *st,
                                                 const std::vector<part_tables> &pts) {
  std::vector<std::vector<long>> before(pts.size(), std::vector<long>(st->classes.size(), 0));
  for (size_t k = 1; k < pts.size(); k++)
    for (size_t c = 0; c < st->classes.size(); c++)
      before[k][c] = before[k - 1][c] + pts[k - 1].seen[c];
  return before;
}

// The class of a row's class value, which the first reading found.
int class_number_of(const import_state *st, std::string_view cv) {
  if (st->classes.size() <= 16)
    return few_index(st->class_values, cv, st->text.data(), st->text.data() + st->text.size());
  return st->class_index.find(cv)->second;
}

// Writes the rows of every part to the open files.
void write_rows(import_state *st) {
  csv_text t{st->text.data(), st->text.size(), st->sep};
  const size_t nparts = st->parts.size(), ncl = st->classes.size();
  const bool split = st->args.test > 0;
  // Which class each part's rows are of comes first, for the test rows.
  std::vector<part_tables> pts(nparts);
  buf_pool pool;
  std::vector<std::vector<long>> before;
  if (split) {
    run_tasks((int)nparts, [&](int k) {
      part_tables &pt = pts[(size_t)k];
      pt.seen.assign(ncl, 0);
      csv_read_part(t, st->parts[(size_t)k], [&](const csv_record &r) {
        if (r.at == st->header_at || all_empty(r)) return;
        std::string_view cv = r.fields[st->class_col];
        if (is_missing(cv)) return;
        pt.seen[(size_t)class_number_of(st, cv)]++;
      });
    });
    before = rows_before_parts(st, pts);
  }
  run_tasks_in_order(
      (int)nparts, 2 * nos_threads() + 2,
      [&](int k) {
        part_tables &pt = pts[(size_t)k];
        pt.train.resize(ncl);
        pt.test.resize(ncl);
        std::vector<long> at = split ? before[(size_t)k] : std::vector<long>(ncl, 0);
        csv_read_part(t, st->parts[(size_t)k], [&](const csv_record &r) {
          if (r.at == st->header_at || all_empty(r)) return;
          std::string_view cv = r.fields[st->class_col];
          if (is_missing_field(cv)) return;
          size_t c = (size_t)class_number_of(st, cv);
          const class_info &cl = st->classes[c];
          bool to_test = !cl.to_test.empty() && cl.to_test[(size_t)at[c]];
          at[c]++;
          part_buf &b = to_test ? pt.test[c] : pt.train[c];
          if (!b.data) b = take_buf(pool);
          write_fields(b, st, r, pt);
          if (to_test) {
            if (!pt.all.data) pt.all = take_buf(pool);
            write_fields(pt.all, st, r, pt);
            if (!pt.labels.data) pt.labels = take_buf(pool);
            put_bytes(pt.labels, cl.name.data(), cl.name.size());
            put_bytes(pt.labels, "\n", 1);
          }
        });
      },
      [&](int k) {
        part_tables &pt = pts[(size_t)k];
        for (size_t c = 0; c < ncl; c++) {
          flush_buf(pt.train[c], st->classes[c].train_fp, pool);
          flush_buf(pt.test[c], st->classes[c].test_fp, pool);
        }
        flush_buf(pt.all, st->all_fp, pool);
        flush_buf(pt.labels, st->labels_fp, pool);
        pt.train.clear();
        pt.test.clear();
      });
}

// ---------------------------------------------------------------------------
// Choices after the first pass.

// The scale keeps every digit while every value stays in the window; else
// it is the largest that keeps the values in. A few values far beyond the
// others (one in a column of 10 to 2,000 values, fewer than 0.1% in a
// larger one) do not count: they are stored just outside the window.
void choose_scale(column_info &col) {
  const number_counts &nc = col.kind == K_date ? col.date : col.num;
  std::vector<std::pair<long long, long>> fits = nc.fits;
  std::sort(fits.begin(), fits.end());
  long allowed = std::max<long>(nc.values >= 10 ? 1 : 0, (nc.values - 1) / 1000);
  long long fit = LLONG_MAX;  // the largest scale that keeps all but `allowed` values in
  long below = 0;
  for (const auto &f : fits) {
    if (below + f.second > allowed || f.first >= nc.max_frac) {
      fit = f.first;
      break;
    }
    below += f.second;
  }
  long long k = std::min(nc.max_frac, fit);
  col.scale = (int)std::max<long long>(std::min<long long>(k, INT_MAX / 2), INT_MIN / 2);
  col.rounded = k < nc.max_frac;
  col.outside = 0;
  for (const auto &f : fits)
    if (f.first < col.scale) col.outside += f.second;
}

void choose_scales(import_state *st) {
  for (int c = 0; c < st->ncols; c++) {
    column_info &col = st->cols[(size_t)c];
    if (c == st->class_col || col.kind == K_string) continue;
    choose_scale(col);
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
    // Stored values grow with the values, so the widest is that of the
    // largest or of the smallest.
    const number_counts &nc = col.kind == K_date ? col.date : col.num;
    if (c != st->class_col && col.kind != K_string && nc.any)
      col.num_width = std::max(digits_of(stored_value(nc.hi, col.scale).value),
                               digits_of(stored_value(nc.lo, col.scale).value));
    int w = c == st->class_col ? 1 : col.kind != K_string ? col.num_width : col.text_width;
    col.width = std::max(w, (int)col.name.size());
  }
  column_info &cc = st->cols[(size_t)st->class_col];
  cc.width = (int)cc.name.size();
  for (const class_info &cl : st->classes) cc.width = std::max(cc.width, (int)cl.name.size());
}

// ---------------------------------------------------------------------------
// Output files.

// Test-only, in the tests' own copy of this file (built with
// SPRIG_TEST_HOOKS): SPRIG_TEST_IMPORT holds words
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
    if (!written(st, c)) continue;
    nw = std::max(nw, st->cols[(size_t)c].name.size());
    ww = std::max(ww, digits_of(st->cols[(size_t)c].width));
  }
  std::string t = "# made by sprig import (see import.json); a note xK: the values were "
                  "multiplied by K\n";
  t += std::to_string(written_columns(st)) + "\n";
  for (int c = 0; c < st->ncols; c++) {
    if (!written(st, c)) continue;
    const column_info &col = st->cols[(size_t)c];
    char line[64];
    snprintf(line, sizeof line, "  %s  %*d", col.kind != K_string ? "number" : "string", ww, col.width);
    t += col.name + std::string(nw - col.name.size(), ' ') + line;
    std::string note;
    if (col.kind == K_date) note += ", dates as days from 1970-01-01";
    if (col.kind != K_string && col.scale) note += ", " + scale_text(col.scale);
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
  enc.numbers = st->args.numbers;
  for (int c = 0; c < st->ncols; c++) {
    if (!written(st, c)) continue;
    const column_info &col = st->cols[(size_t)c];
    bool num = col.kind != K_string;
    enc.columns.push_back({col.name, col.original, num, col.kind == K_date, num ? col.scale : 0,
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
  if (st->args.numbers.decimal != '.') j["decimal"] = std::string(1, st->args.numbers.decimal);
  if (st->args.numbers.thousands) j["thousands"] = std::string(1, st->args.numbers.thousands);
  const column_info &cc = st->cols[(size_t)st->class_col];
  j["class"] = {{"name", cc.name}, {"original", cc.original}};
  ordered_json cols = ordered_json::array();
  for (int c = 0; c < st->ncols; c++) {
    if (!written(st, c)) continue;
    const column_info &col = st->cols[(size_t)c];
    ordered_json e = {{"name", col.name},
                      {"original", col.original},
                      {"type", col.kind != K_string ? "number" : "string"},
                      {"scale", col.kind != K_string ? col.scale : 0},
                      {"width", col.width},
                      {"missing", col.missing},
                      {"rounded", col.rounded},
                      {"cut", col.cut}};
    if (col.kind == K_date) e["date"] = true;
    if (col.outside) e["outside"] = col.outside;
    cols.push_back(e);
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
    progress_counted("writing", (long long)st->text.size());
    write_rows(st);
    progress_at((long long)st->text.size());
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

// The file's text without a byte-order mark: false when it is empty.
bool take_text(import_state *st) { return csv_text_taken(st->args.data, &st->text); }

bool read_data(import_state *st) { return csv_load(st->args.data, &st->buf, &st->text); }

bool usage_error(const std::string &msg) {
  if (!msg.empty()) fprintf(stderr, "%s\n", msg.c_str());
  fprintf(stderr, "usage: %s\n", import_usage);
  return false;
}

bool parse_import_args(int argc, char **argv, import_args *a) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool takes_value = arg == "--class" || arg == "--out" || arg == "--test" ||
                       arg == "--seed" || arg == "--sep" || arg == "--decimal" ||
                       arg == "--thousands" || arg == "--keep" || arg == "--drop";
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
    } else if (arg == "--decimal") {
      std::string m = v;
      if (m != "." && m != ",")
        return usage_error(std::string("--decimal wants . or , (the decimal mark), not ") + v);
      a->numbers.decimal = m[0];
    } else if (arg == "--thousands") {
      std::string m = v;
      if (m == "space") m = " ";
      if (m != "," && m != "." && m != " ")
        return usage_error(std::string("--thousands wants , or . or ' ' (the mark between groups "
                                       "of three digits), not ") + v);
      a->numbers.thousands = m[0];
    } else if (arg == "--keep") {
      a->keep.push_back(v);
    } else if (arg == "--drop") {
      a->drop.push_back(v);
    } else if (arg == "--no-header") {
      a->no_header = true;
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
  if (a->numbers.thousands == a->numbers.decimal)
    return usage_error(std::string("--thousands ") + a->numbers.thousands +
                       " is the decimal mark too: give --decimal the other one");
  return true;
}

// ---------------------------------------------------------------------------
// The summary.

void print_summary(const import_state *st) {
  bool split = st->args.test > 0;
  const column_info &cc = st->cols[(size_t)st->class_col];
  printf("%s: %s, %s and the class column %s (separator %s)\n", st->args.data,
         counted(st->rows, "row").c_str(), counted(written_columns(st), "column").c_str(),
         cc.name.c_str(), sep_name(st->sep).c_str());
  size_t nw = 0;
  for (int c = 0; c < st->ncols; c++)
    if (written(st, c)) nw = std::max(nw, st->cols[(size_t)c].name.size());
  for (int c = 0; c < st->ncols; c++) {
    if (!written(st, c)) continue;
    const column_info &col = st->cols[(size_t)c];
    std::string line = "  " + col.name + std::string(nw - col.name.size(), ' ') + "  " +
                       (col.kind == K_number ? "number" : col.kind == K_date ? "date" : "string");
    if (col.kind != K_string && col.scale) line += " " + scale_text(col.scale);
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
  show_import_summary(st->out, [st] { print_summary(st); });
}

// What the columns' values made the import do, said once the directory is
// in place.
void warn_of_columns(const import_state *st) {
  for (int c = 0; c < st->ncols; c++) {
    const column_info &col = st->cols[(size_t)c];
    const char *name = col.name.c_str();
    if (col.identifier && !st->keep[(size_t)c]) {
      std::string what = col.kind == K_string
                             ? "a different value in every row"
                             : "each whole number from " + std::to_string(col.id_least) + " to " +
                                   std::to_string(col.id_greatest) + " once";
      if (!col.kept)
        fprintf(stderr, "warning: column %s holds %s, as an identifier does: left out (--keep %s "
                        "keeps it)\n", name, what.c_str(), name);
      else
        fprintf(stderr, "warning: column %s holds %s, as an identifier does: kept, since no other "
                        "column is left\n", name, what.c_str());
    }
    if (!written(st, c)) continue;
    if (col.other_forms) {
      // Either simple form that holds, else the first other one.
      std::string ways;
      for (int f = 0; f < 2; f++)
        if (col.other_forms >> f & 1) ways += (ways.empty() ? "" : " or with ") + std::string(other_forms[f].options);
      if (ways.empty()) ways = other_forms[__builtin_ctz(col.other_forms)].options;
      fprintf(stderr, "warning: column %s is a string column, but would be a number column with "
                      "%s (it holds values such as %s)\n",
              name, ways.c_str(), quoted_text(col.not_number).c_str());
    }
    if (col.outside)
      fprintf(stderr, "warning: column %s: %s far beyond the others stored as %d or %d, just "
                      "outside the threshold window, so that the scale keeps the digits of the rest\n",
              name, counted(col.outside, "value").c_str(), -(int)STORED_OUTSIDE, (int)STORED_OUTSIDE);
  }
}

// In a data set of at least as many rows as sprig cv has folds, the classes
// with too few rows for --test to hold one out, and those with fewer rows
// to learn from than there are folds.
void warn_of_small_classes(const import_state *st) {
  std::string untested, unfolded;
  long learn_total = 0;
  for (const class_info &cl : st->classes) learn_total += cl.rows - cl.test;
  for (const class_info &cl : st->classes) {
    std::string item = cl.name + " (" + counted(cl.rows - cl.test, "row") + ")";
    if (st->args.test > 0 && cl.test == 0 && st->rows >= CV_DEFAULT_FOLDS)
      untested += (untested.empty() ? "" : ", ") + cl.name + " (" + counted(cl.rows, "row") + ")";
    if (learn_total >= CV_DEFAULT_FOLDS && cl.rows - cl.test < CV_DEFAULT_FOLDS)
      unfolded += (unfolded.empty() ? "" : ", ") + item;
  }
  if (!untested.empty())
    fprintf(stderr, "warning: --test %g holds no row out of the class%s %s\n", st->args.test,
            untested.find(',') == std::string::npos || untested.find("), ") == std::string::npos ? "" : "es",
            untested.c_str());
  if (!unfolded.empty())
    fprintf(stderr, "warning: fewer rows to learn from than the %d folds of sprig cv in the "
                    "class%s %s\n",
            (int)CV_DEFAULT_FOLDS, unfolded.find("), ") == std::string::npos ? "" : "es",
            unfolded.c_str());
}

// From the text to every choice made of it: false after a message.
bool prepare(import_state *st) {
  st->sep = st->args.sep ? st->args.sep : detect_separator(st);
  progress_counted("scanning", (long long)st->text.size());
  if (!read_header(st) || !count_rows(st)) return false;
  progress_at((long long)st->text.size());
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
  choose_names(st);
  choose_widths(st);
  choose_test_rows(st);
  return true;
}

bool run_import(import_state *st) {
  // The cleanup handlers go in before the meter takes its timer signal.
  set_pending_dir(nullptr, 0);
  if (!read_data(st) || !prepare(st)) return false;
  if (!check_out(st)) return false;
  if (!start_tmp_dir(st, written_files(st))) return false;
  if (!write_project(st)) {
    remove_tmp_dir(st);
    return false;
  }
  move_result moved = move_into_place(st);
  progress_end();
  if (moved == MOVE_failed) return false;
  if (st->skipped)
    fprintf(stderr, "warning: %ld rows without a class were left out\n", st->skipped);
  for (const column_info &col : st->cols)
    if (col.cut && col.kind == K_string && col.kept)
      fprintf(stderr, "warning: column %s: %ld texts longer than %d characters were cut\n",
              col.name.c_str(), col.cut, (int)TOK_MAX);
  warn_of_columns(st);
  warn_of_small_classes(st);
  show_summary(st);
  return moved == MOVE_done;
}

}  // namespace

void show_import_summary(const std::string &dir, const std::function<void()> &print) {
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  print();
  bool ok = fflush(stdout) == 0 && !ferror(stdout);
  int e = errno;
  sigaction(SIGPIPE, &old, nullptr);
  if (ok) return;
  clearerr(stdout);
  fprintf(stderr, "warning: couldn't write the summary to standard output: %s (%s/ is complete)\n",
          strerror(e), dir.c_str());
}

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

int import_in_memory(const std::string &csv, int argc, char **argv, import_tables *out) {
  import_state st;
  if (!parse_import_args(argc, argv, &st.args)) return 0;
  st.buf = csv;
  st.text = st.buf;
  if (!take_text(&st) || !prepare(&st)) return 0;
  *out = import_tables();
  out->schema = schema_text(&st);
  out->classes = classes_text(&st);
  out->json = json_text(&st);
  out->rows = st.rows;
  out->skipped = st.skipped;
  std::vector<char *> bufs(2 * st.classes.size() + 2, nullptr);
  std::vector<size_t> lens(bufs.size(), 0);
  for (size_t c = 0; c < st.classes.size(); c++) {
    st.classes[c].train_fp = open_memstream(&bufs[2 * c], &lens[2 * c]);
    if (st.args.test > 0) st.classes[c].test_fp = open_memstream(&bufs[2 * c + 1], &lens[2 * c + 1]);
  }
  if (st.args.test > 0) {
    st.all_fp = open_memstream(&bufs[bufs.size() - 2], &lens[bufs.size() - 2]);
    st.labels_fp = open_memstream(&bufs[bufs.size() - 1], &lens[bufs.size() - 1]);
  }
  write_rows(&st);
  auto take = [&](FILE *fp, size_t i) {
    if (!fp) return std::string();
    fclose(fp);
    std::string t(bufs[i] ? bufs[i] : "", lens[i]);
    free(bufs[i]);
    return t;
  };
  for (size_t c = 0; c < st.classes.size(); c++) {
    out->train.push_back(take(st.classes[c].train_fp, 2 * c));
    out->test.push_back(take(st.classes[c].test_fp, 2 * c + 1));
  }
  out->test_all = take(st.all_fp, bufs.size() - 2);
  out->test_labels = take(st.labels_fp, bufs.size() - 1);
  return 1;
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
