// How an import encodes a CSV: the record import.json keeps of every column
// and class, reading it back, and the one rule that turns a CSV field into
// the value a table file stores. `sprig import` encodes with it, and so do
// `import --like` and `predict`, so that a field is stored the same way by
// every path.
#pragma once
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dl.h"

// The learner makes thresholds for -STORED_WINDOW..STORED_WINDOW. A number
// beyond it is stored as +-STORED_OUTSIDE, just outside, where no threshold
// is ever made: every test then treats it as its true value.
enum { STORED_WINDOW = THRESHOLD_WIN_HI, STORED_OUTSIDE = THRESHOLD_WIN_HI + 1 };
static_assert(THRESHOLD_WIN_LO == -THRESHOLD_WIN_HI, "the window is symmetric");

// A number as read: +-digits x 10^exp, digits without leading or trailing
// zeros (empty for zero).
struct decimal {
  bool neg = false;
  std::string digits;
  long long exp = 0;
};

// A field that stands for a missing value: empty, "?", "NA" or "NaN", blanks
// around it allowed.
bool is_missing(std::string_view s);
// The same, inline for a field that begins and ends with a byte no missing
// value has there, as most do.
inline bool is_missing_field(std::string_view s) {
  if (!s.empty() && (unsigned char)s[0] > ' ' && s[0] != '?' && s[0] != 'N' &&
      (unsigned char)s.back() > ' ')
    return false;
  return is_missing(s);
}
// `s` without the blanks and tabs at either end.
std::string trimmed(std::string_view s);
// Cuts a text to the token limit, at a UTF-8 character boundary: true when
// it was longer.
bool cut_to_token(std::string *s);

// Reads a decimal number (sign, digits with an optional point, an optional
// exponent of at most four digits), blanks around it allowed: true when `s`
// is one.
bool parse_decimal(std::string_view s, decimal *d);
// round(|d| x 10^k), away from zero at a half; LLONG_MAX when it has more
// than six digits.
long long scaled_magnitude(const decimal &d, long long k);
// The largest scale k for which round(|d| x 10^k) stays in the window.
long long largest_fitting_scale(const decimal &d);

// A number as parse_decimal reads it, in the short form most fields have
// (a sign, at most 19 digits, an optional point; nothing else): +-m x
// 10^exp with m without trailing zeros (0 for zero) and nd its digits.
struct short_decimal {
  bool neg = false;
  uint64_t m = 0;
  int nd = 0;
  long long exp = 0;
};
// 10^i for the digits of a short number.
inline constexpr uint64_t short_pow10[20] = {1ULL,
                                             10ULL,
                                             100ULL,
                                             1000ULL,
                                             10000ULL,
                                             100000ULL,
                                             1000000ULL,
                                             10000000ULL,
                                             100000000ULL,
                                             1000000000ULL,
                                             10000000000ULL,
                                             100000000000ULL,
                                             1000000000000ULL,
                                             10000000000000ULL,
                                             100000000000000ULL,
                                             1000000000000000ULL,
                                             10000000000000000ULL,
                                             100000000000000000ULL,
                                             1000000000000000000ULL,
                                             10000000000000000000ULL};
// scaled_magnitude of a short number.
inline long long scaled_magnitude(const short_decimal &q, long long k) {
  if (q.nd == 0) return 0;
  long long s = q.exp + k;
  if (s >= 0) {
    if (q.nd + s > 6) return LLONG_MAX;
    return (long long)(q.m * short_pow10[s]);
  }
  long long keep = q.nd + s;  // digits before the point
  if (keep < 0) return 0;
  if (keep > 6) return LLONG_MAX;
  long long drop = q.nd - keep;
  long long v = (long long)(q.m / short_pow10[drop]);
  if (q.m / short_pow10[drop - 1] % 10 >= 5) v++;
  return v;
}
// largest_fitting_scale of a short number.
inline long long largest_fitting_scale(const short_decimal &q) {
  if (q.nd == 0) return LLONG_MAX;
  long long m = q.nd + q.exp;  // digits before the point
  // Without a branch: either is as likely as the other.
  return 4 - m + (scaled_magnitude(q, 5 - m) <= STORED_WINDOW);
}
// The number as a decimal.
void to_decimal(const short_decimal &q, decimal *d);
// True when `s` is a number in the short form, read into *q; false leaves
// it to parse_decimal (which may still find a number in it). Inline for
// the loops over fields.
inline bool parse_short_decimal(std::string_view s, short_decimal *q) {
  const char *p = s.data(), *e = p + s.size();
  if (s.empty() || s.size() > 21) return false;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  uint64_t m = 0;
  const char *first = p;
  for (; p < e && (unsigned char)(*p - '0') < 10; p++) m = m * 10 + (uint64_t)(*p - '0');
  long long frac = 0;
  long long digits = p - first;
  if (p < e && *p == '.') {
    const char *f = ++p;
    for (; p < e && (unsigned char)(*p - '0') < 10; p++) m = m * 10 + (uint64_t)(*p - '0');
    frac = p - f;
    digits += frac;
  }
  if (p != e || digits == 0 || digits > 19) return false;
  if (m == 0) {
    *q = short_decimal();
    return true;
  }
  long long exp = -frac;
  while (m % 10 == 0) m /= 10, exp++;
  // The digits of m: log10 from its bits, then one step up where needed.
  int nd = ((64 - __builtin_clzll(m)) * 1233) >> 12;
  if (m >= short_pow10[nd]) nd++;
  q->neg = neg;
  q->m = m;
  q->nd = nd;
  q->exp = exp;
  return true;
}

// A number as a column of scale k stores it: round(d x 10^k), away from zero
// at a half, and +-STORED_OUTSIDE beyond the window.
struct stored_number {
  int value = 0;
  bool rounded = false;  // the scale dropped digits of d
  bool outside = false;  // beyond the window
};
stored_number stored_value(const decimal &d, int k);
stored_number stored_value(const short_decimal &q, int k);

// How the numbers of a column are written: the decimal mark, the mark
// between groups of three digits (0: none), or ISO 8601 dates (YYYY-MM-DD),
// which are numbers of days from 1970-01-01.
struct value_form {
  char decimal = '.';
  char thousands = 0;
  bool date = false;
};
// The form of a column's numbers: ISO dates for a date column, else the
// import's marks.
inline value_form column_form(const value_form &numbers, bool is_date) {
  return is_date ? value_form{'.', 0, true} : numbers;
}
// Reads a number as `form` writes it, into *d (`scratch` holds the field
// as parse_decimal reads it): true when `s` is one. Groups of digits must
// be whole: "1,234,567" with thousands ",", never "1,23".
bool parse_number(std::string_view s, const value_form &form, decimal *d, std::string *scratch);
// The days of an ISO 8601 date YYYY-MM-DD (blanks around it allowed) from
// 1970-01-01: true when `s` is one.
bool parse_iso_date(std::string_view s, long long *days);
// The date `days` after 1970-01-01 (before it when negative) as YYYY-MM-DD.
std::string iso_date(long long days);

// One CSV field encoded for a column.
enum field_kind {
  FIELD_missing,  // stored as "?"
  FIELD_number,   // stored as `num`
  FIELD_text,     // stored as the (cut) field itself
  FIELD_not_number,  // a number column's field that is no number
};
struct encoded_field {
  field_kind kind = FIELD_missing;
  stored_number num;  // FIELD_number
  bool cut = false;   // FIELD_text: cut to the token limit
};
// Encodes `*field` for a column of the given type and scale; a text is cut
// in place to the token limit. `scratch` is room for reading a number.
field_kind encode_field(bool is_num, int scale, std::string *field, decimal *scratch,
                        encoded_field *out);
// The same for a field read in place, its numbers written as `form` says:
// a text goes to *text, cut.
field_kind encode_field(bool is_num, int scale, std::string_view field, std::string *text,
                        decimal *scratch, encoded_field *out, const value_form &form = value_form());

// Writes an encoded field as a table file holds it, in `width` columns:
// the number, the text (quoted when it is no word), or "?".
void print_encoded(FILE *fp, int width, const encoded_field &e, const std::string &text);

// What import.json says of one column besides the class.
struct column_encoding {
  std::string name;      // in the schema
  std::string original;  // the CSV's header field
  bool is_num = true;
  bool is_date = false;  // a number column of ISO dates, as days ("date": true)
  int scale = 0;         // stored = value x 10^scale
  int width = 1;         // print width in the tables
};

// What import.json says of one class, in class order.
struct class_encoding {
  std::string name;      // in the class schema
  std::string original;  // the CSV's value
  std::string file;      // N-NAME.tab
};

// A whole import's encoding.
struct import_encoding {
  std::string source;     // the CSV it was made from
  char separator = ',';
  value_form numbers;     // the decimal and thousands marks of the numbers
  std::string class_name, class_original;
  std::vector<column_encoding> columns;  // in schema order
  std::vector<class_encoding> classes;   // in class order
  std::string identity;   // the encoding's identity; empty in an old import.json
  std::unordered_map<std::string, int> class_of;  // original value -> class number
};

// The class number of the CSV class value `value`, or -1 when the import
// knows no such class.
int class_number(const import_encoding &enc, const std::string &value);

// Reads the text of an import.json: true on success, false with the reason
// in *why.
bool parse_import_encoding(const std::string &text, import_encoding *enc, std::string *why);
// Reads the file `path`: true on success, false with the reason in *why.
bool read_import_encoding(const std::string &path, import_encoding *enc, std::string *why);

// The identity of an encoding: FNV-1a over the columns' names, types and
// scales, the class column's name and the class names, as 8 hex digits.
std::string encoding_identity(const import_encoding &enc);
